// camsim: a simulated pan-tilt camera. Prints the path of its line (a
// pseudo-terminal's slave) and serves until SIGINT or SIGTERM.
#include <signal.h>
#include <stdio.h>

#include <exception>
#include <map>
#include <string>

#include "camsim.h"
#include "cli.h"

namespace {

// Every fault the simulated camera has, by the name the command line uses.
const std::map<std::string, sim::CamFault> kFaults = {
    {"none", sim::CamFault::kNone},          {"error", sim::CamFault::kError},
    {"damaged", sim::CamFault::kDamaged},    {"split", sim::CamFault::kSplit},
    {"garbage", sim::CamFault::kGarbage},    {"late", sim::CamFault::kLate},
    {"very-late", sim::CamFault::kVeryLate}, {"silent", sim::CamFault::kSilent},
    {"truncated", sim::CamFault::kTruncated}, {"late-error", sim::CamFault::kLateError},
};
// Compares the constant, not the map's size, so raising the count stops the build until someone
// looks at this table.
static_assert(sim::kCamFaultKinds == 10, "a new camera fault needs its name in kFaults");

}  // namespace

// Reads the options, blocks the stop signals and then only waits, while the camera's own thread
// serves the line. Leaving the try block destroys the camera, which joins that thread before the
// process exits.
int main(int argc, char **argv) {
  double speed = 400;
  std::string faults = "none";
  int lateMs = 300;
  unsigned seed = 1;

  std::string kinds;
  // The help text is built from the same map that the check below uses, so the two agree; the
  // map's sorting puts "damaged" first.
  for (const auto &[name, fault] : kFaults) kinds += (kinds.empty() ? "" : ", ") + name;
  CLI::App app(
      "Serves a simulated pan-tilt camera on a new pseudo-terminal and prints its path\n"
      "on standard output; open that path as the camera line. Runs until interrupted\n"
      "(Ctrl-C) or terminated.",
      "camsim");
  app.footer(cli::exitStatuses("1 the pseudo-terminal could not be made, "));
  app.add_option("--speed", speed, "how fast each axis moves, in camera units per second")
      ->type_name("N")
      ->check(cli::decimal(1, 100000))
      ->capture_default_str();
  app.add_option("--faults", faults,
                 "how every reply misbehaves: " + kinds +
                     ", or random (each reply draws one of them but truncated)")
      ->type_name("KIND")
      ->check(CLI::Validator(
          [](std::string &k) -> std::string {
            // An empty string tells the parser that the value is valid. "random" is tested apart
            // because it is a mode and not an entry of kFaults; every other accepted name is a
            // key, so the at() below finds it.
            if (k == "random" || kFaults.count(k) != 0) return {};
            return "unknown fault kind " + k;
          },
          "", "fault kind"))
      ->capture_default_str();
  app.add_option("--late-ms", lateMs, "delay of the late and late-error replies")
      ->type_name("MS")
      ->check(cli::wholeNumber(0, 60000))
      ->capture_default_str();
  app.add_option("--seed", seed, "seed of the random faults")
      ->type_name("N")
      ->check(cli::wholeNumber(0, 4294967295LL))
      ->capture_default_str();
  // A negative status means that the program should go on.
  if (int status = cli::parse(app, argc, argv); status >= 0) return status;

  // Block the stop signals before the server thread starts, so that only
  // sigwait below takes them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  // Threads inherit this mask. An unblocked stop signal would end the process by its default
  // action, without running the camera's destructor.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  try {
    sim::CamSim camera(speed);
    // The server is already running, but the path is printed only after the faults are set, so a
    // client that learns it from the output meets the chosen behaviour from its first frame.
    camera.setLateMs(lateMs);
    if (faults == "random") {
      camera.setRandomFaults(true, seed);
    } else {
      camera.setFault(kFaults.at(faults));
    }
    printf("%s\n", camera.slavePath().c_str());
    // Output to a pipe is buffered in blocks; without the flush a program waiting for the path
    // would not get it.
    fflush(stdout);
    int sig = 0;
    sigwait(&stopSignals, &sig);
  } catch (const std::exception &e) {
    fprintf(stderr, "camsim: %s\n", e.what());
    return 1;
  }
  return 0;
}
