/* System client: the LCD dump and status requests and their replies. Neither
 * reply carries a retval; callbacks get 0 in its place. The LCD text is not
 * terminated: only its first count characters are defined, and only while
 * the callback runs. */
#ifndef ROVERLINK_HOUSEKEEP_H
#define ROVERLINK_HOUSEKEEP_H

#include "device.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct TalonSystem {
  int32_t devicePort;
  /* callback slots */
  int32_t (*onLcdDumpRpl)(struct TalonRobot *robot, int32_t retval, uint8_t tag, int32_t timeStamp,
                          uint8_t value, uint8_t count, const char *text); /* opcode 0 */
  int32_t (*onStatusRpl)(struct TalonRobot *robot, int32_t retval, uint8_t tag, int32_t timeStamp,
                         int32_t value, uint8_t byteValue); /* opcode 1 */
  TalonOtherOpcodeFn onOtherOpcode;
  /* operation slots */
  TalonPlainReqFn lcdDumpReq; /* opcode 0 */
  TalonPlainReqFn statusReq;  /* opcode 1 */
  TalonHandlePortFn handlePort;
  int32_t (*destroy)(struct TalonSystem *self);
} TalonSystem;

/* A new system device for controller port devicePort; NULL when memory is
 * exhausted. Free it with its destroy slot. */
TalonSystem *talonSystemNew(int32_t devicePort);

#ifdef __cplusplus
}
#endif

#endif
