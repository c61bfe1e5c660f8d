// Console readout: every line compared byte for byte with what a person
// watching the console must see.
#include "readout.h"

#include <gtest/gtest.h>
#include <stdio.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "support/capture.h"

namespace {

using testsupport::captureStdout;

// The writes that fn's output makes on standard output, one string each.
// Standard output is a stream of our own meanwhile: unbuffered, each printf
// reaches it as one write; fully buffered (4 KiB), nothing reaches it before
// a flush. flushedBefore is what had arrived before that flush. Assertions
// run after the real standard output is back, so their messages are seen.
struct StdoutWrites {
  std::vector<std::string> writes;
  size_t flushedBefore = 0;
};

template <typename Fn>
StdoutWrites stdoutWrites(int mode, Fn fn) {
  StdoutWrites seen;
  cookie_io_functions_t io{nullptr,
                           [](void *self, const char *bytes, size_t n) -> ssize_t {
                             static_cast<StdoutWrites *>(self)->writes.emplace_back(bytes, n);
                             return static_cast<ssize_t>(n);
                           },
                           nullptr, nullptr};
  FILE *stream = fopencookie(&seen, "w", io);
  if (stream == nullptr) throw std::runtime_error("fopencookie");
  setvbuf(stream, nullptr, mode, mode == _IONBF ? 0 : 4096);
  fflush(stdout);
  FILE *saved = stdout;
  stdout = stream;
  fn();
  seen.flushedBefore = seen.writes.size();
  stdout = saved;
  fclose(stream);
  return seen;
}

RobotState numbered() {
  RobotState s{};
  for (int i = 0; i < 37; ++i) s.word[i] = i * 10;
  return s;
}

TEST(Readout, PositionLineHasNoBlanksAndNoTrailingComma) {
  RobotState s{};
  s.word[34] = 12;
  s.word[35] = -7;
  s.word[36] = 2147483647;
  EXPECT_EQ(captureStdout([&] { displayPos(&s); }), "X:12,Y:-7,T:2147483647\n");
}

TEST(Readout, SonarLineOfZeros) {
  RobotState s{};
  std::string want;
  for (int k = 0; k < 16; ++k) want += "SN" + std::to_string(k) + ":0, ";
  want += "\n";
  EXPECT_EQ(captureStdout([&] { displaySonars(&s); }), want);
}

TEST(Readout, RowsUseReadingNumbersAndTheirWords) {
  RobotState s = numbered();
  s.word[17] = -2147483647 - 1;
  s.word[1] = -1;
  std::string sonar, ir;
  for (int k = 0; k < 16; ++k) {
    sonar += "SN" + std::to_string(k) + ":" +
             std::to_string(k == 0 ? -2147483648LL : (17 + k) * 10) + ", ";
    ir += "IR" + std::to_string(k) + ":" + std::to_string(k == 0 ? -1 : (1 + k) * 10) + ", ";
  }
  EXPECT_EQ(captureStdout([&] { displaySonars(&s); }), sonar + "\n");
  EXPECT_EQ(captureStdout([&] { displayIRs(&s); }), ir + "\n");
}

TEST(Readout, WordsZeroAndThirtyThreeAreNeverPrinted) {
  RobotState s{};
  s.word[0] = 987654;
  s.word[33] = 123456;
  std::string all = captureStdout([&] {
    displayPos(&s);
    displaySonars(&s);
    displayIRs(&s);
  });
  EXPECT_EQ(all.find("987654"), std::string::npos);
  EXPECT_EQ(all.find("123456"), std::string::npos);
}

struct Row {
  void (*print)(const RobotState *);
  const char *prefix;
  int base;  // word of reading 0
};

TEST(Readout, RowsAreSixteenEntryWritesThenTheNewline) {
  RobotState s = numbered();
  for (const Row &row : {Row{displaySonars, "SN", 17}, Row{displayIRs, "IR", 1}}) {
    std::vector<std::string> want;
    for (int k = 0; k < 16; ++k) {
      want.push_back(row.prefix + std::to_string(k) + ":" + std::to_string((row.base + k) * 10) +
                     ", ");
    }
    want.push_back("\n");
    EXPECT_EQ(stdoutWrites(_IONBF, [&] { row.print(&s); }).writes, want) << row.prefix;
  }
  EXPECT_EQ(stdoutWrites(_IONBF, [&] { displayPos(&s); }).writes,
            std::vector<std::string>{"X:340,Y:350,T:360\n"});
}

TEST(Readout, NothingIsFlushed) {
  RobotState s = numbered();
  StdoutWrites seen = stdoutWrites(_IOFBF, [&] {
    displayPos(&s);
    displaySonars(&s);
    displayIRs(&s);
  });
  EXPECT_EQ(seen.flushedBefore, 0u) << "writes reached the line before any flush";
  ASSERT_EQ(seen.writes.size(), 1u);
  EXPECT_EQ(seen.writes[0].substr(0, 18), "X:340,Y:350,T:360\n");
}

}  // namespace
