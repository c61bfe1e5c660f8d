// Packet link under faults: short writes, EAGAIN, EINTR, EIO, a stalled
// reader, reads that fail or end, a pseudo-terminal whose far end goes away
// and comes back, descriptors beyond FD_SETSIZE, and the system calls made
// per frame. Real descriptors wherever they can produce the fault; the I/O
// table of the link where they cannot.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "framer.h"
#include "internal/framer_core.h"
#include "internal/framer_io.h"
#include "pty.h"
#include "support/capture.h"

namespace {

using roverlink::framer::io;
using roverlink::framer::IoCalls;
using roverlink::framer::kSystemIo;
using Bytes = std::vector<uint8_t>;

std::string hex(const Bytes &b) {
  return testsupport::hexBytes(std::string(b.begin(), b.end()));
}

Bytes encoded(uint8_t address, uint8_t tag, uint8_t opcode, const Bytes &payload) {
  Bytes out(PKT_WRITE_CAP);
  int n = roverlink::framer::encodeFrame(out.data(), address, tag, opcode, payload.data(),
                                         static_cast<int>(payload.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

Bytes drainFd(int fd) {
  Bytes out;
  uint8_t buf[4096];
  for (;;) {
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 0) != 1) return out;
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return out;
    out.insert(out.end(), buf, buf + n);
  }
}

// Restores the link's I/O table when the test ends.
struct IoGuard {
  IoGuard() = default;
  ~IoGuard() { io = kSystemIo; }
};

// A socketpair: the port uses `near`, the test plays the far end.
struct Pair {
  Pair(int type = SOCK_STREAM) {
    int sv[2];
    if (socketpair(AF_UNIX, type, 0, sv) != 0) throw std::runtime_error("socketpair");
    near = sv[0];
    far = sv[1];
    port = pktInitPort(near);
  }
  ~Pair() {
    free(port);
    if (near >= 0) close(near);
    if (far >= 0) close(far);
  }
  Pair(const Pair &) = delete;
  Pair &operator=(const Pair &) = delete;
  int near = -1, far = -1;
  PktPort *port = nullptr;
};

// Scripted write results: n >= 0 lets at most n bytes through to the real
// write; a negative value fails the call with errno -value. Once the script
// is used up, writes go straight through. Polls and writes are counted.
struct WriteScript {
  std::deque<int> steps;
  int writes = 0;
  int polls = 0;
  std::vector<size_t> asked;
};
WriteScript wscript;

ssize_t scriptedWrite(int fd, const void *buf, size_t count) {
  ++wscript.writes;
  wscript.asked.push_back(count);
  if (wscript.steps.empty()) return write(fd, buf, count);
  int step = wscript.steps.front();
  wscript.steps.pop_front();
  if (step < 0) {
    errno = -step;
    return -1;
  }
  return write(fd, buf, std::min(count, static_cast<size_t>(step)));
}

int countedPoll(struct pollfd *fds, nfds_t n, int timeout) {
  ++wscript.polls;
  return poll(fds, n, timeout);
}

struct ScriptedWrites : IoGuard {
  explicit ScriptedWrites(std::deque<int> steps) {
    wscript = WriteScript{};
    wscript.steps = std::move(steps);
    io.write = scriptedWrite;
    io.poll = countedPoll;
  }
};

// Reads everything the far end received and decodes it with a fresh port.
std::vector<Bytes> payloadsIn(const Bytes &wire) {
  PktPort *rx = pktInitPort(-1);
  std::vector<Bytes> got;
  int pos = 0;
  for (;;) {
    uint8_t payload[PKT_MAX_PAYLOAD], a = 0, t = 0, o = 0;
    roverlink::framer::PacketOut out = {payload, &a, &t, &o};
    int r = roverlink::framer::decode(rx, wire.data(), static_cast<int>(wire.size()), &pos, out);
    if (r < 0) break;
    got.emplace_back(payload, payload + r);
  }
  free(rx);
  return got;
}

TEST(FramerWriteFaults, ShortWriteAtEveryOffsetSendsTheRest) {
  const Bytes payload = {0x1b, 1, 2, 0x7c, 3, 4, 5, 6, 7, 8, 9, 0x1b};
  const Bytes want = encoded(1, 2, 3, payload);
  Pair pair;
  for (size_t k = 1; k < want.size(); ++k) {
    ScriptedWrites s({static_cast<int>(k)});
    ASSERT_EQ(pktWrite(pair.port, 1, 2, 3, payload.data(), 12), 12) << "short write of " << k;
    EXPECT_EQ(hex(drainFd(pair.far)), hex(want)) << "short write of " << k;
    EXPECT_EQ(wscript.writes, 2);
    EXPECT_EQ(wscript.polls, 2);  // writability is waited for before each write
    EXPECT_EQ(wscript.asked[1], want.size() - k);
  }
}

TEST(FramerWriteFaults, EagainEintrAndShortCountsAreRetriedUntilWhole) {
  const Bytes payload(200, 0x7c);
  const Bytes want = encoded(0x7c, 0x1b, 9, payload);
  Pair pair;
  ScriptedWrites s({-EAGAIN, -EINTR, 3, -EAGAIN, 0, 1, -EINTR, 100, -EAGAIN});
  EXPECT_EQ(pktWrite(pair.port, 0x7c, 0x1b, 9, payload.data(), 200), 200);
  EXPECT_EQ(hex(drainFd(pair.far)), hex(want));
  PktStats st;
  pktGetStats(pair.port, &st);
  EXPECT_EQ(st.bytesWritten, want.size());
  EXPECT_EQ(st.writeFailures, 0u);
}

TEST(FramerWriteFaults, ErrorAtEveryOffsetFailsAndTheNextFrameIsClean) {
  const Bytes first = {0x1b, 0x7c, 0x55, 0x66};
  const Bytes second = {9, 8, 7};
  const Bytes wantFirst = encoded(5, 6, 7, first);
  for (size_t k = 0; k < wantFirst.size(); ++k) {
    Pair pair;
    {
      ScriptedWrites s(k == 0 ? std::deque<int>{-EIO} : std::deque<int>{static_cast<int>(k), -EIO});
      errno = 0;
      EXPECT_EQ(pktWrite(pair.port, 5, 6, 7, first.data(), 4), -1) << "EIO after " << k;
      EXPECT_EQ(errno, EIO);
      EXPECT_EQ(pair.port->writeLen, 0);
    }
    EXPECT_EQ(pktWrite(pair.port, 1, 2, 3, second.data(), 3), 3);
    Bytes wire = drainFd(pair.far);
    Bytes want(wantFirst.begin(), wantFirst.begin() + static_cast<long>(k));
    // A cut that left the first byte of an escape pair on the line would
    // pair with the 0x1b of the next start marker and swallow the next
    // frame: the pair is completed first with 0x01, the marker receivers drop.
    bool halfPair = false;
    for (size_t i = 0; i < k; ++i) halfPair = !halfPair && wantFirst[i] == 0x1b;
    if (halfPair) want.push_back(0x01);
    Bytes next = encoded(1, 2, 3, second);
    want.insert(want.end(), next.begin(), next.end());
    EXPECT_EQ(hex(wire), hex(want));
    // The receiver throws the cut frame away at the next start marker.
    EXPECT_EQ(payloadsIn(wire), std::vector<Bytes>{second}) << "EIO after " << k;
    PktStats st;
    pktGetStats(pair.port, &st);
    EXPECT_EQ(st.writeFailures, 1u);
  }
}

int failingPoll(struct pollfd *, nfds_t, int) {
  errno = ENOMEM;
  return -1;
}

TEST(FramerWriteFaults, FailedWaitForWritabilityFailsTheWrite) {
  Pair pair;
  IoGuard guard;
  io.poll = failingPoll;
  EXPECT_EQ(pktWrite(pair.port, 1, 2, 3, nullptr, 0), -1);
  io = kSystemIo;
  EXPECT_TRUE(drainFd(pair.far).empty());
  EXPECT_EQ(pktWrite(pair.port, 1, 2, 3, nullptr, 0), 0);
  EXPECT_EQ(hex(drainFd(pair.far)), hex(encoded(1, 2, 3, {})));
}

TEST(FramerWriteFaults, PeerGoneFailsTheWrite) {
  Pair pair;
  struct sigaction ign = {}, old = {};
  ign.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ign, &old);
  close(pair.far);
  pair.far = -1;
  errno = 0;
  EXPECT_EQ(pktWrite(pair.port, 1, 2, 3, nullptr, 0), -1);
  EXPECT_EQ(errno, EPIPE);
  sigaction(SIGPIPE, &old, nullptr);
}

// A real non-blocking socket with a small send buffer and a reader that
// takes a few bytes at a time: writes come back short or with EAGAIN, and
// every frame must still arrive whole and in order.
struct SlowLine {
  SlowLine() {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) throw std::runtime_error("socketpair");
    near = sv[0];
    far = sv[1];
    int small = 2048;
    setsockopt(near, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    port = pktInitPort(near);
  }
  ~SlowLine() {
    done = true;
    if (reader.joinable()) reader.join();
    free(port);
    close(near);
    close(far);
  }
  // Starts a reader that takes `chunk` bytes at a time, pausing `pauseUs`
  // between reads, until `expected` bytes arrived or the line is done.
  void startReader(size_t expected, size_t chunk, int pauseUs) {
    reader = std::thread([this, expected, chunk, pauseUs] {
      std::vector<uint8_t> buf(chunk);
      while (received.size() < expected && !done) {
        struct pollfd p = {far, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        ssize_t n = read(far, buf.data(), chunk);
        if (n > 0) received.insert(received.end(), buf.begin(), buf.begin() + n);
        if (pauseUs > 0) usleep(static_cast<useconds_t>(pauseUs));
      }
    });
  }
  int near = -1, far = -1;
  PktPort *port = nullptr;
  std::thread reader;
  std::atomic<bool> done{false};
  Bytes received;  // the reader's; read it after join()
};

// What the real write calls returned, counted on the writing thread.
struct WriteTally {
  int shortCounts = 0, eagain = 0, eintr = 0;
};
WriteTally tally;

ssize_t tallyingWrite(int fd, const void *buf, size_t count) {
  ssize_t n = write(fd, buf, count);
  if (n >= 0 && static_cast<size_t>(n) < count) ++tally.shortCounts;
  if (n < 0 && errno == EAGAIN) ++tally.eagain;
  if (n < 0 && errno == EINTR) ++tally.eintr;
  return n;
}

std::vector<Bytes> manyFrames(int count, Bytes *wire) {
  std::vector<Bytes> payloads;
  for (int i = 0; i < count; ++i) {
    Bytes p(255, static_cast<uint8_t>(i % 3 == 0 ? 0x7c : i % 3 == 1 ? 0x1b : i));
    Bytes e = encoded(static_cast<uint8_t>(i), 0x7c, 1, p);
    wire->insert(wire->end(), e.begin(), e.end());
    payloads.push_back(p);
  }
  return payloads;
}

TEST(FramerRealFaults, NonBlockingSmallBufferSlowReaderGetsEveryFrameWhole) {
  IoGuard guard;
  tally = WriteTally{};
  io.write = tallyingWrite;
  SlowLine line;
  fcntl(line.near, F_SETFL, fcntl(line.near, F_GETFL) | O_NONBLOCK);
  Bytes wire;
  std::vector<Bytes> payloads = manyFrames(60, &wire);
  line.startReader(wire.size(), 97, 50);
  for (int i = 0; i < 60; ++i) {
    ASSERT_EQ(pktWrite(line.port, i, 0x7c, 1, payloads[static_cast<size_t>(i)].data(), 255), 255);
  }
  line.reader.join();
  EXPECT_EQ(line.received.size(), wire.size());
  EXPECT_TRUE(line.received == wire);
  RecordProperty("short_writes", tally.shortCounts);
  RecordProperty("eagain", tally.eagain);
}

std::atomic<int> signalsSeen{0};
void onSignal(int) {
  signalsSeen.fetch_add(1, std::memory_order_relaxed);
}

// A blocking socket whose writer is interrupted by a signal without
// SA_RESTART again and again: the wait and the write return EINTR or a short
// count, and the frames must still arrive whole.
TEST(FramerRealFaults, SignalsInterruptingBlockedWritesLoseNothing) {
  IoGuard guard;
  tally = WriteTally{};
  io.write = tallyingWrite;
  struct sigaction sa = {}, old = {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;
  sigaction(SIGUSR1, &sa, &old);
  signalsSeen = 0;

  SlowLine line;
  Bytes wire;
  std::vector<Bytes> payloads = manyFrames(40, &wire);
  line.startReader(wire.size(), 61, 100);
  std::atomic<bool> writing{true};
  pthread_t writer = pthread_self();
  std::thread pester([&] {
    while (writing) {
      pthread_kill(writer, SIGUSR1);
      usleep(300);
    }
  });
  int bad = 0;
  for (int i = 0; i < 40; ++i) {
    if (pktWrite(line.port, i, 0x7c, 1, payloads[static_cast<size_t>(i)].data(), 255) != 255) ++bad;
  }
  writing = false;
  pester.join();
  line.reader.join();
  sigaction(SIGUSR1, &old, nullptr);
  EXPECT_EQ(bad, 0);
  EXPECT_TRUE(line.received == wire);
  EXPECT_GT(signalsSeen.load(), 0);
  RecordProperty("signals", signalsSeen.load());
  RecordProperty("eintr", tally.eintr);
  RecordProperty("short_writes", tally.shortCounts);
}

TEST(FramerRealFaults, StalledReaderBlocksTheWriterUntilItReads) {
  SlowLine line;
  Bytes wire;
  std::vector<Bytes> payloads = manyFrames(40, &wire);
  auto writer = std::async(std::launch::async, [&] {
    int ok = 0;
    for (int i = 0; i < 40; ++i) {
      ok += pktWrite(line.port, i, 0x7c, 1, payloads[static_cast<size_t>(i)].data(), 255) == 255;
    }
    return ok;
  });
  // The send buffer holds far less than 40 worst-case frames: the writer
  // must still be waiting while nobody reads.
  EXPECT_EQ(writer.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  line.startReader(wire.size(), 4096, 0);
  EXPECT_EQ(writer.get(), 40);
  line.reader.join();
  EXPECT_TRUE(line.received == wire);
}

// Scripted reads: each step is either line bytes or a failure (errno, or 0
// for end of file). The poll reports the line readable while steps remain.
struct ReadStep {
  Bytes bytes;
  int err = 0;  // 0 with no bytes: end of file
};
std::deque<ReadStep> rscript;
std::vector<size_t> readAsked;

int scriptedPoll(struct pollfd *fds, nfds_t, int) {
  fds[0].revents = rscript.empty() ? 0 : POLLIN;
  return rscript.empty() ? 0 : 1;
}
ssize_t scriptedRead(int, void *buf, size_t count) {
  readAsked.push_back(count);
  ReadStep s = rscript.front();
  rscript.pop_front();
  if (s.err != 0) {
    errno = s.err;
    return -1;
  }
  if (!s.bytes.empty()) memcpy(buf, s.bytes.data(), s.bytes.size());
  return static_cast<ssize_t>(s.bytes.size());
}

TEST(FramerReadFaults, FailedReadsReturnZeroAndKeepTheFrame) {
  IoGuard guard;
  io.poll = scriptedPoll;
  io.read = scriptedRead;
  readAsked.clear();
  const Bytes wire = encoded(0x1b, 2, 0x7c, {0x7c, 0x1b, 0x41});
  // Cut inside the first escape pair after the start marker, and later.
  const size_t cuts[] = {3, 9};
  PktPort *port = pktInitPort(77);
  uint8_t payload[PKT_MAX_PAYLOAD], a = 0, t = 0, o = 0;
  const int errs[] = {0, EIO, EAGAIN, EINTR};
  size_t from = 0;
  for (size_t cut : cuts) {
    rscript.push_back(
        {Bytes(wire.begin() + static_cast<long>(from), wire.begin() + static_cast<long>(cut))});
    from = cut;
    EXPECT_EQ(pktRead(port, payload, &a, &t, &o), 0);
    EXPECT_EQ(port->inPacket, 1);
    int inPacket = port->inPacket, len = port->packetLen;
    uint8_t last = port->lastByte;
    for (int e : errs) {
      rscript.push_back({{}, e});
      EXPECT_EQ(pktRead(port, payload, &a, &t, &o), 0) << "errno " << e;
      EXPECT_EQ(port->chunkLen, e == 0 ? 0 : -1);
      EXPECT_EQ(port->inPacket, inPacket);
      EXPECT_EQ(port->packetLen, len);
      EXPECT_EQ(port->lastByte, last);
    }
  }
  rscript.push_back({Bytes(wire.begin() + static_cast<long>(from), wire.end())});
  EXPECT_EQ(pktRead(port, payload, &a, &t, &o), 3);
  EXPECT_EQ(hex(Bytes(payload, payload + 3)), "7C 1B 41");
  EXPECT_EQ(a, 0x1b);
  EXPECT_EQ(t, 2);
  EXPECT_EQ(o, 0x7c);
  for (size_t n : readAsked) EXPECT_EQ(n, 299u);
  free(port);
}

// The port on a pseudo-terminal master; the far end (slave) closes, the
// master then reads EIO, and the far end opens the line again.
// Calls pktRead until `done` says so or five seconds pass, waiting for the
// descriptor between calls. Returns the last result.
template <typename Done>
int readUntil(PktPort *port, uint8_t *payload, Done done) {
  uint8_t a = 0, t = 0, o = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  int r = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    r = pktRead(port, payload, &a, &t, &o);
    if (done(r)) break;
    struct pollfd p = {pktGetFd(port), POLLIN, 0};
    poll(&p, 1, 10);
  }
  return r;
}

TEST(FramerRealFaults, PtyFarEndClosedAndReopened) {
  sim::Pty pty;
  int slave = open(pty.slavePath().c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);
  pty.releaseSlave();
  PktPort *port = pktInitPort(pty.master());
  const Bytes wire = encoded(4, 5, 6, {0x1b, 0x7c, 7, 8});
  ASSERT_TRUE(sim::writeAll(slave, wire.data(), 8));
  close(slave);

  uint8_t payload[PKT_MAX_PAYLOAD], a = 0, t = 0, o = 0;
  // The bytes written before the close still come; afterwards reads fail.
  readUntil(port, payload, [&](int) { return port->packetLen >= 5; });
  EXPECT_EQ(port->inPacket, 1);
  EXPECT_EQ(port->packetLen, 5);  // 04 05 06 04 1B
  EXPECT_EQ(pktRead(port, payload, &a, &t, &o), 0);
  EXPECT_EQ(port->chunkLen, -1);  // EIO while no slave is open
  EXPECT_EQ(port->inPacket, 1);
  const Bytes out = {0x7c};
  EXPECT_EQ(pktWrite(port, 1, 2, 3, out.data(), 1), 1);

  slave = open(pty.slavePath().c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);
  Bytes sent = encoded(1, 2, 3, out);
  std::string got = sim::readFor(slave, 5000, sent.size());
  EXPECT_EQ(testsupport::hexBytes(got), hex(sent));
  ASSERT_TRUE(sim::writeAll(slave, wire.data() + 8, wire.size() - 8));
  EXPECT_EQ(readUntil(port, payload, [](int r) { return r != 0; }), 4);
  EXPECT_EQ(hex(Bytes(payload, payload + 4)), "1B 7C 07 08");
  close(slave);
  free(port);
}

TEST(FramerPoll, DescriptorAboveFdSetSizeWorks) {
  struct rlimit old;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  const int high = FD_SETSIZE + 476;  // 1500
  if (old.rlim_max != RLIM_INFINITY && old.rlim_max <= static_cast<rlim_t>(high)) {
    GTEST_SKIP() << "descriptor limit " << old.rlim_max << " is below " << high;
  }
  struct rlimit raised = old;
  raised.rlim_cur = static_cast<rlim_t>(high + 1);
  if (old.rlim_cur < raised.rlim_cur) {
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);
  }
  Pair pair;
  ASSERT_EQ(dup2(pair.near, high), high);
  PktPort *port = pktInitPort(high);
  const Bytes payload = {1, 0x1b, 2};
  EXPECT_EQ(pktWrite(port, 7, 8, 9, payload.data(), 3), 3);
  EXPECT_EQ(hex(drainFd(pair.far)), hex(encoded(7, 8, 9, payload)));
  Bytes back = encoded(3, 2, 1, payload);
  ASSERT_TRUE(sim::writeAll(pair.far, back.data(), back.size()));
  uint8_t got[PKT_MAX_PAYLOAD], a = 0, t = 0, o = 0;
  EXPECT_EQ(pktRead(port, got, &a, &t, &o), 3);
  EXPECT_EQ(a, 3);
  free(port);
  close(high);
  setrlimit(RLIMIT_NOFILE, &old);
}

// One poll and one write per frame; one read of at most 299 bytes per poll,
// and a chunk decoded from memory across later calls.
struct Calls {
  std::vector<char> kinds;  // 'p' poll, 'r' read, 'w' write
  std::vector<size_t> sizes;
};
Calls calls;
int loggedPoll(struct pollfd *f, nfds_t n, int t) {
  calls.kinds.push_back('p');
  calls.sizes.push_back(0);
  return poll(f, n, t);
}
ssize_t loggedRead(int fd, void *b, size_t n) {
  calls.kinds.push_back('r');
  calls.sizes.push_back(n);
  return read(fd, b, n);
}
ssize_t loggedWrite(int fd, const void *b, size_t n) {
  calls.kinds.push_back('w');
  calls.sizes.push_back(n);
  return write(fd, b, n);
}

struct LoggedIo : IoGuard {
  LoggedIo() {
    calls = Calls{};
    io.poll = loggedPoll;
    io.read = loggedRead;
    io.write = loggedWrite;
  }
  std::string kinds() const { return std::string(calls.kinds.begin(), calls.kinds.end()); }
};

TEST(FramerSyscalls, OnePollAndOneWritePerFrame) {
  Pair pair;
  LoggedIo log;
  const Bytes payload(255, 0x7c);
  EXPECT_EQ(pktWrite(pair.port, 1, 2, 3, payload.data(), 255), 255);
  EXPECT_EQ(log.kinds(), "pw");
  EXPECT_EQ(calls.sizes[1], encoded(1, 2, 3, payload).size());
}

TEST(FramerSyscalls, OneReadOf299PerPollAndChunksDecodedFromMemory) {
  Pair pair;
  Bytes three;
  for (int i = 0; i < 3; ++i) {
    Bytes f = encoded(static_cast<uint8_t>(i), 0, 0, Bytes(20, 0x33));
    three.insert(three.end(), f.begin(), f.end());
  }
  ASSERT_TRUE(sim::writeAll(pair.far, three.data(), three.size()));
  LoggedIo log;
  uint8_t payload[PKT_MAX_PAYLOAD], a = 0, t = 0, o = 0;
  EXPECT_EQ(pktRead(pair.port, payload, &a, &t, &o), 20);
  EXPECT_EQ(log.kinds(), "pr");
  EXPECT_EQ(calls.sizes[1], 299u);
  EXPECT_EQ(pktRead(pair.port, payload, &a, &t, &o), 20);
  EXPECT_EQ(pktRead(pair.port, payload, &a, &t, &o), 20);
  EXPECT_EQ(log.kinds(), "pr");  // the other two came from the chunk in memory
  EXPECT_EQ(pktRead(pair.port, payload, &a, &t, &o), 0);
  EXPECT_EQ(log.kinds(), "prp");  // nothing readable: no read

  // 1000 bytes waiting: every read asks for 299 and follows its own poll.
  Bytes many;
  while (many.size() < 1000) {
    Bytes f = encoded(1, 1, 1, Bytes(40, 0x44));
    many.insert(many.end(), f.begin(), f.end());
  }
  ASSERT_TRUE(sim::writeAll(pair.far, many.data(), many.size()));
  calls = Calls{};
  int packets = 0;
  while (pktRead(pair.port, payload, &a, &t, &o) == 40) ++packets;
  EXPECT_EQ(static_cast<size_t>(packets) * 49, many.size());
  std::string k = log.kinds();
  for (size_t i = 0; i < k.size(); ++i) {
    if (k[i] == 'r') {
      EXPECT_EQ(calls.sizes[i], 299u);
      EXPECT_EQ(k[i - 1], 'p');
    }
  }
  EXPECT_EQ(std::count(k.begin(), k.end(), 'r'), static_cast<long>((many.size() + 298) / 299));
}

void *noMemory(size_t, size_t) {
  errno = ENOMEM;
  return nullptr;
}

TEST(FramerPort, InitReturnsNullWhenMemoryIsExhausted) {
  IoGuard guard;
  io.calloc = noMemory;
  EXPECT_EQ(pktInitPort(3), nullptr);
}

}  // namespace
