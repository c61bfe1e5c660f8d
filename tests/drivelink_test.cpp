// Motion client: every decoder with and without its callback, the opcodes
// without decoder, short and long payloads, and the request bytes on the wire.
#include <gtest/gtest.h>

#include "support/device_harness.h"

namespace {

using testsupport::Bytes;
using testsupport::cat;
using testsupport::DecodeCase;
using testsupport::DeviceRig;
using testsupport::DeviceSlot;
using testsupport::RequestCase;
using testsupport::toOther;

const std::vector<DeviceSlot<TalonMotion>> &kSlots = testsupport::motionSlots();

// Layout 1: retval -5, timeStamp 1000, byte 0x81, values 1, -1, INT32_MAX, INT32_MIN.
const std::vector<uint8_t> kState =
    Bytes().l(-5).l(1000).b(0x81).l(1).l(-1).l(INT32_MAX).l(INT32_MIN);
// What a callback receives from kState after the tag. The retval is left out because the replies
// pass it first and the report does not pass it; the cases put their own values in front. 0x81
// must arrive as 129, not as a negative number.
const std::vector<int64_t> kStateArgs = {1000, 0x81, 1, -1, INT32_MAX, INT32_MIN};
const std::vector<uint8_t> kStamp = Bytes().l(-7).l(0x01020304);

std::vector<DecodeCase> motionCases() {
  // An entry holds the name, opcode, payload, expected call and expected return value; a tag other
  // than 0x5a and a length other than the payload's size may follow. onOtherOpcode gets the tag,
  // the length, the bytes and last the opcode. Nine bytes sent with length 8 are one short of
  // layout 2, so the call is 0x5a, 8, the first eight bytes, 7, and the ninth byte is not passed.
  std::vector<DecodeCase> cases = {
      {"getSystemRpl", 0, kState, {"onGetSystemRpl", cat({-5, 0x5a}, kStateArgs)}, -5},
      {"getModelRpl", 1, kState, {"onGetModelRpl", cat({-5, 0x5a}, kStateArgs)}, -5},
      {"getTargetRpl", 2, kState, {"onGetTargetRpl", cat({-5, 0x5a}, kStateArgs)}, -5},
      {"setDirRpl", 7, Bytes().l(3).l(-4).b(255), {"onSetDirRpl", {3, 0x5a, -4, 255}}, 3},
      {"setDefaultsRpl", 10, kStamp, {"onSetDefaultsRpl", {-7, 0x5a, 0x01020304}}, -7},
      {"brakeSetRpl", 11, kStamp, {"onBrakeSetRpl", {-7, 0x5a, 0x01020304}}, -7},
      {"brakeReleaseRpl", 12, kStamp, {"onBrakeReleaseRpl", {-7, 0x5a, 0x01020304}}, -7},
      {"systemRpt passes no retval and returns it",
       33,
       kState,
       {"onSystemRpt", cat({0x5a}, kStateArgs)},
       -5},
      {"setSystemRptRpl", 34, kStamp, {"onSetSystemRptRpl", {-7, 0x5a, 0x01020304}}, -7},
      {"tag 0 is handed on", 7, Bytes().l(1).l(2).b(3), {"onSetDirRpl", {1, 0, 2, 3}}, 1, 0},
      {"tag 255 is handed on", 34, kStamp, {"onSetSystemRptRpl", {-7, 255, 0x01020304}}, -7, 255},
      {"longer payload: the rest is ignored",
       7,
       Bytes().l(1).l(2).b(3).l(99).b(7),
       {"onSetDirRpl", {1, 0x5a, 2, 3}},
       1},
      {"layout 1 with 255 bytes",
       0,
       Bytes(kState).text(std::string(230, 'x')),
       {"onGetSystemRpl", cat({-5, 0x5a}, kStateArgs)},
       -5},
      {"negative length reads as an empty payload",
       10,
       kStamp,
       {"onOtherOpcode", {0x5a, 0, 10}},
       0,
       0x5a,
       -1},
      {"length below the payload size is what counts",
       7,
       Bytes().l(1).l(2).b(3),
       {"onOtherOpcode", {0x5a, 8, 0, 0, 0, 1, 0, 0, 0, 2, 7}},
       0,
       0x5a,
       8},
  };
  // Opcode 8 has a request but no reply callback, only reservedRpl8 in its place, so even a full
  // stamp is handed on undecoded.
  cases.push_back(toOther("setPos reply goes to onOtherOpcode", 8, kStamp));
  {
    // A length above 255 reaches onOtherOpcode as its low 8 bits (300 -> 44).
    std::vector<uint8_t> big(300);
    // Steps of 7 repeat only after 256 bytes, so the 44 bytes expected below all differ and a
    // shifted copy would not match.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7 + 1);
    std::vector<int64_t> args = {0x5a, 44};
    args.insert(args.end(), big.begin(), big.begin() + 44);
    args.push_back(9);
    cases.push_back({"length 300 handed on as its low 8 bits", 9, big, {"onOtherOpcode", args}, 0});
  }
  // These lie around the decoded opcodes: 32 and 35 enclose 33 and 34. 13 is the slot number of
  // onSetSystemRptRpl, whose opcode is 34, so a decoder that took slot numbers for opcodes would
  // fail here.
  for (uint8_t op : std::vector<uint8_t>{3, 4, 5, 6, 9, 13, 20, 32, 35, 128, 255}) {
    cases.push_back(toOther("opcode without decoder", op, Bytes().l(1).b(2)));
  }
  cases.push_back(toOther("empty payload without decoder", 9, {}));
  // Payloads one byte short of their layout, and empty ones, are not decoded.
  for (uint8_t op : std::vector<uint8_t>{0, 1, 2, 33}) {
    // Layout 1 takes 4 + 4 + 1 + 4 * 4 = 25 bytes, so 24 lose just the last byte of the last
    // value.
    cases.push_back(toOther("layout 1 one byte short", op, Bytes(kState).cut(24)));
    cases.push_back(toOther("layout 1 empty", op, {}));
  }
  cases.push_back(toOther("layout 2 one byte short", 7, Bytes().l(1).l(2)));
  for (uint8_t op : std::vector<uint8_t>{10, 11, 12, 34}) {
    cases.push_back(toOther("layout 3 one byte short", op, Bytes(kStamp).cut(7)));
    // The retval is complete here, but a payload is decoded as a whole or not at all.
    cases.push_back(toOther("layout 3 retval only", op, Bytes(kStamp).cut(4)));
  }
  return cases;
}

class MotionDecode : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(MotionDecode, CallsItsSlotOrReturnsRetval) {
  DeviceRig rig;
  testsupport::checkDecodeCase(rig, rig.robot.motion, kSlots, GetParam());
}

INSTANTIATE_TEST_SUITE_P(Table, MotionDecode, ::testing::ValuesIn(motionCases()));

// The reserved slots take a function without arguments, so a global flag is how reservedSlot
// reports that it was called.
bool reservedRead = false;
void reservedSlot() {
  reservedRead = true;
}

TEST(Motion, ConstructorLeavesReservedSlotsNullAndCallbacksNull) {
  TalonMotion *m = talonMotionNew(9);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->devicePort, 9);
  EXPECT_EQ(m->reservedReq3, nullptr);
  EXPECT_EQ(m->reservedReq4, nullptr);
  EXPECT_EQ(m->reservedReq5, nullptr);
  EXPECT_EQ(m->reservedReq6, nullptr);
  EXPECT_EQ(m->reservedReq9, nullptr);
  EXPECT_EQ(m->onGetSystemRpl, nullptr);
  EXPECT_EQ(m->onOtherOpcode, nullptr);
  EXPECT_EQ(m->onSystemRpt, nullptr);
  EXPECT_NE(m->setSystemRptReq, nullptr);
  EXPECT_NE(m->handlePort, nullptr);
  // The test owns the record and gives it up here, so m must not be used after this.
  EXPECT_EQ(m->destroy(m), 0);
}

