// The JSON views of the message description, without I/O: a text field's
// every byte survives as valid UTF-8, undecoded packets keep their payload,
// the description lists what the library describes, and request commands
// are taken apart or refused naming the field.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "messages.h"
#include "msgjson.h"

namespace {

using nlohmann::json;

// A payload for message m with every scalar field set to its index + 1 and
// text fields set to text.
std::vector<uint8_t> payloadFor(const RlMessageInfo &m, const std::string &text) {
  std::vector<uint8_t> p;
  for (int i = 0; i < m.fieldCount; ++i) {
    const RlField &f = m.fields[i];
    switch (f.type) {
      case RL_FIELD_TEXT:
        // Text goes in as one length byte followed by its bytes, so text must stay within 255
        // bytes or the length would wrap.
        p.push_back(static_cast<uint8_t>(text.size()));
        p.insert(p.end(), text.begin(), text.end());
        break;
      // Readings add no bytes, so a message with such a field is built with none.
      case RL_FIELD_READINGS: break;
      default:
        // Scalars are big-endian: zeros down to the last byte, which holds i + 1. Field 1 with
        // width 4 becomes 00 00 00 02.
        for (int b = f.width - 1; b >= 0; --b) p.push_back(b == 0 ? static_cast<uint8_t>(i + 1) : 0);
    }
  }
  return p;
}

// Finds the first message with a text field, in device order, so the test need not name one. The
// pointer leads into the library's own description; it is null if no message has text, which the
// caller must check.
const RlMessageInfo *textMessage() {
  for (int d = 0; d < RL_DEVICE_COUNT; ++d) {
    const RlDeviceInfo *info = rlDeviceInfo(static_cast<RlDevice>(d));
    for (int i = 0; i < info->messageCount; ++i)
      for (int k = 0; k < info->messages[i].fieldCount; ++k)
        if (info->messages[i].fields[k].type == RL_FIELD_TEXT) return &info->messages[i];
  }
  return nullptr;
}

TEST(MessageJson, TextBytesAboveAsciiSurviveAsValidUtf8) {
  const RlMessageInfo *m = textMessage();
  ASSERT_NE(m, nullptr);
  // The literal is split after \xb0 because a hex escape takes every hex digit that follows and
  // would swallow the C. The length 11 is 7 characters of "V=24.0 " plus the four bytes B0, 43, FF
  // and 01.
  std::string text = std::string("V=24.0 \xb0" "C\xff\x01", 11);
  std::vector<uint8_t> p = payloadFor(*m, text);
  RlMessage msg;
  ASSERT_EQ(rlDecode(m->device, m->opcode, 3, p.data(), static_cast<int32_t>(p.size()), &msg), 1);
  json j = roverd::messageJson(msg, 12.5);
  std::string dumped;
  // dump() throws on strings that are not valid UTF-8, and a bare B0 or FF byte is not, so raw
  // text copied into the JSON would fail here.
  ASSERT_NO_THROW(dumped = j.dump());
  EXPECT_EQ(j["name"], m->name);
  EXPECT_EQ(j["tag"], 3);
  EXPECT_EQ(j["time"], 12.5);
  std::string textField;
  for (int k = 0; k < m->fieldCount; ++k)
    if (m->fields[k].type == RL_FIELD_TEXT) textField = m->fields[k].name;
  EXPECT_EQ(j["fields"][textField], "V=24.0 \u00b0C\u00ff\x01");
  // One code point per byte: the client gets the bytes back exactly.
  std::u32string back;
  std::string s = j["fields"][textField];
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // A small UTF-8 decoder, enough for code points up to U+00FF, which take at most two bytes.
    // For C2 B0 it computes (2 << 6) | 0x30 = 0xB0, and ++i steps over the second byte.
    if (c < 0x80) back += c;
    else back += static_cast<char32_t>(((c & 0x1f) << 6) | (static_cast<unsigned char>(s[++i]) & 0x3f));
  }
  // Checked before the loop, which indexes back by text's length.
  ASSERT_EQ(back.size(), text.size());
  for (size_t i = 0; i < text.size(); ++i)
    EXPECT_EQ(back[i], static_cast<char32_t>(static_cast<unsigned char>(text[i])));
}

