// The host when its controller line goes away and comes back, as a USB
// adapter that is pulled and plugged in again: it says so once, waits
// without spinning, reopens the same path, and everything sent after the
// return arrives. Also the programs on such lines: robothost and pkttrace
// led by their own session survive a hang-up, a second opener is refused,
// and a stalled line never keeps robothost from ending.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "messages.h"
#include "pty.h"
#include "robot_host.h"
#include "robotsim.h"
#include "support/capture.h"
#include "support/devns.h"
#include "support/host_recorder.h"
#include "support/timescale.h"

namespace {

using Clock = std::chrono::steady_clock;
using testsupport::Child;
using testsupport::ChildResult;
using testsupport::hexBytes;
using testsupport::HostRecorder;

// A bound of n seconds, stretched under slow tools (valgrind).
std::chrono::milliseconds secs(int n) {
  return std::chrono::milliseconds(testsupport::scaledMs(n * 1000));
}

const std::string kRobothost = std::string(ROVERLINK_BIN_DIR) + "/examples/robothost";
const std::string kPkttrace = std::string(ROVERLINK_BIN_DIR) + "/tools/pkttrace";

// robothost sends each request of the description once; the simulator
// answers every one.
size_t requestsInTheDescription() {
  size_t n = 0;
  for (const RlDeviceInfo *dev : roverlink::devices()) n += roverlink::requests(*dev).size();
  return n;
}

// The end of robothost's summary after one loss and no return.
std::string lostOnceSummary() {
  return "; lost 1 times, back 0\nhost: " + std::to_string(requestsInTheDescription()) +
         " packets dispatched";
}

// A directory of the test's own, removed with what it holds.
class TempDir {
 public:
  TempDir() {
    char name[] = "/tmp/host_recovery_XXXXXX";
    if (mkdtemp(name) != nullptr) path_ = name;
  }
  ~TempDir() {
    if (!path_.empty()) {
      std::string cmd = "rm -rf '" + path_ + "'";
      if (system(cmd.c_str()) != 0) {
      }
    }
  }
  const std::string &path() const { return path_; }

