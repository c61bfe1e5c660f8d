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

#include "messages.h"
#include "robot_host.h"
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

// The same table serves the simulated controller and the host.
roverlink::DevicePorts testPorts() {
  roverlink::DevicePorts p;
  // The position in this list decides which device gets which port, so its order has to agree with
  // the indexing of DevicePorts::port. The numbers also fit in one byte, because RequestCase and
  // sim::Frame are initialised from them as byte addresses.
  const int32_t each[RL_DEVICE_COUNT] = {kMotion, kJoystick, kSonar, kDio, kSystem};
  std::copy(std::begin(each), std::end(each), p.port);
  return p;
}

sim::Ports simPorts() {
  return testPorts();
}

roverlink::host::DevicePorts hostPorts() {
  return testPorts();
}

// Spaces are dropped before the digits are paired, so they can group fields freely: "02 00000001"
// becomes the five bytes 02 00 00 00 01. An empty string gives no bytes, which is how requests
// without a payload are written.
std::vector<uint8_t> fromHex(const std::string &hex) {
  std::vector<uint8_t> out;
  std::string digits;
  for (char c : hex) {
    if (c != ' ') digits += c;
  }
  // Testing i + 1 keeps substr on whole pairs; a lone last digit would be left out of the result
  // without an error.
  for (size_t i = 0; i + 1 < digits.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// Frames are compared as text, so a failed check prints address, tag, opcode and payload in
// readable form. The hook test builds its expectations for unknown packets with the same wording.
std::string describe(const sim::Frame &f) {
  return "address " + std::to_string(f.address) + " tag " + std::to_string(f.tag) + " opcode " +
         std::to_string(f.opcode) + " payload [" +
         hexBytes(std::string(f.payload.begin(), f.payload.end())) + "]";
}

// Joins a fresh simulator, a host on its slave path and a recorder for each test. Nothing reads
// the host's side of the line until a test pumps, so a reply waits there and its callback runs
// inside pumpUntil, on the test's own thread.
class HostE2e : public ::testing::Test {
 protected:
  HostE2e()
      : sim_(simPorts()),
        host_(openRaw(sim_.slavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK), hostPorts()) {}

  // The check on the opened line sits here because googletest's fatal assertions cannot be used in
  // a constructor. When it fails, the test body is not run.
  void SetUp() override {
    ASSERT_TRUE(host_.ok());
    testsupport::recordMessages(host_, &rec_);
  }

  TalonRobot *robot() { return host_.robot(); }

  // Pumps until done() holds; false after timeoutMs.
  bool pumpUntil(const std::function<bool()> &done, int timeoutMs = 5000) {
    // The condition is tested before the clock, so one that already holds succeeds without
    // pumping, and no further pump follows once it holds. The deadline is looked at between pumps,
    // so the wait can run over by the length of one pump call.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      host_.pump(20);
    }
    return true;
  }
  // n is the total recorded since the fixture was built, not the number still to come. More than n
  // also satisfies it, which is why the tests go on to compare the whole event list.
  bool pumpEvents(size_t n) {
    return pumpUntil([&] { return rec_.events.size() >= n; });
  }

  // The order of these members matters: host_ opens sim_'s slave path while it is being
  // constructed, so sim_ must be declared first. Destruction runs the other way, so the host goes
  // before the simulator it is connected to.
  sim::RobotSim sim_;
  roverlink::host::RobotHost host_;
  HostRecorder rec_;
};

// One request of the description, sent by name, and what must come of it.
struct RequestCase {
  RlDevice device;
  const char *request;
  // Values are given by field name; the payload below shows the order and width they must take on
  // the line.
  std::vector<RlNamedValue> values;
  uint8_t address;
  const char *payload;  // request bytes as the controller receives them
  const char *event;    // the message as the description writes it; tag 124, timeStamp 1
  // Left empty, this means that decoding the reply must write nothing to standard error.
  const char *stderrText = "";
};

// Integers wider than a byte travel most significant byte first: for setDirReq, 258 is 00000102
// and -1 is FFFFFFFF, which with the two single bytes makes 14. The sonar update value is a bit
// mask: 0x8005 has bits 0, 2 and 15 set, so the reply holds readings 0, 2 and 15. The list is
// built at the first call and lives on, so returning a reference is sound and the suite can be
// instantiated from it during static initialisation.
const std::vector<RequestCase> &requestCases() {
  static const std::vector<RequestCase> cases = {
      {RL_DEVICE_MOTION,
       "getSystemReq",
       {{"value", 9}},
       kMotion,
       "09",
       "motion getSystemRpl tag=124 retval=0 timeStamp=1 value=9 first=24000 second=315 third=0 "
        "fourth=7"},
      {RL_DEVICE_MOTION,
       "getModelReq",
       {{"value", 3}},
       kMotion,
       "03",
       "motion getModelRpl tag=124 retval=0 timeStamp=1 value=3 first=2 second=1 third=4 "
        "fourth=1000"},
      {RL_DEVICE_MOTION,
       "getTargetReq",
       {{"value", 0}},
       kMotion,
       "00",
       "motion getTargetRpl tag=124 retval=0 timeStamp=1 value=0 first=0 second=0 third=0 "
        "fourth=0"},
      {RL_DEVICE_MOTION,
       "setDirReq",
       {{"first", 2}, {"v1", 1}, {"v2", -1}, {"v3", 258}, {"last", 9}},
       kMotion,
       "02 00000001 FFFFFFFF 00000102 09",
       "motion setDirRpl tag=124 retval=0 timeStamp=1 value=2"},
      // its reply has no decoder: it goes to onOtherOpcode
      {RL_DEVICE_MOTION,
       "setPosReq",
       {{"first", 1}, {"v1", 1000}, {"v2", 2000}, {"v3", 0}, {"v4", -1}},
       kMotion,
       "01 000003E8 000007D0 00000000 FFFFFFFF",
       "motion opcode=8 tag=124 (not decoded) payload=[00 00 00 00 00 00 00 01]"},
      {RL_DEVICE_MOTION, "setDefaultsReq", {}, kMotion, "", "motion setDefaultsRpl tag=124 retval=0 timeStamp=1"},
      {RL_DEVICE_MOTION, "brakeSetReq", {}, kMotion, "", "motion brakeSetRpl tag=124 retval=0 timeStamp=1"},
      {RL_DEVICE_MOTION, "brakeReleaseReq", {}, kMotion, "", "motion brakeReleaseRpl tag=124 retval=0 timeStamp=1"},
      {RL_DEVICE_MOTION,
       "setSystemRptReq",
       {{"first", 100}, {"second", 1}},
       kMotion,
       "00000064 00000001",
       "motion setSystemRptRpl tag=124 retval=0 timeStamp=1"},
      {RL_DEVICE_JOYSTICK, "stateReq", {}, kJoystick, "", "joystick stateRpl tag=124 timeStamp=1 first=-120 second=340 value=5"},
      {RL_DEVICE_SONAR,
       "rptReq",
       {{"first", 1}, {"second", 2}, {"third", 3}, {"value", 4}},
       kSonar,
       "00000001 00000002 00000003 04",
       "sonar rptRpl tag=124 retval=0 timeStamp=1"},
      {RL_DEVICE_SONAR,
       "updateReq",
       {{"value", 0x8005}},
       kSonar,
       "00008005",
       "sonar updateRpl tag=124 retval=0 timeStamp=1 readings=[0:400 2:700 15:65535]"},
      {RL_DEVICE_DIO, "rptReq", {{"value", 1}}, kDio, "00000001", "dio rptRpl tag=124 retval=0 timeStamp=1"},
      {RL_DEVICE_DIO, "updateReq", {{"value", 0}}, kDio, "00000000", "dio updateRpl tag=124 retval=0 timeStamp=1 value=0"},
      {RL_DEVICE_DIO,
       "setReq",
       {{"b0", 1}, {"b1", 0}, {"b2", 255}, {"b3", 16}},
       kDio,
       "01 00 FF 10",
       "dio setRpl tag=124 retval=0 timeStamp=1",
       "lib/bitport:72:setRpl() - retval=0 timeStamp=1\n"},
      {RL_DEVICE_SYSTEM,
       "lcdDumpReq",
       {},
       kSystem,
       "",
       "system lcdDumpRpl tag=124 timeStamp=1 value=1 text=\"BASE READY  24.0V\""},
      {RL_DEVICE_SYSTEM, "statusReq", {}, kSystem, "", "system statusRpl tag=124 timeStamp=1 value=1 byteValue=1"},
  };
  return cases;
}

// The device prefix keeps the names unique, since rptReq and updateReq exist for both sonar and
// dio. googletest accepts only letters, digits and underscores in a parameter name, hence the
// underscore as separator.
std::string caseName(const RequestCase &c) {
  return std::string(rlDeviceInfo(c.device)->name) + "_" + c.request;
}

// googletest finds this overload by argument-dependent lookup and uses it when it prints a
// parameter; without it the struct would be shown as raw bytes.
void PrintTo(const RequestCase &c, std::ostream *os) {
  *os << caseName(c);
}

// Adds the parameter to the shared fixture while the plain TEST_F tests keep using HostE2e
// directly. As each case gets its own simulator, its reply is the first one and carries
// timeStamp=1.
class HostRequestTest : public HostE2e, public ::testing::WithParamInterface<RequestCase> {};

// Checks one round trip in two halves: first the frame as the controller received it, then the
// reply after the host has been pumped. A failure in the first half therefore points at encoding,
// one in the second at decoding or dispatch.
TEST_P(HostRequestTest, RequestArrivesExactAndItsReplyIsDecoded) {
  const RequestCase &c = GetParam();
  const RlMessageInfo *request = rlFindRequest(c.device, c.request);
  // Fatal, because the opcode is read through this pointer further down.
  ASSERT_NE(request, nullptr) << caseName(c);
  const uint8_t tag = 0x7c;  // escaped on the line both ways
  const std::vector<uint8_t> payload = fromHex(c.payload);
  char err[128] = "";
  // Success is reported as the number of payload bytes, so 0 is the right answer for a request
  // without fields; err explains a failure.
  EXPECT_EQ(rlSendRequest(robot(), request, tag, c.values.data(), static_cast<int>(c.values.size()),
                          err, sizeof err),
            static_cast<int>(payload.size()))
      << err;
  // The simulator receives the request without any pumping of the host, so this wait needs no
  // pumpUntil.
  ASSERT_TRUE(sim_.waitRequests(1, 5000));
  std::vector<sim::Frame> got = sim_.requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(describe(got[0]), describe({c.address, tag, request->opcode, payload}));

  // The result is carried out of the lambda because a fatal assertion inside it would leave just
  // the lambda, not the test. Capturing starts here since the debug line of the dio set reply is
  // written while the reply is decoded, which happens in the pump.
  bool arrived = false;
  std::string stderrText = captureStderr([&] { arrived = pumpEvents(1); });
  ASSERT_TRUE(arrived) << "no callback for " << caseName(c);
  EXPECT_EQ(rec_.events, std::vector<std::string>{c.event});
  // Compared as hex so that differences in invisible characters show; the plain text is added to
  // the message.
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
        // The name is wrapped in std::string to compare characters; two char pointers would
        // compare addresses.
        found =
            found || (c.device == info->device && info->requests[i].name == std::string(c.request));
      }
      EXPECT_TRUE(found) << info->name << " " << info->requests[i].name << " has no case";
    }
  }
}

