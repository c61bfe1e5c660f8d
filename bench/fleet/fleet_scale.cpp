// fleet_scale: N simulated robots on one broker, one fleet subscriber.
//
// This process holds N simulated base controllers (the simulator of sim/,
// each on its own pseudo-terminal and thread) and the subscriber; it starts
// one mosquitto and N roverd processes, each roverd on one simulated
// controller's line and bridged to the broker. Every simulated controller
// sends its four unsolicited reports (system, sonar, digital I/O, digital
// I/O update) `--rate` times a second, staggered across the robots; each
// report carries a tag that says which round it belongs to. The subscriber
// takes roverlink/+/msg/# and matches every report it receives to the
// moment the controller queued it: the latency is from the simulated
// controller to the fleet subscriber, through the pseudo-terminal, roverd,
// its bridge and the broker, all on this machine's one clock.
//
// Prints one line of name=value figures: reports sent and received, lost,
// latency p50/p99/max (a report still missing 2 s after the last one came
// counts as lost), CPU of each roverd (median and max), of the broker
// and of this process, as percent of one core over the measured seconds.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <mosquitto.h>

#include "robotsim.h"

namespace {

using Clock = std::chrono::steady_clock;

const char kUsage[] =
    "usage: fleet_scale --roverd PATH [--robots N] [--seconds S] [--rate R] [--subscribers K]\n"
    "  --roverd PATH   the roverd program\n"
    "  --robots N      simulated robots, one roverd each (default 10)\n"
    "  --seconds S     measured seconds (default 10)\n"
    "  --rate R        report rounds a second per robot, four reports each (default 10)\n"
    "  --subscribers K the fleet subscriber as K clients of one shared subscription\n"
    "                  ($share/fleet/...), each with its own network thread (default 1)\n"
    "  --mosquitto P   the broker program (default /usr/sbin/mosquitto)\n"
    "Exit status 0 after a run, 1 when a part could not start, 2 for bad usage.\n";

constexpr int kKinds = 4;  // system, sonar, dio, dio update
const char *const kReportNames[kKinds] = {"systemRpt", "sonarRpt", "rpt", "update"};

int kindOf(const std::string &name) {
  for (int k = 0; k < kKinds; ++k) {
    if (name == kReportNames[k]) return k;
  }
  return -1;
}

int freePort() {
  // Let the kernel pick, through a throwaway listener.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in a {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

pid_t spawn(const std::vector<std::string> &argv, const std::string &log) {
  std::vector<char *> args;
  for (const std::string &s : argv) args.push_back(const_cast<char *>(s.c_str()));
  args.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
    }
    int null = open("/dev/null", O_RDONLY);
    if (null >= 0) dup2(null, 0);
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

struct Subscriber {
  std::mutex mu;
  // sent[robot][kind][tag]: when the controller queued that report.
  std::vector<std::array<std::array<Clock::time_point, 256>, kKinds>> sent;
  std::vector<std::array<std::array<bool, 256>, kKinds>> waiting;
  std::vector<double> latenciesMs;
  uint64_t received = 0;
  uint64_t unmatched = 0;
  std::atomic<int> online{0};
  std::vector<bool> seenOnline;
  bool measuring = false;
};

void onMessage(mosquitto *, void *obj, const mosquitto_message *m) {
  auto *s = static_cast<Subscriber *>(obj);
  auto now = Clock::now();
  std::string topic = m->topic;
  // roverlink/r<i>/...
  size_t a = strlen("roverlink/r");
  size_t b = topic.find('/', a);
  if (topic.compare(0, a, "roverlink/r") != 0 || b == std::string::npos) return;
  int robot = atoi(topic.substr(a, b - a).c_str());
  std::string what = topic.substr(b + 1);
  std::lock_guard<std::mutex> lock(s->mu);
  if (robot < 0 || static_cast<size_t>(robot) >= s->sent.size()) return;
  if (what == "status") {
    std::string payload(static_cast<const char *>(m->payload), static_cast<size_t>(m->payloadlen));
    if (payload.find("\"online\"") != std::string::npos && !s->seenOnline[static_cast<size_t>(robot)]) {
      s->seenOnline[static_cast<size_t>(robot)] = true;
      s->online++;
    }
    return;
  }
  if (what.compare(0, 4, "msg/") != 0 || !s->measuring) return;
  // The bridge writes compact JSON; finding the two members by their text
  // keeps the subscriber's own cost per message small.
  std::string_view body(static_cast<const char *>(m->payload), static_cast<size_t>(m->payloadlen));
  size_t n = body.find("\"name\":\"");
  size_t t = body.find("\"tag\":");
  if (n == std::string_view::npos || t == std::string_view::npos) return;
  n += 8;
  size_t nEnd = body.find('"', n);
  if (nEnd == std::string_view::npos) return;
  int kind = kindOf(std::string(body.substr(n, nEnd - n)));
  if (kind < 0) return;
  int tag = atoi(std::string(body.substr(t + 6, 4)).c_str());
  if (tag < 0 || tag > 255) return;
  auto &w = s->waiting[static_cast<size_t>(robot)][static_cast<size_t>(kind)][static_cast<size_t>(tag)];
  if (!w) {
    s->unmatched++;
    return;
  }
  w = false;
  s->received++;
  auto t0 = s->sent[static_cast<size_t>(robot)][static_cast<size_t>(kind)][static_cast<size_t>(tag)];
  s->latenciesMs.push_back(std::chrono::duration<double, std::milli>(now - t0).count());
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

}  // namespace

int main(int argc, char **argv) {
  std::string roverd, mosquittoPath = "/usr/sbin/mosquitto";
  int robots = 10, rate = 10, subscribers = 1;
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
    } else if (arg == "--robots" && v) {
      robots = atoi(v);
    } else if (arg == "--seconds" && v) {
      seconds = atof(v);
    } else if (arg == "--subscribers" && v) {
      subscribers = atoi(v);
    } else if (arg == "--rate" && v) {
      rate = atoi(v);
    } else {
      fprintf(stderr, "fleet_scale: bad option %s\n%s", arg.c_str(), kUsage);
      return 2;
    }
    ++i;
  }
  if (roverd.empty() || robots < 1 || robots > 2000 || seconds <= 0 || rate < 1 || rate > 100 ||
      subscribers < 1 || subscribers > 64) {
    fprintf(stderr, "fleet_scale: needs --roverd, 1 to 2000 robots, seconds > 0, rate 1 to 100\n%s",
            kUsage);
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  char tmpl[] = "/tmp/fleet-scale-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  int port = freePort();
  {
    std::ofstream conf(dir + "/mosquitto.conf");
    conf << "user root\nlistener " << port << " 127.0.0.1\nallow_anonymous true\n"
         << "persistence false\nmax_queued_messages 100000\nmax_connections -1\n";
  }
  pid_t broker = spawn({mosquittoPath, "-c", dir + "/mosquitto.conf"}, dir + "/broker.log");
  std::string url = "mqtt://127.0.0.1:" + std::to_string(port);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  Subscriber sub;
  sub.sent.resize(static_cast<size_t>(robots));
  sub.waiting.resize(static_cast<size_t>(robots));
  for (auto &w : sub.waiting) {
    for (auto &k : w) k.fill(false);
  }
  sub.seenOnline.assign(static_cast<size_t>(robots), false);
  mosquitto_lib_init();
  std::vector<mosquitto *> clients;
  for (int k = 0; k < subscribers; ++k) {
    mosquitto *c = mosquitto_new(("fleet-subscriber-" + std::to_string(k)).c_str(), true, &sub);
    mosquitto_message_callback_set(c, &onMessage);
    bool connected = false;
    for (int i = 0; i < 50 && !connected; ++i) {
      connected = mosquitto_connect(c, "127.0.0.1", port, 30) == MOSQ_ERR_SUCCESS;
      if (!connected) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!connected) {
      fprintf(stderr, "fleet_scale: the broker did not start (see %s/broker.log)\n", dir.c_str());
      return 1;
    }
    // One client: the plain subscription. Several: one shared subscription,
    // the broker handing each message to one of them.
    mosquitto_subscribe(c, nullptr, subscribers == 1 ? "roverlink/+/msg/#" : "$share/fleet/roverlink/+/msg/#", 0);
    if (k == 0) mosquitto_subscribe(c, nullptr, "roverlink/+/status", 0);
    mosquitto_loop_start(c);
    clients.push_back(c);
  }

  std::vector<std::unique_ptr<sim::RobotSim>> sims;
  std::vector<pid_t> daemons;
  for (int i = 0; i < robots; ++i) {
    sims.push_back(std::make_unique<sim::RobotSim>());
    sims.back()->setRecordRequests(false);
    std::string id = "r" + std::to_string(i);
    daemons.push_back(spawn({roverd, "--line", sims.back()->slavePath(), "--http", "127.0.0.1:0",
                             "--mqtt", url, "--robot-id", id, "--mqtt-stats-period", "1"},
                            dir + "/" + id + ".log"));
  }
  auto deadline = Clock::now() + std::chrono::seconds(30 + robots / 5);
  while (sub.online.load() < robots && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  int online = sub.online.load();
  bool ok = online == robots;
  if (!ok) fprintf(stderr, "fleet_scale: only %d of %d robots came online (logs in %s)\n", online,
                   robots, dir.c_str());

  uint64_t sent = 0;
  double measured = 0;
  std::vector<long long> before(daemons.size()), after(daemons.size());
  long long brokerBefore = 0, brokerAfter = 0, selfBefore = 0, selfAfter = 0;
  if (ok) {
    {
      std::lock_guard<std::mutex> lock(sub.mu);
      sub.measuring = true;
    }
    for (size_t i = 0; i < daemons.size(); ++i) before[i] = cpuTicks(daemons[i]);
    brokerBefore = cpuTicks(broker);
    selfBefore = cpuTicks(getpid());
    auto start = Clock::now();
    auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / rate));
    int rounds = static_cast<int>(seconds * rate);
    for (int r = 0; r < rounds; ++r) {
      auto roundStart = start + r * period;
      for (int i = 0; i < robots; ++i) {
        // Staggered: robot i sends at i/N of the period.
        std::this_thread::sleep_until(roundStart + period * i / robots);
        auto tag = static_cast<uint8_t>(r & 0xff);
        {
          std::lock_guard<std::mutex> lock(sub.mu);
          auto now = Clock::now();
          for (int k = 0; k < kKinds; ++k) {
            sub.sent[static_cast<size_t>(i)][static_cast<size_t>(k)][tag] = now;
            sub.waiting[static_cast<size_t>(i)][static_cast<size_t>(k)][tag] = true;
          }
        }
        sim::RobotSim &s = *sims[static_cast<size_t>(i)];
        s.sendSystemReport(tag);
        s.sendSonarReport(tag);
        s.sendDioReport(tag);
        s.sendDioUpdateReport(tag);
        sent += kKinds;
      }
    }
    measured = std::chrono::duration<double>(Clock::now() - start).count();
    for (size_t i = 0; i < daemons.size(); ++i) after[i] = cpuTicks(daemons[i]);
    brokerAfter = cpuTicks(broker);
    selfAfter = cpuTicks(getpid());
    // The last ones in flight: until nothing has come for 2 s (at most 60 s),
    // so that what is missing then is lost, not late.
    uint64_t last = ~0ULL;
    for (int quiet = 0, waited = 0; quiet < 20 && waited < 600; ++waited) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      std::lock_guard<std::mutex> lock(sub.mu);
      quiet = sub.received == last ? quiet + 1 : 0;
      last = sub.received;
      if (sub.received >= sent) break;
    }
  }

  for (pid_t p : daemons) kill(p, SIGTERM);
  for (pid_t p : daemons) waitpid(p, nullptr, 0);
  for (mosquitto *c : clients) {
    mosquitto_disconnect(c);
    mosquitto_loop_stop(c, false);
    mosquitto_destroy(c);
  }
  kill(broker, SIGTERM);
  waitpid(broker, nullptr, 0);
  sims.clear();
  if (!ok) return 1;

  double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  std::vector<double> cpu;
  for (size_t i = 0; i < daemons.size(); ++i) {
    cpu.push_back(100.0 * static_cast<double>(after[i] - before[i]) / tick / measured);
  }
  std::lock_guard<std::mutex> lock(sub.mu);
  uint64_t lost = sent >= sub.received ? sent - sub.received : 0;
  printf("robots=%d subscribers=%d rate=%d seconds=%.1f sent=%llu received=%llu lost=%llu unmatched=%llu "
         "p50_ms=%.2f p99_ms=%.2f max_ms=%.2f roverd_cpu_median_pct=%.2f roverd_cpu_max_pct=%.2f "
         "broker_cpu_pct=%.2f bench_cpu_pct=%.2f\n",
         robots, subscribers, rate, measured, static_cast<unsigned long long>(sent),
         static_cast<unsigned long long>(sub.received), static_cast<unsigned long long>(lost),
         static_cast<unsigned long long>(sub.unmatched), percentile(sub.latenciesMs, 0.5),
         percentile(sub.latenciesMs, 0.99), percentile(sub.latenciesMs, 1.0),
         percentile(cpu, 0.5), percentile(cpu, 1.0),
         100.0 * static_cast<double>(brokerAfter - brokerBefore) / tick / measured,
         100.0 * static_cast<double>(selfAfter - selfBefore) / tick / measured);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
