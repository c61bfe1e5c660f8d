// roverd --sim on a broker, end to end: real roverd processes, a real
// mosquitto with a password file, an ACL and TLS, made by the tests.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "broker.h"
#include "support/roverd_process.h"

using nlohmann::json;

namespace {

using mqtttest::readAll;
using testsupport::Roverd;
using testsupport::simOnLoopback;

const std::string &kRoverd = testsupport::kRoverdPath;

// Each test gets a broker of its own, held by the fixture, so retained messages and connection
// counts never carry over from one test to the next. A test drives real roverd processes against
// it and judges them by what a separate client sees on the topics.
class RoverdMqtt : public ::testing::Test {
 protected:
  void SetUp() override {
    // Missing tools or an unbuilt roverd skip the test, while a broker that doesn't come up fails
    // it. Either way gtest leaves out the test body, so nothing there meets a null broker_.
    std::string missing = mqtttest::missingTools();
    if (!missing.empty()) GTEST_SKIP() << missing;
    if (access(kRoverd.c_str(), X_OK) != 0) GTEST_SKIP() << "roverd is not built (" << kRoverd << ")";
    broker_ = std::make_unique<mqtttest::Broker>();
    ASSERT_TRUE(broker_->running()) << broker_->log();
  }
  mqtttest::Broker &broker() { return *broker_; }
  // Arguments that log a robot in. The user defaults to the robot's own name; given apart, the two
  // disagree on purpose: login("robotB", "robotA") claims the id robotB with robotA's user and
  // password file.
  std::vector<std::string> login(const std::string &robot, const std::string &user = "") {
    std::string u = user.empty() ? robot : user;
    return {"--mqtt", broker_->url(), "--robot-id", robot, "--mqtt-user", u,
            "--mqtt-password-file", broker_->passwordFile(u)};
  }
  // Uses EXPECT, not ASSERT, because a fatal assertion can only return from a void function. A
  // failed connection is thus recorded and the unconnected client is still handed back.
  std::unique_ptr<mqtttest::Client> client(const std::string &user, const std::string &id = "") {
    mqtttest::ClientOptions co;
    co.user = user;
    co.password = mqtttest::passwordOf(user);
    co.clientId = id;
    auto c = std::make_unique<mqtttest::Client>(broker_->port(), co);
    EXPECT_TRUE(c->connected()) << user;
    return c;
  }
  // Builds the predicate for waitFor. It captures s by value, since the predicate is used after
  // this call has returned. An object without a "state" counts as "", so it matches none of the
  // states asked for here.
  static std::function<bool(const mqtttest::Received &)> state(const std::string &s) {
    return [s](const mqtttest::Received &r) {
      return json::parse(r.payload, nullptr, false).value("state", "") == s;
    };
  }

