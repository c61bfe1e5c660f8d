// The bridge against a real broker (started here) and a stand-in core:
// what it publishes, how commands and answers travel and are refused, the
// login, the ACL, TLS, the broker going away and coming back, and the
// deadman when a commander disappears.
#include "mqtt_bridge.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "broker.h"
#include "fake_core.h"

using nlohmann::json;
using roverd::CommandMessage;
using roverd::Inbound;

namespace {

// ---- memory-only parts ----

TEST(MqttTopics, EventsMapToTheRobotsTree) {
  // One row per event name. The two camera events share one retained topic, and a line state is
  // retained under its own name, while device messages and the deadman are passing events. A name
  // with too few or too many parts, an empty part or an MQTT wildcard gives no topic, since it
  // could not be published as a single place in the tree.
  struct Case {
    const char *event;
    const char *topic;  // "" = not forwarded
    bool retain;
  } cases[] = {
      {"motion/setDirRpl", "roverlink/r1/msg/motion/setDirRpl", false},
      {"sonar/sonarRpt", "roverlink/r1/msg/sonar/sonarRpt", false},
      {"line/controller", "roverlink/r1/line/controller", true},
      {"camera/position", "roverlink/r1/camera", true},
      {"camera", "roverlink/r1/camera", true},
      {"deadman", "roverlink/r1/deadman", false},
      {"stats", "", false},
      {"motion", "", false},
      {"motion/a/b", "", false},
      {"motion/+", "", false},
      {"mo#tion/x", "", false},
      {"/x", "", false},
      {"line/", "", false},
  };
  for (const Case &c : cases) {
    // The out-parameter starts as the opposite of what is expected, so a call that forgets to set
    // it fails the check below instead of passing by luck.
    bool retain = !c.retain;
    EXPECT_EQ(roverd::topicForEvent("r1", c.event, &retain), c.topic) << c.event;
    // For an event that is not forwarded the retain flag has no meaning, so it is left unchecked.
    if (*c.topic != '\0') {
      EXPECT_EQ(retain, c.retain) << c.event;
    }
  }
}

TEST(MqttTopics, TopicWords) {
  // 64 characters is the longest word accepted; the list of bad words below has one of 65 to fix
  // the limit from both sides.
  const std::string longest(64, 'x');
  for (const std::string &ok : {std::string("a"), std::string("robot-7"), std::string("R_2.b"),
                                longest}) {
    EXPECT_TRUE(roverd::validTopicWord(ok)) << ok;
  }
  // The word with a zero byte is built with its length, 5, because a plain C string would end at
  // "nul" and be a valid word. The last one is a single non-ASCII letter in two UTF-8 bytes.
  for (std::string bad : {std::string(""), std::string("a/b"), std::string("a+"),
                          std::string("#"), std::string("sp ace"), std::string(65, 'x'),
                          std::string("nul\0x", 5), std::string("\xc3\xa9")}) {
    EXPECT_FALSE(roverd::validTopicWord(bad)) << bad;
  }
}

// Builds a message as if the broker had delivered it on robot r1's command topic. The tests below
// parse it as "r1", so reply topics are judged against roverlink/r1/reply.
Inbound inbound(std::string payload, bool retain = false, std::string responseTopic = "") {
  Inbound in;
  in.topic = "roverlink/r1/cmd";
  in.payload = std::move(payload);
  in.retain = retain;
  in.responseTopic = std::move(responseTopic);
  return in;
}

TEST(MqttCommands, MalformedMessagesAreRefusedBeforeTheCore) {
  // The rows fix both the error text and how much of the message survives a refusal. An id that
  // was valid is kept even when a later field is refused, so the sender can match the answer; an
  // id that is missing or itself refused becomes null. The last row wraps a value of exactly
  // kMaxCommandBytes in 14 more bytes of JSON, so the whole payload is what counts against the
  // limit, not the value.
  struct Case {
    Inbound in;
    int status;
    const char *error;
    json id;  // the id the answer still carries
  } cases[] = {
      {inbound("drive!"), 400, "command: not JSON", nullptr},
      {inbound(""), 400, "command: not JSON", nullptr},
      {inbound("[1,2]"), 400, "command: not a JSON object", nullptr},
      {inbound("\"beacon\""), 400, "command: not a JSON object", nullptr},
      {inbound(R"({"id": {"a": 1}, "beacon": "f"})"), 400,
       "id: must be a string of up to 128 characters or an integer", nullptr},
      {inbound(R"({"id": 1.5, "beacon": "f"})"), 400,
       "id: must be a string of up to 128 characters or an integer", nullptr},
      {inbound(R"({"id": ")" + std::string(129, 'x') + R"(", "beacon": "f"})"), 400,
       "id: must be a string of up to 128 characters or an integer", nullptr},
      {inbound(R"({"id": 3, "wait": -1, "beacon": "f"})"), 400,
       "wait: must be milliseconds from 0 to 10000", 3},
      {inbound(R"({"id": "w", "wait": 10001, "beacon": "f"})"), 400,
       "wait: must be milliseconds from 0 to 10000", "w"},
      {inbound(R"({"wait": "10", "beacon": "f"})"), 400,
       "wait: must be milliseconds from 0 to 10000", nullptr},
      {inbound(R"({"client": "a/b", "beacon": "f"})"), 400,
       "client: must be 1 to 64 of A-Z a-z 0-9 _ - .", nullptr},
      {inbound(R"({"client": 5, "beacon": "f"})"), 400,
       "client: must be 1 to 64 of A-Z a-z 0-9 _ - .", nullptr},
      {inbound(R"({"id": 9, "beacon": "f"})", true), 400, "a retained command is not run", 9},
      {inbound(R"({"id": 9, "beacon": "f"})", false, "roverlink/r2/cmd"), 400,
       "responseTopic: must be roverlink/r1/reply or under it", 9},
      {inbound(R"({"beacon": "f"})", false, "roverlink/r1/reply/+"), 400,
       "responseTopic: must be roverlink/r1/reply or under it", nullptr},
      {inbound(R"({"beacon": "f"})", false, "roverlink/r1/replyx"), 400,
       "responseTopic: must be roverlink/r1/reply or under it", nullptr},
      {inbound(R"({"beacon": ")" + std::string(roverd::kMaxCommandBytes, 'f') + "\"}"), 413,
       "command over 65536 bytes", nullptr},
  };
  for (const Case &c : cases) {
    CommandMessage m = roverd::parseCommandMessage(c.in, "r1");
    EXPECT_EQ(m.status, c.status) << c.in.payload.substr(0, 80);
    EXPECT_EQ(m.error, c.error) << c.in.payload.substr(0, 80);
    EXPECT_EQ(m.id, c.id) << c.in.payload.substr(0, 80);
    // A refused message must leave no command behind, so that nothing is there to hand to the
    // core.
    EXPECT_TRUE(m.command.is_null()) << c.in.payload.substr(0, 80);
    // The refusal takes the same road back as a core's answer: a status and a body given to
    // answerFor, which puts the status into the JSON.
    json answer = roverd::answerFor(m, {m.status, {{"error", m.error}}});
    EXPECT_EQ(answer["status"], c.status);
    EXPECT_EQ(answer["error"], c.error);
  }
}

