// A bounded long run of the camera client against a simulated camera that
// mixes error replies, damaged replies, garbage, split and late replies and
// silence, while other threads queue frames and read positions.
// CAMHEAD_SOAK_SECONDS sets its length (20 s by default).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "camhead.h"
#include "camsim.h"
#include "support/devns.h"
#include "support/kept.h"

namespace {

using sim::CamFault;
using Clock = std::chrono::steady_clock;

const std::string kErrorPrefix = "PTZ error:  resending command.  Error hexPrint:  ";
const std::string kTimeoutLine = "PTZ error:  resending command.  No reply within 1000 ms";
const std::set<std::string> kErrorDumps = {
    " FE 30 30 31 30 EF",
    // kDamaged: an error status with the fields of CamSim::kPoison.
    " FE 30 30 31 30 34 46 43 37 42 30 33 39 EF",
};

int soakSeconds() {
  const char *env = getenv("CAMHEAD_SOAK_SECONDS");
  int s = env ? atoi(env) : 0;
  return s > 0 ? s : 20;
}

bool eventually(const std::function<bool()> &cond, int timeoutMs) {
  auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!cond()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

void soak() {
  auto &cam = testsupport::keptUntilExit<sim::CamSim>(600);
  cam.setRandomFaults(true, 20261222);
  startPTZOn(cam.slavePath().c_str());

  std::atomic<bool> stop{false};
  std::mutex seenLock;
  std::set<std::pair<int, int>> seen;
  std::atomic<long> queued{0};
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    std::mt19937 rng(5);
    while (!stop) {
      while (!stop && readyPTZ() == 0) std::this_thread::yield();
      if (rng() % 5 == 0) {
        homePTZ();
      } else {
        setPanTilt(static_cast<int16_t>(static_cast<int>(rng() % 2400) - 1200),
                   static_cast<int16_t>(1000 + static_cast<int>(rng() % 1200)));
      }
      ++queued;
      std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 900));
    }
  });
  for (int k = 0; k < 2; ++k) {
    threads.emplace_back([&] {
      std::set<std::pair<int, int>> mine;
      while (!stop) {
        int pt[2];
        getPTZ(pt);
        mine.insert({pt[0], pt[1]});
        (void)donePTZ();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      std::lock_guard<std::mutex> hold(seenLock);
      seen.insert(mine.begin(), mine.end());
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(soakSeconds()));
  stop = true;
  for (auto &t : threads) t.join();

  // The watcher never stopped: with the faults off it takes a new frame and
  // the camera's position comes through.
  cam.setRandomFaults(false);
  cam.setFault(CamFault::kNone);
  std::this_thread::sleep_for(std::chrono::milliseconds(1600));  // a very late reply drains
  cam.setPosition(123, -45);
  setPanTilt(-246, 1481);
  ASSERT_TRUE(eventually([] { return donePTZ() == 1; }, 15000));
  int pt[2];
  getPTZ(pt);
  EXPECT_EQ(pt[0], 246);
  EXPECT_EQ(pt[1], -90);

  std::set<std::pair<int16_t, int16_t>> reported = cam.reported();
  for (const auto &[pan, tilt] : seen) {
    bool known = (pan == 0 && tilt == 0) ||
                 reported.count({static_cast<int16_t>(pan / 2), static_cast<int16_t>(tilt / 2)});
    EXPECT_TRUE(known && pan % 2 == 0 && tilt % 2 == 0)
        << "position " << pan << "," << tilt << " was never reported";
  }
  sim::CamCounts c = cam.counts();
  printf("soak: %d s, %ld frames at the camera (%ld queries), %ld frames queued by callers\n",
         soakSeconds(), c.frames, c.queries, queued.load());
  printf(
      "soak: replies: %ld positions, %ld errors; faults: error %ld, damaged %ld, split %ld, "
      "garbage %ld, late %ld, very late %ld, silent %ld, truncated %ld, late error %ld\n",
      c.positions, c.errors, c.faults[1], c.faults[2], c.faults[3], c.faults[4], c.faults[5],
      c.faults[6], c.faults[7], c.faults[8], c.faults[9]);
  printf(
      "soak: resends seen at the camera %ld; %zu distinct positions read by callers, all "
      "reported by the camera\n",
      c.resends, seen.size());
  fflush(stdout);
  EXPECT_GT(c.positions, 20);
  EXPECT_GT(c.errors, 5);
}

TEST(CamheadSoak, FaultyCameraNeverYieldsAFalsePositionAndEveryErrorIsReported) {
  testsupport::ChildResult r =
      testsupport::runChild(soak, std::chrono::seconds(soakSeconds() + 120));
  fputs(r.out.c_str(), stdout);
  ASSERT_TRUE(r.exited && r.status == 0) << r.describe();

  long errorLines = 0, timeoutLines = 0, other = 0;
  std::istringstream lines(r.err);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(kErrorPrefix, 0) == 0 && kErrorDumps.count(line.substr(kErrorPrefix.size()))) {
      ++errorLines;
    } else if (line == kTimeoutLine) {
      ++timeoutLines;
    } else {
      ++other;
      ADD_FAILURE() << "unexpected line on standard error: " << line;
    }
  }
  // The counts the camera printed, read back from the child's output.
  long errors = 0, late = 0, veryLate = 0, lateError = 0, silent = 0, truncated = 0;
  size_t at = r.out.find("replies: ");
  ASSERT_NE(at, std::string::npos);
  long positions = 0, e1, e2, e3, e4;
  sscanf(r.out.c_str() + at,
         "replies: %ld positions, %ld errors; faults: error %ld, damaged %ld, split %ld, "
         "garbage %ld, late %ld, very late %ld, silent %ld, truncated %ld, late error %ld",
         &positions, &errors, &e1, &e2, &e3, &e4, &late, &veryLate, &silent, &truncated,
         &lateError);
  printf("soak: stderr: %ld error lines, %ld no-reply lines\n", errorLines, timeoutLines);
  // Every error reply that reaches the client is reported. One can be lost
  // only when it shares a read with the reply before it, which takes a reply
  // that came late.
  EXPECT_LE(errorLines, errors);
  EXPECT_GE(errorLines, errors - (late + veryLate + lateError + timeoutLines));
  // A missing reply is reported once per silent or very late one.
  EXPECT_GE(timeoutLines, silent);
  EXPECT_LE(timeoutLines, silent + veryLate + late + lateError);
  EXPECT_EQ(other, 0);
}

}  // namespace
