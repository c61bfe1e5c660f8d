// pkttrace: prints a captured controller byte stream one packet a line.
//
//   pkttrace [PORTS] [FILE | -]                  a capture file, or standard input
//   pkttrace [PORTS] --line PATH [--baud N] [--seconds S]
//   PORTS: --motion N --dio N --sonar N --system N --joystick N
//
// The stream is framed by the library's own pktRead and each packet for a
// device whose port number was given goes through that device object's
// handlePort, so what is printed is what a host would receive. Refused
// frames and raw bytes between frames show up from the link's counters
// (pktGetStats), which are printed once more, whole, at the end.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <stddef.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "bitport.h"
#include "drivelink.h"
#include "echoes.h"
#include "framer.h"
#include "housekeep.h"
#include "padreader.h"
#include "serial.h"

namespace {

volatile sig_atomic_t stopRequested = 0;

void onStopSignal(int) {
  stopRequested = 1;
}

struct Options {
  const char *file = nullptr;  // null or "-": standard input
  const char *line = nullptr;
  int baud = 115200;
  long seconds = 0;  // 0: listen until a signal or a hang-up
  int32_t motion = -1, dio = -1, sonar = -1, system = -1, joystick = -1;
};

// The line being built for the current packet; device callbacks append to it
// through the robot record's host word.
std::string &out(TalonRobot *robot) {
  return *static_cast<std::string *>(robot->host);
}

__attribute__((format(printf, 2, 3))) void say(TalonRobot *robot, const char *format, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, format);
  int n = vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  if (n > 0)
    out(robot).append(
        buf, static_cast<size_t>(n) < sizeof buf ? static_cast<size_t>(n) : sizeof buf - 1);
}

// --- motion -----------------------------------------------------------------
int32_t motionState(TalonRobot *r, const char *name, int32_t retval, int32_t timeStamp,
                    uint8_t value, int32_t a, int32_t b, int32_t c, int32_t d) {
  say(r, " motion %s retval=%d timeStamp=%d value=%u first=%d second=%d third=%d fourth=%d", name,
      retval, timeStamp, value, a, b, c, d);
  return retval;
}
int32_t motionStamp(TalonRobot *r, const char *name, int32_t retval, int32_t timeStamp) {
  say(r, " motion %s retval=%d timeStamp=%d", name, retval, timeStamp);
  return retval;
}

void watchMotion(TalonMotion *m) {
  m->onGetSystemRpl = [](TalonRobot *r, int32_t rv, uint8_t, int32_t ts, uint8_t v, int32_t a,
                         int32_t b, int32_t c, int32_t d) {
    return motionState(r, "getSystemRpl", rv, ts, v, a, b, c, d);
  };
  m->onGetModelRpl = [](TalonRobot *r, int32_t rv, uint8_t, int32_t ts, uint8_t v, int32_t a,
                        int32_t b, int32_t c,
                        int32_t d) { return motionState(r, "getModelRpl", rv, ts, v, a, b, c, d); };
  m->onGetTargetRpl = [](TalonRobot *r, int32_t rv, uint8_t, int32_t ts, uint8_t v, int32_t a,
                         int32_t b, int32_t c, int32_t d) {
    return motionState(r, "getTargetRpl", rv, ts, v, a, b, c, d);
  };
  m->onSetDirRpl = [](TalonRobot *r, int32_t rv, uint8_t, int32_t ts, uint8_t v) {
    say(r, " motion setDirRpl retval=%d timeStamp=%d value=%u", rv, ts, v);
    return rv;
  };
  m->onSetDefaultsRpl = [](TalonRobot *r, int32_t rv, uint8_t, int32_t ts) {
    return motionStamp(r, "setDefaultsRpl", rv, ts);
  };
  m->onBrakeSetRpl = [](TalonRobot *r, int32_t rv, uint8_t, int32_t ts) {
    return motionStamp(r, "brakeSetRpl", rv, ts);
  };
  m->onBrakeReleaseRpl = [](TalonRobot *r, int32_t rv, uint8_t, int32_t ts) {
    return motionStamp(r, "brakeReleaseRpl", rv, ts);
  };
  m->onSetSystemRptRpl = [](TalonRobot *r, int32_t rv, uint8_t, int32_t ts) {
    return motionStamp(r, "setSystemRptRpl", rv, ts);
  };
  m->onSystemRpt = [](TalonRobot *r, uint8_t, int32_t ts, uint8_t v, int32_t a, int32_t b,
                      int32_t c, int32_t d) {
    say(r, " motion systemRpt timeStamp=%d value=%u first=%d second=%d third=%d fourth=%d", ts, v,
        a, b, c, d);
    return 0;
  };
  m->onOtherOpcode = [](TalonRobot *r, uint8_t, uint8_t, const uint8_t *, uint8_t) {
    say(r, " motion (not decoded)");
    return 0;
  };
}

