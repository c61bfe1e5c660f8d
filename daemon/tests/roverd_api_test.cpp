// roverd's API through a real HTTP client, against roverd --sim started as a
// process: every endpoint, every error, the security rules, the deadman and
// the recording. What the simulators received is read back through
// GET /api/sim and compared byte for byte.
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>

#include "framer.h"
#include "mcap_reader.h"
#include "recording.h"
#include "roverd_http.h"
#include "ws_test_client.h"

namespace {

using namespace roverd_test;

const char kSetDir[] =
    R"({"device": "motion", "name": "setDirReq", "tag": 7,
        "fields": {"first": 2, "v1": 1, "v2": -1, "v3": 258, "last": 9}})";
const std::vector<uint8_t> kSetDirPayload = {0x02, 0x00, 0x00, 0x00, 0x01, 0xff, 0xff,
                                             0xff, 0xff, 0x00, 0x00, 0x01, 0x02, 0x09};

class RoverdSim : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    daemon_ = new Roverd(simArgs({"--deadman-ms", "0"}));
    ASSERT_TRUE(daemon_->listening()) << daemon_->err();
  }
  static void TearDownTestSuite() {
    delete daemon_;
    daemon_ = nullptr;
  }
  static Roverd *daemon_;
};
Roverd *RoverdSim::daemon_ = nullptr;

TEST_F(RoverdSim, PageAndDescriptionAreServed) {
  auto page = daemon_->client().Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->get_header_value("Content-Type").find("text/html"), std::string::npos);
  EXPECT_NE(page->body.find("<html"), std::string::npos);

  json d = getJson(*daemon_, "/api/describe");
  ASSERT_TRUE(d.contains("devices")) << d;
  std::map<std::string, json> devices;
  for (const auto &dev : d["devices"]) devices[dev["name"]] = dev;
  for (const char *name : {"motion", "joystick", "sonar", "dio", "system"})
    EXPECT_TRUE(devices.count(name)) << name;
  json setDir;
  for (const auto &m : devices["motion"]["requests"])
    if (m["name"] == "setDirReq") setDir = m;
  ASSERT_FALSE(setDir.is_null());
  EXPECT_EQ(setDir["opcode"], 7);
  EXPECT_EQ(setDir["kind"], "request");
  EXPECT_EQ(setDir["fields"].size(), 5u);
  EXPECT_EQ(devices["motion"]["port"], 1);
  EXPECT_EQ(d["camera"].dump(), R"({"panMax":1780,"panMin":-1780,"tiltMax":1600,"tiltMin":-534})");
}

// Every page file of web/ (the page's modules included, wherever they sit)
// comes back byte for byte with its media type: a module served as anything
// but JavaScript is not run by a browser. The index answers "/" too; the
// page's tests are not served.
TEST_F(RoverdSim, EveryPageFileIsServedByteForByteWithItsType) {
  const std::map<std::string, std::string> types = {{".html", "text/html; charset=utf-8"},
                                                    {".js", "text/javascript; charset=utf-8"},
                                                    {".css", "text/css; charset=utf-8"}};
  const std::filesystem::path web = ROVERLINK_SOURCE_DIR "/web";
  httplib::Client c = daemon_->client();
  auto expectServed = [&](const std::string &path, const std::filesystem::path &file) {
    std::ifstream in(file, std::ios::binary);
    std::string want((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto res = c.Get(path.c_str());
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 200) << path;
    EXPECT_EQ(res->get_header_value("Content-Type"), types.at(file.extension().string())) << path;
    EXPECT_EQ(res->body, want) << path;
  };
  std::set<std::string> seen;
  for (const auto &e : std::filesystem::recursive_directory_iterator(web)) {
    std::string rel = std::filesystem::relative(e.path(), web).generic_string();
    if (!e.is_regular_file() || !types.count(e.path().extension().string()) || rel.rfind("tests/", 0) == 0)
      continue;
    expectServed("/" + rel, e.path());
    seen.insert(rel);
  }
  EXPECT_TRUE(seen.count("index.html") && seen.count("app.js")) << "web/ holds the page";
  expectServed("/", web / "index.html");
  auto test = c.Get("/tests/conftest.py");
  ASSERT_TRUE(test);
  EXPECT_EQ(test->status, 404);
}

TEST_F(RoverdSim, StateHoldsReportsLinesAndCounters) {
  json s;
  // Everything below comes in its own time (the camera's position after its
  // start-up frames, the first counters event): wait for all of it, with a
  // bound that holds under sanitizers on two busy cores.
  ASSERT_TRUE(eventually(
      [&] {
        s = getJson(*daemon_, "/api/state");
        return s.is_object() && s["messages"].contains("sonar/sonarRpt") &&
               s["messages"].contains("motion/systemRpt") &&
               s["lines"]["camera"]["state"] == "up" && s["lines"]["beacon"]["state"] == "up" &&
               s["camera"].contains("pan") && s["stats"]["link"]["packetsAccepted"].is_number() &&
               s["stats"]["link"]["packetsAccepted"].get<uint64_t>() > 0;
      },
      30000))
      << s.dump();
  json sonar = s["messages"]["sonar/sonarRpt"];
  EXPECT_EQ(sonar["device"], "sonar");
  ASSERT_TRUE(sonar["fields"].is_object());
  json readings;
  for (auto &[k, v] : sonar["fields"].items())
    if (v.is_array()) readings = v;
  ASSERT_EQ(readings.size(), 16u) << sonar;
  EXPECT_EQ(readings[0], (json{{"id", 0}, {"value", 400}}));
  EXPECT_EQ(readings[15], (json{{"id", 15}, {"value", 65535}}));
  EXPECT_EQ(s["lines"]["controller"]["state"], "up");
  EXPECT_EQ(s["lines"]["camera"]["state"], "up");
  EXPECT_EQ(s["lines"]["beacon"]["state"], "up");
  EXPECT_GT(s["stats"]["link"]["packetsAccepted"].get<uint64_t>(), 0u);
  // Every counter the link keeps, by its own name, and no other.
  std::set<std::string> counters, shown;
  int count = 0;
  const PktCounterInfo *counter = pktCounters(&count);
  for (int i = 0; i < count; ++i) counters.insert(counter[i].name);
  for (const auto &[name, value] : s["stats"]["link"].items()) shown.insert(name);
  EXPECT_EQ(shown, counters);
  EXPECT_TRUE(s["stats"]["link"]["flushFailures"].is_number_unsigned());
  EXPECT_TRUE(s["camera"].contains("pan"));
}

TEST_F(RoverdSim, RequestReachesTheControllerByteExactAndReturnsItsReply) {
  Answer a = post(*daemon_, "/api/request", kSetDir);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body["sent"], (json{{"device", "motion"}, {"name", "setDirReq"}, {"tag", 7}}));
  ASSERT_TRUE(a.body["reply"].is_object()) << a.body;
  EXPECT_EQ(a.body["reply"]["name"], "setDirRpl");
  EXPECT_EQ(a.body["reply"]["tag"], 7);
  EXPECT_EQ(a.body["reply"]["fields"]["retval"], 0);
  EXPECT_EQ(a.body["reply"]["fields"]["value"], 2);
  std::vector<std::string> got = simRequests(*daemon_);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back(), frameHex(1, 7, 7, kSetDirPayload));

  // Without a tag roverd picks one from 1 to 255 and says which.
  a = post(*daemon_, "/api/request?wait=0", R"({"device": "motion", "name": "brakeSetReq"})");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_TRUE(a.body["reply"].is_null());
  int tag = a.body["sent"]["tag"];
  EXPECT_GE(tag, 1);
  EXPECT_LE(tag, 255);
  ASSERT_TRUE(eventually([&] {
    return simRequests(*daemon_).back() == frameHex(1, static_cast<uint8_t>(tag), 11, {});
  }));
}

