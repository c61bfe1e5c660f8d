// robothost: an example host for the base controller. Opens the controller
// line, sends each request of every device once, prints every reply and
// report that arrives by name with its fields, keeps the line through
// hang-ups (it reopens the same path), and prints the counters at its end.
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cli.h"
#include "messages.h"
#include "requests.h"
#include "robot_host.h"

namespace {

// sig_atomic_t can be written whole from a signal handler, and volatile makes the loops read it
// afresh each time round.
volatile sig_atomic_t stopRequested = 0;
// Set once the hooks are in place and cleared before the host is destroyed, so a signal that comes
// late finds null and just sets the flag.
std::atomic<roverlink::host::RobotHost *> running{nullptr};  // woken by the signal handler

// The flag is set before the wake, so a pump() that returns because of it finds stopRequested
// already true at the loop test.
void onStopSignal(int) {
  stopRequested = 1;
  if (roverlink::host::RobotHost *h = running.load()) h->wake();
}

// Each step writes at most a space, two digits and the terminating zero, which is just what b
// holds. Bytes 0x0A and 0xFF give "0A FF"; n of 0 gives an empty string.
std::string hex(const uint8_t *bytes, int n) {
  std::string s;
  char b[4];
  for (int i = 0; i < n; ++i) {
    snprintf(b, sizeof b, i ? " %02X" : "%02X", bytes[i]);
    s += b;
  }
  return s;
}

// Values the requests go out with; a field not named here is 0.
const std::map<std::string, examples::FieldValues> kExampleValues = {
    {"setDirReq", {{"first", 2}, {"v1", 100}, {"v2", -100}, {"v3", 0}, {"last", 1}}},
    {"setPosReq", {{"first", 1}, {"v1", 1000}, {"v2", 2000}}},
    {"setSystemRptReq", {{"first", 100}, {"second", 1}}},
};

// Each request of every device once, in the description's order, tags 1 up.
void sendRequests(roverlink::host::RobotHost &h, const std::chrono::steady_clock::time_point &end) {
  uint8_t tag = 0;
  for (const RlDeviceInfo *dev : roverlink::devices()) {
    for (const RlMessageInfo &req : roverlink::requests(*dev)) {
      // Tested before every request, so Ctrl-C or the end of --duration stops the series between
      // two sends instead of after the last one.
      if (stopRequested || std::chrono::steady_clock::now() >= end) return;
      auto example = kExampleValues.find(req.name);
      // fill() gets the already incremented tag, and send() below uses the same one, so the
      // printed line and the frame agree. The first request carries tag 1.
      examples::FilledRequest r =
          examples::fill(req, ++tag, example == kExampleValues.end() ? examples::FieldValues{}
                                                                     : example->second);
      std::string err;
      int n = h.send(&req, tag, r.values.data(), static_cast<int>(r.values.size()), &err);
      std::string line = roverlink::format(r.shown);
      // A request that cannot be sent is reported and the series goes on; its tag is used up all
      // the same.
      if (n < 0) {
        printf("-> %s: not sent: %s\n", line.c_str(), err.c_str());
      } else {
        printf("-> %s (%d payload bytes)\n", line.c_str(), n);
      }
    }
  }
}

void printCounts(const roverlink::host::RobotHost &h) {
  PktStats s = h.linkStats();
  const roverlink::host::HostCounts &c = h.counts();
  // %llu needs unsigned long long, while uint64_t may be unsigned long on some platforms, so every
  // counter is converted before it is printed.
  auto u = [](uint64_t v) { return static_cast<unsigned long long>(v); };
  printf("link: %llu bytes read, %llu bytes written, %llu packets accepted, %llu raw bytes\n",
         u(s.bytesRead), u(s.bytesWritten), u(s.packetsAccepted), u(s.rawBytes));
  printf(
      "link refused: %llu too short, %llu bad checksum, %llu length mismatch, %llu oversized; "
      "%llu markers ignored, %llu write failures (%llu timed out)\n",
      u(s.refusedShort), u(s.refusedChecksum), u(s.refusedLength), u(s.refusedOversize),
      u(s.markersIgnored), u(s.writeFailures), u(s.writeTimeouts));
  printf("line: %llu ends of file, %llu read errors, %llu hang-ups; lost %llu times, back %llu\n",
         u(s.endOfFile), u(s.readErrors), u(s.hangups), u(c.linesLost), u(c.reconnects));
  std::string perDevice;
  for (const RlDeviceInfo *dev : roverlink::devices()) {
    if (!perDevice.empty()) perDevice += ", ";
    // The counter is picked by the device's own number, not by its place in the loop, so names and
    // counts stay paired whatever order devices() gives.
    perDevice += std::string(dev->name) + " " + std::to_string(c.perDevice[dev->device]);
  }
  printf("host: %llu packets dispatched (%s), %llu raw bytes, %llu unknown addresses, %llu quiet "
         "spells\n",
         u(c.packets), perDevice.c_str(), u(c.rawBytes), u(c.unknownAddress), u(c.silences));
}

// Must run before the first request goes out, so that the hooks are in place when replies are
// read. The lambdas capture nothing and so depend on no object's lifetime.
void listen(roverlink::host::RobotHost &h) {
  roverlink::host::HostHooks &k = h.hooks();
  k.onMessage = [](const RlMessage &msg, const roverlink::host::Packet &) {
    printf("<- %s\n", roverlink::format(msg).c_str());
  };
  k.onUndecoded = [](RlDevice dev, const roverlink::host::Packet &p) {
    printf("<- %s opcode=%u tag=%u (not decoded) payload=[%s]\n", rlDeviceInfo(dev)->name,
           p.opcode, p.tag, hex(p.payload, p.length).c_str());
  };
  k.onRaw = [](uint8_t b) { printf("<- raw byte 0x%02X between frames\n", b); };
  k.onUnknown = [](const roverlink::host::Packet &p) {
    printf("<- packet for address %u, which no device has: tag=%u opcode=%u payload=[%s]\n",
           p.address, p.tag, p.opcode, hex(p.payload, p.length).c_str());
  };
  k.onQuiet = [](double s) {
    fprintf(stderr, "robothost: nothing from the controller for %.1f s\n", s);
  };
  k.onLineLost = [](const std::string &why) {
    // stdout may still hold buffered lines; flushing it first keeps this notice after the packets
    // that came before it when both streams share a terminal or log.
    fflush(stdout);
    fprintf(stderr, "robothost: controller line lost: %s\n", why.c_str());
  };
  k.onLineBack = [](double s) {
    fflush(stdout);
    fprintf(stderr, "robothost: controller line back after %.1f s\n", s);
  };
}

}  // namespace

