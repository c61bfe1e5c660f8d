// Test rig for the device clients: a robot record with all five devices on
// one end of a socketpair, a peer port on the other end that decodes what the
// requests sent, and a recorder that the callbacks write their arguments to.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdint>
#include <functional>
#include <iterator>
#include <ostream>
#include <string>
#include <type_traits>
#include <vector>

#include "bitport.h"
#include "device.h"
#include "drivelink.h"
#include "echoes.h"
#include "framer.h"
#include "housekeep.h"
#include "padreader.h"
#include "robot_devices.h"
#include "support/capture.h"

namespace testsupport {

// One callback call: the slot's name and its arguments after robot, in
// order. A pointer argument (reading bytes and values, text, a payload)
// stands for as many entries as the integer argument before it says.
struct DeviceCall {
  std::string slot;
  std::vector<int64_t> args;
  bool operator==(const DeviceCall &) const = default;
};

inline std::ostream &operator<<(std::ostream &os, const DeviceCall &c) {
  os << c.slot << "(";
  for (size_t i = 0; i < c.args.size(); ++i) os << (i ? ", " : "") << c.args[i];
  return os << ")";
}

// What every recording callback returns, so a test sees the callback's
// result come back through handlePort.
constexpr int32_t kCallbackResult = 4242;

struct DeviceRecorder {
  std::vector<DeviceCall> calls;

  template <typename... Args>
  int32_t add(const char *slot, Args... args) {
    DeviceCall call{slot, {}};
    int64_t count = 0;
    (addArg(call.args, count, args), ...);
    calls.push_back(std::move(call));
    return kCallbackResult;
  }

