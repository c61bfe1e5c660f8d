// Serial line setup on pseudo-terminals: the raw-mode settings as the
// kernel reports them (tcgetattr and the system's stty), bytes through the
// line both ways, the speeds, and every failure's message and exit status.
#include "serial.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <sstream>
#include <string>

#include "pty.h"
#include "support/capture.h"
#include "support/devns.h"

namespace {

using namespace std::chrono_literals;
using testsupport::captureStderr;
using testsupport::hexBytes;
using testsupport::runChild;

// Flags the setup clears, and flags it must leave as the device had them.
constexpr tcflag_t kClearedLocal = ECHO | ICANON | IEXTEN | ISIG;
constexpr tcflag_t kClearedInput = BRKINT | ICRNL | INPCK | ISTRIP | IXON;
constexpr tcflag_t kKeptInput = IGNBRK | IGNPAR | PARMRK | INLCR | IGNCR | IXOFF | IXANY;
constexpr tcflag_t kKeptControl = CSTOPB | CLOCAL | HUPCL;
constexpr tcflag_t kKeptLocal = ECHONL;

// Owns one descriptor and closes it at the end of the scope. A failed open may be wrapped as it
// is: the destructor skips a negative value. Copying is off because two owners would close the
// same number twice, and the second close could hit a descriptor opened in between.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) close(fd);
  }
  Fd(const Fd &) = delete;
  Fd &operator=(const Fd &) = delete;
};

// Reads the settings through a descriptor of its own. They belong to the terminal, not to the
// descriptor, so this sees what the setup did through another one.
termios attrs(const std::string &path) {
  Fd f(open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK));
  termios t{};
  EXPECT_EQ(tcgetattr(f.fd, &t), 0) << path;
  return t;
}

// A cooked line at 4800 baud, with the flags the setup must not touch all
// set or all clear. (A pseudo-terminal always reports CREAD and CS8 without
// parity, whatever is asked.)
termios cooked(bool keptFlagsSet) {
  termios t{};
  t.c_iflag = kClearedInput | (keptFlagsSet ? kKeptInput : 0);
  t.c_oflag = OPOST | ONLCR;
  t.c_cflag = CS8 | CREAD | (keptFlagsSet ? kKeptControl : 0);
  t.c_lflag = kClearedLocal | ECHOE | (keptFlagsSet ? kKeptLocal : 0);
  // Nonzero control characters, so that a setup that wiped them would show. VMIN and VTIME start
  // at 1 and 5 because raw mode must bring both to 0.
  t.c_cc[VINTR] = 0x03;
  t.c_cc[VSTART] = 0x11;
  t.c_cc[VSTOP] = 0x13;
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 5;
  // The speed goes in last: on Linux its bits are kept in c_cflag, and assigning that field
  // afterwards would erase them.
  cfsetospeed(&t, B4800);
  cfsetispeed(&t, B4800);
  return t;
}

// The ASSERT leaves only this helper. Called from SetUp, its failure keeps the test body from
// running; called from a test body, the test goes on with the failure recorded.
void prepare(const std::string &path, const termios &t) {
  Fd f(open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK));
  ASSERT_EQ(tcsetattr(f.fd, TCSANOW, &t), 0) << strerror(errno);
}

