// Long run of the example host against the simulated controller on a noisy
// line: corrupted and dropped bytes, garbage and raw bytes between frames,
// frames split over several writes. The simulator keeps the ground truth of
// every frame it sent; the run checks that every frame delivered is one that
// was sent, byte for byte and in order, that every frame the noise did not
// touch is delivered to its callback, and that memory does not grow.
//
// ROVERLINK_SOAK_SECONDS sets the length (default 60 s; 30 s under ASan,
// 20 s under TSan); ROVERLINK_SOAK_SEED the noise seed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "robot_host.h"
#include "robotsim.h"
#include "serial.h"
#include "support/capture.h"
#include "support/host_heap.h"
#include "support/host_recorder.h"

namespace {

#if defined(__SANITIZE_THREAD__)
constexpr double kDefaultSeconds = 20;
#elif defined(__SANITIZE_ADDRESS__)
constexpr double kDefaultSeconds = 30;
#else
constexpr double kDefaultSeconds = 60;
#endif

double envNumber(const char *name, double fallback) {
  const char *v = getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  char *end = nullptr;
  double d = strtod(v, &end);
  return (end != v && *end == '\0' && d > 0) ? d : fallback;
}

std::string describe(const sim::Frame &f) {
  return "address " + std::to_string(f.address) + " tag " + std::to_string(f.tag) + " opcode " +
         std::to_string(f.opcode) + " payload [" +
         testsupport::hexBytes(std::string(f.payload.begin(), f.payload.end())) + "]";
}

// Matches what the host delivers against the simulator's ground truth, in
// line order, keeping only the frames not yet accounted for.
class GroundTruth {
 public:
  explicit GroundTruth(sim::RobotSim &sim) : sim_(sim) {}

  void delivered(const sim::Frame &got) {
    pull();
    auto hit = std::find_if(pending_.begin(), pending_.end(),
                            [&](const sim::SentFrame &s) { return !s.dropped && s.frame == got; });
    if (hit == pending_.end()) {
      if (forged++ < 5) ADD_FAILURE() << "delivered a frame never sent: " << describe(got);
      return;
    }
    for (auto it = pending_.begin(); it != hit; ++it) missed(*it);
    ++deliveredCount;
    if (hit->touched) ++touchedDelivered;
    pending_.erase(pending_.begin(), hit + 1);
  }

  // At the end: whatever was never delivered.
  void finish() {
    pull();
    for (const sim::SentFrame &s : pending_) missed(s);
    pending_.clear();
  }

  size_t backlog() const { return pending_.size(); }

  uint64_t deliveredCount = 0;
  uint64_t touchedDelivered = 0;
  uint64_t forged = 0;
  uint64_t lostUntouched = 0;

 private:
  void pull() {
    for (sim::SentFrame &s : sim_.takeSent()) pending_.push_back(std::move(s));
  }
  void missed(const sim::SentFrame &s) {
    if (s.touched || s.dropped) return;
    if (lostUntouched++ < 5) {
      ADD_FAILURE() << "untouched frame " << s.seq << " never delivered: " << describe(s.frame);
    }
  }

