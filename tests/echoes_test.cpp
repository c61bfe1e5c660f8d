// Sonar client: reading lists of every size (and trailing fragments), the
// report without retval, short payloads, and the request bytes.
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

// Feeds hand-built payloads to the sonar client and compares the callback made, its arguments and
// the returned value with a table, then checks the other direction, the requests the client sends.
// Expected arguments come from readingArgs(), which repeats the value formula of readings(), so a
// change to one must be made in the other. The decode and request tests build a fresh rig per
// case, so a callback set in one does not reach the next.
const std::vector<DeviceSlot<TalonSonar>> &kSlots = testsupport::sonarSlots();

// retval 11, timeStamp -12, then n readings (k, 1000 * k + 65000 wrapped to 16 bits).
Bytes readings(int n, int32_t retval = 11) {
  // The two longs take 8 bytes and each reading adds 3, so readings(82) is 8 + 246 = 254 bytes,
  // while readings(83) is 257 and no longer fits in 255.
  Bytes b = Bytes().l(retval).l(-12);
  // The wrap comes at once: k = 0 gives 65000 and k = 1 gives 66000 - 65536 = 464.
  for (int k = 0; k < n; ++k)
    b.b(static_cast<uint8_t>(k)).s(static_cast<uint16_t>(65000 + 1000 * k));
  return b;
}

// The recorded count, bytes and values of n readings made by readings().
std::vector<int64_t> readingArgs(int n) {
  // The payload interleaves bytes and values, but the callback gets them as two arrays, hence two
  // loops. For n = 2 the list is 2, 0, 1, 65000, 464.
  std::vector<int64_t> args = {n};
  for (int k = 0; k < n; ++k) args.push_back(k % 256);
  for (int k = 0; k < n; ++k) args.push_back(static_cast<uint16_t>(65000 + 1000 * k));
  return args;
}

std::vector<DecodeCase> sonarCases() {
  // The last field of a row is the expected return value: the payload's retval, even for
  // onSonarRpt, whose arguments leave it out.
  std::vector<DecodeCase> cases = {
      {"rptRpl", 0, Bytes().l(-1).l(2), {"onRptRpl", {-1, 0x5a, 2}}, -1},
      {"updateRpl of 8 bytes: no readings",
       1,
       readings(0),
       {"onUpdateRpl", cat({11, 0x5a, -12}, readingArgs(0))},
       11},
      {"updateRpl with one reading",
       1,
       readings(1),
       {"onUpdateRpl", cat({11, 0x5a, -12}, readingArgs(1))},
       11},
      {"updateRpl with 0xFFFF as 65535",
       1,
       Bytes().l(0).l(0).b(7).s(0xFFFF),
       {"onUpdateRpl", {0, 0x5a, 0, 1, 7, 65535}},
       0},
      {"updateRpl with 82 readings in 254 bytes",
       1,
       readings(82),
       {"onUpdateRpl", cat({11, 0x5a, -12}, readingArgs(82))},
       11},
      {"updateRpl: a 1-byte fragment is dropped",
       1,
       readings(3).b(0xEE),
       {"onUpdateRpl", cat({11, 0x5a, -12}, readingArgs(3))},
       11},
      {"updateRpl: a 2-byte fragment is dropped",
       1,
       readings(3).b(0xEE).b(0xDD),
       {"onUpdateRpl", cat({11, 0x5a, -12}, readingArgs(3))},
       11},
      {"updateRpl: 255 bytes hold 82 readings and a fragment",
       1,
       readings(82).b(1),
       {"onUpdateRpl", cat({11, 0x5a, -12}, readingArgs(82))},
       11},
      {"updateRpl stops at 256 readings",
       1,
       readings(300),
       {"onUpdateRpl", cat({11, 0x5a, -12}, readingArgs(256))},
       11},
      {"sonarRpt passes no retval and returns it",
       2,
       readings(4, -9),
       {"onSonarRpt", cat({0x5a, -12}, readingArgs(4))},
       -9},
      {"sonarRpt of 8 bytes",
       2,
       readings(0, 5),
       {"onSonarRpt", cat({0x5a, -12}, readingArgs(0))},
       5},
      {"sonarRpt: fragment dropped",
       2,
       readings(2, 5).b(1).b(2),
       {"onSonarRpt", cat({0x5a, -12}, readingArgs(2))},
       5},
      {"rptRpl with the rest ignored", 0, Bytes().l(-1).l(2).b(3), {"onRptRpl", {-1, 0x5a, 2}}, -1},
  };
  // The payload is a valid one-reading list, so only the opcode keeps these rows from being
  // decoded.
  for (uint8_t op : std::vector<uint8_t>{3, 4, 128, 255}) {
    cases.push_back(toOther("opcode without decoder", op, readings(1)));
  }
  // Opcodes 0 to 2 have decoders, so here the length alone must turn the payload away: 7 bytes is
  // the longest that still lacks a full header.
  for (uint8_t op = 0; op <= 2; ++op) {
    cases.push_back(toOther("one byte short of retval and timeStamp", op, readings(0).cut(7)));
    cases.push_back(toOther("empty payload", op, {}));
  }
  return cases;
}

