// Console readout: one printf per entry, so a line of sixteen readings is
// seventeen writes to the buffered standard output.
#include "readout.h"

#include <stdio.h>

namespace roverlink::readout {
namespace {
constexpr int kIrBase = 1;
constexpr int kSonarBase = 17;
constexpr int kPosX = 34;

void displayRow(const RobotState *state, const char *format, int base) {
  for (int k = 0; k < 16; ++k) printf(format, k, static_cast<long>(state->word[base + k]));
  printf("\n");
}
}  // namespace
}  // namespace roverlink::readout

using namespace roverlink::readout;

extern "C" {

void displayPos(const RobotState *state) {
  printf("X:%ld,Y:%ld,T:%ld\n", static_cast<long>(state->word[kPosX]),
         static_cast<long>(state->word[kPosX + 1]), static_cast<long>(state->word[kPosX + 2]));
}

void displaySonars(const RobotState *state) {
  displayRow(state, "SN%d:%ld, ", kSonarBase);
}

void displayIRs(const RobotState *state) {
  displayRow(state, "IR%d:%ld, ", kIrBase);
}

}  // extern "C"
