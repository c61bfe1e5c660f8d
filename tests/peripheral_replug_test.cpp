// The camera and the command-byte device unplugged and plugged back, on a
// real line: inside a private mount namespace, pseudo-terminals stand at the
// fixed paths /dev/ttyS3 and /dev/ttyS2; both are closed and taken away, and
// a second later new ones stand at the same paths. Also on real lines: a
// second start, and a path that is a link re-pointed while the line is away.
#include <dirent.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "beacon.h"
#include "beaconsim.h"
#include "camhead.h"
#include "camsim.h"
#include "serial.h"
#include "support/capture.h"
#include "support/devns.h"
#include "support/kept.h"
#include "support/linebind.h"
#include "support/timescale.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kInit1 = "FF 30 30 00 90 30 EF";
const std::string kInit2 = "FF 30 30 00 A5 33 EF";
const std::string kQuery = "FF 30 30 00 63 EF";

std::string hex(const std::vector<uint8_t> &v) {
  return testsupport::hexBytes(std::string(v.begin(), v.end()));
}

bool eventually(const std::function<bool()> &cond, std::chrono::milliseconds timeout) {
  auto end = Clock::now() + timeout * static_cast<int>(testsupport::timeScale());
  while (!cond()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

PTZStats cameraStats() {
  PTZStats s;
  statsPTZ(&s);
  return s;
}

HBStats linkStats() {
  HBStats s;
  statsHB(&s);
  return s;
}

double cpuSeconds() {
  struct rusage u;
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

std::vector<std::string> linesStartingWith(const std::string &text, const std::string &prefix) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(prefix, 0) == 0) out.push_back(line);
  }
  return out;
}

// "back after 1.3 s" becomes "back after N s", after checking that the
// time is one a reconnect after a gap of about a second can take.
std::string withoutAwayTime(const std::string &line) {
  static const std::regex back("^(.* back after )([0-9]+\\.[0-9]) s$");
  std::smatch m;
  if (!std::regex_match(line, m, back)) return line;
  double s = std::stod(m[2]);
  if (s < 0.9 || s > 10.0 * testsupport::timeScale()) return line + " (implausible)";
  return m[1].str() + "N s";
}

// Descriptors of this process open on path.
int descriptorsOn(const std::string &path) {
  int n = 0;
  DIR *d = opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  while (struct dirent *e = readdir(d)) {
    char target[PATH_MAX];
    std::string link = std::string("/proc/self/fd/") + e->d_name;
    ssize_t len = readlink(link.c_str(), target, sizeof target - 1);
    if (len > 0 && std::string(target, static_cast<size_t>(len)) == path) ++n;
  }
  closedir(d);
  return n;
}