TEST_F(RoverdSim, StreamCarriesMessagesStatsAndReplies) {
  std::string text = readStream(*daemon_, [](const std::string &t) {
    return t.find("event: message") != std::string::npos &&
           t.find("event: stats") != std::string::npos;
  });
  ASSERT_NE(text.find("event: message\ndata: {"), std::string::npos) << text.substr(0, 500);
  ASSERT_NE(text.find("event: stats\ndata: {"), std::string::npos);
  size_t at = text.find("event: message\ndata: ");
  size_t end = text.find('\n', at + 21);
  json m = json::parse(text.substr(at + 21, end - at - 21), nullptr, false);
  ASSERT_TRUE(m.is_object());
  for (const char *k : {"device", "name", "tag", "time", "fields"}) EXPECT_TRUE(m.contains(k)) << k;
}

TEST_F(RoverdSim, CameraAndCommandBytesReachTheirDevices) {
  Answer a = post(*daemon_, "/api/camera", R"({"camera": "home"})");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body["sent"]["camera"], "home");
  EXPECT_TRUE(eventually([&] {
    json s = getJson(*daemon_, "/api/sim");
    for (const auto &f : s["camera"]["frames"])
      if (f == "ff 30 30 00 57 ef") return true;
    return false;
  }));

  a = post(*daemon_, "/api/camera", R"({"camera": "panTilt", "pan": 1000, "tilt": 3000})");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body["sent"], (json{{"camera", "panTilt"}, {"pan", 1000}, {"tilt", 3000}}));
  EXPECT_TRUE(eventually([&] {
    json s = getJson(*daemon_, "/api/sim");
    for (const auto &f : s["camera"]["frames"])
      if (f.get<std::string>().rfind("ff 30 30 00 62 ", 0) == 0 && f.get<std::string>().size() == 41)
        return true;
    return false;
  }));

  a = post(*daemon_, "/api/beacon", R"({"beacon": "f"})");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body["sent"], (json{{"beacon", "f"}}));
  EXPECT_TRUE(eventually([&] {
    json s = getJson(*daemon_, "/api/sim");
    return s["beacon"]["text"].get<std::string>().find('f') != std::string::npos;
  }));
  EXPECT_GE(getJson(*daemon_, "/api/sim")["beacon"]["byteCount"].get<int>(), 1);
}

// Every refusal: its status, a JSON error naming what was wrong, and
// nothing sent to the controller.
TEST_F(RoverdSim, BadInputIsRefusedWithAClearErrorAndSendsNothing) {
  struct Case {
    const char *path;
    std::string body;
    const char *type;
    int status;
    const char *error;  // part of the error text
  };
  const std::vector<Case> cases = {
      {"/api/request", "{\"device\": ", "application/json", 400, "malformed JSON"},
      {"/api/request", "[1, 2]", "application/json", 400, "\"device\""},
      {"/api/request", R"({"device": "arm", "name": "x"})", "application/json", 404,
       "unknown device \"arm\""},
      {"/api/request", R"({"device": "motion", "name": "flyReq"})", "application/json", 404,
       "unknown request \"flyReq\""},
      {"/api/request", R"({"device": "motion", "name": "setDirReq", "fields": {"first": 2}})",
       "application/json", 400, "missing field \"v1\""},
      {"/api/request",
       R"({"device": "motion", "name": "setDirReq", "fields": {"first": 256, "v1": 0, "v2": 0, "v3": 0, "last": 0}})",
       "application/json", 400, "field \"first\" must be an integer 0 to 255"},
      {"/api/request",
       R"({"device": "motion", "name": "setDirReq", "fields": {"first": 1, "v1": 2147483648, "v2": 0, "v3": 0, "last": 0}})",
       "application/json", 400, "field \"v1\" must be an integer"},
      {"/api/request",
       R"({"device": "motion", "name": "setDirReq", "fields": {"first": 1.5, "v1": 0, "v2": 0, "v3": 0, "last": 0}})",
       "application/json", 400, "field \"first\""},
      {"/api/request",
       R"({"device": "motion", "name": "setDirReq", "fields": {"first": 1, "v1": 0, "v2": 0, "v3": 0, "last": 0, "speed": 3}})",
       "application/json", 400, "unknown field \"speed\""},
      {"/api/request", R"({"device": "motion", "name": "brakeSetReq", "tag": 256})",
       "application/json", 400, "\"tag\""},
      {"/api/request", R"({"device": "motion", "name": "brakeSetReq", "fields": 3})",
       "application/json", 400, "\"fields\""},
      {"/api/request?wait=soon", R"({"device": "motion", "name": "brakeSetReq"})",
       "application/json", 400, "wait"},
      {"/api/request", R"({"device": "motion", "name": "brakeSetReq"})", "text/plain", 415,
       "Content-Type"},
      {"/api/request", std::string(70000, ' ') + "{}", "application/json", 413, "64 KiB"},
      {"/api/camera", R"({"camera": "zoom"})", "application/json", 404, "unknown camera command"},
      {"/api/camera", R"({"camera": "panTilt", "pan": 40000, "tilt": 0})", "application/json",
       400, "\"pan\""},
      {"/api/camera", R"({"camera": "panTilt", "pan": 1})", "application/json", 400,
       "missing field \"tilt\""},
      {"/api/camera", R"({"beacon": "f"})", "application/json", 400, "\"camera\""},
      {"/api/beacon", R"({"beacon": "fd"})", "application/json", 400, "one ASCII character"},
      {"/api/beacon", R"({"beacon": 0})", "application/json", 400, "\"beacon\""},
      {"/api/nothing", "{}", "application/json", 404, "unknown path"},
  };
  json before = getJson(*daemon_, "/api/sim");
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.body.substr(0, 120));
    Answer a = post(*daemon_, c.path, c.body, {}, c.type);
    EXPECT_EQ(a.status, c.status) << a.body;
    ASSERT_TRUE(a.body.is_object() && a.body["error"].is_string()) << a.body;
    EXPECT_NE(a.body["error"].get<std::string>().find(c.error), std::string::npos) << a.body;
  }
  int status = 0;
  json missing = getJson(*daemon_, "/api/nothing", &status);
  EXPECT_EQ(status, 404);
  EXPECT_TRUE(missing.contains("error"));
  json after = getJson(*daemon_, "/api/sim");
  EXPECT_EQ(after["controller"]["requestCount"], before["controller"]["requestCount"]);
  EXPECT_EQ(after["camera"]["target"], before["camera"]["target"]);
  EXPECT_EQ(after["beacon"]["bytes"], before["beacon"]["bytes"]);
}

