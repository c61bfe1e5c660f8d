/* Every public header compiled as C11, and the device slots used from C:
 * a request through an operation slot and a reply through handlePort into
 * a callback written in C. c_headers_test.cpp drives these functions. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "beacon.h"
#include "bitport.h"
#include "camhead.h"
#include "device.h"
#include "drivelink.h"
#include "echoes.h"
#include "framer.h"
#include "housekeep.h"
#include "messages.h"
#include "padreader.h"
#include "readout.h"
#include "robot_devices.h"
#include "serial.h"

int32_t cHeadersSetDirReq(int fd);
int32_t cHeadersSetDirRpl(const uint8_t *payload, int32_t length, int32_t *args);
int cHeadersSendByName(int fd, const char *device, const char *request, const RlNamedValue *values,
                       int count, char *err, size_t errSize);
int cHeadersDecodeAndFormat(const char *device, uint8_t opcode, uint8_t tag, const uint8_t *payload,
                            int32_t length, char *line, size_t size);
int cHeadersFieldList(const char *device, const char *message, char *list, size_t size);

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

/* Sends request of device by name with tag 7 on fd, the way a C host with a
 * request console would; returns rlSendRequest's result (-2 when the device
 * or the request is unknown). */
int cHeadersSendByName(int fd, const char *device, const char *request, const RlNamedValue *values,
                       int count, char *err, size_t errSize) {
  TalonRobot robot = {0};
  int result = -2;
  int d = rlDeviceByName(device);
  const RlMessageInfo *info = d < 0 ? NULL : rlFindRequest((RlDevice)d, request);
  robot.pktPort = pktInitPort(fd);
  robot.motion = talonMotionNew(1);
  robot.dio = talonDioNew(4);
  if (info != NULL && robot.pktPort != NULL && robot.motion != NULL && robot.dio != NULL) {
    result = rlSendRequest(&robot, info, 7, values, count, err, errSize);
  }
  if (robot.motion != NULL) robot.motion->destroy(robot.motion);
  if (robot.dio != NULL) robot.dio->destroy(robot.dio);
  free(robot.pktPort);
  return result;
}

/* Decodes a packet for the device named device and writes its line; returns
 * the line's length, or -1 when nothing was decoded. */
int cHeadersDecodeAndFormat(const char *device, uint8_t opcode, uint8_t tag, const uint8_t *payload,
                            int32_t length, char *line, size_t size) {
  RlMessage msg;
  int d = rlDeviceByName(device);
  if (d < 0 || !rlDecode((RlDevice)d, opcode, tag, payload, length, &msg)) return -1;
  return rlFormatMessage(&msg, line, size);
}

/* Writes the fields of message ("name:width," each) by walking the
 * description; returns the number of fields, or -1 when it is unknown. */
int cHeadersFieldList(const char *device, const char *message, char *list, size_t size) {
  int d = rlDeviceByName(device);
  const RlDeviceInfo *info = d < 0 ? NULL : rlDeviceInfo((RlDevice)d);
  const RlMessageInfo *m = NULL;
  size_t used = 0;
  int i;
  if (info == NULL || size == 0) return -1;
  for (i = 0; i < info->messageCount && m == NULL; ++i) {
    if (strcmp(info->messages[i].name, message) == 0) m = &info->messages[i];
  }
  for (i = 0; i < info->requestCount && m == NULL; ++i) {
    if (strcmp(info->requests[i].name, message) == 0) m = &info->requests[i];
  }
  if (m == NULL) return -1;
  list[0] = 0;
  for (i = 0; i < m->fieldCount; ++i) {
    int n = snprintf(list + used, size - used, "%s:%u,", m->fields[i].name,
                     (unsigned)m->fields[i].width);
    if (n < 0 || (size_t)n >= size - used) break;
    used += (size_t)n;
  }
  return m->fieldCount;
}
