// The command-byte link under concurrent callers for a bounded run (longer
// with BEACON_STRESS_SECONDS): several threads start the link at once, then
// store commands whenever they see the link ready (one stores without
// looking, replacing pending commands), while another polls it.
// Every byte the device receives must be one that was stored, none may
// arrive twice, and standard error must hold exactly one report line per
// byte received (so any sanitizer report fails the test too).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "beacon.h"
#include "beaconsim.h"
#include "support/capture.h"
#include "support/devns.h"
#include "support/kept.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testsupport::hexBytes;

constexpr int kSetters = 4;
constexpr auto kRound = 2s;  // at ten bytes a second, well within each setter's tags

std::chrono::seconds runLength() {
  const char *s = getenv("BEACON_STRESS_SECONDS");
  long n = s != nullptr ? strtol(s, nullptr, 10) : 0;
  return std::chrono::seconds(n > 0 ? n : 4);
}

// One round: setter k owns the tags t with t % kSetters == k and stores each
// at most once; setter 0 stores without looking, the others only after
// seeing the link ready. Returns the tags stored.
std::set<unsigned char> round(const std::string &path, bool firstRound) {
  std::atomic<bool> stop{false};
  std::vector<std::vector<unsigned char>> stored(kSetters);
  std::vector<std::thread> threads;
  for (int k = 0; k < kSetters; ++k) {
    threads.emplace_back([&, k] {
      if (firstRound) startHBOn(path.c_str());  // all at once: one link, one watcher
      for (int tag = k == 0 ? kSetters : k; tag < 256 && !stop.load(); tag += kSetters) {
        if (k == 0) {
          // This caller replaces whatever is pending, now and then.
          std::this_thread::sleep_for(37ms);
        } else {
          while (readyHB() == 0 && !stop.load()) std::this_thread::yield();
        }
        if (stop.load()) break;
        setCmd(static_cast<char>(tag));
        stored[static_cast<size_t>(k)].push_back(static_cast<unsigned char>(tag));
      }
    });
  }
  std::atomic<long> badLengths{0};
  threads.emplace_back([&] {
    while (!stop.load()) {
      int n = findCmdLength();
      if (n != 1 && n != 32) badLengths.fetch_add(1);
      (void)readyHB();
    }
  });
  std::this_thread::sleep_for(kRound);  // the run's length, not a wait for an event
  stop.store(true);
  for (std::thread &t : threads) t.join();
  EXPECT_EQ(badLengths.load(), 0);
  std::set<unsigned char> all;
  for (const auto &s : stored) all.insert(s.begin(), s.end());
  return all;
}

TEST(BeaconStress, EveryByteSentWasStoredAndNoneIsSentTwice) {
  const auto length = runLength();
  testsupport::ChildResult r = testsupport::runChild(
      [&] {
        auto &device = testsupport::keptUntilExit<sim::BeaconRecorder>();
        size_t seen = 0;
        bool first = true;
        for (auto end = Clock::now() + length; first || Clock::now() < end; first = false) {
          std::set<unsigned char> stored = round(device.slavePath(), first);
          // Let the last command go out and reach the device: quiet for
          // three watcher cycles.
          auto drained = Clock::now() + 5s;
          while (readyHB() == 0 && Clock::now() < drained) std::this_thread::yield();
          ASSERT_EQ(readyHB(), 1);
          while (device.waitForBytes(device.bytes().size() + 1, 300ms) && Clock::now() < drained) {
          }
          std::string got = device.bytes().substr(seen);
          seen = device.bytes().size();
          EXPECT_FALSE(got.empty()) << "no byte left in a whole round";
          std::set<unsigned char> once;
          for (char ch : got) {
            auto c = static_cast<unsigned char>(ch);
            EXPECT_TRUE(stored.count(c)) << "byte never stored: " << hexBytes(std::string(1, ch));
            EXPECT_TRUE(once.insert(c).second) << "sent twice: " << hexBytes(std::string(1, ch));
          }
        }
        printf("\n%s", hexBytes(device.bytes()).c_str());
      },
      length + 120s);
  ASSERT_EQ(r.setupError, "");
  EXPECT_TRUE(r.exited && r.status == 0) << r.describe();
  // One report line for each byte received, in the same order.
  std::string hex = r.out.substr(r.out.rfind('\n') + 1);
  std::string lines;
  for (size_t i = 0; i + 1 < hex.size() + 1; i += 3) {
    auto c = static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    lines += std::string("Sending ") + c + ".\n";
  }
  EXPECT_EQ(hexBytes(r.err), hexBytes(lines));
  printf("bytes received: %zu\n", (hex.size() + 1) / 3);
}

}  // namespace
