// What the recovering host costs around a pulled controller line: the CPU
// of the thread that runs the read loop while the line is up and quiet and
// while it is away (side by side, in the same rounds), and how long after
// the line's path appears again the host is back. Each round opens a host
// on a link to a simulated controller, pulls the line (the simulator goes
// and the link is removed, as udev does), waits, and plugs a new one in.
//
// A Google Benchmark program: bench/steps/host_line.sh runs it and reports
// the medians of its repetitions.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "robot_host.h"
#include "robotsim.h"

namespace {

using Clock = std::chrono::steady_clock;

double threadCpu() {
  struct timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Pumps for `seconds`; the share of a core the loop's thread used.
double pumpShare(roverlink::host::RobotHost &h, double seconds) {
  double c0 = threadCpu();
  auto t0 = Clock::now();
  auto end = t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  while (Clock::now() < end) h.pump(100);
  double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  return (threadCpu() - c0) / wall;
}

bool pumpUntil(roverlink::host::RobotHost &h, const std::function<bool()> &done, double seconds) {
  auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  while (!done()) {
    if (Clock::now() >= end) return false;
    h.pump(100);
  }
  return true;
}

void point(const std::string &link, const std::string &target) {
  std::string tmp = link + ".new";
  unlink(tmp.c_str());
  if (symlink(target.c_str(), tmp.c_str()) != 0 || rename(tmp.c_str(), link.c_str()) != 0) {
    perror(link.c_str());
    exit(1);
  }
}

// One round: a host on a link to a simulated controller, up and quiet for
// a second, the line pulled and away for a second, a new one plugged in.
// The manual time of an iteration is the time from the plug to the host's
// return; the counters are the loop thread's share of a core up and away.
void BM_PulledLine(benchmark::State &state) {
  char dir[] = "/tmp/host_line_bench_XXXXXX";
  if (mkdtemp(dir) == nullptr) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  const std::string link = std::string(dir) + "/controller";
  double up = 0, away = 0, backMs = 0;
  for (auto _ : state) {
    auto first = std::make_unique<sim::RobotSim>();
    point(link, first->slavePath());
    roverlink::host::LineOptions o;
    o.path = link;
    o.quietAfter = 0;
    std::string err;
    std::unique_ptr<roverlink::host::RobotHost> h = roverlink::host::RobotHost::open(o, {}, &err);
    if (!h) {
      state.SkipWithError(err.c_str());
      break;
    }
    int lost = 0, back = 0;
    h->hooks().onLineLost = [&](const std::string &) { ++lost; };
    h->hooks().onLineBack = [&](double) { ++back; };
    up = pumpShare(*h, 1.0);
    first.reset();
    unlink(link.c_str());
    if (!pumpUntil(*h, [&] { return lost == 1; }, 10)) {
      state.SkipWithError("the loss was not seen");
      break;
    }
    away = pumpShare(*h, 1.0);
    auto second = std::make_unique<sim::RobotSim>();
    auto plugged = Clock::now();
    point(link, second->slavePath());
    if (!pumpUntil(*h, [&] { return back == 1; }, 10)) {
      state.SkipWithError("the line did not come back");
      break;
    }
    double took = std::chrono::duration<double>(Clock::now() - plugged).count();
    backMs = 1000 * took;
    state.SetIterationTime(took);
  }
  unlink(link.c_str());
  rmdir(dir);
  state.counters["up_cpu_pct"] = 100 * up;
  state.counters["away_cpu_pct"] = 100 * away;
  state.counters["back_ms"] = backMs;
}
BENCHMARK(BM_PulledLine)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
