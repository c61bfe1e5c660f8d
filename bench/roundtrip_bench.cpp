// Round trip over a pseudo-terminal in raw mode: a motion direction request
// framed and sent with pktWrite, the peer's reply collected with pktRead,
// against the same exchange made with pre-encoded bytes and plain write/read
// on the same line with the same peer. Both sides wait for the reply in
// poll(), as a host that sleeps until its line is readable does; the link
// then adds only the calls its design makes (a writability poll before the
// write, a zero-timeout poll before each read) and the encoding and decoding.
//
// Two peers: the simulated controller, and a minimal peer that answers every
// frame with one pre-encoded reply (less work and less noise on the far end).
// Each exchange is timed on its own; the counters are the median and 99th
// percentile of one run's exchanges.
#include <benchmark/benchmark.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "framer.h"
#include "pty.h"
#include "robotsim.h"
#include "serial.h"

namespace {

// The motion device's direction request (first byte, three 32-bit values,
// last byte) on the simulated controller's motion port; its reply carries
// retval, timeStamp and the first byte: 9 bytes. A few request bytes need
// escapes, as real values do.
constexpr int kAddress = 1;
constexpr int kTag = 0x2a;
constexpr int kOpcode = 7;
constexpr uint8_t kRequest[] = {0x01, 0x00, 0x00, 0x03, 0xe8, 0xff, 0xff,
                                0xfc, 0x18, 0x00, 0x00, 0x1b, 0x7c, 0x00};
constexpr uint8_t kReply[] = {0x00, 0x00, 0x00, 0x00, 0x00, 0x12, 0x7c, 0x1b, 0x01};
constexpr uint8_t kEscape = 0x1b;
constexpr uint8_t kEnd = 0x03;

// The line bytes of one packet, as pktWrite puts them on a descriptor.
std::vector<uint8_t> encode(const uint8_t *payload, int length) {
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
  PktPort *port = pktInitPort(fds[1]);
  if (port == nullptr || pktWrite(port, kAddress, kTag, kOpcode, payload, length) != length) {
    throw std::runtime_error("cannot encode the packet");
  }
  std::vector<uint8_t> out(PKT_WRITE_CAP);
  ssize_t n = read(fds[0], out.data(), out.size());
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  free(port);
  close(fds[0]);
  close(fds[1]);
  return out;
}

void waitFor(int fd, short events) {
  struct pollfd p = {fd, events, 0};
  while (poll(&p, 1, -1) < 0 && errno == EINTR) {
  }
}

// Finds the end of a frame in line bytes, escape pairs taken whole; the
// escape state carries over between calls.
bool endsFrame(const uint8_t *bytes, ssize_t n, bool &escaped) {
  bool end = false;
  for (ssize_t i = 0; i < n; ++i) {
    if (escaped) {
      escaped = false;
      end = end || bytes[i] == kEnd;
    } else {
      escaped = bytes[i] == kEscape;
    }
  }
  return end;
}

// The minimal far end: for every frame that ends it writes one pre-encoded
// reply frame. It treats both client sides alike.
class ReplyPeer {
 public:
  ReplyPeer() : reply_(encode(kReply, sizeof kReply)) {
    thread_ = std::thread([this] { run(); });
  }
  ~ReplyPeer() {
    stop_.store(true);
    thread_.join();
  }
  ReplyPeer(const ReplyPeer &) = delete;
  ReplyPeer &operator=(const ReplyPeer &) = delete;

  const std::string &slavePath() const { return pty_.slavePath(); }

