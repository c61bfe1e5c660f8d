// Command-byte link against a recording device on a pseudo-terminal. The
// link is one per process, so each case runs in its own child process: the
// child drives the link and checks what the device received; the parent
// checks the child's standard error byte for byte and its exit status.
#include "beacon.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "beaconsim.h"
#include "support/capture.h"
#include "support/devns.h"
#include "support/kept.h"

namespace {

using namespace std::chrono_literals;
using testsupport::ChildResult;
using testsupport::hexBytes;
using testsupport::runChild;

size_t entries(const char *dir) {
  size_t n = 0;
  if (DIR *d = opendir(dir)) {
    while (readdir(d) != nullptr) ++n;
    closedir(d);
  }
  return n;
}

// Spins on readyHB as callers do, up to a deadline.
bool waitReady(std::chrono::milliseconds timeout = 5s) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (readyHB() == 0) {
    if (std::chrono::steady_clock::now() > end) return false;
  }
  return true;
}

// Sends cmd as a careful caller does and waits until the device has it.
void sendAndWait(sim::BeaconRecorder &device, char cmd) {
  size_t had = device.bytes().size();
  ASSERT_TRUE(waitReady());
  setCmd(cmd);
  ASSERT_TRUE(device.waitForBytes(had + 1, 5s)) << "byte " << hexBytes(std::string(1, cmd));
  ASSERT_TRUE(waitReady());
}

std::string reportLines(const std::string &bytes) {
  std::string out;
  for (char c : bytes) out += std::string("Sending ") + c + ".\n";
  return out;
}

// Runs body in a child with a started link on a fresh recording device; the
// bytes the device received come back, in hexadecimal, as the child's last
// output line.
struct LinkRun {
  ChildResult child;
  std::string received;  // hexadecimal
};

LinkRun withLink(const std::function<void(sim::BeaconRecorder &)> &body) {
  ChildResult r = runChild(
      [&] {
        auto &device = testsupport::keptUntilExit<sim::BeaconRecorder>();
        startHBOn(device.slavePath().c_str());
        body(device);
        printf("\n%s", hexBytes(device.bytes()).c_str());
      },
      120s);
  LinkRun run{r, {}};
  size_t nl = r.out.rfind('\n');
  if (nl != std::string::npos) run.received = r.out.substr(nl + 1);
  return run;
}

void expectClean(const LinkRun &run) {
  ASSERT_EQ(run.child.setupError, "");
  EXPECT_TRUE(run.child.exited && run.child.status == 0) << run.child.describe();
}

TEST(BeaconLink, EachCommandGivesOneReportLineAndOneByte) {
  LinkRun run = withLink([](sim::BeaconRecorder &device) {
    EXPECT_EQ(readyHB(), 1) << "ready right after the start";
    setCmd('r');
    EXPECT_EQ(readyHB(), 0) << "pending until the watcher's next cycle";
    ASSERT_TRUE(device.waitForBytes(1, 5s));
    EXPECT_TRUE(waitReady());
    sendAndWait(device, 'd');
    // Nothing is sent again in the cycles that follow.
    EXPECT_FALSE(device.waitForBytes(3, 400ms));
  });
  expectClean(run);
  EXPECT_EQ(run.received, "72 64");
  EXPECT_EQ(run.child.err, "Sending r.\nSending d.\n") << hexBytes(run.child.err);
}

// The two stores below come right after the watcher has sent a byte, so
// that they fall in its 100 ms pause (right after the start its first look
// may come between them).
TEST(BeaconLink, ALaterCommandReplacesOneStillPending) {
  LinkRun run = withLink([](sim::BeaconRecorder &device) {
    sendAndWait(device, 'z');
    setCmd('a');
    setCmd('b');
    ASSERT_TRUE(device.waitForBytes(2, 5s));
    EXPECT_TRUE(waitReady());
    EXPECT_FALSE(device.waitForBytes(3, 400ms));
  });
  expectClean(run);
  EXPECT_EQ(run.received, "7A 62");
  EXPECT_EQ(run.child.err, "Sending z.\nSending b.\n") << hexBytes(run.child.err);
}

TEST(BeaconLink, ZeroWithdrawsThePendingCommand) {
  LinkRun run = withLink([](sim::BeaconRecorder &device) {
    sendAndWait(device, 'z');
    setCmd('x');
    setCmd(0);
    EXPECT_EQ(readyHB(), 1);
    EXPECT_FALSE(device.waitForBytes(2, 400ms));
    setCmd(0);
    EXPECT_EQ(readyHB(), 1);
    sendAndWait(device, 'y');
  });
  expectClean(run);
  EXPECT_EQ(run.received, "7A 79");
  EXPECT_EQ(run.child.err, "Sending z.\nSending y.\n") << hexBytes(run.child.err);
}

