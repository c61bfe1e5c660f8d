// The packet trace tool, run as built: captures go in as a file, on standard
// input and on a line, and what it prints is compared byte for byte.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "framer.h"
#include "mcap_writer.h"
#include "recording.h"
#include "pty.h"
#include "robotsim.h"
#include "serial.h"
#include "support/capture.h"

namespace {

using testsupport::hexBytes;

const std::string kTool = std::string(ROVERLINK_BIN_DIR) + "/tools/pkttrace";

// out and err grow while the tool runs, but status stays -1 until the process has been reaped, so
// a watch callback can use only the output.
struct ToolRun {
  int status = -1;  // exit status, or 128 + signal
  std::string out, err;
};

// Runs the tool with args, feeding `input` on standard input (then closing
// it), until it exits; kills it after 30 s. `watch`, when given, is called
// with the pid and what has been printed so far after every read.
ToolRun runTool(const std::vector<std::string> &args, const std::string &input = "",
                const std::function<void(pid_t, const ToolRun &)> &watch = nullptr) {
  int in[2], out[2], err[2];
  // These are EXPECT, not ASSERT, because a fatal assertion returns without a value and this
  // function has to return a ToolRun.
  EXPECT_EQ(pipe(in), 0);
  EXPECT_EQ(pipe(out), 0);
  EXPECT_EQ(pipe(err), 0);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    // After dup2 the child needs none of the original descriptors. If it kept in[1], it would hold
    // the writing end of its own standard input and never see the end of it.
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
    std::vector<char *> argv{const_cast<char *>(kTool.c_str())};
    // execv wants pointers to non-const characters but does not change them. They point into args,
    // which lives on until the exec.
    for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execv(kTool.c_str(), argv.data());
    // _exit leaves the forked copy of the test without running its exit handlers. A tool that
    // could not be started thus shows up as status 127.
    _exit(127);
  }
  // The parent gives up the child's ends. With out[1] or err[1] still open here, the reads below
  // would never reach end of file and the loop would run to its deadline.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  int inFd = in[1];
  // A blocking write of a large input could wait for a tool that is itself waiting for its full
  // output pipe to be emptied. Non-blocking writes let one loop serve both directions.
  fcntl(inFd, F_SETFL, O_NONBLOCK);
  // With nothing to feed, the tool sees end of file on standard input at once.
  if (input.empty()) {
    close(inFd);
    inFd = -1;
  }
  ToolRun r;
  size_t fed = 0;
  int fds[2] = {out[0], err[0]};
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // End of file on both outputs ends the loop normally. Otherwise the deadline does.
  while ((fds[0] >= 0 || fds[1] >= 0) && std::chrono::steady_clock::now() < deadline) {
    // Descriptors that are already closed stand here as -1, which poll skips and reports with no
    // events.
    pollfd p[3] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}, {inFd, POLLOUT, 0}};
    // The 100 ms limit lets a silent tool still come round to the deadline check and to watch.
    poll(p, 3, 100);
    for (int k = 0; k < 2; ++k) {
      // A hang-up counts as readable, since output may remain in the pipe after the tool has gone.
      // Reading goes on until read returns 0.
      if (fds[k] < 0 || !(p[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      ssize_t n = read(fds[k], buf, sizeof buf);
      if (n <= 0) {
        close(fds[k]);
        fds[k] = -1;
      } else {
        (k == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
      }
    }
    if (inFd >= 0 && (p[2].revents & (POLLOUT | POLLERR))) {
      ssize_t n = write(inFd, input.data() + fed, input.size() - fed);
      // The pipe may take only part of the input, so fed marks where the next write continues.
      if (n > 0) fed += static_cast<size_t>(n);
      if (n < 0 || fed == input.size()) {
        close(inFd);
        inFd = -1;
      }
    }
    // This runs on each pass, including those where poll timed out, so watch can see the same
    // output many times and must guard actions it wants to do once.
    if (watch) watch(pid, r);
  }
  // An output still open here means that the deadline passed. The kill makes the status 128 + 9 =
  // 137.
  if (fds[0] >= 0 || fds[1] >= 0) kill(pid, SIGKILL);
  for (int fd : {fds[0], fds[1], inFd}) {
    if (fd >= 0) close(fd);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return r;
}

// A capture file in the test's temporary directory, removed at the end.
class Capture {
 public:
  // mkstemp writes the chosen name into its argument, so name has to be an array and not a pointer
  // to a literal.
  Capture() {
    char name[] = "/tmp/pkttrace_test_XXXXXX";
    fd_ = mkstemp(name);
    path_ = name;
    port_ = pktInitPort(fd_);
  }
  ~Capture() {
    free(port_);
    close(fd_);
    unlink(path_.c_str());
  }
  void packet(int address, int tag, int opcode, const std::vector<uint8_t> &payload) {
    // pktWrite is expected to return the payload length, not the number of framed bytes. A failed
    // ASSERT leaves only this method, and the calling test goes on.
    ASSERT_EQ(
        pktWrite(port_, address, tag, opcode, payload.data(), static_cast<int>(payload.size())),
        static_cast<int>(payload.size()));
  }
  // Writes past the framing, for stray bytes and for frames that pktWrite would not produce.
  void bytes(const std::string &raw) {
    ASSERT_EQ(write(fd_, raw.data(), raw.size()), static_cast<ssize_t>(raw.size()));
  }
  const std::string &path() const { return path_; }
  std::string contents() const {
    std::string s;
    char buf[4096];
    ssize_t n;
    // pread takes its own offset and leaves the file's position alone, so packets written after a
    // call still land at the end.
    for (off_t at = 0; (n = pread(fd_, buf, sizeof buf, at)) > 0; at += n) {
      s.append(buf, static_cast<size_t>(n));
    }
    return s;
  }

 private:
  // Shared by port_ and bytes(): both write at the same file position, so framed and raw data
  // stand in the file in the order of the calls.
  int fd_ = -1;
  std::string path_;
  PktPort *port_ = nullptr;
};

// Big-endian payload builder.
struct Payload {
  std::vector<uint8_t> b;
  Payload &l(int32_t v) {
    auto u = static_cast<uint32_t>(v);
    // Highest byte first: 1000 gives 00 00 03 E8 and -20 gives FF FF FF EC. The shifts work on the
    // unsigned copy, where they are well defined for negative input too.
    for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(u >> s));
    return *this;
  }
  Payload &s(uint16_t v) {
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
    return *this;
  }
  Payload &c(uint8_t v) {
    b.push_back(v);
    return *this;
  }
  Payload &text(const std::string &t) {
    b.insert(b.end(), t.begin(), t.end());
    return *this;
  }
};

// Address 9 is left out on purpose of the cases below: a packet to it must be traced without a
// device name.
const std::vector<std::string> kPorts = {"--motion", "3",        "--dio", "4",          "--sonar",
                                         "5",        "--system", "6",     "--joystick", "7"};

// a is taken by value, so the arguments are appended to a copy and kPorts stays as it is.
std::vector<std::string> with(std::vector<std::string> a, const std::vector<std::string> &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The hex dumps show bytes that a plain text difference hides. A failing comparison evaluates both
// arguments a second time, so they should have no side effects.
#define EXPECT_SAME_BYTES(expected, actual)                         \
  EXPECT_EQ(expected, actual) << "expected: " << hexBytes(expected) \
                              << "\n  actual: " << hexBytes(actual)

// One capture holding a packet of every kind the devices decode, and the
// things the link refuses or passes on raw.
class TraceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // 0x1b7c puts the escape byte 0x1B inside the payload. The trace must show it once, as 00 00
    // 1B 7C, and decode it as 7036.
    cap_.packet(3, 7, 0, Payload().l(0).l(1000).c(1).l(10).l(-20).l(0x1b7c).l(-1).b);
    cap_.packet(3, 8, 7, Payload().l(-5).l(1001).c(2).b);
    cap_.packet(3, 9, 11, Payload().l(0).l(1002).b);
    cap_.packet(3, 0, 33, Payload().l(0).l(1003).c(3).l(1).l(2).l(3).l(4).b);
    cap_.packet(3, 10, 8, Payload().l(0).l(1004).b);  // setPos reply: no decoder
    cap_.bytes("A");                                  // a raw byte between frames
    // The explicit length 9 keeps the zero bytes, at which a plain literal would end. The last
    // byte before the end marker is 00, while the exclusive or of 03 00 0B 00 is 08.
    cap_.bytes(std::string("\x1b\x02\x03\x00\x0b\x00\x00\x1b\x03", 9));  // bad checksum
    cap_.packet(4, 11, 4, Payload().l(-1).l(99).b);
    cap_.packet(4, 0, 1, Payload().l(1005).c(1).c(0).c(255).b);
    // Each reading is an index byte and a 2-byte value, so three of them after the two longs make
    // 8 + 3 * 3 = 17 bytes. 0xffff must print as 65535, not as -1.
    cap_.packet(5, 12, 1, Payload().l(0).l(1006).c(0).s(1200).c(1).s(0xffff).c(2).s(0x1b1b).b);
    cap_.packet(6, 13, 0, Payload().l(1007).c(4).c(7).text("Hi \"x\"\n").b);
    cap_.packet(6, 14, 1, Payload().l(1008).l(-300).c(9).b);
    cap_.packet(7, 15, 0, Payload().l(1009).l(-100).l(100).c(1).b);
    cap_.packet(9, 16, 2, Payload().c(0x7c).c(0x1b).b);      // no device on port 9
    cap_.packet(7, 17, 5, {});                               // empty payload
    // Opcode 0 has a decoder, but one byte is too little for it. The line must still give the
    // packet and name the device.
    cap_.packet(3, 18, 0, {1});                              // one byte: a packet, not raw
    cap_.bytes(std::string("\x1b\x02\x01\x02\x1b\x03", 6));  // too short
    // The check byte 04 equals the exclusive or of 01 02 03 05 01, so the length is the only thing
    // wrong and the refusal must name it.
    cap_.bytes(std::string("\x1b\x02\x01\x02\x03\x05\x01\x04\x1b\x03", 10));  // length 5, 1 sent
    // 301 is the first size over the limit of 300.
    cap_.bytes("\x1b\x02" + std::string(301, 'A') + "\x1b\x03");              // more than 300 bytes
    cap_.bytes("\x1b\x11");                                                   // an ignored marker
    // An unfinished frame gives neither a line nor a refusal, yet its 4 bytes count in bytesRead.
    cap_.bytes(std::string("\x1b\x02\x03\x04", 4));  // cut off at the end of the capture
  }

  Capture cap_;
};

// One line per event, in capture order. A decoded packet ends with device, reply name and fields,
// one on a known port without a fitting decoder ends with "(not decoded)", and one on an
// unassigned port ends after its payload. In text, a quote becomes \" and a newline \x0A.
const char kExpected[] =
    "packet address=3 tag=7 opcode=0 length=25 payload=[00 00 00 00 00 00 03 E8 01 00 00 00 0A "
    "FF FF FF EC 00 00 1B 7C FF FF FF FF] motion getSystemRpl tag=7 retval=0 timeStamp=1000 "
    "value=1 first=10 second=-20 third=7036 fourth=-1\n"
    "packet address=3 tag=8 opcode=7 length=9 payload=[FF FF FF FB 00 00 03 E9 02] motion "
    "setDirRpl tag=8 retval=-5 timeStamp=1001 value=2\n"
    "packet address=3 tag=9 opcode=11 length=8 payload=[00 00 00 00 00 00 03 EA] motion "
    "brakeSetRpl tag=9 retval=0 timeStamp=1002\n"
    "packet address=3 tag=0 opcode=33 length=25 payload=[00 00 00 00 00 00 03 EB 03 00 00 00 01 "
    "00 00 00 02 00 00 00 03 00 00 00 04] motion systemRpt tag=0 retval=0 timeStamp=1003 value=3 "
    "first=1 second=2 third=3 fourth=4\n"
    "packet address=3 tag=10 opcode=8 length=8 payload=[00 00 00 00 00 00 03 EC] motion (not "
    "decoded)\n"
    "raw byte=0x41 'A'\n"
    "refused checksum\n"
    "packet address=4 tag=11 opcode=4 length=8 payload=[FF FF FF FF 00 00 00 63] dio setRpl "
    "tag=11 retval=-1 timeStamp=99\n"
    "packet address=4 tag=0 opcode=1 length=7 payload=[00 00 03 ED 01 00 FF] dio rpt tag=0 "
    "timeStamp=1005 first=1 second=0 third=255\n"
    "packet address=5 tag=12 opcode=1 length=17 payload=[00 00 00 00 00 00 03 EE 00 04 B0 01 FF "
    "FF 02 1B 1B] sonar updateRpl tag=12 retval=0 timeStamp=1006 readings=[0:1200 1:65535 "
    "2:6939]\n"
    "packet address=6 tag=13 opcode=0 length=13 payload=[00 00 03 EF 04 07 48 69 20 22 78 22 0A] "
    "system lcdDumpRpl tag=13 timeStamp=1007 value=4 text=\"Hi \\\"x\\\"\\x0A\"\n"
    "packet address=6 tag=14 opcode=1 length=9 payload=[00 00 03 F0 FF FF FE D4 09] system "
    "statusRpl tag=14 timeStamp=1008 value=-300 byteValue=9\n"
    "packet address=7 tag=15 opcode=0 length=13 payload=[00 00 03 F1 FF FF FF 9C 00 00 00 64 01] "
    "joystick stateRpl tag=15 timeStamp=1009 first=-100 second=100 value=1\n"
    "packet address=9 tag=16 opcode=2 length=2 payload=[7C 1B]\n"
    "packet address=7 tag=17 opcode=5 length=0 payload=[] joystick (not decoded)\n"
    "packet address=3 tag=18 opcode=0 length=1 payload=[01] motion (not decoded)\n"
    "refused fewer than 5 bytes\n"
    "refused length does not match\n"
    "refused more than 300 bytes\n";

TEST_F(TraceTest, FileGivesOneLinePerPacketWithDecodedFields) {
  ToolRun r = runTool(with(kPorts, {cap_.path()}));
  EXPECT_EQ(r.status, 0) << r.err;
  // The 14 accepted packets include the four that were not decoded or had no device. Each kind of
  // refusal occurs once, so a refusal counted under the wrong cause shows up.
  std::string counters =
      "counters bytesRead=" + std::to_string(cap_.contents().size()) +
      " packetsAccepted=14 rawBytes=1 refusedShort=1 refusedChecksum=1 refusedLength=1 "
      "refusedOversize=1 markersIgnored=1 readErrors=0\n";
  EXPECT_SAME_BYTES(std::string(kExpected) + counters, r.out);
  // Decoding goes through the description: no device's callbacks run.
  EXPECT_SAME_BYTES(std::string(""), r.err);
}

TEST_F(TraceTest, StandardInputPipeGivesTheSameTrace) {
  ToolRun file = runTool(with(kPorts, {cap_.path()}));
  // The single "-" stands for standard input. The file's trace serves as the expected text,
  // counters included.
  ToolRun piped = runTool(with(kPorts, {"-"}), cap_.contents());
  EXPECT_EQ(piped.status, 0) << piped.err;
  EXPECT_SAME_BYTES(file.out, piped.out);
}

TEST_F(TraceTest, WithoutPortsNothingIsDecoded) {
  ToolRun r = runTool({cap_.path()});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.find(" motion "), std::string::npos) << r.out;
  // The line break directly after the bracket shows that nothing was added behind the payload, not
  // even "(not decoded)".
  EXPECT_NE(r.out.find("payload=[FF FF FF FF 00 00 00 63]\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.err, "");
}

// A capture of what the simulated controller sent to a host: replies to four
// requests, a report, a frame it spoilt on purpose and a stray byte.
// A recording's records in the text format and in MCAP (written here with
// fixed log times, laid out as roverd --record lays it out) are traced the
// same, byte for byte: each record's time and direction, then its packets.
TEST(Pkttrace, RecordingsOfBothFormatsAreTracedTheSame) {
  // Address 3, tag 7, opcode 7. The payload reads as -5, 1001 and 2, the fields expected in the
  // decoded line.
  sim::Frame dir{3, 7, 7, {0xff, 0xff, 0xff, 0xfb, 0x00, 0x00, 0x03, 0xe9, 0x02}};
  // The same address and opcode in the other direction. As a tx record it must come out without a
  // decoded part, because the decoders describe what the controller sends.
  sim::Frame req{3, 7, 7, std::vector<uint8_t>(14, 0)};
  std::vector<uint8_t> rx = sim::encodeFrame(dir), tx = sim::encodeFrame(req);
  auto hex = [](const std::vector<uint8_t> &b) {
    std::string out;
    char h[4];
    for (uint8_t c : b) {
      // Each byte brings its own leading space, so the record lines below put the bytes straight
      // after tx or rx. Three characters and the terminator fill h exactly.
      snprintf(h, sizeof h, " %02x", c);
      out += h;
    }
    return out;
  };
  char dir_[] = "/tmp/pkttrace-rec-XXXXXX";
  ASSERT_NE(mkdtemp(dir_), nullptr);
  std::string text = std::string(dir_) + "/r.txt", mcapPath = std::string(dir_) + "/r.mcap";
  FILE *f = fopen(text.c_str(), "w");
  ASSERT_NE(f, nullptr);
  // The recording's magic line comes first, then one record a line: seconds from the start, the
  // kind, and its bytes or text.
  fprintf(f, "%s\n0.250000 tx%s\n0.500000 rx%s\n0.750000 rx 41\n1.250000 note controller line lost: end of file\n",
          roverlink::host::kRecordingMagic, hex(tx).c_str(), hex(rx).c_str());
  fclose(f);
  {
    namespace mcap = roverlink::host::mcap;
    mcap::Writer w;
    std::string error;
    ASSERT_TRUE(w.open(mcapPath, {}, &error)) << error;
    // Log times are nanoseconds on top of this start, so start + 250000000 has to be traced as
    // 0.250000, the time written in the text file.
    const uint64_t start = 1798257600000000000ull;
    w.addMetadata("recording", {{"start_time", std::to_string(start)}});
    // Schema id 0 means that the channel has no schema. Received and sent bytes differ only in
    // their channel's topic, and the tool has to get the direction from there.
    uint16_t rxc = w.addChannel(0, roverlink::host::kRxTopic, roverlink::host::kLineEncoding);
    uint16_t txc = w.addChannel(0, roverlink::host::kTxTopic, roverlink::host::kLineEncoding);
    uint16_t log = w.addChannel(w.addSchema("foxglove.Log", "jsonschema", "{}"), roverlink::host::kLogTopic, "json");
    w.message(txc, start + 250000000, tx.data(), tx.size());
    w.message(rxc, start + 500000000, rx.data(), rx.size());
    w.message(rxc, start + 750000000, "A", 1);
    // Only the message text is expected in the trace, as what follows "note" in the text format.
    // The level and the name are not printed.
    std::string note = R"({"level":3,"message":"controller line lost: end of file","name":"controller"})";
    w.message(log, start + 1250000000, note.data(), note.size());
    // The file has to be finished before the tool reads it.
    ASSERT_TRUE(w.close());
  }
  ToolRun t = runTool(with(kPorts, {text}));
  ToolRun m = runTool(with(kPorts, {mcapPath}));
  // Both files go before the checks, so a mismatch does not leave them behind.
  unlink(text.c_str());
  unlink(mcapPath.c_str());
  rmdir(dir_);
  EXPECT_EQ(t.status, 0) << t.err;
  EXPECT_EQ(m.status, 0) << m.err;
  const std::string want =
      "0.250000 tx packet address=3 tag=7 opcode=7 length=14 payload=[00 00 00 00 00 00 00 00 00 00 00 00 00 00]\n"
      "0.500000 rx packet address=3 tag=7 opcode=7 length=9 payload=[FF FF FF FB 00 00 03 E9 02] motion "
      "setDirRpl tag=7 retval=-5 timeStamp=1001 value=2\n"
      "0.750000 rx raw byte=0x41 'A'\n"
      "1.250000 note controller line lost: end of file\n";
  // Only the records are spelled out in want. The rest of the output, with its counters, is
  // covered by comparing the two runs.
  EXPECT_SAME_BYTES(want, t.out.substr(0, want.size()));
  EXPECT_SAME_BYTES(t.out, m.out);
}

TEST(Pkttrace, SimulatorCaptureIsTracedByteForByte) {
  sim::RobotSim controller;
  controller.setRecordSent(true);
  int fd = openSerialPort(controller.slavePath().c_str(), 115200);
  PktPort *hostPort = pktInitPort(fd);
  const uint8_t zero = 0, mask[4] = {0, 0, 0, 5};         // sonars 0 and 2
  ASSERT_EQ(pktWrite(hostPort, 1, 1, 0, &zero, 1), 1);    // motion getSystem
  ASSERT_EQ(pktWrite(hostPort, 3, 2, 1, mask, 4), 4);     // sonar update
  ASSERT_EQ(pktWrite(hostPort, 5, 3, 0, nullptr, 0), 0);  // system LCD dump
  ASSERT_EQ(pktWrite(hostPort, 2, 4, 0, nullptr, 0), 0);  // joystick state
  // The reports wait until all four requests have been taken. The replies then carry time stamps 1
  // to 4 and the first report 5, as the expected trace has them.
  ASSERT_TRUE(controller.waitRequests(4, 10000));
  controller.sendDioReport(0);
  // Spoils the system report sent next, which must appear as "refused checksum" between the dio
  // report and the stray byte.
  controller.corruptNext(1);
  controller.sendSystemReport(0);
  controller.sendRaw({'#'});
  ASSERT_TRUE(controller.waitFlushed(10000));
  // Adding up the encoded size of each sent frame tells readFor how many bytes to wait for, and
  // the same number is expected as bytesRead.
  size_t lineBytes = 1;  // the stray byte
  for (const sim::SentFrame &f : controller.takeSent())
    lineBytes += sim::encodeFrame(f.frame).size();
  std::string got = sim::readFor(fd, 10000, lineBytes);
  free(hostPort);
  close(fd);
  ASSERT_EQ(got.size(), lineBytes) << hexBytes(got);

  Capture cap;
  // The bytes go in as they came off the line, without being framed again.
  cap.bytes(got);
  // This controller uses ports 1 to 5 in an order of its own, so kPorts does not fit here.
  ToolRun r = runTool({"--motion", "1", "--joystick", "2", "--sonar", "3", "--dio", "4", "--system",
                       "5", cap.path()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_SAME_BYTES(
      "packet address=1 tag=1 opcode=0 length=25 payload=[00 00 00 00 00 00 00 01 00 00 00 5D C0 "
      "00 00 01 3B 00 00 00 00 00 00 00 07] motion getSystemRpl tag=1 retval=0 timeStamp=1 "
      "value=0 first=24000 second=315 third=0 fourth=7\n"
      "packet address=3 tag=2 opcode=1 length=14 payload=[00 00 00 00 00 00 00 02 00 01 90 02 02 "
      "BC] sonar updateRpl tag=2 retval=0 timeStamp=2 readings=[0:400 2:700]\n"
      "packet address=5 tag=3 opcode=0 length=23 payload=[00 00 00 03 01 11 42 41 53 45 20 52 45 "
      "41 44 59 20 20 32 34 2E 30 56] system lcdDumpRpl tag=3 timeStamp=3 value=1 text=\"BASE "
      "READY  24.0V\"\n"
      "packet address=2 tag=4 opcode=0 length=13 payload=[00 00 00 04 FF FF FF 88 00 00 01 54 05] "
      "joystick stateRpl tag=4 timeStamp=4 first=-120 second=340 value=5\n"
      "packet address=4 tag=0 opcode=1 length=7 payload=[00 00 00 05 5A 01 FF] dio rpt "
      "tag=0 timeStamp=5 first=90 second=1 third=255\n"
      "refused checksum\n"
      "raw byte=0x23 '#'\n"
      "counters bytesRead=" +
          std::to_string(lineBytes) +
          " packetsAccepted=5 rawBytes=1 refusedShort=0 refusedChecksum=1 refusedLength=0 "
          "refusedOversize=0 markersIgnored=0 readErrors=0\n",
      r.out);
}

TEST(Pkttrace, LineIsTracedUntilStopped) {
  sim::Pty line;
  // What the controller sends: a reply split in the middle of an escape
  // pair, then a raw byte.
  std::string sent;
  {
    char name[] = "/tmp/pkttrace_line_XXXXXX";
    int fd = mkstemp(name);
    // The name can go at once. The open descriptor keeps the file usable until it is closed.
    unlink(name);
    PktPort *port = pktInitPort(fd);
    // The value 0x1b makes the writer escape a byte inside the payload, which gives the pair that
    // is split below.
    std::vector<uint8_t> rpl = Payload().l(0x1b).l(-100).l(100).c(1).b;
    ASSERT_EQ(pktWrite(port, 7, 15, 0, rpl.data(), 13), 13);
    free(port);
    char buf[64];
    ssize_t n = pread(fd, buf, sizeof buf, 0);
    close(fd);
    sent.assign(buf, static_cast<size_t>(n));
  }
  // The search starts at 2 to pass the opening marker. Four header bytes and three zeros follow,
  // so the payload's 0x1B is at 9 and the split at 10, between the two bytes of the pair.
  size_t split = sent.find('\x1b', 2) + 1;
  bool fed = false, stopped = false;
  ToolRun r = runTool(with(kPorts, {"--line", line.slavePath(), "--baud", "9600"}), "",
                      [&](pid_t pid, const ToolRun &now) {
                        // Nothing is sent before the tool says that it listens, so no byte arrives
                        // at a line it has not opened yet. The flag is needed because the message
                        // stays in err and would match on each pass.
                        if (!fed && now.err.find("pkttrace: listening on ") != std::string::npos) {
                          fed = true;
                          ASSERT_TRUE(sim::writeAll(line.master(), sent.data(), split));
                          // The pause gives the tool time to read the first part alone, so its
                          // framer has to keep the half-read escape pair until the next read.
                          usleep(50000);
                          std::string rest = sent.substr(split) + "z";
                          ASSERT_TRUE(sim::writeAll(line.master(), rest.data(), rest.size()));
                        }
                        // The raw byte was sent last, so once it is printed the packet before it
                        // is out too and the tool can be stopped.
                        if (fed && !stopped && now.out.find("raw byte") != std::string::npos) {
                          stopped = true;
                          kill(pid, SIGTERM);
                        }
                      });
  // Status 0, not 128 + 15 = 143, shows that the tool takes SIGTERM as a normal end and still
  // prints its counters.
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_SAME_BYTES(
      "packet address=7 tag=15 opcode=0 length=13 payload=[00 00 00 1B FF FF FF 9C 00 00 00 64 "
      "01] joystick stateRpl tag=15 timeStamp=27 first=-100 second=100 value=1\n"
      "raw byte=0x7A 'z'\n"
      "counters bytesRead=" +
          std::to_string(sent.size() + 1) +
          " packetsAccepted=1 rawBytes=1 refusedShort=0 refusedChecksum=0 refusedLength=0 "
          "refusedOversize=0 markersIgnored=0 readErrors=0\n",
      r.out);
  EXPECT_EQ(r.err, "pkttrace: listening on " + line.slavePath() + " at 9600 baud\n");
}

TEST(Pkttrace, BadUseExitsTwoWithAHint) {
  // In turn: a missing value, a value that is no number, an unknown option, two captures, an
  // address too large for a byte, and a line together with a file. 259 cut to one byte would be 3,
  // the port already given to motion.
  for (const auto &args : std::vector<std::vector<std::string>>{{"--motion"},
                                                                {"--motion", "x"},
                                                                {"--bogus"},
                                                                {"a", "b"},
                                                                {"--motion", "3", "--dio", "259"},
                                                                {"--line", "/dev/null", "file"}}) {
    ToolRun r = runTool(args);
    EXPECT_EQ(r.status, 2) << args[0];
    const std::string hint = "\nRun 'pkttrace --help' for the options.\n";
    // Some message has to stand before the hint. The check also keeps the subtraction below from
    // wrapping around when err is short.
    ASSERT_GT(r.err.size(), hint.size()) << r.err;
    EXPECT_EQ(r.err.substr(r.err.size() - hint.size()), hint) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

TEST(Pkttrace, CaptureThatCannotBeReadExitsOneWithItsName) {
  char dir[] = "/tmp/pkttrace_dir_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  // The second path is a directory, which can be opened for reading but fails at the first read,
  // so this covers the error that comes after a successful open.
  struct {
    std::string path;
    std::string err;
  } cases[] = {
      {"/nonexistent/capture",
       "pkttrace: cannot read /nonexistent/capture: No such file or directory\n"},
      {dir, std::string("pkttrace: cannot read ") + dir + ": Is a directory\n"},
  };
  for (const auto &c : cases) {
    ToolRun r = runTool({c.path});
    // 1 stands for a capture that could not be read, apart from the 2 for wrong usage.
    EXPECT_EQ(r.status, 1) << c.path;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "") << "a trace was printed for " << c.path;
  }
  rmdir(dir);
}

// Refused frames come out where they were on the wire, between the packets
// around them, also when one read takes them all.
TEST(Pkttrace, RefusalsAreInWireOrder) {
  Capture cap;
  cap.bytes(std::string("\x1b\x02\x03\x00\x0b\x00\x00\x1b\x03", 9));                // checksum
  cap.bytes(std::string("\x1b\x02\x01\x02\x03\x05\x01\x04\x1b\x03", 10));          // length
  cap.packet(2, 1, 9, {});
  // One byte and then two bytes between the markers: both are under the minimum of 5 and each gets
  // a line of its own.
  cap.bytes(std::string("\x1b\x02\x01\x1b\x03", 5));                              // short
  cap.bytes(std::string("\x1b\x02\x01\x02\x1b\x03", 6));                          // short
  cap.bytes("\x1b\x02" + std::string(301, 'A') + "\x1b\x03");                      // oversize
  ToolRun r = runTool({cap.path()});
  EXPECT_EQ(r.status, 0) << r.err;
  // The counters are cut off, since only the order of the lines matters here.
  EXPECT_SAME_BYTES(
      std::string("refused checksum\n"
                  "refused length does not match\n"
                  "packet address=2 tag=1 opcode=9 length=0 payload=[]\n"
                  "refused fewer than 5 bytes\n"
                  "refused fewer than 5 bytes\n"
                  "refused more than 300 bytes\n"),
      r.out.substr(0, r.out.find("counters")));
}

// A number of seconds with a fraction is a number of seconds.
TEST(Pkttrace, SecondsMayHaveAFraction) {
  sim::Pty line;
  auto t0 = std::chrono::steady_clock::now();
  // Nothing is ever sent on this line, so only the time limit can end the run.
  ToolRun r = runTool({"--line", line.slavePath(), "--seconds", "1.5"});
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_EQ(r.status, 0) << r.err;
  // A limit cut down to 1 second would end too early for this bound. The upper bound is loose for
  // slow machines but stays below the 30 s after which runTool kills the tool.
  EXPECT_GE(took, 1.4);
  EXPECT_LT(took, 20.0);
  EXPECT_EQ(r.out,
            "counters bytesRead=0 packetsAccepted=0 rawBytes=0 refusedShort=0 refusedChecksum=0 "
            "refusedLength=0 refusedOversize=0 markersIgnored=0 readErrors=0\n");
}

}  // namespace
