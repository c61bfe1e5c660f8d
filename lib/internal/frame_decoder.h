// The frame decoder of the packet link, inline so that pktRead and
// pktReadEvent run it without a call per packet; decode() (framer_core.h) is
// the same code out of line, for tests and fuzzers.
//
// It works sixteen bytes a step on x86-64 (eight elsewhere) through the
// bytes of a frame and falls back to single bytes only around markers other
// than the end marker, near the end of the input and past the frame's room.
// Every step ends the same way, whatever it found: the branch predictor sees
// one branch that leaves the loop, taken once a frame at its end marker, and
// the escape pairs that stand for data or are dropped are taken without a
// branch on which they are.
#pragma once

#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <bit>

#include "internal/framer_core.h"

#if defined(__SSE2__) && defined(__x86_64__)
#include <emmintrin.h>
#define ROVERLINK_SSE2 1
#endif

namespace roverlink::framer {
namespace wordops {

inline constexpr uint64_t kOnes = 0x0101010101010101ull;
inline constexpr uint64_t kHighs = 0x8080808080808080ull;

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

// Eight bytes with the first at the low end, whatever the machine's order,
// so that the lowest flag of hasByte() marks the first equal byte.
inline uint64_t load8(const uint8_t *p) {
  uint64_t w;
  memcpy(&w, p, 8);
  if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
  return w;
}

// Stores w as eight bytes, its low end first (the inverse of load8).
inline void store8(uint8_t *d, uint64_t w) {
  if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
  memcpy(d, &w, 8);
}

#ifdef ROVERLINK_SSE2
// Sixteen 0xff bytes, then sixteen zeros: a load at 16 - k keeps k bytes.
alignas(32) inline constexpr uint8_t kFirstMask[32] = {
    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

// A mask of the first k (0 to 16) of sixteen bytes.
inline __m128i firstMask(int k) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i *>(kFirstMask + 16 - k));
}

// The XOR of the two halves of v, as a word for foldXor().
inline uint64_t foldWide(__m128i v) {
  return static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_xor_si128(v, _mm_unpackhi_epi64(v, v))));
}
#endif

// Copies n (0 to 255) bytes from src to dst in a few fixed-size moves that
// overlap, writing nothing past dst + n.
[[gnu::always_inline]] inline void copyPayload(uint8_t *dst, const uint8_t *src, int n) {
  if (n >= 32) {
    while (n > 64) {
      memcpy(dst, src, 32);
      dst += 32;
      src += 32;
      n -= 32;
    }
    memcpy(dst, src, 32);
    memcpy(dst + n - 32, src + n - 32, 32);
  } else if (n >= 16) {
    memcpy(dst, src, 16);
    memcpy(dst + n - 16, src + n - 16, 16);
  } else if (n >= 8) {
    memcpy(dst, src, 8);
    memcpy(dst + n - 8, src + n - 8, 8);
  } else if (n >= 4) {
    memcpy(dst, src, 4);
    memcpy(dst + n - 4, src + n - 4, 4);
  } else {
    for (int i = 0; i < n; ++i) dst[i] = src[i];
  }
}

// Counts a refused frame by its reason. Returns kRefusedFrame with the event
// filled when the caller asked for events, else kNeedInput (go on).
[[gnu::noinline, gnu::cold]] inline int refuseFrame(int plen, uint8_t x, int overflow,
                                                    const PacketOut &out, PktStats &stats) {
  PktRefusal why;
  if (plen < kFrameOverhead) {
    bump(stats.refusedShort);
    why = PKT_REFUSED_SHORT;
  } else if (overflow) {
    bump(stats.refusedOversize);
    why = PKT_REFUSED_OVERSIZE;
  } else if (x != 0) {
    bump(stats.refusedChecksum);
    why = PKT_REFUSED_CHECKSUM;
  } else {
    bump(stats.refusedLength);
    why = PKT_REFUSED_LENGTH;
  }
  if (out.event == nullptr) return kNeedInput;
  out.event->kind = PKT_EVENT_REFUSED;
  out.event->refusal = why;
  out.event->length = 0;
  return kRefusedFrame;
}

// Validates a frame at its end marker. Returns its payload length with the
// packet handed out; for a refused frame what refuseFrame() returns.
[[gnu::always_inline]] inline int closeFrame(const uint8_t *packet, int plen, uint8_t x, int overflow,
                      const PacketOut &out, PktStats &stats) {
  if (plen >= kFrameOverhead && x == 0 && packet[3] + kFrameOverhead == plen) {
    int length = packet[3];
    *out.address = packet[0];
    *out.tag = packet[1];
    *out.opcode = packet[2];
    copyPayload(out.payload, packet + 4, length);
    bump(stats.packetsAccepted);
    if (out.event != nullptr) {
      out.event->kind = PKT_EVENT_PACKET;
      out.event->refusal = PKT_REFUSED_NONE;
      out.event->length = length;
    }
    return length;
  }
  return refuseFrame(plen, x, overflow, out, stats);
}

