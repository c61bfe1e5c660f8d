// demo: the whole system on simulated hardware. A simulated base controller,
// pan-tilt camera and command-byte device run on pseudo-terminals; the
// example host drives them through the library exactly as it would drive a
// robot: every request of the five device clients with its decoded reply,
// the reports, the camera moved and sent home, two command bytes, and the
// robot state printed with the console readout. Exit status 0 only when
// everything expected arrived.
#include <stdio.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "beacon.h"
#include "beaconsim.h"
#include "camhead.h"
#include "camsim.h"
#include "cli.h"
#include "demo_record.h"
#include "messages.h"
#include "readout.h"
#include "requests.h"
#include "robot_host.h"
#include "robotsim.h"

namespace {

using Clock = std::chrono::steady_clock;
using demo::Demo;

// Bounds two waits in exchange(), one for the controller and one for the reply, so a silent
// request can hold the demo for about 6 seconds.
constexpr int kReplyWaitMs = 3000;

double secondsSince(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// Runs the read loop until `done` holds or timeoutMs passes.
bool pumpUntil(roverlink::host::RobotHost &h, int timeoutMs, const std::function<bool()> &done) {
  auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
  // The condition is tested before the clock, so something that already holds succeeds even with
  // no time left, and what the last pump brought in still counts.
  while (!done()) {
    if (Clock::now() >= end) return false;
    // Short slices let the condition and the deadline be looked at again about every 20 ms; the
    // deadline can be overrun by about one slice.
    h.pump(20);
  }
  return true;
}

// Waits for one more packet of (dev, opcode); notes it when none came.
bool await(roverlink::host::RobotHost &h, Demo &d, RlDevice dev, int opcode, const std::string &what) {
  // Remembers the count so that an earlier packet of the same kind does not satisfy the wait.
  // Callers must not pump between causing the packet and calling this, or it would be counted too
  // soon and missed here.
  int before = d.arrived[{dev, opcode}];
  if (pumpUntil(h, kReplyWaitMs, [&] { return d.arrived[{dev, opcode}] > before; })) return true;
  printf("   !! nothing came back for %s within %d ms\n", what.c_str(), kReplyWaitMs);
  d.missing.push_back(what);
  return false;
}

std::string frameHex(const std::vector<uint8_t> &bytes) {
  std::string s;
  char b[4];
  for (uint8_t c : bytes) {
    // The separator depends on whether anything has been written yet: bytes 0x01 and 0xA5 give "01
    // A5".
    snprintf(b, sizeof b, s.empty() ? "%02X" : " %02X", c);
    s += b;
  }
  return s;
}

// The values the demo's requests go out with; a field not named is 0.
const std::map<std::string, examples::FieldValues> kValues[RL_DEVICE_COUNT] = {
    // motion
    {{"setDirReq", {{"first", 2}, {"v1", 1200}, {"v2", -340}, {"v3", 90}, {"last", 9}}},
     {"setPosReq", {{"first", 1}, {"v1", 10}, {"v2", 20}, {"v3", 30}, {"v4", 40}}},
     {"setSystemRptReq", {{"first", 1000}}}},
    {},  // joystick
    {},  // sonar: updateReq 0 asks for every sonar
    // dio
    {{"setReq", {{"b0", 0x01}, {"b1", 0x00}, {"b2", 0xA5}, {"b3", 0x3C}}}},
    {},  // system
};

// Sends one request, shows what the controller got, waits for the reply
// (the message of the same opcode).
void exchange(roverlink::host::RobotHost &h, Demo &d, sim::RobotSim &robotSim, int *sent,
              const RlMessageInfo &req) {
  const RlDeviceInfo *dev = rlDeviceInfo(req.device);
  // The table is indexed by device number, so its rows must stay in the order of the RlDevice
  // values.
  auto given = kValues[req.device].find(req.name);
  // The last tag is kept in d rather than here, so numbering runs on across all calls, including
  // the two repeated requests.
  uint8_t tag = ++d.lastTag;
  examples::FilledRequest r = examples::fill(
      req, tag, given == kValues[req.device].end() ? examples::FieldValues{} : given->second);
  std::string label = roverlink::format(r.shown);
  printf("-> %s\n", label.c_str());
  std::string err;
  if (h.send(&req, tag, r.values.data(), static_cast<int>(r.values.size()), &err) < 0) {
    printf("   !! not sent: %s\n", err.c_str());
    // Returns before sent is raised, so sent counts just the requests that went out and still fits
    // the simulator's list.
    d.missing.push_back("sending " + label);
    return;
  }
  ++*sent;
  // What went over the line, as the controller decoded it.
  if (robotSim.waitRequests(static_cast<uint64_t>(*sent), kReplyWaitMs)) {
    sim::Frame f = robotSim.requests()[static_cast<size_t>(*sent - 1)];
    printf("   controller got address=%u tag=%u opcode=%u payload=[%s]\n", f.address, f.tag,
           f.opcode, frameHex(f.payload).c_str());
  }
  await(h, d, req.device, req.opcode, std::string(dev->name) + " " + req.name);
}

void controllerPart(roverlink::host::RobotHost &h, Demo &d, sim::RobotSim &robotSim, int *sent) {
  printf("\n== requests: each one sent, then its reply decoded by the library\n");
  for (const RlDeviceInfo *dev : roverlink::devices()) {
    for (const RlMessageInfo &req : roverlink::requests(*dev)) exchange(h, d, robotSim, sent, req);
  }
  printf("\n== read back, now that the direction and the digital outputs are set\n");
  // These two repeat requests from the loop above, where a read may have gone out before the set
  // that changes its answer. Both names must exist in the description, since the result is
  // dereferenced directly.
  exchange(h, d, robotSim, sent, *rlFindRequest(RL_DEVICE_MOTION, "getTargetReq"));
  exchange(h, d, robotSim, sent, *rlFindRequest(RL_DEVICE_DIO, "updateReq"));

  printf("\n== reports: sent by the controller on its own\n");
  robotSim.sendSystemReport(0);
  // The controller is told to send each report and its arrival is awaited before the next, so a
  // missing one is listed by its own name. The number is the report's opcode.
  await(h, d, RL_DEVICE_MOTION, 33, "the system report");
  robotSim.sendSonarReport(0);
  await(h, d, RL_DEVICE_SONAR, 2, "the sonar report");
  robotSim.sendDioReport(0);
  await(h, d, RL_DEVICE_DIO, 1, "the digital I/O report");
  robotSim.sendDioUpdateReport(0);
  await(h, d, RL_DEVICE_DIO, 3, "the digital I/O update report");

  printf("\n== line trouble: the simulator spoils one frame and puts a stray byte on the line\n");
  // The check below uses the difference from this value, so frames refused earlier in the run are
  // not blamed on this step.
  uint64_t before = h.counts().refused;
  // Has to come before the sonar report, which is the frame it spoils. That report is not awaited;
  // the system report sent last shows that the link found the next good frame after the trouble.
  robotSim.corruptNext(1);
  robotSim.sendSonarReport(0);
  robotSim.sendRaw({0x2a});
  robotSim.sendSystemReport(0);
  await(h, d, RL_DEVICE_MOTION, 33, "the system report after the spoilt frame");
  // Gives the stray byte up to half a second more. The result is not looked at because the exact
  // counts are checked below.
  pumpUntil(h, 500, [&] { return d.rawBytes > 0; });
  uint64_t refused = h.counts().refused - before;
  printf(
      "   the link refused %llu frame(s) and passed %d raw byte(s) on; the next frame came\n"
      "   through intact\n",
      static_cast<unsigned long long>(refused), d.rawBytes);
  if (refused != 1) d.missing.push_back("the refusal of the spoilt frame");
  // Exactly one byte is expected: none means it was lost, and more would mean that parts of the
  // spoilt frame came through as raw bytes or were joined by others.
  if (d.rawBytes != 1) d.missing.push_back("the stray byte");
}

// Prints the position the camera client holds, in thousandths of a radian.
void showPTZ(const char *when) {
  int pt[2];
  getPTZ(pt);
  printf("   %s getPTZ: pan %d tilt %d, donePTZ %d\n", when, pt[0], pt[1], donePTZ());
}

void cameraPart(sim::CamSim &cam, Demo &d) {
  printf("\n== pan-tilt camera on %s\n", cam.slavePath().c_str());
  auto t0 = Clock::now();
  startPTZOn(cam.slavePath().c_str());
  printf("-> startPTZ: returned after %.2f s; the camera received:\n", secondsSince(t0));
  // The result is not needed here: the frames are fetched afterwards, at most two are printed, and
  // a shortage is recorded by the size check.
  cam.waitForFrames(2, 2000);
  std::vector<sim::CamFrame> frames = cam.frames();
  for (size_t i = 0; i < frames.size() && i < 2; ++i) {
    printf("   %s\n", frameHex(frames[i].bytes).c_str());
  }
  if (frames.size() < 2) d.missing.push_back("the two initialisation frames");

  // The targets in this text are written out by hand, so they must be changed along with the
  // arguments of the call below.
  printf("-> setPanTilt(1000, 3000): targets pan -500 tilt 714 in camera units\n");
  setPanTilt(1000, 3000);
  auto t1 = Clock::now();
  auto lastShown = t1;
  // Nothing is pumped here: the loop just sleeps, asks the camera client for its state every 20
  // ms, prints the position about every half second and gives up after 10 seconds.
  while (!donePTZ() && secondsSince(t1) < 10) {
    usleep(20000);
    if (secondsSince(lastShown) >= 0.5) {
      showPTZ("moving:");
      lastShown = Clock::now();
    }
  }
  if (donePTZ()) {
    printf("   donePTZ after %.1f s\n", secondsSince(t1));
    showPTZ("there:");
  } else {
    d.missing.push_back("the camera reaching its target");
  }

  printf("-> homePTZ\n");
  homePTZ();
  auto t2 = Clock::now();
  // Starts away from 0, 0 so that the home position can come from getPTZ() alone and not from the
  // initial values.
  int pt[2] = {1, 1};
  while (secondsSince(t2) < 10) {
    usleep(20000);
    getPTZ(pt);
    if (readyPTZ() && pt[0] == 0 && pt[1] == 0) break;
  }
  if (pt[0] == 0 && pt[1] == 0) {
    printf("   home after %.1f s (donePTZ is 0 again: the targets are still those of setPanTilt)\n",
           secondsSince(t2));
    showPTZ("home:");
  } else {
    d.missing.push_back("the camera back at home");
  }
}

void beaconPart(sim::BeaconRecorder &rec, Demo &d) {
  printf("\n== command-byte device on %s\n", rec.slavePath().c_str());
  startHBOn(rec.slavePath().c_str());
  // Running total over both commands, because the recorder keeps earlier bytes: 'r' waits for 1
  // byte and reads entry 0, 'd' waits for 2 and reads entry 1.
  size_t n = 0;
  for (char cmd : {'r', 'd'}) {
    // The wait for readiness lasts at most 2 seconds; after that the command goes out anyway and
    // the check on arrivals records the outcome.
    auto t = Clock::now();
    while (!readyHB() && secondsSince(t) < 2) usleep(1000);
    printf("-> setCmd('%c')\n", cmd);
    auto t0 = Clock::now();
    setCmd(cmd);
    if (rec.waitForBytes(++n, std::chrono::milliseconds(2000))) {
      unsigned char b = rec.arrivals()[n - 1].byte;
      printf("   <- the device received 0x%02X after %.0f ms\n", b, 1000 * secondsSince(t0));
      // char may be signed, so the command is converted to compare as the same unsigned byte value
      // that was received.
      if (b != static_cast<unsigned char>(cmd)) d.missing.push_back("a command byte intact");
    } else {
      d.missing.push_back(std::string("command byte ") + cmd);
    }
  }
}

}  // namespace

int main(int argc, char **argv) {
  CLI::App app(
      "Runs a simulated base controller, pan-tilt camera and command-byte device on\n"
      "pseudo-terminals and drives them all through the library. Takes no options.",
      "roverdemo");
  app.footer(cli::exitStatuses("1 something expected did not arrive (listed under MISSING), "));
  if (int status = cli::parse(app, argc, argv); status >= 0) return status;
  // Line buffering makes each step appear as it happens even when the output goes to a pipe. It
  // must be set before the first printf.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  auto start = Clock::now();

  // The simulators are declared before the host, so they are destroyed after it and the
  // controller's terminal outlives the host's use of it.
  sim::RobotSim robotSim;
  sim::CamSim cam(800);
  sim::BeaconRecorder recorder;
  const roverlink::host::DevicePorts &ports = robotSim.ports();

  printf("roverlink demo: simulated hardware on pseudo-terminals, driven through the library\n");
  printf(
      "\n== base controller on %s at 115200 baud; device ports %s\n",
      robotSim.slavePath().c_str(), roverlink::portsText(ports).c_str());
  roverlink::host::LineOptions line;
  line.path = robotSim.slavePath();
  // Zero turns the quiet-line watchdog off; the simulated controller has nothing to send while the
  // camera and command-byte parts run.
  line.quietAfter = 0;
  std::string error;
  std::unique_ptr<roverlink::host::RobotHost> host = roverlink::host::RobotHost::open(line, ports, &error);
  if (!host) {
    fprintf(stderr, "roverdemo: %s\n", error.c_str());
    return 1;
  }
  roverlink::host::RobotHost &h = *host;
  Demo d;
  demo::listen(h, d);
  // Set after demo::listen(), so these two hooks stand whatever that call installed.
  h.hooks().onRaw = [&d](uint8_t b) {
    d.rawBytes++;
    printf("   <- raw byte 0x%02X between frames\n", b);
  };
  h.hooks().onUnknown = [&d](const roverlink::host::Packet &pk) {
    printf("   <- packet for address %u, which no device has\n", pk.address);
    // No such packet should come, so each one adds an entry and makes the demo fail. The text
    // names the expectation that was broken.
    d.missing.push_back("nothing for unknown addresses");
  };

  int sent = 0;
  controllerPart(h, d, robotSim, &sent);
  cameraPart(cam, d);
  beaconPart(recorder, d);

  printf(
      "\n== robot state, filled from what arrived (position: the motion target; sonar k: "
      "reading k; IR k: digital input k)\n");
  // These read the state gathered in d while the controller part ran, so they must come after it.
  displayPos(&d.state);
  displaySonars(&d.state);
  displayIRs(&d.state);
  fflush(stdout);

  PktStats link = h.linkStats();
  sim::CamCounts cc = cam.counts();
  uint64_t refused = h.counts().refused;
  printf("\n== summary\n");
  printf(
      "controller: %d packets sent, %llu received (%d replies, %d reports), %llu refused, "
      "%llu raw byte(s)\n",
      sent, static_cast<unsigned long long>(link.packetsAccepted), d.replies, d.reports,
      static_cast<unsigned long long>(refused), static_cast<unsigned long long>(link.rawBytes));
  printf("camera: %ld frames received by the camera (%ld position queries), %ld position replies\n",
         cc.frames, cc.queries, cc.positions);
  printf("command-byte device: %zu bytes received\n", recorder.arrivals().size());
  if (d.tagMismatches != 0) d.missing.push_back("replies carrying their request's tag");
  if (robotSim.counts().requests != static_cast<uint64_t>(sent)) {
    d.missing.push_back("every request at the controller");
  }
  // d.missing is the one verdict: every part adds to it what did not arrive, so the late checks on
  // tags and request totals must come before this test.
  if (d.missing.empty()) {
    printf("all expected replies, reports, camera moves and command bytes arrived in %.1f s\n",
           secondsSince(start));
    return 0;
  }
  printf("MISSING after %.1f s:\n", secondsSince(start));
  for (const auto &m : d.missing) printf("  %s\n", m.c_str());
  return 1;
}
