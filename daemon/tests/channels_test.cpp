// The channel table: a JSON channel for every described message whose
// schema holds the real events (taken from a core on the simulated robot),
// the sonar ring as a LaserScan and the camera as FrameTransforms byte for
// byte, and the layout file's refusals.
#include <gtest/gtest.h>

#include <math.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "channels.h"
#include "messages.h"
#include "msgjson.h"
#include "robot_core.h"
#include "schema_check.h"
#include "sim_set.h"

namespace {

using nlohmann::json;
using roverd::ChannelMessage;
using roverd::ChannelTable;
using roverd::SensorLayout;
using roverd::testing::schemaMismatch;

// A topic missing from the table fails the test here but yields a null schema, so the caller
// carries on and no negative index reaches channels().
json schemaOf(const ChannelTable &t, const std::string &topic) {
  int i = t.find(topic);
  EXPECT_GE(i, 0) << topic;
  return i < 0 ? json() : json::parse(t.channels()[static_cast<size_t>(i)].schema);
}

TEST(ChannelTable, EveryDescribedMessageHasAJsonChannelWithItsFields) {
  ChannelTable t;
  std::set<std::string> topics;
  for (const roverd::Channel &c : t.channels()) {
    // insert() reports false for a topic already in the set, which is how two channels sharing one
    // topic are caught.
    EXPECT_TRUE(topics.insert(c.topic).second) << "twice: " << c.topic;
    EXPECT_EQ(c.encoding, "json");
    EXPECT_EQ(c.schemaEncoding, "jsonschema");
    // With exceptions switched off, a schema that is not JSON becomes a discarded value and is
    // reported under its topic, where a throw would end the whole test.
    EXPECT_FALSE(json::parse(c.schema, nullptr, false).is_discarded()) << c.topic;
  }
  int messages = 0;
  for (int d = 0; d < RL_DEVICE_COUNT; ++d) {
    const RlDeviceInfo *info = rlDeviceInfo(static_cast<RlDevice>(d));
    for (int i = 0; i < info->messageCount; ++i) {
      const RlMessageInfo &m = info->messages[i];
      std::string topic = std::string("/") + info->name + "/" + m.name;
      int c = t.find(topic);
      // This has to be an ASSERT, since c is used as an index into channels() just below.
      ASSERT_GE(c, 0) << topic;
      EXPECT_EQ(t.channels()[static_cast<size_t>(c)].schemaName,
                std::string("roverd.") + info->name + "." + m.name);
      json fields = json::parse(t.channels()[static_cast<size_t>(c)].schema)["properties"]["fields"];
      std::vector<std::string> want, got;
      for (int k = 0; k < m.fieldCount; ++k) want.push_back(m.fields[k].name);
      for (const auto &[name, s] : fields["properties"].items()) got.push_back(name);
      // Only the described names need sorting: the JSON object hands out its keys in alphabetical
      // order already, so got is sorted as it is filled.
      std::sort(want.begin(), want.end());
      EXPECT_EQ(got, want) << topic;
      ++messages;
    }
    // Besides its described messages, a device has one more channel, "other", which carries
    // packets such as the one with opcode 77 in the next test.
    EXPECT_GE(t.find(std::string("/") + info->name + "/other"), 0);
  }
  // Guards against an empty description table, with which the loops above would pass without
  // checking anything.
  EXPECT_GT(messages, 10);
  for (const char *topic : {"/line/controller", "/line/camera", "/line/beacon", "/camera/position", "/stats",
                            "/deadman", "/sonar/scan", "/tf"})
    EXPECT_GE(t.find(topic), 0) << topic;
  EXPECT_EQ(t.channels()[static_cast<size_t>(t.find("/sonar/scan"))].schemaName, "foxglove.LaserScan");
  EXPECT_EQ(t.channels()[static_cast<size_t>(t.find("/tf"))].schemaName, "foxglove.FrameTransform");
}

TEST(ChannelTable, DecodedMessagesMatchTheirSchemas) {
  // Every message decoded from a payload of zeros (with two readings where
  // the layout takes a list) and its JSON channel's schema.
  ChannelTable t;
  for (int d = 0; d < RL_DEVICE_COUNT; ++d) {
    const RlDeviceInfo *info = rlDeviceInfo(static_cast<RlDevice>(d));
    for (int i = 0; i < info->messageCount; ++i) {
      const RlMessageInfo &m = info->messages[i];
      std::vector<uint8_t> p;
      for (int k = 0; k < m.fieldCount; ++k) {
        // A reading takes three bytes, an id and a 16-bit value with the high byte first: here
        // sonar 1 reads 0x0190, which is 400, and sonar 7 reads 0xffff, no echo. A text is a
        // length byte and then its characters, so 2, 'o', 'k' is "ok".
        if (m.fields[k].type == RL_FIELD_READINGS) p.insert(p.end(), {1, 0x01, 0x90, 7, 0xff, 0xff});
        else if (m.fields[k].type == RL_FIELD_TEXT) p.insert(p.end(), {2, 'o', 'k'});
        else p.insert(p.end(), m.fields[k].width, 0);
      }
      RlMessage msg;
      ASSERT_EQ(rlDecode(m.device, m.opcode, 9, p.data(), static_cast<int32_t>(p.size()), &msg), 1) << m.name;
      json event = roverd::messageJson(msg, 1700000000.25);
      std::vector<ChannelMessage> out;
      // The core's event topics have no leading slash, while the channel topics do: the event
      // "motion/x" goes out on the channel "/motion/x".
      t.messagesFor(std::string(info->name) + "/" + m.name, event, 1, &out);
      ASSERT_FALSE(out.empty()) << m.name;
      // The first message is the event itself, unchanged, on its own JSON channel; whatever is
      // derived from it, such as a scan, follows at index 1 and up.
      EXPECT_EQ(out[0].channel, t.find(std::string("/") + info->name + "/" + m.name));
      EXPECT_EQ(out[0].data, event.dump());
      json schema = json::parse(t.channels()[static_cast<size_t>(out[0].channel)].schema);
      EXPECT_EQ(schemaMismatch(schema, json::parse(out[0].data)), "") << m.name;
      // Derived messages go to channels with schemas of their own, so the schema is looked up
      // again by the channel of the message and not by the event's topic.
      for (const ChannelMessage &extra : out) {
        json s = json::parse(t.channels()[static_cast<size_t>(extra.channel)].schema);
        EXPECT_EQ(schemaMismatch(s, json::parse(extra.data)), "") << t.channels()[static_cast<size_t>(extra.channel)].topic;
      }
    }
  }
  uint8_t payload[] = {1, 2, 3};
  json other = roverd::otherPacketJson(RL_DEVICE_MOTION, 77, 4, payload, 3, 5.5);
  std::vector<ChannelMessage> out;
  t.messagesFor("motion/other", other, 1, &out);
  // A packet passed on as "other" yields its JSON message and nothing derived from it.
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(schemaMismatch(schemaOf(t, "/motion/other"), other), "");
}

TEST(ChannelTable, UnknownTopicsYieldNothing) {
  ChannelTable t;
  std::vector<ChannelMessage> out;
  // These are near misses: "/stats" is the channel's name and not the event's, "motion/" lacks a
  // message name, and "sonar/scan" and "tf" exist as channels but are filled from other events, so
  // no event of that name may reach them.
  for (const char *topic : {"", "nothing", "/stats", "motion/", "sonar/scan", "tf"})
    t.messagesFor(topic, json{{"time", 1.0}}, 1, &out);
  EXPECT_TRUE(out.empty());
}

// Finds the sonar report by its kind and by having a readings field, so the tests do not depend on
// its name or opcode. The result points into the description table; nullptr means that no such
// message is described.
const RlMessageInfo *sonarReport() {
  const RlDeviceInfo *info = rlDeviceInfo(RL_DEVICE_SONAR);
  for (int i = 0; i < info->messageCount; ++i)
    if (info->messages[i].kind == RL_KIND_REPORT)
      for (int k = 0; k < info->messages[i].fieldCount; ++k)
        if (info->messages[i].fields[k].type == RL_FIELD_READINGS) return &info->messages[i];
  return nullptr;
}

TEST(ChannelTable, SonarReadingsMakeTheRingScanByteForByte) {
  const RlMessageInfo *report = sonarReport();
  ASSERT_NE(report, nullptr);
  SensorLayout layout;
  // Four sonars 90 degrees apart end at 3 * 90 = 270 degrees, the end_angle of 4.712 rad expected
  // below: it is the angle of the last sonar, not the full circle. At 0.5 metres a unit, a reading
  // of 3 becomes 1.5 and one of 8 becomes 4.0.
  ASSERT_TRUE(roverd::parseSensorLayout(
      R"({"frame": "robot", "sonar": {"count": 4, "startDeg": 0, "stepDeg": 90, "metresPerUnit": 0.5,
          "x": 0.25, "z": 1}})",
      &layout, nullptr));
  // Both reports must go through this one table, because it keeps the ring between them: the
  // second report names sonar 1 alone, yet its scan still shows the 1.5 that sonar 0 read before.
  ChannelTable t(layout);
  std::string topic = std::string("sonar/") + report->name;
  // Sonar 0 reads 3, sonar 2 hears no echo, id 9 lies beyond the ring.
  uint8_t p1[] = {0, 0, 0, 0, 0, 0, 0, 5, 0, 0, 3, 2, 0xff, 0xff, 9, 0, 1};
  // The first eight bytes fill the report's other fields and the readings start at the ninth. A
  // range of 0.0 stands both for a sonar without an echo and for one not heard from yet, and id 9
  // adds no fifth range.
  uint8_t p2[] = {0, 0, 0, 0, 0, 0, 0, 6, 1, 0, 8};  // then sonar 1 reads 8
  std::vector<std::string> want = {
      R"({"end_angle":4.71238898038469,"frame_id":"robot","intensities":[],)"
      R"("pose":{"orientation":{"w":1.0,"x":0.0,"y":0.0,"z":0.0},"position":{"x":0.25,"y":0.0,"z":1.0}},)"
      R"("ranges":[1.5,0.0,0.0,0.0],"start_angle":0.0,"timestamp":{"nsec":250000000,"sec":1700000000}})",
      R"({"end_angle":4.71238898038469,"frame_id":"robot","intensities":[],)"
      R"("pose":{"orientation":{"w":1.0,"x":0.0,"y":0.0,"z":0.0},"position":{"x":0.25,"y":0.0,"z":1.0}},)"
      R"("ranges":[1.5,4.0,0.0,0.0],"start_angle":0.0,"timestamp":{"nsec":250000001,"sec":1700000000}})"};
  int n = 0;
  for (auto [bytes, size] : {std::pair<uint8_t *, size_t>{p1, sizeof p1}, {p2, sizeof p2}}) {
    RlMessage msg;
    ASSERT_EQ(rlDecode(RL_DEVICE_SONAR, report->opcode, 0, bytes, static_cast<int32_t>(size), &msg), 1);
    std::vector<ChannelMessage> out;
    // The scan's timestamp comes from this argument, not from the 1.0 in the event. The second
    // report is one nanosecond later and must show as nsec 250000001, which a time held as a
    // double of seconds would lose.
    t.messagesFor(topic, roverd::messageJson(msg, 1.0), uint64_t{1700000000250000000} + static_cast<unsigned>(n), &out);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[1].channel, t.find("/sonar/scan"));
    EXPECT_EQ(out[1].data, want[static_cast<size_t>(n)]);
    EXPECT_EQ(schemaMismatch(schemaOf(t, "/sonar/scan"), json::parse(out[1].data)), "");
    ++n;
  }
}

