// robothost: an example host for the base controller. Opens the controller
// line, makes the five device objects, prints every reply and report that
// arrives, sends each request of every device once, runs the read loop and
// prints the link's counters at its end.
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "hostloop.h"

namespace {

const char kUsage[] =
    "usage: robothost [options]\n"
    "Talks to the base controller on a serial line (or to robotsim's\n"
    "pseudo-terminal), sends each request of every device once, prints what\n"
    "arrives and, at its end, the link's counters.\n"
    "  --line PATH          controller line (default /dev/ttyUSB0)\n"
    "  --baud N             line speed (default 115200)\n"
    "  --motion N           motion device port (default 1)\n"
    "  --joystick N         joystick device port (default 2)\n"
    "  --sonar N            sonar device port (default 3)\n"
    "  --dio N              digital I/O device port (default 4)\n"
    "  --system N           system device port (default 5)\n"
    "  --quiet-after SECS   say so when the controller sends nothing for SECS\n"
    "                       seconds (default 5; 0: never)\n"
    "  --duration SECS      end after SECS seconds (default 0: at Ctrl-C)\n"
    "  --help               print this and exit\n";

volatile sig_atomic_t stopRequested = 0;

void onStopSignal(int) {
  stopRequested = 1;
}

bool parseLong(const char *text, long lo, long hi, long *out) {
  errno = 0;
  char *end = nullptr;
  long v = strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || v < lo || v > hi) return false;
  *out = v;
  return true;
}

bool parseSeconds(const char *text, double *out) {
  errno = 0;
  char *end = nullptr;
  double v = strtod(text, &end);
  if (errno != 0 || end == text || *end != '\0' || !(v >= 0) || v > 86400.0 * 365) return false;
  *out = v;
  return true;
}