TEST(MqttCommands, TransportFieldsAreTakenOffAndTheRestGoesToTheCore) {
  // The expected command is what remains after id, wait and client are taken out. Without them the
  // client is "mqtt:anonymous", the wait is 1000 ms and the answer goes to the robot's plain reply
  // topic. The rows also use waits of 0 and 10000, the two ends of the accepted range.
  struct Case {
    Inbound in;
    json command;
    std::string client;
    int waitMs;
    std::string replyTopic;
    json id;
  } cases[] = {
      {inbound(R"({"device": "motion", "name": "setDirReq", "fields": {"first": 2}})"),
       {{"device", "motion"}, {"name", "setDirReq"}, {"fields", {{"first", 2}}}},
       "mqtt:anonymous", 1000, "roverlink/r1/reply", nullptr},
      {inbound(R"({"id": "q-1", "wait": 0, "client": "pad.3", "camera": "home"})"),
       {{"camera", "home"}}, "mqtt:pad.3", 0, "roverlink/r1/reply", "q-1"},
      {inbound(R"({"id": 77, "wait": 10000, "beacon": "f"})", false, "roverlink/r1/reply"),
       {{"beacon", "f"}}, "mqtt:anonymous", 10000, "roverlink/r1/reply", 77},
      {inbound(R"({"beacon": "f"})", false, "roverlink/r1/reply/pad/7"), {{"beacon", "f"}},
       "mqtt:anonymous", 1000, "roverlink/r1/reply/pad/7", nullptr},
      // What the core refuses (unknown device, bad fields) is the core's to say.
      {inbound(R"({"device": "nosuch"})"), {{"device", "nosuch"}}, "mqtt:anonymous", 1000,
       "roverlink/r1/reply", nullptr},
  };
  for (const Case &c : cases) {
    CommandMessage m = roverd::parseCommandMessage(c.in, "r1");
    // Status 200 here means only that the message parsed; whether the command makes sense has not
    // been asked yet, as the row with the unknown device shows.
    EXPECT_EQ(m.status, 200) << m.error;
    EXPECT_EQ(m.command, c.command) << c.in.payload;
    EXPECT_EQ(m.client, c.client) << c.in.payload;
    EXPECT_EQ(m.waitMs, c.waitMs) << c.in.payload;
    EXPECT_EQ(m.replyTopic, c.replyTopic) << c.in.payload;
    EXPECT_EQ(m.id, c.id) << c.in.payload;
  }
}

TEST(MqttCommands, AnswerCarriesStatusIdAndTheCoresBody) {
  CommandMessage m;
  m.id = "x";
  // The body carries an id of its own, 1, which must give way to the message's id "x". The null
  // reply must stay in the answer as null and not vanish.
  json a = roverd::answerFor(m, {504, {{"sent", {{"tag", 4}}}, {"reply", nullptr}, {"id", 1}}});
  EXPECT_EQ(a, json::parse(R"({"status": 504, "id": "x", "sent": {"tag": 4}, "reply": null})"));
  // With a null id the answer has no id field at all, and a body that is not an object, which has
  // no fields to merge, is placed under "body".
  m.id = nullptr;
  EXPECT_EQ(roverd::answerFor(m, {200, json::array({1})}),
            json::parse(R"({"status": 200, "body": [1]})"));
}

// ---- against a broker ----

class BridgeTest : public ::testing::Test {
 protected:
  // One broker serves the whole suite, as starting one for each test would be slow. Retained
  // messages therefore outlive the test that caused them, and a new subscriber may first be sent
  // the status an earlier bridge left. Without the needed tools no broker is made and the pointer
  // stays null.
  static void SetUpTestSuite() {
    if (!mqtttest::missingTools().empty()) return;
    broker_ = new mqtttest::Broker();
  }
  static void TearDownTestSuite() {
    delete broker_;
    broker_ = nullptr;
  }
  void SetUp() override {
    // The tools are checked before broker_ is used, because it is null when they are missing; the
    // skip returns from here and the test body does not run.
    std::string missing = mqtttest::missingTools();
    if (!missing.empty()) GTEST_SKIP() << missing;
    ASSERT_TRUE(broker_->running()) << broker_->log();
  }

  mqtttest::Broker &broker() { return *broker_; }

  // Options that work as they stand, so that each test changes just what it is about. The broker
  // user and the robot id are the same name, and statistics come five times a second so that tests
  // need not wait long for them.
  roverd::MqttOptions options(const std::string &robot = "robotA") {
    roverd::MqttOptions o;
    o.broker.urls = {broker_->url()};
    o.broker.user = robot;
    o.broker.passwordFile = broker_->passwordFile(robot);
    o.robotId = robot;
    o.statsPeriodS = 0.2;
    return o;
  }
  // Logs in under a user whose password the helper knows. A failed connection marks the test as
  // failed but still returns the client, so the caller goes on and the connack code is in the
  // output.
  std::unique_ptr<mqtttest::Client> client(const std::string &user, int protocol = 5,
                                           const std::string &clientId = "") {
    mqtttest::ClientOptions co;
    co.user = user;
    co.password = mqtttest::passwordOf(user);
    co.protocol = protocol;
    co.clientId = clientId;
    auto c = std::make_unique<mqtttest::Client>(broker_->port(), co);
    EXPECT_TRUE(c->connected()) << user << " connack " << c->connackCode();
    return c;
  }
  // For options that are expected to be accepted. The bridge is returned before it has necessarily
  // reached the broker, so tests follow this with online() where they need the connection. The
  // core is held by reference and must outlive the bridge, which is why tests declare it first.
  std::unique_ptr<roverd::MqttBridge> start(mqtttest::FakeCore &core,
                                            const roverd::MqttOptions &o) {
    std::string error;
    auto b = roverd::startMqtt(core, o, &error);
    EXPECT_TRUE(b) << error;
    return b;
  }
  // Looks for a status whose state is "online" and passes over others, such as the retained
  // "offline" that an earlier bridge left on the shared broker. The watcher must have subscribed
  // to the status topic beforehand.
  static bool online(mqtttest::Client &c, const std::string &robot, int timeoutMs = 15000) {
    return c.waitFor("roverlink/" + robot + "/status", nullptr, timeoutMs,
                     [](const mqtttest::Received &r) {
                       return json::parse(r.payload, nullptr, false).value("state", "") ==
                              "online";
                     });
  }

