/* Joystick client: the state request and its reply. The reply carries no
 * retval; the callback gets 0 in its place. */
#ifndef ROVERLINK_PADREADER_H
#define ROVERLINK_PADREADER_H

#include "device.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct TalonJoystick {
  int32_t devicePort;
  /* callback slots */
  int32_t (*onStateRpl)(struct TalonRobot *robot, int32_t retval, uint8_t tag, int32_t timeStamp,
                        int32_t first, int32_t second, uint8_t value); /* opcode 0 */
  TalonOtherOpcodeFn onOtherOpcode;
  /* operation slots */
  TalonPlainReqFn stateReq; /* opcode 0 */
  TalonHandlePortFn handlePort;
  int32_t (*destroy)(struct TalonJoystick *self);
} TalonJoystick;

/* A new joystick device for controller port devicePort; NULL when memory is
 * exhausted. Free it with its destroy slot. */
TalonJoystick *talonJoystickNew(int32_t devicePort);

#ifdef __cplusplus
}
#endif

#endif
