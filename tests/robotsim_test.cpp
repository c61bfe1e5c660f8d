// The simulated controller: every request answered in its reply layout, byte
// for byte, reports on demand, and misbehaviour on demand. The far end here
// is the packet link alone (pktWrite / pktRead on the pseudo-terminal's
// slave), not the device clients.
#include "robotsim.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "framer.h"
#include "serial.h"
#include "support/capture.h"
#include "support/devns.h"

namespace {

using testsupport::hexBytes;

// Spaces are dropped first, so grouping in the literals is free: "0190 02" becomes 01 90 02.
// Digits are then taken in pairs, and the condition i + 1 < size leaves out a lone last digit
// without any failure.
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

std::string hexOf(const std::vector<uint8_t> &v) {
  return hexBytes(std::string(v.begin(), v.end()));
}

// Puts all four fields in one string, so that a single EXPECT_EQ compares whole frames and a
// mismatch prints both of them readably.
std::string describe(const sim::Frame &f) {
  return "address " + std::to_string(f.address) + " tag " + std::to_string(f.tag) + " opcode " +
         std::to_string(f.opcode) + " payload [" + hexOf(f.payload) + "]";
}

// The host's end of the line: the slave, read and written with the link.
class Line {
 public:
  explicit Line(const std::string &path) {
    // O_NONBLOCK matters to next(): a blocking read would hold it past its deadline. O_NOCTTY
    // keeps the slave from becoming the test's controlling terminal. When the open fails, port_
    // stays null and ok() tells the test.
    fd_ = openRaw(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd_ >= 0) port_ = pktInitPort(fd_);
  }
  ~Line() {
    // The port and the descriptor are released separately. free() accepts the null port left by a
    // failed open, while the descriptor needs its own check.
    free(port_);
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return port_ != nullptr; }
  int fd() const { return fd_; }
  PktPort *port() { return port_; }

  void send(const sim::Frame &f) {
    // A failed ASSERT leaves only send(), not the calling test, which then goes on to wait for a
    // reply. Success is a return value equal to the payload length, so an empty payload expects 0.
    ASSERT_EQ(pktWrite(port_, f.address, f.tag, f.opcode, f.payload.data(),
                       static_cast<int>(f.payload.size())),
              static_cast<int>(f.payload.size()));
  }

  // The next packet, or false when none arrives within timeoutMs. Raw bytes
  // met on the way are appended to *raw when given.
  bool next(sim::Frame *out, int timeoutMs = 5000, std::vector<uint8_t> *raw = nullptr) {
    // One deadline covers the whole call. It is looked at only when the port has nothing to hand
    // over, so input that has already arrived is still worked through after the time is up.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    uint8_t payload[PKT_MAX_PAYLOAD + 1];
    for (;;) {
      PktEvent ev;
      int kind = pktReadEvent(port_, payload, &ev);
      // The payload is copied into the frame because the buffer is local to this call.
      if (kind == PKT_EVENT_PACKET) {
        *out = {ev.address, ev.tag, ev.opcode, {payload, payload + ev.length}};
        return true;
      }
      if (kind == PKT_EVENT_RAW) {
        if (raw) raw->push_back(payload[0]);
        continue;
      }
      // Refused frames are passed over in silence; a test that cares about them reads the counters
      // through stats().
      if (kind == PKT_EVENT_REFUSED) continue;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                      deadline - std::chrono::steady_clock::now())
                      .count();
      if (left <= 0) return false;
      struct pollfd p = {fd_, POLLIN, 0};
      // The wait is cut into slices of at most 100 ms, after which the port and the clock are
      // looked at again: 5000 ms left waits 100, 30 ms left waits 30.
      poll(&p, 1, static_cast<int>(std::min<long long>(left, 100)));
    }
  }

  PktStats stats() const {
    PktStats s;
    pktGetStats(port_, &s);
    return s;
  }

 private:
  int fd_ = -1;
  PktPort *port_ = nullptr;
};

