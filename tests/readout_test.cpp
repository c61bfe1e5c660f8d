// Console readout: every line compared byte for byte with what a person
// watching the console must see.
#include "readout.h"

#include <gtest/gtest.h>

#include "support/capture.h"

#include <string>

namespace {

using testsupport::captureStdout;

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

}  // namespace
