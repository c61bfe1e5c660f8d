/* Console readout of the host's robot state record: position, sixteen sonar
 * and sixteen infrared readings, one line each, on standard output (buffered,
 * not flushed). */
#ifndef ROVERLINK_READOUT_H
#define ROVERLINK_READOUT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Word 1 + k: infrared reading k; word 17 + k: sonar reading k; words 34,
 * 35, 36: position X, Y, T. A host may keep more after word 36. */
typedef struct RobotState {
  int32_t word[37];
} RobotState;

/* "X:%ld,Y:%ld,T:%ld\n" with words 34, 35, 36. */
void displayPos(const RobotState *state);
/* "SN%d:%ld, " for k = 0..15 with word 17 + k, then "\n". */
void displaySonars(const RobotState *state);
/* "IR%d:%ld, " for k = 0..15 with word 1 + k, then "\n". */
void displayIRs(const RobotState *state);

#ifdef __cplusplus
}
#endif

#endif