// --- digital I/O ------------------------------------------------------------
int32_t dioBits(TalonRobot *r, const char *name, int32_t timeStamp, uint8_t a, uint8_t b,
                uint8_t c) {
  say(r, " dio %s timeStamp=%d first=%u second=%u third=%u", name, timeStamp, a, b, c);
  return 0;
}

void watchDio(TalonDio *d) {
  d->onUpdateRpl = [](TalonRobot *r, int32_t rv, uint8_t, int32_t ts, int32_t v) {
    say(r, " dio updateRpl retval=%d timeStamp=%d value=%d", rv, ts, v);
    return rv;
  };
  d->onRptRpl = [](TalonRobot *r, int32_t rv, uint8_t, int32_t ts) {
    say(r, " dio rptRpl retval=%d timeStamp=%d", rv, ts);
    return rv;
  };
  d->onSetRpl = [](TalonRobot *r, int32_t rv, uint8_t, int32_t ts) {
    say(r, " dio setRpl retval=%d timeStamp=%d", rv, ts);
    return rv;
  };
  d->onUpdate = [](TalonRobot *r, uint8_t, int32_t ts, uint8_t a, uint8_t b, uint8_t c) {
    return dioBits(r, "update", ts, a, b, c);
  };
  d->onRpt = [](TalonRobot *r, uint8_t, int32_t ts, uint8_t a, uint8_t b, uint8_t c) {
    return dioBits(r, "rpt", ts, a, b, c);
  };
  d->onOtherOpcode = [](TalonRobot *r, uint8_t, uint8_t, const uint8_t *, uint8_t) {
    say(r, " dio (not decoded)");
    return 0;
  };
}

// --- sonar ------------------------------------------------------------------
void sonarReadings(TalonRobot *r, int32_t count, const uint8_t *bytes, const uint16_t *values) {
  say(r, " count=%d readings=", count);
  for (int32_t i = 0; i < count; ++i) say(r, "%s%u:%u", i ? "," : "", bytes[i], values[i]);
}

void watchSonar(TalonSonar *s) {
  s->onUpdateRpl = [](TalonRobot *r, int32_t rv, uint8_t, int32_t ts, int32_t n, const uint8_t *b,
                      const uint16_t *v) {
    say(r, " sonar updateRpl retval=%d timeStamp=%d", rv, ts);
    sonarReadings(r, n, b, v);
    return rv;
  };
  s->onRptRpl = [](TalonRobot *r, int32_t rv, uint8_t, int32_t ts) {
    say(r, " sonar rptRpl retval=%d timeStamp=%d", rv, ts);
    return rv;
  };
  s->onSonarRpt = [](TalonRobot *r, uint8_t, int32_t ts, int32_t n, const uint8_t *b,
                     const uint16_t *v) {
    say(r, " sonar sonarRpt timeStamp=%d", ts);
    sonarReadings(r, n, b, v);
    return 0;
  };
  s->onOtherOpcode = [](TalonRobot *r, uint8_t, uint8_t, const uint8_t *, uint8_t) {
    say(r, " sonar (not decoded)");
    return 0;
  };
}

