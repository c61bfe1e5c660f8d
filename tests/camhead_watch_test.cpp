// The camera client against the simulated camera. The client is one per
// process, so every scenario runs in a forked child with a fresh client.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "camhead.h"
#include "camsim.h"
#include "support/capture.h"
#include "support/devns.h"
#include "support/timescale.h"

namespace sim {
// Names the fault in test listings.
void PrintTo(CamFault f, std::ostream *os) {
  *os << "fault " << static_cast<int>(f);
}
}  // namespace sim

namespace {

using sim::CamFault;
using Clock = std::chrono::steady_clock;

const std::string kInit1 = "FF 30 30 00 90 30 EF";
const std::string kInit2 = "FF 30 30 00 A5 33 EF";
const std::string kQuery = "FF 30 30 00 63 EF";
const std::string kHome = "FF 30 30 00 57 EF";
const std::string kErrorLine =
    "PTZ error:  resending command.  Error hexPrint:   FE 30 30 31 30 EF\n";
const std::string kTimeoutLine = "PTZ error:  resending command.  No reply within 1000 ms\n";

std::string hex(const std::vector<uint8_t> &v) {
  return testsupport::hexBytes(std::string(v.begin(), v.end()));
}

// The child's gtest failures go to its standard output, shown on failure.
void inFreshProcess(std::function<void()> body) {
  testsupport::ChildResult r = testsupport::runChild(std::move(body), std::chrono::seconds(120));
  EXPECT_TRUE(r.exited && r.status == 0) << r.describe();
}

// Standard error of the child, kept in a file for the child's life so that
// the watcher's lines can be read while it runs.
class StderrLog {
 public:
  StderrLog() {
    fflush(stderr);
    file_ = tmpfile();
    saved_ = dup(2);
    dup2(fileno(file_), 2);
  }
  ~StderrLog() {
    dup2(saved_, 2);
    close(saved_);
    fclose(file_);
  }
  std::string text() const {
    std::string out;
    char buf[4096];
    off_t at = 0;
    ssize_t n;
    while ((n = pread(fileno(file_), buf, sizeof buf, at)) > 0) {
      out.append(buf, static_cast<size_t>(n));
      at += n;
    }
    return out;
  }
  size_t count(const std::string &what) const {
    std::string t = text();
    size_t n = 0;
    for (size_t at = t.find(what); at != std::string::npos; at = t.find(what, at + 1)) ++n;
    return n;
  }

