// End to end through the fixed path: startPTZ opens /dev/ttyS3, which in a
// private mount namespace of the child is the simulated camera's line.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "camhead.h"
#include "camsim.h"
#include "support/capture.h"
#include "support/devns.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string hex(const std::vector<uint8_t> &v) {
  return testsupport::hexBytes(std::string(v.begin(), v.end()));
}

TEST(CamheadFixedPath, StartPTZDrivesTheCameraOnTtyS3) {
  SKIP_UNLESS_NAMESPACES();
  sim::CamSim cam(2000, false);  // serves once the child is forked
  testsupport::Isolation iso;
  iso.privateMounts = true;
  iso.devices = {{"/dev/ttyS3", cam.slavePath()}};
  testsupport::Child child = testsupport::Child::run(
      [] {
        EXPECT_EQ(startPTZ(), 0);
        setPanTilt(100, 1671);
        auto end = Clock::now() + std::chrono::seconds(10);
        // donePTZ stays 0 until a position has arrived and matches the targets. The 10 s limit is
        // well inside the parent's 60 s wait, so a camera that never answers fails the position
        // checks below instead of hanging the child.
        while (donePTZ() == 0 && Clock::now() < end) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        int pt[2];
        getPTZ(pt);
        // Pan: 6282 - 100 = 6182 is above 3141, so 6282 comes off, leaving -100; tilt: 1671 - 1571
        // = 100. The frame carries half of each, the reported position the doubled value.
        EXPECT_EQ(pt[0], -100);
        EXPECT_EQ(pt[1], 100);
      },
      iso);
  cam.start();
  testsupport::ChildResult r = child.wait(std::chrono::seconds(60));
  ASSERT_TRUE(r.exited && r.status == 0) << r.describe();
  // The client reports each resend on standard error, so empty output also means no command needed
  // repeating.
  EXPECT_EQ(r.err, "");
  std::vector<sim::CamFrame> frames = cam.frames();
  ASSERT_GE(frames.size(), 3u);
  EXPECT_EQ(hex(frames[0].bytes), "FF 30 30 00 90 30 EF");
  EXPECT_EQ(hex(frames[1].bytes), "FF 30 30 00 A5 33 EF");
  // Only the two opening frames have fixed places; queries may precede this one, so all are
  // searched. Its fields are 0x8000 - 50 = 7FCE and 0x8000 + 50 = 8032.
  bool sent = false;
  for (const sim::CamFrame &f : frames) {
    sent = sent || hex(f.bytes) == "FF 30 30 00 62 37 46 43 45 38 30 33 32 EF";
  }
  EXPECT_TRUE(sent);
}

TEST(CamheadFixedPath, MissingTtyS3EndsTheProcessBeforeAnyByte) {
  SKIP_UNLESS_NAMESPACES();
  testsupport::Isolation iso;
  iso.privateMounts = true;
  iso.devices = {{"/dev/ttyS3", ""}};
  testsupport::ChildResult r =
      testsupport::runChild([] { startPTZ(); }, std::chrono::seconds(30), iso);
  // startPTZ exits with status 1 here instead of returning an error, hence the child process.
  EXPECT_TRUE(r.exited && r.status == 1) << r.describe();
  EXPECT_EQ(r.err, "unable to open port\n");
}

}  // namespace