int main(int argc, char **argv) {
  roverlink::host::LineOptions line;
  roverlink::host::DevicePorts ports;
  double duration = 0;
  bool noRecover = false;

  CLI::App app(
      "Talks to the base controller on a serial line (or to robotsim's pseudo-terminal),\n"
      "sends each request of every device once, prints what arrives and, at its end,\n"
      "the counters. When the line hangs up it says so, reopens the same path (every\n"
      "100 ms at first, then up to every 2 s) and goes on; give it a name that survives\n"
      "a replug, such as a /dev/serial/by-id/ link.",
      "robothost");
  app.footer(cli::exitStatuses(
      "1 the line could not be opened, or was lost for good (--no-recover, or a /dev/pts name), "));
  app.add_option("--line", line.path, "controller line")->type_name("PATH")->capture_default_str();
  app.add_option("--baud", line.baud, "line speed")
      ->type_name("N")
      ->check(cli::wholeNumber(1, 4000000))
      ->capture_default_str();
  for (const RlDeviceInfo *dev : roverlink::devices()) {
    // The option writes straight into ports, so ports has to outlive the parse, and its defaults
    // must be set before this call for the help text to show them.
    app.add_option(std::string("--") + dev->name, ports[dev->device],
                   std::string(dev->name) + " device port")
        ->type_name("N")
        ->check(cli::wholeNumber(0, 0x7fffffff))
        ->capture_default_str();
  }
  app.add_option("--quiet-after", line.quietAfter,
                 "say so when the controller sends nothing for SECS seconds (0: never)")
      ->type_name("SECS")
      ->check(cli::decimal(0, 86400))
      ->capture_default_str();
  app.add_option("--duration", duration, "end after SECS seconds (0: at Ctrl-C)")
      ->type_name("SECS")
      ->check(cli::decimal(0, 86400.0 * 365))
      ->capture_default_str();
  app.add_option("--write-timeout", line.writeTimeoutMs,
                 "longest wait for the line to take a request, in ms (-1: no bound)")
      ->type_name("MS")
      ->check(cli::wholeNumber(-1, 3600000))
      ->capture_default_str();
  app.add_flag("--no-recover", noRecover, "end when the line is lost instead of reopening it");
  // Zero or more is an exit status to return at once; a negative value means the options were read
  // and the program should go on.
  if (int status = cli::parse(app, argc, argv); status >= 0) return status;
  // The flag is worded in the negative, so it is turned round here, after the parse and before
  // open() takes the options.
  line.recover = !noRecover;

  std::string error;
  std::unique_ptr<roverlink::host::RobotHost> h = roverlink::host::RobotHost::open(line, ports, &error);
  if (!h) {
    fprintf(stderr, "robothost: %s\n", error.c_str());
    return 1;
  }
  listen(*h);

  // Published before the handlers are installed, so the first signal they catch already has a host
  // to wake.
  running = h.get();
  // The empty braces leave sa_flags at 0. Without SA_RESTART, a blocking call such as a terminal
  // read is interrupted by the signal instead of being resumed.
  struct sigaction sa {};
  sa.sa_handler = onStopSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);

  using Clock = std::chrono::steady_clock;
  auto start = Clock::now();
  // With no duration the end is the largest time point, so the time test in sendRequests() does
  // not fire and the loop below skips its own.
  auto end = duration > 0 ? start + std::chrono::duration_cast<Clock::duration>(
                                        std::chrono::duration<double>(duration))
                          : Clock::time_point::max();
  printf("robothost: controller line %s at %d baud\n", line.path.c_str(), line.baud);
  sendRequests(*h, end);
  fflush(stdout);
  int status = 0;
  while (!stopRequested) {
    int waitMs = 100;
    if (duration > 0) {
      // Rounded up, so 0.4 ms left counts as 1 and the loop does not end early. With 250 ms left
      // the wait stays 100; with 30 left it becomes 30.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now()).count();
      if (left <= 0) break;
      if (left < waitMs) waitMs = static_cast<int>(left);
    }
    // Breaking out rather than returning lets the counters be printed for a lost line too.
    if (h->pump(waitMs) < 0) {
      status = 1;  // lost for good: told not to recover, or nothing to reopen
      break;
    }
    // Flushed every round so that output sent to a pipe or file shows up while the program is
    // still running.
    fflush(stdout);
  }
  running = nullptr;
  printCounts(*h);
  return status;
}
