// fleet_scale: N simulated robots on one broker, or on site brokers bridged
// to a central one, and one fleet subscriber.
//
// N simulated base controllers (the simulator of sim/, each on its own
// pseudo-terminal and thread) are spread over --workers processes; each
// worker starts the roverd of its controllers, each roverd on one
// controller's line. One broker (default), or with --topology the two-site
// topology that script starts (robots alternately on site-a and site-b,
// their bridges to the centre, the subscriber on the centre). Every
// simulated controller sends its four unsolicited reports (system, sonar,
// digital I/O, digital I/O update) `--rate` times a second, staggered across
// the robots; each report carries a tag that says which round it belongs
// to. The subscriber, in the main process, takes roverlink/+/msg/# and
// matches every report it receives to the moment the controller queued it
// (kept in memory the workers share, on the machine's one monotonic clock):
// the latency is from the simulated controller to the fleet subscriber,
// through the pseudo-terminal, roverd, its bridge, the site broker, the
// bridge to the centre and the centre.
//
// Prints one line of name=value figures: reports sent and received, lost,
// latency p50/p99/max (a report still missing 2 s after the last one came
// counts as lost), CPU of each roverd (median and max), of each broker and
// of the bench itself (main process and workers), as percent of one core
// over the measured seconds.
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <new>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <mosquitto.h>

#include "loopback_port.h"
#include "robotsim.h"

namespace {

using Clock = std::chrono::steady_clock;

const char kUsage[] =
    "usage: fleet_scale --roverd PATH [--robots N] [--seconds S] [--rate R] [--workers W]\n"
    "                   [--subscribers K] [--topology SCRIPT] [--mosquitto P]\n"
    "  --roverd PATH     the roverd program\n"
    "  --robots N        simulated robots, one roverd each (default 10)\n"
    "  --seconds S       measured seconds (default 10)\n"
    "  --rate R          report rounds a second per robot, four reports each (default 10)\n"
    "  --workers W       processes holding the simulated controllers (default 1 per 100\n"
    "                    robots, at least 1)\n"
    "  --subscribers K   the fleet subscriber as K clients of one shared subscription\n"
    "                    ($share/fleet/...), each with its own network thread (default 1)\n"
    "  --topology SCRIPT the robots on two site brokers bridged to a centre, as\n"
    "                    tests/fleet/topology.sh starts them (default: one broker)\n"
    "  --mosquitto P     the broker program (default /usr/sbin/mosquitto)\n"
    "Exit status 0 after a run, 1 when a part could not start, 2 for bad usage.\n";

constexpr int kKinds = 4;  // system, sonar, dio, dio update
const char *const kReportNames[kKinds] = {"systemRpt", "sonarRpt", "rpt", "update"};

int kindOf(std::string_view name) {
  for (int k = 0; k < kKinds; ++k) {
    if (name == kReportNames[k]) return k;
  }
  return -1;
}

int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

// What the main process and the workers share (one anonymous shared
// mapping, made before the workers fork): when each report was queued,
// 0 once it arrived (or before it was sent).
struct Shared {
  std::atomic<int> go{0};       // 1: measure; 2: the run is over, workers end
  std::atomic<int> ready{0};    // workers that started all their roverd
  std::atomic<int> failed{0};
  std::atomic<uint64_t> sent{0};
  std::atomic<int64_t> startNs{0};
  int robots = 0;
  int rate = 0;
  int rounds = 0;
  // followed by pid_t pids[robots] and std::atomic<int64_t> queued[robots][kKinds][256]
};

pid_t *pidsOf(Shared *sh) { return reinterpret_cast<pid_t *>(sh + 1); }
std::atomic<int64_t> *queuedOf(Shared *sh) {
  auto *p = reinterpret_cast<char *>(pidsOf(sh) + sh->robots);
  p += (alignof(std::atomic<int64_t>) - reinterpret_cast<uintptr_t>(p) % alignof(std::atomic<int64_t>)) %
       alignof(std::atomic<int64_t>);
  return reinterpret_cast<std::atomic<int64_t> *>(p);
}
size_t sharedBytes(int robots) {
  return sizeof(Shared) + sizeof(pid_t) * static_cast<size_t>(robots) + alignof(std::atomic<int64_t>) +
         sizeof(std::atomic<int64_t>) * static_cast<size_t>(robots) * kKinds * 256;
}
size_t slot(int robot, int kind, int tag) {
  return (static_cast<size_t>(robot) * kKinds + static_cast<size_t>(kind)) * 256 +
         static_cast<size_t>(tag);
}

// Starts argv (a path) with its output in log and env added to the
// environment.
pid_t spawnQuiet(const std::vector<std::string> &argv, const std::string &log,
                 const std::vector<std::string> &env) {
  std::vector<char *> args;
  for (const std::string &s : argv) args.push_back(const_cast<char *>(s.c_str()));
  args.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
    }
    int null = open("/dev/null", O_RDONLY);
    if (null >= 0) dup2(null, 0);
    for (const std::string &e : env) putenv(const_cast<char *>(e.c_str()));
    execv(args[0], args.data());
    _exit(127);
  }
  return pid;
}

