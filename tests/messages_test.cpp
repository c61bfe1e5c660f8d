// The message description: every request of every device built by name
// puts the same bytes on the line as the device's own operation slot; every
// reply and report decodes into the values and the line of text expected,
// exactly when handlePort would decode it; refused values send nothing.
#include "messages.h"

#include <gtest/gtest.h>

#include <climits>
#include <set>
#include <string>
#include <vector>

#include "support/device_harness.h"

namespace {

using testsupport::Bytes;
using testsupport::DeviceRig;
using testsupport::hexOf;

// ---- what the description lists ----

struct DeviceListing {
  // The key for every lookup in the description. Opcodes and request names repeat between devices,
  // so neither identifies anything without it.
  RlDevice device;
  const char *name;
  // The port the description suggests for the device. It need not be the one a robot uses: the
  // system device has 5 here, while DeviceRig puts it on 6.
  int32_t defaultPort;
  std::vector<std::string> requests;  // operation-slot order
  std::vector<std::string> messages;  // callback-slot order
};

// Written out by hand, so an entry that is added, renamed or moved in the description fails here
// until this table follows. The order is that of the slots, not of the opcodes: setSystemRptRpl
// (34) comes before systemRpt (33). setPosReq has no reply in the list.
const DeviceListing kListings[] = {
    {RL_DEVICE_MOTION,
     "motion",
     1,
     {"getSystemReq", "getModelReq", "getTargetReq", "setDirReq", "setPosReq", "setDefaultsReq",
      "brakeSetReq", "brakeReleaseReq", "setSystemRptReq"},
     {"getSystemRpl", "getModelRpl", "getTargetRpl", "setDirRpl", "setDefaultsRpl", "brakeSetRpl",
      "brakeReleaseRpl", "setSystemRptRpl", "systemRpt"}},
    {RL_DEVICE_JOYSTICK, "joystick", 2, {"stateReq"}, {"stateRpl"}},
    {RL_DEVICE_SONAR, "sonar", 3, {"updateReq", "rptReq"}, {"updateRpl", "rptRpl", "sonarRpt"}},
    {RL_DEVICE_DIO,
     "dio",
     4,
     {"updateReq", "rptReq", "setReq"},
     {"updateRpl", "rptRpl", "setRpl", "update", "rpt"}},
    {RL_DEVICE_SYSTEM, "system", 5, {"lcdDumpReq", "statusReq"}, {"lcdDumpRpl", "statusRpl"}},
};

// Copies the names into strings, so that a mismatch prints both whole lists and not just pointers.
std::vector<std::string> namesOf(const RlMessageInfo *infos, int count) {
  std::vector<std::string> names;
  for (int i = 0; i < count; ++i) names.emplace_back(infos[i].name);
  return names;
}

TEST(MessageDescription, ListsEveryDeviceWithItsRequestsAndMessagesInSlotOrder) {
  for (const DeviceListing &want : kListings) {
    SCOPED_TRACE(want.name);
    const RlDeviceInfo *d = rlDeviceInfo(want.device);
    ASSERT_NE(d, nullptr);
    EXPECT_STREQ(d->name, want.name);
    EXPECT_EQ(d->device, want.device);
    EXPECT_EQ(d->defaultPort, want.defaultPort);
    // The lookup by name returns an int and not an RlDevice, because -1 has to stand for an
    // unknown, empty or null name.
    EXPECT_EQ(rlDeviceByName(want.name), static_cast<int>(want.device));
    EXPECT_EQ(namesOf(d->requests, d->requestCount), want.requests);
    EXPECT_EQ(namesOf(d->messages, d->messageCount), want.messages);
  }
  // RL_DEVICE_COUNT is the first value past the real devices, which makes it the nearest index
  // that must be refused.
  EXPECT_EQ(rlDeviceInfo(RL_DEVICE_COUNT), nullptr);
  EXPECT_EQ(rlDeviceByName("camera"), -1);
  EXPECT_EQ(rlDeviceByName(""), -1);
  EXPECT_EQ(rlDeviceByName(nullptr), -1);
}

// What every entry must be, whatever the device.
TEST(MessageDescription, EveryEntryIsWellFormedAndFoundByItsNameAndOpcode) {
  for (const RlDeviceInfo *d : roverlink::devices()) {
    // Started anew for each device: opcode 0 belongs to a motion, a joystick and a sonar message
    // alike, and must be unique only within one device.
    std::set<int> opcodes;
    for (const RlMessageInfo &m : roverlink::messages(*d)) {
      SCOPED_TRACE(std::string(d->name) + " " + m.name);
      EXPECT_EQ(m.device, d->device);
      EXPECT_NE(m.kind, RL_KIND_REQUEST);
      // insert() reports false in second when the opcode is already there. Two messages with the
      // same opcode would leave rlMessageForOpcode able to find only one of them.
      EXPECT_TRUE(opcodes.insert(m.opcode).second) << "opcode " << int{m.opcode} << " twice";
      // Compares addresses: the lookup must return the table's own entry, because other code
      // compares RlMessageInfo pointers to tell messages apart.
      EXPECT_EQ(rlFindMessage(d->device, m.name), &m);
      EXPECT_EQ(rlMessageForOpcode(d->device, m.opcode), &m);
      // The names of requests and messages must not overlap, or a caller that tries one lookup and
      // then the other could get the wrong kind.
      EXPECT_EQ(rlFindRequest(d->device, m.name), nullptr);
    }
    // Opcodes are not checked for requests, since a request shares its opcode with its reply:
    // setDirReq and setDirRpl are both 7. That is why rlMessageForOpcode finds only replies and
    // reports.
    for (const RlMessageInfo &m : roverlink::requests(*d)) {
      SCOPED_TRACE(std::string(d->name) + " " + m.name);
      EXPECT_EQ(m.device, d->device);
      EXPECT_EQ(m.kind, RL_KIND_REQUEST);
      EXPECT_EQ(rlFindRequest(d->device, m.name), &m);
      EXPECT_EQ(rlFindMessage(d->device, m.name), nullptr);
    }
    for (const auto &list : {roverlink::requests(*d), roverlink::messages(*d)}) {
      for (const RlMessageInfo &m : list) {
        SCOPED_TRACE(std::string(d->name) + " " + m.name);
        EXPECT_NE(m.doc, nullptr);
        // This ends the test at once, because a decoded message keeps one value per field and a
        // longer field list would not fit the limit.
        ASSERT_LE(m.fieldCount, RL_MAX_FIELDS);
        std::set<std::string> names;
        for (const RlField &f : roverlink::fields(m)) {
          EXPECT_TRUE(names.insert(f.name).second) << "field " << f.name << " twice";
          // The width is the number of bytes on the line. Readings and text vary in length, so
          // theirs is 0, and code that adds up widths must treat them separately.
          int width = f.type == RL_FIELD_U8    ? 1
                      : f.type == RL_FIELD_U16 ? 2
                      : f.type == RL_FIELD_I32 ? 4
                                               : 0;
          EXPECT_EQ(f.width, width) << f.name;
          EXPECT_EQ(f.isSigned, f.type == RL_FIELD_I32 ? 1 : 0) << f.name;
        }
      }
    }
  }
  EXPECT_EQ(rlFindRequest(RL_DEVICE_COUNT, "setDirReq"), nullptr);
  EXPECT_EQ(rlFindRequest(RL_DEVICE_MOTION, nullptr), nullptr);
  EXPECT_EQ(rlMessageForOpcode(RL_DEVICE_MOTION, 8), nullptr);  // setPos reply: not decoded
  // The system device uses only opcodes 0 and 1, so 2 is the first one past its messages.
  EXPECT_EQ(rlMessageForOpcode(RL_DEVICE_SYSTEM, 2), nullptr);
}

// One expected field list, written as strings such as "v1:i32", so that a single comparison covers
// the names, the types and their order.
struct FieldsCase {
  RlDevice device;
  const char *message;
  std::vector<std::string> fields;  // "name:type", type u8, u16, i32, readings, text
};

// The field names and types of the message shapes; a request or a message
// not in this table has the shape of one that is (checked by the byte tables
// below).
TEST(MessageDescription, FieldsCarryTheirNamesAndTypes) {
  const FieldsCase cases[] = {
      {RL_DEVICE_MOTION, "setDirReq", {"first:u8", "v1:i32", "v2:i32", "v3:i32", "last:u8"}},
      {RL_DEVICE_MOTION, "setPosReq", {"first:u8", "v1:i32", "v2:i32", "v3:i32", "v4:i32"}},
      {RL_DEVICE_MOTION, "getSystemReq", {"value:u8"}},
      {RL_DEVICE_MOTION, "setSystemRptReq", {"first:i32", "second:i32"}},
      {RL_DEVICE_MOTION, "brakeSetReq", {}},
      {RL_DEVICE_MOTION,
       "systemRpt",
       {"retval:i32", "timeStamp:i32", "value:u8", "first:i32", "second:i32", "third:i32",
        "fourth:i32"}},
      {RL_DEVICE_MOTION, "setDirRpl", {"retval:i32", "timeStamp:i32", "value:u8"}},
      {RL_DEVICE_MOTION, "brakeReleaseRpl", {"retval:i32", "timeStamp:i32"}},
      {RL_DEVICE_DIO, "setReq", {"b0:u8", "b1:u8", "b2:u8", "b3:u8"}},
      {RL_DEVICE_DIO, "updateReq", {"value:i32"}},
      {RL_DEVICE_DIO, "updateRpl", {"retval:i32", "timeStamp:i32", "value:i32"}},
      {RL_DEVICE_DIO, "rpt", {"timeStamp:i32", "first:u8", "second:u8", "third:u8"}},
      {RL_DEVICE_SONAR, "rptReq", {"first:i32", "second:i32", "third:i32", "value:u8"}},
      {RL_DEVICE_SONAR, "sonarRpt", {"retval:i32", "timeStamp:i32", "readings:readings"}},
      {RL_DEVICE_SYSTEM, "lcdDumpRpl", {"timeStamp:i32", "value:u8", "text:text"}},
      {RL_DEVICE_SYSTEM, "statusRpl", {"timeStamp:i32", "value:i32", "byteValue:u8"}},
      {RL_DEVICE_JOYSTICK, "stateRpl", {"timeStamp:i32", "first:i32", "second:i32", "value:u8"}},
  };
  for (const FieldsCase &c : cases) {
    SCOPED_TRACE(c.message);
    // Trying requests first is harmless, as the test above proves that no name is both a request
    // and a message of the same device.
    const RlMessageInfo *m = rlFindRequest(c.device, c.message);
    if (m == nullptr) m = rlFindMessage(c.device, c.message);
    ASSERT_NE(m, nullptr);
    std::vector<std::string> got;
    for (const RlField &f : roverlink::fields(*m))
      got.push_back(std::string(f.name) + ":" + rlFieldTypeName(f.type));
    // Order matters here, because fields are listed as they stand on the line: setDirReq puts
    // first in byte 0, v1 in bytes 1 to 4 and last in byte 13.
    EXPECT_EQ(got, c.fields);
  }
}

// ---- requests by name ----

struct NamedRequestCase {
  RlDevice device;
  const char *request;
  // Given by name and in no required order. The encoder has to sort them into field order, which
  // the setDirReq case tests.
  std::vector<RlNamedValue> values;
  std::function<int32_t(TalonRobot *, uint8_t)> slot;  // the same request through its slot
  uint8_t address;                                     // DeviceRig's port of the device, low byte
  uint8_t opcode;
  // The bytes expected before framing, without address, tag, opcode or escaping.
  std::vector<uint8_t> payload;
};

// Lets gtest print the name of the request when a case fails; without it the parameter would be
// dumped as raw bytes.
std::ostream &operator<<(std::ostream &os, const NamedRequestCase &c) {
  return os << c.request;
}

// Built on the first call and shared by the parameterized tests and the coverage test, so both
// look at the same cases. 32-bit values go out with the high byte first: 258 is 00 00 01 02 and -1
// is FF FF FF FF.
const std::vector<NamedRequestCase> &namedRequestCases() {
  static const std::vector<NamedRequestCase> cases = {
      {RL_DEVICE_MOTION,
       "getSystemReq",
       {{"value", 0x1b}},
       [](TalonRobot *r, uint8_t t) { return r->motion->getSystemReq(r, t, 0x1b); },
       1,
       0,
       {0x1b}},
      {RL_DEVICE_MOTION,
       "getModelReq",
       {{"value", 0x7c}},
       [](TalonRobot *r, uint8_t t) { return r->motion->getModelReq(r, t, 0x7c); },
       1,
       1,
       {0x7c}},
      {RL_DEVICE_MOTION,
       "getTargetReq",
       {{"value", 0}},
       [](TalonRobot *r, uint8_t t) { return r->motion->getTargetReq(r, t, 0); },
       1,
       2,
       {0}},
      // the worked example, values given out of field order
      {RL_DEVICE_MOTION,
       "setDirReq",
       {{"last", 9}, {"v3", 258}, {"first", 2}, {"v2", -1}, {"v1", 1}},
       [](TalonRobot *r, uint8_t t) { return r->motion->setDirReq(r, t, 2, 1, -1, 258, 9); },
       1,
       7,
       {0x02, 0x00, 0x00, 0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x01, 0x02, 0x09}},
      {RL_DEVICE_MOTION,
       "setPosReq",
       {{"first", 0xAB}, {"v1", 0x01020304}, {"v2", -2}, {"v3", 0}, {"v4", INT32_MIN}},
       [](TalonRobot *r, uint8_t t) {
         // INT32_MIN has only its top bit set and is the lowest value that fits. The whole payload
         // is 1 + 4 * 4 = 17 bytes.
         return r->motion->setPosReq(r, t, 0xAB, 0x01020304, -2, 0, INT32_MIN);
       },
       1,
       8,
       Bytes().b(0xAB).l(0x01020304).l(-2).l(0).l(INT32_MIN)},
      {RL_DEVICE_MOTION,
       "setDefaultsReq",
       {},
       [](TalonRobot *r, uint8_t t) { return r->motion->setDefaultsReq(r, t); },
       1,
       10,
       {}},
      {RL_DEVICE_MOTION,
       "brakeSetReq",
       {},
       [](TalonRobot *r, uint8_t t) { return r->motion->brakeSetReq(r, t); },
       1,
       11,
       {}},
      {RL_DEVICE_MOTION,
       "brakeReleaseReq",
       {},
       [](TalonRobot *r, uint8_t t) { return r->motion->brakeReleaseReq(r, t); },
       1,
       12,
       {}},
      {RL_DEVICE_MOTION,
       "setSystemRptReq",
       {{"first", 100}, {"second", -100}},
       [](TalonRobot *r, uint8_t t) { return r->motion->setSystemRptReq(r, t, 100, -100); },
       1,
       34,
       Bytes().l(100).l(-100)},
      {RL_DEVICE_JOYSTICK,
       "stateReq",
       {},
       [](TalonRobot *r, uint8_t t) { return r->joystick->stateReq(r, t); },
       2,
       0,
       {}},
      {RL_DEVICE_SONAR,
       "updateReq",
       {{"value", 0x8005}},
       [](TalonRobot *r, uint8_t t) { return r->sonar->updateReq(r, t, 0x8005); },
       3,
       1,
       Bytes().l(0x8005)},
      {RL_DEVICE_SONAR,
       "rptReq",
       {{"first", 1}, {"second", 2}, {"third", 3}, {"value", 4}},
       [](TalonRobot *r, uint8_t t) { return r->sonar->rptReq(r, t, 1, 2, 3, 4); },
       3,
       0,
       Bytes().l(1).l(2).l(3).b(4)},
      {RL_DEVICE_DIO,
       "updateReq",
       {{"value", INT32_MAX}},
       [](TalonRobot *r, uint8_t t) { return r->dio->updateReq(r, t, INT32_MAX); },
       4,
       2,
       Bytes().l(INT32_MAX)},
      {RL_DEVICE_DIO,
       "rptReq",
       {{"value", -1}},
       [](TalonRobot *r, uint8_t t) { return r->dio->rptReq(r, t, -1); },
       4,
       0,
       Bytes().l(-1)},
      {RL_DEVICE_DIO,
       "setReq",
       {{"b0", 1}, {"b1", 0}, {"b2", 255}, {"b3", 16}},
       [](TalonRobot *r, uint8_t t) { return r->dio->setReq(r, t, 1, 0, 255, 16); },
       4,
       4,
       {0x01, 0x00, 0xFF, 0x10}},
      {RL_DEVICE_SYSTEM,
       "lcdDumpReq",
       {},
       [](TalonRobot *r, uint8_t t) { return r->system->lcdDumpReq(r, t); },
       6,
       0,
       {}},
      {RL_DEVICE_SYSTEM,
       "statusReq",
       {},
       [](TalonRobot *r, uint8_t t) { return r->system->statusReq(r, t); },
       6,
       1,
       {}},
  };
  return cases;
}

class NamedRequest : public ::testing::TestWithParam<NamedRequestCase> {};

// Checks the request in two stages: first the payload that rlEncodeRequest builds, then the frames
// sent by rlSendRequest and by the operation slot, which must agree in address, tag, opcode and
// payload.
TEST_P(NamedRequest, EncodesAndSendsTheBytesOfItsOperationSlot) {
  const NamedRequestCase &c = GetParam();
  const RlMessageInfo *req = rlFindRequest(c.device, c.request);
  ASSERT_NE(req, nullptr);
  EXPECT_EQ(req->opcode, c.opcode);

  uint8_t payload[PKT_MAX_PAYLOAD];
  // Starts out non-empty, so the check for "" below proves that a successful call clears the text
  // and does not merely leave it alone.
  char err[128] = "untouched";
  int n = rlEncodeRequest(req, c.values.data(), static_cast<int>(c.values.size()), payload, err,
                          sizeof err);
  // 0 is a valid result, since a request without fields has an empty payload. Only a negative
  // value means refusal.
  ASSERT_GE(n, 0) << err;
  EXPECT_STREQ(err, "");
  EXPECT_EQ(hexOf({payload, payload + n}), hexOf(c.payload));

  DeviceRig rig;
  const uint8_t tag = 0x7d;  // escaped on the line
  // The return value is the length of the payload, not of the frame on the line: 14 for setDirReq,
  // whatever the framing and escaping add.
  EXPECT_EQ(rlSendRequest(&rig.robot, req, tag, c.values.data(), static_cast<int>(c.values.size()),
                          err, sizeof err),
            static_cast<int>(c.payload.size()))
      << err;
  // Each frame is taken from the line before the next request is sent, so the two cannot be mixed
  // up.
  testsupport::SentFrame byName = rig.sent();
  EXPECT_EQ(c.slot(&rig.robot, tag), static_cast<int32_t>(c.payload.size()));
  testsupport::SentFrame bySlot = rig.sent();
  // Both frames are held against the expected values and not just against each other, so an error
  // shared by both ways of sending still fails.
  for (const testsupport::SentFrame *f : {&byName, &bySlot}) {
    EXPECT_EQ(f->address, c.address);
    EXPECT_EQ(f->tag, tag);
    EXPECT_EQ(f->opcode, c.opcode);
    EXPECT_EQ(hexOf(f->payload), hexOf(c.payload));
  }
}

// The last argument names each case, and gtest accepts only unique names made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(EveryRequest, NamedRequest, ::testing::ValuesIn(namedRequestCases()),
                         [](const auto &p) {
                           // The device has to be part of the name because sonar and dio both have
                           // an updateReq and a rptReq. They become sonar_updateReq and
                           // dio_updateReq.
                           return std::string(rlDeviceInfo(p.param.device)->name) + "_" +
                                  p.param.request;
                         });