// These messages are sent without a request. The argument of each send call returns as the tag,
// and the timeStamp rises by one per message, so the expected list also proves that the order was
// kept.
TEST_F(HostE2e, ReportsAreDecodedByName) {
  sim_.sendSystemReport(1);
  sim_.sendSonarReport(2);
  sim_.sendDioReport(3);
  sim_.sendDioUpdateReport(4);
  ASSERT_TRUE(pumpEvents(4));
  std::string sixteen;
  // Reading k is 400 + 150 * k, for example 700 for k = 2 and 2500 for k = 14; the last one, k =
  // 15, is 65535 instead.
  for (int k = 0; k < 16; ++k) {
    sixteen +=
        (k ? " " : "") + std::to_string(k) + ":" + std::to_string(k == 15 ? 65535 : 400 + 150 * k);
  }
  EXPECT_EQ(rec_.events, (std::vector<std::string>{
                             "motion systemRpt tag=1 retval=0 timeStamp=1 value=1 first=24000 "
                             "second=315 third=0 fourth=7",
                             "sonar sonarRpt tag=2 retval=0 timeStamp=2 readings=[" + sixteen + "]",
                             "dio rpt tag=3 timeStamp=3 first=90 second=1 third=255",
                             "dio update tag=4 timeStamp=4 first=0 second=0 third=0",
                         }));
  const roverlink::host::HostCounts &c = host_.counts();
  EXPECT_EQ(c.perDevice[RL_DEVICE_MOTION], 1u);
  EXPECT_EQ(c.perDevice[RL_DEVICE_SONAR], 1u);
  EXPECT_EQ(c.perDevice[RL_DEVICE_DIO], 2u);
}