TEST(ChannelTable, CameraPositionMakesTwoFrameTransforms) {
  ChannelTable t;
  std::vector<ChannelMessage> out;
  // Pan and tilt are in thousandths of a radian, and a tilt of 1571 is level in the default
  // layout, so both rotations below are the identity.
  json level = {{"pan", 0}, {"tilt", 1571}, {"done", true}, {"cameraPan", 0}, {"cameraTilt", 0}};
  t.messagesFor("camera/position", level, 3000000007ull, &out);
  // One position gives its JSON message, then the transform from base_link to camera_pan, then the
  // one from camera_pan to camera. The mounting offset sits in the first; the second has no
  // translation.
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].data, level.dump());
  EXPECT_EQ(out[1].channel, t.find("/tf"));
  EXPECT_EQ(out[1].data,
            R"({"child_frame_id":"camera_pan","parent_frame_id":"base_link",)"
            R"("rotation":{"w":1.0,"x":0.0,"y":0.0,"z":0.0},"timestamp":{"nsec":7,"sec":3},)"
            R"("translation":{"x":0.15,"y":0.0,"z":0.4}})");
  EXPECT_EQ(out[2].data,
            R"({"child_frame_id":"camera","parent_frame_id":"camera_pan",)"
            R"("rotation":{"w":1.0,"x":0.0,"y":0.0,"z":0.0},"timestamp":{"nsec":7,"sec":3},)"
            R"("translation":{"x":0.0,"y":0.0,"z":0.0}})");

  // Pan a quarter turn left and tilt up by 0.5 rad: yaw +pi/2 about z, and
  // a negative turn about y (a positive one points x down).
  out.clear();
  // Pan and tilt are enough for the transforms; the other keys of a position event may be absent.
  // The tilt counts from level: 2071 - 1571 = 500, which is 0.5 rad.
  t.messagesFor("camera/position", {{"pan", 1571}, {"tilt", 2071}}, 1, &out);
  ASSERT_EQ(out.size(), 3u);
  json pan = json::parse(out[1].data)["rotation"], tilt = json::parse(out[2].data)["rotation"];
  // A quaternion holds the half angle: 1.571 / 2 = 0.7855 for the pan and 0.5 / 2 = 0.25 for the
  // tilt.
  EXPECT_NEAR(pan["z"].get<double>(), sin(0.7855), 1e-9);
  EXPECT_NEAR(pan["w"].get<double>(), cos(0.7855), 1e-9);
  EXPECT_NEAR(tilt["y"].get<double>(), -sin(0.25), 1e-9);
  EXPECT_NEAR(tilt["w"].get<double>(), cos(0.25), 1e-9);
  for (int i : {1, 2}) EXPECT_EQ(schemaMismatch(schemaOf(t, "/tf"), json::parse(out[static_cast<size_t>(i)].data)), "");
}