TEST(Motion, NoDecoderReadsTheReservedCallbackSlots) {
  DeviceRig rig;
  TalonMotion *m = rig.robot.motion;
  m->reservedRpl3 = m->reservedRpl4 = m->reservedRpl5 = m->reservedRpl6 = reservedSlot;
  m->reservedRpl8 = m->reservedRpl9 = reservedSlot;
  // kState's 25 bytes and 230 more make 255, so the longest length tried below stays inside the
  // payload.
  std::vector<uint8_t> payload = Bytes(kState).text(std::string(230, 'y'));
  for (int op = 0; op < 256; ++op) {
    // 8, 9 and 25 are the exact sizes of layouts 3, 2 and 1, so the decoders run as well as the
    // fallback; 255 is the largest length that fits in one byte.
    for (int32_t len : {0, 8, 9, 25, 255}) {
      m->handlePort(&rig.robot, len, payload.data(), 1, static_cast<uint8_t>(op));
    }
  }
  EXPECT_FALSE(reservedRead);
}

TEST(Motion, DestroyOfNullReturnsZero) {
  TalonMotion *m = talonMotionNew(1);
  ASSERT_NE(m, nullptr);
  // destroy is reached through a record, so one is needed even to pass null, and it must still be
  // usable for the real call that follows.
  EXPECT_EQ(m->destroy(nullptr), 0);
  EXPECT_EQ(m->destroy(m), 0);
}

