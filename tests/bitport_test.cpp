// Digital I/O client: each decoder calls its own slot and no other, the set
// reply's debug line byte for byte, short payloads, and the request bytes.
#include <gtest/gtest.h>

#include "support/capture.h"
#include "support/device_harness.h"

namespace {

using testsupport::Bytes;
using testsupport::DecodeCase;
using testsupport::DeviceRig;
using testsupport::DeviceSlot;
using testsupport::RequestCase;
using testsupport::toOther;

const std::vector<DeviceSlot<TalonDio>> &kSlots = testsupport::dioSlots();

// Eight bytes: a four-byte retval of -3, then a four-byte timeStamp of 77. Opcodes 0 and 4 both
// take this layout.
const std::vector<uint8_t> kStamp = Bytes().l(-3).l(77);
// Seven bytes: a four-byte time stamp and three single bytes. 0x80 and 255 must reach the callback
// as 128 and 255, so a decoder that read them as signed would fail here.
const std::vector<uint8_t> kBits = Bytes().l(123456).b(1).b(0x80).b(255);

std::vector<DecodeCase> dioCases() {
  std::vector<DecodeCase> cases = {
      {"rptRpl", 0, kStamp, {"onRptRpl", {-3, 0x5a, 77}}, -3},
      {"rpt: no retval, 0 without callback", 1, kBits, {"onRpt", {0x5a, 123456, 1, 0x80, 255}}, 0},
      {"updateRpl", 2, Bytes().l(8).l(9).l(-10), {"onUpdateRpl", {8, 0x5a, 9, -10}}, 8},
      {"update: no retval, 0 without callback",
       3,
       kBits,
       {"onUpdate", {0x5a, 123456, 1, 0x80, 255}},
       0},
      {"setRpl", 4, Bytes().l(-1).l(99), {"onSetRpl", {-1, 0x5a, 99}}, -1},
      {"setRpl with the rest ignored", 4, Bytes().l(5).l(6).l(7), {"onSetRpl", {5, 0x5a, 6}}, 5},
      {"rpt with the rest ignored",
       1,
       Bytes(kBits).b(9),
       {"onRpt", {0x5a, 123456, 1, 0x80, 255}},
       0},
      {"tag 255", 2, Bytes().l(8).l(9).l(-10), {"onUpdateRpl", {8, 255, 9, -10}}, 8, 255},
  };
  // These opcodes lie past the last decoder, 4. They carry a full eight-byte payload, so it is the
  // opcode and not a short length that keeps them from a decoder.
  for (uint8_t op : std::vector<uint8_t>{5, 6, 100, 255}) {
    cases.push_back(toOther("opcode without decoder", op, kStamp));
  }
  // Each cut leaves one byte less than the decoder needs: 7 of 8 for the two stamp replies, 6 of 7
  // for the two bit reports, and 11 of 12 for updateRpl, whose third number gets only three bytes.
  cases.push_back(toOther("rptRpl one byte short", 0, Bytes(kStamp).cut(7)));
  cases.push_back(toOther("rpt one byte short", 1, Bytes(kBits).cut(6)));
  cases.push_back(toOther("updateRpl one byte short", 2, Bytes().l(8).l(9).b(0).b(0).b(0)));
  cases.push_back(toOther("update one byte short", 3, Bytes(kBits).cut(6)));
  cases.push_back(toOther("setRpl one byte short", 4, Bytes(kStamp).cut(7)));
  for (uint8_t op = 0; op <= 4; ++op) cases.push_back(toOther("empty payload", op, {}));
  return cases;
}

class DioDecode : public ::testing::TestWithParam<DecodeCase> {};

// checkDecodeCase decodes each case four times; a set reply that was decoded
// writes its debug line every time, with or without onSetRpl.
TEST_P(DioDecode, CallsItsOwnSlotOnly) {
  const DecodeCase &c = GetParam();
  DeviceRig rig;
  std::string err = testsupport::captureStderr(
      [&] { testsupport::checkDecodeCase(rig, rig.robot.dio, kSlots, c); });
  // Stays empty for every other slot, so those cases expect nothing at all on standard error.
  std::string line;
  if (c.call.slot == "onSetRpl") {
    // args[1] is the tag, which the debug line leaves out. The case with ignored rest, payload 5,
    // 6, 7, therefore expects retval=5 timeStamp=6.
    line = "lib/bitport:72:setRpl() - retval=" + std::to_string(c.call.args[0]) +
           " timeStamp=" + std::to_string(c.call.args[2]) + "\n";
  }
  EXPECT_EQ(testsupport::hexBytes(err), testsupport::hexBytes(line + line + line + line));
}

INSTANTIATE_TEST_SUITE_P(Table, DioDecode, ::testing::ValuesIn(dioCases()));

TEST(Dio, SetReplyDebugLineIsExact) {
  DeviceRig rig;
  std::vector<uint8_t> payload = Bytes().l(-1).l(99);
  int32_t result = 0;
  // The arguments after the robot are length, payload, tag and opcode: 8 bytes, tag 1, opcode 4.
  // The result is the reply's own retval, here -1.
  std::string err = testsupport::captureStderr(
      [&] { result = rig.robot.dio->handlePort(&rig.robot, 8, payload.data(), 1, 4); });
  EXPECT_EQ(result, -1);
  const std::string want = "lib/bitport:72:setRpl() - retval=-1 timeStamp=99\n";
  EXPECT_EQ(testsupport::hexBytes(err), testsupport::hexBytes(want));

  // The two ends of the int32_t range must be printed in full, sign included.
  payload = Bytes().l(INT32_MIN).l(INT32_MAX);
  err = testsupport::captureStderr(
      [&] { rig.robot.dio->handlePort(&rig.robot, 8, payload.data(), 1, 4); });
  EXPECT_EQ(err, "lib/bitport:72:setRpl() - retval=-2147483648 timeStamp=2147483647\n");
}

TEST(Dio, ShortSetReplyWritesNoDebugLine) {
  DeviceRig rig;
  std::vector<uint8_t> payload = Bytes().l(-1).l(99);
  // The buffer still holds all eight bytes and only the length says 7, so the decoder has to go by
  // the length. A decoded reply would return its retval of -1; the 0 shows that it was not
  // decoded.
  std::string err = testsupport::captureStderr(
      [&] { EXPECT_EQ(rig.robot.dio->handlePort(&rig.robot, 7, payload.data(), 1, 4), 0); });
  EXPECT_EQ(err, "");
}

class DioRequest : public ::testing::TestWithParam<RequestCase> {};

TEST_P(DioRequest, SendsItsPayload) {
  DeviceRig rig;
  testsupport::checkRequestCase(rig, DeviceRig::kDioPort, GetParam());
}

// Each case gives a name, the call, then the expected tag, opcode and payload. Numbers go out high
// byte first: -2 becomes FF FF FF FE, and 0x1b7c becomes 00 00 1B 7C. The opcodes 4, 2 and 0 are
// the ones the matching replies are decoded by.
INSTANTIATE_TEST_SUITE_P(
    Table, DioRequest,
    ::testing::Values(RequestCase{"setReq",
                                  [](TalonRobot *r) { return r->dio->setReq(r, 9, 1, 0, 255, 16); },
                                  9,
                                  4,
                                  {0x01, 0x00, 0xFF, 0x10}},
                      RequestCase{"updateReq",
                                  [](TalonRobot *r) { return r->dio->updateReq(r, 1, -2); },
                                  1,
                                  2,
                                  {0xFF, 0xFF, 0xFF, 0xFE}},
                      RequestCase{"rptReq",
                                  [](TalonRobot *r) { return r->dio->rptReq(r, 0x7c, 0x1b7c); },
                                  0x7c,
                                  0,
                                  {0x00, 0x00, 0x1b, 0x7c}}));

// The arguments are valid in all three calls, so the -1 comes from the line, and each operation
// has to hand it on to its caller.
TEST(Dio, RequestsReturnMinusOneWhenTheLineFails) {
  testsupport::FailingLine line;
  TalonRobot *r = &line.robot;
  EXPECT_EQ(r->dio->setReq(r, 9, 1, 0, 255, 16), -1);
  EXPECT_EQ(r->dio->updateReq(r, 9, 1), -1);
  EXPECT_EQ(r->dio->rptReq(r, 9, 1), -1);
}

TEST(Dio, ConstructorFillsOperationsAndNullsCallbacks) {
  TalonDio *d = talonDioNew(-7);
  // Stops the test on a null object, since every later check reads through d.
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->devicePort, -7);
  EXPECT_EQ(d->onUpdateRpl, nullptr);
  EXPECT_EQ(d->onRpt, nullptr);
  EXPECT_EQ(d->onOtherOpcode, nullptr);
  EXPECT_NE(d->setReq, nullptr);
  // destroy takes the object as an argument, so it can be called through d with null and must then
  // return 0 and leave d usable. Destroying d itself has to come last.
  EXPECT_EQ(d->destroy(nullptr), 0);
  EXPECT_EQ(d->destroy(d), 0);
}

}  // namespace
