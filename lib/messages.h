/* The message description: every request, reply and report of the five
 * device clients by name, with named, typed fields, read from the modules'
 * own tables. Printers, JSON views, language bindings and request consoles
 * walk it, so a new message is one table row and appears everywhere.
 *
 * Everything here is constant data owned by the library, or plain structs
 * the caller owns. Nothing here calls a device's callbacks. All functions
 * are safe to call from any thread; rlSendRequest writes to the robot's
 * packet port, which takes one writer at a time, as every request does. */
#ifndef ROVERLINK_MESSAGES_H
#define ROVERLINK_MESSAGES_H

#include <stddef.h>
#include <stdint.h>

#include "device.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The five device clients, in the order of TalonRobot's device fields as a
 * host usually lists them. */
typedef enum RlDevice {
  RL_DEVICE_MOTION = 0,
  RL_DEVICE_JOYSTICK = 1,
  RL_DEVICE_SONAR = 2,
  RL_DEVICE_DIO = 3,
  RL_DEVICE_SYSTEM = 4,
  RL_DEVICE_COUNT = 5
} RlDevice;

/* How a field sits on the wire. */
typedef enum RlFieldType {
  RL_FIELD_U8 = 0,       /* one byte, 0 to 255 */
  RL_FIELD_U16 = 1,      /* two bytes big-endian, 0 to 65535 */
  RL_FIELD_I32 = 2,      /* four bytes big-endian, signed */
  RL_FIELD_READINGS = 3, /* (byte, 16-bit value) pairs to the end of the payload */
  RL_FIELD_TEXT = 4      /* a count byte and that many characters */
} RlFieldType;

typedef struct RlField {
  const char *name;  /* "retval", "timeStamp", "value", ... */
  RlFieldType type;
  uint8_t width;     /* wire bytes of a scalar field; 0 for readings and text */
  uint8_t isSigned;  /* 1 for RL_FIELD_I32 */
} RlField;

typedef enum RlMessageKind {
  RL_KIND_REQUEST = 0, /* host to controller */
  RL_KIND_REPLY = 1,   /* controller's answer to a request */
  RL_KIND_REPORT = 2   /* sent by the controller on its own */
} RlMessageKind;

/* Most fields of one message. */
#define RL_MAX_FIELDS 8

typedef struct RlMessageInfo {
  const char *name;   /* "setDirReq", "setDirRpl", "systemRpt", ... */
  RlDevice device;
  RlMessageKind kind;
  uint8_t opcode;
  int fieldCount;
  const RlField *fields; /* payload order; a reply's "retval" is a field when it has one */
  const char *doc;       /* one line for humans */
} RlMessageInfo;

typedef struct RlDeviceInfo {
  const char *name;        /* "motion", "joystick", "sonar", "dio", "system" */
  RlDevice device;
  int32_t defaultPort;     /* the controller's default port number */
  int requestCount;
  const RlMessageInfo *requests; /* in operation-slot order */
  int messageCount;
  const RlMessageInfo *messages; /* replies and reports, in callback-slot order */
  const char *title;       /* the device in words: "motion", ..., "digital I/O" */
} RlDeviceInfo;

/* A field type's name as descriptions show it: "u8", "u16", "i32",
 * "readings", "text" ("?" when out of range). */
const char *rlFieldTypeName(RlFieldType type);
/* A kind's name: "request", "reply", "report" ("?" when out of range). */
const char *rlKindName(RlMessageKind kind);
/* The values a request field of type takes: 1 with *low and *high set for
 * U8 (0..255), U16 (0..65535) and I32 (signed 32-bit); 0 for readings and
 * text, which no request carries. */
int rlFieldRange(RlFieldType type, int64_t *low, int64_t *high);

/* The description of device (NULL when out of range). */
const RlDeviceInfo *rlDeviceInfo(RlDevice device);
/* The device named name ("motion", ...), or -1. */
int rlDeviceByName(const char *name);
/* The request or message of device named name, or NULL. */
const RlMessageInfo *rlFindRequest(RlDevice device, const char *name);
const RlMessageInfo *rlFindMessage(RlDevice device, const char *name);
/* The reply or report of device decoded for opcode, or NULL. */
const RlMessageInfo *rlMessageForOpcode(RlDevice device, uint8_t opcode);

