// Frame decoder and encoder. Both work a machine word at a time through runs
// of bytes that need no escape handling and fall back to single bytes only
// around 0x1b and 0x7c, so a typical reply costs a few instructions per byte.
#include "internal/framer_core.h"

#include <string.h>

namespace roverlink::framer {
namespace {

constexpr uint64_t kOnes = 0x0101010101010101ull;
constexpr uint64_t kHighs = 0x8080808080808080ull;

// Nonzero when one of the eight bytes of w equals c. Exact: a borrow can only
// mark bytes above a byte that really is equal.
constexpr uint64_t hasByte(uint64_t w, uint8_t c) {
  uint64_t v = w ^ (kOnes * c);
  return (v - kOnes) & ~v & kHighs;
}

constexpr uint8_t foldXor(uint64_t w) {
  w ^= w >> 32;
  w ^= w >> 16;
  w ^= w >> 8;
  return static_cast<uint8_t>(w);
}

uint64_t load8(const uint8_t *p) {
  uint64_t w;
  memcpy(&w, p, 8);
  return w;
}

}  // namespace

int decode(PktPort *port, const uint8_t *data, int len, int *pos, const PacketOut &out) {
  // The state lives in locals while the bytes are run and goes back to the
  // record on the way out, so the loop keeps it in registers.
  const uint8_t *p = data + *pos;
  const uint8_t *const end = data + len;
  uint8_t *const packet = port->packet;
  uint8_t last = port->lastByte;
  int inPacket = port->inPacket;
  int plen = port->packetLen;
  uint8_t x = port->packetXor;
  int overflow = port->packetOverflow;
  PktStats &stats = port->stats;
  int result = kNeedInput;

  while (p < end) {
    uint8_t b = *p++;
    if (last == kEscape) {
      // Second byte of a pair.
      last = 0;
      if (b == kPairData) {
        if (!inPacket) {
          b = kEscape;
          goto raw;
        }
        if (plen < PKT_FRAME_CAP) {
          packet[plen++] = kEscape;
          x ^= kEscape;
        } else {
          overflow = 1;
        }
        continue;
      }
      if (b == kMarkerDrop) continue;
      if (b == kMarkerStart) {
        // Opens a frame, or throws away the one being assembled.
        inPacket = 1;
        plen = 0;
        x = 0;
        overflow = 0;
        continue;
      }
      if (b != kMarkerEnd || !inPacket) {
        bump(stats.markersIgnored);
        continue;
      }
      inPacket = 0;
      if (plen >= kFrameOverhead && x == 0 && packet[3] + kFrameOverhead == plen) {
        int length = packet[3];
        *out.address = packet[0];
        *out.tag = packet[1];
        *out.opcode = packet[2];
        memcpy(out.payload, packet + 4, static_cast<size_t>(length));
        bump(stats.packetsAccepted);
        result = length;
        break;
      }
      if (plen < kFrameOverhead) {
        bump(stats.refusedShort);
      } else if (overflow) {
        bump(stats.refusedOversize);
      } else if (x != 0) {
        bump(stats.refusedChecksum);
      } else {
        bump(stats.refusedLength);
      }
      plen = 0;
      continue;
    }
    last = b;
    if (b == kEscape) continue;
    if (!inPacket) goto raw;

    {
      // b opens a run of data bytes inside a frame: store the run up to the
      // next 0x1b, eight bytes at a time while input and room allow.
      --p;
      uint64_t acc = 0;
      while (end - p >= 8 && PKT_FRAME_CAP - plen >= 8) {
        uint64_t w = load8(p);
        if (hasByte(w, kEscape)) break;
        memcpy(packet + plen, &w, 8);
        acc ^= w;
        p += 8;
        plen += 8;
      }
      while (p < end && *p != kEscape) {
        // Bytes past the frame's capacity are dropped, neither stored nor
        // XORed: such a frame is refused at its end marker.
        if (plen < PKT_FRAME_CAP) {
          packet[plen++] = *p;
          x ^= *p;
        } else {
          overflow = 1;
        }
        ++p;
      }
      x ^= foldXor(acc);
      last = p[-1];
      continue;
    }

  raw:
    // A data byte while no frame is open goes to the host on its own.
    *out.address = 0;
    *out.opcode = 0;
    out.payload[0] = b;
    bump(stats.rawBytes);
    result = 1;
    break;
  }

  port->lastByte = last;
  port->inPacket = inPacket;
  port->packetLen = plen;
  port->packetXor = x;
  port->packetOverflow = overflow;
  *pos = static_cast<int>(p - data);
  return result;
}

namespace {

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
  d = put(d, address);
  d = put(d, tag);
  d = put(d, opcode);
  d = put(d, len8);
  uint8_t sum = static_cast<uint8_t>(address ^ tag ^ opcode ^ len8);
  uint64_t acc = 0;
  int i = 0;
  while (length - i >= 8) {
    uint64_t w = load8(payload + i);
    if (hasByte(w, kEscape) | hasByte(w, kBar)) {
      for (int k = 0; k < 8; ++k) {
        sum ^= payload[i + k];
        d = put(d, payload[i + k]);
      }
    } else {
      memcpy(d, &w, 8);
      acc ^= w;
      d += 8;
    }
    i += 8;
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