  static mqtttest::Broker *broker_;
};

mqtttest::Broker *BridgeTest::broker_ = nullptr;

TEST_F(BridgeTest, EveryEventIsPublishedAsJsonAndTheStatusIsRetained) {
  mqtttest::FakeCore core;
  // The watcher subscribes before the bridge starts, so the announcement made on connecting
  // reaches it.
  auto watcher = client("watcher");
  ASSERT_TRUE(watcher->subscribe("roverlink/robotA/#"));
  auto bridge = start(core, options());
  ASSERT_TRUE(online(*watcher, "robotA"));
  EXPECT_EQ(core.listeners(), 1u);

  // The announcement carries the line states and the camera of the moment.
  mqtttest::Received r;
  ASSERT_TRUE(watcher->waitFor("roverlink/robotA/line/controller", &r, 5000));
  EXPECT_EQ(json::parse(r.payload),
            json::parse(R"({"state": "up", "reason": "", "since": 1.5, "line": "controller"})"));
  ASSERT_TRUE(watcher->waitFor("roverlink/robotA/camera", &r, 5000));
  // This compares the text and not the parsed value: the JSON library writes object keys in sorted
  // order without spaces.
  EXPECT_EQ(r.payload, R"({"done":true,"pan":100,"tilt":-20})");

  json msg = json::parse(R"({"device": "motion", "name": "setDirRpl", "tag": 3,
      "time": 1766400000.125, "fields": {"retval": 0, "timeStamp": 3, "value": 2}})");
  // Three events of different kinds go in. The message must come out unchanged on its own topic,
  // the line state on its line topic, and the "stats" event on none, since the bridge publishes
  // statistics by its own clock.
  core.emit("motion/setDirRpl", msg);
  core.emit("stats", {{"packets", 1}});
  core.emit("line/beacon", {{"line", "beacon"}, {"state", "lost"}, {"reason", "end of file"}});
  ASSERT_TRUE(watcher->waitFor("roverlink/robotA/msg/motion/setDirRpl", &r, 5000));
  EXPECT_EQ(r.payload, msg.dump());
  ASSERT_TRUE(watcher->waitFor("roverlink/robotA/line/beacon", &r, 5000));
  EXPECT_EQ(json::parse(r.payload)["state"], "lost");

  // Counters and line states come periodically, with the bridge's own.
  ASSERT_TRUE(watcher->waitFor("roverlink/robotA/stats", &r, 5000));
  json stats = json::parse(r.payload);
  EXPECT_EQ(stats["robot"], "robotA");
  EXPECT_EQ(stats["stats"], json::parse(R"({"packets": 12})"));
  EXPECT_EQ(stats["lines"]["controller"]["state"], "up");
  EXPECT_EQ(stats["mqtt"]["connected"], true);
  // Nothing may have been dropped while the broker was there all along.
  EXPECT_EQ(stats["mqtt"]["dropped"], 0);

  // A watcher that comes later finds the status, the lines and the camera.
  auto late = client("watcher");
  ASSERT_TRUE(late->subscribe("roverlink/robotA/#"));
  ASSERT_TRUE(late->waitFor("roverlink/robotA/status", &r, 5000));
  EXPECT_TRUE(r.retain);
  json status = json::parse(r.payload);
  EXPECT_EQ(status["state"], "online");
  EXPECT_EQ(status["protocol"], "5");
  EXPECT_TRUE(late->waitFor("roverlink/robotA/line/beacon", &r, 5000));
  EXPECT_TRUE(r.retain);

  // A clean stop says offline, retained, and lets go of the core.
  bridge.reset();
  EXPECT_EQ(core.listeners(), 0u);
  // The watcher has already seen an "online" on this topic, so the wait names the state it wants.
  ASSERT_TRUE(watcher->waitFor("roverlink/robotA/status", &r, 5000,
                               [](const mqtttest::Received &m) {
                                 return json::parse(m.payload)["state"] == "offline";
                               }));
  json offline = json::parse(r.payload);
  ASSERT_TRUE(offline["time"].is_number()) << offline;
  // The time differs from run to run, so it is checked only for being a number no earlier than the
  // online one. It is then removed, and the remaining fields are compared exactly.
  EXPECT_GE(offline["time"].get<double>(), status["time"].get<double>());
  offline.erase("time");
  EXPECT_EQ(offline, json::parse(R"({"state": "offline", "robot": "robotA", "reason": "stopped"})"));
  EXPECT_TRUE(watcher->messages("roverlink/robotA/stats").size() >= 1u);
  for (const auto &m : watcher->messages("roverlink/robotA/msg/motion/setDirRpl")) {
    EXPECT_EQ(m.payload, msg.dump());
  }
}

