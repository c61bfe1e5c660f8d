// beaconsim: a simulated command-byte device on a pseudo-terminal. Prints
// the slave's path on its first line, then one line per byte received:
// seconds since start, the byte in hexadecimal and, when printable, as a
// character. Runs until interrupted or terminated.
#include <ctype.h>
#include <signal.h>
#include <stdio.h>

#include <chrono>
#include <exception>

#include "beaconsim.h"
#include "cli.h"

int main(int argc, char **argv) {
  CLI::App app(
      "Serves a simulated command-byte device on a new pseudo-terminal. Prints its path\n"
      "on the first line of standard output, then one line per byte received: seconds\n"
      "since the start, the byte in hexadecimal and, when printable, as a character.\n"
      "Runs until interrupted (Ctrl-C), terminated or hung up.",
      "beaconsim");
  app.footer(cli::exitStatuses("1 the pseudo-terminal could not be made, "));
  if (int status = cli::parse(app, argc, argv); status >= 0) return status;

  // Block the stop signals before any thread starts, so only sigwait sees them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  auto start = std::chrono::steady_clock::now();
  try {
    sim::BeaconRecorder recorder([start](const sim::Arrival &a) {
      double t = std::chrono::duration<double>(a.at - start).count();
      if (isprint(a.byte))
        printf("%.6f 0x%02X %c\n", t, a.byte, a.byte);
      else
        printf("%.6f 0x%02X\n", t, a.byte);
      fflush(stdout);
    });
    printf("%s\n", recorder.slavePath().c_str());
    fflush(stdout);
    int sig = 0;
    sigwait(&stop, &sig);
  } catch (const std::exception &e) {
    fprintf(stderr, "beaconsim: %s\n", e.what());
    return 1;
  }
  return 0;
}
