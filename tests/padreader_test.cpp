// Joystick client: the state reply with the 0 in the retval position, short
// payloads, other opcodes, and the state request.
#include <gtest/gtest.h>

#include "support/device_harness.h"

namespace {

using testsupport::Bytes;
using testsupport::DecodeCase;
using testsupport::DeviceRig;
using testsupport::DeviceSlot;
using testsupport::RequestCase;
using testsupport::toOther;

// The decode checks below run against this one list of callback slots for the joystick.
const std::vector<DeviceSlot<TalonJoystick>> &kSlots = testsupport::joystickSlots();

// Three 4-byte values and one byte, 13 bytes in all. The lengths cut below depend on this size.
const std::vector<uint8_t> kState = Bytes().l(-100).l(-32768).l(32767).b(0x1b);

std::vector<DecodeCase> joystickCases() {
  // Expected arguments begin with the 0 for retval and the tag. 0x5a is the tag expected where a
  // case names none.
  std::vector<DecodeCase> cases = {
      {"stateRpl", 0, kState, {"onStateRpl", {0, 0x5a, -100, -32768, 32767, 0x1b}}, 0},
      {"stateRpl hands on the packet's tag",
       0,
       kState,
       {"onStateRpl", {0, 0x01, -100, -32768, 32767, 0x1b}},
       0,
       0x01},
      {"stateRpl with the rest ignored",
       0,
       Bytes(kState).l(5),
       {"onStateRpl", {0, 0x5a, -100, -32768, 32767, 0x1b}},
       0},
  };
  // With 12 of the 13 bytes, opcode 0 is expected to be handled like an unknown opcode, not
  // decoded in part.
  cases.push_back(toOther("stateRpl one byte short", 0, Bytes(kState).cut(12)));
  cases.push_back(toOther("stateRpl timeStamp only", 0, Bytes(kState).cut(4)));
  cases.push_back(toOther("empty state reply", 0, {}));
  cases.push_back(toOther("opcode 1", 1, Bytes().b(1).b(2).b(3)));
  cases.push_back(toOther("opcode 255 with 255 bytes", 255, std::vector<uint8_t>(255, 0xA5)));
  return cases;
}

class JoystickDecode : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(JoystickDecode, PassesZeroAsRetvalAndReturnsZeroWithoutCallback) {
  DeviceRig rig;
  testsupport::checkDecodeCase(rig, rig.robot.joystick, kSlots, GetParam());
}

INSTANTIATE_TEST_SUITE_P(Table, JoystickDecode, ::testing::ValuesIn(joystickCases()));

TEST(Joystick, StateRequestSendsAnEmptyPayload) {
  DeviceRig rig;
  // The tag 0x7c given to stateReq must come back in the sent packet, with opcode 0 and no
  // payload.
  testsupport::checkRequestCase(
      rig, DeviceRig::kJoystickPort,
      RequestCase{
          "stateReq", [](TalonRobot *r) { return r->joystick->stateReq(r, 0x7c); }, 0x7c, 0, {}});
}

TEST(Joystick, StateRequestReturnsMinusOneWhenTheLineFails) {
  testsupport::FailingLine line;
  // The failure of the line must reach the caller as the return value.
  EXPECT_EQ(line.robot.joystick->stateReq(&line.robot, 1), -1);
}

TEST(Joystick, ConstructorFillsOperationsAndNullsCallbacks) {
  // Made without a rig, so the callbacks are seen as the constructor left them.
  TalonJoystick *j = talonJoystickNew(2);
  ASSERT_NE(j, nullptr);
  EXPECT_EQ(j->devicePort, 2);
  EXPECT_EQ(j->onStateRpl, nullptr);
  EXPECT_EQ(j->onOtherOpcode, nullptr);
  EXPECT_NE(j->stateReq, nullptr);
  EXPECT_NE(j->handlePort, nullptr);
  EXPECT_EQ(j->destroy(j), 0);
}

}  // namespace