TEST_F(BridgeTest, CommandsAreRunAndAnsweredWithTheirCorrelation) {
  mqtttest::FakeCore core;
  // The subscriptions come before the bridge starts and before the command is sent, so neither the
  // status nor the quick answer can be missed.
  auto commander = client("commander", 5, "pad1");
  ASSERT_TRUE(commander->subscribe("roverlink/robotA/reply/#"));
  ASSERT_TRUE(commander->subscribe("roverlink/robotA/status"));
  auto bridge = start(core, options());
  ASSERT_TRUE(online(*commander, "robotA"));

  // Correlation data is binary: these four bytes include a zero and 0xff, which is not valid
  // UTF-8. The length is given so that the string does not end at the zero, and the bytes must
  // come back exactly as sent.
  const std::string correlation("c\0\x01\xff", 4);
  ASSERT_EQ(commander->publish(
                "roverlink/robotA/cmd",
                R"({"device": "motion", "name": "setDirReq", "fields": {"first": 2, "v1": 1200},
                    "client": "pad1", "wait": 250})",
                1, false, "roverlink/robotA/reply/pad1", &correlation),
            0);
  // The command travels through the broker and runs on another thread of control, so the test
  // waits for the run before it reads the list.
  ASSERT_TRUE(core.waitRuns(1, 5000));
  auto runs = core.runs();
  EXPECT_EQ(runs[0].command,
            json::parse(R"({"device": "motion", "name": "setDirReq",
                            "fields": {"first": 2, "v1": 1200}})"));
  // The client field of the payload names the commander, here with the "mqtt:" prefix, and the
  // wait is passed on as a number. Neither is left in the command checked above.
  EXPECT_EQ(runs[0].client, "mqtt:pad1");
  EXPECT_EQ(runs[0].waitMs, 250);
  mqtttest::Received r;
  ASSERT_TRUE(commander->waitFor("roverlink/robotA/reply/pad1", &r, 5000));
  EXPECT_TRUE(r.hasCorrelation);
  EXPECT_EQ(r.correlation, correlation);
  // The answer is the core's body with the status added. It has no id, because the command carried
  // none; the correlation data does that work here.
  EXPECT_EQ(json::parse(r.payload),
            json::parse(R"({"status": 200, "sent": {"device": "motion", "name": "setDirReq",
                            "tag": 7}, "reply": null})"));
}

TEST_F(BridgeTest, WithoutResponseTopicTheAnswerGoesToReplyWithTheId) {
  // Both sides of the fallback: a 3.1.1 commander, and a bridge told to use 3.1.1.
  for (int bridgeProtocol : {5, 311}) {
    // Everything is made anew for each protocol. At the end of a pass the bridge is destroyed
    // before the core it listens to, and its clean stop leaves a retained "offline", so the next
    // pass cannot take the old bridge for the new one.
    mqtttest::FakeCore core;
    auto commander = client("commander", 311);
    ASSERT_TRUE(commander->subscribe("roverlink/robotA/reply"));
    ASSERT_TRUE(commander->subscribe("roverlink/robotA/status"));
    auto o = options();
    o.broker.protocol = bridgeProtocol;
    auto bridge = start(core, o);
    ASSERT_TRUE(online(*commander, "robotA"));
    // MQTT 3.1.1 has no response topic and no correlation data, so the id in the payload is all
    // that ties the answer to this command.
    ASSERT_EQ(commander->publish("roverlink/robotA/cmd", R"({"id": "q1", "beacon": "f"})"), 0);
    mqtttest::Received r;
    ASSERT_TRUE(commander->waitFor("roverlink/robotA/reply", &r, 5000)) << bridgeProtocol;
    json a = json::parse(r.payload);
    EXPECT_EQ(a["id"], "q1");
    EXPECT_EQ(a["status"], 200);
    EXPECT_FALSE(r.hasCorrelation);
    ASSERT_EQ(core.runs().size(), 1u);
    EXPECT_EQ(core.runs()[0].command, json::parse(R"({"beacon": "f"})"));
    ASSERT_TRUE(commander->waitFor("roverlink/robotA/status", &r, 5000,
                                   [](const mqtttest::Received &m) {
                                     return json::parse(m.payload)["state"] == "online";
                                   }));
    // The status names the protocol the bridge uses towards the broker, whatever the commander
    // speaks: this commander uses 3.1.1 in both passes.
    EXPECT_EQ(json::parse(r.payload)["protocol"], bridgeProtocol == 5 ? "5" : "3.1.1");
  }
}

TEST_F(BridgeTest, BadCommandMessagesAreAnsweredAndChangeNothing) {
  mqtttest::FakeCore core;
  auto commander = client("commander");
  ASSERT_TRUE(commander->subscribe("roverlink/robotA/reply"));
  ASSERT_TRUE(commander->subscribe("roverlink/robotA/status"));
  auto bridge = start(core, options());
  ASSERT_TRUE(online(*commander, "robotA"));
  // Each row is answered on robotA's plain reply topic. That includes the row asking for its
  // answer on robotB's command topic: a refused response topic is not used, or the answer would
  // turn into a command for another robot. The last row is one byte over the limit and holds only
  // spaces, so a 413 shows that size is judged before the JSON.
  struct Case {
    std::string payload;
    std::string responseTopic;
    int status;
  } cases[] = {
      {"forward!", "", 400},
      {"[]", "", 400},
      {R"({"id": 1, "wait": 99999, "beacon": "f"})", "", 400},
      {R"({"id": 2, "client": "../x", "beacon": "f"})", "", 400},
      {R"({"id": 3, "beacon": "f"})", "roverlink/robotB/cmd", 400},
      {std::string(roverd::kMaxCommandBytes + 1, ' '), "", 413},
  };
  for (const Case &c : cases) {
    // Old answers are dropped first, so the one received below belongs to this row.
    commander->clear();
    ASSERT_EQ(commander->publish("roverlink/robotA/cmd", c.payload, 1, false, c.responseTopic), 0);
    mqtttest::Received r;
    ASSERT_TRUE(commander->waitFor("roverlink/robotA/reply", &r, 5000)) << c.payload.substr(0, 60);
    json a = json::parse(r.payload);
    EXPECT_EQ(a["status"], c.status) << c.payload.substr(0, 60);
    EXPECT_TRUE(a["error"].is_string()) << r.payload;
  }
  // A retained command is kept by the broker: it must not run, neither
  // published while the bridge listens nor when the bridge (re)subscribes
  // (in either protocol).
  const json refusedRetained =
      json::parse(R"({"status": 400, "id": 5, "error": "a retained command is not run"})");
  commander->clear();
  // The last argument makes this a retained publication while the bridge is already subscribed.
  // The refusal shows that the bridge still sees it as retained.
  ASSERT_EQ(commander->publish("roverlink/robotA/cmd", R"({"id": 5, "beacon": "f"})", 1, true), 0);
  {
    mqtttest::Received r;
    ASSERT_TRUE(commander->waitFor("roverlink/robotA/reply", &r, 5000));
    EXPECT_EQ(json::parse(r.payload), refusedRetained);
  }
  // The retained command is still at the broker, and each new bridge subscribes to the topic that
  // holds it. Clearing the commander first makes sure the "online" awaited below comes from the
  // new bridge.
  for (int protocol : {5, 311}) {
    commander->clear();
    auto o = options();
    o.broker.protocol = protocol;
    // The old bridge is stopped before the new one starts. Assigning alone would run start()
    // first, and two bridges for robotA would be alive at once.
    bridge.reset();
    bridge = start(core, o);
    ASSERT_TRUE(online(*commander, "robotA"));
    // A 3.1.1 subscription cannot ask the broker to hold retained messages back, so the command
    // arrives and must be refused. For version 5 no answer is awaited here; the count of runs at
    // the end shows that it did not run there either.
    if (protocol == 311) {
      mqtttest::Received r;
      ASSERT_TRUE(commander->waitFor("roverlink/robotA/reply", &r, 5000));
      EXPECT_EQ(json::parse(r.payload), refusedRetained);
    }
  }
  // Publishing an empty retained message is MQTT's way to delete the stored one; the shared broker
  // would otherwise keep it for the tests that follow.
  ASSERT_EQ(commander->publish("roverlink/robotA/cmd", "", 1, true), 0);  // clears it
  ASSERT_EQ(commander->publish("roverlink/robotA/cmd", R"({"id": 6, "beacon": "g"})"), 0);
  ASSERT_TRUE(core.waitRuns(1, 5000));
  auto runs = core.runs();
  // The good command is the last one sent, so a bad one that had run would already be in the list.
  // Exactly one run, with beacon "g", shows that none did.
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].command, json::parse(R"({"beacon": "g"})"));
}