// Callbacks: one line each on standard output.
int32_t motionState(const char *what, int32_t retval, uint8_t tag, int32_t ts, uint8_t value,
                    int32_t a, int32_t b, int32_t c, int32_t d) {
  printf("motion %s: retval %d tag %u time %d byte %u values %d %d %d %d\n", what, retval, tag, ts,
         value, a, b, c, d);
  return retval;
}
int32_t onGetSystem(TalonRobot *, int32_t r, uint8_t t, int32_t ts, uint8_t v, int32_t a, int32_t b,
                    int32_t c, int32_t d) {
  return motionState("system reply", r, t, ts, v, a, b, c, d);
}
int32_t onGetModel(TalonRobot *, int32_t r, uint8_t t, int32_t ts, uint8_t v, int32_t a, int32_t b,
                   int32_t c, int32_t d) {
  return motionState("model reply", r, t, ts, v, a, b, c, d);
}
int32_t onGetTarget(TalonRobot *, int32_t r, uint8_t t, int32_t ts, uint8_t v, int32_t a, int32_t b,
                    int32_t c, int32_t d) {
  return motionState("target reply", r, t, ts, v, a, b, c, d);
}
int32_t onSystemRpt(TalonRobot *, uint8_t t, int32_t ts, uint8_t v, int32_t a, int32_t b, int32_t c,
                    int32_t d) {
  printf("motion system report: tag %u time %d byte %u values %d %d %d %d\n", t, ts, v, a, b, c, d);
  return 0;
}
int32_t onSetDir(TalonRobot *, int32_t r, uint8_t t, int32_t ts, uint8_t v) {
  printf("motion direction reply: retval %d tag %u time %d byte %u\n", r, t, ts, v);
  return r;
}
int32_t stamp(const char *what, int32_t r, uint8_t t, int32_t ts) {
  printf("%s: retval %d tag %u time %d\n", what, r, t, ts);
  return r;
}
int32_t onSetDefaults(TalonRobot *, int32_t r, uint8_t t, int32_t ts) {
  return stamp("motion defaults reply", r, t, ts);
}
int32_t onBrakeSet(TalonRobot *, int32_t r, uint8_t t, int32_t ts) {
  return stamp("motion brake set reply", r, t, ts);
}
int32_t onBrakeRelease(TalonRobot *, int32_t r, uint8_t t, int32_t ts) {
  return stamp("motion brake release reply", r, t, ts);
}
int32_t onSetSystemRpt(TalonRobot *, int32_t r, uint8_t t, int32_t ts) {
  return stamp("motion system report setup reply", r, t, ts);
}
int32_t other(const char *device, uint8_t t, uint8_t len, const uint8_t *payload, uint8_t op) {
  printf("%s opcode %u: tag %u, %u bytes:", device, op, t, len);
  for (int i = 0; i < len; ++i) printf(" %02X", payload[i]);
  printf("\n");
  return 0;
}
int32_t motionOther(TalonRobot *, uint8_t t, uint8_t len, const uint8_t *p, uint8_t op) {
  return other("motion", t, len, p, op);
}
int32_t dioOther(TalonRobot *, uint8_t t, uint8_t len, const uint8_t *p, uint8_t op) {
  return other("dio", t, len, p, op);
}
int32_t sonarOther(TalonRobot *, uint8_t t, uint8_t len, const uint8_t *p, uint8_t op) {
  return other("sonar", t, len, p, op);
}
int32_t systemOther(TalonRobot *, uint8_t t, uint8_t len, const uint8_t *p, uint8_t op) {
  return other("system", t, len, p, op);
}
int32_t joystickOther(TalonRobot *, uint8_t t, uint8_t len, const uint8_t *p, uint8_t op) {
  return other("joystick", t, len, p, op);
}
int32_t onDioUpdateRpl(TalonRobot *, int32_t r, uint8_t t, int32_t ts, int32_t value) {
  printf("dio update reply: retval %d tag %u time %d value 0x%08X\n", r, t, ts,
         static_cast<uint32_t>(value));
  return r;
}
int32_t onDioRptRpl(TalonRobot *, int32_t r, uint8_t t, int32_t ts) {
  return stamp("dio report setup reply", r, t, ts);
}
int32_t onDioSetRpl(TalonRobot *, int32_t r, uint8_t t, int32_t ts) {
  return stamp("dio set reply", r, t, ts);
}
int32_t bits(const char *what, uint8_t t, int32_t ts, uint8_t a, uint8_t b, uint8_t c) {
  printf("dio %s: tag %u time %d bytes %02X %02X %02X\n", what, t, ts, a, b, c);
  return 0;
}
int32_t onDioUpdate(TalonRobot *, uint8_t t, int32_t ts, uint8_t a, uint8_t b, uint8_t c) {
  return bits("update report", t, ts, a, b, c);
}
int32_t onDioRpt(TalonRobot *, uint8_t t, int32_t ts, uint8_t a, uint8_t b, uint8_t c) {
  return bits("report", t, ts, a, b, c);
}
void readings(int32_t count, const uint8_t *bytes, const uint16_t *values) {
  for (int32_t k = 0; k < count; ++k) printf(" %u:%u", bytes[k], values[k]);
  printf("\n");
}
int32_t onSonarUpdate(TalonRobot *, int32_t r, uint8_t t, int32_t ts, int32_t count,
                      const uint8_t *bytes, const uint16_t *values) {
  printf("sonar update reply: retval %d tag %u time %d, %d readings:", r, t, ts, count);
  readings(count, bytes, values);
  return r;
}
int32_t onSonarRptRpl(TalonRobot *, int32_t r, uint8_t t, int32_t ts) {
  return stamp("sonar report setup reply", r, t, ts);
}
int32_t onSonarRpt(TalonRobot *, uint8_t t, int32_t ts, int32_t count, const uint8_t *bytes,
                   const uint16_t *values) {
  printf("sonar report: tag %u time %d, %d readings:", t, ts, count);
  readings(count, bytes, values);
  return 0;
}
int32_t onLcdDump(TalonRobot *, int32_t, uint8_t t, int32_t ts, uint8_t value, uint8_t count,
                  const char *text) {
  // The text has count characters and no terminator.
  printf("system LCD reply: tag %u time %d byte %u text \"%.*s\"\n", t, ts, value,
         static_cast<int>(count), text);
  return 0;
}
int32_t onStatus(TalonRobot *, int32_t, uint8_t t, int32_t ts, int32_t value, uint8_t byteValue) {
  printf("system status reply: tag %u time %d value %d byte %u\n", t, ts, value, byteValue);
  return 0;
}
int32_t onJoystick(TalonRobot *, int32_t, uint8_t t, int32_t ts, int32_t a, int32_t b,
                   uint8_t value) {
  printf("joystick state reply: tag %u time %d values %d %d byte %u\n", t, ts, a, b, value);
  return 0;
}