// Closes the gap that a hand-written table leaves: a request added to the description without a
// case fails here. The opposite mistake, a case for a request that does not exist, is caught by
// the ASSERT_NE in the parameterized test.
TEST(NamedRequest, EveryRequestOfTheDescriptionHasACase) {
  std::set<std::string> covered;
  for (const NamedRequestCase &c : namedRequestCases()) {
    covered.insert(std::string(rlDeviceInfo(c.device)->name) + " " + c.request);
  }
  for (const RlDeviceInfo *d : roverlink::devices()) {
    for (const RlMessageInfo &m : roverlink::requests(*d)) {
      EXPECT_TRUE(covered.count(std::string(d->name) + " " + m.name)) << d->name << " " << m.name;
    }
  }
}

struct RefusalCase {
  const char *what;
  RlDevice device;
  const char *request;
  // The values are 64 bits wide, so a number outside the 32-bit range reaches the encoder
  // unchanged and can be refused with its true value instead of wrapping.
  std::vector<RlNamedValue> values;
  const char *error;
};

TEST(NamedRequest, RefusesBadValuesWithAClearErrorAndSendsNothing) {
  // The range cases sit one step outside the limits (256, -1, 2147483648, -2147483649), where an
  // off-by-one would show. INT64_MIN also checks that the text prints the full 64-bit value.
  const RefusalCase cases[] = {
      {"missing field",
       RL_DEVICE_MOTION,
       "setDirReq",
       {{"first", 2}, {"v1", 1}, {"v2", -1}, {"last", 9}},
       "setDirReq: field \"v3\" missing"},
      {"unknown field",
       RL_DEVICE_MOTION,
       "setSystemRptReq",
       {{"first", 1}, {"second", 2}, {"third", 3}},
       "setSystemRptReq has no field \"third\""},
      {"field given twice",
       RL_DEVICE_DIO,
       "rptReq",
       {{"value", 1}, {"value", 2}},
       "rptReq: field \"value\" given twice"},
      {"a field name is case-sensitive",
       RL_DEVICE_DIO,
       "updateReq",
       {{"Value", 1}},
       "updateReq has no field \"Value\""},
      {"null field name",
       RL_DEVICE_DIO,
       "updateReq",
       {{nullptr, 1}},
       "updateReq has no field \"(null)\""},
      {"values to a request without fields",
       RL_DEVICE_JOYSTICK,
       "stateReq",
       {{"value", 0}},
       "stateReq has no field \"value\""},
      {"byte above 255",
       RL_DEVICE_DIO,
       "setReq",
       {{"b0", 1}, {"b1", 256}, {"b2", 0}, {"b3", 0}},
       "setReq: field \"b1\" = 256 does not fit (0 to 255)"},
      {"byte below 0",
       RL_DEVICE_MOTION,
       "getModelReq",
       {{"value", -1}},
       "getModelReq: field \"value\" = -1 does not fit (0 to 255)"},
      {"32-bit value above its range",
       RL_DEVICE_SONAR,
       "updateReq",
       {{"value", int64_t{INT32_MAX} + 1}},
       "updateReq: field \"value\" = 2147483648 does not fit (-2147483648 to 2147483647)"},
      {"32-bit value below its range",
       RL_DEVICE_MOTION,
       "setSystemRptReq",
       {{"first", int64_t{INT32_MIN} - 1}, {"second", 0}},
       "setSystemRptReq: field \"first\" = -2147483649 does not fit (-2147483648 to 2147483647)"},
      {"64-bit extreme",
       RL_DEVICE_DIO,
       "rptReq",
       {{"value", INT64_MIN}},
       "rptReq: field \"value\" = -9223372036854775808 does not fit (-2147483648 to 2147483647)"},
  };
  // One rig serves all the cases, so a frame sent by mistake in any round would still be waiting
  // on the line at the end.
  DeviceRig rig;
  for (const RefusalCase &c : cases) {
    SCOPED_TRACE(c.what);
    const RlMessageInfo *req = rlFindRequest(c.device, c.request);
    ASSERT_NE(req, nullptr);
    uint8_t payload[PKT_MAX_PAYLOAD];
    char err[160] = "";
    EXPECT_EQ(rlEncodeRequest(req, c.values.data(), static_cast<int>(c.values.size()), payload, err,
                              sizeof err),
              -1);
    EXPECT_STREQ(err, c.error);
    // Cleared so that the second comparison cannot pass on the text left by rlEncodeRequest:
    // rlSendRequest must write the same error itself.
    err[0] = '\0';
    EXPECT_EQ(rlSendRequest(&rig.robot, req, 1, c.values.data(), static_cast<int>(c.values.size()),
                            err, sizeof err),
              -1);
    EXPECT_STREQ(err, c.error);
  }
  // Nothing went out: the first frame the controller's end sees is this one.
  ASSERT_EQ(rig.robot.joystick->stateReq(&rig.robot, 0x42), 0);
  // The refused requests all used tag 1, so tag 0x42 proves that this frame is the one just sent.
  // The address alone would not, as one of the refused requests was also for the joystick.
  testsupport::SentFrame f = rig.sent();
  EXPECT_EQ(f.tag, 0x42);
  EXPECT_EQ(f.address, 2);
}

