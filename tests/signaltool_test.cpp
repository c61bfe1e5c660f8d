// signaltool end to end: the real program, run in a private mount namespace
// in which /dev/ttyS2 is the slave of a pseudo-terminal whose master is a
// recording command-byte device (or in which /dev/ttyS2 does not exist).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <vector>

#include "beaconsim.h"
#include "support/capture.h"
#include "support/devns.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Child;
using testsupport::ChildResult;
using testsupport::hexBytes;
using testsupport::Isolation;

const std::string kTool = ROVERLINK_BIN_DIR "/tools/signaltool";
constexpr const char *kLine = "/dev/ttyS2";

Isolation lineAt(const std::string &slave) { return {true, {{kLine, slave}}}; }
Isolation noLine() { return {true, {{kLine, ""}}}; }

bool lineExistsHere() {
  struct stat st;
  return lstat(kLine, &st) == 0;
}

double seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// One full run: the recorder it talks to, the child, and when it started.
struct FullRun {
  std::vector<std::string> argv;
  sim::BeaconRecorder device;
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  Child child;

  explicit FullRun(std::vector<std::string> args)
      : argv(std::move(args)), child(Child::exec(argv, lineAt(device.slavePath()))) {}
};

void expectFullCourse(FullRun &run, const ChildResult &r,
                      std::chrono::steady_clock::time_point ended) {
  SCOPED_TRACE("argv[1..]: " + std::to_string(run.argv.size() - 1) + " arguments");
  ASSERT_EQ(r.setupError, "");
  EXPECT_TRUE(r.exited && r.status == 0) << r.describe();
  EXPECT_EQ(r.err, "Sending r.\nSending d.\n") << hexBytes(r.err);
  EXPECT_EQ(r.out, "") << hexBytes(r.out);
  std::vector<sim::Arrival> got = run.device.arrivals();
  EXPECT_EQ(run.device.bytes(), "\x72\x64") << hexBytes(run.device.bytes());
  ASSERT_EQ(got.size(), 2u);
  EXPECT_LT(seconds(got[0].at - run.started), 5.0) << "r should leave right after the start";
  double apart = seconds(got[1].at - got[0].at);
  EXPECT_GE(apart, 8.0);
  EXPECT_LE(apart, 13.0);
  // Five more seconds after d before the program ends.
  EXPECT_GE(seconds(ended - got[1].at), 3.0);
  EXPECT_GE(seconds(ended - run.started), 14.0);
}

// The two fifteen-second runs, with and without arguments, go side by side,
// and the failing runs beside them.
TEST(Signaltool, SendsRThenDTenSecondsApartAndArgumentsChangeNothing) {
  SKIP_UNLESS_NAMESPACES();
  bool existedBefore = lineExistsHere();

  FullRun plain({kTool});
  FullRun withArgs({kTool, "d", "--help", "-x", "/dev/ttyS3"});
  ChildResult missing = Child::exec({kTool}, noLine()).wait(60s);
  ChildResult missingWithArgs = Child::exec({kTool, "r", "9600"}, noLine()).wait(60s);

  for (const ChildResult *r : {&missing, &missingWithArgs}) {
    ASSERT_EQ(r->setupError, "");
    EXPECT_TRUE(r->exited && r->status == 1) << r->describe();
    EXPECT_EQ(r->err, "unable to open port\n") << hexBytes(r->err);
    EXPECT_EQ(r->out, "") << hexBytes(r->out);
  }

  ChildResult a = plain.child.wait(60s);
  auto aEnded = std::chrono::steady_clock::now();
  ChildResult b = withArgs.child.wait(60s);
  auto bEnded = std::chrono::steady_clock::now();
  expectFullCourse(plain, a, aEnded);
  expectFullCourse(withArgs, b, bEnded);

  // The namespace left the machine's own /dev as it was.
  EXPECT_EQ(lineExistsHere(), existedBefore);
}

}  // namespace