 private:
  FILE *file_;
  int saved_;
};

// Polls cond every 10 ms until it holds or timeoutMs pass.
bool eventually(const std::function<bool()> &cond, int timeoutMs) {
  auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!cond()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

std::pair<int, int> position() {
  int pt[2];
  getPTZ(pt);
  return {pt[0], pt[1]};
}

// One child's world: a simulated camera and the client started on it.
struct Rig {
  explicit Rig(double speed = 400) : cam(speed) {}
  double start() {
    auto t0 = Clock::now();
    startPTZOn(cam.slavePath().c_str());
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  }
  std::vector<std::string> framesHex() const {
    std::vector<std::string> out;
    for (const sim::CamFrame &f : cam.frames()) out.push_back(hex(f.bytes));
    return out;
  }
  // Index of the first frame from `from` on that satisfies pred, waiting.
  size_t waitFrame(size_t from, const std::function<bool(const sim::CamFrame &)> &pred,
                   int timeoutMs = 5000) const {
    auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (size_t i = from;; ++i) {
      int left = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
      if (left <= 0 || !cam.waitForFrames(i + 1, left)) return SIZE_MAX;
      if (pred(cam.frames()[i])) return i;
    }
  }
  sim::CamSim cam;
  StderrLog log;
};

TEST(CamheadWatch, StartUpSendsBothInitFramesInOrderThenQueries) {
  inFreshProcess([] {
    Rig rig;
    double ms = rig.start();
    EXPECT_GE(ms, 235.0);  // 100 ms, 40 ms and 100 ms of pauses at least
    EXPECT_LT(ms, 5000.0 * testsupport::timeScale());
    EXPECT_EQ(readyPTZ(), 1);
    ASSERT_TRUE(rig.cam.waitForFrames(4, testsupport::scaledMs(5000)));
    std::vector<std::string> f = rig.framesHex();
    EXPECT_EQ(f[0], kInit1);
    EXPECT_EQ(f[1], kInit2);
    EXPECT_EQ(f[2], kQuery);
    EXPECT_EQ(f[3], kQuery);
    auto frames = rig.cam.frames();
    // One frame per cycle: 140 ms of pauses between sends; the bound leaves
    // room for the simulator reading the earlier frame late on a loaded machine.
    EXPECT_GE(frames[3].at - frames[2].at, std::chrono::milliseconds(60));
    EXPECT_EQ(position(), std::make_pair(0, 0));
    EXPECT_EQ(donePTZ(), 1);
    EXPECT_EQ(rig.log.text(), "");
  });
}

TEST(CamheadWatch, AFrameQueuedBeforeTheStartIsNeverSent) {
  inFreshProcess([] {
    Rig rig;
    homePTZ();
    EXPECT_EQ(readyPTZ(), 0);
    rig.start();
    ASSERT_TRUE(rig.cam.waitForFrames(4, testsupport::scaledMs(5000)));
    std::vector<std::string> f = rig.framesHex();
    EXPECT_EQ(f[0], kInit1);
    EXPECT_EQ(f[1], kInit2);
    for (const std::string &frame : f) EXPECT_NE(frame, kHome);
  });
}

TEST(CamheadWatch, PanTiltFrameArrivesByteExactAndDoneTurnsOneOnArrival) {
  inFreshProcess([] {
    Rig rig(50);  // 50 units take a second: several cycles
    rig.start();
    setPanTilt(100, 1671);
    EXPECT_EQ(donePTZ(), 0);
    size_t at = rig.waitFrame(0, [](const sim::CamFrame &f) { return f.bytes[4] == 0x62; });
    ASSERT_NE(at, SIZE_MAX);
    EXPECT_EQ(hex(rig.cam.frames()[at].bytes), "FF 30 30 00 62 37 46 43 45 38 30 33 32 EF");
    int notDoneCycles = 0;
    size_t seen = at + 1;
    ASSERT_TRUE(eventually(
        [&] {
          if (donePTZ() == 1) return true;
          if (rig.cam.frames().size() > seen) {
            seen = rig.cam.frames().size();
            ++notDoneCycles;
          }
          return false;
        },
        10000));
    EXPECT_GE(notDoneCycles, 2);
    EXPECT_EQ(rig.cam.position(), (std::pair<int16_t, int16_t>(-50, 50)));
    EXPECT_EQ(position(), std::make_pair(-100, 100));  // doubled, camera's frame
    EXPECT_EQ(rig.log.text(), "");
  });
}

TEST(CamheadWatch, ClampedTargetIsReachedButNeverDone) {
  inFreshProcess([] {
    Rig rig(2000);
    rig.start();
    setPanTilt(3141, 1571);
    size_t at = rig.waitFrame(0, [](const sim::CamFrame &f) { return f.bytes[4] == 0x62; });
    ASSERT_NE(at, SIZE_MAX);
    EXPECT_EQ(hex(rig.cam.frames()[at].bytes), "FF 30 30 00 62 38 33 37 41 38 30 30 30 EF");
    ASSERT_TRUE(eventually([] { return position() == std::make_pair(1780, 0); }, 10000));
    size_t n = rig.cam.frames().size();
    ASSERT_TRUE(rig.cam.waitForFrames(n + 2, testsupport::scaledMs(5000)));
    EXPECT_EQ(donePTZ(), 0);  // the target is 1570, the camera stops at 890
    // The position reply FE 30 30 30 30 38 33 37 41 37 45 46 35 EF.
    rig.cam.setPosition(890, -267);
    ASSERT_TRUE(eventually([] { return position() == std::make_pair(1780, -534); }, 5000));
  });
}

TEST(CamheadWatch, TwoPanTiltCallsInOneCycleSendOnlyTheSecond) {
  inFreshProcess([] {
    Rig rig(2000);
    rig.start();
    size_t from = rig.cam.frames().size();
    setPanTilt(100, 1671);
    setPanTilt(-100, 1471);
    size_t at = rig.waitFrame(from, [](const sim::CamFrame &f) { return f.bytes[4] == 0x62; });
    ASSERT_NE(at, SIZE_MAX);
    EXPECT_EQ(hex(rig.cam.frames()[at].bytes), "FF 30 30 00 62 38 30 33 32 37 46 43 45 EF");
    ASSERT_TRUE(eventually([] { return donePTZ() == 1; }, 10000));
    EXPECT_EQ(position(), std::make_pair(100, -100));
    ASSERT_TRUE(rig.cam.waitForFrames(at + 3, testsupport::scaledMs(5000)));
    for (const sim::CamFrame &f : rig.cam.frames())
      EXPECT_NE(hex(f.bytes), "FF 30 30 00 62 37 46 43 45 38 30 33 32 EF");
  });
}

TEST(CamheadWatch, ErrorReplyIsReportedAndTheFrameGoesOutAgain) {
  inFreshProcess([] {
    Rig rig;
    rig.start();
    rig.cam.queueFaultsFor(0x57, {CamFault::kError});
    size_t from = rig.cam.frames().size();
    homePTZ();
    size_t at = rig.waitFrame(from, [](const sim::CamFrame &f) { return f.bytes[4] == 0x57; });
    ASSERT_NE(at, SIZE_MAX);
    ASSERT_TRUE(rig.cam.waitForFrames(at + 3, testsupport::scaledMs(5000)));
    std::vector<std::string> f = rig.framesHex();
    EXPECT_EQ(f[at + 1], kHome);  // resent in place of a query
    EXPECT_EQ(f[at + 2], kQuery);
    EXPECT_EQ(rig.log.text(), kErrorLine);
  });
}

TEST(CamheadWatch, ErrorWhileANewFrameWaitsSendsOnlyTheNewFrame) {
  inFreshProcess([] {
    Rig rig;
    rig.start();
    rig.cam.setLateMs(300);  // the error comes back after the next frame is queued
    rig.cam.queueFaultsFor(0x57, {CamFault::kLateError});
    size_t from = rig.cam.frames().size();
    homePTZ();
    size_t at = rig.waitFrame(from, [](const sim::CamFrame &f) { return f.bytes[4] == 0x57; });
    ASSERT_NE(at, SIZE_MAX);
    setPanTilt(100, 1671);
    ASSERT_TRUE(rig.cam.waitForFrames(at + 4, testsupport::scaledMs(5000)));
    std::vector<std::string> f = rig.framesHex();
    EXPECT_EQ(f[at + 1], "FF 30 30 00 62 37 46 43 45 38 30 33 32 EF");
    EXPECT_EQ(f[at + 2], kQuery);
    EXPECT_EQ(f[at + 3], kQuery);
    EXPECT_EQ(rig.log.text(), kErrorLine);
  });
}

TEST(CamheadWatch, ErrorToAQueryResendsTheLastCommandTaken) {
  inFreshProcess([] {
    Rig rig;
    rig.start();
    homePTZ();
    size_t home = rig.waitFrame(0, [](const sim::CamFrame &f) { return hex(f.bytes) == kHome; });
    ASSERT_NE(home, SIZE_MAX);
    rig.cam.queueFaultsFor(0x63, {CamFault::kError});
    size_t at =
        rig.waitFrame(home, [](const sim::CamFrame &f) { return f.fault == CamFault::kError; });
    ASSERT_NE(at, SIZE_MAX);
    ASSERT_TRUE(rig.cam.waitForFrames(at + 3, testsupport::scaledMs(5000)));
    std::vector<std::string> f = rig.framesHex();
    EXPECT_EQ(f[at], kQuery);
    EXPECT_EQ(f[at + 1], kHome);  // the last frame the watcher took from the slot
    EXPECT_EQ(f[at + 2], kQuery);
    EXPECT_EQ(rig.log.text(), kErrorLine);
  });
}

// Replies that reach the client in pieces, late or behind noise still give
// the camera's position, and nothing is reported or resent.
class CamheadAwkwardReplies : public ::testing::TestWithParam<CamFault> {};

TEST_P(CamheadAwkwardReplies, GiveTheRightPositionWithoutErrors) {
  CamFault fault = GetParam();
  inFreshProcess([fault] {
    Rig rig;
    rig.cam.setPosition(890, -267);
    rig.cam.setLateMs(300);
    rig.cam.setFault(fault);
    rig.start();
    ASSERT_TRUE(eventually([] { return position() == std::make_pair(1780, -534); }, 10000));
    rig.cam.setPosition(-50, 50);
    ASSERT_TRUE(eventually([] { return position() == std::make_pair(-100, 100); }, 10000));
    size_t n = rig.cam.frames().size();
    ASSERT_TRUE(rig.cam.waitForFrames(n + 2, testsupport::scaledMs(5000)));
    std::vector<std::string> f = rig.framesHex();
    EXPECT_EQ(f[0], kInit1);
    EXPECT_EQ(f[1], kInit2);
    for (size_t i = 2; i < f.size(); ++i) EXPECT_EQ(f[i], kQuery) << "frame " << i;
    EXPECT_EQ(rig.log.text(), "");
    EXPECT_GE(rig.cam.counts().faults[static_cast<int>(fault)], 4);
  });
}

INSTANTIATE_TEST_SUITE_P(Faults, CamheadAwkwardReplies,
                         ::testing::Values(CamFault::kSplit, CamFault::kLate, CamFault::kGarbage),
                         [](const auto &p) {
                           switch (p.param) {
                             case CamFault::kSplit:
                               return std::string("Split");
                             case CamFault::kLate:
                               return std::string("Late");
                             default:
                               return std::string("Garbage");
                           }
                         });

TEST(CamheadWatch, SilentCameraIsReportedAndStartReturns) {
  inFreshProcess([] {
    Rig rig;
    rig.cam.setFault(CamFault::kSilent);
    double ms = rig.start();
    EXPECT_GE(ms, 1000.0);  // the first frame's wait ran out
    EXPECT_LT(ms, 8000.0 * testsupport::timeScale());
    ASSERT_TRUE(rig.cam.waitForFrames(3, testsupport::scaledMs(5000)));
    std::vector<std::string> f = rig.framesHex();
    // No reply counts as an error: the first frame goes again until the
    // camera takes it; nothing else goes out before the camera is set up.
    for (const std::string &frame : f) EXPECT_EQ(frame, kInit1);
    EXPECT_TRUE(eventually([&] { return rig.log.count(kTimeoutLine) >= 2; }, 5000));
    std::string text = rig.log.text();
    EXPECT_EQ(text.find_first_not_of(kTimeoutLine), std::string::npos) << text;
    // The camera wakes up: the watcher has gone on all along.
    rig.cam.setFault(CamFault::kNone);
    rig.cam.setPosition(10, 20);
    EXPECT_TRUE(eventually([] { return position() == std::make_pair(20, 40); }, 10000));
  });
}

TEST(CamheadWatch, ReplyCutShortIsReportedAsMissingAndNeverDecoded) {
  inFreshProcess([] {
    Rig rig;
    rig.start();
    rig.cam.setFault(CamFault::kTruncated);
    rig.cam.setPosition(300, 200);
    // While every reply is cut short the position stays where it was.
    EXPECT_TRUE(eventually(
        [&] {
          EXPECT_EQ(position(), std::make_pair(0, 0));
          return rig.log.count(kTimeoutLine) >= 2;
        },
        10000));
    rig.cam.setFault(CamFault::kNone);
    ASSERT_TRUE(eventually([] { return position() == std::make_pair(600, 400); }, 10000));
    EXPECT_EQ(rig.log.count("Error"), 0u) << rig.log.text();
  });
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define CAMHEAD_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define CAMHEAD_SANITIZED 1
#endif
#endif

TEST(CamheadStartDeathTest, WatcherThatCannotStartEndsTheProcess) {
#ifdef CAMHEAD_SANITIZED
  GTEST_SKIP() << "an address-space limit cannot be set under a sanitizer's shadow memory";
#else
  auto body = [] {
    sim::CamSim cam;
    // Leave no room for a thread's stack: pthread_create fails.
    long pages = 0;
    FILE *statm = fopen("/proc/self/statm", "r");
    if (statm == nullptr || fscanf(statm, "%ld", &pages) != 1) _exit(3);
    fclose(statm);
    rlim_t limit = static_cast<rlim_t>(pages * sysconf(_SC_PAGESIZE)) + (1 << 20);
    struct rlimit r = {limit, limit};
    setrlimit(RLIMIT_AS, &r);
    startPTZOn(cam.slavePath().c_str());
    _exit(0);
  };
  EXPECT_EXIT(body(), ::testing::ExitedWithCode(1),
              "^unable to start the camera watcher: [A-Z][a-z].+\n$");
#endif
}

TEST(CamheadStartDeathTest, LineThatCannotBeOpenedEndsTheProcess) {
  EXPECT_EXIT(startPTZOn("/nonexistent/camera"), ::testing::ExitedWithCode(1),
              "^unable to open port\n$");
}

}  // namespace