TEST(NamedRequest, RefusesWhatIsNotARequestOrHasNowhereToGo) {
  char err[160] = "";
  uint8_t payload[PKT_MAX_PAYLOAD];
  // A genuine entry of the description, but of the wrong kind, so it is the kind that must be
  // checked and not just the pointer.
  const RlMessageInfo *reply = rlFindMessage(RL_DEVICE_MOTION, "setDirRpl");
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(rlEncodeRequest(reply, nullptr, 0, payload, err, sizeof err), -1);
  EXPECT_STREQ(err, "setDirRpl is not a request");
  EXPECT_EQ(rlEncodeRequest(nullptr, nullptr, 0, payload, err, sizeof err), -1);
  EXPECT_STREQ(err, "(null) is not a request");

  const RlMessageInfo *brake = rlFindRequest(RL_DEVICE_MOTION, "brakeSetReq");
  // The payload buffer is required even though brakeSetReq has no fields and would write nothing
  // into it.
  EXPECT_EQ(rlEncodeRequest(brake, nullptr, 0, nullptr, err, sizeof err), -1);
  EXPECT_STREQ(err, "brakeSetReq: no values or no payload buffer given");
  // Null values are refused when the count says there is one, but accepted with a count of 0, as
  // the next call shows.
  EXPECT_EQ(rlEncodeRequest(brake, nullptr, 1, payload, err, sizeof err), -1);
  EXPECT_EQ(rlEncodeRequest(brake, nullptr, 0, payload, err, sizeof err), 0);

  // Zeroed, so the robot has neither devices nor a packet port. The steps below supply them one at
  // a time, and each error names the next thing that is missing.
  TalonRobot bare{};
  EXPECT_EQ(rlSendRequest(&bare, brake, 1, nullptr, 0, err, sizeof err), -1);
  EXPECT_STREQ(err, "motion brakeSetReq: the robot has no motion device");
  // A null robot gives the same text as a robot without the device, so callers have one case to
  // handle and not two.
  EXPECT_EQ(rlSendRequest(nullptr, brake, 1, nullptr, 0, err, sizeof err), -1);
  EXPECT_STREQ(err, "motion brakeSetReq: the robot has no motion device");
  // Now the device exists but the port does not, which moves the error on to the packet port.
  TalonMotion *m = talonMotionNew(1);
  bare.motion = m;
  EXPECT_EQ(rlSendRequest(&bare, brake, 1, nullptr, 0, err, sizeof err), -1);
  EXPECT_STREQ(err, "motion brakeSetReq: the robot has no packet port");
  // The test created the device itself, so it also has to release it. bare.motion is not used
  // after this point.
  m->destroy(m);

  // Here the device and the port are both present and only the write fails. That must come back as
  // -1 with a reason, not as a payload length.
  testsupport::FailingLine line;
  EXPECT_EQ(rlSendRequest(&line.robot, brake, 1, nullptr, 0, err, sizeof err), -1);
  EXPECT_STREQ(err, "motion brakeSetReq: the write failed");
}