  std::unique_ptr<mqtttest::Broker> broker_;
};

TEST_F(RoverdMqtt, PublishesItsRobotAndRunsCommandsFromTheBroker) {
  auto watcher = client("watcher");
  // Subscribed before roverd starts, so that its first messages can't go by unseen.
  ASSERT_TRUE(watcher->subscribe("roverlink/robotA/#"));
  auto args = login("robotA");
  args.insert(args.end(), {"--mqtt-page-url", "http://127.0.0.1:9/robotA"});
  Roverd roverd(simOnLoopback(args));
  mqtttest::Received r;
  // The other waits start from this one: once the robot says it is online, its login has worked
  // and its reports can be expected.
  ASSERT_TRUE(watcher->waitFor("roverlink/robotA/status", &r, 15000, state("online")))
      << roverd.err();
  json status = json::parse(r.payload);
  EXPECT_EQ(status["robot"], "robotA");
  EXPECT_EQ(status["page"], "http://127.0.0.1:9/robotA");

  // The simulated controller's reports, as the description names them.
  ASSERT_TRUE(watcher->waitFor("roverlink/robotA/msg/sonar/sonarRpt", &r, 10000)) << roverd.err();
  json sonar = json::parse(r.payload);
  EXPECT_EQ(sonar["device"], "sonar");
  EXPECT_EQ(sonar["name"], "sonarRpt");
  ASSERT_TRUE(sonar["fields"]["readings"].is_array());
  EXPECT_EQ(sonar["fields"]["readings"].size(), 16u);
  ASSERT_TRUE(watcher->waitFor("roverlink/robotA/stats", &r, 10000));
  json stats = json::parse(r.payload);
  EXPECT_EQ(stats["lines"]["controller"]["state"], "up");
  EXPECT_EQ(stats["mqtt"]["connected"], true);
  ASSERT_TRUE(watcher->waitFor("roverlink/robotA/line/controller", &r, 10000));
  EXPECT_EQ(json::parse(r.payload)["state"], "up");
  {
    auto late = client("watcher");  // the line state waits for whoever comes later
    ASSERT_TRUE(late->subscribe("roverlink/robotA/line/controller"));
    ASSERT_TRUE(late->waitFor("roverlink/robotA/line/controller", &r, 5000));
    // A broker sets the retain flag on a stored message it hands to a new subscription, not on one
    // it forwards live to an ordinary subscriber. The flag therefore shows that this state was
    // kept, which the first watcher, subscribed all along, couldn't tell.
    EXPECT_TRUE(r.retain);
    ASSERT_TRUE(late->subscribe("roverlink/robotA/camera"));
    ASSERT_TRUE(late->waitFor("roverlink/robotA/camera", &r, 5000));
    EXPECT_TRUE(r.retain);
    EXPECT_TRUE(json::parse(r.payload).contains("pan")) << r.payload;
  }

  // A request with a response topic: the controller's reply comes back, correlated.
  auto commander = client("commander", "pad1");
  ASSERT_TRUE(commander->subscribe("roverlink/robotA/reply/#"));
  const std::string corr = "req-1";
  // This request names a reply topic and correlation data of its own. The later commands give
  // neither, and their answers come on the plain roverlink/robotA/reply.
  ASSERT_EQ(commander->publish("roverlink/robotA/cmd",
                               R"({"device": "motion", "name": "setDirReq", "client": "pad1",
                                   "fields": {"first": 2, "v1": 1200, "v2": 0, "v3": 0, "last": 1}})",
                               1, false, "roverlink/robotA/reply/pad1", &corr),
            0);
  ASSERT_TRUE(commander->waitFor("roverlink/robotA/reply/pad1", &r, 10000)) << roverd.err();
  EXPECT_EQ(r.correlation, corr);
  json answer = json::parse(r.payload);
  EXPECT_EQ(answer["status"], 200) << r.payload;
  EXPECT_EQ(answer["sent"]["name"], "setDirReq") << r.payload;
  EXPECT_EQ(answer["reply"]["name"], "setDirRpl") << r.payload;
  // The request's "first" was 2 and the controller's reply is expected to carry 2 as its value,
  // which ties the answer to what was sent and not just to the message's name.
  EXPECT_EQ(answer["reply"]["fields"]["value"], 2) << r.payload;

  // Camera commands and command bytes travel the same way.
  ASSERT_TRUE(commander->subscribe("roverlink/robotA/reply"));
  for (const char *command : {R"({"id": "cam", "camera": "panTilt", "pan": 1000, "tilt": 300})",
                              R"({"id": "byte", "beacon": "f"})"}) {
    ASSERT_EQ(commander->publish("roverlink/robotA/cmd", command), 0);
    std::string id = json::parse(command)["id"];
    // Answers without a topic of their own share this one, so the id sent with the command picks
    // out its answer from those of the commands before it.
    ASSERT_TRUE(commander->waitFor("roverlink/robotA/reply", &r, 10000,
                                   [&](const mqtttest::Received &m) {
                                     return json::parse(m.payload).value("id", "") == id;
                                   }))
        << command;
    EXPECT_EQ(json::parse(r.payload)["status"], 200) << r.payload;
  }

  // What the core refuses comes back as it does over HTTP, and runs nothing.
  struct Case {
    // Both refusal codes appear: 404 for a device or camera command that doesn't exist, 400 for a
    // known one with a bad value, such as first 999 or a wait of "soon".
    const char *command;
    int status;
  } cases[] = {
      {R"({"id": "a", "device": "nosuch", "name": "x"})", 404},
      {R"({"id": "b", "device": "motion", "name": "setDirReq", "fields": {"first": 999}})", 400},
      {R"({"id": "c", "camera": "sideways"})", 404},
      {R"({"id": "d", "wait": "soon", "beacon": "f"})", 400},
  };
  for (const Case &c : cases) {
    ASSERT_EQ(commander->publish("roverlink/robotA/cmd", c.command), 0);
    std::string id = json::parse(c.command)["id"];
    ASSERT_TRUE(commander->waitFor("roverlink/robotA/reply", &r, 10000,
                                   [&](const mqtttest::Received &m) {
                                     return json::parse(m.payload).value("id", "") == id;
                                   }))
        << c.command;
    json a = json::parse(r.payload);
    EXPECT_EQ(a["status"], c.status) << c.command << " -> " << r.payload;
    EXPECT_TRUE(a["error"].is_string()) << r.payload;
  }

  // The password is on no command line and in no log.
  std::string cmdline = readAll("/proc/" + std::to_string(roverd.pid()) + "/cmdline");
  // Checked while roverd still runs, as /proc has no command line for a process that is gone.
  // Arguments there are separated by NUL bytes, which std::string's find doesn't stop at.
  EXPECT_EQ(cmdline.find(mqtttest::passwordOf("robotA")), std::string::npos);

  // A clean stop exits with 0 and publishes its own offline status with the reason "stopped". The
  // last will, tested below, has no reason, so the two can be told apart.
  EXPECT_EQ(roverd.stop(SIGTERM), 0);
  ASSERT_TRUE(watcher->waitFor("roverlink/robotA/status", &r, 10000, state("offline")));
  EXPECT_EQ(json::parse(r.payload)["reason"], "stopped");
  // Read after the stop, so that the closing count of published messages is in it too.
  std::string log = roverd.err();
  EXPECT_EQ(log.find(mqtttest::passwordOf("robotA")), std::string::npos) << log;
  // The count published varies from run to run, but the drops must be exactly 0: the comma and
  // space before the 0 keep "10 dropped" from matching.
  EXPECT_TRUE(std::regex_search(log, std::regex("roverd: mqtt: \\d+ published, 0 dropped"))) << log;
}

