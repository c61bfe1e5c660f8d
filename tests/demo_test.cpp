// The demo, run as built: it must end by itself, exit 0, and print its
// robot state and summary from what actually arrived.
#include <gtest/gtest.h>

#include <string>

#include "support/devns.h"

namespace {

using testsupport::Child;

TEST(Demo, RunsToTheEndAndEverythingExpectedArrives) {
  Child demo = Child::exec({std::string(ROVERLINK_BIN_DIR) + "/examples/roverdemo"});
  testsupport::ChildResult r = demo.wait(std::chrono::seconds(120));
  ASSERT_TRUE(r.exited) << r.describe();
  EXPECT_EQ(r.status, 0) << r.out << r.err;

  // The readout lines, exactly: the position is the target set with setDir,
  // sonar k reads 400 + 150 k (sonar 15: no echo), IR k is bit k of the
  // digital outputs set to 0x0100A53C.
  std::string sonar, ir;
  for (int k = 0; k < 16; ++k) {
    sonar +=
        "SN" + std::to_string(k) + ":" + std::to_string(k == 15 ? 65535 : 400 + 150 * k) + ", ";
    ir += "IR" + std::to_string(k) + ":" + std::to_string((0xA53C >> k) & 1) + ", ";
  }
  EXPECT_NE(r.out.find("\nX:1200,Y:-340,T:90\n" + sonar + "\n" + ir + "\n"), std::string::npos)
      << r.out;

  EXPECT_NE(r.out.find("\n== summary\ncontroller: 19 packets sent, 24 received (19 replies, 5 "
                       "reports), 1 refused, 1 raw byte(s)\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("command-byte device: 2 bytes received\n"), std::string::npos) << r.out;
  EXPECT_NE(
      r.out.find("\nall expected replies, reports, camera moves and command bytes arrived in "),
      std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("MISSING"), std::string::npos) << r.out;
  // What the library itself writes on standard error: the digital I/O set
  // reply's debug line and the command-byte watcher's report lines.
  EXPECT_NE(r.err.find("lib/bitport:72:setRpl() - retval=0 timeStamp="), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("Sending r.\nSending d.\n"), std::string::npos) << r.err;
}

TEST(Demo, AnyArgumentIsRefused) {
  Child demo = Child::exec({std::string(ROVERLINK_BIN_DIR) + "/examples/roverdemo", "--bogus"});
  testsupport::ChildResult r = demo.wait(std::chrono::seconds(30));
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err,
            "roverdemo: The following argument was not expected: --bogus\n"
            "Run 'roverdemo --help' for the options.\n");
  EXPECT_EQ(r.out, "");
}

}  // namespace
