// The fleet view: what it keeps from the bridges' messages and what it
// ignores; and roverfleet against a broker with two bridged robots.
#include "fleet_view.h"

#include <signal.h>
#include <sys/wait.h>

#include <fstream>
#include <regex>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "broker.h"
#include "fake_core.h"
#include "mqtt_bridge.h"

using nlohmann::json;

namespace {

// Searches by id and returns a copy, or JSON null when the robot is not listed, so callers that
// expect a robot check is_object() or compare a field, which then reads as null and fails. snap
// must hold a "robots" array: the const operator[] does not add a missing key.
json robotOf(const json &snap, const std::string &id) {
  for (const json &r : snap["robots"]) {
    if (r["id"] == id) return r;
  }
  return nullptr;
}

// The last argument of feed is the arrival time, here 10 to 15, and it is what the view's times
// are checked against: since is 10, when r1's status came, and lastSeen is 14, when its stats
// came. r0's message at 15 leaves r1's lastSeen alone.
TEST(FleetView, KeepsStatusLinesSonarAndCountersPerRobot) {
  roverd::FleetView v;
  EXPECT_TRUE(v.feed("roverlink/r1/status",
                     R"({"state": "online", "robot": "r1", "page": "http://10.0.0.5:8080/"})", 10));
  // The line's since stays 3, from the payload, not the arrival time 11; the unknown key "extra"
  // is left out of the snapshot.
  EXPECT_TRUE(v.feed("roverlink/r1/line/controller",
                     R"({"state": "up", "reason": "", "since": 3, "extra": [1, 2]})", 11));
  // Ids 0 and 15 are the ends of the range. The entries with id 16, with a string id and with no
  // id are skipped one by one without refusing the message, so feed still returns true.
  EXPECT_TRUE(v.feed("roverlink/r1/msg/sonar/sonarRpt",
                     R"({"device": "sonar", "fields": {"readings": [{"id": 0, "value": 400},
                         {"id": 15, "value": 65535}, {"id": 16, "value": 1}, {"id": "3", "value": 2},
                         {"value": 5}]}})",
                     12));
  // A message with empty fields still counts: with the sonar report it makes the 2 in
  // r1["messages"]. Status, line, camera and stats topics do not add to that number.
  EXPECT_TRUE(v.feed("roverlink/r1/msg/motion/setDirRpl", R"({"fields": {}})", 12.5));
  EXPECT_TRUE(v.feed("roverlink/r1/camera", R"({"pan": 10, "tilt": -3, "done": true})", 13));
  // The lines inside a stats payload are merged with those from the line topics: beacon joins
  // controller under r1["lines"], without a since because none was given, and "lines" is gone from
  // the kept stats.
  EXPECT_TRUE(v.feed("roverlink/r1/stats",
                     R"({"stats": {"packets": 9}, "mqtt": {"dropped": 0},
                         "lines": {"beacon": {"state": "lost", "reason": "end of file"}}})",
                     14));
  // Fed last but expected first in the snapshot, which tells sorting by id from order of arrival.
  EXPECT_TRUE(v.feed("roverlink/r0/status", R"({"state": "offline", "robot": "r0"})", 15));
  json snap = v.snapshot();
  ASSERT_EQ(snap["robots"].size(), 2u);
  EXPECT_EQ(snap["robots"][0]["id"], "r0");  // sorted by id
  json r1 = robotOf(snap, "r1");
  EXPECT_EQ(r1["state"], "online");
  EXPECT_EQ(r1["page"], "http://10.0.0.5:8080/");
  EXPECT_EQ(r1["since"], 10);
  EXPECT_EQ(r1["lastSeen"], 14);
  EXPECT_EQ(r1["lines"], json::parse(R"({"controller": {"state": "up", "reason": "", "since": 3},
                                         "beacon": {"state": "lost", "reason": "end of file"}})"));
  // The sonar view has one slot per id, 16 in all, with null where no reading has come; here slots
  // 1 to 14 stay null.
  json sonar = json::array();
  for (int k = 0; k < 16; ++k) sonar.push_back(nullptr);
  sonar[0] = 400;
  sonar[15] = 65535;
  EXPECT_EQ(r1["sonar"], sonar);
  EXPECT_EQ(r1["camera"], json::parse(R"({"pan": 10, "tilt": -3})"));
  EXPECT_EQ(r1["stats"], json::parse(R"({"stats": {"packets": 9}, "mqtt": {"dropped": 0}})"));
  EXPECT_EQ(r1["messages"], 2);
  EXPECT_EQ(snap["ignored"], 0);
}

