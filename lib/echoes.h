/* Sonar client: update and report requests, their replies and the sonar
 * report. Update replies and sonar reports carry a list of readings (a byte
 * and a 16-bit value each); the arrays handed to callbacks are valid only
 * while the callback runs, and only their first count entries are set. */
#ifndef ROVERLINK_ECHOES_H
#define ROVERLINK_ECHOES_H

#include "device.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Most readings one list can hold. */
#define TALON_SONAR_MAX_READINGS 256

typedef struct TalonSonar {
  int32_t devicePort;
  /* callback slots */
  int32_t (*onUpdateRpl)(struct TalonRobot *robot, int32_t retval, uint8_t tag, int32_t timeStamp,
                         int32_t count, const uint8_t *bytes,
                         const uint16_t *values); /* opcode 1 */
  TalonStampRplFn onRptRpl;                       /* opcode 0 */
  TalonOtherOpcodeFn onOtherOpcode;
  int32_t (*onSonarRpt)(struct TalonRobot *robot, uint8_t tag, int32_t timeStamp, int32_t count,
                        const uint8_t *bytes, const uint16_t *values); /* report, opcode 2 */
  /* operation slots */
  int32_t (*updateReq)(struct TalonRobot *robot, uint8_t tag, int32_t value); /* opcode 1 */
  int32_t (*rptReq)(struct TalonRobot *robot, uint8_t tag, int32_t first, int32_t second,
                    int32_t third, uint8_t value); /* opcode 0, 13 bytes */
  TalonHandlePortFn handlePort;
  int32_t (*destroy)(struct TalonSonar *self);
} TalonSonar;

/* A new sonar device for controller port devicePort; NULL when memory is
 * exhausted. Free it with its destroy slot. */
TalonSonar *talonSonarNew(int32_t devicePort);

#ifdef __cplusplus
}
#endif

#endif