void setCallbacks(TalonRobot *r) {
  TalonMotion *m = r->motion;
  m->onGetSystemRpl = onGetSystem;
  m->onGetModelRpl = onGetModel;
  m->onGetTargetRpl = onGetTarget;
  m->onSetDirRpl = onSetDir;
  m->onSetDefaultsRpl = onSetDefaults;
  m->onBrakeSetRpl = onBrakeSet;
  m->onBrakeReleaseRpl = onBrakeRelease;
  m->onSetSystemRptRpl = onSetSystemRpt;
  m->onOtherOpcode = motionOther;  // the position reply (opcode 8) arrives here
  m->onSystemRpt = onSystemRpt;
  TalonDio *d = r->dio;
  d->onUpdateRpl = onDioUpdateRpl;
  d->onRptRpl = onDioRptRpl;
  d->onSetRpl = onDioSetRpl;
  d->onOtherOpcode = dioOther;
  d->onUpdate = onDioUpdate;
  d->onRpt = onDioRpt;
  TalonSonar *s = r->sonar;
  s->onUpdateRpl = onSonarUpdate;
  s->onRptRpl = onSonarRptRpl;
  s->onOtherOpcode = sonarOther;
  s->onSonarRpt = onSonarRpt;
  TalonSystem *y = r->system;
  y->onLcdDumpRpl = onLcdDump;
  y->onStatusRpl = onStatus;
  y->onOtherOpcode = systemOther;
  TalonJoystick *j = r->joystick;
  j->onStateRpl = onJoystick;
  j->onOtherOpcode = joystickOther;
}

// Each request of every device once, tags 1 to 17.
void sendRequests(TalonRobot *robot) {
  struct Request {
    const char *name;
    int32_t (*send)(TalonRobot *r, uint8_t tag);
  };
  static const Request requests[] = {
      {"motion getSystemReq",
       [](TalonRobot *r, uint8_t t) { return r->motion->getSystemReq(r, t, 0); }},
      {"motion getModelReq",
       [](TalonRobot *r, uint8_t t) { return r->motion->getModelReq(r, t, 0); }},
      {"motion setDirReq",
       [](TalonRobot *r, uint8_t t) { return r->motion->setDirReq(r, t, 2, 100, -100, 0, 1); }},
      {"motion getTargetReq",
       [](TalonRobot *r, uint8_t t) { return r->motion->getTargetReq(r, t, 0); }},
      {"motion setPosReq",
       [](TalonRobot *r, uint8_t t) { return r->motion->setPosReq(r, t, 1, 1000, 2000, 0, 0); }},
      {"motion setDefaultsReq",
       [](TalonRobot *r, uint8_t t) { return r->motion->setDefaultsReq(r, t); }},
      {"motion brakeSetReq", [](TalonRobot *r, uint8_t t) { return r->motion->brakeSetReq(r, t); }},
      {"motion brakeReleaseReq",
       [](TalonRobot *r, uint8_t t) { return r->motion->brakeReleaseReq(r, t); }},
      {"motion setSystemRptReq",
       [](TalonRobot *r, uint8_t t) { return r->motion->setSystemRptReq(r, t, 100, 1); }},
      {"dio rptReq", [](TalonRobot *r, uint8_t t) { return r->dio->rptReq(r, t, 0); }},
      {"dio setReq", [](TalonRobot *r, uint8_t t) { return r->dio->setReq(r, t, 1, 0, 255, 16); }},
      {"dio updateReq", [](TalonRobot *r, uint8_t t) { return r->dio->updateReq(r, t, 0); }},
      {"sonar rptReq", [](TalonRobot *r, uint8_t t) { return r->sonar->rptReq(r, t, 0, 0, 0, 0); }},
      {"sonar updateReq", [](TalonRobot *r, uint8_t t) { return r->sonar->updateReq(r, t, 0); }},
      {"system lcdDumpReq", [](TalonRobot *r, uint8_t t) { return r->system->lcdDumpReq(r, t); }},
      {"system statusReq", [](TalonRobot *r, uint8_t t) { return r->system->statusReq(r, t); }},
      {"joystick stateReq", [](TalonRobot *r, uint8_t t) { return r->joystick->stateReq(r, t); }},
  };
  uint8_t tag = 0;
  for (const Request &q : requests) {
    ++tag;
    int32_t result = q.send(robot, tag);
    if (result < 0) {
      printf("-> %s (tag %u) failed\n", q.name, tag);
    } else {
      printf("-> %s (tag %u): %d payload bytes\n", q.name, tag, result);
    }
  }
}