// Each case must make feed return false and add one to ignored. They cover a wrong prefix, a
// missing or unknown subtopic, the reserved name clients, bad characters in an id or line name,
// payloads that are not JSON objects, and bad states. The last one is valid JSON with a known
// state: what sets it apart is its length of more than 70000 bytes.
TEST(FleetView, IgnoresWhatItCannotRead) {
  struct Case {
    const char *topic;
    std::string payload;
  } cases[] = {
      {"other/r1/status", R"({"state": "online"})"},
      {"roverlink/r1", R"({"state": "online"})"},
      {"roverlink/clients/pad", R"({"state": "offline"})"},
      {"roverlink/bad id/status", R"({"state": "online"})"},
      {"roverlink/r1/status", "not json"},
      {"roverlink/r1/status", "[1]"},
      {"roverlink/r1/status", R"({"state": "rebooting"})"},
      {"roverlink/r1/status", R"({"state": 1})"},
      {"roverlink/r1/status", R"({"state": null, "page": 7})"},
      {"roverlink/r1/whatever", R"({})"},
      {"roverlink/r1/line/a+b", R"({"state": "up"})"},
      {"roverlink/r1/status", R"({"state": "online", "x": ")" + std::string(70000, 'x') + "\"}"},
  };
  roverd::FleetView v;
  for (const Case &c : cases) EXPECT_FALSE(v.feed(c.topic, c.payload, 1)) << c.topic;
  json snap = v.snapshot();
  EXPECT_EQ(snap["ignored"], std::size(cases));
  // An unknown topic of a robot still says the robot exists; nothing else is kept.
  for (const json &r : snap["robots"]) {
    // No robot may come from "other", "clients" or "bad id", so r1 is the one id allowed here, and
    // none of the refused status payloads may have changed its state from unknown.
    EXPECT_EQ(r["id"], "r1");
    EXPECT_EQ(r["state"], "unknown");
    EXPECT_EQ(r["lines"], json::object());
  }
  // Fields of the wrong type are read as unknown, not taken.
  EXPECT_TRUE(v.feed("roverlink/r1/line/controller", R"({"state": 5, "reason": [], "since": "x"})", 3));
  EXPECT_TRUE(v.feed("roverlink/r1/stats", R"({"lines": {"beacon": {"state": {}}}, "stats": 3})", 3));
  EXPECT_TRUE(v.feed("roverlink/r1/camera", R"({"pan": "left", "tilt": 3})", 3));
  json r1 = robotOf(v.snapshot(), "r1");
  EXPECT_EQ(r1["lines"], json::parse(R"({"controller": {"state": "unknown"},
                                         "beacon": {"state": "unknown"}})"));
  EXPECT_EQ(r1["camera"], json::parse(R"({"tilt": 3})"));
  EXPECT_EQ(r1["stats"], json::object());
  // A page link that is not http(s) is never kept.
  for (const char *page : {"javascript:alert(1)", "data:text/html,x", "//evil", "file:///etc"}) {
    // The status itself is fine, so what is checked is the page key alone, not the result of feed.
    v.feed("roverlink/r2/status", json({{"state", "online"}, {"page", page}}).dump(), 2);
    EXPECT_FALSE(robotOf(v.snapshot(), "r2").contains("page")) << page;
  }
}

