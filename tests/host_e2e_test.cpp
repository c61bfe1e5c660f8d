// The example host's read loop against the simulated controller over a
// pseudo-terminal: each request of the five devices reaches the controller
// byte for byte, each reply and report reaches the right callback of the
// right device, and what no device takes is counted, not lost.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "hostloop.h"
#include "messages.h"
#include "robotsim.h"
#include "serial.h"
#include "support/capture.h"
#include "support/devns.h"
#include "support/host_recorder.h"

namespace {

using testsupport::captureStderr;
using testsupport::hexBytes;
using testsupport::HostRecorder;

// Port numbers unlike the defaults, so that a packet handed to the wrong
// device shows.
constexpr int32_t kMotion = 10, kJoystick = 20, kSonar = 30, kDio = 40, kSystem = 50;

sim::Ports simPorts() {
  sim::Ports p;
  p.motion = kMotion;
  p.joystick = kJoystick;
  p.sonar = kSonar;
  p.dio = kDio;
  p.system = kSystem;
  return p;
}

host::DevicePorts hostPorts() {
  host::DevicePorts p;
  p.motion = kMotion;
  p.joystick = kJoystick;
  p.sonar = kSonar;
  p.dio = kDio;
  p.system = kSystem;
  return p;
}

std::vector<uint8_t> fromHex(const std::string &hex) {
  std::vector<uint8_t> out;
  std::string digits;
  for (char c : hex) {
    if (c != ' ') digits += c;
  }
  for (size_t i = 0; i + 1 < digits.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  }
  return out;
}

std::string describe(const sim::Frame &f) {
  return "address " + std::to_string(f.address) + " tag " + std::to_string(f.tag) + " opcode " +
         std::to_string(f.opcode) + " payload [" +
         hexBytes(std::string(f.payload.begin(), f.payload.end())) + "]";
}

class HostE2e : public ::testing::Test {
 protected:
  HostE2e()
      : sim_(simPorts()),
        host_(openRaw(sim_.slavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK), hostPorts()) {}

  void SetUp() override {
    ASSERT_TRUE(host_.ok());
    testsupport::recordAllCallbacks(robot(), &rec_);
  }

  TalonRobot *robot() { return host_.robot(); }

  // Pumps until done() holds; false after timeoutMs.
  bool pumpUntil(const std::function<bool()> &done, int timeoutMs = 5000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      host_.pump(20);
    }
    return true;
  }
  bool pumpEvents(size_t n) {
    return pumpUntil([&] { return rec_.events.size() >= n; });
  }

  sim::RobotSim sim_;
  host::RobotHost host_;
  HostRecorder rec_;
};

// One request of the description, sent by name, and what must come of it.
struct RequestCase {
  RlDevice device;
  const char *request;
  std::vector<RlNamedValue> values;
  uint8_t address;
  const char *payload;  // request bytes as the controller receives them
  const char *event;    // the callback and its arguments; tag 124, first frame: timeStamp 1
  const char *stderrText = "";
};