 private:
  std::string path_;
};

// Points the symlink at link to target, in one step (as udev does).
void pointLink(const std::string &link, const std::string &target) {
  std::string tmp = link + ".new";
  unlink(tmp.c_str());
  ASSERT_EQ(symlink(target.c_str(), tmp.c_str()), 0) << strerror(errno);
  ASSERT_EQ(rename(tmp.c_str(), link.c_str()), 0) << strerror(errno);
}

bool pumpUntil(roverlink::host::RobotHost &h, const std::function<bool()> &done, int timeoutMs = 10000) {
  auto end = Clock::now() + std::chrono::milliseconds(testsupport::scaledMs(timeoutMs));
  while (!done()) {
    if (Clock::now() >= end) return false;
    h.pump(50);
  }
  return true;
}

double threadCpuSeconds() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Every request of every device once (all fields 0), tags from first up;
// returns the number sent.
int sendEveryRequest(roverlink::host::RobotHost &h, uint8_t first) {
  uint8_t tag = first;
  int sent = 0;
  for (const RlDeviceInfo *dev : roverlink::devices()) {
    for (const RlMessageInfo &req : roverlink::requests(*dev)) {
      std::vector<RlNamedValue> values;
      for (const RlField &f : roverlink::fields(req)) values.push_back({f.name, 0});
      std::string err;
      EXPECT_GE(h.send(&req, tag++, values.data(), static_cast<int>(values.size()), &err), 0)
          << req.name << ": " << err;
      ++sent;
    }
  }
  return sent;
}

// A clock for the host's schedule that moves only when the test says.
struct FakeClock {
  std::atomic<int64_t> ms{1000000};
  std::function<Clock::time_point()> fn() {
    return [this] { return Clock::time_point(std::chrono::milliseconds(ms.load())); };
  }
};

// What a host records of a line that is pulled and, after a second, is back
// at the same name; `plugIn` makes the new line appear at the path.
struct Replug {
  std::vector<std::string> lost;
  std::vector<double> back;
  double idleSeconds = 0;     // real time the loop was left idle while the line was away
  double idleCpuSeconds = 0;  // the CPU it took meanwhile
};

// Runs the host, its schedule on a fake clock, through: a reply on the
// first line, a partial frame, the line pulled, a second of the host's
// clock (its scheduled reopens find nothing), a real idle spell, plugIn(),
// the return, then every request of every device and a report on the new
// line, all of which must arrive.
void pullAndPlugBack(const std::string &path, std::unique_ptr<sim::RobotSim> first,
                     const std::function<void()> &unplug,
                     const std::function<std::unique_ptr<sim::RobotSim>()> &plugIn, Replug *out) {
  FakeClock clock;
  roverlink::host::LineOptions o;
  o.path = path;
  o.quietAfter = 0;
  o.clock = clock.fn();
  std::string err;
  std::unique_ptr<roverlink::host::RobotHost> h = roverlink::host::RobotHost::open(o, {}, &err);
  ASSERT_TRUE(h) << err;
  HostRecorder rec;
  testsupport::recordMessages(*h, &rec);
  h->hooks().onLineLost = [out](const std::string &why) { out->lost.push_back(why); };
  h->hooks().onLineBack = [out](double s) { out->back.push_back(s); };

  const RlMessageInfo *status = rlFindRequest(RL_DEVICE_SYSTEM, "statusReq");
  ASSERT_NE(status, nullptr);
  ASSERT_EQ(h->send(status, 1, nullptr, 0, &err), 0) << err;
  ASSERT_TRUE(pumpUntil(*h, [&] { return rec.events.size() == 1; }));

  // A frame cut off by the pull: its start is on the line, its end never.
  const uint64_t readBefore = h->linkStats().bytesRead;
  first->sendRaw({0x1b, 0x02, 0x05, 0x09, 0x01});
  ASSERT_TRUE(pumpUntil(*h, [&] { return h->linkStats().bytesRead >= readBefore + 5; }));
  const uint64_t shortBefore = h->linkStats().refusedShort;
  first.reset();
  unplug();
  ASSERT_TRUE(pumpUntil(*h, [&] { return !out->lost.empty(); })) << "the loss was not seen";
  EXPECT_FALSE(h->lineUp());
  EXPECT_EQ(h->lineDownReason(), out->lost[0]);
  std::string why;
  EXPECT_EQ(h->send(status, 2, nullptr, 0, &why), -1);
  EXPECT_EQ(why, "controller line is down: " + out->lost[0]);

  // The adapter is out for a second of the host's clock, which passes in
  // steps: the reopens scheduled 100, 300 and 700 ms after the loss fall
  // due and find nothing at the path.
  const int64_t lostAt = clock.ms;
  for (int64_t since = 10; since <= 1000; since += 10) {
    clock.ms = lostAt + since;
    h->pump(0);
  }
  EXPECT_FALSE(h->lineUp());
  // Nothing is due until 1.5 s: left to itself the loop sleeps (a spinning
  // one would burn the whole spell).
  const double cpu0 = threadCpuSeconds();
  const auto wall0 = Clock::now();
  for (auto until = wall0 + std::chrono::milliseconds(200); Clock::now() < until;) h->pump(50);
  out->idleCpuSeconds = threadCpuSeconds() - cpu0;
  out->idleSeconds = std::chrono::duration<double>(Clock::now() - wall0).count();
  std::unique_ptr<sim::RobotSim> second = plugIn();
  ASSERT_TRUE(pumpUntil(*h, [&] { return !out->back.empty(); })) << "the line did not come back";
  EXPECT_TRUE(h->lineUp());
  EXPECT_EQ(h->lineDownReason(), "");
  EXPECT_EQ(h->linkStats().refusedShort, shortBefore + 1) << "the partial frame was not counted";
  EXPECT_EQ(h->counts().linesLost, 1u);
  EXPECT_EQ(h->counts().reconnects, 1u);

  rec.events.clear();
  int sent = sendEveryRequest(*h, 10);
  second->sendSystemReport(99);
  ASSERT_TRUE(second->waitRequests(static_cast<uint64_t>(sent), testsupport::scaledMs(10000)));
  std::vector<sim::Frame> got = second->requests();
  ASSERT_EQ(got.size(), static_cast<size_t>(sent));
  for (int i = 0; i < sent; ++i) EXPECT_EQ(got[static_cast<size_t>(i)].tag, 10 + i);
  ASSERT_TRUE(pumpUntil(*h, [&] { return rec.events.size() == static_cast<size_t>(sent) + 1; }))
      << rec.events.size() << " of " << sent + 1 << " messages arrived";
  // The partial frame did not swallow the first frame of the new line.
  EXPECT_EQ(h->linkStats().refusedShort, shortBefore + 1);
  EXPECT_EQ(h->counts().linesLost, 1u);
}

void expectOneLossAndReturn(const Replug &r) {
  ASSERT_EQ(r.lost.size(), 1u);
  EXPECT_EQ(r.lost[0].rfind("hung up", 0), 0u) << r.lost[0];
  ASSERT_EQ(r.back.size(), 1u);
  // Away for the second the host's clock moved; the path's return was
  // seen at once, before any further scheduled try.
  EXPECT_DOUBLE_EQ(r.back[0], 1.0);
  // The loop sleeps while the line is away: well under a tenth of a core
  // (about a thousandth is typical; the bound is for loaded machines).
  EXPECT_LT(r.idleCpuSeconds, 0.1 * r.idleSeconds)
      << r.idleCpuSeconds << " s of CPU in " << r.idleSeconds << " s";
  printf("cpu while the line was away: %.2f ms in %.2f s (%.3f %% of a core)\n",
         r.idleCpuSeconds * 1000, r.idleSeconds, 100 * r.idleCpuSeconds / r.idleSeconds);
}

TEST(HostRecovery, FollowsASymlinkRepointedWhileTheLineIsAway) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string link = dir.path() + "/usb-rover-controller";
  auto first = std::make_unique<sim::RobotSim>();
  pointLink(link, first->slavePath());
  Replug r;
  // udev removes a by-id link when its adapter goes, and makes it anew for
  // the next one (a stale link could meet another program's new line).
  pullAndPlugBack(
      link, std::move(first), [&] { unlink(link.c_str()); },
      [&] {
        auto next = std::make_unique<sim::RobotSim>();
        pointLink(link, next->slavePath());
        return next;
      },
      &r);
  expectOneLossAndReturn(r);
}