// Standard error is folded into the result, so a complaint from stty turns up in the message of
// the check that fails on it.
std::string stty(const std::string &path) {
  std::string cmd = "stty -a -F " + path + " 2>&1";
  FILE *p = popen(cmd.c_str(), "r");
  if (p == nullptr) return "popen failed";
  std::string out;
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// Splits at white space and drops one trailing semicolon: "speed 9600 baud; line = 0;" gives
// speed, 9600, baud, line, = and 0. Whole words matter, since a substring search for "echo" would
// also find "-echo".
std::set<std::string> words(const std::string &text) {
  std::set<std::string> out;
  std::string w;
  std::istringstream in(text);
  while (in >> w) {
    if (!w.empty() && w.back() == ';') w.pop_back();
    out.insert(w);
  }
  return out;
}

// The count includes ".", ".." and the descriptor opendir itself holds, so with only the three
// standard streams open it is 6. Only the difference between two calls means anything.
size_t openDescriptors() {
  size_t n = 0;
  if (DIR *d = opendir("/proc/self/fd")) {
    while (readdir(d) != nullptr) ++n;
    closedir(d);
  }
  return n;
}

// The parameter says whether the flags outside the setup's reach start set or clear. Both are
// needed: one run catches a setup that clears such a flag, the other one that sets it.
class SerialSetup : public ::testing::TestWithParam<bool> {
 protected:
  sim::Pty pty;
};

TEST_P(SerialSetup, RawModeChangesOnlyItsFlagsAndThenTheSpeed) {
  const bool kept = GetParam();
  const termios before = cooked(kept);
  prepare(pty.slavePath(), before);

  // openRaw runs on its own first, while the line is still at 4800 baud, so a speed change made
  // there is not hidden by the later 9600.
  Fd raw(openRaw(pty.slavePath().c_str(), O_RDWR | O_NONBLOCK));
  ASSERT_GE(raw.fd, 0);
  termios t = attrs(pty.slavePath());
  // The expected values come from what was requested beforehand, so a flag changed by mistake
  // fails the comparison as surely as one left uncleared.
  EXPECT_EQ(t.c_iflag, before.c_iflag & ~kClearedInput);
  EXPECT_EQ(t.c_oflag, before.c_oflag & ~static_cast<tcflag_t>(OPOST));
  EXPECT_EQ(t.c_lflag, before.c_lflag & ~kClearedLocal);
  EXPECT_EQ(t.c_cflag, (before.c_cflag & ~static_cast<tcflag_t>(CSIZE | PARENB)) | CS8);
  for (size_t i = 0; i < NCCS; ++i) {
    if (i == VMIN || i == VTIME) continue;
    EXPECT_EQ(t.c_cc[i], before.c_cc[i]) << "control character " << i;
  }
  EXPECT_EQ(t.c_cc[VMIN], 0);
  EXPECT_EQ(t.c_cc[VTIME], 0);
  EXPECT_EQ(cfgetospeed(&t), B4800) << "raw mode leaves the speed alone";

  Fd line(openSerialPort(pty.slavePath().c_str(), 9600));
  t = attrs(pty.slavePath());
  EXPECT_EQ(cfgetospeed(&t), B9600);
  EXPECT_EQ(cfgetispeed(&t), B9600);
  EXPECT_EQ(t.c_iflag, before.c_iflag & ~kClearedInput);
  EXPECT_EQ(t.c_lflag, before.c_lflag & ~kClearedLocal);

  // The same, as the system's own tool reports it.
  std::string report = stty(pty.slavePath());
  std::set<std::string> w = words(report);
  for (const char *flag : {"-echo", "-icanon", "-iexten", "-isig", "-brkint", "-icrnl", "-inpck",
                           "-istrip", "-ixon", "-opost", "cs8", "-parenb", "onlcr", "echoe"}) {
    EXPECT_TRUE(w.count(flag)) << flag << " in\n" << report;
  }
  for (const char *name : {"ignbrk", "ignpar", "parmrk", "inlcr", "igncr", "ixoff", "ixany",
                           "cstopb", "clocal", "hupcl", "echonl"}) {
    std::string want = kept ? name : std::string("-") + name;
    EXPECT_TRUE(w.count(want)) << want << " in\n" << report;
  }
  // These are looked up in the whole report because the word set loses which value belongs to
  // which name.
  EXPECT_NE(report.find("speed 9600 baud;"), std::string::npos) << report;
  EXPECT_NE(report.find("min = 0;"), std::string::npos) << report;
  EXPECT_NE(report.find("time = 0;"), std::string::npos) << report;
}

INSTANTIATE_TEST_SUITE_P(UntouchedFlags, SerialSetup, ::testing::Bool(),
                         [](const auto &p) { return p.param ? "AllSet" : "AllClear"; });

class SerialLine : public ::testing::Test {
 protected:
  // A line as a tty driver usually leaves it: cooked, with no mapping of
  // its own among the flags the setup leaves alone.
  void SetUp() override { prepare(pty.slavePath(), cooked(false)); }
  sim::Pty pty;
};

TEST_F(SerialLine, ControlBytesPassBothWaysUnchanged) {
  Fd line(openSerialPort(pty.slavePath().c_str(), 9600));
  // Each byte means something to the cooked line: ICRNL would turn 0D into 0A, ISIG would consume
  // 03, and IXON would consume 11 and 13. On output, ONLCR would turn 0A into 0D 0A.
  const std::string bytes("\x0D\x0A\x03\x11\x13", 5);
  ASSERT_TRUE(sim::writeAll(pty.master(), bytes.data(), bytes.size()));
  std::string in = sim::readFor(line.fd, 5000, bytes.size());
  EXPECT_EQ(hexBytes(in), hexBytes(bytes));
  // Output still flows after a received stop character (a stopped line
  // would refuse the write).
  ASSERT_EQ(write(line.fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  std::string out = sim::readFor(pty.master(), 5000, bytes.size());
  EXPECT_EQ(hexBytes(out), hexBytes(bytes));
}

TEST_F(SerialLine, UnreadInputIsDiscardedAndReadsDoNotWait) {
  // Wait until the stale line has reached the line discipline: the flush
  // applies to what is there.
  ASSERT_TRUE(sim::writeAll(pty.master(), "stale\n", 6));
  {
    Fd peek(open(pty.slavePath().c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK));
    struct pollfd p = {peek.fd, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1);
  }
  Fd line(openSerialPort(pty.slavePath().c_str(), 9600));
  EXPECT_NE(fcntl(line.fd, F_GETFL) & O_NONBLOCK, 0);
  EXPECT_EQ(fcntl(line.fd, F_GETFL) & O_ACCMODE, O_RDWR);
  char c;
  auto t0 = std::chrono::steady_clock::now();
  // With nothing to read the result may be 0 or -1, and both are accepted; only a byte delivered
  // is wrong.
  EXPECT_LE(read(line.fd, &c, 1), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  EXPECT_EQ(hexBytes(sim::readFor(line.fd, 200)), "");
}

TEST_F(SerialLine, OpenRawPassesTheFlagsUnchanged) {
  Fd blocking(openRaw(pty.slavePath().c_str(), O_RDWR | O_NOCTTY));
  ASSERT_GE(blocking.fd, 0);
  EXPECT_EQ(fcntl(blocking.fd, F_GETFL) & O_NONBLOCK, 0);
  Fd readOnly(openRaw(pty.slavePath().c_str(), O_RDONLY | O_NONBLOCK));
  ASSERT_GE(readOnly.fd, 0);
  // O_RDONLY is 0 on Linux and cannot be tested as a bit, hence the mask and the comparison.
  EXPECT_EQ(fcntl(readOnly.fd, F_GETFL) & O_ACCMODE, O_RDONLY);
}

TEST_F(SerialLine, EveryTermiosRateIsAccepted) {
  const struct {
    int baud;
    speed_t speed;
  } rates[] = {{50, B50},           {75, B75},           {110, B110},         {134, B134},
               {150, B150},         {200, B200},         {300, B300},         {600, B600},
               {1200, B1200},       {1800, B1800},       {2400, B2400},       {4800, B4800},
               {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},
               {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
               {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000},
               {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
               {3500000, B3500000}, {4000000, B4000000}};
  // All passes share one terminal and no rate repeats, so a rate that was silently ignored would
  // leave the previous row's speed and fail.
  for (const auto &r : rates) {
    Fd line(openSerialPort(pty.slavePath().c_str(), r.baud));
    termios t = attrs(pty.slavePath());
    EXPECT_EQ(cfgetospeed(&t), r.speed) << r.baud;
    EXPECT_EQ(cfgetispeed(&t), r.speed) << r.baud;
  }
  EXPECT_NE(stty(pty.slavePath()).find("speed 4000000 baud;"), std::string::npos);
}

// A failed openRaw prints nothing and keeps no descriptor open.
TEST(OpenRaw, FailureReturnsMinusOneSilentlyAndLeaksNoDescriptor) {
  // A writable array, because mkstemp replaces the X's in place; the name is used again below.
  char file[] = "/tmp/serial_test_XXXXXX";
  Fd made(mkstemp(file));
  ASSERT_GE(made.fd, 0);
  // Counted after the temporary file is open, so its descriptor is in both counts. captureStderr
  // closes what it opens before it returns.
  const size_t before = openDescriptors();
  int got = 0;
  EXPECT_EQ(captureStderr([&] { got = openRaw(file, O_RDWR | O_NONBLOCK); }), "");
  EXPECT_EQ(got, -1);
  // Here the open itself fails, whereas the regular file above opens and fails only as a terminal.
  EXPECT_EQ(captureStderr([&] { got = openRaw("/nonexistent/ttyS9", O_RDWR); }), "");
  EXPECT_EQ(got, -1);
  EXPECT_EQ(openDescriptors(), before) << "the descriptor of the file that is no tty was left open";
  unlink(file);
}

TEST(SetBaudRate, ReportsEachFailingStepWithTheSystemsText) {
  int fds[2];
  // A pipe is a valid descriptor but no terminal, so the very first step fails with ENOTTY.
  ASSERT_EQ(pipe(fds), 0);
  Fd r(fds[0]), w(fds[1]);
  int rc = 0;
  EXPECT_EQ(captureStderr([&] { rc = setBaudRate(r.fd, B9600); }),
            std::string("tcgetattr(): ") + strerror(ENOTTY) + "\n");
  EXPECT_EQ(rc, 1);

  sim::Pty pty;
  Fd line(open(pty.slavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK));
  // In decimal this is 2147483647, the number expected in the message.
  const speed_t bogus = 0x7fffffff;
  EXPECT_EQ(captureStderr([&] { rc = setBaudRate(line.fd, bogus); }),
            "cfsetospeed(2147483647): " + std::string(strerror(EINVAL)) + "\n");
  EXPECT_EQ(rc, 1);
  // The same descriptor takes a valid speed after the refused one, and success prints nothing.
  EXPECT_EQ(captureStderr([&] { rc = setBaudRate(line.fd, B115200); }), "");
  EXPECT_EQ(rc, 0);
}

// openSerialPort never returns on failure: each case runs in a child.
TEST(OpenSerialPort, FailuresEndTheProcessWithTheirMessage) {
  sim::Pty pty;
  char file[] = "/tmp/serial_test_XXXXXX";
  Fd made(mkstemp(file));
  ASSERT_GE(made.fd, 0);
  const struct {
    const char *what;
    std::string path;
    int baud;
    const char *err;
  } cases[] = {
      {"missing path", "/nonexistent/ttyS2", 9600, "unable to open port\n"},
      {"regular file", file, 9600, "unable to open port\n"},
      {"directory", "/tmp", 9600, "unable to open port\n"},
      {"rate without a constant", pty.slavePath(), 12345, "unable to set baud rate on port\n"},
      {"zero rate", pty.slavePath(), 0, "unable to set baud rate on port\n"},
      {"missing path and bad rate", "/nonexistent/ttyS2", 7, "unable to open port\n"},
  };
  // The last row has both faults and expects the open message, which fixes the order: the port is
  // opened before the rate is judged.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    auto r = runChild(
        [&] {
          // Should this call return, the printed word reaches r.out and fails the check for empty
          // output.
          openSerialPort(c.path.c_str(), c.baud);
          printf("returned");
        },
        30s);
    // Separates a child that could not be started from one that ran and gave the wrong result.
    ASSERT_EQ(r.setupError, "");
    EXPECT_TRUE(r.exited && r.status == 1) << r.describe();
    EXPECT_EQ(r.err, c.err) << hexBytes(r.err);
    EXPECT_EQ(r.out, "");
  }
  unlink(file);
}

}  // namespace