const std::vector<RequestCase> &requestCases() {
  static const std::vector<RequestCase> cases = {
      {RL_DEVICE_MOTION,
       "getSystemReq",
       {{"value", 9}},
       kMotion,
       "09",
       "motion.getSystem 0 124 1 9 24000 315 0 7"},
      {RL_DEVICE_MOTION,
       "getModelReq",
       {{"value", 3}},
       kMotion,
       "03",
       "motion.getModel 0 124 1 3 2 1 4 1000"},
      {RL_DEVICE_MOTION,
       "getTargetReq",
       {{"value", 0}},
       kMotion,
       "00",
       "motion.getTarget 0 124 1 0 0 0 0 0"},
      {RL_DEVICE_MOTION,
       "setDirReq",
       {{"first", 2}, {"v1", 1}, {"v2", -1}, {"v3", 258}, {"last", 9}},
       kMotion,
       "02 00000001 FFFFFFFF 00000102 09",
       "motion.setDir 0 124 1 2"},
      // its reply has no decoder: it goes to onOtherOpcode
      {RL_DEVICE_MOTION,
       "setPosReq",
       {{"first", 1}, {"v1", 1000}, {"v2", 2000}, {"v3", 0}, {"v4", -1}},
       kMotion,
       "01 000003E8 000007D0 00000000 FFFFFFFF",
       "motion.other 124 8 8 [00 00 00 00 00 00 00 01]"},
      {RL_DEVICE_MOTION, "setDefaultsReq", {}, kMotion, "", "motion.setDefaults 0 124 1"},
      {RL_DEVICE_MOTION, "brakeSetReq", {}, kMotion, "", "motion.brakeSet 0 124 1"},
      {RL_DEVICE_MOTION, "brakeReleaseReq", {}, kMotion, "", "motion.brakeRelease 0 124 1"},
      {RL_DEVICE_MOTION,
       "setSystemRptReq",
       {{"first", 100}, {"second", 1}},
       kMotion,
       "00000064 00000001",
       "motion.setSystemRpt 0 124 1"},
      {RL_DEVICE_JOYSTICK, "stateReq", {}, kJoystick, "", "joystick.state 0 124 1 -120 340 5"},
      {RL_DEVICE_SONAR,
       "rptReq",
       {{"first", 1}, {"second", 2}, {"third", 3}, {"value", 4}},
       kSonar,
       "00000001 00000002 00000003 04",
       "sonar.rpt 0 124 1"},
      {RL_DEVICE_SONAR,
       "updateReq",
       {{"value", 0x8005}},
       kSonar,
       "00008005",
       "sonar.update 0 124 1 3 [0:400 2:700 15:65535]"},
      {RL_DEVICE_DIO, "rptReq", {{"value", 1}}, kDio, "00000001", "dio.rpt 0 124 1"},
      {RL_DEVICE_DIO, "updateReq", {{"value", 0}}, kDio, "00000000", "dio.update 0 124 1 0"},
      {RL_DEVICE_DIO,
       "setReq",
       {{"b0", 1}, {"b1", 0}, {"b2", 255}, {"b3", 16}},
       kDio,
       "01 00 FF 10",
       "dio.set 0 124 1",
       "lib/bitport:72:setRpl() - retval=0 timeStamp=1\n"},
      {RL_DEVICE_SYSTEM,
       "lcdDumpReq",
       {},
       kSystem,
       "",
       "system.lcd 0 124 1 1 17 BASE READY  24.0V"},
      {RL_DEVICE_SYSTEM, "statusReq", {}, kSystem, "", "system.status 0 124 1 1 1"},
  };
  return cases;
}

std::string caseName(const RequestCase &c) {
  return std::string(rlDeviceInfo(c.device)->name) + "_" + c.request;
}

void PrintTo(const RequestCase &c, std::ostream *os) {
  *os << caseName(c);
}

class HostRequestTest : public HostE2e, public ::testing::WithParamInterface<RequestCase> {};

TEST_P(HostRequestTest, RequestArrivesExactAndItsReplyReachesItsCallback) {
  const RequestCase &c = GetParam();
  const RlMessageInfo *request = rlFindRequest(c.device, c.request);
  ASSERT_NE(request, nullptr) << caseName(c);
  const uint8_t tag = 0x7c;  // escaped on the line both ways
  const std::vector<uint8_t> payload = fromHex(c.payload);
  char err[128] = "";
  EXPECT_EQ(rlSendRequest(robot(), request, tag, c.values.data(), static_cast<int>(c.values.size()),
                          err, sizeof err),
            static_cast<int>(payload.size()))
      << err;
  ASSERT_TRUE(sim_.waitRequests(1, 5000));
  std::vector<sim::Frame> got = sim_.requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(describe(got[0]), describe({c.address, tag, request->opcode, payload}));

  bool arrived = false;
  std::string stderrText = captureStderr([&] { arrived = pumpEvents(1); });
  ASSERT_TRUE(arrived) << "no callback for " << caseName(c);
  EXPECT_EQ(rec_.events, std::vector<std::string>{c.event});
  EXPECT_EQ(hexBytes(stderrText), hexBytes(c.stderrText)) << stderrText;
  EXPECT_EQ(host_.counts().packets, 1u);
  EXPECT_EQ(host_.counts().rawBytes + host_.counts().unknownAddress, 0u);
}