 private:
  void run() {
    uint8_t buf[512];
    bool escaped = false;
    while (!stop_.load(std::memory_order_relaxed)) {
      struct pollfd p = {pty_.master(), POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      ssize_t n = read(pty_.master(), buf, sizeof buf);
      if (endsFrame(buf, n, escaped)) sim::writeAll(pty_.master(), reply_.data(), reply_.size());
    }
  }

  sim::Pty pty_;
  std::vector<uint8_t> reply_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The simulated controller, keeping no record of the requests.
class SimPeer {
 public:
  SimPeer() { sim_.setRecordRequests(false); }
  const std::string &slavePath() const { return sim_.slavePath(); }

 private:
  sim::RobotSim sim_;
};

// One client end of the line, able to make either kind of exchange. After a
// link exchange the port holds no unread bytes (the reply is the last thing
// on the line), so the two kinds can take turns on one descriptor.
class Client {
 public:
  explicit Client(const std::string &path)
      : fd_(openRaw(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK)),
        port_(pktInitPort(fd_)),
        request_(encode(kRequest, sizeof kRequest)) {
    if (fd_ < 0 || port_ == nullptr) throw std::runtime_error("cannot open the line");
  }
  ~Client() {
    free(port_);
    close(fd_);
  }
  Client(const Client &) = delete;
  Client &operator=(const Client &) = delete;

  // Request with pktWrite, reply with pktRead; false when the write failed.
  bool link() {
    if (pktWrite(port_, kAddress, kTag, kOpcode, kRequest, sizeof kRequest) < 0) return false;
    uint8_t address = 0, tag = 0, opcode = 0;
    for (;;) {
      waitFor(fd_, POLLIN);
      if (pktRead(port_, payload_, &address, &tag, &opcode) == sizeof kReply) break;
    }
    benchmark::DoNotOptimize(payload_);
    return true;
  }

  // The same request bytes with one write, then reads until the reply's end
  // marker is in. With designCalls, the calls that the link's design adds
  // are made too (a writability poll before the write, a zero-timeout poll
  // before each read), to tell their cost from that of the link's own code.
  bool floor(bool designCalls = false) {
    if (designCalls) waitFor(fd_, POLLOUT);
    if (write(fd_, request_.data(), request_.size()) != static_cast<ssize_t>(request_.size())) {
      return false;
    }
    bool escaped = false;
    for (;;) {
      waitFor(fd_, POLLIN);
      if (designCalls) {
        struct pollfd p = {fd_, POLLIN, 0};
        poll(&p, 1, 0);
      }
      ssize_t n = read(fd_, chunk_, sizeof chunk_);
      if (endsFrame(chunk_, n, escaped)) break;
    }
    benchmark::DoNotOptimize(chunk_);
    return true;
  }

 private:
  int fd_;
  PktPort *port_;
  std::vector<uint8_t> request_;
  uint8_t payload_[PKT_MAX_PAYLOAD];
  uint8_t chunk_[PKT_READ_CHUNK];
};

int64_t nowNs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

// Median or other percentile p of samples (sorts them).
double percentile(std::vector<int64_t> &samples, size_t p) {
  std::sort(samples.begin(), samples.end());
  return static_cast<double>(samples[samples.size() * p / 100]);
}

// One kind of exchange, timed one by one.
template <typename Peer, bool kLink>
void BM_RoundTrip(benchmark::State &state) {
  Peer peer;
  Client client(peer.slavePath());
  std::vector<int64_t> samples;
  samples.reserve(static_cast<size_t>(state.max_iterations));
  for (auto _ : state) {
    int64_t t0 = nowNs();
    bool ok = kLink ? client.link() : client.floor();
    samples.push_back(nowNs() - t0);
    if (!ok) state.SkipWithError("write failed");
  }
  if (samples.empty()) return;
  state.counters["p50_ns"] = percentile(samples, 50);
  state.counters["p99_ns"] = percentile(samples, 99);
}

// The exchanges in turns on one line, so that all see the same peer, the
// same scheduling and the same moment: the link's, the floor's, and the
// floor's with the calls the design adds. ratio_p50 is the link's median
// over the floor's; calls_ratio_p50 the part of it that those calls explain.
// An iteration is one exchange of each kind, in a rotating order.
template <typename Peer>
void BM_RoundTripPaired(benchmark::State &state) {
  Peer peer;
  Client client(peer.slavePath());
  std::vector<int64_t> kinds[3];  // link, floor, floor with the design's calls
  for (auto &k : kinds) k.reserve(static_cast<size_t>(state.max_iterations));
  int first = 0;
  for (auto _ : state) {
    for (int turn = 0; turn < 3; ++turn) {
      int kind = (first + turn) % 3;
      int64_t t0 = nowNs();
      bool ok = kind == 0 ? client.link() : client.floor(kind == 2);
      kinds[kind].push_back(nowNs() - t0);
      if (!ok) state.SkipWithError("write failed");
    }
    first = (first + 1) % 3;
  }
  if (kinds[0].empty()) return;
  double l50 = percentile(kinds[0], 50), f50 = percentile(kinds[1], 50);
  double c50 = percentile(kinds[2], 50);
  state.counters["link_p50_ns"] = l50;
  state.counters["floor_p50_ns"] = f50;
  state.counters["calls_p50_ns"] = c50;
  state.counters["link_p99_ns"] = percentile(kinds[0], 99);
  state.counters["floor_p99_ns"] = percentile(kinds[1], 99);
  state.counters["ratio_p50"] = l50 / f50;
  state.counters["calls_ratio_p50"] = c50 / f50;
}

BENCHMARK(BM_RoundTrip<SimPeer, true>)->Name("BM_RoundTripLink")->UseRealTime();
BENCHMARK(BM_RoundTrip<SimPeer, false>)->Name("BM_RoundTripFloor")->UseRealTime();
BENCHMARK(BM_RoundTripPaired<SimPeer>)->Name("BM_RoundTripPaired")->UseRealTime();
BENCHMARK(BM_RoundTripPaired<ReplyPeer>)->Name("BM_RoundTripPairedMinimalPeer")->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