TEST_F(HostE2e, TargetReplyFollowsTheDirectionSet) {
  TalonRobot *r = robot();
  r->motion->setDirReq(r, 1, 5, 10, -20, 30, 0x1b);
  r->motion->getTargetReq(r, 2, 0);
  ASSERT_TRUE(pumpEvents(2));
  // Event 0 is the reply to the set request. The direction's fields return in the order they were
  // sent, shifted by one name: first=5 arrives as value, and last=0x1b arrives as fourth=27.
  EXPECT_EQ(rec_.events[1], "motion getTargetRpl tag=2 retval=0 timeStamp=2 value=5 first=10 second=-20 third=30 "
            "fourth=27");
}

TEST_F(HostE2e, RawBytesAndUnknownAddressesAreCountedAndHandedToHooks) {
  std::vector<uint8_t> raw;
  std::vector<std::string> unknown;
  // Both hooks refer to local variables, so the host must not be pumped after this body has ended.
  host_.hooks().onRaw = [&](uint8_t b) { raw.push_back(b); };
  host_.hooks().onUnknown = [&](const roverlink::host::Packet &p) {
    unknown.push_back(describe({p.address, p.tag, p.opcode, {p.payload, p.payload + p.length}}));
  };
  sim_.sendRaw({'h', 'i'});
  sim_.sendFrame({99, 7, 1, {0xAA}});  // one byte: reads like a raw message from the link
  sim_.sendFrame({98, 8, 0, {}});      // empty: reads like "nothing yet" from the link
  // Sent last as a marker: the line keeps its order, so once this report has been recorded,
  // everything sent before it has been handled too.
  sim_.sendSystemReport(9);
  ASSERT_TRUE(pumpEvents(1));
  EXPECT_EQ(raw, (std::vector<uint8_t>{'h', 'i'}));
  EXPECT_EQ(unknown, (std::vector<std::string>{"address 99 tag 7 opcode 1 payload [AA]",
                                               "address 98 tag 8 opcode 0 payload []"}));
  // Two raw bytes, not three: the one-byte frame for address 99 counts as a packet for an unknown
  // address. Neither unknown frame is included in packets.
  EXPECT_EQ(host_.counts().rawBytes, 2u);
  EXPECT_EQ(host_.counts().unknownAddress, 2u);
  EXPECT_EQ(host_.counts().packets, 1u);
}

