/*
 * Gathers reply bytes across reads in feed until one reply is whole, which examineReply then
 * classifies, decoding positions through decodeField; without a reset the next reply is never
 * gathered.
 */
#include "internal/cam_reply.h"

#include <string.h>

#include <algorithm>

#include "internal/cam_frame.h"

namespace roverlink::camhead {

int16_t decodeField(const uint8_t *digits4) {
  unsigned value = 0;
  for (int i = 0; i < 4; ++i) {
    unsigned c = digits4[i];
    unsigned digit = (c & 15u) + (c > 0x40 ? 9u : 0u);
    value = value * 16u + digit;
  }
  // "7F85" gives 0x7F85, less 0x8000 is -123.
  return static_cast<int16_t>(static_cast<uint16_t>(value - 0x8000u));
}

void ReplyAssembler::reset() {
  size_ = 0;
  complete_ = false;
}

bool ReplyAssembler::feed(const uint8_t *data, size_t n) {
  if (complete_) return true;
  size_t i = 0;
  while (!complete_ && i < n) {
    uint8_t b = data[i++];
    if (b == kReplyStart) {
      buf_[0] = b;
      size_ = 1;
      continue;
    }
    if (size_ == 0) continue;  // noise before the start of a reply
    buf_[size_++] = b;
    // Counted after the store, so 0xEF ends a reply only as its sixth byte; stopping at 13 also
    // keeps the unchecked store above within buf_.
    complete_ = (size_ == kShortReply && b == kFrameEnd) || size_ == kPositionReply;
  }
  if (complete_ && i < n) {
    // size_ is 6 or 13 here, so the subtraction cannot wrap.
    size_t rest = std::min(n - i, kReplyBufferSize - size_);
    memcpy(buf_ + size_, data + i, rest);
    size_ += rest;
  }
  return complete_;
}

Reply examineReply(const uint8_t *reply) {
  for (int i = 1; i <= 4; ++i) {
    if (reply[i] != kStatusOk) return {Reply::kError, 0, 0};
  }
  // Otherwise feed completed at 13 bytes, so both fields are present.
  if (reply[5] == kFrameEnd) return {Reply::kDone, 0, 0};
  return {Reply::kPosition, decodeField(reply + 5), decodeField(reply + 9)};
}

}  // namespace roverlink::camhead