TEST(PeripheralReplug, BothLinesComeBackAtTheirFixedPathsAndEveryLaterCommandArrives) {
  SKIP_UNLESS_NAMESPACES();
  testsupport::ChildResult r = testsupport::runChild(
      [] {
        ASSERT_EQ(testsupport::allowNewPtys(), "");
        auto cam = std::make_unique<sim::CamSim>(2000);
        auto dev = std::make_unique<sim::BeaconRecorder>();
        ASSERT_EQ(testsupport::plugLine(cam->slavePath(), "/dev/ttyS3"), "");
        ASSERT_EQ(testsupport::plugLine(dev->slavePath(), "/dev/ttyS2"), "");
        EXPECT_EQ(startPTZ(), 0);
        EXPECT_EQ(startHB(), 0);
        setCmd('a');
        ASSERT_EQ(waitHB(5000), 1);
        ASSERT_TRUE(dev->waitForBytes(1, 5s));
        setPanTilt(100, 1671);
        ASSERT_EQ(waitPTZ(5000), 1);
        ASSERT_TRUE(eventually([] { return donePTZ() == 1; }, 10s));

        // Both adapters pulled: the paths go, then the far ends close.
        ASSERT_EQ(testsupport::pullLine("/dev/ttyS3"), "");
        ASSERT_EQ(testsupport::pullLine("/dev/ttyS2"), "");
        cam.reset();
        dev.reset();
        ASSERT_TRUE(eventually(
            [] { return cameraStats().line == PTZ_LINE_LOST && linkStats().line == HB_LINE_LOST; },
            5s));
        EXPECT_EQ(donePTZ(), 0) << "no position while the camera is away";
        setCmd('g');  // waits while the line is away
        double cpu0 = cpuSeconds();
        auto t0 = Clock::now();
        std::this_thread::sleep_for(1s);
        double gap = std::chrono::duration<double>(Clock::now() - t0).count();
        double cpuShare = (cpuSeconds() - cpu0) / gap;
        EXPECT_LT(cpuShare, 0.05) << "CPU while both lines are away, share of one core";
        printf("cpu share while away: %.4f\n", cpuShare);
        EXPECT_EQ(readyHB(), 0);

        // Plugged back at the same paths: new lines.
        cam = std::make_unique<sim::CamSim>(2000);
        dev = std::make_unique<sim::BeaconRecorder>();
        ASSERT_EQ(testsupport::plugLine(cam->slavePath(), "/dev/ttyS3"), "");
        ASSERT_EQ(testsupport::plugLine(dev->slavePath(), "/dev/ttyS2"), "");
        ASSERT_TRUE(eventually(
            [] { return cameraStats().reconnects == 1 && linkStats().reconnects == 1; }, 10s));
        ASSERT_EQ(waitHB(5000), 1);
        for (char c : std::string("xyz")) {
          setCmd(c);
          ASSERT_EQ(waitHB(5000), 1) << c;
        }
        ASSERT_TRUE(dev->waitForBytes(4, 5s));
        EXPECT_EQ(dev->bytes(), "gxyz");

        ASSERT_TRUE(cam->waitForFrames(3, 5000));
        setPanTilt(-100, 1471);
        ASSERT_EQ(waitPTZ(5000), 1);
        homePTZ();
        ASSERT_EQ(waitPTZ(5000), 1);
        ASSERT_TRUE(eventually(
            [&] {
              for (const sim::CamFrame &f : cam->frames())
                if (hex(f.bytes) == "FF 30 30 00 57 EF") return true;
              return false;
            },
            5s));
        std::vector<std::string> got;
        for (const sim::CamFrame &f : cam->frames()) {
          if (hex(f.bytes) != kQuery) got.push_back(hex(f.bytes));
        }
        EXPECT_EQ(got, (std::vector<std::string>{kInit1, kInit2,
                                                 "FF 30 30 00 62 38 30 33 32 37 46 43 45 EF",
                                                 "FF 30 30 00 57 EF"}));
        ASSERT_TRUE(eventually([] { return cameraStats().havePosition == 1; }, 5s));
        PTZStats cs = cameraStats();
        EXPECT_EQ(cs.line, PTZ_LINE_UP);
        EXPECT_EQ(cs.linesLost, 1u);
        HBStats ls = linkStats();
        EXPECT_EQ(ls.sent, 5u);
        EXPECT_EQ(ls.linesLost, 1u);
        EXPECT_EQ(descriptorsOn("/dev/ttyS3"), 1) << "the dead line's descriptor is closed";
        EXPECT_EQ(descriptorsOn("/dev/ttyS2"), 1);
        cam.release();  // kept until the child ends: the lines stay up
        dev.release();
      },
      120s, testsupport::replugIsolation({"/dev/ttyS3", "/dev/ttyS2"}));
  ASSERT_EQ(r.setupError, "");
  ASSERT_TRUE(r.exited && r.status == 0) << r.describe();
  printf("%s", r.out.c_str());  // the CPU figure

  // Each cause once, the failed reopen once, the return once.
  std::vector<std::string> camera = linesStartingWith(r.err, "camera line");
  ASSERT_EQ(camera.size(), 3u) << r.err;
  EXPECT_TRUE(camera[0] == "camera line /dev/ttyS3 lost: hung up" ||
              camera[0] == "camera line /dev/ttyS3 lost: write failed: Input/output error")
      << camera[0];
  EXPECT_EQ(camera[1],
            "camera line /dev/ttyS3 not reopened: No such file or directory; trying again");
  EXPECT_EQ(withoutAwayTime(camera[2]), "camera line /dev/ttyS3 back after N s");
  std::vector<std::string> link = linesStartingWith(r.err, "command-byte line");
  EXPECT_EQ(link.size(), 3u) << r.err;
  if (link.size() == 3) {
    EXPECT_EQ(link[0], "command-byte line /dev/ttyS2 lost: hung up");
    EXPECT_EQ(link[1],
              "command-byte line /dev/ttyS2 not reopened: No such file or directory; trying again");
    EXPECT_EQ(withoutAwayTime(link[2]), "command-byte line /dev/ttyS2 back after N s");
  }
  EXPECT_EQ(linesStartingWith(r.err, "Sending"),
            (std::vector<std::string>{"Sending a.", "Sending g.", "Sending x.", "Sending y.",
                                      "Sending z."}));
  EXPECT_EQ(linesStartingWith(r.err, "PTZ error"), std::vector<std::string>{}) << r.err;
  size_t total = camera.size() + link.size() + 5;
  EXPECT_EQ(linesStartingWith(r.err, "").size(), total) << r.err;
}

