// The watchers' pacing as they ask for it: this program stands in for
// usleep, records every pause the library's threads take, and during each
// of the camera watcher's pauses checks from another thread that the
// client's lock is free (callers never wait on a sleeping watcher).
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "beacon.h"
#include "beaconsim.h"
#include "camhead.h"
#include "camsim.h"
#include "support/devns.h"
#include "support/kept.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::mutex pausesLock;
std::vector<useconds_t> pauses;
std::atomic<bool> probeCamera{false};
std::atomic<int> lockHeldInPause{0};

int realUsleep(useconds_t us) {
  static auto next = [] {
    void *sym = dlsym(RTLD_NEXT, "usleep");
    int (*fn)(useconds_t);
    static_assert(sizeof fn == sizeof sym);
    memcpy(&fn, &sym, sizeof fn);
    return fn;
  }();
  return next(us);
}

// Calls the camera's locked operations from a thread of its own and waits
// up to five seconds for them to return; false when they did not.
bool cameraLockIsFree() {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread probe([done] {
    int pt[2];
    (void)readyPTZ();
    (void)donePTZ();
    getPTZ(pt);
    done->store(true);
  });
  for (auto end = Clock::now() + 5s; !done->load() && Clock::now() < end;) realUsleep(1000);
  if (!done->load()) {
    probe.detach();  // it returns once the lock is let go
    return false;
  }
  probe.join();
  return true;
}

std::vector<useconds_t> pausesSoFar() {
  std::lock_guard<std::mutex> hold(pausesLock);
  return pauses;
}

bool waitForPauses(size_t n, std::chrono::milliseconds timeout) {
  for (auto end = Clock::now() + timeout; Clock::now() < end; realUsleep(5000)) {
    if (pausesSoFar().size() >= n) return true;
  }
  return false;
}

}  // namespace

extern "C" int usleep(useconds_t us) {
  if (probeCamera.load() && !cameraLockIsFree()) lockHeldInPause.fetch_add(1);
  {
    std::lock_guard<std::mutex> hold(pausesLock);
    pauses.push_back(us);
  }
  return realUsleep(us);
}

namespace {

void expectCleanChild(const testsupport::ChildResult &r) {
  ASSERT_EQ(r.setupError, "");
  EXPECT_TRUE(r.exited && r.status == 0) << r.describe();
}

// Each cycle: 100 ms before the send, then 40 ms before every read until
// the reply is in; the lock is free during every pause.
TEST(WatcherPacing, CameraPausesBeforeEachSendAndEachReadWithItsLockFree) {
  testsupport::ChildResult r = testsupport::runChild(
      [] {
        auto &cam = testsupport::keptUntilExit<sim::CamSim>();
        cam.setLateMs(300);
        cam.setFault(sim::CamFault::kLate);  // several reads per reply
        probeCamera.store(true);
        startPTZOn(cam.slavePath().c_str());
        ASSERT_TRUE(waitForPauses(40, 30s));
        probeCamera.store(false);
        std::vector<useconds_t> p = pausesSoFar();
        ASSERT_EQ(p[0], 100000u) << "the first cycle opens with its send pause";
        size_t sends = 0, reads = 0;
        for (size_t i = 0; i < p.size(); ++i) {
          if (p[i] == 100000u) {
            ++sends;
            if (i + 1 < p.size()) {
              EXPECT_EQ(p[i + 1], 40000u) << "pause " << i + 1;
            }
          } else {
            EXPECT_EQ(p[i], 40000u) << "pause " << i;
            ++reads;
          }
        }
        EXPECT_GE(sends, 3u);
        EXPECT_GE(reads, 2 * sends) << "a late reply takes several reads";
        EXPECT_EQ(lockHeldInPause.load(), 0) << "the watcher slept holding the client's lock";
      },
      120s);
  expectCleanChild(r);
}

// The command-byte watcher pauses 100 ms in every cycle, whether or not it
// sent a byte.
TEST(WatcherPacing, CommandLinkPausesEveryCycleSentOrIdle) {
  testsupport::ChildResult r = testsupport::runChild(
      [] {
        auto &device = testsupport::keptUntilExit<sim::BeaconRecorder>();
        startHBOn(device.slavePath().c_str());
        ASSERT_TRUE(waitForPauses(3, 10s)) << "no pause while idle";
        setCmd('p');
        ASSERT_TRUE(device.waitForBytes(1, 5s));
        size_t after = pausesSoFar().size();
        ASSERT_TRUE(waitForPauses(after + 3, 10s)) << "no pause while idle after a send";
        for (useconds_t us : pausesSoFar()) EXPECT_EQ(us, 100000u);
      },
      60s);
  expectCleanChild(r);
  EXPECT_EQ(r.err, "Sending p.\n");
}

}  // namespace