// Requests from another thread while the line goes and comes back: each
// is sent whole or refused with the reason, none goes to a closed
// descriptor, and the sanitizers see no race.
TEST(HostRecovery, SendsFromAnotherThreadWhileTheLineGoesAndComesBack) {
  TempDir dir;
  const std::string link = dir.path() + "/controller";
  auto first = std::make_unique<sim::RobotSim>();
  pointLink(link, first->slavePath());
  roverlink::host::LineOptions o;
  o.path = link;
  o.quietAfter = 0;
  std::string err;
  std::unique_ptr<roverlink::host::RobotHost> h = roverlink::host::RobotHost::open(o, {}, &err);
  ASSERT_TRUE(h) << err;
  int lost = 0, back = 0;
  h->hooks().onLineLost = [&](const std::string &) { ++lost; };
  h->hooks().onLineBack = [&](double) { ++back; };
  h->hooks().onMessage = [](const RlMessage &, const roverlink::host::Packet &) {};
  const RlMessageInfo *status = rlFindRequest(RL_DEVICE_SYSTEM, "statusReq");
  std::atomic<bool> done{false};
  std::atomic<int> sent{0}, refused{0};
  std::vector<std::string> reasons;
  std::thread sender([&] {
    while (!done) {
      std::string why;
      if (h->send(status, 7, nullptr, 0, &why) >= 0) {
        ++sent;
      } else {
        if (refused++ == 0) reasons.push_back(why);
      }
      usleep(2000);
    }
  });
  pumpUntil(*h, [&] { return sent > 20; });
  first.reset();
  unlink(link.c_str());
  EXPECT_TRUE(pumpUntil(*h, [&] { return lost == 1; }));
  pumpUntil(*h, [&] { return refused > 20; });
  auto second = std::make_unique<sim::RobotSim>();
  pointLink(link, second->slavePath());
  EXPECT_TRUE(pumpUntil(*h, [&] { return back == 1; }));
  EXPECT_TRUE(pumpUntil(*h, [&] { return second->counts().requests > 20; }));
  done = true;
  sender.join();
  EXPECT_EQ(lost, 1);
  EXPECT_EQ(back, 1);
  ASSERT_FALSE(reasons.empty());
  // The first refusal is the write that met the dead line, or the loop's
  // word that it is down.
  EXPECT_TRUE(reasons[0] == "controller line is down: hung up (end of file)" ||
              reasons[0] == "write to the controller line failed: Input/output error")
      << reasons[0];
}