// Concurrent and repeated starts on a real line: one watcher (the camera
// sees the initialisation frames once), one descriptor on the line.
TEST(PeripheralStart, RepeatedStartsOpenOneLineAndStartOneWatcher) {
  testsupport::ChildResult r = testsupport::runChild(
      [] {
        auto &cam = testsupport::keptUntilExit<sim::CamSim>(2000);
        auto &dev = testsupport::keptUntilExit<sim::BeaconRecorder>();
        std::vector<std::thread> starters;
        for (int i = 0; i < 4; ++i) {
          starters.emplace_back([&] {
            EXPECT_EQ(startPTZOn(cam.slavePath().c_str()), 0);
            EXPECT_EQ(startHBOn(dev.slavePath().c_str()), 0);
          });
        }
        for (std::thread &t : starters) t.join();
        EXPECT_EQ(startPTZ(), 0);  // the fixed path: nothing is opened
        EXPECT_EQ(startHB(), 0);
        ASSERT_TRUE(cam.waitForFrames(6, 10000));
        std::vector<sim::CamFrame> f = cam.frames();
        EXPECT_EQ(hex(f[0].bytes), kInit1);
        EXPECT_EQ(hex(f[1].bytes), kInit2);
        for (size_t i = 2; i < f.size(); ++i) EXPECT_EQ(hex(f[i].bytes), kQuery) << i;
        // Ours and the one the simulated line holds.
        EXPECT_EQ(descriptorsOn(cam.slavePath()), 2);
        EXPECT_EQ(descriptorsOn(dev.slavePath()), 2);
        setCmd('o');
        ASSERT_EQ(waitHB(5000), 1);
        ASSERT_TRUE(dev.waitForBytes(1, 5s));
        EXPECT_FALSE(dev.waitForBytes(2, 300ms)) << "a second watcher sent it again";
      },
      60s);
  ASSERT_TRUE(r.exited && r.status == 0) << r.describe();
  EXPECT_EQ(r.err, "Sending o.\n");
}

// Recovery reopens the path it was given: a link (as /dev/serial/by-id/
// names are) re-pointed at the new line while the old one is away.
TEST(PeripheralReplug, ALinkRePointedWhileTheLineIsAwayIsFollowed) {
  char dir[] = "/tmp/replugXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string name = std::string(dir) + "/by-id-beacon";
  testsupport::ChildResult r = testsupport::runChild(
      [&] {
        auto dev = std::make_unique<sim::BeaconRecorder>();
        ASSERT_EQ(symlink(dev->slavePath().c_str(), name.c_str()), 0);
        startHBOn(name.c_str());
        setCmd('1');
        ASSERT_EQ(waitHB(5000), 1);
        unlink(name.c_str());
        dev.reset();
        ASSERT_TRUE(eventually([] { return linkStats().line == HB_LINE_LOST; }, 5s));
        setCmd('2');
        // Long enough for the first try (200 ms after the loss) to fail.
        std::this_thread::sleep_for(600ms);
        dev = std::make_unique<sim::BeaconRecorder>();
        ASSERT_EQ(symlink(dev->slavePath().c_str(), name.c_str()), 0);
        ASSERT_EQ(waitHB(10000), 1);
        ASSERT_TRUE(dev->waitForBytes(1, 5s));
        EXPECT_EQ(dev->bytes(), "2");
        dev.release();  // kept until the child ends: the line stays up
      },
      60s);
  unlink(name.c_str());
  rmdir(dir);
  ASSERT_TRUE(r.exited && r.status == 0) << r.describe();
  std::vector<std::string> link = linesStartingWith(r.err, "command-byte line");
  ASSERT_EQ(link.size(), 3u) << r.err;
  EXPECT_EQ(link[0], "command-byte line " + name + " lost: hung up");
  EXPECT_EQ(link[1],
            "command-byte line " + name + " not reopened: No such file or directory; trying again");
}