// Member order counts here. line_ is initialised from sim_.slavePath(), so sim_ must be declared
// first; destruction runs the other way and closes the line before the simulator goes.
class SimTest : public ::testing::Test {
 protected:
  sim::RobotSim sim_;
  Line line_{sim_.slavePath()};

  void SetUp() override { ASSERT_TRUE(line_.ok()); }

  // Waiting for the reply before returning keeps requests and replies in step. The next packet is
  // taken whatever it is, so a pending report has to be read before calling this. On a timeout the
  // test is marked failed and a default frame comes back.
  sim::Frame exchange(const sim::Frame &req) {
    line_.send(req);
    sim::Frame reply;
    EXPECT_TRUE(line_.next(&reply)) << "no reply to " << describe(req);
    return reply;
  }
};

struct ReplyCase {
  const char *name;
  uint8_t address;
  uint8_t opcode;
  const char *request;  // payload bytes, hexadecimal
  const char *reply;    // reply payload as the first frame of a fresh simulator
};

// timeStamp 00000001: the reply is the simulator's first frame.
const ReplyCase kReplies[] = {
    {"MotionGetSystem", 1, 0, "09", "00000000 00000001 09 00005DC0 0000013B 00000000 00000007"},
    {"MotionGetModel", 1, 1, "03", "00000000 00000001 03 00000002 00000001 00000004 000003E8"},
    {"MotionGetTargetBeforeAnyDirection", 1, 2, "00",
     "00000000 00000001 00 00000000 00000000 00000000 00000000"},
    {"MotionSetDir", 1, 7, "02 00000001 FFFFFFFF 00000102 09", "00000000 00000001 02"},
    {"MotionSetPos", 1, 8, "01 000003E8 000007D0 00000000 FFFFFFFF", "00000000 00000001"},
    {"MotionSetDefaults", 1, 10, "", "00000000 00000001"},
    {"MotionBrakeSet", 1, 11, "", "00000000 00000001"},
    {"MotionBrakeRelease", 1, 12, "", "00000000 00000001"},
    {"MotionSetSystemRpt", 1, 34, "00000064 00000001", "00000000 00000001"},
    {"JoystickState", 2, 0, "", "00000001 FFFFFF88 00000154 05"},
    {"SonarRpt", 3, 0, "00000001 00000002 00000003 04", "00000000 00000001"},
    {"SonarUpdateSelectedSonars", 3, 1, "00008005", "00000000 00000001 00 0190 02 02BC 0F FFFF"},
    {"DioRpt", 4, 0, "00000001", "00000000 00000001"},
    {"DioUpdateBeforeAnySet", 4, 2, "00000000", "00000000 00000001 00000000"},
    {"DioSet", 4, 4, "01 00 FF 10", "00000000 00000001"},
    {"SystemLcdDump", 5, 0, "",
     "00000001 01 11 42 41 53 45 20 52 45 41 44 59 20 20 32 34 2E 30 56"},
    {"SystemStatus", 5, 1, "", "00000001 00000001 01"},
    // Requests it does not know: retval -1 on the request's own address and opcode.
    {"UnknownMotionOpcode", 1, 5, "", "FFFFFFFF 00000001"},
    {"UnknownAddress", 9, 0, "", "FFFFFFFF 00000001"},
    {"WrongPayloadSize", 1, 0, "", "FFFFFFFF 00000001"},
    {"TooLongPayload", 4, 4, "01 02 03 04 05", "FFFFFFFF 00000001"},
};

// GoogleTest finds this by argument type and prints the case name; without it a failing parameter
// would be shown as raw bytes.
void PrintTo(const ReplyCase &c, std::ostream *os) {
  *os << c.name;
}