TEST(SensorLayout, RefusesWhatItCannotUseNamingTheKey) {
  // Every key is optional, so an empty object is taken. JSON that breaks off gets the same answer
  // as JSON that is not an object, and a key inside a section is named with its path, as in
  // "sonar.angle". 257 is the first count past the range, and 1.5 is a number but not an integer.
  struct Case {
    const char *text;
    const char *error;  // nullptr: taken
  } cases[] = {
      {R"({})", nullptr},
      {R"({"frame": "base", "sonar": {"count": 8, "stepDeg": 45.0, "noEcho": -1}, "camera": {"yawDeg": 180}})",
       nullptr},
      {R"([1])", "expected a JSON object"},
      {R"({"sonar": {"count": 8)", "expected a JSON object"},
      {R"({"lidar": {}})", "unknown key \"lidar\""},
      {R"({"sonar": {"angle": 1}})", "unknown key \"sonar.angle\""},
      {R"({"sonar": {"count": 257}})", "\"sonar.count\" must be an integer 0 to 256"},
      {R"({"sonar": {"count": 1.5}})", "\"sonar.count\" must be an integer 0 to 256"},
      {R"({"camera": {"x": "far"}})", "\"camera.x\" must be a number"},
      {R"({"camera": 3})", "\"camera\" must be an object"},
      {R"({"frame": ""})", "\"frame\" must be a frame name"},
  };
  for (const Case &c : cases) {
    SensorLayout layout;
    std::string error;
    bool ok = roverd::parseSensorLayout(c.text, &layout, &error);
    EXPECT_EQ(ok, c.error == nullptr) << c.text;
    if (c.error != nullptr) {
      EXPECT_EQ(error, c.error) << c.text;
    }
  }
  SensorLayout layout;
  // The error pointer may be null when the caller does not want the reason.
  ASSERT_TRUE(roverd::parseSensorLayout(R"({"sonar": {"count": 8}, "camera": {"tiltLevel": 0}})", &layout, nullptr));
  EXPECT_EQ(layout.sonarCount, 8);
  EXPECT_EQ(layout.cameraTiltLevel, 0);
  EXPECT_EQ(layout.sonarStepDeg, 22.5);  // untouched keys keep their value
  std::string error;
  // A file that cannot be opened is reported as its path followed by the system's own text for the
  // error.
  EXPECT_FALSE(roverd::loadSensorLayout("/nonexistent/layout.json", &layout, &error));
  EXPECT_EQ(error, "/nonexistent/layout.json: No such file or directory");
}

