// A fleet past one broker, end to end: two site brokers bridged to a
// central one by mosquitto's own bridge (tests/fleet/topology.sh makes and
// runs them: TLS and a login per site on the bridges), real roverd --sim
// processes on the sites and roverfleet on the centre; brokers killed,
// restarted and given wrong bridge credentials while they run.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "broker.h"
#include "support/roverd_process.h"

using nlohmann::json;
using testsupport::Roverd;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kTopology = ROVERLINK_SOURCE_DIR "/tests/fleet/topology.sh";
const std::string kRoverfleet = ROVERLINK_BIN_DIR "/roverfleet";

double msSince(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// Polls until pred holds, at most timeoutMs.
bool eventually(int timeoutMs, const std::function<bool()> &pred) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (Clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return pred();
}

// Holds dir's owner lock for the life of this process, on a descriptor no
// child inherits: the brokers the topology starts in dir end with the
// process, however it ends. The descriptor, or -1.
int holdTopology(const std::string &dir) {
  int fd = open((dir + "/owner.lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0 && flock(fd, LOCK_EX) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Free ports for the topology's brokers, in the environment it reads.
void topologyPorts(int *centre, int *siteA, int *siteB) {
  *centre = mqtttest::free_port();
  int tls = mqtttest::free_port();
  *siteA = mqtttest::free_port();
  *siteB = mqtttest::free_port();
  setenv("CENTRE_PORT", std::to_string(*centre).c_str(), 1);
  setenv("CENTRE_TLS_PORT", std::to_string(tls).c_str(), 1);
  setenv("SITE_A_PORT", std::to_string(*siteA).c_str(), 1);
  setenv("SITE_B_PORT", std::to_string(*siteB).c_str(), 1);
}

class Sites : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string missing = mqtttest::missingTools();
    if (!missing.empty()) GTEST_SKIP() << missing;
    for (const std::string &p : {testsupport::kRoverdPath, kRoverfleet}) {
      if (access(p.c_str(), X_OK) != 0) GTEST_SKIP() << p << " is not built";
    }
    char tmpl[] = "/tmp/fleet-sites-XXXXXX";
    dir_ = mkdtemp(tmpl);
    owner_ = holdTopology(dir_);
    ASSERT_GE(owner_, 0) << dir_ << "/owner.lock: " << strerror(errno);
    topologyPorts(&centre_, &siteA_, &siteB_);
    ASSERT_EQ(topology({"up"}), 0) << mqtttest::readAll(file("setup.log"));
  }
  void TearDown() override {
    fleet_.reset();
    if (fleetPid_ > 0) {
      kill(fleetPid_, SIGKILL);
      waitpid(fleetPid_, nullptr, 0);
    }
    if (!dir_.empty()) {
      topology({"down"});
      mqtttest::run({"rm", "-rf", dir_});
    }
    if (owner_ >= 0) close(owner_);
  }

  std::string file(const std::string &name) const { return dir_ + "/" + name; }
  int topology(std::vector<std::string> args) {
    args.insert(args.begin() + 1, dir_);
    args.insert(args.begin(), kTopology);
    return mqtttest::run(args, file("setup.log"));
  }
  std::string password(const std::string &login) const {
    return mqtttest::readAll(file(login + ".password")).substr(0, 32);
  }
  std::string url(int port) const { return "mqtt://127.0.0.1:" + std::to_string(port); }
  // roverd for robot on the brokers at ports, in that order.
  std::unique_ptr<Roverd> robot(const std::string &id, const std::vector<int> &ports,
                                std::vector<std::string> extra = {}) {
    std::string urls;
    for (int p : ports) urls += (urls.empty() ? "" : ",") + url(p);
    std::vector<std::string> args = {"--mqtt", urls, "--robot-id", id, "--mqtt-user", id,
                                     "--mqtt-password-file", file(id + ".password"),
                                     "--mqtt-stats-period", "0.5"};
    args.insert(args.end(), extra.begin(), extra.end());
    return std::make_unique<Roverd>(testsupport::simOnLoopback(args));
  }
  std::unique_ptr<mqtttest::Client> client(int port, const std::string &user, int protocol = 5,
                                           const std::string &id = "") {
    mqtttest::ClientOptions o;
    o.user = user;
    o.password = password(user);
    o.protocol = protocol;
    o.clientId = id;
    auto c = std::make_unique<mqtttest::Client>(port, o);
    EXPECT_TRUE(c->connected()) << user << " on " << port;
    return c;
  }
  // roverfleet on the centre, answering for cut-off sites.
  void startFleet() {
    int port = mqtttest::free_port();
    fleetPid_ = mqtttest::spawn({kRoverfleet, "--mqtt", url(centre_), "--mqtt-user", "fleet",
                                 "--mqtt-password-file", file("fleet.password"), "--http",
                                 "127.0.0.1:" + std::to_string(port), "--answer-cut-off"},
                                file("roverfleet.log"));
    ASSERT_TRUE(mqtttest::waitListening(fleetPid_, port, 10000)) << mqtttest::readAll(file("roverfleet.log"));
    fleet_ = std::make_unique<httplib::Client>("127.0.0.1", port);
  }
  json fleetView() {
    auto res = fleet_->Get("/api/fleet");
    return res ? json::parse(res->body, nullptr, false) : json();
  }
  json robotInView(const std::string &id) {
    json v = fleetView();
    if (!v.is_object()) return nullptr;
    for (const json &r : v["robots"]) {
      if (r["id"] == id) return r;
    }
    return nullptr;
  }
  json siteInView(const std::string &name) {
    json v = fleetView();
    if (!v.is_object()) return nullptr;
    for (const json &s : v["sites"]) {
      if (s["name"] == name) return s;
    }
    return nullptr;
  }
  // Whether the fleet view shows robot id online on site, fresh.
  bool shownOn(const std::string &id, const std::string &site) {
    json r = robotInView(id);
    return r.is_object() && r["state"] == "online" && r.value("site", "") == site &&
           r["stale"] == false;
  }
  // A command from the centre and its answer, as a commander speaking
  // protocol (5: with a response topic and correlation data; 311: by id).
  json command(const std::string &robot, const json &cmd, int protocol, int timeoutMs,
               double *ms = nullptr) {
    auto c = client(centre_, "commander", protocol);
    std::string replyTopic = "roverlink/" + robot + "/reply" + (protocol == 5 ? "/cmdr" : "");
    EXPECT_TRUE(c->subscribe(replyTopic));
    static int serial = 0;
    std::string id = "c" + std::to_string(++serial);
    json body = cmd;
    body["id"] = id;
    std::string correlation = "corr-" + id;
    auto sent = Clock::now();
    c->publish("roverlink/" + robot + "/cmd", body.dump(), 1, false,
               protocol == 5 ? replyTopic : "", protocol == 5 ? &correlation : nullptr);
    mqtttest::Received r;
    bool got = c->waitFor(replyTopic, &r, timeoutMs, [&](const mqtttest::Received &m) {
      return json::parse(m.payload, nullptr, false).value("id", "") == id;
    });
    if (ms != nullptr) *ms = msSince(sent);
    if (!got) return nullptr;
    if (protocol == 5) {
      EXPECT_EQ(r.correlation, correlation);
    }
    return json::parse(r.payload);
  }

  std::string dir_;
  int owner_ = -1;
  int centre_ = 0, siteA_ = 0, siteB_ = 0;
  pid_t fleetPid_ = -1;
  std::unique_ptr<httplib::Client> fleet_;
};

TEST_F(Sites, TheCentreListsRobotsOfEverySiteAndItsCommandsReachThem) {
  auto a = robot("robotA", {siteA_});
  auto b = robot("robotB", {siteB_});
  startFleet();
  auto lineUp = [&](const std::string &id) {
    json r = robotInView(id);
    return r.is_object() && r["lines"].value("controller", json::object()).value("state", "") == "up";
  };
  ASSERT_TRUE(eventually(15000, [&] {
    return shownOn("robotA", "site-a") && shownOn("robotB", "site-b") && lineUp("robotA") &&
           lineUp("robotB");
  })) << fleetView().dump() << a->err() << b->err();
  EXPECT_EQ(siteInView("site-a")["bridge"], "up");
  EXPECT_EQ(siteInView("site-b")["bridge"], "up");

  // The bridges speak MQTT v5: the response topic and correlation data
  // cross them; a 3.1.1 commander gets its answer on the reply topic by id.
  for (int protocol : {5, 311}) {
    for (const std::string robotId : {"robotA", "robotB"}) {
      json answer = command(robotId, {{"beacon", "f"}}, protocol, 5000);
      ASSERT_TRUE(answer.is_object()) << robotId << " protocol " << protocol;
      EXPECT_EQ(answer["status"], 200) << answer;
      EXPECT_EQ(answer["sent"], json({{"beacon", "f"}}));
    }
  }
}

TEST_F(Sites, ARobotMovesToItsSecondBrokerWhenTheFirstDiesAndBack) {
  auto a = robot("robotA", {siteA_, siteB_}, {"--mqtt-failback", "1"});
  startFleet();
  ASSERT_TRUE(eventually(15000, [&] { return shownOn("robotA", "site-a"); }))
      << fleetView().dump() << a->err();
  auto watchB = client(siteB_, "watcher");
  ASSERT_TRUE(watchB->subscribe("roverlink/robotA/status"));

  auto killed = Clock::now();
  ASSERT_EQ(topology({"kill", "site-a"}), 0);
  mqtttest::Received st;
  ASSERT_TRUE(watchB->waitFor("roverlink/robotA/status", &st, 5000, [](const mqtttest::Received &m) {
    return json::parse(m.payload, nullptr, false).value("state", "") == "online";
  })) << a->err();
  double onSiteB = msSince(killed);
  ASSERT_TRUE(eventually(10000, [&] { return shownOn("robotA", "site-b"); }))
      << fleetView().dump() << a->err();
  double inView = msSince(killed);
  json status = json::parse(st.payload);
  EXPECT_EQ(status["broker"], "127.0.0.1:" + std::to_string(siteB_));
  printf("failover: online on the second broker %.0f ms after the first was killed, shown "
         "there by the centre's fleet view after %.0f ms\n",
         onSiteB, inView);
  // On its second broker: line states and camera again, commands from the
  // centre reach it.
  auto lateB = client(siteB_, "watcher");
  ASSERT_TRUE(lateB->subscribe("roverlink/robotA/#"));
  EXPECT_TRUE(lateB->waitFor("roverlink/robotA/line/controller", nullptr, 3000));
  EXPECT_TRUE(lateB->waitFor("roverlink/robotA/camera", nullptr, 3000));
  json answer = command("robotA", {{"beacon", "g"}}, 5, 5000);
  ASSERT_TRUE(answer.is_object());
  EXPECT_EQ(answer["status"], 200);

  // The first is back: it moves back, and is on one broker only.
  auto back = Clock::now();
  ASSERT_EQ(topology({"start", "site-a"}), 0);
  ASSERT_TRUE(eventually(10000, [&] { return shownOn("robotA", "site-a"); }))
      << fleetView().dump() << a->err();
  printf("failback: shown on the first broker again %.0f ms after it restarted (checks every "
         "1 s)\n",
         msSince(back));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  lateB->clear();
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  EXPECT_TRUE(lateB->messages("roverlink/robotA/msg/sonar/sonarRpt").empty())
      << "still publishing on the second broker";
  EXPECT_NE(a->err().find("moving back to it"), std::string::npos) << a->err();
}

TEST_F(Sites, ARobotWhoseOnlyBrokerDiesKeepsServingAndTheCentreAnswersForIt) {
  auto b = robot("robotB", {siteB_});
  startFleet();
  ASSERT_TRUE(eventually(15000, [&] { return shownOn("robotB", "site-b"); }))
      << fleetView().dump() << b->err();
  ASSERT_TRUE(b->listening()) << b->err();
  int http = b->port();

  ASSERT_EQ(topology({"kill", "site-b"}), 0);
  // The centre marks the site's bridge down and its robot stale, not offline.
  ASSERT_TRUE(eventually(10000, [&] { return siteInView("site-b")["bridge"] == "down"; }))
      << fleetView().dump();
  json r = robotInView("robotB");
  EXPECT_EQ(r["state"], "online");
  EXPECT_EQ(r["stale"], true);
  // A command for it is answered within its wait, by the centre.
  for (int protocol : {5, 311}) {
    double ms = 0;
    json answer = command("robotB", {{"beacon", "f"}, {"wait", 1000}}, protocol, 1000, &ms);
    ASSERT_TRUE(answer.is_object()) << "no answer within the wait, protocol " << protocol << "\n"
                                    << mqtttest::readAll(file("roverfleet.log"))
                                    << mqtttest::readAll(file("centre.log"));
    EXPECT_EQ(answer["status"], 503);
    EXPECT_EQ(answer["site"], "site-b");
    EXPECT_NE(answer["error"].get<std::string>().find("site-b"), std::string::npos) << answer;
    EXPECT_LT(ms, 1000);
    printf("cut off: a command from the centre (protocol %d) answered 503 after %.0f ms\n",
           protocol, ms);
  }
  // The robot itself keeps serving over HTTP.
  httplib::Client h("127.0.0.1", http);
  auto res = h.Get("/api/state");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);

  // Its broker back: it reconnects (1 s, doubling) and says so at the centre.
  auto watch = client(centre_, "watcher");
  ASSERT_TRUE(watch->subscribe("roverlink/robotB/status"));
  ASSERT_TRUE(watch->waitFor("roverlink/robotB/status", nullptr, 5000));
  watch->clear();
  ASSERT_EQ(topology({"start", "site-b"}), 0);
  EXPECT_TRUE(watch->waitFor("roverlink/robotB/status", nullptr, 20000)) << b->err();
  EXPECT_TRUE(eventually(5000, [&] { return shownOn("robotB", "site-b"); }))
      << fleetView().dump() << b->err();
  json answer = command("robotB", {{"beacon", "f"}}, 5, 5000);
  ASSERT_TRUE(answer.is_object());
  EXPECT_EQ(answer["status"], 200);
}

TEST_F(Sites, AfterTheCentreRestartsTheFleetViewIsCurrent) {
  auto a = robot("robotA", {siteA_});
  startFleet();
  ASSERT_TRUE(eventually(15000, [&] { return shownOn("robotA", "site-a"); }))
      << fleetView().dump() << a->err();
  ASSERT_TRUE(a->listening()) << a->err();
  int http = a->port();

  ASSERT_EQ(topology({"kill", "centre"}), 0);
  // Meanwhile the robot serves its site; its camera moves and its
  // controller line drops.
  httplib::Client h("127.0.0.1", http);
  httplib::Headers none;
  auto res = h.Post("/api/camera", R"({"camera": "panTilt", "pan": 300, "tilt": -200})",
                    "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200) << res->body;
  res = h.Post("/api/sim", R"({"controller": "drop"})", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200) << res->body;
  auto watchA = client(siteA_, "watcher");
  ASSERT_TRUE(watchA->subscribe("roverlink/robotA/line/controller"));
  ASSERT_TRUE(watchA->waitFor("roverlink/robotA/line/controller", nullptr, 5000,
                              [](const mqtttest::Received &m) {
                                return json::parse(m.payload, nullptr, false).value("state", "") ==
                                       "lost";
                              }));

  auto back = Clock::now();
  ASSERT_EQ(topology({"start", "centre"}), 0);
  ASSERT_TRUE(eventually(10000, [&] {
    json r = robotInView("robotA");
    return r.is_object() && r["lines"]["controller"]["state"] == "lost" &&
           r["camera"]["pan"] == 300 && r["stale"] == false;
  })) << fleetView().dump();
  printf("centre restart: the fleet view current %.0f ms after the centre returned\n",
         msSince(back));
  // What the centre retains is current too, for whoever comes later.
  auto late = client(centre_, "watcher");
  ASSERT_TRUE(late->subscribe("roverlink/robotA/line/controller"));
  mqtttest::Received r;
  ASSERT_TRUE(late->waitFor("roverlink/robotA/line/controller", &r, 5000));
  EXPECT_EQ(json::parse(r.payload)["state"], "lost");
}

TEST_F(Sites, TheCentreRefusesABridgeWithTheWrongPasswordAndTheSiteSaysWhy) {
  startFleet();
  // Both bridges up first: site-b's is checked at the end, unchanged.
  ASSERT_TRUE(eventually(10000, [&] {
    return siteInView("site-a")["bridge"] == "up" && siteInView("site-b")["bridge"] == "up";
  })) << fleetView().dump();
  {
    std::ofstream wrong(file("wrong.password"));
    wrong << "not-the-password\n";
  }
  ASSERT_EQ(topology({"bridge-password", "site-a", file("wrong.password")}), 0);
  ASSERT_EQ(topology({"stop", "site-a"}), 0);
  ASSERT_EQ(topology({"start", "site-a"}), 0);
  EXPECT_TRUE(eventually(10000, [&] { return siteInView("site-a")["bridge"] == "down"; }))
      << fleetView().dump();
  EXPECT_TRUE(eventually(10000, [&] {
    return mqtttest::readAll(file("site-a.log")).find("Connection Refused: Not authorized") != std::string::npos;
  })) << mqtttest::readAll(file("site-a.log"));
  EXPECT_EQ(siteInView("site-b")["bridge"], "up");
}

}  // namespace

// A process that starts the topology, holding its folder's lock as the
// fixture does, and is killed mid-run takes its brokers with it: nothing of
// its folder keeps running, nor holds a port.
TEST(SitesOwner, BrokersEndWithTheProcessThatStartedThem) {
  std::string missing = mqtttest::missingTools();
  if (!missing.empty()) GTEST_SKIP() << missing;
  char tmpl[] = "/tmp/fleet-owner-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  int centre = 0, siteA = 0, siteB = 0;
  topologyPorts(&centre, &siteA, &siteB);
  // The owner keeps the lock on descriptor 9, which the script does not
  // get, and then waits as sleep (the same process, the lock still held).
  const char *owner =
      "exec 9>>\"$1/owner.lock\" && flock 9 && \"$2\" up \"$1\" 9>&- 2>>\"$1/setup.log\" "
      "&& echo up && exec sleep 600";
  pid_t pid = mqtttest::spawn({"/bin/bash", "-c", owner, "owner", dir, kTopology}, dir + "/owner.log");
  ASSERT_GT(pid, 0);
  bool up = eventually(60000, [&] {
    return mqtttest::readAll(dir + "/owner.log") == "up\n" || !mqtttest::alive(pid);
  }) && mqtttest::alive(pid);

  std::vector<pid_t> left;
  for (const char *name : {"centre", "site-a", "site-b", "guard"})
    left.push_back(static_cast<pid_t>(atoi(mqtttest::readAll(dir + "/" + name + ".pid").c_str())));
  if (up) {
    for (pid_t p : left) EXPECT_TRUE(p > 0 && mqtttest::alive(p)) << p;
    EXPECT_TRUE(mqtttest::listensItself(left[0], centre));
    EXPECT_TRUE(mqtttest::listensItself(left[1], siteA));
    EXPECT_TRUE(mqtttest::listensItself(left[2], siteB));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  EXPECT_TRUE(up) << mqtttest::readAll(dir + "/setup.log");

  // The brokers and then the guard itself end.
  bool ended = eventually(15000, [&] {
    for (pid_t p : left) {
      if (p > 0 && mqtttest::alive(p)) return false;
    }
    return true;
  });
  EXPECT_TRUE(ended) << mqtttest::readAll(dir + "/guard.log");
  if (!ended) mqtttest::run({kTopology, "down", dir});
  mqtttest::run({"rm", "-rf", dir});
}