INSTANTIATE_TEST_SUITE_P(EveryRequest, HostRequestTest, ::testing::ValuesIn(requestCases()),
                         [](const auto &p) { return caseName(p.param); });

// The simulated controller answers every request the description lists.
TEST(HostRequestCases, CoverEveryRequestOfTheDescription) {
  for (int d = 0; d < RL_DEVICE_COUNT; ++d) {
    const RlDeviceInfo *info = rlDeviceInfo(static_cast<RlDevice>(d));
    for (int i = 0; i < info->requestCount; ++i) {
      bool found = false;
      for (const RequestCase &c : requestCases()) {
        found =
            found || (c.device == info->device && info->requests[i].name == std::string(c.request));
      }
      EXPECT_TRUE(found) << info->name << " " << info->requests[i].name << " has no case";
    }
  }
}

TEST_F(HostE2e, ReportsReachTheirCallbacks) {
  sim_.sendSystemReport(1);
  sim_.sendSonarReport(2);
  sim_.sendDioReport(3);
  sim_.sendDioUpdateReport(4);
  ASSERT_TRUE(pumpEvents(4));
  std::string sixteen;
  for (int k = 0; k < 16; ++k) {
    sixteen +=
        (k ? " " : "") + std::to_string(k) + ":" + std::to_string(k == 15 ? 65535 : 400 + 150 * k);
  }
  EXPECT_EQ(rec_.events, (std::vector<std::string>{
                             "motion.systemReport 1 1 1 24000 315 0 7",
                             "sonar.report 2 2 16 [" + sixteen + "]",
                             "dio.report 3 3 90 1 255",
                             "dio.updateReport 4 4 0 0 0",
                         }));
  const host::HostCounts &c = host_.counts();
  EXPECT_EQ(c.perDevice[host::kMotion], 1u);
  EXPECT_EQ(c.perDevice[host::kSonar], 1u);
  EXPECT_EQ(c.perDevice[host::kDio], 2u);
}

TEST_F(HostE2e, TargetReplyFollowsTheDirectionSet) {
  TalonRobot *r = robot();
  r->motion->setDirReq(r, 1, 5, 10, -20, 30, 0x1b);
  r->motion->getTargetReq(r, 2, 0);
  ASSERT_TRUE(pumpEvents(2));
  EXPECT_EQ(rec_.events[1], "motion.getTarget 0 2 2 5 10 -20 30 27");
}

TEST_F(HostE2e, RawBytesAndUnknownAddressesAreCountedAndHandedToHooks) {
  std::vector<uint8_t> raw;
  std::vector<std::string> unknown;
  host_.hooks().onRaw = [&](uint8_t b) { raw.push_back(b); };
  host_.hooks().onUnknown = [&](const host::Packet &p) {
    unknown.push_back(describe({p.address, p.tag, p.opcode, {p.payload, p.payload + p.length}}));
  };
  sim_.sendRaw({'h', 'i'});
  sim_.sendFrame({99, 7, 1, {0xAA}});  // one byte: reads like a raw message from the link
  sim_.sendFrame({98, 8, 0, {}});      // empty: reads like "nothing yet" from the link
  sim_.sendSystemReport(9);
  ASSERT_TRUE(pumpEvents(1));
  EXPECT_EQ(raw, (std::vector<uint8_t>{'h', 'i'}));
  EXPECT_EQ(unknown, (std::vector<std::string>{"address 99 tag 7 opcode 1 payload [AA]",
                                               "address 98 tag 8 opcode 0 payload []"}));
  EXPECT_EQ(host_.counts().rawBytes, 2u);
  EXPECT_EQ(host_.counts().unknownAddress, 2u);
  EXPECT_EQ(host_.counts().packets, 1u);
}