class SonarDecode : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(SonarDecode, CallsItsSlotOrReturnsRetval) {
  DeviceRig rig;
  testsupport::checkDecodeCase(rig, rig.robot.sonar, kSlots, GetParam());
}

INSTANTIATE_TEST_SUITE_P(Table, SonarDecode, ::testing::ValuesIn(sonarCases()));

// The count is what the callback may rely on: every reading below it came
// from the payload, in order, for every length from 8 to 255.
TEST(Sonar, CountIsTheNumberOfWholeReadingsForEveryLength) {
  DeviceRig rig;
  std::vector<uint8_t> full = readings(83);
  // The lambda captures nothing, so it can write this variable only because it is static.
  static int32_t seen;
  rig.robot.sonar->onUpdateRpl = [](TalonRobot *, int32_t, uint8_t, int32_t, int32_t count,
                                    const uint8_t *, const uint16_t *) {
    seen = count;
    return 0;
  };
  for (int32_t len = 8; len <= 255; ++len) {
    // A copy of exactly len bytes makes a read past the payload leave the buffer, instead of
    // quietly finding the next bytes of full.
    std::vector<uint8_t> heap(full.begin(), full.begin() + len);
    // Reset to a value no count can have, so a callback that was not called differs from one given
    // 0 readings.
    seen = -1;
    rig.robot.sonar->handlePort(&rig.robot, len, heap.data(), 0, 1);
    // Integer division drops the fragment: lengths 8 to 10 give 0, 11 gives 1 and 255 gives 82.
    EXPECT_EQ(seen, (len - 8) / 3) << "length " << len;
  }
}

class SonarRequest : public ::testing::TestWithParam<RequestCase> {};

TEST_P(SonarRequest, SendsItsPayload) {
  DeviceRig rig;
  testsupport::checkRequestCase(rig, DeviceRig::kSonarPort, GetParam());
}

INSTANTIATE_TEST_SUITE_P(
    Table, SonarRequest,
    ::testing::Values(RequestCase{"updateReq",
                                  [](TalonRobot *r) { return r->sonar->updateReq(r, 4, 258); },
                                  4,
                                  1,
                                  {0x00, 0x00, 0x01, 0x02}},
                      RequestCase{"rptReq",
                                  [](TalonRobot *r) {
                                    // The expected payload lists plain field values: 0x1b, which
                                    // opens a marker on the wire, appears here unescaped.
                                    return r->sonar->rptReq(r, 5, 1, -1, 0x1b1b1b1b, 0x7c);
                                  },
                                  5, 0, Bytes().l(1).l(-1).l(0x1b1b1b1b).b(0x7c)}));

TEST(Sonar, RequestsReturnMinusOneWhenTheLineFails) {
  testsupport::FailingLine line;
  TalonRobot *r = &line.robot;
  EXPECT_EQ(r->sonar->updateReq(r, 1, 2), -1);
  EXPECT_EQ(r->sonar->rptReq(r, 1, 2, 3, 4, 5), -1);
}

TEST(Sonar, ConstructorFillsOperationsAndNullsCallbacks) {
  TalonSonar *s = talonSonarNew(300);
  ASSERT_NE(s, nullptr);
  // 300 does not fit in 8 bits, so a port number cut to one byte would show up as 44.
  EXPECT_EQ(s->devicePort, 300);
  EXPECT_EQ(s->onUpdateRpl, nullptr);
  EXPECT_EQ(s->onSonarRpt, nullptr);
  EXPECT_NE(s->rptReq, nullptr);
  EXPECT_EQ(s->destroy(s), 0);
}

}  // namespace