TEST_F(BridgeTest, TheBrokerChecksTheLogin) {
  // A password may come from a file or from the environment. The third row gives both, with a
  // wrong one in the environment, so it connects only if the file wins. The fourth logs robotA in
  // with robotB's password.
  struct Case {
    const char *what;
    std::string user;
    std::string passwordFile;  // "" = none
    const char *env;           // nullptr = unset
    bool connects;
  } cases[] = {
      {"password file", "robotA", broker().passwordFile("robotA"), nullptr, true},
      {"password from the environment", "robotA", "", "robotA-secret", true},
      {"the file wins over the environment", "robotA", broker().passwordFile("robotA"), "nope",
       true},
      {"wrong password", "robotA", broker().passwordFile("robotB"), nullptr, false},
      {"no login", "", "", nullptr, false},
  };
  auto watcher = client("watcher");
  ASSERT_TRUE(watcher->subscribe("roverlink/robotA/status"));
  for (const Case &c : cases) {
    // The variable is set or removed before the bridge starts, so that a row does not inherit the
    // value of the row before.
    if (c.env != nullptr) {
      setenv(roverd::kPasswordEnv, c.env, 1);
    } else {
      unsetenv(roverd::kPasswordEnv);
    }
    // An "online" left over from an earlier row would make a failed login look like a success.
    watcher->clear();
    mqtttest::FakeCore core;
    auto o = options();
    o.broker.user = c.user;
    o.broker.passwordFile = c.passwordFile;
    auto bridge = start(core, o);
    // A refused login is no start error: the bridge exists either way, and only its connection
    // shows whether the broker let it in.
    ASSERT_TRUE(bridge) << c.what;
    if (c.connects) {
      EXPECT_TRUE(online(*watcher, "robotA")) << c.what;
    } else {
      // Silence can only be shown by waiting, so the failing rows use two seconds in place of the
      // usual fifteen.
      EXPECT_FALSE(online(*watcher, "robotA", 2000)) << c.what;
      EXPECT_FALSE(bridge->connected()) << c.what;
    }
  }
  // The environment belongs to the whole process. A password left here would reach later tests,
  // such as the next one, which checks what happens when a password is set without a user.
  unsetenv(roverd::kPasswordEnv);
}

TEST_F(BridgeTest, OptionsThatCannotWorkAreRefusedAtStart) {
  // Each row spoils otherwise working options in one respect and gives the full error text. The
  // messages name the command line option concerned, so a change of wording or option name has to
  // be made here as well.
  struct Case {
    std::function<void(roverd::MqttOptions &)> change;
    const char *error;
  } cases[] = {
      {[](auto &o) { o.robotId = ""; }, "--robot-id: needed with --mqtt"},
      {[](auto &o) { o.robotId = "a/b"; },
       "--robot-id: 'a/b' must be 1 to 64 of A-Z a-z 0-9 _ - ."},
      {[](auto &o) { o.broker.urls = {"http://x:1"}; },
       "--mqtt: 'http://x:1' is not mqtt://HOST:PORT or mqtts://HOST:PORT"},
      {[](auto &o) { o.broker.urls = {"mqtt://u:pw@x:1"}; },
       "--mqtt: a login inside the URL is refused; use --mqtt-user and --mqtt-password-file"},
      // A mistyped scheme is no reason to print the password in the URL.
      {[](auto &o) { o.broker.urls = {"mqtt:/u:pw@x:1"}; },
       "--mqtt: a login inside the URL is refused; use --mqtt-user and --mqtt-password-file"},
      {[](auto &o) { o.broker.urls = {"mqtt://x:0"}; },
       "--mqtt: 'mqtt://x:0': the port must be a number from 1 to 65535"},
      {[](auto &o) { o.broker.urls = {"mqtt://x:70000"}; },
       "--mqtt: 'mqtt://x:70000': the port must be a number from 1 to 65535"},
      {[](auto &o) { o.broker.urls = {"mqtt://:1883"}; }, "--mqtt: 'mqtt://:1883' names no host"},
      {[](auto &o) { o.broker.passwordFile = "/nonexistent/pw"; },
       "--mqtt-password-file: cannot read '/nonexistent/pw': No such file or directory"},
      {[](auto &o) { o.broker.cafile = "/etc/hostname"; },
       "--mqtt-cafile, --mqtt-cert and --mqtt-key need an mqtts:// broker"},
      {[](auto &o) {
         o.broker.urls = {"mqtts://x"};
         o.broker.certfile = "/etc/hostname";
       },
       "--mqtt-cert and --mqtt-key go together"},
      {[](auto &o) { o.broker.user = ""; }, "a broker password is set but --mqtt-user is not"},
  };
  for (const Case &c : cases) {
    mqtttest::FakeCore core;
    auto o = options();
    c.change(o);
    // A fresh string for each row, so the text compared below comes from this start.
    std::string error;
    EXPECT_FALSE(roverd::startMqtt(core, o, &error));
    EXPECT_EQ(error, c.error);
    // A refused start must leave nothing registered with the core.
    EXPECT_EQ(core.listeners(), 0u);
  }
  mqtttest::FakeCore core;
  // With no broker URL the bridge is simply off: the result is null as for an error, but the text
  // is empty, which is how a caller tells the two apart. It starts as "x" to show that startMqtt
  // clears it. A robot id without a broker is a mistake again and gets a message.
  roverd::MqttOptions off;
  std::string error = "x";
  EXPECT_FALSE(roverd::startMqtt(core, off, &error));
  EXPECT_EQ(error, "");
  off.robotId = "r";
  EXPECT_FALSE(roverd::startMqtt(core, off, &error));
  EXPECT_EQ(error, "--robot-id: needs --mqtt");
}

