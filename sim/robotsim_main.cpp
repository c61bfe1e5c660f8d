// robotsim: a simulated base controller on a pseudo-terminal, for developing
// a host without the robot. Prints the line's path, then serves until
// interrupted (SIGINT or SIGTERM); or, with --replay, plays a line recording
// back on it.
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <time.h>

#include <string>
#include <vector>

#include "cli.h"
#include "replay.h"
#include "robotsim.h"

namespace {

// Every byte brings its own leading space, so {0x0A, 0xFF} gives " 0A FF" and an empty payload
// gives "". The request log relies on this: its format has no space between "payload" and %s.
std::string hex(const std::vector<uint8_t> &bytes) {
  std::string out;
  // A space, two digits and the terminating null fill these four bytes exactly.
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
  int reportMs = 0;
  bool verbose = false;
  std::string lcd = sim::kDefaultLcdText;

  CLI::App app(
      "Serves a simulated base controller on a new pseudo-terminal and prints its\n"
      "path on standard output; open that path as the controller line. Runs until\n"
      "interrupted (Ctrl-C) or terminated.",
      "robotsim");
  app.footer(cli::exitStatuses("1 the pseudo-terminal could not be made or the recording read, "));
  for (const RlDeviceInfo *dev : roverlink::devices()) {
    // The option is bound to this element of ports, so parsing writes straight into the array that
    // the simulator is built from below.
    app.add_option(std::string("--") + dev->name, ports[dev->device],
                   std::string(dev->title) + " device port")
        ->type_name("N")
        ->check(cli::wholeNumber(0, 0x7fffffff))
        ->capture_default_str();
  }
  app.add_option("--reports", reportMs,
                 "send the system, sonar and both digital I/O reports every MS\n"
                 "milliseconds (0: never)")
      ->type_name("MS")
      ->check(cli::wholeNumber(0, 3600000))
      ->capture_default_str();
  app.add_option("--lcd", lcd, "text of the LCD dump reply")->type_name("TEXT")->capture_default_str();
  app.add_flag("--verbose", verbose, "print every request received on standard error");
  std::string replayFile;
  double replayAfter = 0.5, replaySpeed = 1;
  app.add_option("--replay", replayFile,
                 "instead of answering, play back what the controller sent in a line\n"
                 "recording (roverd --record, MCAP or text) with its timing, then end")
      ->type_name("FILE");
  app.add_option("--replay-after", replayAfter, "with --replay: start after S seconds")
      ->type_name("S")
      ->check(cli::decimal(0, 3600))
      ->capture_default_str();
  app.add_option("--replay-speed", replaySpeed, "with --replay: times faster than recorded")
      ->type_name("X")
      ->check(cli::decimal(0.01, 1000))
      ->capture_default_str();
  // A negative status means carry on; zero or more is the exit status to end with at once.
  if (int status = cli::parse(app, argc, argv); status >= 0) return status;

  // The signals are taken with sigtimedwait below; block them before the
  // simulator's thread starts so that it inherits the mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  // While blocked, a stop signal that comes before the loop is reached stays pending, and the
  // first sigtimedwait takes it.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  // Replay leaves here, so the port, report, LCD and verbose options have no effect on it. It gets
  // the signal set already blocked.
  if (!replayFile.empty()) return sim::runReplay(replayFile, replayAfter, replaySpeed, stopSignals);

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
    // Standard output into a pipe is fully buffered; without the flush a script waiting for the
    // path would see nothing while the loop runs.
    fflush(stdout);
    fprintf(stderr, "robotsim: %s; Ctrl-C stops\n", roverlink::portsText(ports).c_str());

    long waitMs = reportMs > 0 ? reportMs : 1000;
    // Split because tv_nsec must stay below one second: 2500 ms becomes 2 s and 500000000 ns.
    struct timespec wait = {waitMs / 1000, (waitMs % 1000) * 1000000L};
    for (;;) {
      int sig = sigtimedwait(&stopSignals, nullptr, &wait);
      if (sig == SIGINT || sig == SIGTERM) break;
      // EAGAIN means the full wait passed with no stop signal. A wait cut short by another
      // signal's handler (EINTR) sends nothing and starts again at full length, which delays the
      // next reports.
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
