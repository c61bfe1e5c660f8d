// Many threads on the camera client while the watcher runs against a
// simulated camera that refuses a frame now and then. Built for the tsan preset: the
// one lock must cover the slot, the targets and the position. Whatever the
// interleaving, the camera only ever sees whole frames that some caller
// queued, and callers only ever see positions the camera reported.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "camhead.h"
#include "camsim.h"
#include "internal/cam_frame.h"
#include "support/capture.h"
#include "support/devns.h"
#include "support/kept.h"

namespace {

using Clock = std::chrono::steady_clock;

const int16_t kAngles[][2] = {{100, 1671}, {-100, 1471}, {1000, 3000}, {0, 1571}, {3141, 0}};

std::string hex(const uint8_t *p, size_t n) {
  return testsupport::hexBytes(std::string(p, p + n));
}

void stress() {
  auto &cam = testsupport::keptUntilExit<sim::CamSim>(800);
  startPTZOn(cam.slavePath().c_str());

  std::set<std::string> allowed = {
      hex(roverlink::camhead::kInitFrame1.data(), 7), hex(roverlink::camhead::kInitFrame2.data(), 7),
      hex(roverlink::camhead::kQueryFrame.data(), 6), hex(roverlink::camhead::kHomeFrame.data(), 6)};
  for (const auto &a : kAngles) {
    roverlink::camhead::PanTilt p = roverlink::camhead::panTiltFor(a[0], a[1]);
    allowed.insert(hex(p.frame.data(), p.frame.size()));
  }

  std::atomic<bool> stop{false};
  std::mutex seenLock;
  std::set<std::pair<int, int>> seen;
  std::vector<std::thread> threads;
  for (int k = 0; k < 2; ++k) {
    threads.emplace_back([&, k] {
      for (unsigned i = static_cast<unsigned>(k); !stop; ++i) {
        const auto &a = kAngles[i % std::size(kAngles)];
        setPanTilt(a[0], a[1]);
        // Now and then two calls land in one cycle and the second replaces the first.
        std::this_thread::sleep_for(std::chrono::milliseconds(k == 0 ? 2 : 170 + 13 * (i % 7)));
        if (k == 0 && i % 2 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(250));
      }
    });
  }
  threads.emplace_back([&] {
    while (!stop) {
      homePTZ();
      cam.queueFaults({sim::CamFault::kError});  // and a resend now and then
      std::this_thread::sleep_for(std::chrono::milliseconds(700));
    }
  });
  for (int k = 0; k < 2; ++k) {
    threads.emplace_back([&] {
      std::set<std::pair<int, int>> mine;
      long notAFlag = 0;  // readyPTZ and donePTZ answer 0 or 1, whatever the threads do
      while (!stop) {
        int pt[2];
        getPTZ(pt);
        mine.insert({pt[0], pt[1]});
        int ready = readyPTZ(), done = donePTZ();
        notAFlag += (ready != 0 && ready != 1) + (done != 0 && done != 1);
        std::this_thread::yield();
      }
      std::lock_guard<std::mutex> hold(seenLock);
      seen.insert(mine.begin(), mine.end());
      EXPECT_EQ(notAFlag, 0);
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(5));
  stop = true;
  for (auto &t : threads) t.join();

  std::vector<sim::CamFrame> frames = cam.frames();
  EXPECT_GE(frames.size(), 10u);
  for (size_t i = 0; i < frames.size(); ++i) {
    std::string f = hex(frames[i].bytes.data(), frames[i].bytes.size());
    EXPECT_TRUE(allowed.count(f)) << "frame " << i << " was never queued: " << f;
  }
  std::set<std::pair<int16_t, int16_t>> reported = cam.reported();
  for (const auto &[pan, tilt] : seen) {
    bool known = (pan == 0 && tilt == 0) ||
                 reported.count({static_cast<int16_t>(pan / 2), static_cast<int16_t>(tilt / 2)});
    EXPECT_TRUE(known && pan % 2 == 0 && tilt % 2 == 0)
        << "position " << pan << "," << tilt << " was never reported";
  }
  printf("stress: %zu frames at the camera, %zu positions seen\n", frames.size(), seen.size());
}

TEST(CamheadStress, CallersAndWatcherShareTheClientSafely) {
  testsupport::ChildResult r = testsupport::runChild(stress, std::chrono::seconds(120));
  EXPECT_TRUE(r.exited && r.status == 0) << r.describe();
  fputs(r.out.c_str(), stdout);
}

}  // namespace