// Each case gets its own fixture and so a fresh simulator, which is why the table can expect time
// stamp 1 throughout.
class SimReplyTest : public SimTest, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(SimReplyTest, AnswersInTheRequestsLayoutAndRecordsTheRequest) {
  const ReplyCase &c = GetParam();
  sim::Frame req{c.address, 0x1b, c.opcode, fromHex(c.request)};  // 0x1b: an escaped tag
  // The selected-sonar case shows a derived reply: mask 00008005 has bits 0, 2 and 15 set, and the
  // reply lists index and range for just 00, 02 and 0F.
  sim::Frame reply = exchange(req);
  sim::Frame want{c.address, 0x1b, c.opcode, fromHex(c.reply)};
  EXPECT_EQ(describe(reply), describe(want));
  std::vector<sim::Frame> got = sim_.requests();
  // This must be an ASSERT, because got[0] below would be out of bounds on an empty list.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(describe(got[0]), describe(req));
}

// The case name becomes part of the test name, so it has to be unique and made of letters, digits
// or underscores.
INSTANTIATE_TEST_SUITE_P(EveryRequest, SimReplyTest, ::testing::ValuesIn(kReplies),
                         [](const auto &p) { return std::string(p.param.name); });

// A simulator that runs for days keeps only its window of what it received,
// the newest, and counts it all.
TEST_F(SimTest, KeepsTheLastRequestsOfItsWindowAndCountsThemAll) {
  sim_.setRequestWindow(3);
  // Five status requests with tags 1 to 5 pass through a window of three, leaving 3, 4 and 5. Each
  // exchange waits for its reply, so the simulator has handled all five before the checks.
  for (uint8_t tag = 1; tag <= 5; ++tag) exchange({5, tag, 1, {}});
  auto tags = [](const std::vector<sim::Frame> &frames) {
    std::vector<int> out;
    for (const sim::Frame &f : frames) out.push_back(f.tag);
    return out;
  };
  EXPECT_EQ(tags(sim_.requests()), (std::vector<int>{3, 4, 5}));
  EXPECT_EQ(tags(sim_.recentRequests(2)), (std::vector<int>{4, 5}));
  // Asking for more than the window holds returns what there is, oldest first, without padding.
  EXPECT_EQ(tags(sim_.recentRequests(10)), (std::vector<int>{3, 4, 5}));
  EXPECT_EQ(sim_.counts().requests, 5u);
  sim_.setRequestWindow(1);  // a smaller window drops the oldest at once
  EXPECT_EQ(tags(sim_.requests()), (std::vector<int>{5}));
}

TEST_F(SimTest, TargetReplyReflectsTheLastDirectionSet) {
  exchange({1, 1, 7, fromHex("02 00000001 FFFFFFFF 00000102 09")});
  exchange({1, 2, 7, fromHex("05 0000000A 0000000B 0000000C 7C")});
  // The request names 00, yet the reply carries 05 from the second direction set. The last byte
  // sent, 7C, comes back widened to the word 0000007C, and the time stamp is 3 because this is the
  // third frame.
  sim::Frame target = exchange({1, 3, 2, fromHex("00")});
  EXPECT_EQ(hexOf(target.payload),
            hexOf(fromHex("00000000 00000003 05 0000000A 0000000B 0000000C 0000007C")));
}

TEST_F(SimTest, DigitalUpdateAndUpdateReportCarryTheLastSet) {
  exchange({4, 1, 4, fromHex("01 00 FF 10")});
  sim::Frame update = exchange({4, 2, 2, fromHex("00000000")});
  EXPECT_EQ(hexOf(update.payload), hexOf(fromHex("00000000 00000002 0100FF10")));
  // The argument becomes the report's tag. The report carries only the first three of the four
  // bytes set, 01 00 FF, where the update reply returned all four.
  sim_.sendDioUpdateReport(7);
  sim::Frame report;
  ASSERT_TRUE(line_.next(&report));
  EXPECT_EQ(describe(report), describe({4, 7, 3, fromHex("00000003 01 00 FF")}));
}