TEST_F(RoverdMqtt, ItsLastWillSaysOfflineWhenItDies) {
  auto watcher = client("watcher");
  ASSERT_TRUE(watcher->subscribe("roverlink/robotA/status"));
  Roverd roverd(simOnLoopback(login("robotA")));
  mqtttest::Received r;
  ASSERT_TRUE(watcher->waitFor("roverlink/robotA/status", &r, 15000, state("online")))
      << roverd.err();
  // Kept from the live status, because its time is what the will has to repeat.
  json online = json::parse(r.payload);
  // SIGKILL can't be caught, so roverd sends no farewell of its own and the offline status can
  // only be the will the broker holds for it.
  roverd.stop(SIGKILL);
  ASSERT_TRUE(watcher->waitFor("roverlink/robotA/status", &r, 10000, state("offline")));
  // The will carries the time its connection began, the online status's.
  json will = json::parse(r.payload);
  ASSERT_TRUE(online["time"].is_number()) << online;
  // Compares the whole object, so an extra field, such as the "reason" of a clean stop, fails as
  // well.
  EXPECT_EQ(will, json({{"state", "offline"}, {"robot", "robotA"}, {"time", online["time"]}}));
  // and it stays, for whoever looks later
  auto late = client("watcher");
  ASSERT_TRUE(late->subscribe("roverlink/robotA/status"));
  ASSERT_TRUE(late->waitFor("roverlink/robotA/status", &r, 5000));
  EXPECT_TRUE(r.retain);
  EXPECT_EQ(json::parse(r.payload)["state"], "offline");
}

