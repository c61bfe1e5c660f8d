// A host written in C++, built against the installed package through
// find_package(roverlink CONFIG). With no argument it talks to itself over a
// socket pair: a sonar update request goes out, the far end answers with a
// reading list, and the readings must reach the sonar callback in order.
// Exit status 0 when all of that held.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "echoes.h"
#include "framer.h"
#include "padreader.h"

namespace {

constexpr int kSonarPort = 5;
std::vector<uint16_t> gotValues;

int32_t onUpdate(TalonRobot *, int32_t retval, uint8_t tag, int32_t timeStamp, int32_t count,
                 const uint8_t *bytes, const uint16_t *values) {
  std::printf("cpp_host: updateRpl retval=%d tag=%u timeStamp=%d count=%d\n", retval, tag,
              timeStamp, count);
  for (int32_t i = 0; i < count; ++i) {
    if (bytes[i] != i) return -1;
    gotValues.push_back(values[i]);
  }
  return count;
}

// One packet from port within about a second: its length, or -1.
int readPacket(PktPort *port, uint8_t *payload, uint8_t *address, uint8_t *tag, uint8_t *opcode) {
  for (int i = 0; i < 1000; ++i) {
    int n = pktRead(port, payload, address, tag, opcode);
    if (n > 0) return n;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return -1;
}

int loopback() {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) {
    std::perror("socketpair");
    return 1;
  }
  TalonRobot robot{};
  robot.pktPort = pktInitPort(sv[0]);
  robot.sonar = talonSonarNew(kSonarPort);
  robot.joystick = talonJoystickNew(7);
  PktPort *far = pktInitPort(sv[1]);
  if (!robot.pktPort || !robot.sonar || !robot.joystick || !far) return 1;
  robot.sonar->onUpdateRpl = onUpdate;

  int status = 1;
  uint8_t payload[PKT_MAX_PAYLOAD];
  uint8_t address = 0, tag = 0, opcode = 0;
  if (robot.sonar->updateReq(&robot, 3, 0x7c7c) != 4 ||
      readPacket(far, payload, &address, &tag, &opcode) != 4 || address != kSonarPort ||
      opcode != 1 || payload[2] != 0x7c) {
    std::fprintf(stderr, "cpp_host: the request did not arrive intact\n");
  } else {
    uint8_t reply[8 + 3 * 4];
    int cursor = 0;
    pktAddLong(reply, &cursor, 0);
    pktAddLong(reply, &cursor, 77);
    const uint16_t sent[4] = {0, 0x1b1b, 0xffff, 300};
    for (uint8_t i = 0; i < 4; ++i) {
      pktAddChar(reply, &cursor, i);
      pktAddShort(reply, &cursor, sent[i]);
    }
    pktWrite(far, kSonarPort, 3, 1, reply, cursor);
    int n = readPacket(robot.pktPort, payload, &address, &tag, &opcode);
    int32_t r = n == cursor ? robot.sonar->handlePort(&robot, n, payload, tag, opcode) : -1;
    if (r == 4 && gotValues == std::vector<uint16_t>(sent, sent + 4))
      status = 0;
    else
      std::fprintf(stderr, "cpp_host: the readings did not reach their callback\n");
  }
  robot.sonar->destroy(robot.sonar);
  robot.joystick->destroy(robot.joystick);
  std::free(robot.pktPort);
  std::free(far);
  close(sv[0]);
  close(sv[1]);
  return status;
}

}  // namespace

int main(int argc, char **) {
  if (argc < 2) return loopback();
  return 1;
}