// User plus system CPU time of a process so far, in clock ticks.
long long cpuTicks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(text.substr(close + 2));
  std::string f;
  long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> f; ++i) {
    if (i == 14) utime = atoll(f.c_str());
    if (i == 15) stime = atoll(f.c_str());
  }
  return utime + stime;
}

pid_t spawnQuiet(const std::vector<std::string> &argv, const std::string &log,
                 const std::vector<std::string> &env = {});

// How the roverd of robot i reaches its broker.
struct Placement {
  std::string dir;                 // the topology's folder; empty: one broker
  std::string url;                 // one broker
  std::vector<std::string> sites;  // topology: the site brokers' URLs
};

std::vector<std::string> roverdArgs(const std::string &roverd, const Placement &pl,
                                    const std::string &line, int i) {
  std::string id = "r" + std::to_string(i);
  std::vector<std::string> args = {roverd, "--line", line, "--http", "127.0.0.1:0",
                                   "--robot-id", id, "--mqtt-stats-period", "1"};
  if (pl.dir.empty()) {
    args.insert(args.end(), {"--mqtt", pl.url});
  } else {
    args.insert(args.end(), {"--mqtt", pl.sites[static_cast<size_t>(i) % pl.sites.size()],
                             "--mqtt-user", id, "--mqtt-password-file",
                             pl.dir + "/" + id + ".password"});
  }
  return args;
}