TEST_F(RoverdMqtt, TheDeadmanStopsTheRobotWhenItsCommanderDies) {
  auto watcher = client("watcher");
  ASSERT_TRUE(watcher->subscribe("roverlink/robotA/#"));
  // The core's own silence deadman is far away: only the last will can fire it.
  auto args = login("robotA");
  // 60000 ms is far beyond the 10 s waits below, so a deadman event seen within them doesn't come
  // from silence.
  args.insert(args.end(), {"--deadman-ms", "60000", "--mqtt-client-timeout", "0"});
  Roverd roverd(simOnLoopback(args));
  ASSERT_TRUE(watcher->waitFor("roverlink/robotA/status", nullptr, 15000, state("online")))
      << roverd.err();
  std::string log = broker().file("pad7.log");
  // The commander's pad is a process of its own so that it can be killed outright. A client closed
  // in the ordinary way sends a DISCONNECT, on which the broker discards the will.
  pid_t pad = mqtttest::spawn(
      {"mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(broker().port()), "-V", "5", "-u",
       "commander", "-P", mqtttest::passwordOf("commander"), "-i", "pad7", "-t",
       "roverlink/robotA/status", "--will-topic", "roverlink/clients/pad7", "--will-payload",
       R"({"state": "offline"})"},
      log);
  // Waits up to 500 times 20 ms, 10 s, for the robot's status to reach the pad's log. Once it is
  // there the pad is connected, and the broker holds its will.
  for (int i = 0; i < 500 && readAll(log).find("online") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The command goes out on another connection, but its "client" field says pad7. The robot has to
  // link the command to the will by that name, not by the connection that carried it.
  auto commander = client("commander", "pad7-cmd");
  ASSERT_EQ(commander->publish("roverlink/robotA/cmd",
                               R"({"device": "motion", "name": "setDirReq", "client": "pad7",
                                   "fields": {"first": 1, "v1": 500, "v2": 0, "v3": 0, "last": 0}})"),
            0);
  mqtttest::Received r;
  // The controller's reply shows that the motion command was carried out before the pad dies;
  // without it there would be nothing for the deadman to stop.
  ASSERT_TRUE(watcher->waitFor("roverlink/robotA/msg/motion/setDirRpl", &r, 10000)) << roverd.err();
  // No event yet, so the one awaited below follows from the kill.
  EXPECT_TRUE(watcher->messages("roverlink/robotA/deadman").empty());
  kill(pad, SIGKILL);
  // Reaps the killed child, which would otherwise stay a zombie until the test program ends.
  waitpid(pad, nullptr, 0);
  ASSERT_TRUE(watcher->waitFor("roverlink/robotA/deadman", &r, 10000)) << roverd.err();
  json event = json::parse(r.payload);
  EXPECT_EQ(event["client"], "mqtt:pad7");
  EXPECT_EQ(event["reason"], "client gone");
  EXPECT_EQ(event["sent"], true);
}