// --- system -----------------------------------------------------------------
void watchSystem(TalonSystem *s) {
  s->onLcdDumpRpl = [](TalonRobot *r, int32_t, uint8_t, int32_t ts, uint8_t v, uint8_t n,
                       const char *text) {
    say(r, " system lcdDumpRpl timeStamp=%d value=%u count=%u text=\"", ts, v, n);
    for (int i = 0; i < n; ++i) {
      auto c = static_cast<unsigned char>(text[i]);
      if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
        out(r) += static_cast<char>(c);
      } else {
        say(r, "\\x%02X", c);
      }
    }
    out(r) += '"';
    return 0;
  };
  s->onStatusRpl = [](TalonRobot *r, int32_t, uint8_t, int32_t ts, int32_t v, uint8_t b) {
    say(r, " system statusRpl timeStamp=%d value=%d byteValue=%u", ts, v, b);
    return 0;
  };
  s->onOtherOpcode = [](TalonRobot *r, uint8_t, uint8_t, const uint8_t *, uint8_t) {
    say(r, " system (not decoded)");
    return 0;
  };
}

// --- joystick ---------------------------------------------------------------
void watchJoystick(TalonJoystick *j) {
  j->onStateRpl = [](TalonRobot *r, int32_t, uint8_t, int32_t ts, int32_t a, int32_t b, uint8_t v) {
    say(r, " joystick stateRpl timeStamp=%d first=%d second=%d value=%u", ts, a, b, v);
    return 0;
  };
  j->onOtherOpcode = [](TalonRobot *r, uint8_t, uint8_t, const uint8_t *, uint8_t) {
    say(r, " joystick (not decoded)");
    return 0;
  };
}

// Hands one packet to the device whose port has address as its low byte.
void decode(TalonRobot *robot, uint8_t address, int length, const uint8_t *payload, uint8_t tag,
            uint8_t opcode) {
  auto mine = [address](const void *dev) {
    return dev != nullptr &&
           static_cast<uint8_t>(static_cast<const TalonDevice *>(dev)->devicePort) == address;
  };
  if (mine(robot->motion)) {
    robot->motion->handlePort(robot, length, payload, tag, opcode);
  } else if (mine(robot->dio)) {
    robot->dio->handlePort(robot, length, payload, tag, opcode);
  } else if (mine(robot->sonar)) {
    robot->sonar->handlePort(robot, length, payload, tag, opcode);
  } else if (mine(robot->system)) {
    robot->system->handlePort(robot, length, payload, tag, opcode);
  } else if (mine(robot->joystick)) {
    robot->joystick->handlePort(robot, length, payload, tag, opcode);
  }
}

void emit(const std::string &line, bool live) {
  fwrite(line.data(), 1, line.size(), stdout);
  fputc('\n', stdout);
  if (live) fflush(stdout);
}

// Prints one line per refused frame that the counters gained between a and b.
void emitRefusals(const PktStats &a, const PktStats &b, bool live) {
  const struct {
    uint64_t PktStats::*field;
    const char *why;
  } reasons[] = {
      {&PktStats::refusedShort, "fewer than 5 bytes"},
      {&PktStats::refusedChecksum, "checksum"},
      {&PktStats::refusedLength, "length does not match"},
      {&PktStats::refusedOversize, "more than 300 bytes"},
  };
  for (const auto &r : reasons) {
    for (uint64_t i = a.*r.field; i < b.*r.field; ++i) emit(std::string("refused ") + r.why, live);
  }
}

// Whether the read took or decoded anything: the receiving counters, not the
// line-health ones, which move on every read of a line that has ended.
bool changed(const PktStats &a, const PktStats &b) {
  return memcmp(&a, &b, offsetof(PktStats, writeFailures)) != 0;
}