// Whether p[0] and p[1] are the start marker.
inline bool startsWithStart(const uint8_t *p) {
  uint16_t two;
  memcpy(&two, p, 2);
  constexpr uint16_t kStart = std::endian::native == std::endian::little
                                  ? kEscape | (kMarkerStart << 8)
                                  : (kEscape << 8) | kMarkerStart;
  return two == kStart;
}

}  // namespace wordops

// Where a run of steps (runSteps) stopped.
struct StepRun {
  const uint8_t *p;        // the next line byte
  uint8_t *q;              // the next decoded byte
  const uint8_t *pairEnd;  // just past the last pair taken, or null
  uint8_t x;               // XOR of the bytes added
  uint8_t marker;          // p is at the 0x1b of marker 2 to 255 (this byte), or 0
};

// Inside a frame, a step at a time from p, adding decoded bytes at q. A step
// stores its sixteen (or eight) bytes whole at q and takes all of them when
// none is 0x1b, else those before the first 0x1b and then its pair when it
// stands for data (0x1b 0x00) or is dropped (0x1b 0x01). Any other marker
// ends the run at its 0x1b. Data bytes short of a step are taken one
// by one at the end; the run also stops at a 0x1b among them and at limit.
// The frame grows no faster than the input is taken, so one limit bounds
// both (the caller makes it no further than the frame's room); a step is
// taken only with a byte after it before the limit, so a pair found in it
// has its second byte there.
[[gnu::always_inline]] inline StepRun runSteps(const uint8_t *p, const uint8_t *limit,
                                               uint8_t *q) {
  using namespace wordops;
  const uint8_t *pairEnd = nullptr;
  uint64_t acc = 0;  // XOR of the bytes added, in the lanes of a word
  unsigned marker = 0;
#ifdef ROVERLINK_SSE2
  __m128i wide = _mm_setzero_si128();  // the same, sixteen lanes
  const __m128i escapes = _mm_set1_epi8(static_cast<char>(kEscape));
  // A sixteen-byte step while p is below this address (no object lies in
  // the first sixteen bytes of the address space).
  const uintptr_t wideLimit = reinterpret_cast<uintptr_t>(limit) - 16;
#endif
  // In each step: k bytes before a 0x1b are data; its pair, second, is
  // data (add the 0x1b too: k + 1 bytes), dropped (k bytes), or a marker
  // that ends the run (k bytes).
  for (;;) {
#ifdef ROVERLINK_SSE2
    if (reinterpret_cast<uintptr_t>(p) < wideLimit) {
      __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
      auto flags = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, escapes)));
      _mm_storeu_si128(reinterpret_cast<__m128i *>(q), v);
      if (flags == 0) {
        wide = _mm_xor_si128(wide, v);
        p += 16;
        q += 16;
        continue;
      }
      int k = std::countr_zero(flags);
      p += k;
      q += k;
      unsigned second = p[1];
      if (second > kMarkerDrop) {
        wide = _mm_xor_si128(wide, _mm_and_si128(v, firstMask(k)));
        marker = second;
        break;
      }
      unsigned isData = second ^ 1u;
      wide = _mm_xor_si128(wide, _mm_and_si128(v, firstMask(k + static_cast<int>(isData))));
      q += isData;  // the 0x1b is in place already
      p += 2;
      pairEnd = p;
      continue;
    }
#endif
    if (limit - p <= 8) break;
    uint64_t w = load8(p);
    uint64_t flags = hasByte(w, kEscape);
    memcpy(q, p, 8);
    if (flags == 0) {
      acc ^= w;
      p += 8;
      q += 8;
      continue;
    }
    int k = std::countr_zero(flags) >> 3;
    uint64_t first = (flags & (0 - flags)) >> 7;  // 1 << 8k
    p += k;
    q += k;
    unsigned second = p[1];
    if (second > kMarkerDrop) {
      acc ^= w & (first - 1);
      marker = second;
      break;
    }
    unsigned isData = second ^ 1u;
    acc ^= w & ((first << (8 * isData)) - 1);  // k or k + 1 bytes (all eight for k 7)
    q += isData;
    p += 2;
    pairEnd = p;
  }
  if (marker == 0) {
    // Data bytes short of a step before the limit, one at a time.
    while (p < limit && *p != kEscape) {
      *q++ = *p;
      acc ^= *p++;
    }
  }
#ifdef ROVERLINK_SSE2
  acc ^= foldWide(wide);
#endif
  return {p, q, pairEnd, foldXor(acc), static_cast<uint8_t>(marker)};
}

