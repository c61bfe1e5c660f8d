// A host written in C++, built against the installed package through
// find_package(roverlink CONFIG). With no argument it talks to itself over a
// socket pair: a sonar update request goes out, the far end answers with a
// reading list, and the readings must reach the sonar callback in order and
// read the same through the message description.
// With the path of the simulated controller's line it asks that controller
// for every sonar and for the joystick state. Exit status 0 when all of that
// held.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "echoes.h"
#include "framer.h"
#include "messages.h"
#include "padreader.h"
#include "serial.h"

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
    // The same packet through the message description's C++ view.
    RlMessage msg;
    std::string line;
    if (n == cursor && rlDecode(RL_DEVICE_SONAR, opcode, tag, payload, n, &msg))
      line = roverlink::format(msg);
    std::printf("cpp_host: %s\n", line.c_str());
    if (r != 4 || gotValues != std::vector<uint16_t>(sent, sent + 4))
      std::fprintf(stderr, "cpp_host: the readings did not reach their callback\n");
    else if (line !=
             "sonar updateRpl tag=3 retval=0 timeStamp=77 readings=[0:0 1:6939 2:65535 3:300]")
      std::fprintf(stderr, "cpp_host: the description decoded \"%s\"\n", line.c_str());
    else
      status = 0;
  }
  robot.sonar->destroy(robot.sonar);
  robot.joystick->destroy(robot.joystick);
  std::free(robot.pktPort);
  std::free(far);
  close(sv[0]);
  close(sv[1]);
  return status;
}

// The simulator's default port numbers.
constexpr int32_t kSimJoystick = 2, kSimSonar = 3;
bool gotState = false;

int32_t onState(TalonRobot *, int32_t, uint8_t, int32_t, int32_t first, int32_t second,
                uint8_t value) {
  std::printf("cpp_host: joystick %d %d 0x%02X\n", first, second, value);
  gotState = first == -120 && second == 340 && value == 5;
  return 0;
}

int againstSimulator(const char *path) {
  TalonRobot robot{};
  robot.pktPort = pktInitPort(openSerialPort(path, 115200));
  robot.sonar = talonSonarNew(kSimSonar);
  robot.joystick = talonJoystickNew(kSimJoystick);
  if (!robot.pktPort || !robot.sonar || !robot.joystick) return 1;
  robot.sonar->onUpdateRpl = onUpdate;
  robot.joystick->onStateRpl = onState;
  gotValues.clear();

  robot.sonar->updateReq(&robot, 1, 0);  // 0: every sonar
  robot.joystick->stateReq(&robot, 2);
  uint8_t payload[PKT_MAX_PAYLOAD];
  for (int i = 0; i < 3000 && !(gotState && gotValues.size() == 16); ++i) {
    uint8_t address = 0, tag = 0, opcode = 0;
    int n = pktRead(robot.pktPort, payload, &address, &tag, &opcode);
    if (n <= 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    } else if (address == kSimSonar) {
      robot.sonar->handlePort(&robot, n, payload, tag, opcode);
    } else if (address == kSimJoystick) {
      robot.joystick->handlePort(&robot, n, payload, tag, opcode);
    }
  }
  std::vector<uint16_t> expected;
  for (int k = 0; k < 16; ++k)
    expected.push_back(static_cast<uint16_t>(k == 15 ? 65535 : 400 + 150 * k));

  robot.sonar->destroy(robot.sonar);
  robot.joystick->destroy(robot.joystick);
  close(pktGetFd(robot.pktPort));
  std::free(robot.pktPort);
  if (gotValues != expected) std::fprintf(stderr, "cpp_host: sonar readings missing or wrong\n");
  if (!gotState) std::fprintf(stderr, "cpp_host: no joystick state from the simulator\n");
  return gotValues == expected && gotState ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
  return argc < 2 ? loopback() : againstSimulator(argv[1]);
}
