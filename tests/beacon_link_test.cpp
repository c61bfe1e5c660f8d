// The command-byte watcher's logic on a scripted line with a clock that
// moves only by the watcher's own pauses: a write the line refuses is said
// after its "Sending" line and the byte stays pending; a dead line is said
// once, reopened with growing pauses, and the pending byte goes out on its
// return; the waits; the second start.
#include "internal/beacon_link.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/capture.h"
#include "support/devns.h"
#include "support/fake_line.h"

namespace {

using roverlink::beacon::BeaconLink;
using testsupport::captureStderr;
using testsupport::FakeLine;

const std::string kPath = "/dev/ttyS2";

class LinkOnScriptedLine : public ::testing::Test {
 protected:
  LinkOnScriptedLine() { link.openLine(kPath.c_str()); }
  std::string cycles(int n) {
    return captureStderr([&] {
      for (int i = 0; i < n; ++i) link.cycle();
    });
  }
  HBStats stats() {
    HBStats s;
    link.stats(&s);
    return s;
  }
  // The bytes the device took, per connection.
  std::vector<std::string> bytes() {
    std::vector<std::string> out;
    for (const auto &conn : line.written()) {
      std::string b;
      for (const std::string &w : conn) b += w;
      out.push_back(b);
    }
    return out;
  }

  FakeLine line{kPath};
  BeaconLink link{line};
};

// What a refused write gives: its cause after the "Sending" line, the byte
// still pending (readyHB 0), and either a reopen (a dead line) or quiet
// retries (a line that takes nothing for now); in both cases the byte
// reaches the device in the end, once.
struct Refusal {
  const char *name;
  std::vector<int> writes;
  const char *said;  // after "Sending f.\n"
  bool reopened;
};

void PrintTo(const Refusal &r, std::ostream *os) {
  *os << r.name;
}

class RefusedWrite : public LinkOnScriptedLine, public ::testing::WithParamInterface<Refusal> {};

TEST_P(RefusedWrite, IsSaidAfterItsSendingLineAndTheByteStaysPendingUntilItGoes) {
  const Refusal &r = GetParam();
  link.set('f');
  line.queueWrites(r.writes);
  std::string err = cycles(1);
  EXPECT_EQ(err, std::string("Sending f.\n") + r.said + "\n");
  EXPECT_EQ(link.ready(), 0) << "a command that did not go out is not reported as sent";
  EXPECT_EQ(link.wait(0), 0);
  err = cycles(static_cast<int>(r.writes.size()) + 2);
  EXPECT_EQ(link.ready(), 1);
  HBStats s = stats();
  EXPECT_EQ(s.sent, 1u);
  EXPECT_EQ(s.writesFailed, r.writes.size());
  std::vector<std::string> b = bytes();
  if (r.reopened) {
    EXPECT_EQ(err, "command-byte line /dev/ttyS2 back after 0.2 s\nSending f.\n");
    EXPECT_EQ(b, (std::vector<std::string>{"", "f"}));
    EXPECT_EQ(s.linesLost, 1u);
    EXPECT_EQ(s.reconnects, 1u);
  } else {
    EXPECT_EQ(err, "") << "a stalled line's retries of one byte are not announced again";
    EXPECT_EQ(b, (std::vector<std::string>{"f"}));
    EXPECT_EQ(s.linesLost, 0u);
    EXPECT_EQ(line.reopenTries(), 0);
  }
  EXPECT_EQ(s.line, HB_LINE_UP);
}

INSTANTIATE_TEST_SUITE_P(
    Causes, RefusedWrite,
    ::testing::Values(
        Refusal{"DeadLineEIO",
                {EIO},
                "command-byte line /dev/ttyS2 lost: write failed: Input/output error",
                true},
        Refusal{"DeadLineENXIO",
                {ENXIO},
                "command-byte line /dev/ttyS2 lost: write failed: No such device or address",
                true},
        Refusal{"BadDescriptor",
                {EBADF},
                "command-byte line /dev/ttyS2 lost: write failed: Bad file descriptor",
                true},
        Refusal{"FullLine",
                {EAGAIN, EAGAIN, EAGAIN},
                "command-byte line /dev/ttyS2 stalled: write failed: Resource temporarily "
                "unavailable",
                false},
        Refusal{"Interrupted",
                {EINTR},
                "command-byte line /dev/ttyS2 stalled: write failed: Interrupted system call",
                false},
        Refusal{"NothingTaken",
                {FakeLine::kShort},
                "command-byte line /dev/ttyS2 stalled: write took nothing",
                false}),
    [](const auto &p) { return std::string(p.param.name); });

// A hang-up shows while the link is idle; a command set while the line is
// away waits, and goes out (once) when it is back.
TEST_F(LinkOnScriptedLine, HangUpWhileIdleIsSaidAndACommandSetMeanwhileGoesOnTheReturn) {
  ASSERT_EQ(cycles(2), "");
  line.hangUp();
  line.setReopenError(ENOENT);
  line.at(line.now() + 700, [](FakeLine &l) { l.setReopenError(0); });
  std::string err = cycles(1);
  EXPECT_EQ(err, "command-byte line /dev/ttyS2 lost: hung up\n");
  HBStats s = stats();
  EXPECT_EQ(s.line, HB_LINE_LOST);
  EXPECT_STREQ(s.reason, "hung up");
  EXPECT_EQ(line.openDescriptors(), 0);
  link.set('g');
  size_t from = line.pauses().size();
  err = cycles(4);
  EXPECT_EQ(err,
            "command-byte line /dev/ttyS2 not reopened: No such file or directory; trying again\n"
            "command-byte line /dev/ttyS2 back after 0.8 s\n"
            "Sending g.\n");
  std::vector<unsigned> p = line.pauses();
  // After the cycle's own pause: 100 and 200 ms before the failed tries,
  // 400 ms before the one that works, then the cycles' 100 ms again.
  EXPECT_EQ(std::vector<unsigned>(p.begin() + static_cast<long>(from), p.end()),
            (std::vector<unsigned>{100000, 200000, 400000, 100000, 100000}));
  EXPECT_EQ(bytes(), (std::vector<std::string>{"", "g"}));
  EXPECT_EQ(link.ready(), 1);
  s = stats();
  EXPECT_EQ(s.line, HB_LINE_UP);
  EXPECT_STREQ(s.reason, "");
  EXPECT_EQ(s.writesFailed, 0u) << "nothing was written to the dead line";
}

TEST_F(LinkOnScriptedLine, ACommandWithdrawnWhileTheLineIsAwayIsNeverSent) {
  line.hangUp();
  cycles(1);
  link.set('x');
  EXPECT_EQ(link.wait(0), 0);
  link.set(0);
  EXPECT_EQ(link.wait(0), 1);
  EXPECT_EQ(cycles(4), "command-byte line /dev/ttyS2 back after 0.2 s\n");
  EXPECT_EQ(bytes(), (std::vector<std::string>{"", ""}));
}

// A pseudo-terminal named by its number does not come back: its number goes
// to the next terminal opened on the machine, which must not get our bytes.
TEST(LinkOnAPseudoTerminal, IsNotReopenedOnceItHangsUp) {
  FakeLine line("/dev/pts/7");
  BeaconLink link(line);
  link.openLine("/dev/pts/7");
  line.hangUp();
  link.set('p');
  std::string err = captureStderr([&] {
    for (int i = 0; i < 6; ++i) link.cycle();
  });
  EXPECT_EQ(err,
            "Sending p.\n"
            "command-byte line /dev/pts/7 lost: write failed: Input/output error (a "
            "pseudo-terminal does not come back: not reopened)\n");
  EXPECT_EQ(line.reopenTries(), 0);
  std::vector<unsigned> p = line.pauses();
  EXPECT_EQ(p, (std::vector<unsigned>{100000, 2000000, 2000000, 2000000, 2000000, 2000000}));
  HBStats s;
  link.stats(&s);
  EXPECT_EQ(s.line, HB_LINE_LOST);
  EXPECT_EQ(link.ready(), 0);
}

// A caller sleeping in waitHB is woken by the watcher's write, or by a
// withdrawal; a wait that nothing ends returns 0 after its time.
// In a child: the waiting thread's stack is not left in this process's
// cache for the watcher that a later child starts.
TEST_F(LinkOnScriptedLine, WaitSleepsUntilTheByteIsWrittenOrWithdrawnOrTheTimeIsUp) {
  testsupport::ChildResult r = testsupport::runChild(
      [this] {
        EXPECT_EQ(link.wait(0), 1);
        link.set('w');
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(link.wait(50), 0);
        EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(50));
        for (bool byWithdrawal : {false, true}) {
          link.set('w');
          int woke = -1;
          std::thread waiter([&] { woke = link.wait(30000); });
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
          t0 = std::chrono::steady_clock::now();
          if (byWithdrawal) {
            link.set(0);
          } else {
            cycles(1);
          }
          waiter.join();
          EXPECT_EQ(woke, 1) << (byWithdrawal ? "withdrawn" : "written");
          EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
        }
        EXPECT_EQ(bytes(), (std::vector<std::string>{"w"}));
      },
      std::chrono::seconds(60));
  EXPECT_TRUE(r.exited && r.status == 0) << r.describe();
}