TEST_F(SimTest, StatusCountsTheRequestsReceived) {
  exchange({5, 1, 0, {}});
  exchange({2, 2, 0, {}});
  // The status request counts itself: two earlier requests and this one make 3, and its reply is
  // also the third frame.
  sim::Frame status = exchange({5, 3, 1, {}});
  EXPECT_EQ(hexOf(status.payload), hexOf(fromHex("00000003 00000003 01")));
}

TEST_F(SimTest, ReportsOnDemand) {
  std::string sixteen;
  for (int k = 0; k < 16; ++k) {
    char buf[16];
    // Range k is 400 + 150 * k, except that the last is FFFF: k = 0 gives 0190 and k = 2 gives
    // 02BC, the same values as in the selected-sonar reply above. An entry takes eight characters
    // and the terminator, well within buf.
    snprintf(buf, sizeof buf, "%02X %04X ", k, k == 15 ? 0xffff : 400 + 150 * k);
    sixteen += buf;
  }
  // No request is made here. The order of these four calls fixes the time stamps 1 to 4 expected
  // below, and each argument comes back as the report's tag.
  sim_.sendSystemReport(1);
  sim_.sendSonarReport(2);
  sim_.sendDioReport(3);
  sim_.sendDioUpdateReport(4);
  const sim::Frame want[] = {
      {1, 1, 33, fromHex("00000000 00000001 01 00005DC0 0000013B 00000000 00000007")},
      {3, 2, 2, fromHex("00000000 00000002 " + sixteen)},
      {4, 3, 1, fromHex("00000003 5A 01 FF")},
      {4, 4, 3, fromHex("00000004 00 00 00")},
  };
  for (const sim::Frame &w : want) {
    sim::Frame got;
    ASSERT_TRUE(line_.next(&got));
    EXPECT_EQ(describe(got), describe(w));
  }
}

TEST_F(SimTest, ReportEveryNRepliesRotatesTheFourReports) {
  sim_.setReportEvery(2);
  // Address 4 appears twice because two different reports come from it; the opcodes 1 and 3 tell
  // them apart.
  const uint8_t wantAddress[] = {1, 3, 4, 4};
  const uint8_t wantOpcode[] = {33, 2, 1, 3};
  for (int i = 0; i < 4; ++i) {
    line_.send({2, 1, 0, {}});
    line_.send({2, 2, 0, {}});
    sim::Frame f;
    // The first two reads take the replies to the two requests, and the third takes the report
    // that follows every second reply. Only that last frame stays in f for the checks.
    ASSERT_TRUE(line_.next(&f));
    ASSERT_TRUE(line_.next(&f));
    ASSERT_TRUE(line_.next(&f));
    EXPECT_EQ(f.address, wantAddress[i]) << "report " << i;
    EXPECT_EQ(f.opcode, wantOpcode[i]) << "report " << i;
  }
}

TEST(SimPorts, AnswersOnTheConfiguredPortsLowByte) {
  sim::Ports ports;
  // Only the low byte fits the address field: 300 - 256 = 44.
  ports[RL_DEVICE_JOYSTICK] = 300;  // low byte 44
  sim::RobotSim sim(ports);
  Line line(sim.slavePath());
  ASSERT_TRUE(line.ok());
  line.send({44, 9, 0, {}});
  sim::Frame reply;
  ASSERT_TRUE(line.next(&reply));
  EXPECT_EQ(describe(reply), describe({44, 9, 0, fromHex("00000001 FFFFFF88 00000154 05")}));
  line.send({2, 9, 0, {}});  // the default joystick port is now unknown
  ASSERT_TRUE(line.next(&reply));
  EXPECT_EQ(hexOf(reply.payload), hexOf(fromHex("FFFFFFFF 00000002")));
}