void emitCounters(const PktStats &s) {
  printf(
      "counters bytesRead=%llu packetsAccepted=%llu rawBytes=%llu refusedShort=%llu "
      "refusedChecksum=%llu refusedLength=%llu refusedOversize=%llu markersIgnored=%llu\n",
      static_cast<unsigned long long>(s.bytesRead),
      static_cast<unsigned long long>(s.packetsAccepted),
      static_cast<unsigned long long>(s.rawBytes), static_cast<unsigned long long>(s.refusedShort),
      static_cast<unsigned long long>(s.refusedChecksum),
      static_cast<unsigned long long>(s.refusedLength),
      static_cast<unsigned long long>(s.refusedOversize),
      static_cast<unsigned long long>(s.markersIgnored));
}

// Takes every packet the input holds now. Returns false when the input is
// over: a round that found the descriptor readable but brought no byte
// (end of file, a hang-up or a read error).
bool drain(TalonRobot *robot, bool live) {
  PktPort *port = robot->pktPort;
  PktStats before, after;
  pktGetStats(port, &before);
  const uint64_t bytesAtStart = before.bytesRead;
  for (;;) {
    uint8_t payload[PKT_MAX_PAYLOAD];
    uint8_t address = 0, tag = 0, opcode = 0;
    int n = pktRead(port, payload, &address, &tag, &opcode);
    pktGetStats(port, &after);
    if (!changed(before, after)) break;
    // Refusals happen inside the call before the packet or raw byte it returns.
    emitRefusals(before, after, live);
    char head[96];
    if (after.rawBytes != before.rawBytes) {
      unsigned b = payload[0];
      if (b >= 0x20 && b < 0x7f)
        snprintf(head, sizeof head, "raw byte=0x%02X '%c'", b, b);
      else
        snprintf(head, sizeof head, "raw byte=0x%02X", b);
      emit(head, live);
    } else if (after.packetsAccepted != before.packetsAccepted) {
      snprintf(head, sizeof head, "packet address=%u tag=%u opcode=%u length=%d payload=[", address,
               tag, opcode, n);
      std::string line = head;
      for (int i = 0; i < n; ++i) {
        snprintf(head, sizeof head, i ? " %02X" : "%02X", payload[i]);
        line += head;
      }
      line += ']';
      robot->host = &line;
      decode(robot, address, n, payload, tag, opcode);
      robot->host = nullptr;
      emit(line, live);
    }
    before = after;
  }
  return after.bytesRead != bytesAtStart;
}

// Waits until fd is readable, a signal asks to stop, or the deadline passes
// (0: none). Returns false when the trace should end.
bool waitReadable(int fd, const timespec &deadline) {
  for (;;) {
    if (stopRequested) return false;
    int timeoutMs = 200;
    if (deadline.tv_sec != 0) {
      timespec now;
      clock_gettime(CLOCK_MONOTONIC, &now);
      long leftMs =
          (deadline.tv_sec - now.tv_sec) * 1000 + (deadline.tv_nsec - now.tv_nsec) / 1000000;
      if (leftMs <= 0) return false;
      if (leftMs < timeoutMs) timeoutMs = static_cast<int>(leftMs);
    }
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) > 0) return true;
  }
}

[[noreturn]] void usage(const char *why) {
  fprintf(stderr,
          "pkttrace: %s\n"
          "usage: pkttrace [--motion N] [--dio N] [--sonar N] [--system N] [--joystick N]\n"
          "                [FILE | - | --line PATH [--baud N] [--seconds S]]\n",
          why);
  exit(2);
}

long number(const char *option, const char *text, long lo, long hi) {
  char *end = nullptr;
  long v = text ? strtol(text, &end, 10) : 0;
  if (text == nullptr || *text == '\0' || *end != '\0' || v < lo || v > hi) {
    std::string why = std::string(option) + " needs a number from " + std::to_string(lo) + " to " +
                      std::to_string(hi);
    usage(why.c_str());
  }
  return v;
}

