// Idle cost of the serial peripherals: the CPU time a process spends while
// the command-byte link and the camera client run with nothing to do, and,
// apart from it, the CPU a caller burns spinning on readyHB and readyPTZ
// until its byte or frame is taken, side by side with the same waits made
// asleep in waitHB and waitPTZ.
//
// The simulated devices run in a child process forked before any thread
// exists, so their work is not counted against the library. Prints one
// "name=value" line per figure on standard output; the watchers' own lines
// go to standard error.
//
//   idle_bench [--seconds=S] [--waits=N]
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "beacon.h"
#include "beaconsim.h"
#include "camhead.h"
#include "camsim.h"

namespace {

double clockSeconds(clockid_t clock) {
  struct timespec ts;
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void sleepSeconds(double s) {
  struct timespec ts;
  ts.tv_sec = static_cast<time_t>(s);
  ts.tv_nsec = static_cast<long>((s - static_cast<double>(ts.tv_sec)) * 1e9);
  while (nanosleep(&ts, &ts) != 0) {
  }
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

// CPU and wall time of one spin of the calling thread until ready() is 1.
struct Spin {
  std::vector<double> wallMs;
  std::vector<double> cpuMs;

  template <typename Ready>
  void measure(Ready ready) {
    double w0 = clockSeconds(CLOCK_MONOTONIC);
    double c0 = clockSeconds(CLOCK_THREAD_CPUTIME_ID);
    while (!ready()) {
    }
    cpuMs.push_back((clockSeconds(CLOCK_THREAD_CPUTIME_ID) - c0) * 1e3);
    wallMs.push_back((clockSeconds(CLOCK_MONOTONIC) - w0) * 1e3);
  }

  // The same for a call that sleeps until the link is ready.
  template <typename Wait>
  void measureCall(Wait wait) {
    double w0 = clockSeconds(CLOCK_MONOTONIC);
    double c0 = clockSeconds(CLOCK_THREAD_CPUTIME_ID);
    wait();
    cpuMs.push_back((clockSeconds(CLOCK_THREAD_CPUTIME_ID) - c0) * 1e3);
    wallMs.push_back((clockSeconds(CLOCK_MONOTONIC) - w0) * 1e3);
  }

  void print(const char *name) const {
    double wall = 0, cpu = 0;
    for (double w : wallMs) wall += w;
    for (double c : cpuMs) cpu += c;
    printf("%s_waits=%zu\n", name, wallMs.size());
    printf("%s_wall_ms_median=%.1f\n", name, median(wallMs));
    printf("%s_cpu_ms_median=%.3f\n", name, median(cpuMs));
    printf("%s_cpu_pct=%.1f\n", name, wall > 0 ? 100.0 * cpu / wall : 0.0);
  }
};

// The simulated devices, in a child process: the command-byte recorder and
// the simulated camera, which answers every frame.
class IdleDevices {
 public:
  IdleDevices() {
    int up[2], down[2];
    if (pipe(up) != 0 || pipe(down) != 0) exit(2);
    child_ = fork();
    if (child_ < 0) exit(2);
    if (child_ == 0) {
      close(up[0]);
      close(down[1]);
      serve(up[1], down[0]);
    }
    close(up[1]);
    close(down[0]);
    control_ = down[1];
    FILE *in = fdopen(up[0], "r");
    char line[256];
    if (in == nullptr || fgets(line, sizeof line, in) == nullptr) exit(2);
    beaconPath_ = strtok(line, " \n");
    cameraPath_ = strtok(nullptr, " \n");
    fclose(in);
  }
  ~IdleDevices() { stop(); }
  IdleDevices(const IdleDevices &) = delete;
  IdleDevices &operator=(const IdleDevices &) = delete;

  const std::string &beaconPath() const { return beaconPath_; }
  const std::string &cameraPath() const { return cameraPath_; }

  // Ends the child and returns the CPU seconds it used.
  double stop() {
    if (child_ <= 0) return 0;
    close(control_);
    int status;
    struct rusage ru;
    wait4(child_, &status, 0, &ru);
    child_ = 0;
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) * 1e-6;
  }

 private:
  // The child: both simulated devices, until the parent closes the pipe.
  [[noreturn]] static void serve(int up, int control) {
    {
      sim::BeaconRecorder beacon;
      sim::CamSim camera;
      dprintf(up, "%s %s\n", beacon.slavePath().c_str(), camera.slavePath().c_str());
      close(up);
      char c;
      while (read(control, &c, 1) > 0) {
      }
    }
    _exit(0);
  }

  pid_t child_ = 0;
  int control_ = -1;
  std::string beaconPath_;
  std::string cameraPath_;
};

}  // namespace

int main(int argc, char **argv) {
  double seconds = 10.0;
  int waits = 10;
  for (int i = 1; i < argc; ++i) {
    if (strncmp(argv[i], "--seconds=", 10) == 0) seconds = atof(argv[i] + 10);
    if (strncmp(argv[i], "--waits=", 8) == 0) waits = atoi(argv[i] + 8);
  }

  IdleDevices devices;  // forks the simulated devices' process
  startHBOn(devices.beaconPath().c_str());
  startPTZOn(devices.cameraPath().c_str());

  // Idle: both watchers run their cycles; the main thread only sleeps.
  double w0 = clockSeconds(CLOCK_MONOTONIC);
  double c0 = clockSeconds(CLOCK_PROCESS_CPUTIME_ID);
  sleepSeconds(seconds);
  double cpu = clockSeconds(CLOCK_PROCESS_CPUTIME_ID) - c0;
  double wall = clockSeconds(CLOCK_MONOTONIC) - w0;
  printf("idle_seconds=%.2f\n", wall);
  printf("idle_cpu_ms=%.2f\n", cpu * 1e3);
  printf("idle_cpu_pct=%.3f\n", 100.0 * cpu / wall);

  // Spin waits the callers of the two links make by design. A pause before
  // each call spreads the calls over the watcher's cycle (100 ms for the
  // command byte, about 140 ms for the camera), so the waits are typical
  // rather than all of one phase.
  // Each spin is followed by the same wait made asleep, at the same phase.
  Spin hb, hbSleep;
  for (int i = 0; i < waits; ++i) {
    sleepSeconds(static_cast<double>(i * 37 % 100) * 1e-3);
    setCmd(static_cast<char>('a' + i % 26));
    hb.measure(readyHB);
    sleepSeconds(static_cast<double>(i * 37 % 100) * 1e-3);
    setCmd(static_cast<char>('a' + i % 26));
    hbSleep.measureCall([] { waitHB(-1); });
  }
  hb.print("hb_spin");
  hbSleep.print("hb_wait");
  Spin ptz, ptzSleep;
  for (int i = 0; i < waits; ++i) {
    sleepSeconds(static_cast<double>(i * 53 % 140) * 1e-3);
    homePTZ();
    ptz.measure(readyPTZ);
    sleepSeconds(static_cast<double>(i * 53 % 140) * 1e-3);
    homePTZ();
    ptzSleep.measureCall([] { waitPTZ(-1); });
  }
  ptz.print("ptz_spin");
  ptzSleep.print("ptz_wait");
  printf("sim_cpu_ms=%.2f\n", devices.stop() * 1e3);
  fflush(stdout);
  // The watchers are never stopped; leave without running their statics down.
  _exit(0);
}