TEST(NamedRequest, ErrorTextIsCutToItsBufferAndAlwaysTerminated) {
  const RlMessageInfo *req = rlFindRequest(RL_DEVICE_MOTION, "getModelReq");
  RlNamedValue v{"value", 300};
  uint8_t payload[PKT_MAX_PAYLOAD];
  // Larger than the size passed below, so there are bytes past the stated end that can be checked
  // for stray writes.
  char err[12];
  memset(err, 'x', sizeof err);
  // With a size of 8, seven characters and the terminator fit, which cuts "getModelReq: ..." to
  // "getMode". err[8] is the first byte outside and must keep its 'x'.
  EXPECT_EQ(rlEncodeRequest(req, &v, 1, payload, err, 8), -1);
  EXPECT_STREQ(err, "getMode");
  EXPECT_EQ(err[8], 'x');
  // A caller that does not want the text may pass no buffer or a size of 0. The result is still
  // -1.
  EXPECT_EQ(rlEncodeRequest(req, &v, 1, payload, nullptr, 0), -1);
  EXPECT_EQ(rlEncodeRequest(req, &v, 1, payload, err, 0), -1);
}

// ---- messages decoded ----

struct MessageCase {
  // One payload and the line it must produce. The struct only points at its line, so a text built
  // at run time has to be kept alive elsewhere; see the statics in messageCases().
  const char *what;
  RlDevice device;
  uint8_t opcode;
  std::vector<uint8_t> payload;
  const char *line;  // rlFormatMessage's text; tag 90
};