TEST_F(HostE2e, WithoutHooksRawAndUnknownArePrinted) {
  sim_.sendRaw({'A'});
  sim_.sendFrame({99, 7, 3, {1, 2}});
  sim_.sendSystemReport(9);
  std::string err = captureStderr([&] { ASSERT_TRUE(pumpEvents(1)); });
  EXPECT_EQ(err,
            "host: raw byte 0x41 between frames\n"
            "host: packet for unknown address 99 (tag 7, opcode 3, 2 bytes)\n");
}

TEST_F(HostE2e, EmptyPacketForADeviceReachesItsOtherOpcode) {
  sim_.sendFrame({kJoystick, 3, 9, {}});
  ASSERT_TRUE(pumpEvents(1));
  EXPECT_EQ(rec_.events, std::vector<std::string>{"joystick.other 3 0 9 []"});
}

TEST_F(HostE2e, CorruptedAndDroppedRepliesAreLostWithoutHarm) {
  TalonRobot *r = robot();
  sim_.corruptNext(1);
  r->joystick->stateReq(r, 1);
  ASSERT_TRUE(sim_.waitRequests(1, 5000));
  sim_.dropNext(1);
  r->joystick->stateReq(r, 2);
  ASSERT_TRUE(sim_.waitRequests(2, 5000));
  r->joystick->stateReq(r, 3);
  ASSERT_TRUE(pumpEvents(1));
  EXPECT_EQ(rec_.events, std::vector<std::string>{"joystick.state 0 3 3 -120 340 5"});
  EXPECT_EQ(host_.linkStats().refusedChecksum, 1u);
}

TEST_F(HostE2e, WatchdogSaysSoOncePerQuietSpell) {
  std::vector<double> quiet;
  host_.hooks().onQuiet = [&](double s) { quiet.push_back(s); };
  host_.setQuietAfter(0.3);
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(pumpUntil([&] { return !quiet.empty(); }));
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took.count(), 0.25);
  EXPECT_LT(took.count(), 3.0);
  EXPECT_GE(quiet[0], 0.3);
  host_.pump(100);
  EXPECT_EQ(quiet.size(), 1u) << "reported twice in one quiet spell";

  sim_.sendSystemReport(1);  // the line speaks: a new spell can be reported
  ASSERT_TRUE(pumpEvents(1));
  ASSERT_TRUE(pumpUntil([&] { return quiet.size() == 2; }));
  EXPECT_EQ(host_.counts().silences, 2u);
}

// The program itself, as a user runs it against the simulator.
const char kRobothostReplies[] =
    "-> motion getSystemReq (tag 1): 1 payload bytes\n"
    "-> motion getModelReq (tag 2): 1 payload bytes\n"
    "-> motion setDirReq (tag 3): 14 payload bytes\n"
    "-> motion getTargetReq (tag 4): 1 payload bytes\n"
    "-> motion setPosReq (tag 5): 17 payload bytes\n"
    "-> motion setDefaultsReq (tag 6): 0 payload bytes\n"
    "-> motion brakeSetReq (tag 7): 0 payload bytes\n"
    "-> motion brakeReleaseReq (tag 8): 0 payload bytes\n"
    "-> motion setSystemRptReq (tag 9): 8 payload bytes\n"
    "-> dio rptReq (tag 10): 4 payload bytes\n"
    "-> dio setReq (tag 11): 4 payload bytes\n"
    "-> dio updateReq (tag 12): 4 payload bytes\n"
    "-> sonar rptReq (tag 13): 13 payload bytes\n"
    "-> sonar updateReq (tag 14): 4 payload bytes\n"
    "-> system lcdDumpReq (tag 15): 0 payload bytes\n"
    "-> system statusReq (tag 16): 0 payload bytes\n"
    "-> joystick stateReq (tag 17): 0 payload bytes\n"
    "motion system reply: retval 0 tag 1 time 1 byte 0 values 24000 315 0 7\n"
    "motion model reply: retval 0 tag 2 time 2 byte 0 values 2 1 4 1000\n"
    "motion direction reply: retval 0 tag 3 time 3 byte 2\n"
    "motion target reply: retval 0 tag 4 time 4 byte 2 values 100 -100 0 1\n"
    "motion opcode 8: tag 5, 8 bytes: 00 00 00 00 00 00 00 05\n"
    "motion defaults reply: retval 0 tag 6 time 6\n"
    "motion brake set reply: retval 0 tag 7 time 7\n"
    "motion brake release reply: retval 0 tag 8 time 8\n"
    "motion system report setup reply: retval 0 tag 9 time 9\n"
    "dio report setup reply: retval 0 tag 10 time 10\n"
    "dio set reply: retval 0 tag 11 time 11\n"
    "dio update reply: retval 0 tag 12 time 12 value 0x0100FF10\n"
    "sonar report setup reply: retval 0 tag 13 time 13\n"
    "sonar update reply: retval 0 tag 14 time 14, 16 readings: 0:400 1:550 2:700 3:850 4:1000 "
    "5:1150 6:1300 7:1450 8:1600 9:1750 10:1900 11:2050 12:2200 13:2350 14:2500 15:65535\n"
    "system LCD reply: tag 15 time 15 byte 1 text \"BASE READY  24.0V\"\n"
    "system status reply: tag 16 time 16 value 16 byte 1\n"
    "joystick state reply: tag 17 time 17 values -120 340 byte 5\n"
    "link: 414 bytes read, 224 bytes written, 17 packets accepted, 0 raw bytes\n"
    "link refused: 0 too short, 0 bad checksum, 0 length mismatch, 0 oversized; 0 markers "
    "ignored, 0 write failures\n"
    "host: 17 packets dispatched (motion 9, joystick 1, sonar 2, dio 3, system 2), 0 raw bytes, "
    "0 unknown addresses, 1 quiet spells\n";