TEST_F(RoverdSim, CrossOriginAndForeignHostAreRefused) {
  Answer a = post(*daemon_, "/api/request?wait=0", R"({"device": "motion", "name": "brakeSetReq"})",
                  {{"Origin", "http://evil.example"}});
  EXPECT_EQ(a.status, 403) << a.body;
  EXPECT_NE(a.body["error"].get<std::string>().find("cross-origin"), std::string::npos);
  // A page elsewhere that reaches the daemon through a name of its own.
  httplib::Client c = daemon_->client();
  auto res = c.Get("/api/state", {{"Host", "evil.example:8080"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 403);
  // Only GET and POST are served.
  auto put = daemon_->client().Put("/api/request", "{}", "application/json");
  ASSERT_TRUE(put);
  EXPECT_EQ(put->status, 405);
  EXPECT_NE(put->body.find("method PUT"), std::string::npos) << put->body;
  // The page's own origin may write.
  std::string self = "http://127.0.0.1:" + std::to_string(daemon_->port());
  a = post(*daemon_, "/api/request?wait=0", R"({"device": "motion", "name": "brakeSetReq"})",
           {{"Origin", self}});
  EXPECT_EQ(a.status, 200) << a.body;
}

TEST_F(RoverdSim, LostLineIsReportedRefusesRequestsAndRecovers) {
  json s = getJson(*daemon_, "/api/sim");
  ASSERT_EQ(post(*daemon_, "/api/sim", R"({"controller": "drop"})").status, 200);
  ASSERT_TRUE(eventually([&] {
    return getJson(*daemon_, "/api/state")["lines"]["controller"]["state"] == "lost";
  }));
  Answer a = post(*daemon_, "/api/request", R"({"device": "motion", "name": "brakeSetReq"})");
  EXPECT_EQ(a.status, 503) << a.body;
  EXPECT_NE(a.body["error"].get<std::string>().find("down"), std::string::npos) << a.body;
  ASSERT_EQ(post(*daemon_, "/api/sim", R"({"controller": "restore"})").status, 200);
  ASSERT_TRUE(eventually([&] {
    return getJson(*daemon_, "/api/state")["lines"]["controller"]["state"] == "up";
  }, 10000));
  a = post(*daemon_, "/api/request", kSetDir);
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body["reply"]["name"], "setDirRpl");
}

// User plus system seconds the kernel has counted for process pid.
double cpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));  // past "pid (comm) "
  std::vector<std::string> f{std::istream_iterator<std::string>(fields), {}};
  if (f.size() < 13) return -1;
  return (std::stod(f[11]) + std::stod(f[12])) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// A controller named by its pseudo-terminal's own path is gone for good
// once that terminal closes. roverd says so and waits for its end asleep:
// it took a whole core before.
TEST(RoverdLine, ControllerGoneForGoodLeavesRoverdAsleep) {
  Roverd controller({}, {}, ROBOTSIM_PATH);  // prints its terminal's path first
  ASSERT_TRUE(controller.waitFor("\n")) << controller.err();
  const std::string path = controller.err().substr(0, controller.err().find('\n'));
  Roverd r({"--line", path, "--http", "127.0.0.1:0", "--deadman-ms", "0"});
  ASSERT_TRUE(r.listening()) << r.err();
  controller.stop(SIGTERM);
  ASSERT_TRUE(eventually([&] {
    return getJson(r, "/api/state")["lines"]["controller"]["state"] == "lost";
  })) << r.err();
  double before = cpuSeconds(r.pid());
  std::this_thread::sleep_for(std::chrono::seconds(2));
  double used = cpuSeconds(r.pid()) - before;
  EXPECT_LT(used, 0.5) << "roverd used " << used << " s of CPU in 2 s with its line gone";
  EXPECT_EQ(getJson(r, "/api/state")["lines"]["controller"]["state"], "lost");
  EXPECT_EQ(r.stop(SIGTERM), 0) << r.err();
}

TEST_F(RoverdSim, MissingReplyIsReportedAfterTheWait) {
  ASSERT_EQ(post(*daemon_, "/api/sim", R"({"reports": 0})").status, 200);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_EQ(post(*daemon_, "/api/sim", R"({"dropReplies": 1})").status, 200);
  Answer a = post(*daemon_, "/api/request?wait=300", R"({"device": "motion", "name": "brakeSetReq"})");
  post(*daemon_, "/api/sim", R"({"reports": 20})");
  EXPECT_EQ(a.status, 504) << a.body;
  EXPECT_EQ(a.body["sent"]["name"], "brakeSetReq");
  EXPECT_NE(a.body["error"].get<std::string>().find("no reply"), std::string::npos);
}

TEST_F(RoverdSim, AnswerWithoutDecoderIsTheReplyMarkedUndecoded) {
  // The controller answers setPosReq but the motion device decodes nothing
  // from it: the request still got its answer, shown as it arrived.
  Answer a = post(*daemon_, "/api/request?wait=2000",
                  R"({"device": "motion", "name": "setPosReq", "tag": 9,
                      "fields": {"first": 1, "v1": 2, "v2": 3, "v3": 4, "v4": 5}})");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_FALSE(a.body.contains("error")) << a.body;
  EXPECT_EQ(a.body["sent"]["name"], "setPosReq");
  const json &reply = a.body["reply"];
  ASSERT_TRUE(reply.is_object()) << a.body;
  EXPECT_EQ(reply["device"], "motion");
  EXPECT_EQ(reply["name"], "other");
  EXPECT_EQ(reply["opcode"], 8);
  EXPECT_EQ(reply["tag"], 9);
  EXPECT_EQ(reply["decoded"], false);
  EXPECT_TRUE(reply["payload"].is_string());
  EXPECT_FALSE(reply.contains("fields")) << reply;
  // The stream and the state show the same packet as "other".
  json other;
  ASSERT_TRUE(eventually([&] {
    other = getJson(*daemon_, "/api/state")["messages"]["motion/other"];
    return other.is_object() && other["tag"] == 9;
  })) << other;
  EXPECT_EQ(other["opcode"], 8);
  EXPECT_EQ(other["payload"], reply["payload"]);
}

TEST_F(RoverdSim, ReportRateChangeTakesEffectAtOnce) {
  // The latest time roverd read a message at: with no request sent here,
  // only reports are new.
  auto lastReport = [&] {
    double last = 0;
    json state = getJson(*daemon_, "/api/state");
    for (const auto &m : state["messages"])
      if (m.contains("time")) last = std::max(last, m["time"].get<double>());
    return last;
  };
  // One report a second, then none: the report the slow rate had scheduled
  // (due about a second after the change) must not be sent.
  ASSERT_EQ(post(*daemon_, "/api/sim", R"({"reports": 1})").status, 200);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_EQ(post(*daemon_, "/api/sim", R"({"reports": 0})").status, 200);
  std::this_thread::sleep_for(std::chrono::milliseconds(400));  // reports already on the line land
  double before = lastReport();
  std::this_thread::sleep_for(std::chrono::milliseconds(1600));
  double after = lastReport();
  // A rate set again starts at once, not after the old wait.
  ASSERT_EQ(post(*daemon_, "/api/sim", R"({"reports": 20})").status, 200);
  EXPECT_GT(before, 0);
  EXPECT_EQ(after, before) << "a report was sent after the rate was set to 0";
  EXPECT_TRUE(eventually([&] { return lastReport() > after; }));
}

