// Payload access for the device clients: a bounded reader over a received
// payload whose length is known, and the builder of a request payload. Both
// go through the framer's big-endian codec; the reader never touches a byte
// at or beyond the length it was given.
#pragma once

#include <stdint.h>

#include "device.h"
#include "framer.h"

// Nothing here is part of the library's interface: each module exports only
// its constructor, so what these templates instantiate stays hidden.
#pragma GCC visibility push(hidden)

namespace roverlink::internal {

// Reads fields from the start of a payload of `length` bytes. A field that
// is not there whole is not read: it yields 0 and the reader stops fitting
// for good, so a layout decoder reads all its fields and then asks fits().
class PayloadReader {
 public:
  // A negative length reads as an empty payload.
  PayloadReader(const uint8_t *payload, int32_t length)
      : payload_(payload), length_(length < 0 ? 0 : length) {}

  uint8_t getChar() { return take(1) ? pktGetChar(payload_, &cursor_) : 0; }
  uint16_t getShort() { return take(2) ? pktGetShort(payload_, &cursor_) : 0; }
  int32_t getLong() { return take(4) ? pktGetLong(payload_, &cursor_) : 0; }
  // count characters into dst, all of them or (when fewer arrived) none.
  void getChars(char *dst, int32_t count) {
    if (!take(count)) return;
    for (int32_t i = 0; i < count; ++i) dst[i] = static_cast<char>(pktGetChar(payload_, &cursor_));
  }

  // Bytes not yet read (0 once the reader stopped fitting).
  int32_t remaining() const { return fits_ ? length_ - cursor_ : 0; }
  // True while every field asked for was there whole.
  bool fits() const { return fits_; }

 private:
  bool take(int32_t width) {
    fits_ = fits_ && width <= length_ - cursor_;
    return fits_;
  }

  const uint8_t *payload_;
  int32_t length_;
  int cursor_ = 0;
  bool fits_ = true;
};

// A request payload in a 256-byte buffer local to the request, filled in
// argument order: 8-bit fields with pktAddChar, 32-bit ones with pktAddLong.
class RequestPayload {
 public:
  void add(uint8_t value) { pktAddChar(buf_, &cursor_, value); }
  void add(int32_t value) { pktAddLong(buf_, &cursor_, value); }

  // Sends the payload to the low byte of devicePort on the robot's packet
  // port; returns pktWrite's result (the payload length, or -1).
  int32_t send(TalonRobot *robot, int32_t devicePort, uint8_t tag, uint8_t opcode) const {
    return pktWrite(robot->pktPort, devicePort & 0xff, tag, opcode, buf_, cursor_);
  }

 private:
  uint8_t buf_[256];
  int cursor_ = 0;
};

}  // namespace roverlink::internal

#pragma GCC visibility pop
