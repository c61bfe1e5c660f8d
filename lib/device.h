/* Device objects of the base controller's device ports.
 *
 * A device object holds the controller port number of its device, a row of
 * callback slots that the user fills, and a row of operation slots that its
 * constructor fills. Requests and decoders take the host's TalonRobot record
 * first and find their device object and the packet port through it. Each
 * module header (drivelink.h, bitport.h, echoes.h, housekeep.h, padreader.h)
 * declares its own device record; this header holds what they share. */
#ifndef ROVERLINK_DEVICE_H
#define ROVERLINK_DEVICE_H

#include <stdint.h>

#include "framer.h"

#ifdef __cplusplus
extern "C" {
#endif

struct TalonMotion;
struct TalonJoystick;
struct TalonSonar;
struct TalonDio;
struct TalonSystem;

/* The host's robot record as the device clients read it. Every field a
 * module's functions use must be set before they run. */
typedef struct TalonRobot {
  struct TalonMotion *motion;
  struct TalonJoystick *joystick;
  struct TalonSonar *sonar;
  struct TalonDio *dio;
  void *host; /* the host's own word; the library never reads it */
  struct TalonSystem *system;
  PktPort *pktPort;
} TalonRobot;

/* The shape every device record starts with. */
typedef struct TalonDevice {
  int32_t devicePort;
} TalonDevice;

/* A reserved slot: kept in place so the slot order holds, always null. */
typedef void (*TalonReservedSlot)(void);

/* Decodes one received packet for this device: the decoder of the opcode, or
 * onOtherOpcode; returns the callback's result, the payload's retval, or 0. */
typedef int32_t (*TalonHandlePortFn)(struct TalonRobot *robot, int32_t length,
                                     const uint8_t *payload, uint8_t tag, uint8_t opcode);

/* Receives packets whose opcode the device does not decode, and payloads
 * shorter than their opcode's layout. length is the payload length's low
 * 8 bits; payload is valid only during the call. */
typedef int32_t (*TalonOtherOpcodeFn)(struct TalonRobot *robot, uint8_t tag, uint8_t length,
                                      const uint8_t *payload, uint8_t opcode);

/* Replies that carry only retval and timeStamp. */
typedef int32_t (*TalonStampRplFn)(struct TalonRobot *robot, int32_t retval, uint8_t tag,
                                   int32_t timeStamp);

/* Request without payload fields. */
typedef int32_t (*TalonPlainReqFn)(struct TalonRobot *robot, uint8_t tag);

#ifdef __cplusplus
}
#endif

#endif
