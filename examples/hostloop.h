// The host side of the controller link, as a program on the robot's
// computer uses it: one controller line, its PktPort, the five device
// objects in a TalonRobot record, and a read loop that hands every packet to
// the device whose port number it carries.
//
// Nothing is thrown away quietly: raw one-byte messages (data bytes between
// frames) and packets for an address no device has are counted and passed
// to a hook, and a watchdog says when the controller has sent nothing for a
// while. Hooks left unset print one line on standard error.
#pragma once

#include <stdint.h>

#include <array>
#include <chrono>
#include <functional>

#include "bitport.h"
#include "device.h"
#include "drivelink.h"
#include "echoes.h"
#include "framer.h"
#include "housekeep.h"
#include "padreader.h"

namespace host {

// Controller port numbers of the five devices (the controller's defaults).
struct DevicePorts {
  int32_t motion = 1;
  int32_t joystick = 2;
  int32_t sonar = 3;
  int32_t dio = 4;
  int32_t system = 5;
};

// The order of the devices in HostCounts::perDevice.
enum DeviceIndex { kMotion, kJoystick, kSonar, kDio, kSystem, kDeviceCount };

// What the read loop has seen so far.
struct HostCounts {
  uint64_t packets = 0;         // packets handed to a device
  uint64_t rawBytes = 0;        // raw one-byte messages
  uint64_t unknownAddress = 0;  // packets whose address no device has
  uint64_t silences = 0;        // times the watchdog reported a quiet line
  std::array<uint64_t, kDeviceCount> perDevice{};
};

// A packet as the read loop sees it; payload is valid only during the call.
struct Packet {
  uint8_t address;
  uint8_t tag;
  uint8_t opcode;
  const uint8_t *payload;
  int length;
};

struct HostHooks {
  std::function<void(const Packet &)> onPacket;   // every packet, before dispatch (tracing)
  std::function<void(uint8_t)> onRaw;             // a raw one-byte message
  std::function<void(const Packet &)> onUnknown;  // a packet no device takes
  std::function<void(double)> onQuiet;            // seconds the line has been quiet
};

// Opens the controller line at path in raw mode at baud bits per second,
// non-blocking (e.g. "/dev/ttyUSB0", 115200 on the robot). Prints a line and
// ends the process with status 1 when the line cannot be opened or set up.
int openControllerLine(const char *path, int baud);

class RobotHost {
 public:
  // Makes the PktPort on fd and the five device objects with their port
  // numbers. Takes the descriptor over: it is closed with the host. ok() is
  // false when memory ran out.
  RobotHost(int fd, const DevicePorts &ports);
  // Frees the device objects through their destroy slots, the port, the fd.
  ~RobotHost();
  RobotHost(const RobotHost &) = delete;
  RobotHost &operator=(const RobotHost &) = delete;

  bool ok() const { return ok_; }
  TalonRobot *robot() { return &robot_; }
  HostHooks &hooks() { return hooks_; }

  // The watchdog reports once per quiet spell of at least `seconds` (0: off).
  void setQuietAfter(double seconds) { quietAfter_ = seconds; }

  // Handles everything that has arrived by now; returns the number of
  // messages (packets and raw bytes) handled.
  int poll();
  // Waits up to waitMs for input, then handles it as poll() does, and runs
  // the watchdog. Returns the number of messages handled.
  int pump(int waitMs);

  const HostCounts &counts() const { return counts_; }
  PktStats linkStats() const;

 private:
  struct Route {
    uint8_t address;
    DeviceIndex device;
    TalonHandlePortFn handle;
  };
  void dispatch(const Packet &p);
  void watchdog();

  TalonRobot robot_{};
  int fd_;
  bool ok_ = false;
  std::array<Route, kDeviceCount> routes_{};
  HostHooks hooks_;
  HostCounts counts_;
  double quietAfter_ = 0;
  bool quietReported_ = false;
  uint64_t lastBytesRead_ = 0;
  std::chrono::steady_clock::time_point lastInput_;
};

}  // namespace host