TEST_F(BridgeTest, TheAclKeepsRobotsAndWatchersOffOtherCommands) {
  // Two robots on one broker, each with a core of its own, so that a command reaching the wrong
  // robot would show up in that core's runs.
  mqtttest::FakeCore coreA, coreB;
  auto watcher = client("watcher");
  ASSERT_TRUE(watcher->subscribe("roverlink/+/status"));
  auto a = start(coreA, options("robotA"));
  auto b = start(coreB, options("robotB"));
  ASSERT_TRUE(online(*watcher, "robotA"));
  ASSERT_TRUE(online(*watcher, "robotB"));

  // 135 is the MQTT 5 reason code "Not authorized" (0x87). The clients here use version 5, because
  // a 3.1.1 acknowledgement has no reason code and would hide the refusal.
  const int kNotAuthorized = 135;
  auto asRobotA = client("robotA");
  EXPECT_EQ(asRobotA->publish("roverlink/robotB/cmd", R"({"beacon": "f"})"), kNotAuthorized);
  // A robot may not declare another one offline either, which would mislead whoever watches the
  // status.
  EXPECT_EQ(asRobotA->publish("roverlink/robotB/status", R"({"state": "offline"})", 1, true),
            kNotAuthorized);
  EXPECT_EQ(watcher->publish("roverlink/robotA/cmd", R"({"beacon": "f"})"), kNotAuthorized);
  EXPECT_EQ(watcher->publish("roverlink/robotB/cmd", R"({"beacon": "f"})"), kNotAuthorized);
  auto commander = client("commander");
  // The commander may reach both robots. The refused attempts all said "f", while these say "g"
  // and "h", so the command that ran tells which publication it came from.
  EXPECT_EQ(commander->publish("roverlink/robotA/cmd", R"({"beacon": "g"})"), 0);
  EXPECT_EQ(commander->publish("roverlink/robotB/cmd", R"({"beacon": "h"})"), 0);
  ASSERT_TRUE(coreA.waitRuns(1, 5000));
  ASSERT_TRUE(coreB.waitRuns(1, 5000));
  // The refused commands were sent earlier, so one that had slipped through would make this two.
  ASSERT_EQ(coreA.runs().size(), 1u);
  ASSERT_EQ(coreB.runs().size(), 1u);
  EXPECT_EQ(coreA.runs()[0].command, json::parse(R"({"beacon": "g"})"));
  EXPECT_EQ(coreB.runs()[0].command, json::parse(R"({"beacon": "h"})"));
  // No "offline" for robotB may have reached the watcher, which confirms that the forged status
  // was stopped and not merely reported as refused.
  for (const auto &m : watcher->messages("roverlink/robotB/status")) {
    EXPECT_EQ(json::parse(m.payload)["state"], "online");
  }
}

TEST_F(BridgeTest, TlsChecksTheBrokerAndCanPresentAClientCertificate) {
  struct Case {
    const char *what;
    std::string url;
    std::string cafile;
    bool withCert;
    bool connects;
  } cases[] = {
      {"CA that signed the broker", broker().tlsUrl(), broker().file("ca.crt"), false, true},
      {"another CA", broker().tlsUrl(), broker().file("other-ca.crt"), false, false},
      {"the system's CAs", broker().tlsUrl(), "", false, false},
      {"name not in the certificate", "mqtts://127.0.0.1:" + std::to_string(broker().tlsPort()),
       broker().file("ca.crt"), false, false},
      {"client certificate", broker().certUrl(), broker().file("ca.crt"), true, true},
      {"client certificate missing", broker().certUrl(), broker().file("ca.crt"), false, false},
      {"plain client on the TLS port", "mqtt://127.0.0.1:" + std::to_string(broker().tlsPort()),
       "", false, false},
  };
  auto watcher = client("watcher");
  ASSERT_TRUE(watcher->subscribe("roverlink/robotA/status"));
  for (const Case &c : cases) {
    watcher->clear();
    mqtttest::FakeCore core;
    auto o = options();
    o.broker.urls = {c.url};
    o.broker.cafile = c.cafile;
    // Certificate and key are set together, as a start with only one of them is refused.
    if (c.withCert) {
      o.broker.certfile = broker().file("client.crt");
      o.broker.keyfile = broker().file("client.key");
    }
    auto bridge = start(core, o);
    // As with a wrong password, a failed handshake does not stop the bridge from being created; it
    // just does not come online.
    ASSERT_TRUE(bridge) << c.what;
    if (c.connects) {
      EXPECT_TRUE(online(*watcher, "robotA")) << c.what;
    } else {
      EXPECT_FALSE(online(*watcher, "robotA", 2000)) << c.what;
    }
  }
}

