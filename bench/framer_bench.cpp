// Packet link speed against the floor of the system calls it must make.
//   decode: pktRead over a socketpair carrying a realistic reply stream,
//           against zero-timeout poll + read of up to 299 bytes + one XOR a byte;
//   encode: pktWrite of the same packets, against one poll + one write of
//           each frame already encoded;
//   the decoder alone: the same stream decoded in memory (no system call).
// Every benchmark counts heap allocations inside its timed loop (must be 0).
// After the run a table gives the median of each and the ratio to its floor.
// With --callgrind the loops run once each between callgrind client requests,
// for bench/callgrind_framer.sh to count instructions per wire byte.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "framer.h"
#include "internal/frame_decoder.h"
#include "internal/framer_core.h"

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#else
#define CALLGRIND_TOGGLE_COLLECT
// Without Valgrind's header the toggles vanish and a dump only evaluates its name, so callgrindRun
// still compiles, runs its loops and prints its byte counts, but collects nothing.
#define CALLGRIND_DUMP_STATS_AT(name) (void)(name)
#endif

// Heap allocations of the whole process, counted by replacing the C
// allocator's entry points with forwarders to glibc's own.
extern "C" {
// Declared by hand because glibc's public headers do not offer these names. The replacements below
// must forward to them: calling malloc from within malloc would recurse without end.
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void __libc_free(void *);
}
namespace {
// Constant-initialized, so it is ready even for allocations made before any constructor has run.
// Relaxed increments are enough, since the value is a plain tally that orders no other data.
std::atomic<long> gAllocs{0};
}
extern "C" {
void *malloc(size_t n) {
  gAllocs.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(n);
}
void *calloc(size_t n, size_t m) {
  gAllocs.fetch_add(1, std::memory_order_relaxed);
  return __libc_calloc(n, m);
}
// Each call counts as one allocation, even when the block is resized in place.
void *realloc(void *p, size_t n) {
  gAllocs.fetch_add(1, std::memory_order_relaxed);
  return __libc_realloc(p, n);
}
// Frees are left uncounted: the tally is of allocations requested, not of blocks still held, so a
// matching free in a timed loop cannot hide one.
void free(void *p) {
  __libc_free(p);
}
}

namespace {

using Bytes = std::vector<uint8_t>;

struct Packet {
  uint8_t address, tag, opcode;
  Bytes payload;
};

// Replies of 8 to 60 payload bytes from five device ports, about 3% of the
// bytes 0x1b or 0x7c; encoded back to back.
struct Stream {
  // packets[i] and frames[i] are the same packet before and after encoding, and wire is all the
  // frames joined in that order. The encode benchmarks rely on the shared index when they count
  // bytes.
  std::vector<Packet> packets;
  std::vector<Bytes> frames;
  Bytes wire;
};

// Built once, on the first call, from a fixed seed, so every benchmark works on identical bytes.
// Callers fetch it before their loops, which keeps the cost and the allocations of building it out
// of the measurements.
const Stream &stream() {
  static const Stream s = [] {
    Stream st;
    std::mt19937 rng(7);
    // The size is checked between packets, so wire ends on a whole frame and holds at least 32768
    // bytes.
    while (st.wire.size() < 32 * 1024) {
      Packet p;
      p.address = static_cast<uint8_t>(1 + rng() % 5);
      p.tag = static_cast<uint8_t>(rng());
      p.opcode = static_cast<uint8_t>(rng() % 40);
      // rng() % 53 gives 0 to 52, hence 8 to 60 bytes. The payload is never empty, which decodeAll
      // needs, as it counts only results above zero.
      p.payload.resize(8 + rng() % 53);
      for (uint8_t &b : p.payload) {
        auto r = static_cast<unsigned>(rng() % 100);
        // r of 0 or 1 gives 0x1b (2%), r of 2 gives 0x7c (1%), and the rest draw a random byte.
        // The next line turns a random 0x1b or 0x7c into 0x20, so chance does not push the share
        // above 3%.
        b = r < 2 ? 0x1b : r < 3 ? 0x7c : static_cast<uint8_t>(rng());
        if (r >= 3 && (b == 0x1b || b == 0x7c)) b = 0x20;
      }
      // Sized to the write capacity first, then cut to the length that encodeFrame returns.
      Bytes f(PKT_WRITE_CAP);
      f.resize(static_cast<size_t>(
          roverlink::framer::encodeFrame(f.data(), p.address, p.tag, p.opcode, p.payload.data(),
                                         static_cast<int>(p.payload.size()))));
      st.wire.insert(st.wire.end(), f.begin(), f.end());
      st.frames.push_back(f);
      st.packets.push_back(p);
    }
    return st;
  }();
  return s;
}

struct Sockets {
  Sockets() {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) abort();
    a = sv[0];
    b = sv[1];
    // A large send buffer is asked for because one thread both fills and empties the pair: what it
    // writes has to fit before it starts to read.
    int big = 1 << 20;
    setsockopt(a, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    setsockopt(b, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  }
  ~Sockets() {
    close(a);
    close(b);
  }
  int a, b;
};

// Carries on after short writes. The socket is blocking and its reader is this same thread, so the
// bytes must fit in the socket's buffer or write would wait forever.
void putAll(int fd, const Bytes &bytes) {
  size_t at = 0;
  while (at < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + at, bytes.size() - at);
    if (n <= 0) abort();
    at += static_cast<size_t>(n);
  }
}

void drain(int fd) {
  uint8_t buf[65536];
  for (;;) {
    // The zero-timeout poll ends the loop once the socket is empty; a bare read on this blocking
    // socket would hang there.
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 0) != 1 || read(fd, buf, sizeof buf) <= 0) return;
  }
}