// Every message carries its one formatted line, the library's; two lines
// byte for byte (a text field's bytes outside printable ASCII escaped,
// readings as id:value).
TEST(MessageJson, EveryMessageCarriesTheLibrarysLine) {
  for (int d = 0; d < RL_DEVICE_COUNT; ++d) {
    const RlDeviceInfo *info = rlDeviceInfo(static_cast<RlDevice>(d));
    for (int i = 0; i < info->messageCount; ++i) {
      const RlMessageInfo &m = info->messages[i];
      std::vector<uint8_t> p = payloadFor(m, "ok");
      RlMessage msg;
      // Decoding must succeed for every described message with a payload built from its
      // description alone, so a new field type also needs a case in payloadFor.
      ASSERT_EQ(rlDecode(m.device, m.opcode, 9, p.data(), static_cast<int32_t>(p.size()), &msg), 1) << m.name;
      EXPECT_EQ(roverd::messageJson(msg, 1.0)["text"], roverlink::format(msg)) << m.name;
    }
  }
  const RlMessageInfo *setDir = rlFindMessage(RL_DEVICE_MOTION, "setDirRpl");
  ASSERT_NE(setDir, nullptr);
  // Three big-endian fields: FF FF FF FB is -5 as a signed 32-bit number, 00 00 03 E9 is 1001, and
  // 02 is a single byte. The tag is passed to rlDecode separately and is not part of the payload.
  const uint8_t reply[] = {0xff, 0xff, 0xff, 0xfb, 0x00, 0x00, 0x03, 0xe9, 0x02};
  RlMessage msg;
  ASSERT_EQ(rlDecode(RL_DEVICE_MOTION, setDir->opcode, 3, reply, sizeof reply, &msg), 1);
  json j = roverd::messageJson(msg, 2.5);
  EXPECT_EQ(j["text"], "motion setDirRpl tag=3 retval=-5 timeStamp=1001 value=2");
  // The exact string can be compared because nlohmann::json keeps object keys in alphabetical
  // order, not in the order they were set.
  EXPECT_EQ(j.dump(), R"({"device":"motion","fields":{"retval":-5,"timeStamp":1001,"value":2},"name":"setDirRpl",)"
                      R"("tag":3,"text":"motion setDirRpl tag=3 retval=-5 timeStamp=1001 value=2","time":2.5})");
  const RlMessageInfo *lcd = rlFindMessage(RL_DEVICE_SYSTEM, "lcdDumpRpl");
  ASSERT_NE(lcd, nullptr);
  // Again 11 bytes, now with a quote in place of FF. The quote's backslash ends the \xb0 escape,
  // so the literal needs no split.
  std::vector<uint8_t> p = payloadFor(*lcd, std::string("V=24.0 \xb0\"C\x01", 11));
  ASSERT_EQ(rlDecode(RL_DEVICE_SYSTEM, lcd->opcode, 4, p.data(), static_cast<int32_t>(p.size()), &msg), 1);
  // timeStamp=1 and value=2 are payloadFor's index + 1. In the text the B0 and 01 bytes and the
  // quote come out as backslash escapes, written here in a raw string.
  EXPECT_EQ(roverd::messageJson(msg, 0)["text"], R"(system lcdDumpRpl tag=4 timeStamp=1 value=2 text="V=24.0 \xB0\"C\x01")");
}

TEST(MessageJson, UndecodedPacketKeepsItsPayload) {
  const uint8_t payload[] = {0x00, 0x1b, 0xff, 0x7c};
  json j = roverd::otherPacketJson(RL_DEVICE_MOTION, 8, 4, payload, 4, 1.0);
  // The extra parentheses keep the commas inside the braces from being read as separate macro
  // arguments.
  EXPECT_EQ(j, (json{{"device", "motion"}, {"name", "other"}, {"opcode", 8}, {"tag", 4},
                     {"time", 1.0}, {"payload", "00 1b ff 7c"}}));
  // A negative length gives an empty payload string instead of a read of the buffer.
  EXPECT_EQ(roverd::otherPacketJson(RL_DEVICE_DIO, 9, 0, payload, -3, 0)["payload"], "");
}