void printCounts(const host::RobotHost &h) {
  PktStats s = h.linkStats();
  const host::HostCounts &c = h.counts();
  auto u = [](uint64_t v) { return static_cast<unsigned long long>(v); };
  printf("link: %llu bytes read, %llu bytes written, %llu packets accepted, %llu raw bytes\n",
         u(s.bytesRead), u(s.bytesWritten), u(s.packetsAccepted), u(s.rawBytes));
  printf(
      "link refused: %llu too short, %llu bad checksum, %llu length mismatch, %llu oversized; "
      "%llu markers ignored, %llu write failures\n",
      u(s.refusedShort), u(s.refusedChecksum), u(s.refusedLength), u(s.refusedOversize),
      u(s.markersIgnored), u(s.writeFailures));
  printf(
      "host: %llu packets dispatched (motion %llu, joystick %llu, sonar %llu, dio %llu, "
      "system %llu), %llu raw bytes, %llu unknown addresses, %llu quiet spells\n",
      u(c.packets), u(c.perDevice[host::kMotion]), u(c.perDevice[host::kJoystick]),
      u(c.perDevice[host::kSonar]), u(c.perDevice[host::kDio]), u(c.perDevice[host::kSystem]),
      u(c.rawBytes), u(c.unknownAddress), u(c.silences));
}

}  // namespace

int main(int argc, char **argv) {
  const char *line = "/dev/ttyUSB0";
  long baud = 115200;
  double quietAfter = 5;
  double duration = 0;
  host::DevicePorts ports;
  struct PortOption {
    const char *name;
    int32_t *port;
  } portOptions[] = {{"--motion", &ports.motion},
                     {"--joystick", &ports.joystick},
                     {"--sonar", &ports.sonar},
                     {"--dio", &ports.dio},
                     {"--system", &ports.system}};

  for (int i = 1; i < argc; ++i) {
    const char *arg = argv[i];
    const char *value = i + 1 < argc ? argv[i + 1] : nullptr;
    long n;
    bool isPort = false;
    for (const PortOption &opt : portOptions) {
      if (strcmp(arg, opt.name) != 0) continue;
      isPort = true;
      if (value == nullptr || !parseLong(value, 0, 0x7fffffffL, &n)) {
        fprintf(stderr, "robothost: %s needs a port number from 0 to 2147483647\n", arg);
        return 2;
      }
      *opt.port = static_cast<int32_t>(n);
    }
    if (isPort) {
      ++i;
    } else if (strcmp(arg, "--line") == 0 && value != nullptr) {
      line = value;
      ++i;
    } else if (strcmp(arg, "--baud") == 0) {
      if (value == nullptr || !parseLong(value, 1, 4000000, &baud)) {
        fprintf(stderr, "robothost: --baud needs a speed such as 115200\n");
        return 2;
      }
      ++i;
    } else if (strcmp(arg, "--quiet-after") == 0 || strcmp(arg, "--duration") == 0) {
      double *target = arg[2] == 'q' ? &quietAfter : &duration;
      if (value == nullptr || !parseSeconds(value, target)) {
        fprintf(stderr, "robothost: %s needs a number of seconds\n", arg);
        return 2;
      }
      ++i;
    } else if (strcmp(arg, "--help") == 0) {
      fputs(kUsage, stdout);
      return 0;
    } else {
      fprintf(stderr, "robothost: unknown option %s\n%s", arg, kUsage);
      return 2;
    }
  }

  // The library's opener ends the process on failure without naming the
  // line; say which line first.
  if (access(line, R_OK | W_OK) != 0) {
    fprintf(stderr, "robothost: cannot open %s: %s\n", line, strerror(errno));
    return 1;
  }
  host::RobotHost h(host::openControllerLine(line, static_cast<int>(baud)), ports);
  if (!h.ok()) {
    fprintf(stderr, "robothost: out of memory\n");
    return 1;
  }
  h.setQuietAfter(quietAfter);
  setCallbacks(h.robot());

  struct sigaction sa {};
  sa.sa_handler = onStopSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);

  printf("robothost: controller line %s at %ld baud\n", line, baud);
  sendRequests(h.robot());
  fflush(stdout);
  auto start = std::chrono::steady_clock::now();
  while (!stopRequested) {
    if (duration > 0) {
      std::chrono::duration<double> ran = std::chrono::steady_clock::now() - start;
      if (ran.count() >= duration) break;
    }
    h.pump(100);
    fflush(stdout);
  }
  printCounts(h);
  return 0;
}