// The same at a fixed device path, in a private mount namespace: the line
// is gone from the path while away, then a new pseudo-terminal is bound
// there.
TEST(HostRecovery, ReopensTheSameDevicePathWhenANewLineIsBoundThere) {
  SKIP_UNLESS_NAMESPACES();
  testsupport::Isolation iso;
  iso.privateMounts = true;
  iso.devices = {{"/dev/ttyUSB0", "/dev/null"}};
  ChildResult res = testsupport::runChild(
      [] {
        auto first = std::make_unique<sim::RobotSim>();
        ASSERT_EQ(testsupport::rebind("/dev/ttyUSB0", first->slavePath()), "");
        Replug r;
        pullAndPlugBack(
            "/dev/ttyUSB0", std::move(first),
            [] { EXPECT_EQ(testsupport::rebind("/dev/ttyUSB0", ""), ""); },
            [] {
              auto next = std::make_unique<sim::RobotSim>();
              EXPECT_EQ(testsupport::rebind("/dev/ttyUSB0", next->slavePath()), "");
              return next;
            },
            &r);
        expectOneLossAndReturn(r);
      },
      secs(60), iso);
  ASSERT_TRUE(res.exited && res.status == 0) << res.describe();
  printf("%s", res.out.c_str());
}

// A host on path whose schedule runs on clock; the loss and the return are
// recorded.
struct ClockedHost {
  std::unique_ptr<roverlink::host::RobotHost> h;
  HostRecorder rec;
  std::atomic<int> lost{0}, back{0};
  ClockedHost(const std::string &path, FakeClock &clock) {
    roverlink::host::LineOptions o;
    o.path = path;
    o.quietAfter = 0;
    o.clock = clock.fn();
    std::string err;
    h = roverlink::host::RobotHost::open(o, {}, &err);
    EXPECT_TRUE(h) << err;
    if (!h) return;
    testsupport::recordMessages(*h, &rec);
    h->hooks().onLineLost = [this](const std::string &) { ++lost; };
    h->hooks().onLineBack = [this](double) { ++back; };
  }
};

// The path's return is seen at once: with the schedule's clock standing
// still (no scheduled reopen ever falls due), the host reopens the line
// within milliseconds of the link's return, and the frames the controller
// sends from the moment the host has it open all arrive. (What a serial
// line receives before any program has it open, the kernel drops: the
// shorter the gap, the less is lost.)
TEST(HostRecovery, ReopensAsSoonAsThePathIsBackAndLosesNothingSentAfter) {
  TempDir dir;
  const std::string link = dir.path() + "/usb-rover-controller";
  auto first = std::make_unique<sim::RobotSim>();
  pointLink(link, first->slavePath());
  FakeClock clock;
  ClockedHost c(link, clock);
  ASSERT_TRUE(c.h);
  first.reset();
  unlink(link.c_str());
  ASSERT_TRUE(pumpUntil(*c.h, [&] { return c.lost == 1; }));
  // Away for a while in real time: the schedule does not bring it back.
  for (auto until = Clock::now() + std::chrono::milliseconds(300); Clock::now() < until;)
    c.h->pump(50);
  ASSERT_FALSE(c.h->lineUp());

  auto second = std::make_unique<sim::RobotSim>();
  constexpr int kReports = 50;
  Clock::time_point backAt;
  c.h->hooks().onLineBack = [&](double) {
    backAt = Clock::now();
    ++c.back;
    for (int i = 0; i < kReports; ++i) second->sendSystemReport(static_cast<uint8_t>(i));
  };
  const auto returned = Clock::now();
  pointLink(link, second->slavePath());
  ASSERT_TRUE(pumpUntil(*c.h, [&] { return c.back == 1; })) << "the return was not noticed";
  const double gapMs = std::chrono::duration<double, std::milli>(backAt - returned).count();
  ASSERT_TRUE(pumpUntil(*c.h, [&] { return c.rec.events.size() == kReports; }))
      << c.rec.events.size() << " of " << kReports << " reports after the return arrived";
  for (int i = 0; i < kReports; ++i)
    EXPECT_EQ(c.rec.events[static_cast<size_t>(i)].rfind("motion systemRpt tag=" + std::to_string(i) + " ", 0), 0u)
        << c.rec.events[static_cast<size_t>(i)];
  // Milliseconds are typical; the bound is far below the 2 s schedule.
  EXPECT_LT(gapMs, 1000.0 * testsupport::timeScale());
  printf("line back %.1f ms after its path returned\n", gapMs);
}

