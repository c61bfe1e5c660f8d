// robotsim: a simulated base controller on a pseudo-terminal, for developing
// a host without the robot. Prints the line's path, then serves until
// interrupted (SIGINT or SIGTERM).
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <string>

#include "robotsim.h"

namespace {

const char kUsage[] =
    "usage: robotsim [options]\n"
    "Serves a simulated base controller on a new pseudo-terminal and prints its\n"
    "path on standard output; open that path as the controller line. Runs until\n"
    "interrupted (Ctrl-C) or terminated.\n"
    "  --motion N     motion device port (default 1)\n"
    "  --joystick N   joystick device port (default 2)\n"
    "  --sonar N      sonar device port (default 3)\n"
    "  --dio N        digital I/O device port (default 4)\n"
    "  --system N     system device port (default 5)\n"
    "  --reports MS   send the system, sonar and both digital I/O reports every\n"
    "                 MS milliseconds (default 0: never)\n"
    "  --lcd TEXT     text of the LCD dump reply (default \"BASE READY  24.0V\")\n"
    "  --verbose      print every request received on standard error\n"
    "  --help         print this and exit\n";

bool parseNumber(const char *text, long max, long *out) {
  errno = 0;
  char *end = nullptr;
  long v = strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || v < 0 || v > max) return false;
  *out = v;
  return true;
}

std::string hex(const std::vector<uint8_t> &bytes) {
  std::string out;
  char b[4];
  for (uint8_t c : bytes) {
    snprintf(b, sizeof b, " %02X", c);
    out += b;
  }
  return out;
}

}  // namespace

int main(int argc, char **argv) {
  sim::Ports ports;
  long reportMs = 0;
  bool verbose = false;
  std::string lcd = sim::kDefaultLcdText;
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
    bool matched = false;
    for (const PortOption &opt : portOptions) {
      if (strcmp(arg, opt.name) != 0) continue;
      long v;
      if (value == nullptr || !parseNumber(value, 0x7fffffffL, &v)) {
        fprintf(stderr, "robotsim: %s needs a port number from 0 to 2147483647\n", arg);
        return 2;
      }
      *opt.port = static_cast<int32_t>(v);
      ++i;
      matched = true;
    }
    if (matched) continue;
    if (strcmp(arg, "--reports") == 0) {
      if (value == nullptr || !parseNumber(value, 3600000L, &reportMs)) {
        fprintf(stderr, "robotsim: --reports needs milliseconds from 0 to 3600000\n");
        return 2;
      }
      ++i;
    } else if (strcmp(arg, "--lcd") == 0 && value != nullptr) {
      lcd = value;
      ++i;
    } else if (strcmp(arg, "--verbose") == 0) {
      verbose = true;
    } else if (strcmp(arg, "--help") == 0) {
      fputs(kUsage, stdout);
      return 0;
    } else {
      fprintf(stderr, "robotsim: unknown option %s\n%s", arg, kUsage);
      return 2;
    }
  }

  // The signals are taken with sigtimedwait below; block them before the
  // simulator's thread starts so that it inherits the mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  try {
    sim::RobotSim robot(ports);
    robot.setRecordRequests(false);
    robot.setLcdText(lcd);
    if (verbose) {
      robot.setRequestLog([](const sim::Frame &f) {
        fprintf(stderr, "robotsim: request address %u tag %u opcode %u payload%s\n", f.address,
                f.tag, f.opcode, hex(f.payload).c_str());
      });
    }
    printf("%s\n", robot.slavePath().c_str());
    fflush(stdout);
    fprintf(stderr, "robotsim: motion %d, joystick %d, sonar %d, dio %d, system %d; Ctrl-C stops\n",
            ports.motion, ports.joystick, ports.sonar, ports.dio, ports.system);

    long waitMs = reportMs > 0 ? reportMs : 1000;
    struct timespec wait = {waitMs / 1000, (waitMs % 1000) * 1000000L};
    for (;;) {
      int sig = sigtimedwait(&stopSignals, nullptr, &wait);
      if (sig == SIGINT || sig == SIGTERM) break;
      if (reportMs > 0 && sig < 0 && errno == EAGAIN) {
        robot.sendSystemReport();
        robot.sendSonarReport();
        robot.sendDioReport();
        robot.sendDioUpdateReport();
      }
    }
    sim::SimCounts c = robot.counts();
    fprintf(stderr, "robotsim: %llu requests, %llu frames sent\n",
            static_cast<unsigned long long>(c.requests),
            static_cast<unsigned long long>(c.framesSent));
  } catch (const std::exception &e) {
    fprintf(stderr, "robotsim: %s\n", e.what());
    return 1;
  }
  return 0;
}
