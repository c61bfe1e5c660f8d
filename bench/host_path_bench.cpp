// The host path as a robot program feels it, side by side with floors on the
// same pseudo-terminal:
//   latency: from the simulated controller writing a reply (a motion
//     direction reply, one write of its whole frame) to the callback that
//     receives it running in the host loop (RobotHost::pump), against a bare
//     poll with the same timeout and one read of the same bytes. The two
//     take turns, exchange by exchange, with one controller thread that
//     sends each reply while the host sleeps in its wait;
//   cost at full line rate: the controller sends reports back to back as
//     fast as 115200 baud allows (11,520 bytes a second, paced by the clock:
//     a pseudo-terminal has no baud rate), and the CPU time of the thread
//     that runs the host loop is read over a stretch of time, against the
//     same load through the floor loop (poll and read, nothing decoded).
// A third side, the floor with the system calls that the host loop makes
// around the same read (its wait covers its wake descriptor too; the link
// polls without waiting before its read and once after it), shows which
// part of the host's figures those calls are.
//
// Not a Google Benchmark program: bench/steps/host_path.sh runs it, and it
// prints its figures as the table's rows. Exit status 0, 1 when a part
// could not run, 2 on bad usage.
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "robot_host.h"
#include "robotsim.h"

namespace {

constexpr int kWaitMs = 100;               // the loop's wait, both sides
constexpr double kLineBytesPerSecond = 11520;  // 115200 baud, 10 bits a byte
constexpr uint8_t kEscape = 0x1b, kEnd = 0x03;

int64_t nowNs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

double threadCpuSeconds() {
  struct timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void sleepUntilNs(int64_t t) {
  struct timespec ts = {static_cast<time_t>(t / 1000000000), static_cast<long>(t % 1000000000)};
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) != 0) {
  }
}

bool writeAll(int fd, const std::vector<uint8_t> &bytes) {
  return sim::writeAll(fd, bytes.data(), bytes.size());
}

// Whether bytes hold a frame's end marker; the escape state carries over.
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

double percentile(std::vector<int64_t> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())));
  return static_cast<double>(v[i]);
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// One host on the slave of a pseudo-terminal whose master is the
// controller's side; the callbacks note when a message came.
struct Rig {
  sim::Pty pty;
  std::unique_ptr<roverlink::host::RobotHost> host;
  int fd = -1;
  int wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);  // for the floor with the host's calls
  int64_t lastMessageNs = 0;
  uint64_t messages = 0;

  bool open(std::string *error) {
    roverlink::host::LineOptions o;
    o.path = pty.slavePath();
    o.recover = false;
    o.quietAfter = 0;
    host = roverlink::host::RobotHost::open(o, {}, error);
    if (!host) return false;
    fd = pktGetFd(host->robot()->pktPort);
    host->hooks().onMessage = [this](const RlMessage &, const roverlink::host::Packet &) {
      lastMessageNs = nowNs();
      ++messages;
    };
    return wakeFd >= 0;
  }
  ~Rig() {
    if (wakeFd >= 0) close(wakeFd);
  }

  // One wait and read of the floor: poll with the loop's timeout, one read.
  // With hostCalls, the system calls that the host loop makes up to the
  // same read: its wait covers the wake descriptor too, and the link polls
  // the line without waiting before the read (afterPoll() is the poll it
  // makes once more after it).
  ssize_t floorRead(uint8_t *buf, size_t size, bool hostCalls) {
    if (!hostCalls) {
      struct pollfd p = {fd, POLLIN, 0};
      poll(&p, 1, kWaitMs);
      return read(fd, buf, size);
    }
    struct pollfd p[2] = {{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    poll(p, 2, kWaitMs);
    struct pollfd z = {fd, POLLIN, 0};
    poll(&z, 1, 0);
    return read(fd, buf, size);
  }
  void afterPoll() {
    struct pollfd z = {fd, POLLIN, 0};
    poll(&z, 1, 0);
  }
};

// --- latency ---

struct Latency {
  std::vector<double> p50[3], p99[3];  // host loop, floor, floor with the host's calls
};

bool measureLatency(Rig &rig, int rounds, int exchanges, Latency *out) {
  const std::vector<uint8_t> reply =
      sim::encodeFrame(sim::Frame{1, 0x2a, 7, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x12, 0x7c}});
  const int total = rounds * exchanges * 3;
  std::atomic<int> done{0};
  std::atomic<int64_t> sentAt{0};
  std::atomic<bool> failed{false};
  std::thread controller([&] {
    for (int i = 0; i < total; ++i) {
      int seen;
      while ((seen = done.load(std::memory_order_acquire)) < i) done.wait(seen);
      // Long enough for the host to be asleep in its wait again.
      sleepUntilNs(nowNs() + 300000);
      sentAt.store(nowNs(), std::memory_order_release);
      if (!writeAll(rig.pty.master(), reply)) {
        failed = true;
        return;
      }
    }
  });
  uint8_t buf[PKT_READ_CHUNK];
  int i = 0;
  for (int r = 0; r < rounds && !failed; ++r) {
    std::vector<int64_t> took[3];
    for (int e = 0; e < 3 * exchanges && !failed; ++e, ++i) {
      int side = (e + r) % 3;
      int64_t end;
      if (side == 0) {
        uint64_t before = rig.messages;
        while (rig.messages == before && !failed) {
          if (rig.host->pump(kWaitMs) < 0) failed = true;
        }
        end = rig.lastMessageNs;
      } else {
        bool escaped = false;
        for (;;) {
          ssize_t n = rig.floorRead(buf, sizeof buf, side == 2);
          if (n > 0 && endsFrame(buf, n, escaped)) break;
          if (failed) break;
        }
        end = nowNs();
        if (side == 2) rig.afterPoll();
      }
      took[side].push_back(end - sentAt.load(std::memory_order_acquire));
      done.store(i + 1, std::memory_order_release);
      done.notify_one();
    }
    for (int k = 0; k < 3; ++k) {
      out->p50[k].push_back(percentile(took[k], 0.50));
      out->p99[k].push_back(percentile(took[k], 0.99));
    }
  }
  if (failed) {
    done.store(total, std::memory_order_release);
    done.notify_one();
  }
  controller.join();
  return !failed;
}

