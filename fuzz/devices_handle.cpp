// handlePort of every device with arbitrary opcode, tag, length and payload.
// Input: byte 0 picks the device (bits 0-2), whether the callbacks are set
// (bit 3) and whether the length handed over is negative (bit 4); byte 1 is
// the opcode, byte 2 the tag, the rest the payload. The payload is copied to
// a heap block of exactly its size, so any read past it is caught.
//
// Checked besides memory safety: a decoder callback runs only when its
// layout arrived whole (sonar counts are the whole readings, LCD texts fit
// their count); onOtherOpcode gets the length's low 8 bits, 0 when negative;
// callbacks get the packet's tag; with callbacks set, exactly one runs and
// its result comes back. The message description decodes the same packet
// exactly when handlePort decoded it, calls nothing, and its line of text
// holds every reading and character.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <type_traits>

#include "bitport.h"
#include "drivelink.h"
#include "echoes.h"
#include "housekeep.h"
#include "messages.h"
#include "padreader.h"
#include "robot_devices.h"

namespace {

constexpr int32_t kResult = 0x5eed;

struct Seen {
  int calls = 0;
  bool other = false;
  int64_t count = -1;  // last count argument (readings, text, other length)
  uint8_t tag = 0;
};

Seen seen;
const uint8_t *gPayload = nullptr;
int32_t gLength = 0;  // effective length: 0 for a negative one

// Reads every element a pointer argument stands for; count is the integer
// argument before it.
volatile uint32_t sink;
template <typename T>
void touch(int64_t count, const T *p) {
  if (count < 0) abort();
  uint32_t sum = 0;
  for (int64_t i = 0; i < count; ++i) sum += static_cast<uint32_t>(p[i]);
  sink = sum;
}

template <typename T>
void note(int64_t &count, T arg) {
  if constexpr (std::is_pointer_v<T>) {
    touch(count, arg);
  } else {
    count = static_cast<int64_t>(arg);
  }
}

// Common to every callback: records the call and reads what it was given.
template <typename... Args>
int32_t onAny(bool other, uint8_t tag, Args... args) {
  ++seen.calls;
  seen.other = other;
  seen.tag = tag;
  int64_t count = 0;
  (note(count, args), ...);
  seen.count = count;
  return kResult;
}

// Reply callbacks: robot, retval, tag, ...; reports: robot, tag, ...
#define REPLY \
  [](TalonRobot *, int32_t, uint8_t tag, auto... a) -> int32_t { return onAny(false, tag, a...); }
#define REPORT \
  [](TalonRobot *, uint8_t tag, auto... a) -> int32_t { return onAny(false, tag, a...); }

int32_t other(TalonRobot *, uint8_t tag, uint8_t length, const uint8_t *payload, uint8_t) {
  ++seen.calls;
  seen.other = true;
  seen.tag = tag;
  seen.count = length;
  if (payload != gPayload) abort();
  touch(length, payload);
  return kResult;
}

struct Rig {
  TalonRobot robot{};
  Rig() {
    const RlDevicePorts ports = {{1, 2, 3, 4, 6}};
    if (rlCreateDevices(&robot, &ports) != 0) abort();
  }
  // Stores a checking callback in every callback slot.
  void setAll() {
    TalonMotion *m = robot.motion;
    m->onGetSystemRpl = REPLY;
    m->onGetModelRpl = REPLY;
    m->onGetTargetRpl = REPLY;
    m->onSetDirRpl = REPLY;
    m->onSetDefaultsRpl = REPLY;
    m->onBrakeSetRpl = REPLY;
    m->onBrakeReleaseRpl = REPLY;
    m->onSetSystemRptRpl = REPLY;
    m->onSystemRpt = REPORT;
    m->onOtherOpcode = other;
    TalonDio *d = robot.dio;
    d->onUpdateRpl = REPLY;
    d->onRptRpl = REPLY;
    d->onSetRpl = REPLY;
    d->onUpdate = REPORT;
    d->onRpt = REPORT;
    d->onOtherOpcode = other;
    TalonSonar *s = robot.sonar;
    s->onUpdateRpl = REPLY;
    s->onRptRpl = REPLY;
    s->onSonarRpt = REPORT;
    s->onOtherOpcode = other;
    TalonSystem *y = robot.system;
    y->onLcdDumpRpl = REPLY;
    y->onStatusRpl = REPLY;
    y->onOtherOpcode = other;
    TalonJoystick *j = robot.joystick;
    j->onStateRpl = REPLY;
    j->onOtherOpcode = other;
  }
};

// The fixed size of a decoded layout, -1 for an opcode without decoder.
int32_t layoutSize(int device, uint8_t op, const uint8_t *p, int32_t length) {
  switch (device) {
    case 0:  // motion
      if (op <= 2 || op == 33) return 25;
      if (op == 7) return 9;
      if ((op >= 10 && op <= 12) || op == 34) return 8;
      return -1;
    case 1:  // digital I/O
      if (op == 0 || op == 4) return 8;
      if (op == 1 || op == 3) return 7;
      if (op == 2) return 12;
      return -1;
    case 2:  // sonar
      return op <= 2 ? 8 : -1;
    case 3:  // system
      if (op == 0) return length >= 6 ? 6 + p[5] : 6;
      if (op == 1) return 9;
      return -1;
    default:  // joystick
      return op == 0 ? 13 : -1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static Rig bare;
  static Rig full = [] {
    Rig rig;
    rig.setAll();
    return rig;
  }();
  static FILE *quiet = fopen("/dev/null", "w");
  if (size < 3) return 0;
  int device = (data[0] & 7) % 5;
  bool callbacks = (data[0] & 8) != 0;
  bool negative = (data[0] & 16) != 0;
  uint8_t opcode = data[1];
  uint8_t tag = data[2];
  size_t n = size - 3;
  auto *heap = static_cast<uint8_t *>(malloc(n == 0 ? 1 : n));
  if (n > 0) memcpy(heap, data + 3, n);
  const uint8_t *payload = n == 0 ? heap + 1 : heap;  // nothing readable at all
  auto length = static_cast<int32_t>(n);
  int32_t handed = negative ? -length - 1 : length;
  gPayload = payload;
  gLength = negative ? 0 : length;

  seen = Seen{};
  TalonRobot *r = callbacks ? &full.robot : &bare.robot;
  // The digital I/O set reply's debug line goes to the stdio stream only;
  // sanitizer reports still reach descriptor 2.
  FILE *saved = stderr;
  if (quiet != nullptr) stderr = quiet;
  int32_t result = 0;
  switch (device) {
    case 0:
      result = r->motion->handlePort(r, handed, payload, tag, opcode);
      break;
    case 1:
      result = r->dio->handlePort(r, handed, payload, tag, opcode);
      break;
    case 2:
      result = r->sonar->handlePort(r, handed, payload, tag, opcode);
      break;
    case 3:
      result = r->system->handlePort(r, handed, payload, tag, opcode);
      break;
    default:
      result = r->joystick->handlePort(r, handed, payload, tag, opcode);
      break;
  }
  stderr = saved;

  int32_t need = layoutSize(device, opcode, payload, gLength);
  bool decodes = need >= 0 && gLength >= need;
  if (!callbacks) {
    if (seen.calls != 0) abort();
    if (!decodes && result != 0) abort();
  } else {
    if (seen.calls != 1 || result != kResult || seen.tag != tag) abort();
    if (seen.other == decodes) abort();
    if (seen.other && seen.count != (gLength & 0xff)) abort();
    if (device == 2 && opcode >= 1 && opcode <= 2 && !seen.other) {
      int32_t whole = (gLength - 8) / 3;
      if (seen.count != (whole > 256 ? 256 : whole)) abort();
    }
    if (device == 3 && opcode == 0 && !seen.other && 6 + seen.count > gLength) abort();
  }

  // The fuzzer's device numbers, as the description numbers them.
  static const RlDevice kDescribed[] = {RL_DEVICE_MOTION, RL_DEVICE_DIO, RL_DEVICE_SONAR,
                                        RL_DEVICE_SYSTEM, RL_DEVICE_JOYSTICK};
  static RlMessage msg;
  int calls = seen.calls;
  int got = rlDecode(kDescribed[device], opcode, tag, payload, handed, &msg);
  if (seen.calls != calls) abort();
  if ((got == 1) != decodes || (msg.info != nullptr) != decodes || msg.tag != tag) abort();
  if (got == 1) {
    if (msg.info != rlMessageForOpcode(kDescribed[device], opcode)) abort();
    int32_t whole = (gLength - 8) / 3;
    if (device == 2 && opcode >= 1 && msg.readingCount != (whole > 256 ? 256 : whole)) abort();
    if (device == 3 && opcode == 0 && (6 + msg.textLength > gLength || msg.text[msg.textLength]))
      abort();
    static char line[4096];
    int want = rlFormatMessage(&msg, nullptr, 0);
    int wrote = rlFormatMessage(&msg, line, sizeof line);
    if (want != wrote || wrote <= 0 || wrote >= static_cast<int>(sizeof line)) abort();
    if (strlen(line) != static_cast<size_t>(wrote)) abort();
  }
  free(heap);
  return 0;
}
