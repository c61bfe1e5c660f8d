// System client: the counted LCD text (empty, full, shorter than its count),
// the status reply, the 0 in the retval position, and the request bytes.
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

// Table-driven checks of the system client. systemCases builds payloads with lcd and the arguments
// expected from them with lcdArgs, and SystemDecode runs each case on a fresh rig against these
// slots. SystemRequest does the same for outgoing requests, and the two plain tests at the end
// cover a failing line and a newly built client.
const std::vector<DeviceSlot<TalonSystem>> &kSlots = testsupport::systemSlots();

// An LCD dump reply: timeStamp 31, byte 0xC3, the count and the text.
Bytes lcd(const std::string &text, size_t count) {
  // The count is passed apart from the text so that a case can make them disagree. The fixed part
  // takes 4 + 1 + 1 = 6 bytes.
  return Bytes().l(31).b(0xC3).b(static_cast<uint8_t>(count)).text(text);
}

// The recorded arguments of onLcdDumpRpl for text (all of it delivered).
std::vector<int64_t> lcdArgs(const std::string &text) {
  std::vector<int64_t> args = {0, 0x5a, 31, 0xC3, static_cast<int64_t>(text.size())};
  // Going through unsigned char keeps a character above 127 from turning negative where char is
  // signed.
  for (char ch : text) args.push_back(static_cast<unsigned char>(ch));
  return args;
}

std::vector<DecodeCase> systemCases() {
  // 249 characters plus the 6 bytes before them make 255, the payload size named in the cases
  // below.
  const std::string full(249, 'Q');
  // The explicit length 3 is needed: built from the literal alone, the string would end at the
  // zero byte and hold only "a".
  const std::string withZero("a\0b", 3);
  std::vector<DecodeCase> cases = {
      {"lcdDumpRpl, count 0", 0, lcd("", 0), {"onLcdDumpRpl", lcdArgs("")}, 0},
      {"lcdDumpRpl", 0, lcd("hello", 5), {"onLcdDumpRpl", lcdArgs("hello")}, 0},
      {"lcdDumpRpl filling 255 bytes", 0, lcd(full, 249), {"onLcdDumpRpl", lcdArgs(full)}, 0},
      {"lcdDumpRpl: a zero byte is a character like any other",
       0,
       lcd(withZero, 3),
       {"onLcdDumpRpl", lcdArgs(withZero)},
       0},
      {"lcdDumpRpl: bytes after the text are ignored",
       0,
       lcd("hello", 3),
       {"onLcdDumpRpl", lcdArgs("hel")},
       0},
      {"statusRpl",
       1,
       Bytes().l(-8).l(0x7fffffff).b(200),
       {"onStatusRpl", {0, 0x5a, -8, 0x7fffffff, 200}},
       0},
      {"statusRpl with the rest ignored",
       1,
       Bytes().l(1).l(2).b(3).b(4),
       {"onStatusRpl", {0, 0x5a, 1, 2, 3}},
       0},
  };
  cases.push_back(toOther("lcdDumpRpl: fewer characters than the count", 0, lcd("hell", 5)));
  // One more than fits: 6 + 250 = 256 bytes would be needed, while the payload has 255.
  cases.push_back(toOther("lcdDumpRpl: count 250 in 255 bytes", 0, lcd(full, 250)));
  cases.push_back(toOther("lcdDumpRpl: count 255, no text", 0, lcd("", 255)));
  cases.push_back(toOther("lcdDumpRpl: no count byte", 0, lcd("", 0).cut(5)));
  // Two longs give 8 bytes, but the status reply needs 9 with its final byte.
  cases.push_back(toOther("statusRpl one byte short", 1, Bytes().l(1).l(2)));
  for (uint8_t op = 0; op <= 1; ++op) cases.push_back(toOther("empty payload", op, {}));
  // 2 is the first value after the two decoded opcodes and 255 the largest a byte holds. The
  // payload is a well-formed LCD reply, so only the opcode can make these cases differ.
  for (uint8_t op : std::vector<uint8_t>{2, 3, 255}) {
    cases.push_back(toOther("opcode without decoder", op, lcd("hi", 2)));
  }
  return cases;
}

class SystemDecode : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(SystemDecode, PassesZeroAsRetvalAndReturnsZeroWithoutCallback) {
  DeviceRig rig;
  testsupport::checkDecodeCase(rig, rig.robot.system, kSlots, GetParam());
}

INSTANTIATE_TEST_SUITE_P(Table, SystemDecode, ::testing::ValuesIn(systemCases()));

class SystemRequest : public ::testing::TestWithParam<RequestCase> {};

TEST_P(SystemRequest, SendsAnEmptyPayload) {
  DeviceRig rig;
  testsupport::checkRequestCase(rig, DeviceRig::kSystemPort, GetParam());
}

// After each call come the expected tag, opcode and payload: statusReq with tag 0x1b must send
// opcode 1 and no bytes.
INSTANTIATE_TEST_SUITE_P(
    Table, SystemRequest,
    ::testing::Values(
        RequestCase{
            "lcdDumpReq", [](TalonRobot *r) { return r->system->lcdDumpReq(r, 3); }, 3, 0, {}},
        RequestCase{"statusReq",
                    [](TalonRobot *r) { return r->system->statusReq(r, 0x1b); },
                    0x1b,
                    1,
                    {}}));

TEST(System, RequestsReturnMinusOneWhenTheLineFails) {
  testsupport::FailingLine line;
  TalonRobot *r = &line.robot;
  EXPECT_EQ(r->system->lcdDumpReq(r, 1), -1);
  EXPECT_EQ(r->system->statusReq(r, 1), -1);
}

TEST(System, ConstructorFillsOperationsAndNullsCallbacks) {
  TalonSystem *s = talonSystemNew(6);
  // ASSERT leaves the test at once, so a null client is not dereferenced below.
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->devicePort, 6);
  EXPECT_EQ(s->onLcdDumpRpl, nullptr);
  EXPECT_EQ(s->onOtherOpcode, nullptr);
  EXPECT_NE(s->statusReq, nullptr);
  EXPECT_EQ(s->destroy(s), 0);
}

}  // namespace
