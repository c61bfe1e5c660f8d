// Frame encoder of the packet link, and decode() out of line (the decoder
// itself is inline in frame_decoder.h). The encoder works a machine word at a
// time through runs of payload bytes that need no escape and falls back to
// single bytes only around 0x1b and 0x7c, so a typical frame costs a few
// instructions per byte.
#include "internal/framer_core.h"

#include <string.h>

#include "internal/frame_decoder.h"

namespace roverlink::framer {

int decode(PktPort *port, const uint8_t *data, int len, int *pos, const PacketOut &out) {
  return decodeAny(port, data, len, pos, out);
}

namespace {

using wordops::foldXor;
using wordops::hasByte;
using wordops::load8;
using wordops::store8;

// Nonzero when one of the bytes of w needs escaping on the line.
constexpr uint64_t needsEscape(uint64_t w) {
  return hasByte(w, kEscape) | hasByte(w, kBar);
}

// Number of bytes before the first one flagged in a nonzero hasByte() mask.
int firstFlagged(uint64_t mask) {
  return __builtin_ctzll(mask) >> 3;
}

// The XOR contribution of the first k (0 to 7) bytes of w.
uint64_t firstBytes(uint64_t w, int k) {
  return w & ((uint64_t{1} << (8 * k)) - 1);
}

uint8_t *put(uint8_t *d, uint8_t b) {
  if (b == kEscape) {
    d[0] = kEscape;
    d[1] = kPairData;
    return d + 2;
  }
  if (b == kBar) {
    d[0] = kBar;
    d[1] = kEscape;
    d[2] = kMarkerDrop;
    return d + 3;
  }
  d[0] = b;
  return d + 1;
}

}  // namespace

int encodeFrame(uint8_t *dst, uint8_t address, uint8_t tag, uint8_t opcode, const uint8_t *payload,
                int length) {
  auto len8 = static_cast<uint8_t>(length);
  uint8_t *d = dst;
  *d++ = kEscape;
  *d++ = kMarkerStart;
  uint64_t header =
      uint64_t{address} | (uint64_t{tag} << 8) | (uint64_t{opcode} << 16) | (uint64_t{len8} << 24);
  if (needsEscape(header) == 0) {
    // The usual case: no header byte needs escaping. The word's four high
    // bytes are zero and cannot match.
    store8(d, header);
    d += 4;
  } else {
    d = put(d, address);
    d = put(d, tag);
    d = put(d, opcode);
    d = put(d, len8);
  }
  uint8_t sum = static_cast<uint8_t>(address ^ tag ^ opcode ^ len8);
  uint64_t acc = 0;
  int i = 0;
  // Eight payload bytes at a time: a word is stored whole, and when it holds
  // a byte that needs escaping only the bytes before it count. The buffer
  // has room for the whole word: at most 3 * (4 + i) + 2 bytes are used
  // before payload byte i, and 3 * 4 + 2 + 3 * i + 8 <= PKT_WRITE_CAP.
  while (length - i >= 8) {
    uint64_t w = load8(payload + i);
    uint64_t flags = needsEscape(w);
    memcpy(d, payload + i, 8);
    if (flags == 0) {
      acc ^= w;
      d += 8;
      i += 8;
      continue;
    }
    int k = firstFlagged(flags);
    acc ^= firstBytes(w, k);
    d += k;
    i += k;
    sum ^= payload[i];
    d = put(d, payload[i]);
    ++i;
  }
  if (i < length && length >= 8) {
    // The last one to seven bytes, taken from the payload's last word with
    // the bytes already done shifted out. They fit, since at most
    // 3 * 4 + 2 + 3 * 254 + 8 = PKT_WRITE_CAP bytes are in use then.
    uint64_t tail = load8(payload + length - 8) >> (8 * (8 - (length - i)));
    if (needsEscape(tail) == 0) {
      store8(d, tail);
      acc ^= tail;
      d += length - i;
      i = length;
    }
  }
  for (; i < length; ++i) {
    sum ^= payload[i];
    d = put(d, payload[i]);
  }
  sum ^= foldXor(acc);
  d = put(d, sum);
  *d++ = kEscape;
  *d++ = kMarkerEnd;
  return static_cast<int>(d - dst);
}

}  // namespace roverlink::framer
