// The simulated camera as the line sees it: what it keeps of the frames it
// received.
#include "camsim.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// A position query with one byte of difference per frame, so that each
// frame can be told apart: FF 30 30 00 63 <n> EF.
std::vector<uint8_t> frameNumbered(uint8_t n) { return {0xFF, 0x30, 0x30, 0x00, 0x63, n, 0xEF}; }

std::vector<int> numbers(const std::vector<sim::CamFrame> &frames) {
  std::vector<int> out;
  for (const sim::CamFrame &f : frames) out.push_back(f.bytes.size() == 7 ? f.bytes[5] : -1);
  return out;
}

TEST(CamSimWindow, KeepsTheLastFramesOfItsWindowAndCountsThemAll) {
  sim::CamSim cam;
  cam.setFrameWindow(3);
  int fd = open(cam.slavePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  for (uint8_t n = 1; n <= 5; ++n) {
    std::vector<uint8_t> f = frameNumbered(n);
    ASSERT_EQ(write(fd, f.data(), f.size()), static_cast<ssize_t>(f.size()));
    ASSERT_TRUE(cam.waitForFrames(n, 5000)) << "frame " << int(n);
  }
  EXPECT_EQ(numbers(cam.frames()), (std::vector<int>{3, 4, 5}));
  EXPECT_EQ(numbers(cam.recentFrames(2)), (std::vector<int>{4, 5}));
  EXPECT_EQ(cam.counts().frames, 5);
  cam.setFrameWindow(1);
  EXPECT_EQ(numbers(cam.frames()), (std::vector<int>{5}));
  close(fd);
}

}  // namespace