// The simulator's encoder against hand-made line bytes and against the link's own.
TEST(SimEncoder, EscapesMatchTheLinesRules) {
  sim::Frame f{0x1b, 0x7c, 0x02, {0x1b, 0x7c, 0x00}};
  // checksum: 1b ^ 7c ^ 02 ^ 03 ^ 1b ^ 7c ^ 00 = 01
  EXPECT_EQ(hexOf(sim::encodeFrame(f)), "1B 02 1B 00 7C 1B 01 02 03 1B 00 7C 1B 01 00 01 1B 03");
  // The second argument is XORed into the checksum: 01 ^ 55 = 54. The rest of the frame stays the
  // same, so a receiver can refuse it on the checksum alone.
  EXPECT_EQ(hexOf(sim::encodeFrame(f, 0x55)),
            "1B 02 1B 00 7C 1B 01 02 03 1B 00 7C 1B 01 00 54 1B 03");
}

TEST(SimEncoder, AgreesWithTheLinksEncoder) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  PktPort *port = pktInitPort(fds[1]);
  std::vector<uint8_t> payload;
  // As 7 is odd, the 255 products are all different modulo 256. Only F9 is missing, so both bytes
  // that need escaping, 1b and 7c, occur in the payload.
  for (int i = 0; i < 255; ++i) payload.push_back(static_cast<uint8_t>(i * 7));
  sim::Frame f{0x7c, 0x1b, 0x21, payload};
  ASSERT_EQ(pktWrite(port, f.address, f.tag, f.opcode, payload.data(), 255), 255);
  std::string wire = sim::readFor(fds[0], 1000, sim::encodeFrame(f).size());
  std::vector<uint8_t> mine = sim::encodeFrame(f);
  EXPECT_EQ(hexBytes(wire), hexOf(mine));
  free(port);
  close(fds[0]);
  close(fds[1]);
}

TEST_F(SimTest, CorruptedFrameIsRefusedAndTheNextOneArrives) {
  // The damage falls on the reply to tag 1. next() skips the refused frame, so the first packet it
  // returns is the reply to tag 2.
  sim_.corruptNext(1);
  line_.send({2, 1, 0, {}});
  line_.send({2, 2, 0, {}});
  sim::Frame f;
  ASSERT_TRUE(line_.next(&f));
  EXPECT_EQ(f.tag, 2);
  EXPECT_EQ(line_.stats().refusedChecksum, 1u);
  EXPECT_EQ(sim_.counts().framesCorrupted, 1u);
}

TEST_F(SimTest, DroppedFramesNeverReachTheLine) {
  sim_.setRecordSent(true);
  sim_.dropNext(2);
  line_.send({2, 1, 0, {}});
  line_.send({2, 2, 0, {}});
  line_.send({2, 3, 0, {}});
  sim::Frame f;
  ASSERT_TRUE(line_.next(&f));
  EXPECT_EQ(f.tag, 3);
  // Time stamp 3 shows that dropped frames still use up their numbers, so a receiver can see the
  // gap.
  EXPECT_EQ(hexOf(f.payload), hexOf(fromHex("00000003 FFFFFF88 00000154 05")));
  // The record is taken only after the simulator reports its output written, so that it is
  // complete.
  ASSERT_TRUE(sim_.waitFlushed(5000));
  std::vector<sim::SentFrame> sent = sim_.takeSent();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_TRUE(sent[0].dropped);
  EXPECT_TRUE(sent[1].dropped);
  EXPECT_FALSE(sent[2].dropped);
  // No refusals at all means the dropped frames left no partial bytes on the line, unlike
  // corrupted ones.
  EXPECT_EQ(line_.stats().refusedChecksum + line_.stats().refusedLength, 0u);
}

TEST_F(SimTest, RawBytesComeBetweenFrames) {
  // Four bytes go out but three arrive, because the pair 1B 00 is the escaped form of a single 1B.
  // rawBytes counts the four written.
  sim_.sendRaw({'o', 'k', 0x1b, 0x00});
  sim_.sendSystemReport(5);
  std::vector<uint8_t> raw;
  sim::Frame f;
  ASSERT_TRUE(line_.next(&f, 5000, &raw));
  EXPECT_EQ(hexOf(raw), "6F 6B 1B");
  EXPECT_EQ(f.opcode, 33);
  EXPECT_EQ(sim_.counts().rawBytes, 4u);
}

