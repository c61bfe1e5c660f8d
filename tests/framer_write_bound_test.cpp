// pktWrite on a line that takes nothing, with and without a bound, and the
// flush of standard output when the console cannot take it: a full disk, a
// pipe nobody reads, a stream held by another thread. The frame's result is
// the line's; the console only moves flushFailures.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "framer.h"
#include "internal/framer_io.h"
#include "pty.h"

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

long msSince(Clock::time_point t) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

// A pseudo-terminal whose far end (the master) never reads; the port writes
// the slave side, which is filled until it takes nothing more.
struct StalledLine {
  explicit StalledLine(bool nonBlocking) {
    fd = open(pty.slavePath().c_str(), O_RDWR | O_NOCTTY | (nonBlocking ? O_NONBLOCK : 0));
    if (fd < 0) throw std::runtime_error("open slave");
    int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    // The kernel moves what was written on to the far end's buffer a little
    // later, making room again: fill until a pause makes none.
    std::vector<uint8_t> junk(4096, 0x55);
    for (int quiet = 0; quiet < 3;) {
      bool took = false;
      while (write(fd, junk.data(), junk.size()) > 0) took = true;
      quiet = took ? 0 : quiet + 1;
      usleep(20000);
    }
    if (!nonBlocking) fcntl(fd, F_SETFL, flags);
    port = pktInitPort(fd);
  }
  ~StalledLine() {
    free(port);
    tcflush(fd, TCIOFLUSH);
    close(fd);
  }
  StalledLine(const StalledLine &) = delete;
  StalledLine &operator=(const StalledLine &) = delete;
  PktStats stats() const {
    PktStats s;
    pktGetStats(port, &s);
    return s;
  }
  sim::Pty pty;
  int fd = -1;
  PktPort *port = nullptr;
};

TEST(FramerWriteBound, StalledLineGivesUpPastTheBound) {
  struct Case {
    const char *name;
    bool nonBlocking;
    int boundMs;
  };
  const Case cases[] = {
      {"non-blocking line, 200 ms", true, 200},
      {"blocking line, 200 ms (the bound makes it non-blocking)", false, 200},
      {"non-blocking line, no wait at all", true, 0},
  };
  const Bytes payload(255, 0x7c);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    StalledLine line(c.nonBlocking);
    pktSetWriteTimeout(line.port, c.boundMs);
    auto t0 = Clock::now();
    errno = 0;
    EXPECT_EQ(pktWrite(line.port, 1, 2, 3, payload.data(), 255), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    long took = msSince(t0);
    EXPECT_GE(took, c.boundMs / 2);  // it did wait for the line
    EXPECT_LT(took, c.boundMs + 5000);
    PktStats s = line.stats();
    EXPECT_EQ(s.writeTimeouts, 1u);
    EXPECT_EQ(s.writeFailures, 1u);
    EXPECT_EQ(line.port->writeLen, 0);
    // A stalled line is not a dead one.
    EXPECT_EQ(pktLineState(line.port, nullptr), PKT_LINE_OK);
  }
}

// With the bound taken off again, and by default, the writer waits until the
// line takes the frame; with a bound the line meets in time, it succeeds.
TEST(FramerWriteBound, WithoutABoundOrWithinItTheFrameGoesOut) {
  for (int bound : {-1, 10000}) {
    SCOPED_TRACE("bound " + std::to_string(bound));
    StalledLine line(true);
    pktSetWriteTimeout(line.port, 50);
    pktSetWriteTimeout(line.port, bound);
    const Bytes payload = {1, 2, 3};
    auto writer = std::async(std::launch::async,
                             [&] { return pktWrite(line.port, 4, 5, 6, payload.data(), 3); });
    EXPECT_EQ(writer.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout)
        << "still waiting while the line takes nothing";
    // The far end starts reading.
    while (writer.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
      sim::readFor(line.pty.master(), 50);
    }
    EXPECT_EQ(writer.get(), 3);
    EXPECT_EQ(line.stats().writeTimeouts, 0u);
  }
}

// A frame cut by the bound inside an escape pair: the next frame still
// reaches the receiver whole (the pair is completed first), for a cut at
// every offset of a frame full of escapes.
// The line takes cutAt bytes of the first write, then nothing more.
size_t cutAt = 0;
bool stalled = false;
int boundedPoll(struct pollfd *fds, nfds_t, int timeoutMs) {
  if (stalled) return timeoutMs >= 0 ? 0 : 1;
  fds[0].revents = POLLOUT;
  return 1;
}
ssize_t cuttingWrite(int fd, const void *buf, size_t count) {
  stalled = true;
  return write(fd, buf, std::min(count, cutAt));
}