// A worker: the simulated controllers of robots first, first + step, ...;
// starts their roverd, then sends the reports on the shared schedule.
[[noreturn]] void worker(Shared *sh, int first, int step, const std::string &roverd,
                         const Placement &pl, const std::string &logDir) {
  std::vector<std::unique_ptr<sim::RobotSim>> sims;
  std::vector<int> ids;
  pid_t *pids = pidsOf(sh);
  for (int i = first; i < sh->robots; i += step) {
    sims.push_back(std::make_unique<sim::RobotSim>());
    sims.back()->setRecordRequests(false);
    ids.push_back(i);
    pids[i] = spawnQuiet(roverdArgs(roverd, pl, sims.back()->slavePath(), i),
                         logDir + "/r" + std::to_string(i) + ".log");
    if (pids[i] <= 0) sh->failed++;
    // A thousand daemons starting at once would swamp a shared machine.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  sh->ready++;
  while (sh->go.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (sh->go.load() == 1) {
    auto start = Clock::time_point(std::chrono::nanoseconds(sh->startNs.load()));
    auto period = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(1.0 / sh->rate));
    std::atomic<int64_t> *queued = queuedOf(sh);
    for (int r = 0; r < sh->rounds && sh->go.load() == 1; ++r) {
      auto roundStart = start + r * period;
      for (size_t k = 0; k < ids.size(); ++k) {
        int i = ids[k];
        // Staggered: robot i sends at i/N of the period.
        std::this_thread::sleep_until(roundStart + period * i / sh->robots);
        int tag = r & 0xff;
        int64_t now = nowNs();
        for (int kind = 0; kind < kKinds; ++kind) queued[slot(i, kind, tag)].store(now);
        sim::RobotSim &s = *sims[k];
        auto t = static_cast<uint8_t>(tag);
        s.sendSystemReport(t);
        s.sendSonarReport(t);
        s.sendDioReport(t);
        s.sendDioUpdateReport(t);
        sh->sent += kKinds;
      }
    }
  }
  while (sh->go.load() != 2) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  for (size_t k = 0; k < ids.size(); ++k) {
    pid_t p = pids[ids[k]];
    if (p > 0) kill(p, SIGTERM);
  }
  for (size_t k = 0; k < ids.size(); ++k) {
    pid_t p = pids[ids[k]];
    if (p > 0) waitpid(p, nullptr, 0);
  }
  sims.clear();
  _exit(0);
}

struct Subscriber {
  Shared *shared = nullptr;
  std::mutex mu;
  std::vector<double> latenciesMs;
  uint64_t received = 0;
  uint64_t unmatched = 0;
  std::atomic<int> online{0};
  std::vector<bool> seenOnline;
  bool measuring = false;
};

void onMessage(mosquitto *, void *obj, const mosquitto_message *m) {
  auto *s = static_cast<Subscriber *>(obj);
  int64_t now = nowNs();
  std::string_view topic(m->topic);
  // roverlink/r<i>/...
  constexpr std::string_view root = "roverlink/r";
  if (topic.substr(0, root.size()) != root) return;
  size_t b = topic.find('/', root.size());
  if (b == std::string_view::npos) return;
  int robot = atoi(std::string(topic.substr(root.size(), b - root.size())).c_str());
  std::string_view what = topic.substr(b + 1);
  if (robot < 0 || robot >= s->shared->robots) return;
  if (what == "status") {
    std::string_view payload(static_cast<const char *>(m->payload), static_cast<size_t>(m->payloadlen));
    std::lock_guard<std::mutex> lock(s->mu);
    if (payload.find("\"online\"") != std::string_view::npos &&
        !s->seenOnline[static_cast<size_t>(robot)]) {
      s->seenOnline[static_cast<size_t>(robot)] = true;
      s->online++;
    }
    return;
  }
  if (what.substr(0, 4) != "msg/") return;
  // The bridge writes compact JSON; finding the two members by their text
  // keeps the subscriber's own cost per message small.
  std::string_view body(static_cast<const char *>(m->payload), static_cast<size_t>(m->payloadlen));
  size_t n = body.find("\"name\":\"");
  size_t t = body.find("\"tag\":");
  if (n == std::string_view::npos || t == std::string_view::npos) return;
  n += 8;
  size_t nEnd = body.find('"', n);
  if (nEnd == std::string_view::npos) return;
  int kind = kindOf(body.substr(n, nEnd - n));
  if (kind < 0) return;
  int tag = atoi(std::string(body.substr(t + 6, 4)).c_str());
  if (tag < 0 || tag > 255) return;
  std::lock_guard<std::mutex> lock(s->mu);
  if (!s->measuring) return;
  int64_t queued = queuedOf(s->shared)[slot(robot, kind, tag)].exchange(0);
  if (queued == 0) {
    s->unmatched++;
    return;
  }
  s->received++;
  s->latenciesMs.push_back(static_cast<double>(now - queued) / 1e6);
}
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

}  // namespace

