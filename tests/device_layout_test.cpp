// Device records as a host compiled against them sees them: devicePort, then
// the callback slots, then the operation slots, each at its slot number and
// nothing else in between. A reordered or missing slot would pair a request
// with the wrong callback for every host built from another header copy.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "bitport.h"
#include "drivelink.h"
#include "echoes.h"
#include "housekeep.h"
#include "padreader.h"

namespace {

using Slot = void (*)();
// One width serves for slots of different signatures, since ordinary function pointers share a
// size on the usual platforms; slot offsets can therefore be worked out by multiplication.
constexpr size_t kSlotSize = sizeof(Slot);
// devicePort, padded to the alignment of the slots that follow it.
constexpr size_t kFirstSlot = (sizeof(int32_t) + alignof(Slot) - 1) / alignof(Slot) * alignof(Slot);

// The offset is what gets compared; the name appears only in the failure message.
struct SlotAt {
  const char *name;
  size_t offset;
};
// A macro is needed because offsetof takes a member name, which no function parameter can carry.
// Using one argument for both the text and the offset keeps the message from naming a different
// slot than the one measured, and a renamed slot stops the build.
#define SLOT_AT(Device, slot)     \
  SlotAt {                        \
#slot, offsetof(Device, slot) \
  }

// The slots in record order; slot i must sit at kFirstSlot + i slot widths,
// and the record must end after the last one.
void expectSlotRow(const std::vector<SlotAt> &slots, size_t recordSize) {
  // With a 4-byte devicePort and 8-byte pointers kFirstSlot is (4 + 7) / 8 * 8 = 8, so slot 3 must
  // sit at 8 + 3 * 8 = 32. EXPECT lets the loop go on: two swapped slots show as two failures, an
  // inserted one as a run of them from that point on.
  for (size_t i = 0; i < slots.size(); ++i) {
    EXPECT_EQ(slots[i].offset, kFirstSlot + i * kSlotSize) << slots[i].name << " is not slot " << i;
  }
  // The offsets alone would still match if a slot were appended to the record but not to the list;
  // the size shows it.
  EXPECT_EQ(recordSize, kFirstSlot + slots.size() * kSlotSize);
}

// The index in the list is the expected slot number, so reserved slots must be listed too. A reply
// callback and its request are sixteen places apart: onSetDirRpl is slot 7, setDirReq slot 23.
TEST(DeviceLayout, MotionHasSixteenCallbackAndSixteenOperationSlots) {
  EXPECT_EQ(offsetof(TalonMotion, devicePort), 0u);
  expectSlotRow(
      {
          SLOT_AT(TalonMotion, onGetSystemRpl),    SLOT_AT(TalonMotion, onGetModelRpl),
          SLOT_AT(TalonMotion, onGetTargetRpl),    SLOT_AT(TalonMotion, reservedRpl3),
          SLOT_AT(TalonMotion, reservedRpl4),      SLOT_AT(TalonMotion, reservedRpl5),
          SLOT_AT(TalonMotion, reservedRpl6),      SLOT_AT(TalonMotion, onSetDirRpl),
          SLOT_AT(TalonMotion, reservedRpl8),      SLOT_AT(TalonMotion, reservedRpl9),
          SLOT_AT(TalonMotion, onSetDefaultsRpl),  SLOT_AT(TalonMotion, onBrakeSetRpl),
          SLOT_AT(TalonMotion, onBrakeReleaseRpl), SLOT_AT(TalonMotion, onSetSystemRptRpl),
          SLOT_AT(TalonMotion, onOtherOpcode),     SLOT_AT(TalonMotion, onSystemRpt),
          SLOT_AT(TalonMotion, getSystemReq),      SLOT_AT(TalonMotion, getModelReq),
          SLOT_AT(TalonMotion, getTargetReq),      SLOT_AT(TalonMotion, reservedReq3),
          SLOT_AT(TalonMotion, reservedReq4),      SLOT_AT(TalonMotion, reservedReq5),
          SLOT_AT(TalonMotion, reservedReq6),      SLOT_AT(TalonMotion, setDirReq),
          SLOT_AT(TalonMotion, setPosReq),         SLOT_AT(TalonMotion, reservedReq9),
          SLOT_AT(TalonMotion, setDefaultsReq),    SLOT_AT(TalonMotion, brakeSetReq),
          SLOT_AT(TalonMotion, brakeReleaseReq),   SLOT_AT(TalonMotion, setSystemRptReq),
          SLOT_AT(TalonMotion, handlePort),        SLOT_AT(TalonMotion, destroy),
      },
      sizeof(TalonMotion));
}

// onUpdate and onRpt sit behind onOtherOpcode, so the operations start at slot 6. With 8-byte
// pointers setReq is at 8 + 8 * 8 = 72 and the record takes 8 + 11 * 8 = 96 bytes.
TEST(DeviceLayout, DioHasSixCallbackAndFiveOperationSlots) {
  EXPECT_EQ(offsetof(TalonDio, devicePort), 0u);
  expectSlotRow(
      {
          SLOT_AT(TalonDio, onUpdateRpl),
          SLOT_AT(TalonDio, onRptRpl),
          SLOT_AT(TalonDio, onSetRpl),
          SLOT_AT(TalonDio, onOtherOpcode),
          SLOT_AT(TalonDio, onUpdate),
          SLOT_AT(TalonDio, onRpt),
          SLOT_AT(TalonDio, updateReq),
          SLOT_AT(TalonDio, rptReq),
          SLOT_AT(TalonDio, setReq),
          SLOT_AT(TalonDio, handlePort),
          SLOT_AT(TalonDio, destroy),
      },
      sizeof(TalonDio));
}

TEST(DeviceLayout, SonarHasFourCallbackAndFourOperationSlots) {
  EXPECT_EQ(offsetof(TalonSonar, devicePort), 0u);
  expectSlotRow(
      {
          SLOT_AT(TalonSonar, onUpdateRpl),
          SLOT_AT(TalonSonar, onRptRpl),
          SLOT_AT(TalonSonar, onOtherOpcode),
          SLOT_AT(TalonSonar, onSonarRpt),
          SLOT_AT(TalonSonar, updateReq),
          SLOT_AT(TalonSonar, rptReq),
          SLOT_AT(TalonSonar, handlePort),
          SLOT_AT(TalonSonar, destroy),
      },
      sizeof(TalonSonar));
}

// With no callback behind onOtherOpcode, the operations begin right after it, at slot 3.
TEST(DeviceLayout, SystemHasThreeCallbackAndFourOperationSlots) {
  EXPECT_EQ(offsetof(TalonSystem, devicePort), 0u);
  expectSlotRow(
      {
          SLOT_AT(TalonSystem, onLcdDumpRpl),
          SLOT_AT(TalonSystem, onStatusRpl),
          SLOT_AT(TalonSystem, onOtherOpcode),
          SLOT_AT(TalonSystem, lcdDumpReq),
          SLOT_AT(TalonSystem, statusReq),
          SLOT_AT(TalonSystem, handlePort),
          SLOT_AT(TalonSystem, destroy),
      },
      sizeof(TalonSystem));
}

TEST(DeviceLayout, JoystickHasTwoCallbackAndThreeOperationSlots) {
  EXPECT_EQ(offsetof(TalonJoystick, devicePort), 0u);
  expectSlotRow(
      {
          SLOT_AT(TalonJoystick, onStateRpl),
          SLOT_AT(TalonJoystick, onOtherOpcode),
          SLOT_AT(TalonJoystick, stateReq),
          SLOT_AT(TalonJoystick, handlePort),
          SLOT_AT(TalonJoystick, destroy),
      },
      sizeof(TalonJoystick));
}

TEST(DeviceLayout, RobotRecordFieldsInOrder) {
  // This record has no leading integer, so its first field is at 0 without padding, and the
  // multiplier is the field's place among seven pointer-sized fields.
  const size_t word = sizeof(void *);
  EXPECT_EQ(offsetof(TalonRobot, motion), 0 * word);
  EXPECT_EQ(offsetof(TalonRobot, joystick), 1 * word);
  EXPECT_EQ(offsetof(TalonRobot, sonar), 2 * word);
  EXPECT_EQ(offsetof(TalonRobot, dio), 3 * word);
  EXPECT_EQ(offsetof(TalonRobot, host), 4 * word);
  EXPECT_EQ(offsetof(TalonRobot, system), 5 * word);
  EXPECT_EQ(offsetof(TalonRobot, pktPort), 6 * word);
  EXPECT_EQ(sizeof(TalonRobot), 7 * word);
}

}  // namespace
