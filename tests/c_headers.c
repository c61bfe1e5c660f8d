/* Every public header compiled as C11, and the device slots used from C:
 * a request through an operation slot and a reply through handlePort into
 * a callback written in C. c_headers_test.cpp drives these functions. */
#include <stdlib.h>

#include "beacon.h"
#include "bitport.h"
#include "camhead.h"
#include "device.h"
#include "drivelink.h"
#include "echoes.h"
#include "framer.h"
#include "housekeep.h"
#include "padreader.h"
#include "readout.h"
#include "serial.h"

int32_t cHeadersSetDirReq(int fd);
int32_t cHeadersSetDirRpl(const uint8_t *payload, int32_t length, int32_t *args);

/* Sends the motion direction request (tag 7, 2, 1, -1, 258, 9) on fd;
 * returns the request's result. */
int32_t cHeadersSetDirReq(int fd) {
  TalonRobot robot = {0};
  int32_t result = -100;
  robot.pktPort = pktInitPort(fd);
  robot.motion = talonMotionNew(0x101);
  if (robot.pktPort != NULL && robot.motion != NULL) {
    result = robot.motion->setDirReq(&robot, 7, 2, 1, -1, 258, 9);
  }
  if (robot.motion != NULL) robot.motion->destroy(robot.motion);
  free(robot.pktPort);
  return result;
}

static int32_t onSetDir(struct TalonRobot *robot, int32_t retval, uint8_t tag, int32_t timeStamp,
                        uint8_t value) {
  int32_t *args = (int32_t *)robot->host;
  args[0] = retval;
  args[1] = tag;
  args[2] = timeStamp;
  args[3] = value;
  return 77;
}

/* Hands a motion packet with opcode 7 and tag 3 to handlePort, with a C
 * callback that stores its four arguments in args; returns the result. */
int32_t cHeadersSetDirRpl(const uint8_t *payload, int32_t length, int32_t *args) {
  TalonRobot robot = {0};
  int32_t result = -100;
  robot.host = args;
  robot.motion = talonMotionNew(1);
  if (robot.motion != NULL) {
    robot.motion->onSetDirRpl = onSetDir;
    result = robot.motion->handlePort(&robot, length, payload, 3, 7);
    robot.motion->destroy(robot.motion);
  }
  return result;
}
