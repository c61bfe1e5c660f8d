/* A host written in C, built against the installed library through
 * pkg-config. With no argument it talks to itself over a socket pair: a
 * motion request goes out, the far end answers with a reply frame, and the
 * reply must reach the motion callback with every field intact. With the
 * path of the simulated controller's line it sets a direction, reads the
 * target back, reads the LCD text and prints the position with the console
 * readout; the reply is also decoded and printed through the message
 * description, and the LCD request is sent by name. Exit status 0 when all
 * of that held. */
#define _DEFAULT_SOURCE
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "bitport.h"
#include "drivelink.h"
#include "echoes.h"
#include "framer.h"
#include "housekeep.h"
#include "messages.h"
#include "padreader.h"
#include "readout.h"
#include "robot_devices.h"
#include "serial.h"

enum { kMotionPort = 3 };

static int replies;
static int32_t gotFourth;

static int32_t onGetSystem(TalonRobot *robot, int32_t retval, uint8_t tag, int32_t timeStamp,
                           uint8_t value, int32_t first, int32_t second, int32_t third,
                           int32_t fourth) {
  (void)robot;
  printf("c_host: getSystemRpl retval=%d tag=%u timeStamp=%d value=%u values=%d,%d,%d,%d\n",
         (int)retval, (unsigned)tag, (int)timeStamp, (unsigned)value, (int)first, (int)second,
         (int)third, (int)fourth);
  replies++;
  gotFourth = fourth;
  return 42;
}

/* Reads one packet from port within about a second; returns its length or -1. */
static int readPacket(PktPort *port, uint8_t *payload, uint8_t *address, uint8_t *tag,
                      uint8_t *opcode) {
  for (int i = 0; i < 1000; ++i) {
    int n = pktRead(port, payload, address, tag, opcode);
    if (n > 0) return n;
    usleep(1000);
  }
  return -1;
}

static int loopback(void) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) {
    perror("socketpair");
    return 1;
  }
  TalonRobot robot = {0};
  robot.pktPort = pktInitPort(sv[0]);
  /* in RlDevice order: motion, joystick, sonar, dio, system */
  const RlDevicePorts ports = {{kMotionPort, 7, 5, 4, 6}};
  if (rlCreateDevices(&robot, &ports) != 0) {
    fprintf(stderr, "c_host: rlCreateDevices failed\n");
    return 1;
  }
  PktPort *far = pktInitPort(sv[1]);
  if (!robot.pktPort || !robot.motion || !robot.dio || !robot.sonar || !robot.system ||
      !robot.joystick || !far) {
    fprintf(stderr, "c_host: out of memory\n");
    return 1;
  }
  robot.motion->onGetSystemRpl = onGetSystem;

  int status = 1;
  uint8_t payload[PKT_MAX_PAYLOAD];
  uint8_t address = 0, tag = 0, opcode = 0;
  if (robot.motion->getSystemReq(&robot, 9, 1) != 1) {
    fprintf(stderr, "c_host: getSystemReq failed\n");
  } else if (readPacket(far, payload, &address, &tag, &opcode) != 1 || address != kMotionPort ||
             tag != 9 || opcode != 0 || payload[0] != 1) {
    fprintf(stderr, "c_host: the request did not arrive intact\n");
  } else {
    uint8_t reply[25];
    int cursor = 0;
    pktAddLong(reply, &cursor, 0);
    pktAddLong(reply, &cursor, 1000);
    pktAddChar(reply, &cursor, 1);
    pktAddLong(reply, &cursor, 10);
    pktAddLong(reply, &cursor, -20);
    pktAddLong(reply, &cursor, 0x1b7c);
    pktAddLong(reply, &cursor, -1);
    pktWrite(far, kMotionPort, 9, 0, reply, cursor);
    int n = readPacket(robot.pktPort, payload, &address, &tag, &opcode);
    int32_t r = n == 25 && address == kMotionPort
                    ? robot.motion->handlePort(&robot, n, payload, tag, opcode)
                    : -1;
    RlMessage msg;
    char line[256] = "";
    const char *want =
        "motion getSystemRpl tag=9 retval=0 timeStamp=1000 value=1 first=10 second=-20 "
        "third=7036 fourth=-1";
    if (n == 25 && rlDecode(RL_DEVICE_MOTION, opcode, tag, payload, n, &msg))
      rlFormatMessage(&msg, line, sizeof line);
    printf("c_host: %s\n", line);
    if (r != 42 || replies != 1 || gotFourth != -1)
      fprintf(stderr, "c_host: the reply did not reach its callback\n");
    else if (strcmp(line, want) != 0)
      fprintf(stderr, "c_host: the description decoded \"%s\"\n", line);
    else
      status = 0;
  }
  rlDestroyDevices(&robot);
  free(robot.pktPort);
  free(far);
  close(sv[0]);
  close(sv[1]);
  return status;
}