TEST_F(SimTest, FrameForAnyAddress) {
  sim_.sendFrame({200, 1, 99, {1, 2, 3}});
  sim::Frame f;
  ASSERT_TRUE(line_.next(&f));
  EXPECT_EQ(describe(f), describe({200, 1, 99, {1, 2, 3}}));
}

TEST_F(SimTest, DanglingEscapeBeforeAFrameMarksItTouched) {
  sim_.setRecordSent(true);
  sim_.sendRaw({0x1b});  // swallows the next start marker
  sim_.sendFrame({2, 1, 0, {}});
  sim_.sendFrame({2, 2, 0, {}});
  sim::Frame f;
  ASSERT_TRUE(line_.next(&f));
  EXPECT_EQ(f.tag, 2);
  std::vector<sim::SentFrame> sent = sim_.takeSent();
  ASSERT_EQ(sent.size(), 2u);
  // The first frame's own bytes were not altered, yet it counts as touched because the escape
  // before it makes it undecodable. The second shows that the receiver finds its way back at the
  // next start marker.
  EXPECT_TRUE(sent[0].touched);
  EXPECT_FALSE(sent[1].touched);
}

// Everything the noisy simulator writes, taken from the line as it is.
std::string noisyLine(uint64_t seed, std::vector<sim::SentFrame> *sent) {
  sim::RobotSim sim;
  // The slave is opened without a packet port, since the caller wants the bytes undecoded.
  int fd = openRaw(sim.slavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  sim::Noise noise;
  noise.damage = 0.3;
  noise.garbage = 0.3;
  noise.raw = 0.3;
  noise.split = 0.5;
  noise.seed = seed;
  sim.setNoise(noise);
  sim.setRecordSent(true);
  for (int i = 0; i < 200; ++i) sim.sendSonarReport(static_cast<uint8_t>(i));
  // Read while the simulator writes: the pseudo-terminal holds only a few kilobytes.
  std::string bytes;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    std::string more = sim::readFor(fd, 50);
    bytes += more;
    // Both conditions are needed: 50 ms of silence may be just a pause in the writing, and a
    // flushed simulator may still have bytes waiting to be read here.
    if (more.empty() && sim.waitFlushed(0)) break;
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "the simulator did not finish writing";
      break;
    }
  }
  close(fd);
  *sent = sim.takeSent();
  return bytes;
}

TEST(SimNoise, OneSeedAlwaysGivesTheSameLineBytes) {
  std::vector<sim::SentFrame> a, b, c;
  std::string first = noisyLine(42, &a);
  EXPECT_EQ(first, noisyLine(42, &b));
  // A different seed must change the bytes; otherwise a simulator that ignored its seed would pass
  // the check above.
  EXPECT_NE(first, noisyLine(43, &c));
  ASSERT_EQ(a.size(), 200u);
  size_t touched = 0;
  for (const sim::SentFrame &s : a) touched += s.touched;
  // The bounds are loose on purpose: enough touched frames to show that the noise acted, but fewer
  // than all, so that clean ones remain.
  EXPECT_GT(touched, 20u);
  EXPECT_LT(touched, 200u);
}