 private:
  template <typename T>
  static void addArg(std::vector<int64_t> &out, int64_t &count, T arg) {
    if constexpr (std::is_pointer_v<T>) {
      using Elem = std::remove_cv_t<std::remove_pointer_t<T>>;
      for (int64_t i = 0; i < count; ++i) {
        if constexpr (std::is_same_v<Elem, char>) {
          out.push_back(static_cast<unsigned char>(arg[i]));
        } else {
          out.push_back(static_cast<int64_t>(arg[i]));
        }
      }
    } else {
      count = static_cast<int64_t>(arg);
      out.push_back(count);
    }
  }
};

inline DeviceRecorder &recorderOf(TalonRobot *robot) {
  return *static_cast<DeviceRecorder *>(robot->host);
}

// A callback slot of Device by name, with a setter that stores a recording
// callback in it and a clearer that stores null.
template <typename Device>
struct DeviceSlot {
  const char *name;
  void (*set)(Device *);
  void (*clear)(Device *);
};

#define DEVICE_SLOT(Device, slot)                                                             \
  ::testsupport::DeviceSlot<Device> {                                                         \
#slot,                                                                                      \
        [](Device *d) {                                                                         \
          d->slot = [](TalonRobot *r, auto... a) -> int32_t {                                   \
            return ::testsupport::recorderOf(r).add(#slot, a...);                               \
          };                                                                                    \
        },                                                                                      \
        [](Device *d) { d->slot = nullptr; } \
  }

// Every callback slot of each device, reserved slots left out.
inline const std::vector<DeviceSlot<TalonMotion>> &motionSlots() {
  static const std::vector<DeviceSlot<TalonMotion>> slots = {
      DEVICE_SLOT(TalonMotion, onGetSystemRpl),    DEVICE_SLOT(TalonMotion, onGetModelRpl),
      DEVICE_SLOT(TalonMotion, onGetTargetRpl),    DEVICE_SLOT(TalonMotion, onSetDirRpl),
      DEVICE_SLOT(TalonMotion, onSetDefaultsRpl),  DEVICE_SLOT(TalonMotion, onBrakeSetRpl),
      DEVICE_SLOT(TalonMotion, onBrakeReleaseRpl), DEVICE_SLOT(TalonMotion, onSetSystemRptRpl),
      DEVICE_SLOT(TalonMotion, onOtherOpcode),     DEVICE_SLOT(TalonMotion, onSystemRpt),
  };
  return slots;
}
inline const std::vector<DeviceSlot<TalonDio>> &dioSlots() {
  static const std::vector<DeviceSlot<TalonDio>> slots = {
      DEVICE_SLOT(TalonDio, onUpdateRpl), DEVICE_SLOT(TalonDio, onRptRpl),
      DEVICE_SLOT(TalonDio, onSetRpl),    DEVICE_SLOT(TalonDio, onOtherOpcode),
      DEVICE_SLOT(TalonDio, onUpdate),    DEVICE_SLOT(TalonDio, onRpt),
  };
  return slots;
}
inline const std::vector<DeviceSlot<TalonSonar>> &sonarSlots() {
  static const std::vector<DeviceSlot<TalonSonar>> slots = {
      DEVICE_SLOT(TalonSonar, onUpdateRpl),
      DEVICE_SLOT(TalonSonar, onRptRpl),
      DEVICE_SLOT(TalonSonar, onOtherOpcode),
      DEVICE_SLOT(TalonSonar, onSonarRpt),
  };
  return slots;
}
inline const std::vector<DeviceSlot<TalonSystem>> &systemSlots() {
  static const std::vector<DeviceSlot<TalonSystem>> slots = {
      DEVICE_SLOT(TalonSystem, onLcdDumpRpl),
      DEVICE_SLOT(TalonSystem, onStatusRpl),
      DEVICE_SLOT(TalonSystem, onOtherOpcode),
  };
  return slots;
}
inline const std::vector<DeviceSlot<TalonJoystick>> &joystickSlots() {
  static const std::vector<DeviceSlot<TalonJoystick>> slots = {
      DEVICE_SLOT(TalonJoystick, onStateRpl),
      DEVICE_SLOT(TalonJoystick, onOtherOpcode),
  };
  return slots;
}

// Stores fn in the onOtherOpcode slot of robot's device (made) of each
// device, in RlDevice order: a device without its row here does not compile.
inline void setOtherOpcode(TalonRobot *robot, RlDevice device, TalonOtherOpcodeFn fn) {
  using Set = void (*)(TalonRobot *, TalonOtherOpcodeFn);
  static constexpr Set kByDevice[] = {
      [](TalonRobot *r, TalonOtherOpcodeFn f) { r->motion->onOtherOpcode = f; },
      [](TalonRobot *r, TalonOtherOpcodeFn f) { r->joystick->onOtherOpcode = f; },
      [](TalonRobot *r, TalonOtherOpcodeFn f) { r->sonar->onOtherOpcode = f; },
      [](TalonRobot *r, TalonOtherOpcodeFn f) { r->dio->onOtherOpcode = f; },
      [](TalonRobot *r, TalonOtherOpcodeFn f) { r->system->onOtherOpcode = f; },
  };
  static_assert(std::size(kByDevice) == RL_DEVICE_COUNT, "one row per device, in RlDevice order");
  kByDevice[device](robot, fn);
}

// A frame as the controller would receive it.
struct SentFrame {
  int result = -1;  // pktRead's result
  uint8_t address = 0, tag = 0, opcode = 0;
  std::vector<uint8_t> payload;
};

// Owns the socketpair, both packet ports and the five devices.
class DeviceRig {
 public:
  static constexpr int32_t kMotionPort = 0x101;  // above 255: only 0x01 goes out
  static constexpr int32_t kJoystickPort = 2;
  static constexpr int32_t kSonarPort = 3;
  static constexpr int32_t kDioPort = 4;
  static constexpr int32_t kSystemPort = 6;

  DeviceRig() {
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds_) != 0) ADD_FAILURE() << "socketpair";
    robot.pktPort = pktInitPort(fds_[0]);
    peer_ = pktInitPort(fds_[1]);
    const RlDevicePorts ports = {{kMotionPort, kJoystickPort, kSonarPort, kDioPort, kSystemPort}};
    if (rlCreateDevices(&robot, &ports) != 0) ADD_FAILURE() << "rlCreateDevices";
    robot.host = &recorder;
  }
  ~DeviceRig() {
    rlDestroyDevices(&robot);
    free(robot.pktPort);
    free(peer_);
    close(fds_[0]);
    close(fds_[1]);
  }
  DeviceRig(const DeviceRig &) = delete;
  DeviceRig &operator=(const DeviceRig &) = delete;