TEST_F(HostE2e, WithoutHooksRawAndUnknownArePrinted) {
  sim_.sendRaw({'A'});
  sim_.sendFrame({99, 7, 3, {1, 2}});
  sim_.sendSystemReport(9);
  // A failed assertion here ends just the lambda; the comparison below still runs and shows what
  // was printed.
  std::string err = captureStderr([&] { ASSERT_TRUE(pumpEvents(1)); });
  EXPECT_EQ(err,
            "host: raw byte 0x41 between frames\n"
            "host: packet for unknown address 99 (tag 7, opcode 3, 2 bytes)\n");
}

TEST_F(HostE2e, EmptyPacketForADeviceIsReportedUndecoded) {
  // The frame has an address that belongs to a device but no payload, so it must reach the
  // joystick's callback for undecoded opcodes with length zero and not be taken for a silent line.
  sim_.sendFrame({kJoystick, 3, 9, {}});
  ASSERT_TRUE(pumpEvents(1));
  EXPECT_EQ(rec_.events, std::vector<std::string>{"joystick opcode=9 tag=3 (not decoded) payload=[]"});
}

TEST_F(HostE2e, CorruptedAndDroppedRepliesAreLostWithoutHarm) {
  TalonRobot *r = robot();
  sim_.corruptNext(1);
  r->joystick->stateReq(r, 1);
  // The count is cumulative, hence 1 here and 2 below. Waiting for the request before arming the
  // next fault keeps the corruption and the drop from falling on the same reply.
  ASSERT_TRUE(sim_.waitRequests(1, 5000));
  sim_.dropNext(1);
  r->joystick->stateReq(r, 2);
  ASSERT_TRUE(sim_.waitRequests(2, 5000));
  r->joystick->stateReq(r, 3);
  ASSERT_TRUE(pumpEvents(1));
  // The surviving reply has timeStamp=3, so the controller did answer the first two requests. The
  // corrupted reply shows up as one refused checksum; the dropped one never reached the host and
  // leaves no count.
  EXPECT_EQ(rec_.events, std::vector<std::string>{"joystick stateRpl tag=3 timeStamp=3 first=-120 second=340 value=5"});
  EXPECT_EQ(host_.linkStats().refusedChecksum, 1u);
}