// The line that comes back at the path is held by another program: the
// reopen is refused (said once), and taken once the other lets go; nothing
// of ours reaches the line while the other holds it.
TEST(PeripheralReplug, ALineClaimedByAnotherProgramIsTakenOnceItIsLetGo) {
  char dir[] = "/tmp/replugXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string name = std::string(dir) + "/camera";
  testsupport::ChildResult r = testsupport::runChild(
      [&] {
        auto cam = std::make_unique<sim::CamSim>(2000);
        ASSERT_EQ(symlink(cam->slavePath().c_str(), name.c_str()), 0);
        startPTZOn(name.c_str());
        unlink(name.c_str());
        cam.reset();
        ASSERT_TRUE(eventually([] { return cameraStats().line == PTZ_LINE_LOST; }, 5s));
        cam = std::make_unique<sim::CamSim>(2000);
        int other = openSerialLine(cam->slavePath().c_str(), 9600, nullptr, 0);
        ASSERT_GE(other, 0);
        ASSERT_EQ(symlink(cam->slavePath().c_str(), name.c_str()), 0);
        std::this_thread::sleep_for(1500ms);  // several tries, all refused
        EXPECT_EQ(cameraStats().line, PTZ_LINE_LOST);
        EXPECT_EQ(cam->frames().size(), 0u);
        close(other);
        ASSERT_TRUE(eventually([] { return cameraStats().line == PTZ_LINE_UP; }, 10s));
        ASSERT_TRUE(cam->waitForFrames(3, 5000));
        EXPECT_EQ(hex(cam->frames()[0].bytes), kInit1);
        EXPECT_EQ(hex(cam->frames()[1].bytes), kInit2);
        cam.release();  // kept until the child ends: the line stays up
      },
      60s);
  unlink(name.c_str());
  rmdir(dir);
  ASSERT_TRUE(r.exited && r.status == 0) << r.describe();
  std::vector<std::string> camera = linesStartingWith(r.err, "camera line");
  ASSERT_GE(camera.size(), 3u) << r.err;
  // No file at the path first, unless the first try came after the new
  // link; then the claim, said once however many tries it refused.
  std::vector<std::string> refusals(camera.begin() + 1, camera.end() - 1);
  std::string busy = "camera line " + name + " not reopened: Device or resource busy; trying again";
  std::string absent =
      "camera line " + name + " not reopened: No such file or directory; trying again";
  EXPECT_TRUE(refusals == std::vector<std::string>{busy} ||
              refusals == (std::vector<std::string>{absent, busy}))
      << r.err;
}

// A host started by a service manager leads its own session. Its lines
// never become its controlling terminal, neither at the start nor when they
// are reopened, so their hang-ups do not end it with SIGHUP.
TEST(PeripheralReplug, ASessionLeaderSurvivesItsLinesHangingUpBeforeAndAfterAReopen) {
  char dir[] = "/tmp/replugXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string camName = std::string(dir) + "/camera";
  std::string devName = std::string(dir) + "/beacon";
  testsupport::ChildResult r = testsupport::runChild(
      [&] {
        ASSERT_GE(setsid(), 0);
        auto cam = std::make_unique<sim::CamSim>(2000);
        auto dev = std::make_unique<sim::BeaconRecorder>();
        ASSERT_EQ(symlink(cam->slavePath().c_str(), camName.c_str()), 0);
        ASSERT_EQ(symlink(dev->slavePath().c_str(), devName.c_str()), 0);
        startPTZOn(camName.c_str());
        startHBOn(devName.c_str());
        for (int round = 0; round < 2; ++round) {
          // Hang up both; then new lines at the names, reopened.
          unlink(camName.c_str());
          unlink(devName.c_str());
          cam.reset();
          dev.reset();
          ASSERT_TRUE(eventually(
              [] {
                return cameraStats().line == PTZ_LINE_LOST && linkStats().line == HB_LINE_LOST;
              },
              5s))
              << "round " << round;
          cam = std::make_unique<sim::CamSim>(2000);
          dev = std::make_unique<sim::BeaconRecorder>();
          ASSERT_EQ(symlink(cam->slavePath().c_str(), camName.c_str()), 0);
          ASSERT_EQ(symlink(dev->slavePath().c_str(), devName.c_str()), 0);
          uint64_t want = static_cast<uint64_t>(round) + 1;
          ASSERT_TRUE(eventually(
              [&] { return cameraStats().reconnects == want && linkStats().reconnects == want; },
              10s))
              << "round " << round;
        }
        cam.release();  // kept until the child ends: the lines stay up
        dev.release();
      },
      60s);
  unlink(camName.c_str());
  unlink(devName.c_str());
  rmdir(dir);
  EXPECT_EQ(r.signal, 0) << r.describe();
  EXPECT_TRUE(r.exited && r.status == 0) << r.describe();
}

}  // namespace