TEST(FramerWriteBound, FrameCutByTheBoundDoesNotTakeTheNextOneWithIt) {
  const Bytes first = {0x1b, 0x7c, 0x1b, 0x1b, 0x7c, 0x55};
  const Bytes second = {1, 0x1b, 2};
  for (int k = 1; k < 20; ++k) {
    SCOPED_TRACE("cut after " + std::to_string(k) + " line bytes");
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    PktPort *port = pktInitPort(sv[0]);
    pktSetWriteTimeout(port, 100);
    struct Restore {
      ~Restore() { roverlink::framer::io = roverlink::framer::kSystemIo; }
    } restore;
    roverlink::framer::io.poll = boundedPoll;
    roverlink::framer::io.write = cuttingWrite;
    cutAt = static_cast<size_t>(k);
    stalled = false;
    errno = 0;
    EXPECT_EQ(pktWrite(port, 0x1b, 0x7c, 3, first.data(), 6), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    roverlink::framer::io = roverlink::framer::kSystemIo;
    EXPECT_EQ(pktWrite(port, 4, 5, 6, second.data(), 3), 3);
    // The far end decodes what arrived.
    PktPort *rx = pktInitPort(sv[1]);
    uint8_t payload[PKT_MAX_PAYLOAD];
    PktEvent ev;
    std::vector<Bytes> packets;
    while (pktReadEvent(rx, payload, &ev) != PKT_EVENT_NOTHING) {
      if (ev.kind == PKT_EVENT_PACKET) packets.emplace_back(payload, payload + ev.length);
    }
    EXPECT_EQ(packets, std::vector<Bytes>{second});
    PktStats s;
    pktGetStats(port, &s);
    EXPECT_EQ(s.writeTimeouts, 1u);
    free(rx);
    free(port);
    close(sv[0]);
    close(sv[1]);
  }
}

// Runs fn in a child process (its standard output can be rearranged freely)
// and returns its exit status; 99 when it did not end within 20 seconds.
template <typename Fn>
int inChild(Fn fn) {
  fflush(stdout);
  fflush(stderr);
  pid_t pid = fork();
  if (pid == 0) {
    alarm(20);
    _exit(fn());
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 99;
}

// The child's checks: each failed one gives its own exit status, at once,
// whatever threads the child still has.
#define CHILD_CHECK(cond, code) \
  do {                          \
    if (!(cond)) _exit(code);   \
  } while (0)

TEST(FramerStdout, FullDiskCountsTheFlushAndTheFrameStillCounts) {
  int status = inChild([] {
    int full = open("/dev/full", O_WRONLY);
    if (full < 0) return 0;  // nothing to test on this machine
    int sv[2];
    CHILD_CHECK(pipe(sv) == 0, 2);
    PktPort *port = pktInitPort(sv[1]);
    dup2(full, 1);
    const uint8_t payload[3] = {1, 2, 3};
    for (int i = 0; i < 5; ++i) {
      printf("line %d\n", i);
      CHILD_CHECK(pktWrite(port, 1, 2, 3, payload, 3) == 3, 3);
    }
    PktStats s;
    pktGetStats(port, &s);
    CHILD_CHECK(s.flushFailures == 5, 4);
    CHILD_CHECK(s.writeFailures == 0, 5);
    return 0;
  });
  EXPECT_EQ(status, 0);
}

// Standard output is a pipe nobody reads, filled, and another thread is
// stuck in a printf holding the stream's lock: frames still go out at once.
// Once the pipe is read again, the bytes held back arrive with a later flush.
TEST(FramerStdout, StuckConsoleDoesNotHoldUpTheLine) {
  int status = inChild([] {
    int console[2], line[2];
    CHILD_CHECK(pipe(console) == 0 && pipe(line) == 0, 2);
    fcntl(console[1], F_SETPIPE_SZ, 4096);
    fcntl(line[0], F_SETFL, O_NONBLOCK);
    dup2(console[1], 1);
    // Fill the console pipe without blocking, then leave the descriptor
    // blocking as a console is.
    fcntl(1, F_SETFL, O_NONBLOCK);
    char junk[512];
    memset(junk, 'j', sizeof junk);
    while (write(1, junk, sizeof junk) > 0) {
    }
    fcntl(1, F_SETFL, 0);
    PktPort *port = pktInitPort(line[1]);
    const uint8_t payload[2] = {7, 8};

    // No other thread: bytes are buffered, the pipe is full, the flush
    // would block; it is skipped and counted.
    fputs("held back\n", stdout);
    CHILD_CHECK(pktWrite(port, 1, 2, 3, payload, 2) == 2, 3);
    PktStats s;
    pktGetStats(port, &s);
    CHILD_CHECK(s.flushFailures == 1, 4);

    // Another thread blocked inside the stream, holding its lock.
    std::atomic<bool> started{false};
    std::thread talker([&] {
      started = true;
      std::string big(100000, 'x');
      fputs(big.c_str(), stdout);
      fflush(stdout);
    });
    while (!started) usleep(1000);
    usleep(100000);
    auto t0 = Clock::now();
    for (int i = 0; i < 20; ++i) CHILD_CHECK(pktWrite(port, 1, 2, 3, payload, 2) == 2, 5);
    CHILD_CHECK(msSince(t0) < 5000, 6);
    pktGetStats(port, &s);
    CHILD_CHECK(s.writeFailures == 0, 7);
    CHILD_CHECK(s.flushFailures >= 1, 8);
    // Every frame reached the line.
    uint8_t got[4096];
    ssize_t n = read(line[0], got, sizeof got);
    CHILD_CHECK(n == 21 * 11, 9);  // 11 line bytes a frame

    // The console is read again: the talker finishes, and the next frame's
    // flush brings out what was held back.
    std::thread drain([&] {
      char buf[65536];
      while (read(console[0], buf, sizeof buf) > 0) {
      }
    });
    talker.join();
    // The talker's last bytes may still fill the pipe until the reader
    // gets to them: wait until the console takes bytes again.
    struct pollfd writable = {1, POLLOUT, 0};
    CHILD_CHECK(poll(&writable, 1, 10000) == 1, 12);
    fputs("after\n", stdout);
    pktGetStats(port, &s);
    uint64_t failedBefore = s.flushFailures;
    CHILD_CHECK(pktWrite(port, 1, 2, 3, payload, 2) == 2, 10);
    pktGetStats(port, &s);
    CHILD_CHECK(s.flushFailures == failedBefore, 11);
    close(1);
    close(console[1]);
    drain.join();
    return 0;
  });
  EXPECT_EQ(status, 0);
}

}  // namespace