TEST_F(HostE2e, WatchdogSaysSoOncePerQuietSpell) {
  std::vector<double> quiet;
  host_.hooks().onQuiet = [&](double s) { quiet.push_back(s); };
  host_.setQuietAfter(0.3);
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(pumpUntil([&] { return !quiet.empty(); }));
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  // The lower limit is a little under 0.3 because the silence may have begun before start was
  // taken. The upper one is generous to allow for a loaded machine.
  EXPECT_GE(took.count(), 0.25);
  EXPECT_LT(took.count(), 3.0);
  EXPECT_GE(quiet[0], 0.3);
  host_.pump(100);
  EXPECT_EQ(quiet.size(), 1u) << "reported twice in one quiet spell";

  // Any second report needs traffic in between, so the pump above had to leave the list at one
  // entry, and this packet makes the next entry possible.
  sim_.sendSystemReport(1);  // the line speaks: a new spell can be reported
  ASSERT_TRUE(pumpEvents(1));
  ASSERT_TRUE(pumpUntil([&] { return quiet.size() == 2; }));
  EXPECT_EQ(host_.counts().silences, 2u);
}

// The program itself, as a user runs it against the simulator.
const char kRobothostReplies[] =
    "-> motion getSystemReq tag=1 value=0 (1 payload bytes)\n"
    "-> motion getModelReq tag=2 value=0 (1 payload bytes)\n"
    "-> motion getTargetReq tag=3 value=0 (1 payload bytes)\n"
    "-> motion setDirReq tag=4 first=2 v1=100 v2=-100 v3=0 last=1 (14 payload bytes)\n"
    "-> motion setPosReq tag=5 first=1 v1=1000 v2=2000 v3=0 v4=0 (17 payload bytes)\n"
    "-> motion setDefaultsReq tag=6 (0 payload bytes)\n"
    "-> motion brakeSetReq tag=7 (0 payload bytes)\n"
    "-> motion brakeReleaseReq tag=8 (0 payload bytes)\n"
    "-> motion setSystemRptReq tag=9 first=100 second=1 (8 payload bytes)\n"
    "-> joystick stateReq tag=10 (0 payload bytes)\n"
    "-> sonar updateReq tag=11 value=0 (4 payload bytes)\n"
    "-> sonar rptReq tag=12 first=0 second=0 third=0 value=0 (13 payload bytes)\n"
    "-> dio updateReq tag=13 value=0 (4 payload bytes)\n"
    "-> dio rptReq tag=14 value=0 (4 payload bytes)\n"
    "-> dio setReq tag=15 b0=0 b1=0 b2=0 b3=0 (4 payload bytes)\n"
    "-> system lcdDumpReq tag=16 (0 payload bytes)\n"
    "-> system statusReq tag=17 (0 payload bytes)\n"
    "<- motion getSystemRpl tag=1 retval=0 timeStamp=1 value=0 first=24000 second=315 "
    "third=0 fourth=7\n"
    "<- motion getModelRpl tag=2 retval=0 timeStamp=2 value=0 first=2 second=1 third=4 "
    "fourth=1000\n"
    "<- motion getTargetRpl tag=3 retval=0 timeStamp=3 value=0 first=0 second=0 third=0 "
    "fourth=0\n"
    "<- motion setDirRpl tag=4 retval=0 timeStamp=4 value=2\n"
    "<- motion opcode=8 tag=5 (not decoded) payload=[00 00 00 00 00 00 00 05]\n"
    "<- motion setDefaultsRpl tag=6 retval=0 timeStamp=6\n"
    "<- motion brakeSetRpl tag=7 retval=0 timeStamp=7\n"
    "<- motion brakeReleaseRpl tag=8 retval=0 timeStamp=8\n"
    "<- motion setSystemRptRpl tag=9 retval=0 timeStamp=9\n"
    "<- joystick stateRpl tag=10 timeStamp=10 first=-120 second=340 value=5\n"
    "<- sonar updateRpl tag=11 retval=0 timeStamp=11 readings=[0:400 1:550 2:700 3:850 "
    "4:1000 5:1150 6:1300 7:1450 8:1600 9:1750 10:1900 11:2050 12:2200 13:2350 14:2500 "
    "15:65535]\n"
    "<- sonar rptRpl tag=12 retval=0 timeStamp=12\n"
    "<- dio updateRpl tag=13 retval=0 timeStamp=13 value=0\n"
    "<- dio rptRpl tag=14 retval=0 timeStamp=14\n"
    "<- dio setRpl tag=15 retval=0 timeStamp=15\n"
    "<- system lcdDumpRpl tag=16 timeStamp=16 value=1 text=\"BASE READY  24.0V\"\n"
    "<- system statusRpl tag=17 timeStamp=17 value=17 byteValue=1\n"
    "link: 414 bytes read, 224 bytes written, 17 packets accepted, 0 raw bytes\n"
    "link refused: 0 too short, 0 bad checksum, 0 length mismatch, 0 oversized; 0 markers "
    "ignored, 0 write failures (0 timed out)\n"
    "line: 0 ends of file, 0 read errors, 0 hang-ups; lost 0 times, back 0\n"
    "host: 17 packets dispatched (motion 9, joystick 1, sonar 2, dio 3, system 2), 0 raw "
    "bytes, 0 unknown addresses, 1 quiet spells\n";