// At its end roverd --sim takes its simulated devices with it: whatever the
// camera and command-byte clients say of that comes before the summary,
// which is the last word on standard error.
TEST(RoverdEnd, TheSummaryIsTheLastWord) {
  Roverd r(simArgs());
  ASSERT_TRUE(r.listening()) << r.err();
  ASSERT_TRUE(eventually(
      [&] {
        json s = getJson(r, "/api/state");
        return s.is_object() && s["lines"]["camera"]["state"] == "up" &&
               s["lines"]["beacon"]["state"] == "up";
      },
      30000));
  EXPECT_EQ(r.stop(SIGTERM), 0);
  std::string err = r.err();
  size_t summary = err.find("roverd: Terminated;");
  ASSERT_NE(summary, std::string::npos) << err;
  std::istringstream after(err.substr(summary));
  for (std::string line; std::getline(after, line);)
    EXPECT_EQ(line.rfind("roverd: ", 0), 0u) << "after the summary: " << line << "\n" << err;
}

TEST(RoverdSecurity, TokenIsNeededForEveryWriteWhenSet) {
  Roverd r(simArgs(), {{"ROVERD_TOKEN", "s3cret-token"}});
  ASSERT_TRUE(r.listening()) << r.err();
  const std::string body = R"({"device": "motion", "name": "brakeSetReq"})";
  struct Case {
    httplib::Headers headers;
    int status;
  };
  const std::vector<Case> cases = {
      {{}, 401},
      {{{"Authorization", "Bearer wrong"}}, 401},
      {{{"Authorization", "Bearer s3cret-token-and-more"}}, 401},
      {{{"Authorization", "s3cret-token"}}, 401},
      {{{"Authorization", "Bearer s3cret-token"}}, 200},
  };
  for (const Case &c : cases)
    for (const char *path : {"/api/request?wait=0", "/api/camera", "/api/beacon", "/api/sim"}) {
      std::string b = std::string(path) == "/api/camera" ? R"({"camera": "home"})"
                      : std::string(path) == "/api/beacon" ? R"({"beacon": "f"})"
                      : std::string(path) == "/api/sim"    ? R"({"reports": 20})"
                                                            : body;
      Answer a = post(r, path, b, c.headers);
      EXPECT_EQ(a.status, c.status) << path << " " << a.body;
    }
  int status = 0;
  getJson(r, "/api/state", &status);
  EXPECT_EQ(status, 401);  // reads need it too
  EXPECT_EQ(r.err().find("s3cret"), std::string::npos);  // never printed
}