// --- the loops measured, each over the whole stream once ---

uint8_t floorDecode(int fd, size_t total) {
  uint8_t chunk[PKT_READ_CHUNK + 1];
  uint8_t x = 0;
  size_t got = 0;
  // Spins until exactly total bytes have arrived, so the caller must have queued at least that
  // many beforehand.
  while (got < total) {
    struct pollfd p = {fd, POLLIN, 0};
    poll(&p, 1, 0);
    if ((p.revents & POLLIN) == 0) continue;
    ssize_t n = read(fd, chunk, PKT_READ_CHUNK);
    if (n <= 0) continue;
    // Touches each byte once, as the least a decoder could do. The result is returned so that the
    // compiler cannot drop the loop.
    for (ssize_t i = 0; i < n; ++i) x ^= chunk[i];
    got += static_cast<size_t>(n);
  }
  return x;
}

size_t decodeAll(PktPort *port, size_t packets) {
  uint8_t payload[PKT_MAX_PAYLOAD], address, tag, opcode;
  size_t sum = 0;
  // Only a positive result advances k; anything else just calls pktRead again. The loop therefore
  // ends only if the stream really yields that many packets.
  for (size_t k = 0; k < packets;) {
    int r = pktRead(port, payload, &address, &tag, &opcode);
    if (r > 0) {
      // Mixing the length and the first payload byte into the sum keeps the decoded output in use.
      sum += static_cast<size_t>(r) + payload[0];
      ++k;
    }
  }
  return sum;
}

void floorEncode(int fd, const std::vector<Bytes> &frames, size_t from, size_t count) {
  for (size_t k = 0; k < count; ++k) {
    // from may grow past the end, since the index wraps: with 100 frames, from 64 and k 40 give
    // frame 4. encodeAll walks the packets in the same way, so both sides send the same sequence.
    const Bytes &f = frames[(from + k) % frames.size()];
    struct pollfd p = {fd, POLLOUT, 0};
    poll(&p, 1, -1);
    // A partial write aborts, because the floor stands for exactly one write per frame.
    if (write(fd, f.data(), f.size()) != static_cast<ssize_t>(f.size())) abort();
  }
}

void encodeAll(PktPort *port, const std::vector<Packet> &packets, size_t from, size_t count) {
  for (size_t k = 0; k < count; ++k) {
    const Packet &p = packets[(from + k) % packets.size()];
    if (pktWrite(port, p.address, p.tag, p.opcode, p.payload.data(),
                 static_cast<int>(p.payload.size())) < 0) {
      abort();
    }
  }
}

// --- Google Benchmark wrappers ---

void BM_DecodeFloor(benchmark::State &state) {
  const Stream &s = stream();
  Sockets sk;
  long allocs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // The socket is refilled while the clock is stopped, and the allocation count is read after
    // that, so neither figure includes the refill.
    putAll(sk.b, s.wire);
    long before = gAllocs.load();
    state.ResumeTiming();
    benchmark::DoNotOptimize(floorDecode(sk.a, s.wire.size()));
    allocs += gAllocs.load() - before;
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(s.wire.size()));
  state.counters["allocs"] = static_cast<double>(allocs);
}

void BM_DecodePktRead(benchmark::State &state) {
  const Stream &s = stream();
  Sockets sk;
  // One port serves all iterations. Each refill is a whole number of frames, so no iteration
  // starts in the middle of one.
  PktPort *port = pktInitPort(sk.a);
  long allocs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    putAll(sk.b, s.wire);
    long before = gAllocs.load();
    state.ResumeTiming();
    benchmark::DoNotOptimize(decodeAll(port, s.packets.size()));
    allocs += gAllocs.load() - before;
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(s.wire.size()));
  state.counters["allocs"] = static_cast<double>(allocs);
  free(port);
}

