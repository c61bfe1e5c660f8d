// Serial setup step by step: this program stands in for the terminal calls
// that a pseudo-terminal never refuses (the speed setters and the attribute
// write), so that each step can be made to fail with a chosen error, and it
// records the attribute writes so that their order and content show.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "pty.h"
#include "serial.h"
#include "support/capture.h"
#include "support/devns.h"

namespace {

enum class Step { kNone, kOutputSpeed, kInputSpeed, kApplyNow };

// Which call fails next, and what the calls did. Only the test's own thread
// touches these.
Step failing = Step::kNone;
struct Applied {
  int action;
  termios t;
};
std::vector<Applied> applied;
std::vector<std::string> speedCalls;

template <typename Fn>
Fn real(const char *name) {
  void *sym = dlsym(RTLD_NEXT, name);
  Fn fn;
  static_assert(sizeof fn == sizeof sym);
  memcpy(&fn, &sym, sizeof fn);
  return fn;
}

}  // namespace

extern "C" int cfsetospeed(termios *t, speed_t speed) {
  speedCalls.push_back("out");
  if (failing == Step::kOutputSpeed) {
    errno = EIO;
    return -1;
  }
  static auto next = real<int (*)(termios *, speed_t)>("cfsetospeed");
  return next(t, speed);
}

extern "C" int cfsetispeed(termios *t, speed_t speed) {
  speedCalls.push_back("in");
  if (failing == Step::kInputSpeed) {
    errno = ENXIO;
    return -1;
  }
  static auto next = real<int (*)(termios *, speed_t)>("cfsetispeed");
  return next(t, speed);
}

extern "C" int tcsetattr(int fd, int action, const termios *t) {
  applied.push_back({action, *t});
  if (failing == Step::kApplyNow && action == TCSANOW) {
    errno = EPERM;
    return -1;
  }
  static auto next = real<int (*)(int, int, const termios *)>("tcsetattr");
  return next(fd, action, t);
}

namespace {

using namespace std::chrono_literals;
using testsupport::captureStderr;
using testsupport::hexBytes;

struct StepCase {
  const char *what;
  Step step;
  std::string line;  // for B9600
};

std::vector<StepCase> stepCases() {
  const std::string speed = std::to_string(static_cast<long>(B9600));
  return {
      {"output speed", Step::kOutputSpeed, "cfsetospeed(" + speed + "): " + strerror(EIO) + "\n"},
      {"input speed", Step::kInputSpeed, "cfsetispeed(" + speed + "): " + strerror(ENXIO) + "\n"},
      {"applying", Step::kApplyNow, std::string("tcsetattr(): ") + strerror(EPERM) + "\n"},
  };
}

class SerialSteps : public ::testing::Test {
 protected:
  void SetUp() override {
    failing = Step::kNone;
    applied.clear();
    speedCalls.clear();
  }
  void TearDown() override { failing = Step::kNone; }
  sim::Pty pty;
};

TEST_F(SerialSteps, RawModeIsWrittenFirstAndTheSpeedSecond) {
  int fd = openSerialPort(pty.slavePath().c_str(), 9600);
  ASSERT_GE(fd, 0);
  close(fd);
  ASSERT_EQ(applied.size(), 2u);
  EXPECT_EQ(applied[0].action, TCSAFLUSH);
  EXPECT_EQ(applied[0].t.c_lflag & ICANON, 0u);
  EXPECT_EQ(applied[0].t.c_oflag & OPOST, 0u);
  EXPECT_EQ(applied[1].action, TCSANOW);
  EXPECT_EQ(cfgetospeed(&applied[1].t), B9600);
  EXPECT_EQ(cfgetispeed(&applied[1].t), B9600);
  EXPECT_EQ(applied[1].t.c_lflag, applied[0].t.c_lflag) << "the speed write keeps raw mode";
  EXPECT_EQ(speedCalls, (std::vector<std::string>{"out", "in"}));
}

TEST_F(SerialSteps, EachFailingStepIsReportedWithItsOwnErrorText) {
  for (const StepCase &c : stepCases()) {
    SCOPED_TRACE(c.what);
    int fd = openRaw(pty.slavePath().c_str(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    failing = c.step;
    int rc = 0;
    std::string err = captureStderr([&] { rc = setBaudRate(fd, B9600); });
    failing = Step::kNone;
    close(fd);
    EXPECT_EQ(err, c.line) << hexBytes(err);
    EXPECT_EQ(rc, 1);
  }
}

// The number printed is the speed constant, not the bit rate, and the
// process ends after the step's line and its own.
TEST_F(SerialSteps, OpenSerialPortEndsAfterTheStepsLineAndItsOwn) {
  const std::string ospeed = std::to_string(static_cast<long>(B115200));
  const struct {
    Step step;
    int baud;
    std::string err;
  } cases[] = {
      {Step::kOutputSpeed, 115200,
       "cfsetospeed(" + ospeed + "): " + strerror(EIO) + "\nunable to set baud rate on port\n"},
      {Step::kInputSpeed, 9600, stepCases()[1].line + "unable to set baud rate on port\n"},
      {Step::kApplyNow, 9600, stepCases()[2].line + "unable to set baud rate on port\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.err);
    testsupport::ChildResult r = testsupport::runChild(
        [&] {
          failing = c.step;
          openSerialPort(pty.slavePath().c_str(), c.baud);
          printf("returned");
        },
        30s);
    ASSERT_EQ(r.setupError, "");
    EXPECT_TRUE(r.exited && r.status == 1) << r.describe();
    EXPECT_EQ(r.err, c.err) << hexBytes(r.err);
    EXPECT_EQ(r.out, "");
  }
}

}  // namespace