// Makes gtest show the description of the case when it fails, not the bytes of the struct.
std::ostream &operator<<(std::ostream &os, const MessageCase &c) {
  return os << c.what;
}

// Payloads of the device tests.
const std::vector<uint8_t> kState =
    Bytes().l(-5).l(1000).b(0x81).l(1).l(-1).l(INT32_MAX).l(INT32_MIN);
// 0x01020304 has four different bytes, so a wrong byte order cannot go unnoticed: the correct
// value is 16909060, the reverse would be 67305985.
const std::vector<uint8_t> kStamp = Bytes().l(-7).l(0x01020304);
// Has no retval: the time stamp comes first, then three bytes. 0x80 and 255 must decode as 128 and
// 255, which would turn negative if the bytes were taken as signed.
const std::vector<uint8_t> kBits = Bytes().l(123456).b(1).b(0x80).b(255);
// What kState decodes to. Its byte 0x81 shows up as 129, and the last two values are the limits of
// a signed 32-bit number.
const char *const kStateFields =
    "retval=-5 timeStamp=1000 value=129 first=1 second=-1 third=2147483647 fourth=-2147483648";

// The four motion messages with this layout differ only in their name, so they share one payload
// and one list of fields.
std::string stateLine(const char *device, const char *name) {
  return std::string(device) + " " + name + " tag=90 " + kStateFields;
}