TEST(SimNoise, EveryUntouchedFrameDecodesAndNothingElseIsMadeUp) {
  std::vector<sim::SentFrame> sent;
  std::string bytes = noisyLine(7, &sent);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // Nothing reads this pipe yet, so the whole stream has to fit in its buffer or the write would
  // never return. The 200 reports carry 56 payload bytes each, about 11 KB before framing and
  // noise, against 64 KiB by default on Linux.
  ASSERT_TRUE(sim::writeAll(fds[1], bytes.data(), bytes.size()));
  // Closing the only writing end lets the reader below meet end of file, which moves the line
  // state away from PKT_LINE_OK and ends the loop.
  close(fds[1]);
  PktPort *port = pktInitPort(fds[0]);
  std::vector<sim::Frame> got;
  uint8_t payload[PKT_MAX_PAYLOAD + 1];
  // To the end of the pipe: nothing more to read, and the writer gone.
  for (int idle = 0; idle < 1000;) {
    PktEvent ev;
    int kind = pktReadEvent(port, payload, &ev);
    if (kind == PKT_EVENT_PACKET) {
      got.push_back({ev.address, ev.tag, ev.opcode, {payload, payload + ev.length}});
    } else if (kind == PKT_EVENT_NOTHING) {
      if (pktLineState(port, nullptr) != PKT_LINE_OK) break;
      ++idle;
    }
  }
  free(port);
  close(fds[0]);
  size_t j = 0;
  for (const sim::SentFrame &s : sent) {
    // Both lists are in sending order, so one pass is enough: j moves on only when the next
    // decoded frame equals this sent one. A sent frame without a match is acceptable only if it
    // was touched.
    if (j < got.size() && got[j] == s.frame) {
      ++j;
    } else {
      EXPECT_TRUE(s.touched) << "untouched frame " << s.seq << " lost";
    }
  }
  // A decoded frame that matches nothing stops j for good, leaving it short of the end. The
  // message is evaluated only on failure, when j is still a valid index.
  EXPECT_EQ(j, got.size()) << "a decoded frame was never sent: " << describe(got[j]);
}