// The receiver over data[*pos .. len), every case: see decode() in
// framer_core.h, which is this function out of line.
[[gnu::always_inline]] inline int decodeAny(PktPort *port, const uint8_t *data, int len, int *pos,
                                            const PacketOut &out) {
  // The state lives in locals while the bytes are run and goes back to the
  // record on the way out, so the loops keep it in registers.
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
    if (last != kEscape) {
      if (!inPacket && end - p >= 2 && p[0] == kEscape && p[1] == kMarkerStart) {
        // The usual start of a frame, taken here to reach the loop below.
        p += 2;
        last = 0;
        inPacket = 1;
        plen = 0;
        x = 0;
        overflow = 0;
      }
      if (inPacket) {
        // Inside a frame: the steps, then the end marker if they stopped
        // at one; whatever else stopped them goes to the byte steps below.
        const uint8_t *const from = p;
        const uint8_t *const limit = p + std::min<long>(end - p, PKT_FRAME_CAP - plen);
        StepRun run = runSteps(p, limit, packet + plen);
        p = run.p;
        plen = static_cast<int>(run.q - packet);
        x ^= run.x;
        if (p != from) last = p == run.pairEnd ? 0 : p[-1];
        if (run.marker == kMarkerEnd) {
          p += 2;
          last = 0;
          inPacket = 0;
          result = wordops::closeFrame(packet, plen, x, overflow, out, stats);
          if (result >= 0) break;
          plen = 0;
          if (result != kNeedInput) break;
        }
        if (p == end) break;
      }
    }

    uint8_t b = *p++;
    if (last != kEscape) {
      if (b != kEscape) {
        last = b;
        if (!inPacket) goto raw;
        // A data byte inside a frame. Bytes past the frame's capacity are
        // dropped, neither stored nor XORed: such a frame is refused at its
        // end marker.
        if (plen < PKT_FRAME_CAP) {
          packet[plen++] = b;
          x ^= b;
        } else {
          overflow = 1;
        }
        continue;
      }
      // First byte of a pair: take the second at once if it is there, else
      // keep the half pair for the next call.
      last = kEscape;
      if (p == end) break;
      b = *p++;
    }

    // b completes a pair.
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
    result = wordops::closeFrame(packet, plen, x, overflow, out, stats);
    if (result >= 0) break;
    plen = 0;
    if (result != kNeedInput) break;
    continue;

  raw:
    // A data byte while no frame is open goes to the host on its own.
    *out.address = 0;
    *out.opcode = 0;
    out.payload[0] = b;
    bump(stats.rawBytes);
    if (out.event != nullptr) {
      out.event->kind = PKT_EVENT_RAW;
      out.event->refusal = PKT_REFUSED_NONE;
      out.event->address = 0;
      out.event->opcode = 0;
      out.event->length = 1;
    }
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

// The receiver as pktRead and pktReadEvent run it: a frame that is open, or
// starts at *pos while none is, and ends accepted before the end of the data
// (nearly every frame on a sound line) is taken here inline; everything
// else, from wherever this stopped, by decode().
[[gnu::always_inline]] inline int decodeFrames(PktPort *port, const uint8_t *data, int len,
                                               int *pos, const PacketOut &out) {
  const uint8_t *p = data + *pos;
  if (len - *pos >= 2 && port->lastByte != kEscape) {
    int plen;
    uint8_t x, last;
    if (!port->inPacket) {
      if (!wordops::startsWithStart(p)) return decode(port, data, len, pos, out);
      p += 2;
      plen = 0;
      x = 0;
      last = 0;
    } else {
      if (port->packetOverflow) return decode(port, data, len, pos, out);
      plen = port->packetLen;
      x = port->packetXor;
      last = port->lastByte;
    }
    const uint8_t *const end = data + len;
    uint8_t *const packet = port->packet;
    StepRun run = runSteps(p, p + std::min<long>(end - p, PKT_FRAME_CAP - plen), packet + plen);
    plen = static_cast<int>(run.q - packet);
    x ^= run.x;
    if (run.marker == kMarkerEnd && plen >= kFrameOverhead && x == 0 &&
        packet[3] + kFrameOverhead == plen) {
      int length = packet[3];
      *out.address = packet[0];
      *out.tag = packet[1];
      *out.opcode = packet[2];
      wordops::copyPayload(out.payload, packet + 4, length);
      bump(port->stats.packetsAccepted);
      if (out.event != nullptr) {
        out.event->kind = PKT_EVENT_PACKET;
        out.event->refusal = PKT_REFUSED_NONE;
        out.event->length = length;
      }
      port->lastByte = 0;
      port->inPacket = 0;
      port->packetLen = plen;
      port->packetXor = 0;
      port->packetOverflow = 0;
      *pos = static_cast<int>(run.p + 2 - data);
      return length;
    }
    // The frame goes on (or ends badly) past where the steps stopped: the
    // receiver's state there, for decode() to go on from.
    if (run.p != p) last = run.p == run.pairEnd ? 0 : run.p[-1];
    port->lastByte = last;
    port->inPacket = 1;
    port->packetLen = plen;
    port->packetXor = x;
    port->packetOverflow = 0;
    *pos = static_cast<int>(run.p - data);
    if (run.p == end) return kNeedInput;
  }
  return decode(port, data, len, pos, out);
}

}  // namespace roverlink::framer