TEST(MessageJson, DescriptionListsEveryDeviceWithItsPortAndMessages) {
  // All different, so a port attached to the wrong device shows up.
  const int32_t ports[RL_DEVICE_COUNT] = {11, 12, 13, 14, 15};
  json d = roverd::describeJson(ports);
  ASSERT_EQ(d["devices"].size(), static_cast<size_t>(RL_DEVICE_COUNT));
  for (int i = 0; i < RL_DEVICE_COUNT; ++i) {
    const RlDeviceInfo *info = rlDeviceInfo(static_cast<RlDevice>(i));
    const json &dev = d["devices"][static_cast<size_t>(i)];
    EXPECT_EQ(dev["name"], info->name);
    EXPECT_EQ(dev["port"], ports[i]);
    ASSERT_EQ(dev["requests"].size(), static_cast<size_t>(info->requestCount));
    ASSERT_EQ(dev["messages"].size(), static_cast<size_t>(info->messageCount));
    for (int r = 0; r < info->requestCount; ++r) {
      EXPECT_EQ(dev["requests"][static_cast<size_t>(r)]["name"], info->requests[r].name);
      EXPECT_EQ(dev["requests"][static_cast<size_t>(r)]["kind"], "request");
    }
  }
  // Without a port table the description falls back on the library's default ports.
  EXPECT_EQ(roverd::describeJson(nullptr)["devices"][0]["port"], rlDeviceInfo(RL_DEVICE_MOTION)->defaultPort);
  // The camera's reach in its own frame, as the camera client states it.
  EXPECT_EQ(d["camera"].dump(), R"({"panMax":1780,"panMin":-1780,"tiltMax":1600,"tiltMin":-534})");
  // A request field carries the values it takes; readings and text carry none.
  const json &setDir = d["devices"][0]["requests"][3];
  // The index 3 is a fixed position in the library's table; this assertion stops the test with a
  // clear failure if the order there changes, before the field checks compare the wrong request.
  ASSERT_EQ(setDir["name"], "setDirReq");
  // The limits follow from the wire type: one unsigned byte gives 0 to 255, and the signed 4-byte
  // field below gives the full int32_t range.
  EXPECT_EQ(setDir["fields"][0], (json{{"name", "first"}, {"type", "u8"}, {"width", 1}, {"signed", false},
                                       {"min", 0}, {"max", 255}}));
  EXPECT_EQ(setDir["fields"][1], (json{{"name", "v1"}, {"type", "i32"}, {"width", 4}, {"signed", true},
                                       {"min", INT32_MIN}, {"max", INT32_MAX}}));
  // RlDevice values double as positions in the devices array, which is listed in enum order.
  const json &lcd = d["devices"][RL_DEVICE_SYSTEM]["messages"][0];
  ASSERT_EQ(lcd["name"], "lcdDumpRpl");
  for (const json &f : lcd["fields"]) EXPECT_EQ(f.contains("min"), f["type"] != "text") << f;
}

TEST(RequestJson, FieldsAreTakenInDescriptionOrderWithTheirLimits) {
  // The fields arrive in reverse, and the JSON object itself sorts them as first, last, v1, v2,
  // v3. Neither is the wanted order first, v1, v2, v3, last, so it has to come from the
  // description. The values are the ends of their ranges, which are still accepted.
  json cmd = json::parse(R"({"device": "motion", "name": "setDirReq", "tag": 0,
      "fields": {"last": 255, "v3": -2147483648, "v2": 2147483647, "v1": 0, "first": 0}})");
  roverd::ParsedRequest r = roverd::parseRequest(cmd);
  ASSERT_EQ(r.status, 200) << r.error;
  EXPECT_EQ(r.tag, 0);
  ASSERT_EQ(r.values.size(), 5u);
  for (size_t i = 0; i < r.values.size(); ++i)
    EXPECT_STREQ(r.values[i].name, r.info->fields[i].name);
  // Positions 2 and 3 are v2 and v3, so these two lines also show that each value stayed with its
  // name.
  EXPECT_EQ(r.values[2].value, 2147483647);
  EXPECT_EQ(r.values[3].value, -2147483648LL);
}

TEST(RequestJson, RefusalsNameWhatIsWrong) {
  struct Case {
    const char *json;
    int status;
    const char *error;
  };
  const Case cases[] = {
      {R"("motion")", 400, "must be a JSON object"},
      {R"({"name": "setDirReq"})", 400, "\"device\" must be a string"},
      {R"({"device": 1, "name": "setDirReq"})", 400, "\"device\" must be a string"},
      {R"({"device": "motion\u0000x", "name": "brakeSetReq"})", 404, "unknown device \"motion?x\""},
      {R"({"device": "motion", "name": "brakeSetReq\u0000"})", 404, "unknown request"},
      {R"({"device": "motion", "name": "setDirRpl"})", 404, "unknown request \"setDirRpl\""},
      {R"({"device": "motion"})", 400, "\"name\" must be a string"},
      {R"({"device": "motion", "name": "brakeSetReq", "tag": -1})", 400, "\"tag\""},
      {R"({"device": "motion", "name": "brakeSetReq", "tag": "1"})", 400, "\"tag\""},
      {R"({"device": "motion", "name": "brakeSetReq", "fields": []})", 400, "\"fields\" must be an object"},
      {R"({"device": "motion", "name": "brakeSetReq", "fields": {"x": 1}})", 400, "unknown field \"x\""},
      {R"({"device": "motion", "name": "setDirReq", "fields": {"first": true, "v1": 0, "v2": 0, "v3": 0, "last": 0}})",
       400, "field \"first\" must be an integer 0 to 255"},
      {R"({"device": "motion", "name": "setDirReq", "fields": {"first": 1, "v1": -2147483649, "v2": 0, "v3": 0, "last": 0}})",
       400, "field \"v1\" must be an integer -2147483648 to 2147483647"},
      {R"({"device": "motion", "name": "setDirReq", "fields": {"first": 1, "v1": 18446744073709551615, "v2": 0, "v3": 0, "last": 0}})",
       400, "field \"v1\""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.json);
    roverd::ParsedRequest r = roverd::parseRequest(json::parse(c.json));
    EXPECT_EQ(r.status, c.status);
    // A refusal leaves info null, so a caller cannot go on to send a half-parsed request.
    EXPECT_EQ(r.info, nullptr);
    // The expected text is a part of the message, so some rows give just the field or the start of
    // the sentence.
    EXPECT_NE(r.error.find(c.error), std::string::npos) << r.error;
  }
}