/* The simulator's default port numbers. */
enum { kSimMotion = 1, kSimJoystick = 2, kSimSonar = 3, kSimDio = 4, kSimSystem = 5 };

static RobotState state;
static int gotTarget, gotLcd;

static int32_t onTarget(TalonRobot *robot, int32_t retval, uint8_t tag, int32_t timeStamp,
                        uint8_t value, int32_t first, int32_t second, int32_t third,
                        int32_t fourth) {
  (void)robot, (void)tag, (void)timeStamp, (void)fourth;
  gotTarget = value == 2 && first == 1200 && second == -340 && third == 90;
  state.word[34] = first;
  state.word[35] = second;
  state.word[36] = third;
  return retval;
}

static int32_t onLcd(TalonRobot *robot, int32_t retval, uint8_t tag, int32_t timeStamp,
                     uint8_t value, uint8_t count, const char *text) {
  (void)robot, (void)retval, (void)tag, (void)timeStamp, (void)value;
  printf("c_host: LCD \"%.*s\"\n", count, text);
  gotLcd = count == 17 && memcmp(text, "BASE READY  24.0V", 17) == 0;
  return 0;
}

/* Runs the read loop for up to about three seconds, until *flag is set. */
static void pumpUntil(TalonRobot *robot, const int *flag) {
  uint8_t payload[PKT_MAX_PAYLOAD];
  uint8_t address, tag, opcode;
  for (int i = 0; i < 3000 && !*flag; ++i) {
    int n = pktRead(robot->pktPort, payload, &address, &tag, &opcode);
    if (n <= 0) {
      usleep(1000);
    } else if (address == kSimMotion) {
      robot->motion->handlePort(robot, n, payload, tag, opcode);
    } else if (address == kSimSystem) {
      robot->system->handlePort(robot, n, payload, tag, opcode);
    }
  }
}

static int againstSimulator(const char *path) {
  TalonRobot robot = {0};
  robot.pktPort = pktInitPort(openSerialPort(path, 115200));
  robot.motion = talonMotionNew(kSimMotion);
  robot.system = talonSystemNew(kSimSystem);
  if (!robot.pktPort || !robot.motion || !robot.system) return 1;
  robot.motion->onGetTargetRpl = onTarget;
  robot.system->onLcdDumpRpl = onLcd;

  robot.motion->setDirReq(&robot, 1, 2, 1200, -340, 90, 9);
  robot.motion->getTargetReq(&robot, 2, 0);
  pumpUntil(&robot, &gotTarget);
  char err[128] = "";
  if (rlSendRequest(&robot, rlFindRequest(RL_DEVICE_SYSTEM, "lcdDumpReq"), 3, NULL, 0, err,
                    sizeof err) != 0)
    fprintf(stderr, "c_host: lcdDumpReq by name: %s\n", err);
  pumpUntil(&robot, &gotLcd);
  displayPos(&state);
  fflush(stdout);

  robot.motion->destroy(robot.motion);
  robot.system->destroy(robot.system);
  close(pktGetFd(robot.pktPort));
  free(robot.pktPort);
  if (!gotTarget) fprintf(stderr, "c_host: no target reply from the simulator\n");
  if (!gotLcd) fprintf(stderr, "c_host: no LCD text from the simulator\n");
  return gotTarget && gotLcd ? 0 : 1;
}

int main(int argc, char **argv) {
  return argc < 2 ? loopback() : againstSimulator(argv[1]);
}