// The decoder alone: pktRead's receiver over the same stream in memory, no
// system call (the share of the link's time that is its own code).
void BM_DecodeMemory(benchmark::State &state) {
  const Stream &s = stream();
  // No descriptor is needed, as decodeFrames takes its bytes straight from memory.
  PktPort *port = pktInitPort(-1);
  uint8_t payload[PKT_MAX_PAYLOAD], address, tag, opcode;
  const roverlink::framer::PacketOut out = {payload, &address, &tag, &opcode};
  const int len = static_cast<int>(s.wire.size());
  long allocs = 0;
  for (auto _ : state) {
    long before = gAllocs.load();
    size_t sum = 0;
    // pos carries the place in the buffer from one call to the next; each call resumes there until
    // kNeedInput says the bytes are used up.
    int pos = 0;
    for (;;) {
      int r = roverlink::framer::decodeFrames(port, s.wire.data(), len, &pos, out);
      if (r == roverlink::framer::kNeedInput) break;
      sum += static_cast<size_t>(r) + payload[0];
    }
    benchmark::DoNotOptimize(sum);
    allocs += gAllocs.load() - before;
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(s.wire.size()));
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(s.packets.size()));
  state.counters["allocs"] = static_cast<double>(allocs);
  free(port);
}

// Nothing reads the other end during a block, so a whole block must fit in the socket's buffer;
// otherwise floorEncode's poll without a timeout would never return. At 60 bytes at most, 64
// payloads come to 3840 bytes before framing and escapes.
constexpr size_t kFramesPerDrain = 64;

void BM_EncodeFloor(benchmark::State &state) {
  const Stream &s = stream();
  Sockets sk;
  long allocs = 0;
  size_t from = 0, bytes = 0;
  for (auto _ : state) {
    long before = gAllocs.load();
    floorEncode(sk.a, s.frames, from, kFramesPerDrain);
    allocs += gAllocs.load() - before;
    // Blocks cover different frames, so the bytes are summed rather than multiplied out. This runs
    // with the clock on, but equally in both encode benchmarks, and after the allocation count is
    // read.
    for (size_t k = 0; k < kFramesPerDrain; ++k)
      bytes += s.frames[(from + k) % s.frames.size()].size();
    from += kFramesPerDrain;
    state.PauseTiming();
    drain(sk.b);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kFramesPerDrain));
  state.counters["allocs"] = static_cast<double>(allocs);
}

void BM_EncodePktWrite(benchmark::State &state) {
  const Stream &s = stream();
  Sockets sk;
  PktPort *port = pktInitPort(sk.a);
  long allocs = 0;
  size_t from = 0, bytes = 0;
  for (auto _ : state) {
    long before = gAllocs.load();
    encodeAll(port, s.packets, from, kFramesPerDrain);
    allocs += gAllocs.load() - before;
    for (size_t k = 0; k < kFramesPerDrain; ++k)
      bytes += s.frames[(from + k) % s.frames.size()].size();
    from += kFramesPerDrain;
    state.PauseTiming();
    drain(sk.b);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kFramesPerDrain));
  state.counters["allocs"] = static_cast<double>(allocs);
  free(port);
}

BENCHMARK(BM_DecodeFloor)->UseRealTime();
BENCHMARK(BM_DecodePktRead)->UseRealTime();
BENCHMARK(BM_DecodeMemory)->UseRealTime();
BENCHMARK(BM_EncodeFloor)->UseRealTime();
BENCHMARK(BM_EncodePktWrite)->UseRealTime();

// Console output as usual, and the medians kept for the ratio table.
class MedianReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run> &runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run &r : runs) {
      // The bare function name, without the suffix that UseRealTime adds to the printed one, so it
      // matches the names given to printRatio.
      std::string name = r.run_name.function_name;
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") {
        median[name] = r.GetAdjustedRealTime();
      } else if (r.run_type == Run::RT_Iteration) {
        auto it = r.counters.find("allocs");
        if (it != r.counters.end()) allocs[name] += static_cast<long>(it->second.value);
        // Kept for runs that yield no median, such as a single repetition; time() prefers the
        // median when there is one.
        if (!median.count(name)) single[name] = r.GetAdjustedRealTime();
      }
    }
  }
  double time(const std::string &name) const {
    auto it = median.find(name);
    if (it != median.end()) return it->second;
    auto s = single.find(name);
    // Zero means the benchmark did not run, for example because a filter left it out, and
    // printRatio then prints no row.
    return s != single.end() ? s->second : 0;
  }
  std::map<std::string, double> median, single;
  std::map<std::string, long> allocs;
};