// Two kinds of time meet here: "time" in the payload orders statuses of one robot, and feed's last
// argument is when they arrived. A robot's state comes from roverlink/ID/status, its site from the
// copy under sites/SITE/ID/status, and the bridge topic says with "1" or "0" whether that site is
// connected.
TEST(FleetView, KnowsEachRobotsSiteAndWhenItIsStale) {
  roverd::FleetView v;
  EXPECT_TRUE(v.feed("sites/site-a/bridge", "1", 1));
  EXPECT_TRUE(v.feed("sites/site-b/bridge", "1", 1));
  EXPECT_TRUE(v.feed("roverlink/r1/status", R"({"state": "online", "time": 100})", 2));
  EXPECT_TRUE(v.feed("sites/site-a/r1/status", R"({"state": "online", "time": 100})", 2));
  EXPECT_TRUE(v.feed("roverlink/r2/status", R"({"state": "online", "time": 100})", 2));
  EXPECT_TRUE(v.feed("sites/site-b/r2/status", R"({"state": "online", "time": 100})", 2));
  // The argument of snapshot is the current time, which staleness is judged by: 3 is one second
  // after r1 was last heard.
  json snap = v.snapshot(3);
  EXPECT_EQ(snap["sites"], json::parse(R"([{"name": "site-a", "bridge": "up", "since": 1},
                                           {"name": "site-b", "bridge": "up", "since": 1}])"));
  EXPECT_EQ(robotOf(snap, "r1")["site"], "site-a");
  EXPECT_EQ(robotOf(snap, "r1")["stale"], false);

  // r1 moves to site-b: its status there is newer; a copy from site-a that
  // comes later but is older (site-a's retained one) does not move it back.
  EXPECT_TRUE(v.feed("sites/site-b/r1/status", R"({"state": "online", "time": 200})", 4));
  // Returns true although nothing moves: an outdated status is understood and passed over, not
  // counted as ignored. Its time 100 loses to the 200 from site-b, although it arrives later, at 5
  // against 4.
  EXPECT_TRUE(v.feed("sites/site-a/r1/status", R"({"state": "online", "time": 100})", 5));
  EXPECT_EQ(robotOf(v.snapshot(5), "r1")["site"], "site-b");
  // The will of its connection to site-a, late: older than its status now.
  EXPECT_TRUE(v.feed("roverlink/r1/status", R"({"state": "online", "time": 200})", 4));
  EXPECT_TRUE(v.feed("roverlink/r1/status", R"({"state": "offline", "time": 100})", 6));
  EXPECT_EQ(robotOf(v.snapshot(6), "r1")["state"], "online");
  // Its own will, of the connection it is on, is taken.
  EXPECT_TRUE(v.feed("roverlink/r1/status", R"({"state": "offline", "time": 200})", 7));
  EXPECT_EQ(robotOf(v.snapshot(7), "r1")["state"], "offline");

  // site-b's bridge goes: its robots are stale, still online.
  EXPECT_TRUE(v.feed("sites/site-b/bridge", "0", 8));
  json r2 = robotOf(v.snapshot(8), "r2");
  EXPECT_EQ(r2["state"], "online");
  EXPECT_EQ(r2["stale"], true);
  std::string site;
  double since = 0;
  // cutOff answers whether the robot's site has lost its bridge, and fills in the site and the
  // time the bridge went: 8, not r2's last message at 2.
  EXPECT_TRUE(v.cutOff("r2", &site, &since));
  EXPECT_EQ(site, "site-b");
  EXPECT_EQ(since, 8);
  EXPECT_FALSE(v.cutOff("nobody", &site, &since));
  // The bridge returns and r2 is heard again, both at 9, before r2 counts as reachable and fresh.
  // The silence measured below starts from this 9.
  EXPECT_TRUE(v.feed("sites/site-b/bridge", "1", 9));
  EXPECT_TRUE(v.feed("roverlink/r2/stats", R"({"stats": {}})", 9));
  EXPECT_FALSE(v.cutOff("r2", &site, &since));
  EXPECT_EQ(robotOf(v.snapshot(9), "r2")["stale"], false);
  // Silent for longer than kStaleAfterS while online: stale too.
  EXPECT_EQ(robotOf(v.snapshot(9 + roverd::FleetView::kStaleAfterS - 1), "r2")["stale"], false);
  EXPECT_EQ(robotOf(v.snapshot(9 + roverd::FleetView::kStaleAfterS + 1), "r2")["stale"], true);

  // What it cannot read under sites/ is ignored.
  uint64_t ignored = v.snapshot()["ignored"];
  for (auto [topic, payload] : std::initializer_list<std::pair<const char *, const char *>>{
           {"sites/site-a/bridge", "up"},
           {"sites/bad site/bridge", "1"},
           {"sites/site-a", "1"},
           {"sites/site-a/r1/line/x", "{}"},
           {"sites/site-a/clients/status", R"({"time": 1})"},
           {"sites/site-a/r1/status", "not json"}}) {
    EXPECT_FALSE(v.feed(topic, payload, 10)) << topic;
  }
  EXPECT_EQ(v.snapshot()["ignored"], ignored + 6);
}