  // The next frame that reached the controller's end (waits up to 5 s).
  SentFrame sent() {
    SentFrame f;
    uint8_t buf[PKT_MAX_PAYLOAD];
    PktStats before;
    pktGetStats(peer_, &before);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
      int n = pktRead(peer_, buf, &f.address, &f.tag, &f.opcode);
      PktStats now;
      pktGetStats(peer_, &now);
      if (now.packetsAccepted > before.packetsAccepted) {
        f.result = n;
        f.payload.assign(buf, buf + n);
        return f;
      }
      struct pollfd p = {fds_[1], POLLIN, 0};
      poll(&p, 1, 100);
    }
    ADD_FAILURE() << "no frame reached the controller's end";
    return f;
  }

  TalonRobot robot{};
  DeviceRecorder recorder;

 private:
  int fds_[2] = {-1, -1};
  PktPort *peer_ = nullptr;
};

// Payload bytes built field by field, big-endian, for case tables.
class Bytes {
 public:
  Bytes() = default;
  Bytes(std::vector<uint8_t> start) : b_(std::move(start)) {}
  Bytes &l(int64_t v) {
    auto u = static_cast<uint32_t>(v);
    for (int shift = 24; shift >= 0; shift -= 8) b_.push_back(static_cast<uint8_t>(u >> shift));
    return *this;
  }
  Bytes &s(uint16_t v) {
    b_.push_back(static_cast<uint8_t>(v >> 8));
    b_.push_back(static_cast<uint8_t>(v));
    return *this;
  }
  Bytes &b(uint8_t v) {
    b_.push_back(v);
    return *this;
  }
  Bytes &text(const std::string &t) {
    b_.insert(b_.end(), t.begin(), t.end());
    return *this;
  }
  // The first n bytes only (a payload cut short).
  Bytes &cut(size_t n) {
    b_.resize(n);
    return *this;
  }
  operator std::vector<uint8_t>() const { return b_; }

 private:
  std::vector<uint8_t> b_;
};

inline std::string hexOf(const std::vector<uint8_t> &v) {
  return hexBytes(std::string(v.begin(), v.end()));
}

// One received packet and what it must do: with every callback slot set it
// makes exactly `call` and returns kCallbackResult; with no slot set it calls
// nothing and returns `bare`.
struct DecodeCase {
  const char *what;
  uint8_t opcode;
  std::vector<uint8_t> payload;
  DeviceCall call;
  int32_t bare;
  uint8_t tag = 0x5a;
  int32_t length = kPayloadSize;  // the length handed to handlePort
  static constexpr int32_t kPayloadSize = INT32_MIN;
};

inline std::ostream &operator<<(std::ostream &os, const DecodeCase &c) {
  return os << c.what << " (opcode " << int{c.opcode} << ")";
}