const std::vector<MessageCase> &messageCases() {
  // Static, because the cases keep only the c_str() pointers. With a local vector those would
  // dangle as soon as the function returned.
  static const std::vector<std::string> lines = {
      stateLine("motion", "getSystemRpl"), stateLine("motion", "getModelRpl"),
      stateLine("motion", "getTargetRpl"), stateLine("motion", "systemRpt")};
  // 249 characters are the most that fit: 4 bytes of time stamp, 1 of value and 1 of count bring
  // the payload to 255 bytes.
  static const std::string lcd249 =
      "system lcdDumpRpl tag=90 timeStamp=1 value=2 text=\"" + std::string(249, 'L') + "\"";
  // Besides one case per message, these cover the edges of the layouts: extra bytes after
  // setDirRpl are ignored, a sonar payload may have no readings, and a reading needs 3 bytes, so
  // the 2 left over in the sonarRpt case are dropped.
  static const std::vector<MessageCase> cases = {
      {"getSystemRpl", RL_DEVICE_MOTION, 0, kState, lines[0].c_str()},
      {"getModelRpl", RL_DEVICE_MOTION, 1, kState, lines[1].c_str()},
      {"getTargetRpl", RL_DEVICE_MOTION, 2, kState, lines[2].c_str()},
      {"setDirRpl", RL_DEVICE_MOTION, 7, Bytes().l(3).l(-4).b(255),
       "motion setDirRpl tag=90 retval=3 timeStamp=-4 value=255"},
      {"setDirRpl, the rest ignored", RL_DEVICE_MOTION, 7, Bytes().l(0).l(3).b(2).l(99).b(7),
       "motion setDirRpl tag=90 retval=0 timeStamp=3 value=2"},
      {"setDefaultsRpl", RL_DEVICE_MOTION, 10, kStamp,
       "motion setDefaultsRpl tag=90 retval=-7 timeStamp=16909060"},
      {"brakeSetRpl", RL_DEVICE_MOTION, 11, kStamp,
       "motion brakeSetRpl tag=90 retval=-7 timeStamp=16909060"},
      {"brakeReleaseRpl", RL_DEVICE_MOTION, 12, kStamp,
       "motion brakeReleaseRpl tag=90 retval=-7 timeStamp=16909060"},
      {"systemRpt keeps its retval", RL_DEVICE_MOTION, 33, kState, lines[3].c_str()},
      {"setSystemRptRpl", RL_DEVICE_MOTION, 34, kStamp,
       "motion setSystemRptRpl tag=90 retval=-7 timeStamp=16909060"},
      {"stateRpl", RL_DEVICE_JOYSTICK, 0, Bytes().l(5).l(-120).l(340).b(7),
       "joystick stateRpl tag=90 timeStamp=5 first=-120 second=340 value=7"},
      {"sonar rptRpl", RL_DEVICE_SONAR, 0, kStamp,
       "sonar rptRpl tag=90 retval=-7 timeStamp=16909060"},
      {"sonar updateRpl without readings", RL_DEVICE_SONAR, 1, Bytes().l(0).l(1),
       "sonar updateRpl tag=90 retval=0 timeStamp=1 readings=[]"},
      {"sonar updateRpl with readings", RL_DEVICE_SONAR, 1,
       Bytes().l(0).l(1).b(0).s(400).b(2).s(700).b(15).s(0xFFFF),
       "sonar updateRpl tag=90 retval=0 timeStamp=1 readings=[0:400 2:700 15:65535]"},
      {"sonarRpt drops a trailing fragment", RL_DEVICE_SONAR, 2,
       Bytes().l(-2).l(9).b(1).s(550).b(3).b(4),
       "sonar sonarRpt tag=90 retval=-2 timeStamp=9 readings=[1:550]"},
      {"dio updateRpl", RL_DEVICE_DIO, 2, Bytes().l(8).l(9).l(-10),
       "dio updateRpl tag=90 retval=8 timeStamp=9 value=-10"},
      {"dio rptRpl", RL_DEVICE_DIO, 0, Bytes().l(-3).l(77),
       "dio rptRpl tag=90 retval=-3 timeStamp=77"},
      {"dio setRpl", RL_DEVICE_DIO, 4, Bytes().l(-1).l(99),
       "dio setRpl tag=90 retval=-1 timeStamp=99"},
      {"dio update", RL_DEVICE_DIO, 3, kBits,
       "dio update tag=90 timeStamp=123456 first=1 second=128 third=255"},
      {"dio rpt", RL_DEVICE_DIO, 1, kBits,
       "dio rpt tag=90 timeStamp=123456 first=1 second=128 third=255"},
      {"lcdDumpRpl", RL_DEVICE_SYSTEM, 0, Bytes().l(1).b(1).b(17).text("BASE READY  24.0V"),
       "system lcdDumpRpl tag=90 timeStamp=1 value=1 text=\"BASE READY  24.0V\""},
      {"lcdDumpRpl with count 0", RL_DEVICE_SYSTEM, 0, Bytes().l(1).b(0).b(0),
       "system lcdDumpRpl tag=90 timeStamp=1 value=0 text=\"\""},
      {"lcdDumpRpl escapes what is not printable", RL_DEVICE_SYSTEM, 0,
       Bytes().l(1).b(0).b(7).b('a').b('"').b('\\').b(0).b('\n').b(0x7f).b(0xe9),
       "system lcdDumpRpl tag=90 timeStamp=1 value=0 text=\"a\\\"\\\\\\x00\\x0A\\x7F\\xE9\""},
      {"lcdDumpRpl filling the largest payload", RL_DEVICE_SYSTEM, 0,
       Bytes().l(1).b(2).b(249).text(std::string(249, 'L')), lcd249.c_str()},
      {"statusRpl", RL_DEVICE_SYSTEM, 1, Bytes().l(1).l(-1).b(200),
       "system statusRpl tag=90 timeStamp=1 value=-1 byteValue=200"},
  };
  return cases;
}

class DecodedMessage : public ::testing::TestWithParam<MessageCase> {};

TEST_P(DecodedMessage, DecodesIntoItsValuesAndLine) {
  const MessageCase &c = GetParam();
  std::vector<uint8_t> heap(c.payload);  // exactly its size, for the sanitizers
  // Deliberately left uninitialized, so that everything read from it below must have been set by
  // rlDecode.
  RlMessage msg;
  ASSERT_EQ(rlDecode(c.device, c.opcode, 90, heap.data(), static_cast<int32_t>(heap.size()), &msg),
            1);
  ASSERT_NE(msg.info, nullptr);
  EXPECT_EQ(msg.info, rlMessageForOpcode(c.device, c.opcode));
  EXPECT_EQ(msg.tag, 90);
  EXPECT_EQ(roverlink::format(msg), c.line);
  char line[4096];
  // Returns the number of characters without the terminator. The buffer is far larger than any
  // line in the table, so nothing is cut here.
  EXPECT_EQ(rlFormatMessage(&msg, line, sizeof line), static_cast<int>(strlen(c.line)));
  EXPECT_STREQ(line, c.line);
}

INSTANTIATE_TEST_SUITE_P(EveryMessage, DecodedMessage, ::testing::ValuesIn(messageCases()));

TEST(DecodedMessage, EveryMessageOfTheDescriptionHasACase) {
  std::set<std::string> covered;
  for (const MessageCase &c : messageCases()) {
    // The key is built from the opcode's own name, because the text in what is free and may
    // describe a variant, such as "sonarRpt drops a trailing fragment".
    covered.insert(std::string(rlDeviceInfo(c.device)->name) + " " +
                   rlMessageForOpcode(c.device, c.opcode)->name);
  }
  for (const RlDeviceInfo *d : roverlink::devices()) {
    for (const RlMessageInfo &m : roverlink::messages(*d)) {
      EXPECT_TRUE(covered.count(std::string(d->name) + " " + m.name)) << d->name << " " << m.name;
    }
  }
}