const std::string kRobothost = std::string(ROVERLINK_BIN_DIR) + "/examples/robothost";

// The quiet line ends in a measured time that differs from run to run, so just its beginning is
// compared. The newline count then makes sure that nothing follows these two lines.
void expectQuietLine(const testsupport::ChildResult &r) {
  const std::string head =
      "lib/bitport:72:setRpl() - retval=0 timeStamp=15\n"
      "robothost: nothing from the controller for ";
  EXPECT_EQ(r.err.substr(0, head.size()), head) << r.describe();
  EXPECT_EQ(r.err.back(), '\n') << r.describe();
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 2) << r.describe();
}

TEST(RobothostProgram, PrintsEveryReplyAndTheCountersAtItsEnd) {
  sim::RobotSim sim;
  // The run is five times as long as the quiet limit, which leaves time for the replies and then
  // for the single quiet spell that the final counters expect.
  testsupport::ChildResult r =
      testsupport::Child::exec(
          {kRobothost, "--line", sim.slavePath(), "--duration", "1.5", "--quiet-after", "0.3"})
          .wait(std::chrono::seconds(30));
  ASSERT_TRUE(r.exited && r.status == 0) << r.describe();
  // The totals in the text follow from the request list: the 17 payloads add up to 71 bytes and
  // each frame adds 9, so 71 + 17 * 9 = 224 bytes written. Adding or changing a request also moves
  // tags, time stamps and these sums.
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
  // The default path is mapped to the simulator's slave for the child, so --line can be left out
  // and the test needs no real serial adapter.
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
  // Standard output stays empty, so the line naming the controller must not be printed until the
  // open has succeeded.
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "robothost: cannot open /nonexistent/ttyUSB9: No such file or directory\n");
}

}  // namespace
