// Payloads placed at the very end of a readable page, with an inaccessible
// page right after it: every opcode of every device, every length from 0 to
// 255, callbacks set and unset. A decoder that reads one byte past its
// length faults here, in any build.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

#include "support/capture.h"
#include "support/device_harness.h"

namespace {

using testsupport::DeviceRig;

// Two pages: the first readable and writable, the second PROT_NONE.
class GuardedPage {
 public:
  GuardedPage() : size_(static_cast<size_t>(sysconf(_SC_PAGESIZE))) {
    void *p = mmap(nullptr, 2 * size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::runtime_error("mmap");
    base_ = static_cast<uint8_t *>(p);
    if (mprotect(base_ + size_, size_, PROT_NONE) != 0) throw std::runtime_error("mprotect");
  }
  ~GuardedPage() { munmap(base_, 2 * size_); }
  GuardedPage(const GuardedPage &) = delete;
  GuardedPage &operator=(const GuardedPage &) = delete;

  // Copies bytes so that the last one is the last readable byte; returns
  // where they start (the guard page itself for no bytes).
  const uint8_t *place(const std::vector<uint8_t> &bytes) {
    uint8_t *start = base_ + size_ - bytes.size();
    if (!bytes.empty()) memcpy(start, bytes.data(), bytes.size());
    return start;
  }

 private:
  size_t size_;
  uint8_t *base_ = nullptr;
};

// Payload fillers: the LCD count byte (offset 5) then says 0, 255, some
// value, or exactly what fits.
std::vector<uint8_t> fill(int pattern, size_t length) {
  std::vector<uint8_t> b(length);
  for (size_t i = 0; i < length; ++i) {
    switch (pattern) {
      case 0:
        b[i] = 0x00;
        break;
      case 1:
        b[i] = 0xFF;
        break;
      case 2:
        b[i] = static_cast<uint8_t>(i * 37 + length);
        break;
      default:
        b[i] = static_cast<uint8_t>(i == 5 ? length - 6 : i);
        break;
    }
  }
  return b;
}

// Runs every opcode and length through handlePort; the recording callbacks
// read every byte, reading and character they are handed.
template <typename Device>
void sweep(DeviceRig &rig, GuardedPage &page, Device *device) {
  for (int pattern = 0; pattern < 4; ++pattern) {
    for (size_t length = 0; length <= 255; ++length) {
      const uint8_t *payload = page.place(fill(pattern, length));
      for (int op = 0; op < 256; ++op) {
        device->handlePort(&rig.robot, static_cast<int32_t>(length), payload, 9,
                           static_cast<uint8_t>(op));
        rig.recorder.calls.clear();
      }
    }
  }
  const uint8_t *end = page.place({});
  for (int32_t length : {-1, -255, INT32_MIN}) {
    for (int op = 0; op < 256; ++op) {
      device->handlePort(&rig.robot, length, end, 9, static_cast<uint8_t>(op));
      for (const auto &call : rig.recorder.calls) {
        EXPECT_EQ(call.slot, "onOtherOpcode");
        EXPECT_EQ(call.args[1], 0) << "length handed on for " << length;
      }
      rig.recorder.calls.clear();
    }
  }
}

template <typename Device>
void sweepBothWays(Device *TalonRobot::*field,
                   const std::vector<testsupport::DeviceSlot<Device>> &slots) {
  DeviceRig rig;
  GuardedPage page;
  Device *device = rig.robot.*field;
  // The set reply's debug line would fill the test log.
  testsupport::captureStderr([&] {
    sweep(rig, page, device);
    for (const auto &s : slots) s.set(device);
    sweep(rig, page, device);
  });
}

TEST(GuardPage, MotionReadsNothingPastThePayload) {
  sweepBothWays(&TalonRobot::motion, testsupport::motionSlots());
}

TEST(GuardPage, DioReadsNothingPastThePayload) {
  sweepBothWays(&TalonRobot::dio, testsupport::dioSlots());
}

TEST(GuardPage, SonarReadsNothingPastThePayload) {
  sweepBothWays(&TalonRobot::sonar, testsupport::sonarSlots());
}

TEST(GuardPage, SystemReadsNothingPastThePayload) {
  sweepBothWays(&TalonRobot::system, testsupport::systemSlots());
}

TEST(GuardPage, JoystickReadsNothingPastThePayload) {
  sweepBothWays(&TalonRobot::joystick, testsupport::joystickSlots());
}

}  // namespace