TEST_F(BridgeTest, ACommanderWhoseLastWillArrivesIsGone) {
  mqtttest::FakeCore core;
  auto bridge = start(core, options());
  auto watcher = client("watcher");
  ASSERT_TRUE(watcher->subscribe("roverlink/robotA/status"));
  ASSERT_TRUE(online(*watcher, "robotA"));
  // The commander is its own process, with a last will on its presence
  // topic; it is killed, as a crash or a lost network would take it.
  std::string log = broker().file("commander.log");
  pid_t pid = mqtttest::spawn(
      {"mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(broker().port()), "-V", "5", "-u",
       "commander", "-P", mqtttest::passwordOf("commander"), "-i", "pad9", "-t",
       "roverlink/robotA/status", "--will-topic", "roverlink/clients/pad9", "--will-payload",
       R"({"state": "offline"})"},
      log);
  // A pid of 0 or less must not get as far as the kill below, where it would address a whole group
  // of processes.
  ASSERT_GT(pid, 0);
  // It is connected once it prints the retained status.
  for (int i = 0; i < 500; ++i) {
    std::ifstream in(log);
    std::string line;
    if (std::getline(in, line) && line.find("online") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // This client has an id of its own, because a second connection as "pad9" would make the broker
  // close the first. The bridge knows the commander by the client field in the payload and joins
  // it with the presence topic roverlink/clients/pad9.
  auto commander = client("commander", 5, "pad9-cmd");
  ASSERT_EQ(commander->publish("roverlink/robotA/cmd",
                               R"({"client": "pad9", "device": "motion", "name": "setDirReq"})"),
            0);
  ASSERT_TRUE(core.waitRuns(1, 5000));
  EXPECT_EQ(core.runs()[0].client, "mqtt:pad9");
  // Nobody may be reported gone before the kill, so the report awaited below can only follow from
  // it.
  EXPECT_TRUE(core.gone().empty());
  // SIGKILL leaves no time for a DISCONNECT, which would make the broker discard the will. The
  // waitpid after it collects the ended process.
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  EXPECT_TRUE(core.waitGone("mqtt:pad9", 10000));
}

TEST_F(BridgeTest, ASilentCommanderIsGoneAndAnAliveOneIsNot) {
  mqtttest::FakeCore core;
  auto o = options();
  // One second of silence is enough to count as gone, which keeps the test short.
  o.clientTimeoutS = 1.0;
  auto bridge = start(core, o);
  auto watcher = client("watcher");
  ASSERT_TRUE(watcher->subscribe("roverlink/robotA/status"));
  ASSERT_TRUE(online(*watcher, "robotA"));
  auto alive = client("commander", 5, "alive");
  auto quiet = client("commander", 5, "quiet");
  // Both send one command first, since that is what makes them known to the bridge as commanders;
  // from here on only one of them is heard again.
  ASSERT_EQ(alive->publish("roverlink/robotA/cmd", R"({"client": "alive", "beacon": "f"})"), 0);
  ASSERT_EQ(quiet->publish("roverlink/robotA/cmd", R"({"client": "quiet", "beacon": "f"})"), 0);
  // The alive one says so ten times a second on its presence topic.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  bool quietGone = false;
  while (std::chrono::steady_clock::now() < until) {
    ASSERT_EQ(alive->publish("roverlink/clients/alive", R"({"state": "online"})", 0), 0);
    quietGone = quietGone || core.waitGone("mqtt:quiet", 100);
  }
  // On a slow machine the quiet one may be reported after the loop, so it gets further time here.
  // The check on "alive" that follows looks through everything reported so far.
  EXPECT_TRUE(quietGone || core.waitGone("mqtt:quiet", 10000));
  for (const std::string &g : core.gone()) EXPECT_NE(g, "mqtt:alive");
  // Another client cannot speak for it: the ACL lets each claim only its own presence.
  EXPECT_EQ(quiet->publish("roverlink/clients/alive", R"({"state": "offline"})"), 135);
  // Its presence messages have stopped, so now the timeout must catch it too. This shows that it
  // was spared by its messages and not overlooked.
  EXPECT_TRUE(core.waitGone("mqtt:alive", 10000));  // silent now
}

TEST_F(BridgeTest, TheBrokerGoingAwayBuffersBoundedAndComesBack) {
  // This test kills and restarts its broker, so it takes one of its own and leaves the shared one
  // alone. The password file comes from the same broker for that reason.
  mqtttest::Broker own;
  ASSERT_TRUE(own.running()) << own.log();
  mqtttest::FakeCore core;
  auto o = options();
  o.broker.urls = {own.url()};
  o.broker.passwordFile = own.passwordFile("robotA");
  // Half a second of buffer lets the test outlast it with a short sleep, and a reconnection delay
  // of at most two seconds keeps the return within the twenty allowed below.
  o.bufferSeconds = 0.5;
  o.broker.reconnectMaxS = 2;
  auto bridge = start(core, o);
  mqtttest::ClientOptions wo;
  wo.user = "watcher";
  wo.password = mqtttest::passwordOf("watcher");
  {
    // This first watcher only proves that the bridge was online; it goes out of scope before the
    // broker is killed.
    mqtttest::Client watcher(own.port(), wo);
    ASSERT_TRUE(watcher.subscribe("roverlink/robotA/#"));
    ASSERT_TRUE(online(watcher, "robotA"));
  }
  own.kill();
  // The bridge needs a moment to notice the loss, so it gets up to 50 looks of 50 ms, or 2.5
  // seconds. Events sent before that might be counted as published and spoil the numbers below.
  for (int i = 0; i < 50 && bridge->connected(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_FALSE(bridge->connected());
  auto sonar = [&](int seq) {
    core.emit("sonar/sonarRpt", {{"device", "sonar"}, {"name", "sonarRpt"}, {"seq", seq}});
  };
  // Reports 0 to 3 are sent at once; 4 to 7 follow after 700 ms, which is more than the 500 ms the
  // buffer spans. The first four are then too old and go, and the second four stay.
  for (int i = 0; i < 4; ++i) sonar(i);
  // The buffer spans half a second of telemetry: what came more than that
  // before the newest goes.
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  for (int i = 4; i < 8; ++i) sonar(i);
  core.emit("line/controller", {{"line", "controller"}, {"state", "lost"}});
  json c = bridge->counters();
  EXPECT_EQ(c["dropped"], 4);  // five kept: seq 4 to 7 and the line change
  // This second count stays 0: the four losses are put down to the broker's absence and not to a
  // queue that fell behind.
  EXPECT_EQ(c["droppedBehind"], 0);
  EXPECT_EQ(c["buffered"], 5);
  EXPECT_EQ(c["connected"], false);

  // The broker comes back without robotA's login until the watcher has
  // subscribed: the buffer is flushed on the bridge's reconnection, and a
  // watcher that subscribed after it would miss what was flushed.
  own.forbid("robotA");
  ASSERT_TRUE(own.start()) << own.log();
  mqtttest::Client watcher(own.port(), wo);
  ASSERT_TRUE(watcher.subscribe("roverlink/robotA/#"));
  own.allow("robotA");
  ASSERT_TRUE(online(watcher, "robotA", 20000));
  mqtttest::Received r;
  // Number 7 was sent last, so once it has arrived the others that were kept have arrived before
  // it and the list can be read.
  ASSERT_TRUE(watcher.waitFor("roverlink/robotA/msg/sonar/sonarRpt", &r, 5000,
                              [](const mqtttest::Received &m) {
                                return json::parse(m.payload)["seq"] == 7;
                              }));
  std::vector<int> seqs;
  for (const auto &m : watcher.messages("roverlink/robotA/msg/sonar/sonarRpt")) {
    seqs.push_back(json::parse(m.payload)["seq"].get<int>());
  }
  // The exact list shows that the buffered reports came once each, in their order, and that the
  // dropped ones did not return.
  EXPECT_EQ(seqs, (std::vector<int>{4, 5, 6, 7}));
  // The line state published on return is the core's current one.
  ASSERT_TRUE(watcher.waitFor("roverlink/robotA/line/controller", &r, 5000));
  EXPECT_EQ(json::parse(r.payload)["state"], "up");
  // Two connections: the first one and the return. The attempts refused while the login was
  // missing do not count.
  EXPECT_EQ(bridge->counters()["connects"], 2);
  EXPECT_EQ(bridge->counters()["buffered"], 0);
}

// A flood of commands, each refused and answered, while telemetry flows:
// the answers that do not fit their queue are dropped and counted as such;
// the telemetry is neither pushed out nor counted as lost to an outage.
TEST_F(BridgeTest, AFloodOfCommandsCostsAnswersNeverTelemetry) {
  mqtttest::FakeCore core;
  auto watcher = client("watcher");
  ASSERT_TRUE(watcher->subscribe("roverlink/robotA/status"));
  ASSERT_TRUE(watcher->subscribe("roverlink/robotA/msg/sonar/sonarRpt"));
  auto o = options();
  // Room for only four waiting answers makes it likely that the flood overruns the answer queue.
  o.answerLimit = 4;
  // A period of a minute keeps the periodic statistics out of the short flood.
  o.statsPeriodS = 60;
  auto bridge = start(core, o);
  ASSERT_TRUE(online(*watcher, "robotA"));
  auto commander = client("commander");
  constexpr int kCommands = 3000, kReports = 200;
  // The flood runs on a thread of its own so that commands and reports compete inside the bridge
  // at the same time. "not json" is refused by the parser, so each command costs an answer without
  // reaching the core.
  std::thread flood([&] {
    for (int i = 0; i < kCommands; ++i) commander->publish("roverlink/robotA/cmd", "not json", 0);
  });
  for (int i = 0; i < kReports; ++i) {
    core.emit("sonar/sonarRpt", {{"device", "sonar"}, {"name", "sonarRpt"}, {"seq", i}});
    // A pause of 1 ms after every tenth report, 20 in all, spreads the telemetry over the flood
    // instead of sending it in one burst.
    if (i % 10 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // All commands are sent before the counting starts, and the thread ends while the commander it
  // uses still exists.
  flood.join();
  json c;
  // The bridge may still be working through what the broker holds, so the counters are read for up
  // to ten seconds until every command is refused and nothing waits to be sent.
  for (int i = 0; i < 1000; ++i) {
    c = bridge->counters();
    if (c["refused"] == kCommands && c["buffered"] == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(c["refused"], kCommands) << c;
  ASSERT_EQ(c["buffered"], 0) << c;
  EXPECT_EQ(c["dropped"], 0) << c;
  EXPECT_EQ(c["droppedBehind"], 0) << c;
  // Every answer was either published or counted as dropped.
  EXPECT_EQ(c["published"].get<uint64_t>() + c["answersDropped"].get<uint64_t>(),
            static_cast<uint64_t>(kCommands + kReports))
      << c;
  // The bridge having sent everything does not mean that the watcher has received it, so the test
  // waits for the last report, number 199.
  ASSERT_TRUE(watcher->waitFor("roverlink/robotA/msg/sonar/sonarRpt", nullptr, 10000,
                               [](const mqtttest::Received &m) {
                                 return json::parse(m.payload)["seq"] == kReports - 1;
                               }));
  std::vector<int> seqs;
  for (const auto &m : watcher->messages("roverlink/robotA/msg/sonar/sonarRpt")) {
    seqs.push_back(json::parse(m.payload)["seq"].get<int>());
  }
  std::vector<int> all(kReports);
  for (int i = 0; i < kReports; ++i) all[static_cast<size_t>(i)] = i;
  // Comparing with the full run from 0 to 199 catches a lost report as well as a doubled one or a
  // change of order.
  EXPECT_EQ(seqs, all);
  // How many answers are dropped depends on the machine's speed, so the number is printed and not
  // checked.
  std::cout << "answers dropped in the flood: " << c["answersDropped"] << " of " << kCommands
            << "\n";
}

// However fast telemetry comes while the broker is away, the buffer holds at
// most its bytes: the newest that fit.
TEST(MqttBuffer, HoldsAtMostItsBytesWhileTheBrokerIsAway) {
  // This needs no broker, so it stands outside the fixture and runs even where the broker's tools
  // are missing.
  mqtttest::FakeCore core;
  roverd::MqttOptions o;
  o.broker.urls = {"mqtt://127.0.0.1:1"};  // nobody there
  o.robotId = "robotA";
  // The filler makes the message large beside its other fields, and the numbers 0 to 9 have one
  // digit each, so all ten messages are the same size and the one measured below stands for the
  // rest.
  auto event = [](int seq) {
    return json{{"device", "sonar"}, {"seq", seq}, {"filler", std::string(280, 'x')}};
  };
  // Each message is its topic and its JSON; room for three and a half.
  size_t one = std::string("roverlink/robotA/msg/sonar/sonarRpt").size() + event(0).dump().size();
  // Three messages take 3 of the 3.5 sizes allowed and a fourth would need 4, so three are kept.
  // The half leaves the result clear of the exact edge.
  o.bufferBytes = one * 7 / 2;
  std::string error;
  auto bridge = roverd::startMqtt(core, o, &error);
  // An address where nothing answers is no start error; the bridge starts and keeps what it is
  // given.
  ASSERT_TRUE(bridge) << error;
  for (int i = 0; i < 10; ++i) core.emit("sonar/sonarRpt", event(i));
  json c = bridge->counters();
  EXPECT_EQ(c["connected"], false);
  EXPECT_EQ(c["buffered"], 3);
  // Ten were sent and three fit, which leaves seven dropped. The counters are read straight after
  // the last emit, so the limit has to be applied as each message comes in and not at some later
  // clean-up.
  EXPECT_EQ(c["dropped"], 7);
  EXPECT_EQ(c["droppedBehind"], 0);
}

}  // namespace
