// The deadman's rule on a clock the test steps: no real waits.
#include <gtest/gtest.h>

#include "deadman.h"

namespace {

using roverd::Deadman;
using namespace std::chrono_literals;

class DeadmanTest : public ::testing::Test {
 protected:
  // The deadman reads this variable as its clock through the lambda below, so adding to t is all
  // it takes to let time pass.
  Deadman::Clock::time_point t = Deadman::Clock::time_point() + 1000s;
  Deadman d{500, [this] { return t; }};

  std::vector<std::string> due() {
    std::vector<std::string> out;
    for (const Deadman::Stop &s : d.due()) out.push_back(s.client + " " + s.reason);
    return out;
  }
};

TEST_F(DeadmanTest, SilentDriverIsStoppedOnceAfterTheSilence) {
  d.heard("a", true, false);
  // The wait is the time left plus one millisecond, 500 + 1, so that a caller sleeping that long
  // wakes past the deadline.
  EXPECT_EQ(d.msUntilNext(), 501);
  t += 499ms;
  EXPECT_TRUE(due().empty());
  d.heard("a", false, false);  // any command keeps it alive
  t += 499ms;
  EXPECT_TRUE(due().empty());
  // 499 + 1 = 500 ms after the last command: the stop is due at the limit itself, not past it.
  t += 1ms;
  EXPECT_EQ(due(), std::vector<std::string>{"a client silent"});
  t += 10s;
  EXPECT_TRUE(due().empty());
  // -1 means that no deadline is pending; the stop has disarmed the client.
  EXPECT_EQ(d.msUntilNext(), -1);
}

TEST_F(DeadmanTest, StopDisarmsAndNonDrivingClientsAreNotWatched) {
  d.heard("b", false, false);  // never drove: not watched
  d.heard("a", true, false);
  d.heard("a", false, true);   // the stop itself
  t += 10s;
  EXPECT_TRUE(due().empty());
  // Driving again after the stop arms it again.
  d.heard("a", true, false);
  t += 1s;
  EXPECT_EQ(due(), std::vector<std::string>{"a client silent"});
}

TEST_F(DeadmanTest, GoneDriverIsStoppedAtOnceAndAGoneIdleClientForgotten) {
  d.heard("a", true, false);
  d.heard("b", true, false);
  d.heard("b", false, true);
  d.gone("b");
  d.gone("a");
  // "a" is due now, so there is nothing to wait for; "b" had stopped before it left and brings no
  // stop.
  EXPECT_EQ(d.msUntilNext(), 0);
  EXPECT_EQ(due(), std::vector<std::string>{"a client gone"});
  EXPECT_TRUE(due().empty());
  // Back after being gone: a new driving request watches it again.
  d.heard("a", true, false);
  t += 600ms;
  EXPECT_EQ(due(), std::vector<std::string>{"a client silent"});
}

TEST_F(DeadmanTest, EachDriverHasItsOwnDeadline) {
  d.heard("a", true, false);
  t += 300ms;
  d.heard("b", true, false);
  // "a" has 500 - 300 = 200 ms left, plus one; the nearest deadline counts, not that of "b".
  EXPECT_EQ(d.msUntilNext(), 201);
  t += 200ms;
  EXPECT_EQ(due(), std::vector<std::string>{"a client silent"});
  EXPECT_EQ(d.msUntilNext(), 301);
  t += 300ms;
  EXPECT_EQ(due(), std::vector<std::string>{"b client silent"});
}

TEST(Deadman, WithoutASilenceLimitOnlyAGoneDriverIsStopped) {
  Deadman::Clock::time_point t = Deadman::Clock::time_point() + 1000s;
  Deadman d(0, [&t] { return t; });
  d.heard("a", true, false);
  // A limit of 0 turns the silence rule off, so even a day without a command brings no stop.
  t += 24h;
  EXPECT_TRUE(d.due().empty());
  EXPECT_EQ(d.msUntilNext(), -1);
  d.gone("a");
  ASSERT_EQ(d.due().size(), 1u);
  EXPECT_TRUE(d.due().empty());
}

}  // namespace