TEST(DecodedMessage, ValuesArraysAndTextHoldWhatArrived) {
  // 4 + 4 bytes of head and two readings of 3 bytes each make 14 bytes.
  std::vector<uint8_t> p = Bytes().l(0).l(1).b(0).s(400).b(2).s(700);
  RlMessage msg;
  ASSERT_EQ(rlDecode(RL_DEVICE_SONAR, 2, 1, p.data(), static_cast<int32_t>(p.size()), &msg), 1);
  EXPECT_EQ(msg.value[2], 2);  // the readings field holds the count
  // Must hold before the arrays are read, since only the first readingCount entries belong to this
  // message.
  ASSERT_EQ(msg.readingCount, 2);
  EXPECT_EQ(msg.readingIds[1], 2);
  EXPECT_EQ(msg.readingValues[1], 700);

  std::vector<uint8_t> t = Bytes().l(-9).b(3).b(2).text("OK");
  // Decodes into the same RlMessage again, so the values of the sonar report must be replaced by
  // those of the text message.
  ASSERT_EQ(rlDecode(RL_DEVICE_SYSTEM, 0, 1, t.data(), static_cast<int32_t>(t.size()), &msg), 1);
  EXPECT_EQ(msg.value[0], -9);
  EXPECT_EQ(msg.value[1], 3);
  // As with readings, the slot of a text field holds its length. The characters themselves are in
  // msg.text, which must be terminated for the comparison below.
  EXPECT_EQ(msg.value[2], 2);
  EXPECT_EQ(msg.textLength, 2);
  EXPECT_STREQ(msg.text, "OK");
}

// Whatever arrives, rlDecode decodes a message exactly when handlePort calls
// the decoder instead of onOtherOpcode: every opcode, every payload length
// from empty to past the longest layout.
TEST(DecodedMessage, DecodesExactlyWhenHandlePortDecodes) {
  DeviceRig rig;
  struct Other {
    // Leaves a mark in the recorder of the robot it is called for. The test needs to know only
    // that it was called, so the arguments are not kept.
    static int32_t hit(TalonRobot *r, uint8_t, uint8_t, const uint8_t *, uint8_t) {
      testsupport::recorderOf(r).calls.push_back({"other", {}});
      return 0;
    }
  };
  for (int d = 0; d < RL_DEVICE_COUNT; ++d)
    testsupport::setOtherOpcode(&rig.robot, static_cast<RlDevice>(d), Other::hit);
  // A count byte of 3 where the LCD dump has it, so the text decides too.
  std::vector<uint8_t> bytes(40, 3);
  // The lambda returns nothing, as ASSERT_EQ needs inside a function. A failure there leaves the
  // lambda and so ends all four loops, not just the current round.
  std::string err = testsupport::captureStderr([&] {
    for (int d = 0; d < RL_DEVICE_COUNT; ++d) {
      for (int op = 0; op < 256; ++op) {
        // Starts at -1 to include a negative length. For the LCD dump a count of 3 calls for 4 + 1
        // + 1 + 3 = 9 bytes, so lengths 6 to 8 hold the head but not the whole text.
        for (int32_t len = -1; len <= 40; ++len) {
          // Allocated with exactly len bytes, so a read past the payload lands outside the buffer,
          // where a sanitizer can see it. A length of -1 gets an empty buffer.
          std::vector<uint8_t> heap(bytes.begin(), bytes.begin() + (len < 0 ? 0 : len));
          // Without this, a call recorded in an earlier round would make the current packet look
          // undecoded.
          rig.recorder.calls.clear();
          rlHandlePacket(&rig.robot, static_cast<RlDevice>(d), len, heap.data(), 1,
                         static_cast<uint8_t>(op));
          // onOtherOpcode is the way out for what handlePort does not decode, so an empty recorder
          // is taken to mean that the decoder was called.
          bool decoded = rig.recorder.calls.empty();
          RlMessage msg;
          int got = rlDecode(static_cast<RlDevice>(d), static_cast<uint8_t>(op), 1, heap.data(),
                             len, &msg);
          ASSERT_EQ(got, decoded ? 1 : 0)
              << "device " << d << " opcode " << op << " length " << len;
          // msg is a fresh, uninitialized variable in each round, so rlDecode has to set info to
          // null itself when it refuses.
          ASSERT_EQ(msg.info != nullptr, decoded);
        }
      }
    }
  });
  (void)err;  // the set replies' debug lines
}

TEST(DecodedMessage, RefusesUnknownDevicesAndTakesNoAction) {
  RlMessage msg;
  // Eight bytes that are a valid payload for motion opcode 10 and dio opcode 4, so the refusals
  // below are due to the device or the missing output and not to the data.
  std::vector<uint8_t> p = kStamp;
  EXPECT_EQ(rlDecode(RL_DEVICE_COUNT, 0, 1, p.data(), 8, &msg), 0);
  EXPECT_EQ(msg.info, nullptr);
  // With nowhere to put the result, even a message that could be decoded counts as not decoded.
  EXPECT_EQ(rlDecode(RL_DEVICE_MOTION, 10, 1, p.data(), 8, nullptr), 0);
  // The set reply's debug line belongs to handlePort, not to the description.
  std::string err = testsupport::captureStderr(
      [&] { EXPECT_EQ(rlDecode(RL_DEVICE_DIO, 4, 1, p.data(), 8, &msg), 1); });
  EXPECT_EQ(err, "");
}