// Who may read and write, by how roverd was started (a token, a token with
// --open-reads, none) and what a request shows: the exact answer to each.
TEST(RoverdSecurity, ReadsNeedTheTokenUnlessOpenedAndThePageNeverDoes) {
  // A token with characters a URL must percent-encode.
  const std::string token = "s3cret&tok+en", inUrl = "s3cret%26tok%2Ben";
  enum Want { kRead, kStream, kPage, kSent, kMissing, kMissingWrite, kFromUrl, kWrong, kUnknown };
  struct Case {
    std::string method, target, auth;
    Want want[3];  // with a token, with it and --open-reads, without one
  };
  const Case cases[] = {
      {"GET", "/api/state", "", {kMissing, kRead, kRead}},
      {"GET", "/api/state", "Bearer " + token, {kRead, kRead, kRead}},
      {"GET", "/api/state", "Bearer wrong", {kWrong, kWrong, kRead}},
      {"GET", "/api/state", token, {kMissing, kRead, kRead}},  // not a bearer header
      {"GET", "/api/state?token=" + inUrl, "", {kRead, kRead, kRead}},
      {"HEAD", "/api/state", "", {kMissing, kRead, kRead}},
      {"GET", "/api/describe", "", {kMissing, kRead, kRead}},
      {"GET", "/api/sim", "", {kMissing, kRead, kRead}},
      {"GET", "/api/stream", "", {kMissing, kStream, kStream}},
      {"GET", "/api/stream", "Bearer " + token, {kStream, kStream, kStream}},
      {"GET", "/api/stream?token=" + inUrl, "", {kStream, kStream, kStream}},
      {"GET", "/api/stream?x=1&token=" + inUrl + "&y", "", {kStream, kStream, kStream}},
      {"GET", "/api/stream?token=" + token, "", {kWrong, kWrong, kStream}},  // not encoded
      {"GET", "/api/stream?token=wrong", "", {kWrong, kWrong, kStream}},
      {"GET", "/api/stream?token=", "", {kWrong, kWrong, kStream}},
      {"GET", "/api/stream?token=" + inUrl, "Bearer wrong", {kWrong, kWrong, kStream}},
      {"GET", "/api/stream?token=wrong", "Bearer " + token, {kWrong, kWrong, kStream}},
      {"GET", "/nowhere", "", {kMissing, kUnknown, kUnknown}},
      {"POST", "/api/beacon?token=" + inUrl, "", {kFromUrl, kFromUrl, kSent}},
      {"POST", "/api/beacon", "", {kMissingWrite, kMissingWrite, kSent}},
      {"POST", "/api/beacon", "Bearer " + token, {kSent, kSent, kSent}},
      {"POST", "/api/beacon", "Bearer wrong", {kWrong, kWrong, kSent}},
      {"GET", "/", "", {kPage, kPage, kPage}},
      {"GET", "/index.html", "", {kPage, kPage, kPage}},
      {"GET", "/app.js", "", {kPage, kPage, kPage}},
      {"GET", "/style.css", "", {kPage, kPage, kPage}},
      {"GET", "/?token=wrong", "", {kPage, kPage, kPage}},
      {"GET", "/app.js", "Bearer wrong", {kPage, kPage, kPage}},
  };
  auto error = [](const std::string &text) { return json({{"error", text}}).dump(); };
  const std::vector<std::string> starts[3] = {{}, {"--open-reads"}, {}};
  const char *accessShown[3] = {", simulated, reads and writes need the token)\n",
                                ", simulated, writes need the token, reads are open)\n", ", simulated)\n"};
  for (int mode = 0; mode < 3; ++mode) {
    std::map<std::string, std::string> env;
    if (mode < 2) env["ROVERD_TOKEN"] = token;
    std::vector<std::string> args = starts[mode];
    args.insert(args.end(), {"--max-rate", "0"});
    Roverd r(simArgs(args), env);
    ASSERT_TRUE(r.listening()) << r.err();
    EXPECT_NE(r.err().find(accessShown[mode]), std::string::npos) << r.err();
    auto request = [&](const Case &c) {
      std::string body = c.method == "POST" ? R"({"beacon": "f"})" : "";
      std::string text = c.method + " " + c.target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(r.port()) +
                         "\r\nConnection: close\r\n";
      if (!c.auth.empty()) text += "Authorization: " + c.auth + "\r\n";
      if (!body.empty())
        text += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
      return text + "\r\n" + body;
    };
    const std::string connected = "19\r\nretry: 1000\n: connected\n\n\r\n";
    // The command-byte line must be up for a write to it to be answered 200.
    ASSERT_TRUE(eventually(
        [&] {
          std::string got = rawRequest(r, request({"GET", "/api/state", "Bearer " + token, {}}));
          json s = json::parse(got.substr(std::min(got.size(), got.find("\r\n\r\n") + 4)), nullptr, false);
          return s.is_object() && s["lines"]["beacon"]["state"] == "up";
        },
        30000));
    for (const Case &c : cases) {
      Want want = c.want[mode];
      std::string what = std::to_string(mode) + ": " + c.method + " " + c.target + " [" + c.auth + "]";
      std::string got = rawRequest(r, request(c), want == kStream ? connected : "");
      size_t headEnd = got.find("\r\n\r\n");
      ASSERT_NE(headEnd, std::string::npos) << what << ": " << got;
      std::string status = got.substr(0, got.find("\r\n")), body = got.substr(headEnd + 4);
      bool head = c.method == "HEAD";
      auto refused = [&](int code, const char *reason, const std::string &text) {
        EXPECT_EQ(status, "HTTP/1.1 " + std::to_string(code) + " " + reason) << what;
        EXPECT_EQ(body, head ? "" : error(text)) << what;
      };
      switch (want) {
        case kRead:
          EXPECT_EQ(status, "HTTP/1.1 200 OK") << what;
          if (!head) {
            EXPECT_TRUE(json::parse(body, nullptr, false).is_object()) << what << ": " << body;
          }
          break;
        case kStream:
          // The stream opens with exactly this chunk; events that roverd
          // sends straight after may arrive in the same read, so only the
          // chunks after it are left unchecked.
          EXPECT_EQ(status, "HTTP/1.1 200 OK") << what;
          EXPECT_EQ(body.substr(0, connected.size()), connected) << what;
          break;
        case kPage: {
          std::string path = c.target.substr(0, c.target.find('?'));
          std::ifstream file(std::string(ROVERLINK_SOURCE_DIR) + "/web" + (path == "/" ? "/index.html" : path), std::ios::binary);
          std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
          EXPECT_EQ(status, "HTTP/1.1 200 OK") << what;
          EXPECT_FALSE(bytes.empty()) << what;
          EXPECT_EQ(body, bytes) << what;
          break;
        }
        case kSent:
          EXPECT_EQ(status, "HTTP/1.1 200 OK") << what;
          EXPECT_EQ(body, R"({"sent":{"beacon":"f"}})") << what;
          break;
        case kMissing:
          refused(401, "Unauthorized", "missing token: Authorization: Bearer <token>, or ?token=<token> on a read");
          break;
        case kMissingWrite:
          refused(401, "Unauthorized", "missing token: Authorization: Bearer <token>");
          break;
        case kFromUrl:
          refused(401, "Unauthorized",
                  "missing token: Authorization: Bearer <token> (a write never takes it from the URL)");
          break;
        case kWrong:
          refused(401, "Unauthorized", "wrong token");
          break;
        case kUnknown:
          refused(404, "Not Found", "unknown path /nowhere");
          break;
      }
    }
    // The token, however it came, is nowhere roverd writes or answers.
    std::string state = rawRequest(r, request({"GET", "/api/state", "Bearer " + token, {}}));
    std::string sim = rawRequest(r, request({"GET", "/api/sim", "Bearer " + token, {}}));
    for (const std::string &secret : {std::string("s3cret"), inUrl}) {
      EXPECT_EQ(state.find(secret), std::string::npos) << state;
      EXPECT_EQ(sim.find(secret), std::string::npos) << sim;
    }
    EXPECT_EQ(r.stop(), 0);
    EXPECT_EQ(r.err().find("s3cret"), std::string::npos) << r.err();
  }

  // --open-reads opens nothing without a token: refused at start.
  Roverd noToken(simArgs({"--open-reads"}));
  EXPECT_EQ(noToken.wait(), 2);
  EXPECT_EQ(noToken.err(),
            "roverd: --open-reads: no token is set (--token-file FILE or ROVERD_TOKEN), so there is "
            "nothing to open: without a token reads need none already\n");
}

#ifdef ROVERD_HAS_FOXGLOVE
// roverd hands the token and --open-reads to its Foxglove side: without
// --open-reads a client that shows no token is refused at the handshake.
TEST(RoverdSecurity, FoxgloveFollowsTheTokenAndOpenReads) {
  struct Case {
    std::vector<std::string> more;
    const char *shown;  // the start-up line's access
    const char *status; // a client without the token
  };
  const Case cases[] = {
      {{}, "(watching and commands on /cmd need the token)", "HTTP/1.1 401 Unauthorized"},
      {{"--open-reads"}, "(open to watch, commands on /cmd with the token)", "HTTP/1.1 101 Switching Protocols"},
  };
  for (const Case &k : cases) {
    std::vector<std::string> args = {"--foxglove", "127.0.0.1:0"};
    args.insert(args.end(), k.more.begin(), k.more.end());
    Roverd r(simArgs(args), {{"ROVERD_TOKEN", "s3cret-token"}});
    ASSERT_TRUE(r.listening()) << r.err();
    ASSERT_TRUE(r.waitFor(std::string(" ") + k.shown + "\n")) << r.err();
    std::string err = r.err();
    const std::string key = "Foxglove on ws://127.0.0.1:";
    int port = atoi(err.c_str() + err.find(key) + key.size());
    for (const char *resource : {"/", "/?token=s3cret-token"}) {
      roverd::testing::WsTestClient c;
      std::string response;
      ASSERT_TRUE(c.open(port, resource, {"Sec-WebSocket-Protocol: foxglove.websocket.v1"}, &response));
      EXPECT_EQ(response.substr(0, response.find("\r\n")),
                resource[1] == '\0' ? k.status : "HTTP/1.1 101 Switching Protocols")
          << resource;
    }
  }
}
#endif

// With a token roverd may listen on the network: a request naming it by a
// DNS name (which a page elsewhere can rebind to its address) needs the
// token, with --open-reads too and for the page's files as well; loopback
// names and addresses do not.
TEST(RoverdSecurity, WithATokenANamedHostNeedsItForReadsToo) {
  Roverd r(simArgs({"--open-reads"}), {{"ROVERD_TOKEN", "s3cret-token"}});
  ASSERT_TRUE(r.listening()) << r.err();
  std::string port = std::to_string(r.port());
  struct Case {
    std::string host;
    const char *auth;
    int status;
  };
  const Case cases[] = {
      {"evil.example:" + port, nullptr, 403},
      {"evil.example", "Bearer wrong", 403},
      {"evil.example:" + port, "Bearer s3cret-token", 200},
      {"192.168.1.5:" + port, nullptr, 200},
      {"[fe80::1]:" + port, nullptr, 200},
      {"127.0.0.1:" + port, nullptr, 200},
      {"localhost", nullptr, 200},
  };
  for (const Case &c : cases) {
    for (const char *path : {"/api/state", "/"}) {
      httplib::Headers h = {{"Host", c.host}};
      if (c.auth != nullptr) h.emplace("Authorization", c.auth);
      auto res = r.client().Get(path, h);
      ASSERT_TRUE(res) << c.host;
      EXPECT_EQ(res->status, c.status) << c.host << " " << path;
      if (c.status == 403) {
        EXPECT_EQ(res->body, json({{"error", "Host \"" + c.host +
                                                 "\" is a name, not an address: roverd answers it only "
                                                 "with the token (Authorization: Bearer <token>)"}}).dump());
      }
    }
  }
}

