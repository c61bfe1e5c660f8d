// camsim: a simulated pan-tilt camera. Prints the path of its line (a
// pseudo-terminal's slave) and serves until SIGINT or SIGTERM.
//   camsim [--speed UNITS_PER_SECOND] [--faults none|error|split|garbage|late|silent|random]
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "camsim.h"

int main(int argc, char **argv) {
  double speed = 400;
  const char *faults = "none";
  for (int i = 1; i + 1 < argc; i += 2) {
    if (strcmp(argv[i], "--speed") == 0) {
      speed = atof(argv[i + 1]);
    } else if (strcmp(argv[i], "--faults") == 0) {
      faults = argv[i + 1];
    } else {
      fprintf(stderr, "usage: camsim [--speed N] [--faults KIND]\n");
      return 2;
    }
  }
  // Block the stop signals before the server thread starts, so that only
  // sigwait below takes them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  sim::CamSim camera(speed);
  struct Named {
    const char *name;
    sim::CamFault fault;
  };
  static const Named kinds[] = {
      {"none", sim::CamFault::kNone},   {"error", sim::CamFault::kError},
      {"split", sim::CamFault::kSplit}, {"garbage", sim::CamFault::kGarbage},
      {"late", sim::CamFault::kLate},   {"silent", sim::CamFault::kSilent},
  };
  bool found = strcmp(faults, "random") == 0;
  if (found) camera.setRandomFaults(true);
  for (const Named &k : kinds) {
    if (strcmp(faults, k.name) == 0) {
      camera.setFault(k.fault);
      found = true;
    }
  }
  if (!found) {
    fprintf(stderr, "camsim: unknown fault kind %s\n", faults);
    return 2;
  }
  printf("%s\n", camera.slavePath().c_str());
  fflush(stdout);
  int sig = 0;
  sigwait(&stopSignals, &sig);
  return 0;
}