void printRatio(const MedianReporter &rep, const char *what, const char *subject,
                const char *floorName, double goal) {
  double t = rep.time(subject), f = rep.time(floorName);
  if (t <= 0 || f <= 0) return;
  // Floor time over subject time, so 90 us against 100 us gives 0.900, and a value below 1 means
  // slower than the floor. The verdict uses the unrounded ratio: 0.7996 prints as 0.800 yet misses
  // a goal of 0.80.
  double ratio = f / t;
  printf("%-7s speed vs floor (median): %.3f   goal >= %.2f   %s\n", what, ratio, goal,
         ratio >= goal ? "met" : "MISSED");
}

// Runs each loop once over the stream between callgrind's collection
// toggles, one dump per loop; prints the wire bytes of each for the script.
int callgrindRun() {
  const Stream &s = stream();
  Sockets sk;
  PktPort *port = pktInitPort(sk.a);
  size_t encBytes = 0;
  for (const Bytes &f : s.frames) encBytes += f.size();

  putAll(sk.b, s.wire);
  // Each toggle flips the state, so these pairs enclose the loops only if collection is off when
  // the program starts.
  CALLGRIND_TOGGLE_COLLECT;
  uint8_t x = floorDecode(sk.a, s.wire.size());
  CALLGRIND_TOGGLE_COLLECT;
  // A dump also resets the counters, so each one holds its own loop alone.
  CALLGRIND_DUMP_STATS_AT("decode_floor");

  putAll(sk.b, s.wire);
  CALLGRIND_TOGGLE_COLLECT;
  size_t sum = decodeAll(port, s.packets.size());
  CALLGRIND_TOGGLE_COLLECT;
  CALLGRIND_DUMP_STATS_AT("decode_pktRead");

  // Encode in blocks that the socket holds, draining outside collection.
  for (size_t from = 0; from < s.frames.size(); from += kFramesPerDrain) {
    // The last block may be shorter, so every frame goes out exactly once: 900 frames make 14
    // blocks of 64 and one of 4.
    size_t n = std::min(kFramesPerDrain, s.frames.size() - from);
    CALLGRIND_TOGGLE_COLLECT;
    floorEncode(sk.a, s.frames, from, n);
    CALLGRIND_TOGGLE_COLLECT;
    drain(sk.b);
  }
  CALLGRIND_DUMP_STATS_AT("encode_floor");
  for (size_t from = 0; from < s.packets.size(); from += kFramesPerDrain) {
    size_t n = std::min(kFramesPerDrain, s.packets.size() - from);
    CALLGRIND_TOGGLE_COLLECT;
    encodeAll(port, s.packets, from, n);
    CALLGRIND_TOGGLE_COLLECT;
    drain(sk.b);
  }
  CALLGRIND_DUMP_STATS_AT("encode_pktWrite");

  printf("wire_bytes decode_floor %zu\nwire_bytes decode_pktRead %zu\n", s.wire.size(),
         s.wire.size());
  printf("wire_bytes encode_floor %zu\nwire_bytes encode_pktWrite %zu\n", encBytes, encBytes);
  size_t payloadBytes = 0, special = 0;
  for (const Packet &p : s.packets) {
    payloadBytes += p.payload.size();
    for (uint8_t b : p.payload) special += b == 0x1b || b == 0x7c;
  }
  // Printing x and sum also keeps the results of the decode loops in use.
  printf("packets %zu payload_bytes %zu escaped_share %.3f check %u %zu\n", s.packets.size(),
         payloadBytes, static_cast<double>(special) / static_cast<double>(payloadBytes), x, sum);
  free(port);
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  std::vector<char *> args(argv, argv + argc);
  bool hasReps = false;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--callgrind") == 0) return callgrindRun();
    // 23 is the length of the option's name without its value, so any repetition count given by
    // the user turns off all three defaults below.
    if (strncmp(argv[i], "--benchmark_repetitions", 23) == 0) hasReps = true;
  }
  // Writable arrays, because Initialize takes char ** and string literals are const. Random
  // interleaving spreads slow drifts in machine speed over floor and subject alike.
  static char reps[] = "--benchmark_repetitions=9";
  static char interleave[] = "--benchmark_enable_random_interleaving=true";
  static char aggregates[] = "--benchmark_report_aggregates_only=true";
  if (!hasReps) {
    args.push_back(reps);
    args.push_back(interleave);
    args.push_back(aggregates);
  }
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  MedianReporter rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  printf("\npacket link against its floor (%d cores)\n", benchmark::CPUInfo::Get().num_cpus);
  printRatio(rep, "decode", "BM_DecodePktRead", "BM_DecodeFloor", 0.80);
  printRatio(rep, "encode", "BM_EncodePktWrite", "BM_EncodeFloor", 0.95);
  long total = 0;
  for (const auto &[name, count] : rep.allocs) total += count;
  printf("heap allocations in the timed loops: %ld (whole process, setup included: %ld)\n", total,
         gAllocs.load());
  benchmark::Shutdown();
  return 0;
}