TEST(RoverdSecurity, ListeningBeyondLoopbackWithoutTokenIsRefusedAtStart) {
  Roverd r({"--sim", "--http", "0.0.0.0:0"});
  EXPECT_EQ(r.wait(), 2);
  EXPECT_NE(r.err().find("needs a token"), std::string::npos) << r.err();

  Roverd onCommandLine({"--sim", "--http", "127.0.0.1:0", "--token", "abc"});
  EXPECT_EQ(onCommandLine.wait(), 2);
  EXPECT_NE(onCommandLine.err().find("never taken on the command line"), std::string::npos)
      << onCommandLine.err();
}

TEST(RoverdSecurity, ReadOnlyServesThePageAndStreamOnly) {
  Roverd r(simArgs({"--read-only"}));
  ASSERT_TRUE(r.listening()) << r.err();
  for (const char *path : {"/api/request", "/api/camera", "/api/beacon"}) {
    Answer a = post(r, path, R"({"camera": "home", "beacon": "f", "device": "motion", "name": "brakeSetReq"})");
    EXPECT_EQ(a.status, 403) << path;
    EXPECT_NE(a.body["error"].get<std::string>().find("read-only"), std::string::npos);
  }
  std::string text = readStream(r, [](const std::string &t) {
    return t.find("event: message") != std::string::npos;
  });
  EXPECT_NE(text.find("event: message"), std::string::npos);
  json sim = getJson(r, "/api/sim");
  for (const auto &q : sim["controller"]["requests"]) EXPECT_NE(q["opcode"], 11) << q;
}

TEST(RoverdLimits, RequestRateAndStreamClientsAreBounded) {
  Roverd r(simArgs({"--max-rate", "5", "--max-clients", "1"}));
  ASSERT_TRUE(r.listening()) << r.err();
  std::map<int, int> statuses;
  for (int i = 0; i < 30; ++i) {
    int status = 0;
    getJson(r, "/api/state", &status);
    ++statuses[status];
  }
  EXPECT_GT(statuses[200], 0);
  EXPECT_GT(statuses[429], 0);

  std::this_thread::sleep_for(std::chrono::milliseconds(1200));  // the bucket fills again
  std::atomic<bool> open{false}, done{false};
  std::thread first([&] {
    httplib::Client c = r.client();
    c.Get("/api/stream", [&](const char *, size_t) {
      open = true;
      return !done.load();
    });
  });
  ASSERT_TRUE(eventually([&] { return open.load(); }));
  int status = 0;
  json second = getJson(r, "/api/stream", &status);
  EXPECT_EQ(status, 429) << second;
  done = true;
  first.join();
}

// A page load asks for a score of files at once, and a reload may follow
// within the second: those never meet the rate, which still holds for the
// API from the same address.
TEST(RoverdLimits, ThePagesFilesAreNotCountedAgainstTheRequestRate) {
  Roverd r(simArgs({"--max-rate", "5"}));
  ASSERT_TRUE(r.listening()) << r.err();
  const std::string web = std::string(ROVERLINK_SOURCE_DIR) + "/web";
  std::vector<std::string> files = {"/index.html", "/style.css", "/app.js"};
  for (const char *folder : {"core", "panels"}) {
    for (const auto &e : std::filesystem::directory_iterator(web + "/" + folder)) {
      if (e.path().extension() == ".js") files.push_back("/" + std::string(folder) + "/" + e.path().filename().string());
    }
  }
  for (int load = 0; load < 3; ++load) {
    for (const std::string &path : files) {
      std::ifstream file(web + path, std::ios::binary);
      std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
      auto res = r.client().Get(path.c_str());
      ASSERT_TRUE(res) << path;
      EXPECT_EQ(res->status, 200) << load << " " << path;
      EXPECT_TRUE(res->body == bytes) << path << " is not the file's bytes";
    }
  }
  int status = 0;
  getJson(r, "/api/state", &status);
  EXPECT_EQ(status, 200);  // the page's loads left the address's budget whole
  std::map<int, int> statuses;
  for (int i = 0; i < 30; ++i) {
    getJson(r, "/api/state", &status);
    ++statuses[status];
  }
  EXPECT_GT(statuses[429], 0);
}