// The robotsim program: a child with its output on pipes, so that its first
// line (the path) can be read while it serves.
class SimProgram {
 public:
  explicit SimProgram(std::vector<std::string> args) {
    args.insert(args.begin(), std::string(ROVERLINK_BIN_DIR) + "/sim/robotsim");
    int out[2], err[2];
    // Close-on-exec keeps the original pipe ends out of the child; the copies that adddup2 makes
    // on 1 and 2 do not have the flag and stay open.
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    std::vector<char *> argv;
    // The pointers lead into the strings of args, so args must not change between here and the
    // spawn.
    for (std::string &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // posix_spawn returns an error number rather than -1, so any nonzero result is a failure. pid_
    // is then set to -1, which started() and the destructor rely on.
    if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    // The parent has to give up its writing ends, or the read loop in stop() would never see end
    // of file.
    close(out[1]);
    close(err[1]);
    out_ = out[0];
    err_ = err[0];
  }
  ~SimProgram() {
    // Covers tests that leave early on a failed ASSERT: the child would otherwise serve on. After
    // a successful stop() pid_ is -1 and nothing is signalled.
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
    if (err_ >= 0) close(err_);
  }
  bool started() const { return pid_ > 0; }

  std::string firstLine() {
    std::string line = sim::readFor(out_, 10000, 1);
    while (line.find('\n') == std::string::npos) {
      std::string more = sim::readFor(out_, 10000, 1);
      // An empty read means that time ran out or the output ended. What has come so far is then
      // returned whole, since substr with npos takes everything.
      if (more.empty()) break;
      line += more;
    }
    return line.substr(0, line.find('\n'));
  }

  // Sends sig and waits for the end; the exit status, or -1.
  int stop(int sig, std::string *errText) {
    kill(pid_, sig);
    int status = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    pid_t got = 0;
    while ((got = waitpid(pid_, &status, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() < deadline) {
      struct pollfd p = {err_, POLLIN, 0};
      poll(&p, 1, 10);  // stderr is read after the end; this only paces the wait
    }
    // A child that outlives the 20 seconds keeps its pid_, so the destructor still kills and reaps
    // it.
    if (got != pid_) return -1;
    // The child has been reaped and its number may be given to another process, so it must not be
    // signalled again.
    pid_ = -1;
    // The child has ended: everything it wrote is in the pipe, up to end of file.
    char buf[512];
    ssize_t n;
    while ((n = read(err_, buf, sizeof buf)) > 0) errText->append(buf, static_cast<size_t>(n));
    // Death by a signal also gives -1, so an expected 0 proves that the program caught the signal
    // and ended in order.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
};

TEST(RobotsimProgram, ServesOnThePrintedPathUntilTerminated) {
  SimProgram prog({"--joystick", "7", "--lcd", "HELLO"});
  ASSERT_TRUE(prog.started());
  std::string path = prog.firstLine();
  ASSERT_EQ(path.rfind("/dev/pts/", 0), 0u) << path;
  Line line(path);
  ASSERT_TRUE(line.ok());
  line.send({7, 1, 0, {}});
  sim::Frame f;
  ASSERT_TRUE(line.next(&f));
  EXPECT_EQ(describe(f), describe({7, 1, 0, fromHex("00000001 FFFFFF88 00000154 05")}));
  line.send({5, 2, 0, {}});
  ASSERT_TRUE(line.next(&f));
  // The text given with --lcd comes back behind its length: 05, then the five letters of HELLO.
  EXPECT_EQ(describe(f), describe({5, 2, 0, fromHex("00000002 01 05 48 45 4C 4C 4F")}));
  std::string err;
  EXPECT_EQ(prog.stop(SIGTERM, &err), 0);
  EXPECT_EQ(err,
            "robotsim: motion 1, joystick 7, sonar 3, dio 4, system 5; Ctrl-C stops\n"
            "robotsim: 2 requests, 2 frames sent\n");
}

TEST(RobotsimProgram, SendsTheReportsPeriodicallyAndStopsAtCtrlC) {
  SimProgram prog({"--reports", "50"});
  ASSERT_TRUE(prog.started());
  Line line(prog.firstLine());
  ASSERT_TRUE(line.ok());
  const uint8_t wantOpcode[] = {33, 2, 1, 3};
  // The reports come without any request, in the same order as the rotation after replies; next()
  // allows up to five seconds for each.
  for (uint8_t op : wantOpcode) {
    sim::Frame f;
    ASSERT_TRUE(line.next(&f));
    EXPECT_EQ(f.opcode, op);
  }
  std::string err;
  EXPECT_EQ(prog.stop(SIGINT, &err), 0) << err;
}

TEST(RobotsimProgram, HelpAndBadOptions) {
  const std::string bin = std::string(ROVERLINK_BIN_DIR) + "/sim/robotsim";
  testsupport::ChildResult help =
      testsupport::Child::exec({bin, "--help"}).wait(std::chrono::seconds(20));
  ASSERT_TRUE(help.exited) << help.describe();
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("Usage: robotsim [OPTIONS]\n"), std::string::npos) << help.describe();
  EXPECT_NE(help.out.find("  --motion N=1 "), std::string::npos) << help.out;
  EXPECT_NE(help.out.find("motion device port"), std::string::npos) << help.out;
  struct {
    std::vector<std::string> args;
    const char *err;
  } bad[] = {
      {{"--sonar", "x"},
       "robotsim: --sonar: x is not a whole number from 0 to 2147483647\n"
       "Run 'robotsim --help' for the options.\n"},
      {{"--dio"}, "robotsim: --dio: 1 required N missing\nRun 'robotsim --help' for the options.\n"},
      {{"--reports", "-5"},
       "robotsim: --reports: -5 is not a whole number from 0 to 3600000\n"
       "Run 'robotsim --help' for the options.\n"},
  };
  for (auto &b : bad) {
    std::vector<std::string> argv = {bin};
    argv.insert(argv.end(), b.args.begin(), b.args.end());
    testsupport::ChildResult r = testsupport::Child::exec(argv).wait(std::chrono::seconds(20));
    ASSERT_TRUE(r.exited) << r.describe();
    // A bad option must end the program with status 2, and the whole of stderr is compared, so
    // extra output fails too.
    EXPECT_EQ(r.status, 2) << r.describe();
    EXPECT_EQ(r.err, b.err);
  }
}

}  // namespace
