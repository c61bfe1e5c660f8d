// Round trip over a pseudo-terminal in raw mode: a request framed and sent
// with pktWrite, the peer's reply collected with pktRead, against the same
// exchange made with pre-encoded bytes and plain write/read on the same line
// with the same peer. Both sides wait for the reply in poll(), as a host that
// sleeps until its line is readable does; the link then adds only the calls
// its design makes (a writability poll before the write, a zero-timeout poll
// before each read) and the encoding and decoding work.
//
// Each exchange is timed on its own; the counters p50_ns and p99_ns are the
// median and 99th percentile of one run's exchanges.
#include <benchmark/benchmark.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <thread>
#include <vector>

#include "framer.h"
#include "pty.h"
#include "serial.h"

namespace {

// A motion-style request (flag, three 32-bit values, flag) and its reply
// (retval, timeStamp, one byte); a few bytes need escapes, as real values do.
constexpr int kAddress = 0x11;
constexpr int kTag = 0x2a;
constexpr int kOpcode = 7;
constexpr uint8_t kRequest[] = {0x01, 0x00, 0x00, 0x03, 0xe8, 0xff, 0xff,
                                0xfc, 0x18, 0x00, 0x00, 0x1b, 0x7c, 0x00};
constexpr uint8_t kReply[] = {0x00, 0x00, 0x00, 0x00, 0x00, 0x12, 0x7c, 0x1b, 0x01};

// The line bytes of one packet, as pktWrite puts them on a descriptor.
std::vector<uint8_t> encode(int address, int tag, int opcode, const uint8_t *payload, int length) {
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
  PktPort *port = pktInitPort(fds[1]);
  if (port == nullptr || pktWrite(port, address, tag, opcode, payload, length) != length) {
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

// The far end of the line: for every frame that ends (end marker 0x1b 0x03,
// escape pairs taken whole) it writes one pre-encoded reply frame. It treats
// both client sides alike, so the difference between them is the client's.
class ReplyPeer {
 public:
  explicit ReplyPeer(std::vector<uint8_t> reply) : reply_(std::move(reply)) {
    thread_ = std::thread([this] { run(); });
  }
  ~ReplyPeer() {
    stop_.store(true);
    thread_.join();
  }
  ReplyPeer(const ReplyPeer &) = delete;
  ReplyPeer &operator=(const ReplyPeer &) = delete;

  const std::string &path() const { return pty_.slavePath(); }

 private:
  void run() {
    uint8_t buf[512];
    bool escaped = false;
    while (!stop_.load(std::memory_order_relaxed)) {
      struct pollfd p = {pty_.master(), POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      ssize_t n = read(pty_.master(), buf, sizeof buf);
      for (ssize_t i = 0; i < n; ++i) {
        if (escaped) {
          escaped = false;
          if (buf[i] == 0x03) sim::writeAll(pty_.master(), reply_.data(), reply_.size());
        } else {
          escaped = buf[i] == 0x1b;
        }
      }
    }
  }

  sim::Pty pty_;
  std::vector<uint8_t> reply_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

int64_t nowNs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

// Times each exchange of the loop and reports the run's median and p99.
template <typename Exchange>
void timedLoop(benchmark::State &state, Exchange exchange) {
  std::vector<int64_t> samples;
  samples.reserve(static_cast<size_t>(state.max_iterations));
  for (auto _ : state) {
    int64_t t0 = nowNs();
    exchange();
    samples.push_back(nowNs() - t0);
  }
  if (samples.empty()) return;
  std::sort(samples.begin(), samples.end());
  state.counters["p50_ns"] = static_cast<double>(samples[samples.size() / 2]);
  state.counters["p99_ns"] = static_cast<double>(samples[samples.size() * 99 / 100]);
}

int openLine(const std::string &path) {
  int fd = openRaw(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) throw std::runtime_error("cannot open the line");
  return fd;
}

void BM_RoundTripLink(benchmark::State &state) {
  ReplyPeer peer(encode(kAddress, kTag, kOpcode, kReply, sizeof kReply));
  int fd = openLine(peer.path());
  PktPort *port = pktInitPort(fd);
  uint8_t payload[PKT_MAX_PAYLOAD];
  uint8_t address = 0, tag = 0, opcode = 0;
  timedLoop(state, [&] {
    if (pktWrite(port, kAddress, kTag, kOpcode, kRequest, sizeof kRequest) < 0) {
      state.SkipWithError("pktWrite failed");
      return;
    }
    for (;;) {
      waitFor(fd, POLLIN);
      if (pktRead(port, payload, &address, &tag, &opcode) == sizeof kReply) break;
    }
    benchmark::DoNotOptimize(payload);
  });
  free(port);
  close(fd);
}

void BM_RoundTripFloor(benchmark::State &state) {
  std::vector<uint8_t> reply = encode(kAddress, kTag, kOpcode, kReply, sizeof kReply);
  std::vector<uint8_t> request = encode(kAddress, kTag, kOpcode, kRequest, sizeof kRequest);
  ReplyPeer peer(reply);
  int fd = openLine(peer.path());
  uint8_t buf[PKT_READ_CHUNK];
  timedLoop(state, [&] {
    if (write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
      state.SkipWithError("write failed");
      return;
    }
    size_t got = 0;
    while (got < reply.size()) {
      waitFor(fd, POLLIN);
      ssize_t n = read(fd, buf, sizeof buf);
      if (n > 0) got += static_cast<size_t>(n);
    }
    benchmark::DoNotOptimize(buf);
  });
  close(fd);
}

BENCHMARK(BM_RoundTripLink)->UseRealTime();
BENCHMARK(BM_RoundTripFloor)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