// Robots beyond the limit are refused, not swapped for older ones: with five ids too many, the
// size stops at kMaxRobots and ignored is 5. Eviction would leave ignored at 0.
TEST(FleetView, HoldsABoundedNumberOfRobots) {
  roverd::FleetView v;
  for (size_t i = 0; i < roverd::FleetView::kMaxRobots + 5; ++i) {
    v.feed("roverlink/r" + std::to_string(i) + "/status", R"({"state": "online"})", 1);
  }
  EXPECT_EQ(v.size(), roverd::FleetView::kMaxRobots);
  EXPECT_EQ(v.snapshot()["ignored"], 5);
}

// Runs the whole path: a FakeCore feeds an MqttBridge, which publishes to a real broker;
// roverfleet, a process of its own, reads from there and is asked over HTTP.
TEST(Roverfleet, ListsEveryRobotOnTheBrokerAndServesItsPage) {
  std::string missing = mqtttest::missingTools();
  if (!missing.empty()) GTEST_SKIP() << missing;
  mqtttest::Broker broker;
  ASSERT_TRUE(broker.running()) << broker.log();
  mqtttest::FakeCore coreA, coreB;
  // Declared after the broker and the cores, so the bridges are destroyed before them, also when
  // an ASSERT leaves the test early.
  std::vector<std::unique_ptr<roverd::MqttBridge>> bridges;
  for (auto [id, core] : {std::pair<const char *, mqtttest::FakeCore *>{"robotA", &coreA},
                          {"robotB", &coreB}}) {
    roverd::MqttOptions o;
    o.broker.urls = {broker.url()};
    o.broker.user = id;
    o.broker.passwordFile = broker.passwordFile(id);
    o.robotId = id;
    o.pageUrl = std::string("http://127.0.0.1:18080/") + id;
    // A short period, so that stats turn up well within the 10 s the polling loop below allows.
    o.statsPeriodS = 0.2;
    std::string error;
    bridges.push_back(roverd::startMqtt(*core, o, &error));
    ASSERT_TRUE(bridges.back()) << error;
  }
  int port = mqtttest::free_port();
  std::string log = broker.file("roverfleet.log");
  pid_t pid = mqtttest::spawn({ROVERLINK_BIN_DIR "/roverfleet", "--mqtt", broker.url(),
                               "--mqtt-user", "watcher", "--mqtt-password-file",
                               broker.passwordFile("watcher"), "--http",
                               "127.0.0.1:" + std::to_string(port)},
                              log);
  ASSERT_GT(pid, 0);
  // Must come before the first request: the loop below ends the test at once if a request gets no
  // answer.
  ASSERT_TRUE(mqtttest::waitListening(pid, port, 10000)) << mqtttest::readAll(log);
  httplib::Client http("127.0.0.1", port);
  // The extra braces around id and value make readings an array holding one object; the value 700
  // should then appear in slot 2.
  json sonar = {{"device", "sonar"},
                {"name", "sonarRpt"},
                {"fields", {{"readings", {{{"id", 2}, {"value", 700}}}}}}};
  json snap;
  // At most 200 rounds of 50 ms, about 10 s. The report is sent again in each round, so the test
  // need not know when roverfleet has subscribed. If time runs out the loop just ends, and the
  // checks below fail on the last snapshot.
  for (int i = 0; i < 200; ++i) {
    coreB.emit("sonar/sonarRpt", sonar);
    auto res = http.Get("/api/fleet");
    ASSERT_TRUE(res) << "roverfleet does not answer";
    snap = json::parse(res->body);
    json b = robotOf(snap, "robotB");
    // A key not there yet reads as null, whose size is 0 and which is no object, so an incomplete
    // view means another round, not an exception.
    if (snap["robots"].size() == 2 && b.is_object() && b["sonar"].size() == 16 &&
        b["stats"].is_object()) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(snap["connected"], true);
  json a = robotOf(snap, "robotA"), b = robotOf(snap, "robotB");
  ASSERT_TRUE(a.is_object()) << snap.dump();
  ASSERT_TRUE(b.is_object()) << snap.dump();
  EXPECT_EQ(a["state"], "online");
  EXPECT_EQ(a["page"], "http://127.0.0.1:18080/robotA");
  EXPECT_EQ(a["lines"]["controller"]["state"], "up");
  EXPECT_EQ(b["sonar"][2], 700);
  EXPECT_EQ(b["stats"]["stats"]["packets"], 12);

  // A robot that stops shows as offline.
  bridges[0].reset();
  for (int i = 0; i < 100 && robotOf(snap, "robotA")["state"] != "offline"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    snap = json::parse(http.Get("/api/fleet")->body);
  }
  EXPECT_EQ(robotOf(snap, "robotA")["state"], "offline");

  // The page and its script are what web/ holds.
  for (auto [path, file] : {std::pair<const char *, const char *>{"/", "fleet.html"},
                            {"/fleet.js", "fleet.js"}}) {
    auto res = http.Get(path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    std::ifstream in(std::string(ROVERLINK_SOURCE_DIR "/web/") + file);
    // The additional parentheses keep this a variable: without them it would declare a function.
    std::string want((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(res->body, want) << path;
  }
  EXPECT_EQ(http.Get("/nothing")->status, 404);
  // Only loopback Host names are answered (no DNS rebinding onto the fleet).
  std::string self = std::to_string(port);
  for (auto [hostHeader, status] : {std::pair<std::string, int>{"localhost:" + self, 200},
                                    {"127.0.0.1:" + self, 200},
                                    {"[::1]:" + self, 200},
                                    {"evil.example", 403},
                                    {"evil.example:" + self, 403},
                                    {"localhost:" + self + ".evil.example", 403}}) {
    auto res = http.Get("/api/fleet", {{"Host", hostHeader}});
    ASSERT_TRUE(res) << hostHeader;
    EXPECT_EQ(res->status, status) << hostHeader;
    if (status == 403) {
      // Compared with a dump of the same object, so the quotes around the host name are escaped
      // just as in the response.
      EXPECT_EQ(res->body, json({{"error", "Host \"" + hostHeader +
                                               "\" is not a loopback name: roverfleet answers only localhost"}})
                               .dump()) << hostHeader;
    }
  }

  // SIGTERM has to lead to an orderly exit: WIFEXITED is false for a process the signal itself
  // ended. Waiting for the end before reading the log makes sure the closing line is in it.
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::ifstream in(log);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // robotA, offline by now, still counts among the 2 robots seen. The number of messages depends
  // on timing, so any number will do.
  EXPECT_TRUE(std::regex_search(text, std::regex("roverfleet: Terminated; 2 robots seen, \\d+ messages")))
      << text;
}

// Each set of arguments must end roverfleet with exit code 2 and a message that contains says. No
// broker is started for this test, so the refusal has to come from the arguments themselves.
TEST(Roverfleet, RefusesBadUsage) {
  struct Case {
    std::vector<std::string> args;
    const char *says;
  } cases[] = {
      {{}, "--mqtt is required"},
      {{"--mqtt", "http://x"}, "is not mqtt://HOST:PORT or mqtts://HOST:PORT"},
      {{"--mqtt", "mqtt://127.0.0.1:1", "--http", "0.0.0.0:8090"},
       "the fleet page listens on loopback only"},
      {{"--mqtt", "mqtt://127.0.0.1:1", "--http", "nope"}, "expected ADDR:PORT"},
      {{"--mqtt", "mqtt://127.0.0.1:1", "--mqtt-password-file", "/nonexistent"},
       "cannot read '/nonexistent'"},
  };
  for (const Case &c : cases) {
    std::vector<std::string> argv = {ROVERLINK_BIN_DIR "/roverfleet"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    char tmpl[] = "/tmp/roverfleet-usage-XXXXXX";
    // mkstemp creates the file and writes its name into tmpl. The descriptor is not needed,
    // because the program's output goes to the file by name and is read back the same way.
    int fd = mkstemp(tmpl);
    close(fd);
    EXPECT_EQ(mqtttest::run(argv, tmpl), 2) << c.says;
    std::ifstream in(tmpl);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find(c.says), std::string::npos) << text;
    unlink(tmpl);
  }
}

}  // namespace