  sim::RobotSim &sim_;
  std::deque<sim::SentFrame> pending_;
};

// One of each request, its fields varied by n so that escapes and signs come round.
void sendAll(TalonRobot *r, uint32_t n) {
  auto tag = [&](int k) { return static_cast<uint8_t>(n * 17 + static_cast<uint32_t>(k)); };
  auto b = static_cast<uint8_t>(n);
  auto v = static_cast<int32_t>(n * 2654435761u);
  TalonMotion *m = r->motion;
  m->getSystemReq(r, tag(0), b);
  m->getModelReq(r, tag(1), 0x1b);
  m->setDirReq(r, tag(2), b, v, -v, 0x7c7c, 0x1b);
  m->getTargetReq(r, tag(3), 0x7c);
  m->setPosReq(r, tag(4), b, v, 1, -1, 0x1b1b1b1b);
  m->setDefaultsReq(r, tag(5));
  m->brakeSetReq(r, tag(6));
  m->brakeReleaseReq(r, tag(7));
  m->setSystemRptReq(r, tag(8), v, 100);
  r->dio->rptReq(r, tag(9), v);
  r->dio->setReq(r, tag(10), b, 0x1b, 0x7c, static_cast<uint8_t>(n >> 8));
  r->dio->updateReq(r, tag(11), 0);
  r->sonar->rptReq(r, tag(12), v, 2, 3, b);
  r->sonar->updateReq(r, tag(13), static_cast<int32_t>(n & 0xffff));
  r->system->lcdDumpReq(r, tag(14));
  r->system->statusReq(r, tag(15));
  r->joystick->stateReq(r, tag(16));
}

TEST(Soak, NoisyLineDeliversOnlyWhatWasSentAndAllThatNoiseLeftAlone) {
  const double seconds = envNumber("ROVERLINK_SOAK_SECONDS", kDefaultSeconds);
  const auto seed = static_cast<uint64_t>(envNumber("ROVERLINK_SOAK_SEED", 20261222));

  sim::RobotSim sim;
  sim.setRecordRequests(false);
  sim.setRecordSent(true);
  sim.setReportEvery(5);
  sim::Noise noise;
  noise.damage = 0.08;
  noise.dropShare = 0.5;
  noise.garbage = 0.05;
  noise.raw = 0.05;
  noise.split = 0.3;
  noise.seed = seed;
  sim.setNoise(noise);

  roverlink::host::RobotHost host(openRaw(sim.slavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK),
                       roverlink::host::DevicePorts{});
  ASSERT_TRUE(host.ok());
  testsupport::HostRecorder rec;
  rec.keep = false;
  testsupport::recordMessages(host, &rec);
  GroundTruth truth(sim);
  uint64_t tapped = 0;
  host.hooks().onPacket = [&](const roverlink::host::Packet &p) {
    ++tapped;
    truth.delivered({p.address, p.tag, p.opcode, {p.payload, p.payload + p.length}});
  };
  host.hooks().onRaw = [](uint8_t) {};
  host.hooks().onUnknown = [](const roverlink::host::Packet &) {};

  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration<double>(seconds);
  const auto warm = start + std::chrono::duration<double>(std::min(5.0, seconds / 5));
  size_t heapAtWarm = 0;
  size_t maxBacklog = 0;
  uint32_t batch = 0;
  // The debug line of every digital I/O set reply goes to standard error;
  // keep it out of the test log.
  testsupport::captureStderr([&] {
    while (Clock::now() < end) {
      sendAll(host.robot(), batch++);
      while (host.pump(2) > 0) {
      }
      maxBacklog = std::max(maxBacklog, truth.backlog());
      if (heapAtWarm == 0 && Clock::now() >= warm) heapAtWarm = testsupport::liveHeapBytes();
    }
    // Drain: everything the simulator queued, then a quiet line.
    auto drainEnd = Clock::now() + std::chrono::seconds(20);
    while (Clock::now() < drainEnd && !(sim.waitFlushed(0) && host.pump(200) == 0)) {
      host.pump(20);
    }
  });
  const size_t heapAtEnd = testsupport::liveHeapBytes();
  truth.finish();

  const sim::SimCounts sc = sim.counts();
  const PktStats ls = host.linkStats();
  const roverlink::host::HostCounts &hc = host.counts();
  const uint64_t refused =
      ls.refusedShort + ls.refusedChecksum + ls.refusedLength + ls.refusedOversize;
  const long long growth = static_cast<long long>(heapAtEnd) - static_cast<long long>(heapAtWarm);
  printf(
      "soak: %.0f s, seed %llu, %u request rounds (%llu requests)\n"
      "soak: frames sent %llu, touched by noise %llu, delivered %llu (touched among them %llu), "
      "refused by the link %llu (short %llu, checksum %llu, length %llu, oversized %llu)\n"
      "soak: bytes between frames %llu, raw messages %llu, unknown addresses %llu, "
      "callbacks %llu, heap growth after warm-up %lld bytes, largest backlog %zu frames\n",
      seconds, static_cast<unsigned long long>(seed), batch,
      static_cast<unsigned long long>(sc.requests), static_cast<unsigned long long>(sc.framesSent),
      static_cast<unsigned long long>(sc.framesTouched),
      static_cast<unsigned long long>(truth.deliveredCount),
      static_cast<unsigned long long>(truth.touchedDelivered),
      static_cast<unsigned long long>(refused), static_cast<unsigned long long>(ls.refusedShort),
      static_cast<unsigned long long>(ls.refusedChecksum),
      static_cast<unsigned long long>(ls.refusedLength),
      static_cast<unsigned long long>(ls.refusedOversize),
      static_cast<unsigned long long>(sc.rawBytes), static_cast<unsigned long long>(hc.rawBytes),
      static_cast<unsigned long long>(hc.unknownAddress),
      static_cast<unsigned long long>(rec.calls), growth, maxBacklog);
  ::testing::Test::RecordProperty("framesSent", std::to_string(sc.framesSent));
  ::testing::Test::RecordProperty("framesTouched", std::to_string(sc.framesTouched));
  ::testing::Test::RecordProperty("framesDelivered", std::to_string(truth.deliveredCount));
  ::testing::Test::RecordProperty("framesRefused", std::to_string(refused));

  EXPECT_EQ(truth.forged, 0u) << "frames delivered that were never sent";
  EXPECT_EQ(truth.lostUntouched, 0u) << "untouched frames lost";
  EXPECT_EQ(tapped, truth.deliveredCount + truth.forged);
  EXPECT_EQ(hc.unknownAddress, 0u);
  EXPECT_EQ(rec.calls, truth.deliveredCount) << "a delivered packet missed its callback";
  EXPECT_EQ(truth.deliveredCount + sc.framesTouched - truth.touchedDelivered, sc.framesSent);
  // The noise really was there, and the run was long enough to mean something.
  EXPECT_GT(sc.framesSent, 1000u);
  EXPECT_GT(sc.framesTouched, sc.framesSent / 50);
  EXPECT_GT(refused, 0u);
  EXPECT_GT(hc.rawBytes, 0u);
  EXPECT_LT(growth, 1 << 20) << "heap grew by " << growth << " bytes";
}

}  // namespace