TEST(FormattedMessage, IsCutToItsBufferAndReturnsTheWholeLength) {
  std::vector<uint8_t> p = Bytes().l(0).l(3).b(2);
  RlMessage msg;
  ASSERT_EQ(rlDecode(RL_DEVICE_MOTION, 7, 3, p.data(), 9, &msg), 1);
  // 51 characters long, which leaves room in the 64-byte buffer to look at the byte after the
  // largest size tried.
  const std::string whole = "motion setDirRpl tag=3 retval=0 timeStamp=3 value=2";
  char buf[64];
  // No buffer space, room for the terminator only, a cut in the middle, one byte too few for the
  // whole line, and an exact fit.
  for (size_t size : {size_t{0}, size_t{1}, size_t{10}, whole.size(), whole.size() + 1}) {
    SCOPED_TRACE(size);
    memset(buf, 'x', sizeof buf);
    EXPECT_EQ(rlFormatMessage(&msg, buf, size), static_cast<int>(whole.size()));
    if (size > 0) {
      // One byte always goes to the terminator: size 10 gives the nine characters "motion se".
      EXPECT_EQ(std::string(buf), whole.substr(0, size - 1));
    }
    // The first byte past the stated size must be untouched. With size 0 that is buf[0], so not
    // even a terminator may be written.
    EXPECT_EQ(buf[size], 'x');
  }
  // Measures a line without writing it, as snprintf does, so a caller can find the size it needs
  // first.
  EXPECT_EQ(rlFormatMessage(&msg, nullptr, 0), static_cast<int>(whole.size()));
  // Without an info there is nothing to name, so the line is empty and its length 0. A null
  // message gives 0 as well.
  RlMessage empty{};
  EXPECT_EQ(rlFormatMessage(&empty, buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "");
  EXPECT_EQ(rlFormatMessage(nullptr, buf, sizeof buf), 0);
}

TEST(FormattedMessage, ARequestsValuesFormatLikeAMessage) {
  RlMessage msg{};
  msg.info = rlFindRequest(RL_DEVICE_MOTION, "setDirReq");
  msg.tag = 7;
  int64_t v[] = {2, 1, -1, 258, 9};
  // The values go in field order, one slot per field: first, v1, v2, v3, last.
  for (int i = 0; i < 5; ++i) msg.value[i] = v[i];
  EXPECT_EQ(roverlink::format(msg), "motion setDirReq tag=7 first=2 v1=1 v2=-1 v3=258 last=9");
}

TEST(FormattedMessage, TheLongestLinesComeWhole) {
  // 82 readings of the largest values.
  Bytes b = Bytes().l(INT32_MIN).l(INT32_MIN);
  std::string want = "sonar sonarRpt tag=90 retval=-2147483648 timeStamp=-2147483648 readings=[";
  // 82 is the most that one payload can carry: 8 + 82 * 3 = 254 bytes, while another reading would
  // need 257.
  for (int i = 0; i < 82; ++i) {
    b.b(255).s(65535);
    // The space goes before each reading except the first, which keeps the list free of a trailing
    // separator.
    want += (i ? " " : "") + std::string("255:65535");
  }
  want += "]";
  std::vector<uint8_t> p = b;
  RlMessage msg;
  ASSERT_EQ(rlDecode(RL_DEVICE_SONAR, 2, 90, p.data(), static_cast<int32_t>(p.size()), &msg), 1);
  EXPECT_EQ(roverlink::format(msg), want);
  // 249 characters that are all escaped.
  std::vector<uint8_t> t = Bytes().l(0).b(0).b(249).text(std::string(249, '\x01'));
  ASSERT_EQ(rlDecode(RL_DEVICE_SYSTEM, 0, 90, t.data(), static_cast<int32_t>(t.size()), &msg), 1);
  std::string text;
  // Each character grows to four in the line, so the 249 bytes of text become 996 characters.
  for (int i = 0; i < 249; ++i) text += "\\x01";
  EXPECT_EQ(roverlink::format(msg),
            "system lcdDumpRpl tag=90 timeStamp=0 value=0 text=\"" + text + "\"");
  // A value built by hand with every reading slot full: longer than any
  // decoded message, and still whole.
  RlMessage full{};
  full.info = rlFindMessage(RL_DEVICE_SONAR, "sonarRpt");
  // Fills both reading arrays to the end. At 9 characters a reading plus the spaces between, the
  // list alone is 256 * 9 + 255 = 2559 characters.
  full.readingCount = 256;
  std::string readings;
  for (int i = 0; i < 256; ++i) {
    full.readingIds[i] = 255;
    full.readingValues[i] = 65535;
    readings += (i ? " " : "") + std::string("255:65535");
  }
  EXPECT_EQ(roverlink::format(full),
            "sonar sonarRpt tag=0 retval=0 timeStamp=0 readings=[" + readings + "]");
  full.readingCount = 1000;  // out of range: as many as the arrays hold
  // The count must be limited to 256 before the loop over the arrays, so the line is the same as
  // the one above.
  EXPECT_EQ(roverlink::format(full),
            "sonar sonarRpt tag=0 retval=0 timeStamp=0 readings=[" + readings + "]");
}

// The names and ranges the description gives every consumer (JSON,
// Python, the page), as they are shown.
TEST(Messages, FieldTypesKindsAndRangesAreNamedOnce) {
  struct TypeCase {
    RlFieldType type;
    const char *name;
    // 0 for types that have no numeric limits, in which case low and high in the row are only
    // placeholders and are not compared.
    int hasRange;
    int64_t low, high;
  };
  const TypeCase types[] = {
      {RL_FIELD_U8, "u8", 1, 0, 255},
      {RL_FIELD_U16, "u16", 1, 0, 65535},
      {RL_FIELD_I32, "i32", 1, INT32_MIN, INT32_MAX},
      {RL_FIELD_READINGS, "readings", 0, 0, 0},
      {RL_FIELD_TEXT, "text", 0, 0, 0},
  };
  for (const TypeCase &c : types) {
    EXPECT_STREQ(rlFieldTypeName(c.type), c.name);
    // 7 is not a limit of any type in the table, so it shows both that a range was really written
    // and that nothing was written when there is none.
    int64_t low = 7, high = 7;
    ASSERT_EQ(rlFieldRange(c.type, &low, &high), c.hasRange) << c.name;
    if (c.hasRange) {
      EXPECT_EQ(low, c.low) << c.name;
      EXPECT_EQ(high, c.high) << c.name;
    } else {
      EXPECT_EQ(low, 7) << c.name << ": left alone";
    }
  }
  // Values outside the enums give "?" and not a null pointer, so the result can be printed without
  // a check. 7 lies past the field types listed above, and 3 past the three kinds.
  EXPECT_STREQ(rlFieldTypeName(static_cast<RlFieldType>(7)), "?");
  EXPECT_STREQ(rlKindName(RL_KIND_REQUEST), "request");
  EXPECT_STREQ(rlKindName(RL_KIND_REPLY), "reply");
  EXPECT_STREQ(rlKindName(RL_KIND_REPORT), "report");
  EXPECT_STREQ(rlKindName(static_cast<RlMessageKind>(3)), "?");

  // The refusal of a value names the range the description gives.
  const RlMessageInfo *setDir = rlFindRequest(RL_DEVICE_MOTION, "setDirReq");
  ASSERT_NE(setDir, nullptr);
  // Only first is out of range, by one; the other four fit. One bad value is enough to refuse the
  // whole request.
  const RlNamedValue values[] = {{"first", 256}, {"v1", 0}, {"v2", 0}, {"v3", 0}, {"last", 0}};
  uint8_t payload[PKT_MAX_PAYLOAD];
  char err[256];
  EXPECT_EQ(rlEncodeRequest(setDir, values, 5, payload, err, sizeof err), -1);
  EXPECT_STREQ(err, "setDirReq: field \"first\" = 256 does not fit (0 to 255)");
}

}  // namespace