class MotionRequest : public ::testing::TestWithParam<RequestCase> {};

// A case gives its name, the call, then the expected tag, opcode and payload. Longs go out high
// byte first: in the worked example 258 becomes 00 00 01 02, and the payload is 1 + 3 * 4 + 1 = 14
// bytes. Of port 0x101 only 0x01 may reach the wire.
TEST_P(MotionRequest, SendsItsPayloadToTheLowByteOfThePort) {
  DeviceRig rig;
  testsupport::checkRequestCase(rig, 0x01, GetParam());  // port 0x101
}

INSTANTIATE_TEST_SUITE_P(
    Table, MotionRequest,
    ::testing::Values(
        RequestCase{
            "setDirReq worked example",
            [](TalonRobot *r) { return r->motion->setDirReq(r, 7, 2, 1, -1, 258, 9); },
            7,
            7,
            {0x02, 0x00, 0x00, 0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x01, 0x02, 0x09}},
        RequestCase{"getSystemReq",
                    [](TalonRobot *r) { return r->motion->getSystemReq(r, 1, 0x1b); },
                    1,
                    0,
                    {0x1b}},
        RequestCase{"getModelReq",
                    [](TalonRobot *r) { return r->motion->getModelReq(r, 2, 0x7c); },
                    2,
                    1,
                    {0x7c}},
        RequestCase{"getTargetReq",
                    [](TalonRobot *r) { return r->motion->getTargetReq(r, 255, 0); },
                    255,
                    2,
                    {0}},
        RequestCase{"setPosReq",
                    [](TalonRobot *r) {
                      return r->motion->setPosReq(r, 3, 0xAB, 0x01020304, -2, 0, INT32_MIN);
                    },
                    3, 8, Bytes().b(0xAB).l(0x01020304).l(-2).l(0).l(INT32_MIN)},
        RequestCase{"setDefaultsReq",
                    [](TalonRobot *r) { return r->motion->setDefaultsReq(r, 4); },
                    4,
                    10,
                    {}},
        RequestCase{
            "brakeSetReq", [](TalonRobot *r) { return r->motion->brakeSetReq(r, 5); }, 5, 11, {}},
        RequestCase{"brakeReleaseReq",
                    [](TalonRobot *r) { return r->motion->brakeReleaseReq(r, 6); },
                    6,
                    12,
                    {}},
        RequestCase{"setSystemRptReq",
                    [](TalonRobot *r) { return r->motion->setSystemRptReq(r, 0x1b, 100, -100); },
                    0x1b, 34, Bytes().l(100).l(-100)}));

TEST(Motion, RequestReturnsMinusOneWhenTheLineFails) {
  testsupport::FailingLine line;
  TalonRobot *r = &line.robot;
  // The three payloads are 14, 1 and 0 bytes long, so the failure must come back even when there
  // is no payload to send.
  EXPECT_EQ(r->motion->setDirReq(r, 7, 2, 1, -1, 258, 9), -1);
  EXPECT_EQ(r->motion->getSystemReq(r, 7, 1), -1);
  EXPECT_EQ(r->motion->brakeSetReq(r, 7), -1);
}

}  // namespace