// When the path's directory cannot be watched (it went with the adapter,
// as /dev/serial/by-id does with the last one), the schedule alone brings
// the line back: 100 ms after the loss, then after twice the last pause.
TEST(HostRecovery, WithoutAWatchTheScheduleReopensAtItsTimes) {
  TempDir dir;
  const std::string byId = dir.path() + "/by-id";
  const std::string link = byId + "/usb-rover-controller";
  ASSERT_EQ(mkdir(byId.c_str(), 0700), 0);
  auto first = std::make_unique<sim::RobotSim>();
  pointLink(link, first->slavePath());
  FakeClock clock;
  ClockedHost c(link, clock);
  ASSERT_TRUE(c.h);
  first.reset();
  unlink(link.c_str());
  rmdir(byId.c_str());
  ASSERT_TRUE(pumpUntil(*c.h, [&] { return c.lost == 1; }));
  EXPECT_FALSE(c.h->lineGone());  // away, but its path may come back
  const int64_t lostAt = clock.ms;

  auto at = [&](int64_t sinceLossMs) {
    clock.ms = lostAt + sinceLossMs;
    for (int i = 0; i < 3; ++i) c.h->pump(0);
    return c.h->lineUp();
  };
  EXPECT_FALSE(at(99));
  EXPECT_FALSE(at(100));  // tried: nothing there; the next try is 200 ms on
  ASSERT_EQ(mkdir(byId.c_str(), 0700), 0);
  auto second = std::make_unique<sim::RobotSim>();
  pointLink(link, second->slavePath());
  EXPECT_FALSE(at(299));
  EXPECT_TRUE(at(300));
  EXPECT_EQ(c.back, 1);
  EXPECT_EQ(c.h->counts().reconnects, 1u);
}

// A host on line's own path with options o, the line hung up and the loop
// pumped until pump() says the line is gone for good (-1), at most 10 s:
// the loss hook's reasons, whether lineGone() says so, and what a further
// pump(300) returns and how long it took; then how long a pump(20000) after
// a wake() took.
struct EndOfLine {
  int result = 0;
  int next = 0;
  bool gone = false;  // lineGone() once pump() said -1
  double nextSeconds = 0;
  double wokenSeconds = 0;
  std::vector<std::string> lost;
  uint64_t reconnects = 0;
};
EndOfLine hangUpAndPump(std::unique_ptr<sim::RobotSim> line, roverlink::host::LineOptions o) {
  EndOfLine out;
  o.path = line->slavePath();
  o.quietAfter = 0;
  std::string err;
  std::unique_ptr<roverlink::host::RobotHost> h = roverlink::host::RobotHost::open(o, {}, &err);
  EXPECT_TRUE(h) << err;
  if (!h) return out;
  h->hooks().onLineLost = [&](const std::string &why) { out.lost.push_back(why); };
  line.reset();
  auto end = Clock::now() + secs(10);
  while ((out.result = h->pump(50)) >= 0 && Clock::now() < end) {
  }
  out.gone = h->lineGone();
  auto t0 = Clock::now();
  out.next = h->pump(300);
  out.nextSeconds = std::chrono::duration<double>(Clock::now() - t0).count();
  h->wake();
  t0 = Clock::now();
  h->pump(20000);
  out.wokenSeconds = std::chrono::duration<double>(Clock::now() - t0).count();
  out.reconnects = h->counts().reconnects;
  return out;
}

