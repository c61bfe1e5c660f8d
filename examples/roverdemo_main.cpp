// demo: the whole system on simulated hardware. A simulated base controller,
// pan-tilt camera and command-byte device run on pseudo-terminals; the
// example host drives them through the library exactly as it would drive a
// robot: every request of the five device clients with its decoded reply,
// the reports, the camera moved and sent home, two command bytes, and the
// robot state printed with the console readout. Exit status 0 only when
// everything expected arrived.
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "beacon.h"
#include "beaconsim.h"
#include "camhead.h"
#include "camsim.h"
#include "demo_record.h"
#include "hostloop.h"
#include "readout.h"
#include "robotsim.h"

namespace {

using Clock = std::chrono::steady_clock;
using demo::Demo;
using demo::kDeviceName;
using host::DeviceIndex;

constexpr int kReplyWaitMs = 3000;

double secondsSince(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// Runs the read loop until `done` holds or timeoutMs passes.
bool pumpUntil(host::RobotHost &h, int timeoutMs, const std::function<bool()> &done) {
  auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!done()) {
    if (Clock::now() >= end) return false;
    h.pump(20);
  }
  return true;
}

// Waits for one more decoded packet of (dev, opcode); notes it when none came.
bool await(host::RobotHost &h, DeviceIndex dev, int opcode, const std::string &what) {
  Demo &d = demo::of(h.robot());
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
    snprintf(b, sizeof b, s.empty() ? "%02X" : " %02X", c);
    s += b;
  }
  return s;
}

struct Request {
  DeviceIndex dev;
  int replyOpcode;
  std::string label;
  std::function<int32_t(TalonRobot *, uint8_t tag)> send;
};

void controllerPart(host::RobotHost &h, sim::RobotSim &robotSim, int *sent) {
  TalonRobot *robot = h.robot();
  Demo &d = demo::of(robot);
  const std::vector<Request> requests = {
      {host::kMotion, 0, "getSystemReq(0)",
       [](TalonRobot *r, uint8_t t) { return r->motion->getSystemReq(r, t, 0); }},
      {host::kMotion, 1, "getModelReq(0)",
       [](TalonRobot *r, uint8_t t) { return r->motion->getModelReq(r, t, 0); }},
      {host::kMotion, 7, "setDirReq(2, 1200, -340, 90, 9)",
       [](TalonRobot *r, uint8_t t) { return r->motion->setDirReq(r, t, 2, 1200, -340, 90, 9); }},
      {host::kMotion, 2, "getTargetReq(0)",
       [](TalonRobot *r, uint8_t t) { return r->motion->getTargetReq(r, t, 0); }},
      {host::kMotion, 8, "setPosReq(1, 10, 20, 30, 40)",
       [](TalonRobot *r, uint8_t t) { return r->motion->setPosReq(r, t, 1, 10, 20, 30, 40); }},
      {host::kMotion, 10, "setDefaultsReq()",
       [](TalonRobot *r, uint8_t t) { return r->motion->setDefaultsReq(r, t); }},
      {host::kMotion, 11, "brakeSetReq()",
       [](TalonRobot *r, uint8_t t) { return r->motion->brakeSetReq(r, t); }},
      {host::kMotion, 12, "brakeReleaseReq()",
       [](TalonRobot *r, uint8_t t) { return r->motion->brakeReleaseReq(r, t); }},
      {host::kMotion, 34, "setSystemRptReq(1000, 0)",
       [](TalonRobot *r, uint8_t t) { return r->motion->setSystemRptReq(r, t, 1000, 0); }},
      {host::kDio, 4, "setReq(0x01, 0x00, 0xA5, 0x3C)",
       [](TalonRobot *r, uint8_t t) { return r->dio->setReq(r, t, 0x01, 0x00, 0xA5, 0x3C); }},
      {host::kDio, 2, "updateReq(0)",
       [](TalonRobot *r, uint8_t t) { return r->dio->updateReq(r, t, 0); }},
      {host::kDio, 0, "rptReq(0)",
       [](TalonRobot *r, uint8_t t) { return r->dio->rptReq(r, t, 0); }},
      {host::kSonar, 1, "updateReq(0: every sonar)",
       [](TalonRobot *r, uint8_t t) { return r->sonar->updateReq(r, t, 0); }},
      {host::kSonar, 0, "rptReq(0, 0, 0, 0)",
       [](TalonRobot *r, uint8_t t) { return r->sonar->rptReq(r, t, 0, 0, 0, 0); }},
      {host::kSystem, 0, "lcdDumpReq()",
       [](TalonRobot *r, uint8_t t) { return r->system->lcdDumpReq(r, t); }},
      {host::kSystem, 1, "statusReq()",
       [](TalonRobot *r, uint8_t t) { return r->system->statusReq(r, t); }},
      {host::kJoystick, 0, "stateReq()",
       [](TalonRobot *r, uint8_t t) { return r->joystick->stateReq(r, t); }},
  };

  printf("\n== requests: each one sent, then its reply decoded by the library\n");
  uint8_t tag = 0;
  for (const Request &q : requests) {
    d.lastTag = ++tag;
    int32_t n = q.send(robot, tag);
    printf("-> %s %s tag=%u\n", kDeviceName[q.dev], q.label.c_str(), tag);
    if (n < 0) {
      d.missing.push_back(std::string("sending ") + q.label);
      continue;
    }
    ++*sent;
    // What went over the line, as the controller decoded it.
    if (robotSim.waitRequests(static_cast<uint64_t>(*sent), kReplyWaitMs)) {
      sim::Frame f = robotSim.requests()[static_cast<size_t>(*sent - 1)];
      printf("   controller got address=%u tag=%u opcode=%u payload=[%s]\n", f.address, f.tag,
             f.opcode, frameHex(f.payload).c_str());
    }
    await(h, q.dev, q.replyOpcode, std::string(kDeviceName[q.dev]) + " " + q.label);
  }

  printf("\n== reports: sent by the controller on its own\n");
  robotSim.sendSystemReport(0);
  await(h, host::kMotion, 33, "the system report");
  robotSim.sendSonarReport(0);
  await(h, host::kSonar, 2, "the sonar report");
  robotSim.sendDioReport(0);
  await(h, host::kDio, 1, "the digital I/O report");
  robotSim.sendDioUpdateReport(0);
  await(h, host::kDio, 3, "the digital I/O update report");

  printf("\n== line trouble: the simulator spoils one frame and puts a stray byte on the line\n");
  PktStats before = h.linkStats();
  robotSim.corruptNext(1);
  robotSim.sendSonarReport(0);
  robotSim.sendRaw({0x2a});
  robotSim.sendSystemReport(0);
  await(h, host::kMotion, 33, "the system report after the spoilt frame");
  pumpUntil(h, 500, [&] { return d.rawBytes > 0; });
  PktStats after = h.linkStats();
  uint64_t refused = (after.refusedChecksum - before.refusedChecksum) +
                     (after.refusedLength - before.refusedLength) +
                     (after.refusedShort - before.refusedShort) +
                     (after.refusedOversize - before.refusedOversize);
  printf(
      "   the link refused %llu frame(s) and passed %d raw byte(s) on; the next frame came\n"
      "   through intact\n",
      static_cast<unsigned long long>(refused), d.rawBytes);
  if (refused != 1) d.missing.push_back("the refusal of the spoilt frame");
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
  cam.waitForFrames(2, 2000);
  std::vector<sim::CamFrame> frames = cam.frames();
  for (size_t i = 0; i < frames.size() && i < 2; ++i) {
    printf("   %s\n", frameHex(frames[i].bytes).c_str());
  }
  if (frames.size() < 2) d.missing.push_back("the two initialisation frames");

  printf("-> setPanTilt(1000, 3000): targets pan -500 tilt 714 in camera units\n");
  setPanTilt(1000, 3000);
  auto t1 = Clock::now();
  auto lastShown = t1;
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
  size_t n = 0;
  for (char cmd : {'r', 'd'}) {
    auto t = Clock::now();
    while (!readyHB() && secondsSince(t) < 2) usleep(1000);
    printf("-> setCmd('%c')\n", cmd);
    auto t0 = Clock::now();
    setCmd(cmd);
    if (rec.waitForBytes(++n, std::chrono::milliseconds(2000))) {
      unsigned char b = rec.arrivals()[n - 1].byte;
      printf("   <- the device received 0x%02X after %.0f ms\n", b, 1000 * secondsSince(t0));
      if (b != static_cast<unsigned char>(cmd)) d.missing.push_back("a command byte intact");
    } else {
      d.missing.push_back(std::string("command byte ") + cmd);
    }
  }
}

}  // namespace