// Started on its own thread: one open and one watcher however many starts.
// The watcher never ends, so this runs in a child whose link is never
// destroyed.
TEST(LinkStart, ASecondStartDoesNothing) {
  testsupport::ChildResult r = testsupport::runChild(
      [] {
        auto *line = new FakeLine(kPath);
        line->setRealPauseDivisor(100);
        auto *link = new BeaconLink(*line);
        EXPECT_EQ(link->start(kPath.c_str()), 0);
        std::vector<std::thread> more;
        for (int i = 0; i < 3; ++i)
          more.emplace_back([link] { EXPECT_EQ(link->start("/dev/other"), 0); });
        for (std::thread &t : more) t.join();
        link->set('s');
        EXPECT_EQ(link->wait(20000), 1);
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (line->pauses().size() < 5 && std::chrono::steady_clock::now() < end)
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_EQ(line->firstOpens(), 1);
        EXPECT_EQ(line->openDescriptors(), 1);
        EXPECT_EQ(line->writtenSince(0), (std::vector<std::string>{"s"}));
        std::vector<std::thread::id> who = line->pausers();
        ASSERT_FALSE(who.empty());
        for (const std::thread::id &id : who) EXPECT_EQ(id, who[0]) << "a second watcher";
      },
      std::chrono::seconds(60));
  EXPECT_TRUE(r.exited && r.status == 0) << r.describe();
  EXPECT_EQ(r.err, "Sending s.\n");
}

}  // namespace
