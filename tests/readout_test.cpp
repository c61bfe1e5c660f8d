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

// Stands in for standard output while it lives: a stream whose every write
// to the "device" is kept apart. Unbuffered, each printf reaches it as one
// write; fully buffered, nothing reaches it before a flush.
class StdoutWrites {
 public:
  explicit StdoutWrites(int mode) {
    fflush(stdout);
    cookie_io_functions_t io{nullptr, &StdoutWrites::write, nullptr, nullptr};
    stream_ = fopencookie(this, "w", io);
    if (stream_ == nullptr) throw std::runtime_error("fopencookie");
    setvbuf(stream_, nullptr, mode, mode == _IONBF ? 0 : 4096);
    saved_ = stdout;
    stdout = stream_;
  }
  ~StdoutWrites() {
    stdout = saved_;
    fclose(stream_);
  }
  StdoutWrites(const StdoutWrites &) = delete;
  StdoutWrites &operator=(const StdoutWrites &) = delete;

  void flush() { fflush(stream_); }
  std::vector<std::string> writes;

 private:
  static ssize_t write(void *self, const char *bytes, size_t n) {
    static_cast<StdoutWrites *>(self)->writes.emplace_back(bytes, n);
    return static_cast<ssize_t>(n);
  }
  FILE *stream_ = nullptr;
  FILE *saved_ = nullptr;
};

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
    StdoutWrites out(_IONBF);
    row.print(&s);
    EXPECT_EQ(out.writes, want) << row.prefix;
  }
  StdoutWrites out(_IONBF);
  displayPos(&s);
  EXPECT_EQ(out.writes, std::vector<std::string>{"X:340,Y:350,T:360\n"});
}

TEST(Readout, NothingIsFlushed) {
  RobotState s = numbered();
  StdoutWrites out(_IOFBF);
  displayPos(&s);
  displaySonars(&s);
  displayIRs(&s);
  EXPECT_TRUE(out.writes.empty()) << out.writes.size() << " writes reached the line";
  out.flush();
  ASSERT_EQ(out.writes.size(), 1u);
  EXPECT_EQ(out.writes[0].substr(0, 18), "X:340,Y:350,T:360\n");
}

}  // namespace