int main(int argc, char **argv) {
  if (argc > 1) {
    fprintf(stderr,
            "usage: %s\n"
            "Runs a simulated base controller, pan-tilt camera and command-byte device on\n"
            "pseudo-terminals and drives them all through the library. Takes no options.\n",
            argv[0]);
    return strcmp(argv[1], "--help") == 0 ? 0 : 2;
  }
  setvbuf(stdout, nullptr, _IOLBF, 0);
  auto start = Clock::now();

  sim::RobotSim robotSim;
  sim::CamSim cam(800);
  sim::BeaconRecorder recorder;
  const sim::Ports &p = robotSim.ports();
  host::DevicePorts ports;
  ports.motion = p.motion;
  ports.joystick = p.joystick;
  ports.sonar = p.sonar;
  ports.dio = p.dio;
  ports.system = p.system;

  printf("roverlink demo: simulated hardware on pseudo-terminals, driven through the library\n");
  printf(
      "\n== base controller on %s at 115200 baud; device ports motion %d, joystick %d, "
      "sonar %d, dio %d, system %d\n",
      robotSim.slavePath().c_str(), ports.motion, ports.joystick, ports.sonar, ports.dio,
      ports.system);
  host::RobotHost h(host::openControllerLine(robotSim.slavePath().c_str(), 115200), ports);
  if (!h.ok()) {
    fprintf(stderr, "demo: out of memory\n");
    return 1;
  }
  Demo d;
  h.robot()->host = &d;
  demo::listen(h.robot());
  h.hooks().onRaw = [&d](uint8_t b) {
    d.rawBytes++;
    printf("   <- raw byte 0x%02X between frames\n", b);
  };
  h.hooks().onUnknown = [&d](const host::Packet &pk) {
    printf("   <- packet for address %u, which no device has\n", pk.address);
    d.missing.push_back("nothing for unknown addresses");
  };

  int sent = 0;
  controllerPart(h, robotSim, &sent);
  cameraPart(cam, d);
  beaconPart(recorder, d);

  printf(
      "\n== robot state, filled from what arrived (position: the motion target; sonar k: "
      "reading k; IR k: digital input k)\n");
  displayPos(&d.state);
  displaySonars(&d.state);
  displayIRs(&d.state);
  fflush(stdout);

  PktStats link = h.linkStats();
  sim::CamCounts cc = cam.counts();
  uint64_t refused =
      link.refusedShort + link.refusedChecksum + link.refusedLength + link.refusedOversize;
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
  if (d.missing.empty()) {
    printf("all expected replies, reports, camera moves and command bytes arrived in %.1f s\n",
           secondsSince(start));
    return 0;
  }
  printf("MISSING after %.1f s:\n", secondsSince(start));
  for (const auto &m : d.missing) printf("  %s\n", m.c_str());
  return 1;
}