const std::string kRobothost = std::string(ROVERLINK_BIN_DIR) + "/examples/robothost";

void expectQuietLine(const testsupport::ChildResult &r) {
  const std::string head =
      "lib/bitport:72:setRpl() - retval=0 timeStamp=11\n"
      "host: nothing from the controller for ";
  EXPECT_EQ(r.err.substr(0, head.size()), head) << r.describe();
  EXPECT_EQ(r.err.back(), '\n') << r.describe();
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 2) << r.describe();
}

TEST(RobothostProgram, PrintsEveryReplyAndTheCountersAtItsEnd) {
  sim::RobotSim sim;
  testsupport::ChildResult r =
      testsupport::Child::exec(
          {kRobothost, "--line", sim.slavePath(), "--duration", "1.5", "--quiet-after", "0.3"})
          .wait(std::chrono::seconds(30));
  ASSERT_TRUE(r.exited && r.status == 0) << r.describe();
  EXPECT_EQ(r.out, "robothost: controller line " + sim.slavePath() + " at 115200 baud\n" +
                       kRobothostReplies)
      << r.describe();
  expectQuietLine(r);
  EXPECT_EQ(sim.counts().requests, 17u);
}

TEST(RobothostProgram, OpensTheRobotsLineByDefault) {
  SKIP_UNLESS_NAMESPACES();
  sim::RobotSim sim;
  testsupport::Isolation iso;
  iso.privateMounts = true;
  iso.devices = {{"/dev/ttyUSB0", sim.slavePath()}};
  testsupport::ChildResult r =
      testsupport::Child::exec({kRobothost, "--duration", "1.5", "--quiet-after", "0.3"}, iso)
          .wait(std::chrono::seconds(30));
  ASSERT_TRUE(r.exited && r.status == 0) << r.describe();
  EXPECT_EQ(r.out, std::string("robothost: controller line /dev/ttyUSB0 at 115200 baud\n") +
                       kRobothostReplies)
      << r.describe();
  expectQuietLine(r);
}

TEST(RobothostProgram, MissingLineIsNamedAndEndsWithStatus1) {
  testsupport::ChildResult r =
      testsupport::Child::exec({kRobothost, "--line", "/nonexistent/ttyUSB9"})
          .wait(std::chrono::seconds(30));
  ASSERT_TRUE(r.exited) << r.describe();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "robothost: cannot open /nonexistent/ttyUSB9: No such file or directory\n");
}

}  // namespace