// Runs c against device four ways: every slot set, no slot set, only the
// expected slot set, every slot but the expected one set. The payload sits
// in a heap block of exactly its size, so a sanitizer build sees over-reads.
template <typename Device>
void checkDecodeCase(DeviceRig &rig, Device *device, const std::vector<DeviceSlot<Device>> &slots,
                     const DecodeCase &c) {
  SCOPED_TRACE(::testing::PrintToString(c) + ", payload [" + hexOf(c.payload) + "]");
  std::vector<uint8_t> heap(c.payload);
  const uint8_t *payload = heap.empty() ? nullptr : heap.data();
  int32_t length =
      c.length == DecodeCase::kPayloadSize ? static_cast<int32_t>(heap.size()) : c.length;
  auto run = [&](bool expectCall, const char *how) {
    SCOPED_TRACE(how);
    rig.recorder.calls.clear();
    int32_t result = device->handlePort(&rig.robot, length, payload, c.tag, c.opcode);
    if (expectCall) {
      EXPECT_EQ(result, kCallbackResult);
      EXPECT_EQ(rig.recorder.calls, std::vector<DeviceCall>{c.call});
    } else {
      EXPECT_EQ(result, c.bare);
      EXPECT_TRUE(rig.recorder.calls.empty()) << ::testing::PrintToString(rig.recorder.calls);
    }
  };
  for (const auto &s : slots) s.set(device);
  run(true, "every slot set");
  for (const auto &s : slots) s.clear(device);
  run(false, "no slot set");
  for (const auto &s : slots) {
    if (c.call.slot == s.name) s.set(device);
  }
  run(true, "only its slot set");
  for (const auto &s : slots) {
    if (c.call.slot == s.name)
      s.clear(device);
    else
      s.set(device);
  }
  run(false, "every slot but its own set");
  for (const auto &s : slots) s.clear(device);
}

inline std::vector<int64_t> cat(std::vector<int64_t> a, const std::vector<int64_t> &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// onOtherOpcode's recorded arguments: tag, length, the payload's bytes, opcode.
inline std::vector<int64_t> otherArgs(uint8_t tag, const std::vector<uint8_t> &p, uint8_t opcode) {
  std::vector<int64_t> args = {tag, static_cast<int64_t>(p.size())};
  args.insert(args.end(), p.begin(), p.end());
  args.push_back(opcode);
  return args;
}

// A packet that must reach onOtherOpcode whole, or be dropped with 0.
inline DecodeCase toOther(const char *what, uint8_t opcode, std::vector<uint8_t> payload) {
  return DecodeCase{what, opcode, payload, {"onOtherOpcode", otherArgs(0x5a, payload, opcode)}, 0};
}

// A request and the frame it must put on the line.
struct RequestCase {
  const char *what;
  std::function<int32_t(TalonRobot *)> send;
  uint8_t tag;
  uint8_t opcode;
  std::vector<uint8_t> payload;
};

inline std::ostream &operator<<(std::ostream &os, const RequestCase &c) {
  return os << c.what;
}

// Sends c's request and checks its result and the frame the controller's
// end receives: address, tag, opcode and payload bytes.
inline void checkRequestCase(DeviceRig &rig, uint8_t address, const RequestCase &c) {
  SCOPED_TRACE(c.what);
  EXPECT_EQ(c.send(&rig.robot), static_cast<int32_t>(c.payload.size()));
  SentFrame f = rig.sent();
  EXPECT_EQ(f.result, static_cast<int>(c.payload.size()));
  EXPECT_EQ(f.address, address);
  EXPECT_EQ(f.tag, c.tag);
  EXPECT_EQ(f.opcode, c.opcode);
  EXPECT_EQ(hexOf(f.payload), hexOf(c.payload));
}

// A robot whose packet port writes to a descriptor that refuses writes, so
// every request fails. Owns what it opens.
class FailingLine {
 public:
  FailingLine() : fd_(open("/dev/null", O_RDONLY)) {
    robot.pktPort = pktInitPort(fd_);
    robot.motion = talonMotionNew(1);
    robot.joystick = talonJoystickNew(2);
    robot.sonar = talonSonarNew(3);
    robot.dio = talonDioNew(4);
    robot.system = talonSystemNew(6);
  }
  ~FailingLine() {
    rlDestroyDevices(&robot);
    free(robot.pktPort);
    close(fd_);
  }
  FailingLine(const FailingLine &) = delete;
  FailingLine &operator=(const FailingLine &) = delete;

  TalonRobot robot{};

 private:
  int fd_;
};

}  // namespace testsupport