// --- cost at line rate ---

// The reports the simulated controller sends, in its own turn (system,
// sonar, digital I/O, digital I/O update), as line bytes.
std::vector<std::vector<uint8_t>> reportFrames() {
  sim::RobotSim s;
  s.setRecordSent(true);
  s.sendSystemReport();
  s.sendSonarReport();
  s.sendDioReport();
  s.sendDioUpdateReport();
  std::vector<std::vector<uint8_t>> frames;
  for (const sim::SentFrame &f : s.takeSent()) frames.push_back(sim::encodeFrame(f.frame));
  return frames;
}

struct Cost {
  std::vector<double> pct[3];  // host loop, floor, floor with the host's calls
  uint64_t bytes = 0;
  double seconds = 0;
};

bool measureCost(Rig &rig, int rounds, double seconds, Cost *out) {
  const std::vector<std::vector<uint8_t>> frames = reportFrames();
  if (frames.empty()) return false;
  std::atomic<bool> stop{false}, failed{false};
  std::atomic<uint64_t> sent{0};
  // Every frame leaves when the one before would have finished on the line.
  std::thread controller([&] {
    int64_t due = nowNs();
    for (size_t k = 0; !stop.load(std::memory_order_relaxed); ++k) {
      const std::vector<uint8_t> &f = frames[k % frames.size()];
      sleepUntilNs(due);
      if (!writeAll(rig.pty.master(), f)) {
        failed = true;
        return;
      }
      sent += f.size();
      due += static_cast<int64_t>(1e9 * static_cast<double>(f.size()) / kLineBytesPerSecond);
    }
  });
  uint8_t buf[PKT_READ_CHUNK];
  int64_t t0All = nowNs();
  for (int r = 0; r < rounds && !failed; ++r) {
    for (int k = 0; k < 3 && !failed; ++k) {
      int side = (k + r) % 3;
      const int64_t stopAt = nowNs() + static_cast<int64_t>(seconds * 1e9);
      double c0 = threadCpuSeconds();
      int64_t t0 = nowNs();
      while (nowNs() < stopAt && !failed) {
        if (side == 0) {
          if (rig.host->pump(kWaitMs) < 0) failed = true;
        } else {
          if (rig.floorRead(buf, sizeof buf, side == 2) == 0) failed = true;  // end of file
          if (side == 2) rig.afterPoll();
        }
      }
      double cpu = threadCpuSeconds() - c0;
      double wall = static_cast<double>(nowNs() - t0) * 1e-9;
      out->pct[side].push_back(100 * cpu / wall);
    }
  }
  stop = true;
  controller.join();
  out->bytes = sent.load();
  out->seconds = static_cast<double>(nowNs() - t0All) * 1e-9;
  return !failed;
}

