/* Motion client: requests to the controller's motion device port, their
 * replies and the system report. Slot i of the operations and slot i of the
 * callbacks belong together; reserved slots are null. */
#ifndef ROVERLINK_DRIVELINK_H
#define ROVERLINK_DRIVELINK_H

#include "device.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Layout-1 replies: retval, timeStamp, a byte and four 32-bit values. */
typedef int32_t (*TalonMotionStateRplFn)(struct TalonRobot *robot, int32_t retval, uint8_t tag,
                                         int32_t timeStamp, uint8_t value, int32_t first,
                                         int32_t second, int32_t third, int32_t fourth);
typedef int32_t (*TalonMotionByteReqFn)(struct TalonRobot *robot, uint8_t tag, uint8_t value);

typedef struct TalonMotion {
  int32_t devicePort;
  /* callback slots 0..15 */
  TalonMotionStateRplFn onGetSystemRpl; /* opcode 0 */
  TalonMotionStateRplFn onGetModelRpl;  /* opcode 1 */
  TalonMotionStateRplFn onGetTargetRpl; /* opcode 2 */
  TalonReservedSlot reservedRpl3;
  TalonReservedSlot reservedRpl4;
  TalonReservedSlot reservedRpl5;
  TalonReservedSlot reservedRpl6;
  int32_t (*onSetDirRpl)(struct TalonRobot *robot, int32_t retval, uint8_t tag, int32_t timeStamp,
                         uint8_t value); /* opcode 7 */
  TalonReservedSlot reservedRpl8;        /* the setPos reply goes to onOtherOpcode */
  TalonReservedSlot reservedRpl9;
  TalonStampRplFn onSetDefaultsRpl;  /* opcode 10 */
  TalonStampRplFn onBrakeSetRpl;     /* opcode 11 */
  TalonStampRplFn onBrakeReleaseRpl; /* opcode 12 */
  TalonStampRplFn onSetSystemRptRpl; /* opcode 34 */
  TalonOtherOpcodeFn onOtherOpcode;
  int32_t (*onSystemRpt)(struct TalonRobot *robot, uint8_t tag, int32_t timeStamp, uint8_t value,
                         int32_t first, int32_t second, int32_t third,
                         int32_t fourth); /* report, opcode 33 */
  /* operation slots 0..15 */
  TalonMotionByteReqFn getSystemReq; /* opcode 0, 1 byte */
  TalonMotionByteReqFn getModelReq;  /* opcode 1, 1 byte */
  TalonMotionByteReqFn getTargetReq; /* opcode 2, 1 byte */
  TalonReservedSlot reservedReq3;
  TalonReservedSlot reservedReq4;
  TalonReservedSlot reservedReq5;
  TalonReservedSlot reservedReq6;
  int32_t (*setDirReq)(struct TalonRobot *robot, uint8_t tag, uint8_t first, int32_t v1, int32_t v2,
                       int32_t v3, uint8_t last); /* opcode 7, 14 bytes */
  int32_t (*setPosReq)(struct TalonRobot *robot, uint8_t tag, uint8_t first, int32_t v1, int32_t v2,
                       int32_t v3, int32_t v4); /* opcode 8, 17 bytes */
  TalonReservedSlot reservedReq9;
  TalonPlainReqFn setDefaultsReq;  /* opcode 10 */
  TalonPlainReqFn brakeSetReq;     /* opcode 11 */
  TalonPlainReqFn brakeReleaseReq; /* opcode 12 */
  int32_t (*setSystemRptReq)(struct TalonRobot *robot, uint8_t tag, int32_t first,
                             int32_t second); /* opcode 34, 8 bytes */
  TalonHandlePortFn handlePort;
  int32_t (*destroy)(struct TalonMotion *self);
} TalonMotion;

/* A new motion device for controller port devicePort, every callback null;
 * NULL when memory is exhausted. Free it with its destroy slot. */
TalonMotion *talonMotionNew(int32_t devicePort);

#ifdef __cplusplus
}
#endif

#endif