TEST(HostRecovery, WithoutRecoveryALostLineEndsThePump) {
  roverlink::host::LineOptions o;
  o.recover = false;
  EndOfLine e = hangUpAndPump(std::make_unique<sim::RobotSim>(), o);
  EXPECT_EQ(e.result, -1);
  EXPECT_EQ(e.next, -1);
  EXPECT_EQ(e.lost.size(), 1u);
  EXPECT_EQ(e.reconnects, 0u);
}

// A loop that pumps a line gone for good until it is told to stop (roverd's,
// for one) must sleep, not spin: each pump still waits its time on the wake
// descriptor, and a wake() ends that wait.
TEST(HostRecovery, PumpOnALineGoneForGoodWaitsItsTimeAndAWakeEndsIt) {
  struct Case {
    const char *name;
    bool recover;
  };
  for (const Case &c : {Case{"recovery off", false}, Case{"pseudo-terminal's own name", true}}) {
    SCOPED_TRACE(c.name);
    roverlink::host::LineOptions o;
    o.recover = c.recover;
    EndOfLine e = hangUpAndPump(std::make_unique<sim::RobotSim>(), o);
    EXPECT_TRUE(e.gone);
    EXPECT_EQ(e.next, -1);
    EXPECT_GE(e.nextSeconds, 0.25);
    EXPECT_LT(e.wokenSeconds, 10.0 * testsupport::timeScale());
  }
}

// A pseudo-terminal's own name is never reopened: its number goes to the
// next terminal made on the machine, which must not get motion commands.
TEST(HostRecovery, PseudoTerminalNameIsNotReopened) {
  auto line = std::make_unique<sim::RobotSim>();
  const std::string path = line->slavePath();
  EndOfLine e = hangUpAndPump(std::move(line), {});
  EXPECT_EQ(e.result, -1);
  ASSERT_EQ(e.lost.size(), 1u);
  EXPECT_EQ(e.lost[0], "hung up (end of file); not reopened: " + path +
                           " is a pseudo-terminal, which does not come back");
  EXPECT_EQ(e.reconnects, 0u);
}

TEST(HostRecovery, WakeEndsAPumpAtOnce) {
  sim::RobotSim line;
  roverlink::host::LineOptions o;
  o.path = line.slavePath();
  std::string err;
  std::unique_ptr<roverlink::host::RobotHost> h = roverlink::host::RobotHost::open(o, {}, &err);
  ASSERT_TRUE(h) << err;
  h->wake();
  auto t0 = Clock::now();
  EXPECT_EQ(h->pump(20000), 0);
  EXPECT_LT(std::chrono::duration<double>(Clock::now() - t0).count(),
            10.0 * testsupport::timeScale());
}

TEST(HostRecovery, OpeningNamesThePathAndTheReason) {
  TempDir dir;
  std::string err;
  struct {
    std::string path;
    std::string error;
  } cases[] = {
      {"/nonexistent/ttyUSB9", "cannot open /nonexistent/ttyUSB9: No such file or directory"},
      {dir.path(), "cannot open " + dir.path() + ": Is a directory"},
  };
  for (const auto &c : cases) {
    roverlink::host::LineOptions o;
    o.path = c.path;
    EXPECT_EQ(roverlink::host::RobotHost::open(o, {}, &err), nullptr);
    EXPECT_EQ(err, c.error);
  }
}

// --- the programs ------------------------------------------------------

// robothost's standard error with the seconds of "after N s" made fixed.
std::string withoutSeconds(const std::string &text) {
  return std::regex_replace(text, std::regex("after [0-9]+\\.[0-9] s"), "after N s");
}

