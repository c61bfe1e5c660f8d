// The camera's replies, assembled and decoded in memory. The watcher hands
// every read to a ReplyAssembler and examines the reply once it is complete;
// the fuzz target and the tests drive the same code without a line.
//
// What the assembler guarantees, whatever bytes arrive in whatever reads:
// - it never holds more than kReplyBufferSize bytes and never reads outside
//   the chunk it is given;
// - a reply starts at a 0xFE; bytes before it are dropped, and a 0xFE inside
//   a reply being gathered starts the reply again from that byte (the
//   camera's status and digit characters are never 0xFE, so such a reply was
//   cut short);
// - a reply is complete when byte 5 is 0xEF (6 bytes) or when 13 bytes are
//   in; only a complete reply is examined, so a position is only ever taken
//   from 0xFE, four status characters 0x30 and two whole fields.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace roverlink::camhead {

constexpr uint8_t kReplyStart = 0xFE;
constexpr uint8_t kStatusOk = 0x30;
constexpr size_t kReplyBufferSize = 256;
constexpr size_t kShortReply = 6;      // FE, status, EF
constexpr size_t kPositionReply = 13;  // FE, status, pan field, tilt field

// Decodes a four-character position field: each character's low four bits,
// plus 9 above 0x40 (so a-f read as A-F; nothing is rejected), minus 0x8000.
int16_t decodeField(const uint8_t *digits4);

class ReplyAssembler {
 public:
  // Forgets whatever was gathered: called before the wait for each reply.
  void reset();

  // Takes the bytes of one read. Returns true once a reply is complete. The
  // rest of the read that completes a reply stays behind it in the buffer
  // (where an error dump shows it, as a whole read would), up to the
  // buffer's size; later calls change nothing until reset.
  bool feed(const uint8_t *data, size_t n);

  bool complete() const { return complete_; }
  bool gathering() const { return size_ > 0; }
  // The reply from its 0xFE on, then the rest of its last read.
  const uint8_t *data() const { return buf_; }
  size_t size() const { return size_; }

 private:
  uint8_t buf_[kReplyBufferSize] = {};
  size_t size_ = 0;
  bool complete_ = false;
};

// What a complete reply says.
struct Reply {
  enum Kind { kDone, kPosition, kError } kind;
  int16_t pan;   // kPosition only
  int16_t tilt;  // kPosition only
};

// Examines a complete reply (at least kShortReply bytes, kPositionReply
// unless byte 5 is 0xEF): status all 0x30 is success; with data after it,
// bytes 5-8 and 9-12 are the pan and tilt fields.
Reply examineReply(const uint8_t *reply);

}  // namespace roverlink::camhead