TEST(ChannelTable, EventTimeIsTheTimeTheEventWasRead) {
  // Seconds become nanoseconds, from "time" or else from "since". The fractions .5 and .25 are
  // exact in binary, so the results can be compared without a tolerance.
  EXPECT_EQ(roverd::eventTimeNs({{"time", 1700000000.5}}, 9), 1700000000500000000ull);
  EXPECT_EQ(roverd::eventTimeNs({{"since", 2.25}}, 9), 2250000000ull);
  // The second argument is the time to use when the event has none that serves: here none at all,
  // then a text, then a negative number.
  EXPECT_EQ(roverd::eventTimeNs({{"pan", 1}}, 9), 9u);
  EXPECT_EQ(roverd::eventTimeNs({{"time", "soon"}}, 9), 9u);
  EXPECT_EQ(roverd::eventTimeNs({{"time", -1}}, 9), 9u);
}

// The core's own events on the simulated robot, each held against its
// channel's schema: the line, the camera, the counters, a sonar report,
// a reply, and a deadman stop.
TEST(ChannelTable, EventsOfARunningCoreMatchTheirSchemas) {
  // The simulator sends four kinds of report in turn, so 100 a second gives a sonar report about
  // every 40 ms. The set is declared before the core and so outlives it, keeping the paths below
  // in place while the core has them open.
  roverd::SimSet sims(100, sim::Ports{});
  roverd::CoreOptions o;
  o.line.path = sims.linePath();
  o.cameraPath = sims.cameraPath();
  o.beaconPath = sims.beaconPath();
  o.deadmanMs = 100;
  std::string error;
  auto core = roverd::RobotCore::open(o, &error);
  ASSERT_NE(core, nullptr) << error;
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, std::vector<ChannelMessage>> seen;
  ChannelTable t;
  // Subscribing comes before start(), so that the events of the first moments are recorded too.
  core->subscribe([&](const std::string &topic, const json &event) {
    std::vector<ChannelMessage> out;
    t.messagesFor(topic, event, roverd::eventTimeNs(event, 1), &out);
    std::lock_guard<std::mutex> lock(mu);
    // Messages are filed under their channel's topic, not the event's, so one sonar report lands
    // under both its own channel and /sonar/scan.
    for (ChannelMessage &m : out) seen[t.channels()[static_cast<size_t>(m.channel)].topic].push_back(m);
    cv.notify_all();
  });
  core->start();
  json stop = {{"device", "motion"}, {"name", "setDirReq"},
               {"fields", {{"first", 0}, {"v1", 0}, {"v2", 0}, {"v3", 0}, {"last", 0}}}};
  roverd::CommandResult r = core->run(stop, "tester", 2000);
  EXPECT_EQ(r.status, 200) << r.body.dump();
  // The controller's line goes and comes back: two line events.
  EXPECT_EQ(sims.command({{"controller", "drop"}}).status, 200);
  {
    std::unique_lock<std::mutex> lock(mu);
    // The result is not checked here: /line/controller is also among the channels wanted below,
    // and a missing one is reported there by name.
    cv.wait_for(lock, std::chrono::seconds(30), [&] { return seen.count("/line/controller") > 0; });
  }
  EXPECT_EQ(sims.command({{"controller", "restore"}}).status, 200);
  std::vector<std::string> wanted = {"/line/controller", "/camera/position", "/stats", "/deadman",
                                     "/motion/setDirRpl", "/sonar/scan", "/tf"};
  {
    std::unique_lock<std::mutex> lock(mu);
    bool all = cv.wait_for(lock, std::chrono::seconds(30), [&] {
      for (const std::string &w : wanted)
        if (seen.count(w) == 0) return false;
      return true;
    });
    // Each missing channel is named before the ASSERT ends the test. A map's count() is 0 or 1 for
    // a key, however many messages are stored under it.
    for (const std::string &w : wanted) EXPECT_EQ(seen.count(w), 1u) << "never came: " << w;
    ASSERT_TRUE(all);
  }
  // The core has to be stopped first, since the loop below reads seen without taking the mutex.
  core->stop();
  // This covers every channel that received something, not just the wanted ones.
  for (const auto &[topic, messages] : seen) {
    json schema = schemaOf(t, topic);
    for (const ChannelMessage &m : messages) EXPECT_EQ(schemaMismatch(schema, json::parse(m.data)), "") << topic;
  }
}

}  // namespace