TEST(RobothostLine, SessionLeaderSurvivesAHangUpAndGoesOnOnTheNewLine) {
  TempDir dir;
  const std::string link = dir.path() + "/controller";
  auto first = std::make_unique<sim::RobotSim>();
  pointLink(link, first->slavePath());
  testsupport::Isolation iso;
  iso.newSession = true;  // as a service manager starts it
  Child c = Child::exec({kRobothost, "--line", link, "--quiet-after", "0"}, iso);
  ASSERT_TRUE(c.waitForOut("<- system statusRpl", secs(20))) << c.outSoFar();
  first.reset();
  unlink(link.c_str());
  ASSERT_TRUE(c.waitForErr("controller line lost", secs(20))) << c.errSoFar();
  auto second = std::make_unique<sim::RobotSim>();
  pointLink(link, second->slavePath());
  ASSERT_TRUE(c.waitForErr("controller line back", secs(20))) << c.errSoFar();
  second->sendSystemReport(42);
  ASSERT_TRUE(c.waitForOut("<- motion systemRpt tag=42 ", secs(20)))
      << c.outSoFar();
  kill(c.pid(), SIGTERM);
  ChildResult r = c.wait(secs(20));
  ASSERT_TRUE(r.exited) << r.describe();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(withoutSeconds(r.err),
            "lib/bitport:72:setRpl() - retval=0 timeStamp=15\n"
            "robothost: controller line lost: hung up (end of file)\n"
            "robothost: controller line back after N s\n")
      << hexBytes(r.err);
  EXPECT_NE(r.out.find("; lost 1 times, back 1\nhost: "), std::string::npos) << r.out;
}

// While the line is away the host sleeps on its wake descriptor; a signal
// or the end of --duration still ends it at once, with its summary.
TEST(RobothostLine, EndsPromptlyWhileTheLineIsAway) {
  struct {
    const char *name;
    int signal;  // 0: --duration ends it
  } cases[] = {{"Ctrl-C", SIGINT}, {"SIGTERM", SIGTERM}, {"duration", 0}};
  for (const auto &k : cases) {
    TempDir dir;
    const std::string link = dir.path() + "/controller";
    auto line = std::make_unique<sim::RobotSim>();
    pointLink(link, line->slavePath());
    std::vector<std::string> argv = {kRobothost, "--line", link, "--quiet-after", "0"};
    if (k.signal == 0) argv.insert(argv.end(), {"--duration", "3"});
    Child c = Child::exec(argv);
    ASSERT_TRUE(c.waitForOut("<- system statusRpl", secs(20))) << k.name << c.outSoFar();
    line.reset();
    unlink(link.c_str());  // and it does not come back
    ASSERT_TRUE(c.waitForErr("controller line lost", secs(20))) << k.name << c.errSoFar();
    auto t0 = Clock::now();
    if (k.signal != 0) kill(c.pid(), k.signal);
    ChildResult r = c.wait(secs(20));
    double took = std::chrono::duration<double>(Clock::now() - t0).count();
    ASSERT_TRUE(r.exited) << k.name << "\n" << r.describe();
    EXPECT_EQ(r.status, 0) << k.name;
    EXPECT_LT(took, 5.0 * testsupport::timeScale()) << k.name;
    EXPECT_NE(r.out.find(lostOnceSummary()), std::string::npos)
        << k.name << "\n" << r.out;
  }
}

TEST(RobothostLine, WithoutRecoveryALostLineEndsItWithStatusOneAndItsSummary) {
  auto line = std::make_unique<sim::RobotSim>();
  Child c = Child::exec(
      {kRobothost, "--line", line->slavePath(), "--no-recover", "--quiet-after", "0"});
  ASSERT_TRUE(c.waitForOut("<- system statusRpl", secs(20))) << c.outSoFar();
  line.reset();
  ChildResult r = c.wait(secs(20));
  ASSERT_TRUE(r.exited) << r.describe();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "lib/bitport:72:setRpl() - retval=0 timeStamp=15\n"
            "robothost: controller line lost: hung up (end of file)\n")
      << hexBytes(r.err);
  EXPECT_NE(r.out.find(lostOnceSummary()), std::string::npos)
      << r.out;
}