TEST(CommandJson, CameraAndBeaconCommands) {
  // Both ends of the signed 16-bit range are accepted; 32768, one past it, is refused below.
  roverd::ParsedCamera c = roverd::parseCamera(json{{"camera", "panTilt"}, {"pan", -32768}, {"tilt", 32767}});
  ASSERT_EQ(c.status, 200) << c.error;
  EXPECT_EQ(c.pan, -32768);
  EXPECT_EQ(c.tilt, 32767);
  EXPECT_TRUE(roverd::parseCamera(json{{"camera", "home"}}).home);
  EXPECT_EQ(roverd::parseCamera(json{{"camera", "panTilt"}, {"pan", 0}, {"tilt", 32768}}).status, 400);
  EXPECT_EQ(roverd::parseCamera(json{{"camera", "zoom"}}).status, 404);

  // A position in the camera's frame comes out as setPanTilt's angles
  // (pan the other way round, tilt from level), or is refused naming why.
  struct FrameCase {
    json command;
    int status;
    // Compared for accepted commands alone; the zeros in refused rows are fillers.
    int pan, tilt;
    const char *error;
  };
  // Pan changes sign and tilt gains 1571, so 300 and -200 become -300 and 1371. The range check
  // applies to the result: 32000 fits in 16 bits but 32000 + 1571 = 33571 does not, and neither
  // does 32768, the negation of -32768. A single field from the other pair is enough for the "not
  // both" refusal.
  const FrameCase frames[] = {
      {{{"camera", "panTilt"}, {"cameraPan", 300}, {"cameraTilt", -200}}, 200, -300, 1371, ""},
      {{{"camera", "panTilt"}, {"cameraPan", 0}, {"cameraTilt", 0}}, 200, 0, 1571, ""},
      {{{"camera", "panTilt"}, {"cameraPan", -1780}, {"cameraTilt", 1600}}, 200, 1780, 3171, ""},
      {{{"camera", "panTilt"}, {"cameraPan", 1}, {"cameraTilt", 2}, {"tilt", 3}}, 400, 0, 0,
       "give \"pan\" and \"tilt\" or \"cameraPan\" and \"cameraTilt\", not both"},
      {{{"camera", "panTilt"}, {"cameraPan", 1}}, 400, 0, 0, "missing field \"cameraTilt\""},
      {{{"camera", "panTilt"}, {"cameraPan", 1.5}, {"cameraTilt", 0}}, 400, 0, 0,
       "field \"cameraPan\" must be an integer -32768 to 32767"},
      {{{"camera", "panTilt"}, {"cameraPan", 0}, {"cameraTilt", 32000}}, 400, 0, 0,
       "field \"cameraTilt\" is out of reach: its angle 33571 is beyond -32768 to 32767"},
      {{{"camera", "panTilt"}, {"cameraPan", -32768}, {"cameraTilt", 0}}, 400, 0, 0,
       "field \"cameraPan\" is out of reach: its angle 32768 is beyond -32768 to 32767"},
  };
  for (const FrameCase &f : frames) {
    roverd::ParsedCamera p = roverd::parseCamera(f.command);
    EXPECT_EQ(p.status, f.status) << f.command;
    // Compared whole, so an accepted command must also leave the error empty.
    EXPECT_EQ(p.error, f.error) << f.command;
    if (f.status != 200) continue;
    EXPECT_EQ(p.pan, f.pan) << f.command;
    EXPECT_EQ(p.tilt, f.tilt) << f.command;
  }

  EXPECT_EQ(roverd::parseBeacon(json{{"beacon", "r"}}).byte, 'r');
  // A plain char may be signed, in which case 200 would read back as -56; the cast compares the
  // byte itself.
  EXPECT_EQ(static_cast<unsigned char>(roverd::parseBeacon(json{{"beacon", 200}}).byte), 200);
  for (const json &bad : {json{{"beacon", ""}}, json{{"beacon", "rd"}}, json{{"beacon", std::string(1, '\0')}},
                          json{{"beacon", "\u00e9"}}, json{{"beacon", 0}}, json{{"beacon", 256}},
                          json{{"beacon", nullptr}}, json{{"camera", "home"}}}) {
    roverd::ParsedBeacon b = roverd::parseBeacon(bad);
    EXPECT_EQ(b.status, 400) << bad;
    EXPECT_FALSE(b.error.empty());
  }
}

}  // namespace