void row(const char *figure, const std::string &measured, const char *goal, const char *verdict) {
  printf("row\t%s\t%s\t%s\t%s\n", figure, measured.c_str(), goal, verdict);
}

std::string format(const char *fmt, double a, double b = 0, double c = 0) {
  char s[200];
  snprintf(s, sizeof s, fmt, a, b, c);
  return s;
}

void usage(FILE *to) {
  fprintf(to,
          "usage: host_path_bench [--smoke] [--seconds=S] [--exchanges=N] [--rounds=R]\n"
          "  Measures the host path's reply latency and its CPU at full line rate\n"
          "  beside floors on the same pseudo-terminal; prints table rows.\n"
          "  --smoke        a brief run; the figures are not judged\n"
          "  --seconds=S    seconds of line-rate load on each side per round (default 2)\n"
          "  --exchanges=N  replies timed on each side per round (default 1000)\n"
          "  --rounds=R     rounds, the figures being medians over them (default 5)\n");
}

}  // namespace

int main(int argc, char **argv) {
  bool smoke = false;
  double seconds = 2;
  int exchanges = 1000, rounds = 5;
  for (int i = 1; i < argc; ++i) {
    const char *a = argv[i];
    if (strcmp(a, "--smoke") == 0) {
      smoke = true;
    } else if (strncmp(a, "--seconds=", 10) == 0 && atof(a + 10) > 0) {
      seconds = atof(a + 10);
    } else if (strncmp(a, "--exchanges=", 12) == 0 && atoi(a + 12) > 0) {
      exchanges = atoi(a + 12);
    } else if (strncmp(a, "--rounds=", 9) == 0 && atoi(a + 9) > 0) {
      rounds = atoi(a + 9);
    } else if (strcmp(a, "--help") == 0) {
      usage(stdout);
      return 0;
    } else {
      fprintf(stderr, "host_path_bench: unknown or bad option %s\n", a);
      usage(stderr);
      return 2;
    }
  }
  if (smoke) {
    seconds = 0.3;
    exchanges = 50;
    rounds = 1;
  }

  std::string error;
  Rig rig;
  if (!rig.open(&error)) {
    fprintf(stderr, "host_path_bench: %s\n", error.c_str());
    return 1;
  }
  Latency lat;
  if (!measureLatency(rig, rounds, exchanges, &lat) || rig.messages == 0) {
    fprintf(stderr, "host_path_bench: the latency exchanges failed\n");
    return 1;
  }
  uint64_t before = rig.messages;
  Cost cost;
  if (!measureCost(rig, rounds, seconds, &cost) || rig.messages == before) {
    fprintf(stderr, "host_path_bench: the line-rate run failed\n");
    return 1;
  }

  const char *none = "";
  double l50 = median(lat.p50[0]), f50 = median(lat.p50[1]), c50 = median(lat.p50[2]);
  double ratio = f50 > 0 ? l50 / f50 : 0;
  row("Host latency: reply written to its callback in pump(), vs poll + read (median p50)",
      format("%.3f", ratio), "<= 1.05", smoke ? none : ratio <= 1.05 ? "met" : "missed");
  row("Host latency: p50, host / floor / floor with the host's system calls",
      format("%.1f / %.1f / %.1f us", l50 / 1e3, f50 / 1e3, c50 / 1e3), "reported", none);
  row("Host latency: p99, host / floor / floor with the host's system calls",
      format("%.1f / %.1f / %.1f us", median(lat.p99[0]) / 1e3, median(lat.p99[1]) / 1e3,
             median(lat.p99[2]) / 1e3),
      "reported", none);
  double link = median(cost.pct[0]);
  row("Host CPU at full line rate (reports back to back at 115200 baud), host loop",
      format("%.3f %% of one core", link), "< 0.5 %",
      smoke ? none : link < 0.5 ? "met" : "missed");
  row("Host CPU at full line rate: floor (poll + read) / floor with the host's system calls",
      format("%.3f / %.3f %% of one core", median(cost.pct[1]), median(cost.pct[2])), "reported",
      none);
  row("Host CPU at full line rate: line bytes carried",
      format("%.0f bytes/s", cost.seconds > 0 ? static_cast<double>(cost.bytes) / cost.seconds : 0),
      "reported", none);
  return 0;
}