Options parse(int argc, char **argv) {
  Options o;
  struct {
    const char *name;
    int32_t Options::*field;
  } const ports[] = {{"--motion", &Options::motion},
                     {"--dio", &Options::dio},
                     {"--sonar", &Options::sonar},
                     {"--system", &Options::system},
                     {"--joystick", &Options::joystick}};
  for (int i = 1; i < argc; ++i) {
    const char *a = argv[i];
    const char *next = i + 1 < argc ? argv[i + 1] : nullptr;
    bool matched = false;
    for (const auto &p : ports) {
      if (strcmp(a, p.name) == 0) {
        o.*p.field = static_cast<int32_t>(number(a, next, 0, 0x7fffffff));
        matched = true;
      }
    }
    if (matched) {
      ++i;
    } else if (strcmp(a, "--line") == 0) {
      if (next == nullptr) usage("--line needs a device path");
      o.line = next;
      ++i;
    } else if (strcmp(a, "--baud") == 0) {
      o.baud = static_cast<int>(number(a, next, 1, 4000000));
      ++i;
    } else if (strcmp(a, "--seconds") == 0) {
      o.seconds = number(a, next, 0, 86400);
      ++i;
    } else if (a[0] == '-' && a[1] != '\0') {
      usage((std::string("unknown option ") + a).c_str());
    } else if (o.file != nullptr) {
      usage("more than one capture given");
    } else {
      o.file = a;
    }
  }
  if (o.file != nullptr && o.line != nullptr) usage("give a capture or --line, not both");
  int32_t given[] = {o.motion, o.dio, o.sonar, o.system, o.joystick};
  for (int i = 0; i < 5; ++i) {
    for (int k = 0; k < i; ++k) {
      if (given[i] >= 0 && given[k] >= 0 && (given[i] & 0xff) == (given[k] & 0xff)) {
        usage("two devices given the same port");
      }
    }
  }
  return o;
}

}  // namespace

int main(int argc, char **argv) {
  Options o = parse(argc, argv);
  int fd = 0;
  bool live = false;
  if (o.line != nullptr) {
    fd = openSerialPort(o.line, o.baud);  // ends the process on failure
    live = true;
  } else if (o.file != nullptr && strcmp(o.file, "-") != 0) {
    fd = open(o.file, O_RDONLY);
    if (fd < 0) {
      perror(o.file);
      return 1;
    }
  }

  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = onStopSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);

  TalonRobot robot{};
  robot.pktPort = pktInitPort(fd);
  if (o.motion >= 0 && (robot.motion = talonMotionNew(o.motion))) watchMotion(robot.motion);
  if (o.dio >= 0 && (robot.dio = talonDioNew(o.dio))) watchDio(robot.dio);
  if (o.sonar >= 0 && (robot.sonar = talonSonarNew(o.sonar))) watchSonar(robot.sonar);
  if (o.system >= 0 && (robot.system = talonSystemNew(o.system))) watchSystem(robot.system);
  if (o.joystick >= 0 && (robot.joystick = talonJoystickNew(o.joystick))) {
    watchJoystick(robot.joystick);
  }
  if (robot.pktPort == nullptr) {
    fprintf(stderr, "pkttrace: out of memory\n");
    return 1;
  }
  if (live) {
    fprintf(stderr, "pkttrace: listening on %s at %d baud\n", o.line, o.baud);
  }

  timespec deadline{};
  if (o.seconds > 0) {
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += o.seconds;
  }
  while (waitReadable(fd, deadline) && drain(&robot, live)) {
  }

  PktStats stats;
  pktGetStats(robot.pktPort, &stats);
  emitCounters(stats);
  if (robot.motion) robot.motion->destroy(robot.motion);
  if (robot.dio) robot.dio->destroy(robot.dio);
  if (robot.sonar) robot.sonar->destroy(robot.sonar);
  if (robot.system) robot.system->destroy(robot.system);
  if (robot.joystick) robot.joystick->destroy(robot.joystick);
  free(robot.pktPort);
  return 0;
}
