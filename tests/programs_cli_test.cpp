// The programs' command lines, run as built: --help everywhere, and every
// bad option or value named on standard error with exit status 2.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/capture.h"
#include "support/devns.h"

namespace {

using testsupport::Child;
using testsupport::ChildResult;
using testsupport::hexBytes;

// Gives the path of a built program: "roverdemo" becomes ROVERLINK_BIN_DIR/examples/roverdemo. A
// name without a row in the table comes back unchanged, so a program added to kPrograms or kBad
// needs a row here too, or the tests would ask for it by its bare name.
std::string bin(const std::string &program) {
  static const char *const kDirs[][2] = {{"robotsim", "sim"},   {"camsim", "sim"},
                                         {"beaconsim", "sim"},  {"robothost", "examples"},
                                         {"roverdemo", "examples"}, {"pkttrace", "tools"}};
  for (const auto &d : kDirs) {
    if (program == d[0]) return std::string(ROVERLINK_BIN_DIR) + "/" + d[1] + "/" + program;
  }
  return program;
}

// Runs a program to its end with its path as argv[0], waiting at most 30 seconds. It suits command
// lines that end by themselves; the simulator tests below use Child directly, because they must
// send a signal while the program runs.
ChildResult run(const std::string &program, const std::vector<std::string> &args) {
  std::vector<std::string> argv = {bin(program)};
  argv.insert(argv.end(), args.begin(), args.end());
  return Child::exec(argv).wait(std::chrono::seconds(30));
}

const char *const kPrograms[] = {"robotsim", "camsim",    "beaconsim",
                                 "robothost", "roverdemo", "pkttrace"};

TEST(ProgramOptions, HelpPrintsTheUsageAndExitsZero) {
  for (const char *program : kPrograms) {
    ChildResult r = run(program, {"--help"});
    // The status is only compared once the child is known to have exited by itself. A failure here
    // ends the whole test, so the programs after this one are not tried, while the EXPECT checks
    // below let the loop go on.
    ASSERT_TRUE(r.exited) << program << "\n" << r.describe();
    EXPECT_EQ(r.status, 0) << program;
    // The usage line must carry the bare name, although the program was started by its full path.
    EXPECT_NE(r.out.find(std::string("Usage: ") + program + " [OPTIONS]"), std::string::npos)
        << r.describe();
    EXPECT_NE(r.out.find("Exit status: 0 done, "), std::string::npos) << r.describe();
    EXPECT_EQ(r.err, "") << program;
  }
}

// One command line and the complaint it must produce.
struct BadCase {
  const char *program;
  std::vector<std::string> args;
  const char *why;  // the first line on standard error, after "<program>: "
};

// Many rows sit just outside a range: --baud 0 where 1 is the least, --seconds 86401 where 86400
// is the most. Negative values such as -5 must be read as the option's value, not as another
// option. In the last row the numbers differ, but 259 is 0x103, whose low byte is 3, so both
// devices would answer to address 3.
const BadCase kBad[] = {
    {"robotsim", {"--sonar", "x"}, "--sonar: x is not a whole number from 0 to 2147483647"},
    {"robotsim", {"--dio"}, "--dio: 1 required N missing"},
    {"robotsim", {"--reports", "-5"}, "--reports: -5 is not a whole number from 0 to 3600000"},
    {"robotsim", {"--motion", "0x10"}, "--motion: 0x10 is not a whole number from 0 to 2147483647"},
    {"robotsim", {"--bogus"}, "The following argument was not expected: --bogus"},
    {"camsim", {"--speed", "x"}, "--speed: x is not a number from 1 to 100000"},
    {"camsim", {"--speed", "-100"}, "--speed: -100 is not a number from 1 to 100000"},
    {"camsim", {"--speed", "inf"}, "--speed: inf is not a number from 1 to 100000"},
    {"camsim", {"--faults", "late", "--speed"}, "--speed: 1 required N missing"},
    {"camsim", {"--faults", "bogus"}, "--faults: unknown fault kind bogus"},
    {"camsim", {"--late-ms", "1.5"}, "--late-ms: 1.5 is not a whole number from 0 to 60000"},
    {"beaconsim", {"--bogus"}, "The following argument was not expected: --bogus"},
    {"beaconsim", {"stray"}, "The following argument was not expected: stray"},
    {"robothost", {"--line"}, "--line: 1 required PATH missing"},
    {"robothost", {"--baud", "0"}, "--baud: 0 is not a whole number from 1 to 4000000"},
    {"robothost", {"--duration", "x"}, "--duration: x is not a number from 0 to 31536000"},
    {"robothost", {"--joystick", "-1"}, "--joystick: -1 is not a whole number from 0 to 2147483647"},
    {"robothost", {"--write-timeout", "-2"},
     "--write-timeout: -2 is not a whole number from -1 to 3600000"},
    {"roverdemo", {"--bogus"}, "The following argument was not expected: --bogus"},
    {"pkttrace", {"--motion"}, "--motion: 1 required N missing"},
    {"pkttrace", {"--motion", "x"}, "--motion: x is not a whole number from 0 to 2147483647"},
    {"pkttrace", {"--seconds", "86401"}, "--seconds: 86401 is not a number from 0 to 86400"},
    {"pkttrace", {"--bogus"}, "The following argument was not expected: --bogus"},
    {"pkttrace", {"a", "b"}, "The following argument was not expected: b"},
    {"pkttrace", {"--line", "/dev/null", "file"}, "FILE excludes --line"},
    {"pkttrace", {"--motion", "3", "--dio", "259"},
     "--motion and --dio: two devices given the same address 3"},
};

TEST(ProgramOptions, BadOptionOrValueIsNamedAndExitsTwo) {
  for (const BadCase &c : kBad) {
    ChildResult r = run(c.program, c.args);
    // Rows can share a label, as the three bad values of camsim --speed do; the output printed
    // with a failure tells them apart.
    std::string label = std::string(c.program) + " " + (c.args.empty() ? "" : c.args[0]);
    ASSERT_TRUE(r.exited) << label << "\n" << r.describe();
    EXPECT_EQ(r.status, 2) << label << "\n" << r.describe();
    // Standard error is compared whole, so any extra line fails. For the first row it is
    // "robotsim: ", the row's text, a newline and "Run 'robotsim --help' for the options."
    std::string want = std::string(c.program) + ": " + c.why + "\nRun '" + c.program +
                       " --help' for the options.\n";
    EXPECT_EQ(r.err, want) << label << "\n  actual: " << hexBytes(r.err);
    // A refused command line leaves standard output empty, so a program must check its options
    // before it prints anything there.
    EXPECT_EQ(r.out, "") << label;
  }
}

// Every fault the camera simulator has can be asked for by name.
TEST(ProgramOptions, CamsimServesWithEveryFaultKind) {
  for (const char *kind : {"none", "error", "damaged", "split", "garbage", "late", "very-late",
                           "silent", "truncated", "late-error", "random"}) {
    // The speed 2.5 also shows that --speed takes fractions, which --late-ms refuses in the table
    // above.
    Child c = Child::exec({bin("camsim"), "--faults", kind, "--speed", "2.5"});
    // The printed terminal path is the sign that the simulator is up. A signal sent earlier could
    // arrive before the program handles it and kill it, and the exit check below would then fail.
    ASSERT_TRUE(c.waitForOut("/dev/pts/", std::chrono::seconds(20))) << kind;
    kill(c.pid(), SIGTERM);
    ChildResult r = c.wait(std::chrono::seconds(20));
    // Ending on SIGTERM must be an ordinary exit with status 0; a child killed by the signal does
    // not count as exited.
    EXPECT_TRUE(r.exited && r.status == 0) << kind << "\n" << r.describe();
    EXPECT_EQ(r.err, "") << kind;
  }
}

// Same order as for camsim: wait for the terminal path, send the signal, then collect the exit
// status.
TEST(ProgramOptions, BeaconsimServesUntilTerminated) {
  Child c = Child::exec({bin("beaconsim")});
  ASSERT_TRUE(c.waitForOut("/dev/pts/", std::chrono::seconds(20)));
  kill(c.pid(), SIGTERM);
  ChildResult r = c.wait(std::chrono::seconds(20));
  EXPECT_TRUE(r.exited && r.status == 0) << r.describe();
}

}  // namespace