TEST(BeaconLink, BytesThatAreNotPrintableAreSentAndReportedAsTheyAre) {
  const std::string bytes("\x01\x0A\x0D\x1B\x7F\x80\xFE\xFF", 8);
  LinkRun run = withLink([&](sim::BeaconRecorder &device) {
    for (char c : bytes) sendAndWait(device, c);
  });
  expectClean(run);
  EXPECT_EQ(run.received, hexBytes(bytes));
  EXPECT_EQ(hexBytes(run.child.err), hexBytes(reportLines(bytes)));
}

// True once some thread of this process is blocked in write(2, ...) (the
// watcher, inside its report line), waiting up to timeout.
bool aThreadBlocksOnStderr(std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (DIR *d = opendir("/proc/self/task")) {
      bool found = false;
      while (dirent *e = readdir(d)) {
        std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/syscall");
        std::string nr, fd;
        if (f >> nr >> fd && nr == "1" && fd == "0x2") found = true;  // write on x86-64
      }
      closedir(d);
      if (found) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// The watcher is held inside its report line (standard error is a full
// pipe) while a caller stores the next command: the byte goes out only after
// its line, it is the byte that was read, and the command stored meanwhile
// stays pending and leaves in the next cycle.
TEST(BeaconLink, ACommandStoredWhileOneGoesOutStaysPending) {
  LinkRun run = withLink([](sim::BeaconRecorder &device) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    ASSERT_EQ(fcntl(p[1], F_SETFL, O_NONBLOCK), 0);
    size_t filled = 0;
    while (write(p[1], "x", 1) == 1) ++filled;
    ASSERT_EQ(errno, EAGAIN);
    ASSERT_EQ(fcntl(p[1], F_SETFL, 0), 0);
    int saved = dup(2);
    dup2(p[1], 2);
    close(p[1]);

    setCmd('a');
    bool held = aThreadBlocksOnStderr(10s);
    EXPECT_TRUE(held) << "the watcher never reported the command";
    EXPECT_EQ(hexBytes(device.bytes()), "") << "the byte left before its report line";
    setCmd('b');

    dup2(saved, 2);  // the watcher's next line goes to the real standard error
    close(saved);
    std::string drained;
    char buf[4096];
    ssize_t n;
    while (drained.size() < filled + 11 && (n = read(p[0], buf, sizeof buf)) > 0) {
      drained.append(buf, static_cast<size_t>(n));
    }
    close(p[0]);
    EXPECT_EQ(hexBytes(drained.substr(filled)), hexBytes("Sending a.\n"));
    ASSERT_TRUE(device.waitForBytes(2, 5s));
    EXPECT_TRUE(waitReady());
    EXPECT_FALSE(device.waitForBytes(3, 400ms));
  });
  expectClean(run);
  EXPECT_EQ(run.received, "61 62");
  EXPECT_EQ(run.child.err, "Sending b.\n") << hexBytes(run.child.err);
}

TEST(BeaconLink, ACommandStoredBeforeTheStartIsNeverSent) {
  ChildResult r = runChild(
      [] {
        auto &device = testsupport::keptUntilExit<sim::BeaconRecorder>();
        setCmd('z');
        EXPECT_EQ(readyHB(), 0);
        startHBOn(device.slavePath().c_str());
        EXPECT_EQ(readyHB(), 1);
        EXPECT_FALSE(device.waitForBytes(1, 400ms));
      },
      60s);
  ASSERT_EQ(r.setupError, "");
  EXPECT_TRUE(r.exited && r.status == 0) << r.describe();
  EXPECT_EQ(r.err, "") << hexBytes(r.err);
}

TEST(BeaconLink, ASecondStartOpensNothingAndStartsNoWatcher) {
  ChildResult r = runChild(
      [] {
        auto &first = testsupport::keptUntilExit<sim::BeaconRecorder>();
        auto &second = testsupport::keptUntilExit<sim::BeaconRecorder>();
        startHBOn(first.slavePath().c_str());
        size_t threads = entries("/proc/self/task");
        size_t fds = entries("/proc/self/fd");
        // Neither the other device nor the fixed line (absent here) is opened.
        EXPECT_EQ(startHBOn(second.slavePath().c_str()), 0);
        EXPECT_EQ(startHB(), 0);
        EXPECT_EQ(entries("/proc/self/task"), threads);
        EXPECT_EQ(entries("/proc/self/fd"), fds);
        sendAndWait(first, 'q');
        EXPECT_FALSE(first.waitForBytes(2, 400ms)) << "one watcher sends each byte once";
        EXPECT_EQ(hexBytes(first.bytes()), "71");
        EXPECT_EQ(hexBytes(second.bytes()), "");
      },
      60s);
  ASSERT_EQ(r.setupError, "");
  EXPECT_TRUE(r.exited && r.status == 0) << r.describe();
  EXPECT_EQ(r.err, "Sending q.\n") << hexBytes(r.err);
}

TEST(BeaconLink, FindCmdLengthCountsUpToTheEndMarkWithinTheBuffer) {
  ChildResult r = runChild(
      [] {
        // Before the start no watcher touches the pending byte.
        EXPECT_EQ(findCmdLength(), 32) << "no end mark: the scan stops at the buffer's end";
        setCmd(static_cast<char>(0xFF));
        EXPECT_EQ(findCmdLength(), 1);
        setCmd('r');
        EXPECT_EQ(findCmdLength(), 32);
      },
      60s);
  ASSERT_EQ(r.setupError, "");
  EXPECT_TRUE(r.exited && r.status == 0) << r.describe();
}

TEST(BeaconLink, ALineThatCannotBeOpenedEndsTheProcess) {
  ChildResult r = runChild(
      [] {
        startHBOn("/nonexistent/ttyS2");
        printf("returned");
      },
      60s);
  ASSERT_EQ(r.setupError, "");
  EXPECT_TRUE(r.exited && r.status == 1) << r.describe();
  EXPECT_EQ(r.err, "unable to open port\n") << hexBytes(r.err);
  EXPECT_EQ(r.out, "");
}

// The free functions use the fixed line: run in a mount namespace in which
// /dev/ttyS2 is the recording device's pseudo-terminal.
TEST(BeaconLink, StartHBUsesTheFixedLine) {
  SKIP_UNLESS_NAMESPACES();
  // A bare pseudo-terminal, read once the child is done: the parent starts
  // no thread before forking a child that starts one.
  sim::Pty line;
  testsupport::Isolation iso{true, {{"/dev/ttyS2", line.slavePath()}}};
  ChildResult r = runChild(
      [&] {
        EXPECT_EQ(startHB(), 0);
        EXPECT_EQ(readyHB(), 1);
        setCmd('k');
        EXPECT_TRUE(waitReady());
      },
      60s, iso);
  ASSERT_EQ(r.setupError, "");
  EXPECT_TRUE(r.exited && r.status == 0) << r.describe();
  EXPECT_EQ(r.err, "Sending k.\n") << hexBytes(r.err);
  EXPECT_EQ(hexBytes(sim::readFor(line.master(), 5000, 1)), "6B");
}

// A watcher that cannot be started would leave every command unsent: the
// process ends as for a line that cannot be set up.
TEST(BeaconLink, AWatcherThatCannotStartEndsTheProcess) {
  ChildResult r = runChild(
      [] {
        sim::BeaconRecorder device;
        // No thread with default attributes can get a stack this large.
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        ASSERT_EQ(pthread_attr_setstacksize(&attr, size_t{1} << 46), 0);
        ASSERT_EQ(pthread_setattr_default_np(&attr), 0);
        startHBOn(device.slavePath().c_str());
        printf("returned");
      },
      60s);
  ASSERT_EQ(r.setupError, "");
  EXPECT_TRUE(r.exited && r.status == 1) << r.describe();
  EXPECT_EQ(r.err, std::string("pthread_create(): ") + strerror(EAGAIN) + "\n") << hexBytes(r.err);
  EXPECT_EQ(r.out, "");
}

// The recorder keeps the last bytes of its window and counts every one, so
// that a simulated device left running for days holds a bounded memory.
TEST(BeaconRecorderWindow, KeepsTheLastBytesOfItsWindowAndCountsThemAll) {
  sim::BeaconRecorder device;
  device.setByteWindow(3);
  int fd = open(device.slavePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  for (char c : std::string("abcde")) {
    ASSERT_EQ(write(fd, &c, 1), 1);
    ASSERT_TRUE(device.waitForBytes(static_cast<size_t>(c - 'a' + 1), 5s)) << c;
  }
  EXPECT_EQ(device.bytes(), "cde");
  EXPECT_EQ(device.arrivals().size(), 3u);
  EXPECT_EQ(device.received(), 5u);
  device.setByteWindow(1);
  EXPECT_EQ(device.bytes(), "e");
  close(fd);
}

}  // namespace
