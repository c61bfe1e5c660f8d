// Read loop and dispatch of the example host.
#include "hostloop.h"

#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "serial.h"

namespace host {

// Opens the controller's serial line and runs the host's read loop over it. RobotHost builds one
// packet port and five device objects on the descriptor; pump waits for input, has poll drain it,
// then runs watchdog. poll passes packets to dispatch, which picks the device handler by address.
// If construction fails, ok_ stays false and both poll and pump return 0 at once.
int openControllerLine(const char *path, int baud) {
  return openSerialPort(path, baud);
}

RobotHost::RobotHost(int fd, const DevicePorts &ports) : fd_(fd) {
  robot_.pktPort = pktInitPort(fd);
  robot_.motion = talonMotionNew(ports.motion);
  robot_.joystick = talonJoystickNew(ports.joystick);
  robot_.sonar = talonSonarNew(ports.sonar);
  robot_.dio = talonDioNew(ports.dio);
  robot_.system = talonSystemNew(ports.system);
  ok_ = robot_.pktPort && robot_.motion && robot_.joystick && robot_.sonar && robot_.dio &&
        robot_.system;
  // The routes read handlePort through the device pointers, so they are built only once all of
  // these are known not to be null.
  if (ok_) {
    // First match wins when two devices share a low byte.
    routes_ = {{{static_cast<uint8_t>(ports.motion), kMotion, robot_.motion->handlePort},
                {static_cast<uint8_t>(ports.joystick), kJoystick, robot_.joystick->handlePort},
                {static_cast<uint8_t>(ports.sonar), kSonar, robot_.sonar->handlePort},
                {static_cast<uint8_t>(ports.dio), kDio, robot_.dio->handlePort},
                {static_cast<uint8_t>(ports.system), kSystem, robot_.system->handlePort}}};
  }
  // Silence is measured from here until the first bytes come, so a controller that never speaks is
  // noticed too.
  lastInput_ = std::chrono::steady_clock::now();
}

RobotHost::~RobotHost() {
  // Construction may have failed partway, so each pointer is tested. The descriptor belongs to
  // this object and is closed even then.
  if (robot_.motion) robot_.motion->destroy(robot_.motion);
  if (robot_.joystick) robot_.joystick->destroy(robot_.joystick);
  if (robot_.sonar) robot_.sonar->destroy(robot_.sonar);
  if (robot_.dio) robot_.dio->destroy(robot_.dio);
  if (robot_.system) robot_.system->destroy(robot_.system);
  free(robot_.pktPort);
  robot_ = TalonRobot{};
  if (fd_ >= 0) close(fd_);
}

PktStats RobotHost::linkStats() const {
  PktStats s{};
  if (robot_.pktPort) pktGetStats(robot_.pktPort, &s);
  return s;
}

void RobotHost::dispatch(const Packet &p) {
  // Runs before the address lookup, so this hook also sees packets for unknown addresses.
  if (hooks_.onPacket) hooks_.onPacket(p);
  for (const Route &r : routes_) {
    if (r.address != p.address) continue;
    counts_.packets++;
    counts_.perDevice[r.device]++;
    r.handle(&robot_, p.length, p.payload, p.tag, p.opcode);
    return;
  }
  counts_.unknownAddress++;
  if (hooks_.onUnknown) {
    hooks_.onUnknown(p);
  } else {
    fprintf(stderr, "host: packet for unknown address %u (tag %u, opcode %u, %d bytes)\n",
            p.address, p.tag, p.opcode, p.length);
  }
}

int RobotHost::poll() {
  if (!ok_) return 0;
  int handled = 0;
  uint8_t payload[PKT_MAX_PAYLOAD + 1];
  for (;;) {
    PktStats before = linkStats();
    // The payload stays in the local buffer, which the next pktRead reuses; a hook that needs it
    // later must copy it.
    Packet p{0, 0, 0, payload, 0};
    p.length = pktRead(robot_.pktPort, payload, &p.address, &p.tag, &p.opcode);
    PktStats after = linkStats();
    // pktRead gives 0 both for "nothing yet" and for an empty packet, and 1
    // both for a raw byte and a one-byte packet: the counters tell which.
    if (after.packetsAccepted != before.packetsAccepted) {
      dispatch(p);
    } else if (after.rawBytes != before.rawBytes) {
      counts_.rawBytes++;
      if (hooks_.onRaw) {
        hooks_.onRaw(payload[0]);
      } else {
        fprintf(stderr, "host: raw byte 0x%02X between frames\n", payload[0]);
      }
    } else {
      break;
    }
    ++handled;
  }
  // Input is judged by bytes read, not by packets handled, so the quiet clock can restart even
  // when handled is 0.
  if (PktStats s = linkStats(); s.bytesRead != lastBytesRead_) {
    lastBytesRead_ = s.bytesRead;
    lastInput_ = std::chrono::steady_clock::now();
    quietReported_ = false;
  }
  return handled;
}

int RobotHost::pump(int waitMs) {
  if (!ok_) return 0;
  struct pollfd pf = {fd_, POLLIN, 0};
  ::poll(&pf, 1, waitMs);
  // Runs even when the wait timed out, and watchdog gets its turn either way.
  int handled = poll();
  watchdog();
  return handled;
}

void RobotHost::watchdog() {
  // Zero or less turns the check off. Each silence is reported once: with quietAfter_ at 2, a call
  // at 2.1 s reports and one at 3 s does not, until poll sees new bytes and clears the flag.
  if (quietAfter_ <= 0 || quietReported_) return;
  std::chrono::duration<double> quiet = std::chrono::steady_clock::now() - lastInput_;
  if (quiet.count() < quietAfter_) return;
  quietReported_ = true;
  counts_.silences++;
  if (hooks_.onQuiet) {
    hooks_.onQuiet(quiet.count());
  } else {
    fprintf(stderr, "host: nothing from the controller for %.1f s\n", quiet.count());
  }
}

}  // namespace host