/* A decoded message (or a request's values). value[i] holds field i: the
 * number of a scalar field, the count of a readings field, the length of a
 * text field; the readings and the text themselves are in the arrays. */
typedef struct RlMessage {
  const RlMessageInfo *info;
  uint8_t tag;
  int64_t value[RL_MAX_FIELDS];
  int32_t readingCount;
  uint8_t readingIds[256];
  uint16_t readingValues[256];
  uint8_t textLength;
  char text[256]; /* textLength characters, then a terminating 0 */
} RlMessage;

/* Decodes a packet that arrived for device exactly as the device's
 * handlePort would, without calling any callback. Returns 1 with *out set;
 * 0 when the device decodes no message for opcode or the payload is shorter
 * than its layout (out->info is then NULL). length < 0 counts as 0. */
int rlDecode(RlDevice device, uint8_t opcode, uint8_t tag, const uint8_t *payload, int32_t length,
             RlMessage *out);

/* One value given by field name, for building a request. */
typedef struct RlNamedValue {
  const char *name;
  int64_t value;
} RlNamedValue;

/* Builds request's payload from count named values: every field must be
 * given once and fit its width (U8 0..255, U16 0..65535, I32 signed 32-bit).
 * Returns the payload length (payload must hold 255 bytes), or -1 with a
 * message naming the field in err (errSize bytes, always terminated when
 * errSize > 0): missing field, unknown field, field given twice, value out
 * of range. */
int rlEncodeRequest(const RlMessageInfo *request, const RlNamedValue *values, int count,
                    uint8_t *payload, char *err, size_t errSize);

/* Encodes and sends request through robot's packet port to the device's
 * port (robot's device object must exist), with tag. Returns what pktWrite
 * returns, or -1 with err set and nothing sent when a value is refused. */
int rlSendRequest(TalonRobot *robot, const RlMessageInfo *request, uint8_t tag,
                  const RlNamedValue *values, int count, char *err, size_t errSize);

/* Writes one line of text for msg (no newline), e.g.
 *   "motion setDirRpl tag=3 retval=0 timeStamp=3 value=2"
 * readings as "readings=[0:400 1:550 ...]", text as "text=\"...\"" with
 * non-printable bytes as \xNN. Returns what snprintf would. */
int rlFormatMessage(const RlMessage *msg, char *buf, size_t size);

#ifdef __cplusplus
}

#if __cplusplus >= 202002L
#include <array>
#include <span>
#include <string>

/* A C++ view of the same description. */
namespace roverlink {

/* Every device, in RlDevice order. */
inline std::span<const RlDeviceInfo *const> devices() {
  static const std::array<const RlDeviceInfo *, RL_DEVICE_COUNT> all = [] {
    std::array<const RlDeviceInfo *, RL_DEVICE_COUNT> each{};
    for (size_t d = 0; d < each.size(); ++d) each[d] = rlDeviceInfo(static_cast<RlDevice>(d));
    return each;
  }();
  return all;
}
inline std::span<const RlMessageInfo> requests(const RlDeviceInfo &device) {
  return {device.requests, static_cast<size_t>(device.requestCount)};
}
inline std::span<const RlMessageInfo> messages(const RlDeviceInfo &device) {
  return {device.messages, static_cast<size_t>(device.messageCount)};
}
inline std::span<const RlField> fields(const RlMessageInfo &message) {
  return {message.fields, static_cast<size_t>(message.fieldCount)};
}
/* rlFormatMessage's line as a string. */
inline std::string format(const RlMessage &msg) {
  char line[2048];
  int n = rlFormatMessage(&msg, line, sizeof line);
  if (n < static_cast<int>(sizeof line))
    return std::string(line, n > 0 ? static_cast<size_t>(n) : 0);
  std::string big(static_cast<size_t>(n) + 1, '\0');
  rlFormatMessage(&msg, big.data(), big.size());
  big.resize(static_cast<size_t>(n));
  return big;
}

}  // namespace roverlink
#endif
#endif

#endif