TEST_F(RoverdMqtt, KeepsServingWhileTheBrokerIsAwayAndComesBack) {
  auto args = login("robotA");
  Roverd roverd(simOnLoopback(args));
  ASSERT_TRUE(roverd.listening()) << roverd.err();
  int http = roverd.port();
  {
    // Makes sure the first connection was made before the broker goes, which the count of two
    // connects below relies on. The scope closes this watcher before the broker is killed.
    auto watcher = client("watcher");
    ASSERT_TRUE(watcher->subscribe("roverlink/robotA/status"));
    ASSERT_TRUE(watcher->waitFor("roverlink/robotA/status", nullptr, 15000, state("online")));
  }
  broker().kill();
  // The robot is served as before.
  httplib::Client api("127.0.0.1", http);
  // Leaves roverd without a broker long enough for reports to pile up, and for a stall in its HTTP
  // side to show.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  auto res = api.Get("/api/state");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(json::parse(res->body)["lines"]["controller"]["state"], "up");

  // roverd keeps the URL it was started with, so the broker has to come back at the same address.
  ASSERT_TRUE(broker().start()) << broker().log();
  auto watcher = client("watcher");
  ASSERT_TRUE(watcher->subscribe("roverlink/robotA/#"));
  mqtttest::Received r;
  ASSERT_TRUE(watcher->waitFor("roverlink/robotA/status", &r, 30000, state("online")))
      << roverd.err();
  // Stats from after the return: connects is 2, the first connection plus one reconnection. The
  // message that matched is left in r for the check on drops.
  ASSERT_TRUE(watcher->waitFor("roverlink/robotA/stats", &r, 10000,
                               [](const mqtttest::Received &m) {
                                 json s = json::parse(m.payload);
                                 return s["mqtt"]["connects"] == 2;
                               }));
  json s = json::parse(r.payload);
  // About 1.5 s of reports waited in the buffer (far below its bound) and went out.
  EXPECT_EQ(s["mqtt"]["dropped"], 0);
  EXPECT_TRUE(watcher->waitFor("roverlink/robotA/msg/sonar/sonarRpt", nullptr, 10000));
  EXPECT_EQ(roverd.stop(SIGTERM), 0);
  EXPECT_NE(roverd.err().find("connection lost"), std::string::npos) << roverd.err();
}

TEST_F(RoverdMqtt, TheAclKeepsARobotToItsOwnTopics) {
  // robotA's login with robotB's name: the broker takes none of it.
  auto watcher = client("watcher");
  // The + stands for one topic level, so this one subscription would show a status under either
  // robot's name.
  ASSERT_TRUE(watcher->subscribe("roverlink/+/status"));
  Roverd impostor(simOnLoopback(login("robotB", "robotA")));
  Roverd real(simOnLoopback(login("robotA")));
  // The real robot's status comes first: it proves that the broker, the login and the watcher
  // work, so the silence about robotB below means a refusal and not a dead setup.
  ASSERT_TRUE(watcher->waitFor("roverlink/robotA/status", nullptr, 15000, state("online")));
  EXPECT_FALSE(watcher->waitFor("roverlink/robotB/status", nullptr, 2000));
}

TEST_F(RoverdMqtt, ConnectsOverTlsWithAClientCertificateAndThePasswordFromTheEnvironment) {
  auto watcher = client("watcher");
  ASSERT_TRUE(watcher->subscribe("roverlink/robotA/status"));
  // No password file is given here: the password comes only through the environment, the second
  // argument. The watcher connects through port() and roverd through certUrl(), so the status also
  // shows that both lead to the same broker.
  Roverd roverd(simOnLoopback({"--mqtt", broker().certUrl(), "--robot-id", "robotA", "--mqtt-user",
                               "robotA", "--mqtt-cafile", broker().file("ca.crt"), "--mqtt-cert",
                               broker().file("client.crt"), "--mqtt-key",
                               broker().file("client.key")}),
                {{"ROVERD_MQTT_PASSWORD", mqtttest::passwordOf("robotA")}});
  mqtttest::Received r;
  ASSERT_TRUE(watcher->waitFor("roverlink/robotA/status", &r, 15000, state("online")))
      << roverd.err();
  EXPECT_NE(roverd.err().find("(TLS)"), std::string::npos) << roverd.err();
}