// The deadman: a driving client that goes silent gets exactly one stop,
// byte exact at the controller, and the stream says so.
TEST(RoverdDeadman, SilentDriverGetsOneStop) {
  Roverd r(simArgs({"--deadman-ms", "300"}));
  ASSERT_TRUE(r.listening()) << r.err();
  std::string text;
  std::thread watch([&] {
    text = readStream(r, [](const std::string &t) { return t.find("event: deadman") != std::string::npos; },
                      10000);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  Answer a = post(r, "/api/request", kSetDir);
  ASSERT_EQ(a.status, 200) << a.body;
  json stop;
  ASSERT_TRUE(eventually([&] {
    json brakes = simBrakes(r);
    if (!brakes.empty()) stop = brakes[0];
    return !brakes.empty();
  }));
  EXPECT_EQ(stop["bytes"], frameHex(1, stop["tag"].get<uint8_t>(), 11, {}));
  watch.join();
  ASSERT_NE(text.find("event: deadman"), std::string::npos);
  size_t at = text.find("event: deadman\ndata: ");
  json ev = json::parse(text.substr(at + 21, text.find('\n', at + 21) - at - 21), nullptr, false);
  EXPECT_EQ(ev["request"]["name"], "brakeSetReq");
  EXPECT_EQ(ev["sent"], true);
  EXPECT_EQ(ev["reason"], "client silent");
  std::this_thread::sleep_for(std::chrono::milliseconds(900));
  EXPECT_EQ(simBrakes(r).size(), 1u);  // once, not again and again
}

TEST(RoverdDeadman, DriverThatStopsItselfGetsNoExtraStopAndAClosedStreamStopsAtOnce) {
  Roverd r(simArgs({"--deadman-ms", "30000"}));
  ASSERT_TRUE(r.listening()) << r.err();
  auto brakes = [&] { return simBrakes(r).size(); };
  // Drives, then stops itself: the deadman is disarmed.
  ASSERT_EQ(post(r, "/api/request", kSetDir).status, 200);
  ASSERT_EQ(post(r, "/api/request", R"({"device": "motion", "name": "brakeSetReq"})").status, 200);
  EXPECT_EQ(brakes(), 1u);
  // Drives with a stream open, then the stream closes: the stop follows at
  // once, long before the 30 s of silence.
  std::atomic<bool> open{false}, done{false};
  std::thread streamer([&] {
    httplib::Client c = r.client();
    c.Get("/api/stream", [&](const char *, size_t) {
      open = true;
      return !done.load();
    });
  });
  ASSERT_TRUE(eventually([&] { return open.load(); }));
  ASSERT_EQ(post(r, "/api/request", kSetDir).status, 200);
  done = true;
  streamer.join();
  EXPECT_TRUE(eventually([&] { return brakes() == 2u; }, 10000)) << brakes();
}

// The deadman events of a stream's text, in order.
std::vector<json> deadmanEvents(const std::string &text) {
  std::vector<json> out;
  const std::string key = "event: deadman\ndata: ";
  for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) {
    size_t end = text.find('\n', at + key.size());
    out.push_back(json::parse(text.substr(at + key.size(), end - at - key.size()), nullptr, false));
  }
  return out;
}

// A stop that falls due while the controller line is down is held, and is
// the first thing the controller gets when the line is back.
TEST(RoverdDeadman, StopDueDuringAnOutageGoesOutFirstWhenTheLineIsBack) {
  Roverd r(simArgs({"--deadman-ms", "1000"}));
  ASSERT_TRUE(r.listening()) << r.err();
  std::string text;
  std::atomic<bool> open{false};
  std::thread watch([&] {
    text = readStream(r, [&](const std::string &t) {
      open = true;
      return deadmanEvents(t).size() >= 2;
    }, 20000);
  });
  ASSERT_TRUE(eventually([&] { return open.load(); }));
  ASSERT_EQ(post(r, "/api/request", kSetDir).status, 200);
  ASSERT_EQ(post(r, "/api/sim", R"({"controller": "drop"})").status, 200);
  ASSERT_TRUE(eventually([&] {
    return getJson(r, "/api/state")["lines"]["controller"]["state"] == "lost";
  }));
  // The stop fell due while the line was down: held, and said so.
  ASSERT_TRUE(eventually([&] { return getJson(r, "/api/state")["stats"]["core"]["deadmanStops"] == 1; }));
  ASSERT_EQ(post(r, "/api/sim", R"({"controller": "restore"})").status, 200);
  // Another request as soon as the line takes one: the stop goes before it.
  const std::string status = R"({"device": "system", "name": "statusReq", "tag": 5})";
  ASSERT_TRUE(eventually([&] { return post(r, "/api/request?wait=0", status).status == 200; }, 10000));
  watch.join();
  // The simulated controller that came back has received only these.
  std::vector<std::string> got;
  ASSERT_TRUE(eventually([&] { return (got = simRequests(r)).size() >= 2; }))
      << getJson(r, "/api/sim") << "\n" << text;
  std::vector<json> events = deadmanEvents(text);
  ASSERT_EQ(events.size(), 2u) << text;
  uint8_t tag = events[0]["request"]["tag"].get<uint8_t>();
  EXPECT_EQ(got[0], frameHex(1, tag, 11, {})) << getJson(r, "/api/sim");
  EXPECT_EQ(events[0]["sent"], false) << events[0];
  EXPECT_EQ(events[0]["pending"], true) << events[0];
  EXPECT_NE(events[0]["error"].get<std::string>().find("the stop goes out when the line is back"),
            std::string::npos) << events[0];
  EXPECT_EQ(events[1]["sent"], true) << events[1];
  EXPECT_EQ(events[1]["pending"], false) << events[1];
  EXPECT_EQ(events[1]["request"]["tag"], tag);
  EXPECT_GT(events[1]["delayedMs"].get<long long>(), 0) << events[1];
  EXPECT_EQ(simBrakes(r).size(), 1u);
}

// Only a client's last stream counts: closing one of two is not "gone".
TEST(RoverdDeadman, ClosingOneOfTwoStreamsOfAClientIsNotGone) {
  Roverd r(simArgs({"--deadman-ms", "30000"}));
  ASSERT_TRUE(r.listening()) << r.err();
  std::atomic<bool> open1{false}, open2{false}, done1{false}, done2{false};
  auto streamer = [&](std::atomic<bool> &open, std::atomic<bool> &done) {
    return std::thread([&] {
      httplib::Client c = r.client();
      c.Get("/api/stream", [&](const char *, size_t) {
        open = true;
        return !done.load();
      });
    });
  };
  std::thread s1 = streamer(open1, done1), s2 = streamer(open2, done2);
  ASSERT_TRUE(eventually([&] { return open1.load() && open2.load(); }));
  ASSERT_EQ(post(r, "/api/request", kSetDir).status, 200);
  done1 = true;
  s1.join();
  // Still driving with a stream open: no stop within a generous look.
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  EXPECT_TRUE(simBrakes(r).empty()) << simBrakes(r);
  done2 = true;
  s2.join();
  EXPECT_TRUE(eventually([&] { return simBrakes(r).size() == 1u; }, 10000)) << simBrakes(r);
}

TEST(RoverdDeadman, ConfiguredStopIsSentAndABadOneRefusedAtStart) {
  Roverd r(simArgs({"--deadman-ms", "200", "--deadman-stop",
                    R"({"device": "motion", "name": "setDirReq", "tag": 99,
                        "fields": {"first": 0, "v1": 0, "v2": 0, "v3": 0, "last": 0}})"}));
  ASSERT_TRUE(r.listening()) << r.err();
  ASSERT_EQ(post(r, "/api/request", kSetDir).status, 200);
  const std::string stop = frameHex(1, 99, 7, std::vector<uint8_t>(14, 0));
  EXPECT_TRUE(eventually([&] {
    auto got = simRequests(r);
    return !got.empty() && got.back() == stop;
  })) << simRequests(r).back();

  struct Case {
    const char *stop;
    const char *error;
  };
  const Case bad[] = {
      {"{\"device\": ", "--deadman-stop: malformed JSON"},
      {R"({"device": "motion", "name": "haltReq"})", "--deadman-stop: unknown request \"haltReq\""},
      {R"({"device": "motion", "name": "setDirReq"})", "--deadman-stop: missing field \"first\""},
  };
  for (const Case &c : bad) {
    Roverd refused(simArgs({"--deadman-stop", c.stop}));
    EXPECT_EQ(refused.wait(), 2) << c.stop;
    EXPECT_NE(refused.err().find(c.error), std::string::npos) << refused.err();
  }
}

// The recording tests run for both formats: text, and MCAP for a path
// ending in .mcap.
class RoverdRecord : public ::testing::TestWithParam<const char *> {
 protected:
  void SetUp() override {
    std::string pattern = std::string("/tmp/roverd-record-XXXXXX") + GetParam();
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    int fd = mkstemps(buf.data(), static_cast<int>(strlen(GetParam())));
    ASSERT_GE(fd, 0);
    close(fd);
    path_ = buf.data();
  }
  void TearDown() override { unlink(path_.c_str()); }
  std::string path_;
};

INSTANTIATE_TEST_SUITE_P(Formats, RoverdRecord, ::testing::Values("", ".mcap"),
                         [](const ::testing::TestParamInfo<const char *> &p) { return std::string(*p.param ? "Mcap" : "Text"); });

TEST_P(RoverdRecord, RecordingHoldsTheLineBytesBothWays) {
  const char *path = path_.c_str();
  {
    Roverd r(simArgs({"--record", path}));
    ASSERT_TRUE(r.listening()) << r.err();
    ASSERT_EQ(post(r, "/api/request", kSetDir).status, 200);
    EXPECT_EQ(r.stop(SIGINT), 0);
    EXPECT_NE(r.err().find("recorded"), std::string::npos) << r.err();
  }
  std::vector<roverlink::host::RecordEntry> records;
  std::string error;
  ASSERT_TRUE(roverlink::host::readRecordingFile(path, &records, &error)) << error;
  bool sawTx = false, sawReply = false;
  for (const auto &e : records) {
    if (e.kind == roverlink::host::RecordEntry::kTx && hexBytes(e.bytes) == frameHex(1, 7, 7, kSetDirPayload)) sawTx = true;
    // the direction reply: address 1, tag 7, opcode 7, 9 payload bytes
    if (e.kind == roverlink::host::RecordEntry::kRx && hexBytes(e.bytes).rfind("1b 02 01 07 07 09", 0) == 0) sawReply = true;
  }
  EXPECT_TRUE(sawTx);
  EXPECT_TRUE(sawReply);
}

// An MCAP recording also holds the typed channels, the same as the live
// ones: the reply on its message's channel, the sonar ring as a scan in the
// frame --sensor-layout names.
TEST(RoverdRecordMcap, HoldsTheTypedChannelsWithTheSensorLayout) {
  char dir[] = "/tmp/roverd-mcap-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string path = std::string(dir) + "/robot.mcap", layout = std::string(dir) + "/layout.json";
  FILE *f = fopen(layout.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fputs("{\"frame\": \"rover_base\"}", f);
  fclose(f);
  {
    Roverd r(simArgs({"--record", path, "--sensor-layout", layout}));
    ASSERT_TRUE(r.listening()) << r.err();
    ASSERT_TRUE(eventually([&] { return getJson(r, "/api/state")["messages"].contains("sonar/sonarRpt"); }));
    ASSERT_EQ(post(r, "/api/request", kSetDir).status, 200);
    EXPECT_EQ(r.stop(), 0);
  }
  std::string bytes;
  f = fopen(path.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) bytes.append(buf, n);
  fclose(f);
  unlink(path.c_str());
  unlink(layout.c_str());
  rmdir(dir);
  namespace mcap = roverlink::host::mcap;
  mcap::Reader reader;
  std::string error;
  ASSERT_TRUE(reader.open(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size(), &error)) << error;
  std::map<uint16_t, std::string> topics;
  for (const mcap::Channel &c : reader.channels()) topics[c.id] = c.topic;
  std::vector<std::string> replies, scans;
  ASSERT_TRUE(reader.messages(
      [&](const mcap::MessageView &m) {
        std::string text(reinterpret_cast<const char *>(m.data), m.length);
        if (topics[m.channel] == "/motion/setDirRpl") replies.push_back(text);
        if (topics[m.channel] == "/sonar/scan") scans.push_back(text);
      },
      &error)) << error;
  ASSERT_EQ(replies.size(), 1u);
  json reply = json::parse(replies[0]);
  EXPECT_EQ(reply["tag"], 7);
  EXPECT_EQ(reply["fields"]["value"], 2);
  ASSERT_FALSE(scans.empty());
  EXPECT_EQ(json::parse(scans[0])["frame_id"], "rover_base");
}

// The recording read back by pkttrace, and replayed by robotsim to a host
// (another roverd) that sees the recorded robot's messages.
TEST_P(RoverdRecord, RecordingIsTracedAndReplayedToAHost) {
  const char *path = path_.c_str();
  {
    Roverd r(simArgs({"--record", path}));
    ASSERT_TRUE(r.listening()) << r.err();
    ASSERT_TRUE(eventually([&] {
      return getJson(r, "/api/state")["messages"].contains("sonar/sonarRpt");
    }));
    ASSERT_EQ(post(r, "/api/request", kSetDir).status, 200);
    EXPECT_EQ(r.stop(), 0);
  }
  Roverd trace({"--motion", "1", "--sonar", "3", path}, {}, PKTTRACE_PATH);
  EXPECT_EQ(trace.wait(), 0) << trace.err();
  std::string text = trace.err();
  EXPECT_NE(text.find(" tx packet address=1 tag=7 opcode=7 length=14 payload=[02 00 00 00 01 FF FF FF FF 00 00 01 02 09]"),
            std::string::npos) << text.substr(0, 2000);
  EXPECT_NE(text.find(" rx packet address=1 tag=7 opcode=7 length=9"), std::string::npos);
  EXPECT_NE(text.find("motion setDirRpl tag=7 retval=0"), std::string::npos);
  EXPECT_NE(text.find("sonar sonarRpt"), std::string::npos);

  Roverd player({"--replay", path, "--replay-after", "1"}, {}, ROBOTSIM_PATH);
  ASSERT_TRUE(player.waitFor("/dev/")) << player.err();
  std::string out = player.err();
  size_t at = out.find("/dev/");
  std::string line = out.substr(at, out.find('\n', at) - at);
  Roverd host({"--line", line, "--http", "127.0.0.1:0", "--deadman-ms", "0"});
  ASSERT_TRUE(host.listening()) << host.err();
  json reply;
  EXPECT_TRUE(eventually([&] {
    reply = getJson(host, "/api/state")["messages"]["motion/setDirRpl"];
    return reply.is_object();
  }, 10000)) << host.err();
  EXPECT_EQ(reply["tag"], 7);
  EXPECT_EQ(reply["fields"]["value"], 2);
  EXPECT_TRUE(getJson(host, "/api/state")["messages"].contains("sonar/sonarRpt"));
  EXPECT_EQ(player.wait(), 0) << player.err();
  EXPECT_NE(player.err().find("replay done"), std::string::npos) << player.err();
  host.stop();
}

TEST(RoverdUsage, HelpAndBadOptions) {
  Roverd help({"--help"});
  EXPECT_EQ(help.wait(), 0);
  EXPECT_NE(help.err().find("--deadman-ms"), std::string::npos);
  EXPECT_NE(help.err().find("Exit status"), std::string::npos);
  Roverd bad({"--http", "nowhere"});
  EXPECT_EQ(bad.wait(), 2);
  EXPECT_NE(bad.err().find("--http nowhere"), std::string::npos) << bad.err();
  Roverd noRecording({"--replay", "/nonexistent/rec"}, {}, ROBOTSIM_PATH);
  EXPECT_EQ(noRecording.wait(), 1);
  EXPECT_NE(noRecording.err().find("--replay /nonexistent/rec"), std::string::npos)
      << noRecording.err();
  Roverd noLine({"--line", "/nonexistent/tty", "--http", "127.0.0.1:0"});
  EXPECT_EQ(noLine.wait(), 1);
  EXPECT_NE(noLine.err().find("/nonexistent/tty"), std::string::npos) << noLine.err();
}

}  // namespace
