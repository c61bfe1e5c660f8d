/* Digital I/O client: update, report and set requests, their replies, and
 * the two reports the controller sends on its own. The set reply writes one
 * debug line to standard error. */
#ifndef ROVERLINK_BITPORT_H
#define ROVERLINK_BITPORT_H

#include "device.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Reports: timeStamp and three bytes, no retval. */
typedef int32_t (*TalonDioBitsRptFn)(struct TalonRobot *robot, uint8_t tag, int32_t timeStamp,
                                     uint8_t first, uint8_t second, uint8_t third);
typedef int32_t (*TalonDioValueReqFn)(struct TalonRobot *robot, uint8_t tag, int32_t value);

typedef struct TalonDio {
  int32_t devicePort;
  /* callback slots */
  int32_t (*onUpdateRpl)(struct TalonRobot *robot, int32_t retval, uint8_t tag, int32_t timeStamp,
                         int32_t value); /* opcode 2 */
  TalonStampRplFn onRptRpl;              /* opcode 0 */
  TalonStampRplFn onSetRpl;              /* opcode 4 */
  TalonOtherOpcodeFn onOtherOpcode;
  TalonDioBitsRptFn onUpdate; /* update report, opcode 3 */
  TalonDioBitsRptFn onRpt;    /* report, opcode 1 */
  /* operation slots */
  TalonDioValueReqFn updateReq; /* opcode 2, 4 bytes */
  TalonDioValueReqFn rptReq;    /* opcode 0, 4 bytes */
  int32_t (*setReq)(struct TalonRobot *robot, uint8_t tag, uint8_t b0, uint8_t b1, uint8_t b2,
                    uint8_t b3); /* opcode 4, 4 bytes */
  TalonHandlePortFn handlePort;
  int32_t (*destroy)(struct TalonDio *self);
} TalonDio;

/* A new digital I/O device for controller port devicePort; NULL when memory
 * is exhausted. Free it with its destroy slot. */
TalonDio *talonDioNew(int32_t devicePort);

#ifdef __cplusplus
}
#endif

#endif