// Each case must end with exit status 2 and name its own cause. The first two are a pair: a robot
// id without a broker, and a broker without a robot id.
TEST_F(RoverdMqtt, RefusesOptionsThatCannotWork) {
  struct Case {
    std::vector<std::string> args;
    const char *says;
  } cases[] = {
      {{"--robot-id", "r1"}, "--robot-id: needs --mqtt"},
      {{"--mqtt", "mqtt://127.0.0.1:1"}, "--robot-id: needed with --mqtt"},
      {{"--mqtt", "mqtt://u:pw@127.0.0.1:1", "--robot-id", "r"}, "a login inside the URL is refused"},
      {{"--mqtt", "mqtt://127.0.0.1:1", "--robot-id", "r/1"}, "must be 1 to 64 of"},
      {{"--mqtt", "mqtt://127.0.0.1:1", "--robot-id", "r", "--mqtt-protocol", "4"}, "mqtt-protocol"},
  };
  for (const Case &c : cases) {
    std::vector<std::string> argv = {kRoverd, "--sim"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::string log = broker().file("usage.log");
    // Removed before each run, so a message left by the case before can't satisfy this one.
    unlink(log.c_str());
    EXPECT_EQ(mqtttest::run(argv, log), 2) << c.says;
    EXPECT_NE(readAll(log).find(c.says), std::string::npos) << readAll(log);
  }
}

// A secret given on the command line is refused by the option's name: the
// message is the same whatever the value, which is never printed.
TEST(SecretsOnTheCommandLine, AreRefusedWithoutEchoingThem) {
  // A plain TEST without the fixture: no broker is needed, so missing broker tools don't skip
  // these checks.
  const std::string kFleet = ROVERLINK_BIN_DIR "/roverfleet";
  const std::string token = "roverd: --token: a secret is never taken on the command line; use "
                            "--token-file FILE or ROVERD_TOKEN\n";
  // Starts at the colon because roverd and roverfleet give the same message after their own names,
  // which the cases put in front.
  const std::string password = ": --mqtt-password: a secret is never taken on the command "
                               "line; use --mqtt-password-file FILE or ROVERD_MQTT_PASSWORD\n";
  // Covers the value as a separate argument and joined with "=". One value begins with a dash, so
  // it could pass for another option, and must still not be printed.
  struct Case {
    std::string program;
    std::vector<std::string> args;
    std::string says;
  } cases[] = {
      {kRoverd, {"--sim", "--token", "hunter2-secret"}, token},
      {kRoverd, {"--sim", "--token=hunter2-secret"}, token},
      {kRoverd, {"--mqtt", "mqtt://127.0.0.1:1", "--mqtt-password", "hunter2-secret"},
       "roverd" + password},
      {kRoverd, {"--mqtt-password=hunter2-secret", "--robot-id", "r"}, "roverd" + password},
      {kRoverd, {"--mqtt-password", "-hunter2-secret"}, "roverd" + password},
      {kFleet, {"--mqtt", "mqtt://127.0.0.1:1", "--mqtt-password", "hunter2-secret"},
       "roverfleet" + password},
      {kFleet, {"--mqtt-password=hunter2-secret"}, "roverfleet" + password},
      // A login in a mistyped URL is refused before the URL is printed.
      {kRoverd, {"--mqtt", "mqtt:/u:hunter2-secret@x:1", "--robot-id", "r"},
       "roverd: --mqtt: a login inside the URL is refused; use --mqtt-user and "
       "--mqtt-password-file\n"},
  };
  // An array, not a pointer to a literal, because mkdtemp writes the directory's final name over
  // the X's.
  char dir[] = "/tmp/secret-args-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string log = std::string(dir) + "/usage.log";
  for (const Case &c : cases) {
    if (access(c.program.c_str(), X_OK) != 0) {
      // A program that isn't built is a failure here, not a skip, but the loop goes on so that the
      // other one is still checked.
      ADD_FAILURE() << c.program << " is not built";
      continue;
    }
    std::vector<std::string> argv = {c.program};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    unlink(log.c_str());
    EXPECT_EQ(mqtttest::run(argv, log), 2) << c.args[0];
    // The whole output has to match, newline included. A search for the message, as in the test
    // above, would miss a secret printed beside it.
    EXPECT_EQ(readAll(log), c.says) << c.args[0];
  }
  // The log goes first, since rmdir removes only an empty directory.
  unlink(log.c_str());
  rmdir(dir);
}

}  // namespace