int main(int argc, char **argv) {
  std::string roverd, mosquittoPath = "/usr/sbin/mosquitto", topology;
  int robots = 10, rate = 10, subscribers = 1, workers = 0;
  double seconds = 10;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    const char *v = i + 1 < argc ? argv[i + 1] : nullptr;
    if (arg == "--help") {
      fputs(kUsage, stdout);
      return 0;
    } else if (arg == "--roverd" && v) {
      roverd = v;
    } else if (arg == "--mosquitto" && v) {
      mosquittoPath = v;
    } else if (arg == "--topology" && v) {
      topology = v;
    } else if (arg == "--robots" && v) {
      robots = atoi(v);
    } else if (arg == "--seconds" && v) {
      seconds = atof(v);
    } else if (arg == "--subscribers" && v) {
      subscribers = atoi(v);
    } else if (arg == "--workers" && v) {
      workers = atoi(v);
    } else if (arg == "--rate" && v) {
      rate = atoi(v);
    } else {
      fprintf(stderr, "fleet_scale: bad option %s\n%s", arg.c_str(), kUsage);
      return 2;
    }
    ++i;
  }
  if (workers == 0) workers = std::max(1, (robots + 99) / 100);
  if (roverd.empty() || robots < 1 || robots > 5000 || seconds <= 0 || rate < 1 || rate > 100 ||
      subscribers < 1 || subscribers > 64 || workers < 1 || workers > 64) {
    fprintf(stderr,
            "fleet_scale: needs --roverd, 1 to 5000 robots, seconds > 0, rate 1 to 100, 1 to 64 "
            "workers and subscribers\n%s",
            kUsage);
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  char tmpl[] = "/tmp/fleet-scale-XXXXXX";
  std::string dir = mkdtemp(tmpl);

  // The brokers: one, or the topology's three.
  Placement pl;
  std::vector<std::pair<std::string, pid_t>> brokers;
  int subPort = 0;
  std::string subUser, subPassword;
  pid_t broker = -1;
  if (topology.empty()) {
    subPort = mqtttest::free_port();
    std::ofstream conf(dir + "/mosquitto.conf");
    conf << "user root\nlistener " << subPort << " 127.0.0.1\nallow_anonymous true\n"
         << "persistence false\nmax_queued_messages 100000\nmax_connections -1\n";
    conf.close();
    broker = spawnQuiet({mosquittoPath, "-c", dir + "/mosquitto.conf"}, dir + "/broker.log");
    brokers.push_back({"broker", broker});
    pl.url = "mqtt://127.0.0.1:" + std::to_string(subPort);
    if (broker <= 0 || !mqtttest::waitListening(broker, subPort, 20000)) {
      fprintf(stderr, "fleet_scale: the broker did not listen on 127.0.0.1 port %d (see %s/broker.log)\n",
              subPort, dir.c_str());
      if (broker > 0 && kill(broker, SIGTERM) == 0) waitpid(broker, nullptr, 0);
      return 1;
    }
  } else {
    pl.dir = dir + "/topology";
    int ports[4] = {mqtttest::free_port(), mqtttest::free_port(), mqtttest::free_port(), mqtttest::free_port()};
    std::vector<std::string> env = {"ROBOT_COUNT=" + std::to_string(robots),
                                    "CENTRE_PORT=" + std::to_string(ports[0]),
                                    "CENTRE_TLS_PORT=" + std::to_string(ports[1]),
                                    "SITE_A_PORT=" + std::to_string(ports[2]),
                                    "SITE_B_PORT=" + std::to_string(ports[3])};
    pid_t up = spawnQuiet({"/bin/bash", topology, "up", pl.dir}, dir + "/topology.log", env);
    int status = 0;
    if (up <= 0 || waitpid(up, &status, 0) != up || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      fprintf(stderr, "fleet_scale: the topology did not start (see %s/topology.log)\n", dir.c_str());
      return 1;
    }
    for (const char *name : {"centre", "site-a", "site-b"}) {
      std::ifstream in(pl.dir + "/" + name + ".pid");
      pid_t p = 0;
      in >> p;
      brokers.push_back({name, p});
    }
    pl.sites = {"mqtt://127.0.0.1:" + std::to_string(ports[2]),
                "mqtt://127.0.0.1:" + std::to_string(ports[3])};
    subPort = ports[0];
    subUser = "watcher";
    std::ifstream in(pl.dir + "/watcher.password");
    std::getline(in, subPassword);
  }

  // The workers fork before this process has any thread.
  size_t bytes = sharedBytes(robots);
  void *mem = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (mem == MAP_FAILED) {
    fprintf(stderr, "fleet_scale: shared memory: %s\n", strerror(errno));
    return 1;
  }
  auto *sh = new (mem) Shared();
  sh->robots = robots;
  sh->rate = rate;
  sh->rounds = static_cast<int>(seconds * rate);
  pid_t *pids = pidsOf(sh);
  std::atomic<int64_t> *queued = queuedOf(sh);
  for (int i = 0; i < robots; ++i) pids[i] = 0;
  for (size_t k = 0; k < static_cast<size_t>(robots) * kKinds * 256; ++k) {
    new (&queued[k]) std::atomic<int64_t>(0);
  }
  std::vector<pid_t> workerPids;
  for (int w = 0; w < workers; ++w) {
    pid_t p = fork();
    if (p == 0) worker(sh, w, workers, roverd, pl, dir);
    workerPids.push_back(p);
  }

  Subscriber sub;
  sub.shared = sh;
  sub.seenOnline.assign(static_cast<size_t>(robots), false);
  mosquitto_lib_init();
  std::vector<mosquitto *> clients;
  bool ok = true;
  for (int k = 0; k < subscribers && ok; ++k) {
    mosquitto *c = mosquitto_new(("fleet-subscriber-" + std::to_string(k)).c_str(), true, &sub);
    if (!subUser.empty()) mosquitto_username_pw_set(c, subUser.c_str(), subPassword.c_str());
    mosquitto_message_callback_set(c, &onMessage);
    bool connected = false;
    for (int i = 0; i < 50 && !connected; ++i) {
      connected = mosquitto_connect(c, "127.0.0.1", subPort, 30) == MOSQ_ERR_SUCCESS;
      if (!connected) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!connected) {
      fprintf(stderr, "fleet_scale: cannot reach the broker (see %s)\n", dir.c_str());
      ok = false;
    }
    // One client: the plain subscription. Several: one shared subscription,
    // the broker handing each message to one of them.
    mosquitto_subscribe(c, nullptr, subscribers == 1 ? "roverlink/+/msg/#" : "$share/fleet/roverlink/+/msg/#", 0);
    if (k == 0) mosquitto_subscribe(c, nullptr, "roverlink/+/status", 0);
    mosquitto_loop_start(c);
    clients.push_back(c);
  }

  auto deadline = Clock::now() + std::chrono::seconds(30 + robots / 5);
  while (ok && sub.online.load() < robots && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  int online = sub.online.load();
  if (ok && online != robots) {
    fprintf(stderr, "fleet_scale: only %d of %d robots came online (logs in %s)\n", online, robots,
            dir.c_str());
    ok = false;
  }

  double measured = 0;
  std::vector<long long> before(static_cast<size_t>(robots)), after(static_cast<size_t>(robots));
  std::vector<long long> brokersBefore(brokers.size()), brokersAfter(brokers.size());
  long long benchBefore = 0, benchAfter = 0;
  auto benchTicks = [&] {
    long long t = cpuTicks(getpid());
    for (pid_t p : workerPids) t += cpuTicks(p);
    return t;
  };
  if (ok) {
    // Let the start settle (every roverd announcing, the first counters).
    std::this_thread::sleep_for(std::chrono::seconds(robots >= 500 ? 20 : 1));
    {
      std::lock_guard<std::mutex> lock(sub.mu);
      sub.measuring = true;
    }
    for (int i = 0; i < robots; ++i) before[static_cast<size_t>(i)] = cpuTicks(pids[i]);
    for (size_t b = 0; b < brokers.size(); ++b) brokersBefore[b] = cpuTicks(brokers[b].second);
    benchBefore = benchTicks();
    auto start = Clock::now() + std::chrono::milliseconds(200);
    sh->startNs = std::chrono::duration_cast<std::chrono::nanoseconds>(start.time_since_epoch()).count();
    sh->go = 1;
    std::this_thread::sleep_until(start + std::chrono::duration_cast<Clock::duration>(
                                              std::chrono::duration<double>(seconds)));
    measured = std::chrono::duration<double>(Clock::now() - start).count();
    for (int i = 0; i < robots; ++i) after[static_cast<size_t>(i)] = cpuTicks(pids[i]);
    for (size_t b = 0; b < brokers.size(); ++b) brokersAfter[b] = cpuTicks(brokers[b].second);
    benchAfter = benchTicks();
    // The last ones in flight: until nothing has come for 2 s (at most 60 s),
    // so that what is missing then is lost, not late.
    uint64_t last = ~0ULL;
    for (int quiet = 0, waited = 0; quiet < 20 && waited < 600; ++waited) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      std::lock_guard<std::mutex> lock(sub.mu);
      quiet = sub.received == last ? quiet + 1 : 0;
      last = sub.received;
      if (sub.received >= sh->sent.load()) break;
    }
  }

  sh->go = 2;
  for (pid_t p : workerPids) waitpid(p, nullptr, 0);
  for (mosquitto *c : clients) {
    mosquitto_disconnect(c);
    mosquitto_loop_stop(c, false);
    mosquitto_destroy(c);
  }
  if (topology.empty()) {
    kill(broker, SIGTERM);
    waitpid(broker, nullptr, 0);
  } else {
    pid_t down = spawnQuiet({"/bin/bash", topology, "down", pl.dir}, dir + "/topology.log");
    if (down > 0) waitpid(down, nullptr, 0);
  }
  if (!ok) return 1;

  double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  auto pct = [&](long long a, long long b) {
    return 100.0 * static_cast<double>(b - a) / tick / measured;
  };
  std::vector<double> cpu;
  for (size_t i = 0; i < before.size(); ++i) cpu.push_back(pct(before[i], after[i]));
  std::string brokerCpu;
  double brokerSum = 0;
  for (size_t b = 0; b < brokers.size(); ++b) {
    double c = pct(brokersBefore[b], brokersAfter[b]);
    brokerSum += c;
    char one[96];
    snprintf(one, sizeof one, " broker_%s_cpu_pct=%.2f", brokers[b].first.c_str(), c);
    brokerCpu += one;
  }
  std::lock_guard<std::mutex> lock(sub.mu);
  uint64_t sent = sh->sent.load();
  uint64_t lost = sent >= sub.received ? sent - sub.received : 0;
  printf("robots=%d sites=%d workers=%d subscribers=%d rate=%d seconds=%.1f sent=%llu received=%llu "
         "lost=%llu unmatched=%llu p50_ms=%.2f p99_ms=%.2f max_ms=%.2f roverd_cpu_median_pct=%.2f "
         "roverd_cpu_max_pct=%.2f broker_cpu_pct=%.2f%s bench_cpu_pct=%.2f\n",
         robots, topology.empty() ? 0 : 2, workers, subscribers, rate, measured,
         static_cast<unsigned long long>(sent), static_cast<unsigned long long>(sub.received),
         static_cast<unsigned long long>(lost), static_cast<unsigned long long>(sub.unmatched),
         percentile(sub.latenciesMs, 0.5), percentile(sub.latenciesMs, 0.99),
         percentile(sub.latenciesMs, 1.0), percentile(cpu, 0.5), percentile(cpu, 1.0), brokerSum,
         brokerCpu.c_str(), pct(benchBefore, benchAfter));
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