TEST(RobothostLine, SecondOpenerIsRefusedWithTheLineNamed) {
  sim::RobotSim line;
  Child first = Child::exec({kRobothost, "--line", line.slavePath(), "--quiet-after", "0"});
  // Its requests all sent and the last answered, so that the count below
  // is the first opener's whole and only traffic.
  ASSERT_TRUE(first.waitForOut("<- system statusRpl", secs(20))) << first.outSoFar();
  ChildResult second =
      Child::exec({kRobothost, "--line", line.slavePath()}).wait(secs(20));
  ASSERT_TRUE(second.exited) << second.describe();
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.out, "");
  EXPECT_EQ(second.err, "robothost: cannot open " + line.slavePath() +
                            ": in use by another program\n");
  ChildResult trace =
      Child::exec({kPkttrace, "--line", line.slavePath(), "--seconds", "5"}).wait(secs(20));
  ASSERT_TRUE(trace.exited) << trace.describe();
  EXPECT_EQ(trace.status, 1);
  EXPECT_EQ(trace.out, "");
  EXPECT_EQ(trace.err, "pkttrace: cannot open " + line.slavePath() + ": in use by another program\n");
  kill(first.pid(), SIGTERM);
  ChildResult r = first.wait(secs(20));
  EXPECT_TRUE(r.exited && r.status == 0) << r.describe();
  EXPECT_EQ(line.counts().requests, requestsInTheDescription()) << "the refused opener sent something";
}

// A line whose far end takes nothing: the output buffer is full and stays
// full.
void fillOutput(const std::string &slave) {
  int fd = open(slave.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << strerror(errno);
  char block[4096] = {};
  // The kernel moves bytes on to the master's reading side a little later
  // and makes room again: write until a pause brings no more room.
  for (;;) {
    ssize_t round = 0, n;
    while ((n = write(fd, block, sizeof block)) > 0) round += n;
    if (round == 0) break;
    usleep(50000);
  }
  close(fd);
}

TEST(RobothostLine, StalledLineNeverKeepsItFromEnding) {
  struct {
    const char *name;
    int signal;  // 0: none, the duration ends it
    std::vector<std::string> args;
  } cases[] = {
      {"Ctrl-C", SIGINT, {}},
      {"SIGTERM", SIGTERM, {}},
      {"duration", 0, {"--duration", "1"}},
  };
  for (const auto &k : cases) {
    sim::Pty line;  // nobody reads the master
    fillOutput(line.slavePath());
    std::vector<std::string> argv = {kRobothost, "--line", line.slavePath(), "--quiet-after", "0",
                                     "--write-timeout", "500"};
    argv.insert(argv.end(), k.args.begin(), k.args.end());
    auto t0 = Clock::now();
    Child c = Child::exec(argv);
    ASSERT_TRUE(c.waitForOut("not sent: the controller line took nothing for 500 ms",
                             secs(20)))
        << k.name << "\n" << c.outSoFar();
    if (k.signal != 0) kill(c.pid(), k.signal);
    ChildResult r = c.wait(secs(30));
    double took = std::chrono::duration<double>(Clock::now() - t0).count();
    ASSERT_TRUE(r.exited) << k.name << "\n" << r.describe();
    EXPECT_EQ(r.status, 0) << k.name;
    // Seventeen writes of half a second each would take 8.5 s.
    EXPECT_LT(took, 6.0 * testsupport::timeScale()) << k.name;
    EXPECT_NE(r.out.find("\nlink: "), std::string::npos) << k.name << "\n" << r.out;
    EXPECT_NE(r.out.find(" write failures ("), std::string::npos) << k.name;
  }
}

// --- pkttrace on a line that hangs up ----------------------------------

TEST(PkttraceLine, HangUpEndsTheTraceWithALineSayingSoAndTheCounters) {
  for (bool ownSession : {false, true}) {
    auto line = std::make_unique<sim::RobotSim>();
    testsupport::Isolation iso;
    iso.newSession = ownSession;
    Child c = Child::exec({kPkttrace, "--motion", "1", "--line", line->slavePath()}, iso);
    ASSERT_TRUE(c.waitForErr("pkttrace: listening on", secs(20)));
    line->sendSystemReport(3);
    ASSERT_TRUE(c.waitForOut(" motion systemRpt tag=3 ", secs(20)))
        << c.outSoFar();
    std::string path = line->slavePath();
    line.reset();
    ChildResult r = c.wait(secs(20));
    ASSERT_TRUE(r.exited) << "own session " << ownSession << "\n" << r.describe();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "pkttrace: listening on " + path + " at 115200 baud\npkttrace: " + path +
                         ": line lost: hung up\n")
        << hexBytes(r.err);
    EXPECT_NE(r.out.find("\ncounters bytesRead=34 packetsAccepted=1 "), std::string::npos)
        << r.out;
  }
}

}  // namespace
