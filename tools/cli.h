// Command-line parsing of the programs (robotsim, camsim, beaconsim,
// robothost, pkttrace, the demo), in one way: CLI11 with this project's
// conventions. `--help` prints the usage on standard output and exits 0; a
// bad option or value prints one line naming it on standard error,
//   "<program>: --speed: x is not a number from 1 to 100000"
// then a hint, and exits 2. Numbers are plain decimal: no hexadecimal, no
// trailing characters, no values out of range.
#pragma once

#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <CLI/CLI.hpp>
#include <string>

namespace cli {

// Exit status of a bad command line.
inline constexpr int kUsageStatus = 2;

// The text every usage ends with: what the exit statuses mean.
inline std::string exitStatuses(const std::string &more) {
  return "Exit status: 0 done, " + more + "2 bad command line.";
}

// Accepts a decimal integer from lo to hi.
inline CLI::Validator wholeNumber(long long lo, long long hi) {
  std::string range = std::to_string(lo) + " to " + std::to_string(hi);
  return CLI::Validator(
      [lo, hi, range](std::string &text) -> std::string {
        errno = 0;
        char *end = nullptr;
        long long v = strtoll(text.c_str(), &end, 10);
        bool digits = !text.empty() && (text[0] == '-' || (text[0] >= '0' && text[0] <= '9'));
        if (!digits || errno != 0 || *end != '\0' || v < lo || v > hi) {
          return text + " is not a whole number from " + range;
        }
        return {};
      },
      "", "whole number");
}

// Accepts a decimal number (a fraction is allowed) from lo to hi.
inline CLI::Validator decimal(double lo, double hi) {
  auto shown = [](double v) {
    char buf[48];
    snprintf(buf, sizeof buf, v == static_cast<double>(static_cast<long long>(v)) ? "%.0f" : "%g",
             v);
    return std::string(buf);
  };
  std::string range = shown(lo) + " to " + shown(hi);
  return CLI::Validator(
      [lo, hi, range](std::string &text) -> std::string {
        errno = 0;
        char *end = nullptr;
        double v = strtod(text.c_str(), &end);
        bool plain = !text.empty() && text.find_first_of("xXnNiIpP") == std::string::npos;
        if (!plain || errno != 0 || end == text.c_str() || *end != '\0' || !(v >= lo && v <= hi)) {
          return text + " is not a number from " + range;
        }
        return {};
      },
      "", "number");
}

// Parses argv into app. Returns -1 when the program goes on; else the
// status to exit with: 0 after the help was printed, 2 after a bad option
// or value was named on standard error.
inline int parse(CLI::App &app, int argc, char **argv) {
  // A blank line between what the program does and its usage.
  if (!app.get_description().empty()) app.description(app.get_description() + "\n");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError &e) {
    if (e.get_exit_code() == 0) {  // --help
      fputs(app.help().c_str(), stdout);
      return 0;
    }
    fprintf(stderr, "%s: %s\nRun '%s --help' for the options.\n", app.get_name().c_str(), e.what(),
            app.get_name().c_str());
    return kUsageStatus;
  }
  return -1;
}

}  // namespace cli
