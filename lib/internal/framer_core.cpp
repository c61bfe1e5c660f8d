// Frame decoder and encoder. Both work a machine word at a time (the decoder
// sixteen bytes on x86-64) through runs of bytes that need no escape handling
// and fall back to single bytes only around 0x1b and 0x7c, so a typical reply
// costs a few instructions per byte.
#include "internal/framer_core.h"

#include <string.h>

#include <algorithm>
#include <bit>

#if defined(__SSE2__) && defined(__x86_64__)
#include <emmintrin.h>
#define ROVERLINK_SSE2 1
#endif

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

// Eight bytes with the first at the low end, whatever the machine's order,
// so that the lowest flag of hasByte() marks the first equal byte.
uint64_t load8(const uint8_t *p) {
  uint64_t w;
  memcpy(&w, p, 8);
  if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
  return w;
}

// Stores w as eight bytes, its low end first (the inverse of load8).
void store8(uint8_t *d, uint64_t w) {
  if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
  memcpy(d, &w, 8);
}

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

#ifdef ROVERLINK_SSE2
// Sixteen 0xff bytes, then sixteen zeros: a load at 16 - k keeps k bytes.
alignas(32) constexpr uint8_t kFirstMask[32] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                                0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

// A mask of the first k (0 to 15) of sixteen bytes.
__m128i firstMask(int k) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i *>(kFirstMask + 16 - k));
}

// The XOR of the two halves of v, as a word for foldXor().
uint64_t foldWide(__m128i v) {
  return static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_xor_si128(v, _mm_unpackhi_epi64(v, v))));
}
#endif

// Copies n (0 to 255) bytes from src to dst in a few fixed-size moves that
// overlap, writing nothing past dst + n.
void copyPayload(uint8_t *dst, const uint8_t *src, int n) {
  if (n >= 16) {
    for (int i = 0; i < n - 16; i += 16) memcpy(dst + i, src + i, 16);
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

// Validates a frame at its end marker. Returns its payload length with the
// packet handed out; for a refused frame, with the reason counted,
// kRefusedFrame when the caller asked for events, else kNeedInput (go on).
int closeFrame(const uint8_t *packet, int plen, uint8_t x, int overflow, const PacketOut &out,
               PktStats &stats) {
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

}  // namespace

int decode(PktPort *port, const uint8_t *data, int len, int *pos, const PacketOut &out) {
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
        // Inside a frame, sixteen or eight bytes at a time: data, the pairs
        // that stand for data (0x1b 0x00) or are dropped (0x1b 0x01), and
        // the end marker, without leaving the loop. A word is stored whole;
        // only the bytes before its first 0x1b count. Data bytes short of a
        // word are taken one by one after it; other markers, a 0x1b among
        // the last few bytes and bytes past the frame's room go to the byte
        // steps below. The frame grows no faster than the input is taken,
        // so one limit bounds both; a word is taken only with a ninth byte
        // before the limit, so a pair found in it has its second byte there.
        const uint8_t *const from = p;
        const uint8_t *const limit = p + std::min<long>(end - p, PKT_FRAME_CAP - plen);
        const uint8_t *pairEnd = nullptr;
        uint64_t acc = 0;
#ifdef ROVERLINK_SSE2
        __m128i wide = _mm_setzero_si128();
#endif
        for (;;) {
          int k;
#ifdef ROVERLINK_SSE2
          if (limit - p > 16) {
            // Sixteen bytes at once while the room allows; same rules as
            // the word step below.
            __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
            auto flags = static_cast<unsigned>(
                _mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8(static_cast<char>(kEscape)))));
            _mm_storeu_si128(reinterpret_cast<__m128i *>(packet + plen), v);
            if (flags == 0) {
              wide = _mm_xor_si128(wide, v);
              p += 16;
              plen += 16;
              continue;
            }
            k = __builtin_ctz(flags);
            wide = _mm_xor_si128(wide, _mm_and_si128(v, firstMask(k)));
          } else
#endif
              if (limit - p > 8) {
            uint64_t w = load8(p);
            uint64_t flags = hasByte(w, kEscape);
            memcpy(packet + plen, p, 8);
            if (flags == 0) {
              acc ^= w;
              p += 8;
              plen += 8;
              continue;
            }
            k = firstFlagged(flags);
            acc ^= w & (((flags & (0 - flags)) >> 7) - 1);  // the k bytes before the 0x1b
          } else {
            break;
          }
          p += k;
          plen += k;
          uint8_t second = p[1];
          if (second <= kMarkerDrop) {
            // 0x1b 0x00 adds the data byte 0x1b, 0x1b 0x01 adds nothing.
            unsigned isData = second ^ 1u;
            packet[plen] = kEscape;
            plen += static_cast<int>(isData);
            acc ^= kEscape * isData;
            p += 2;
            pairEnd = p;
            continue;
          }
          if (second != kMarkerEnd) break;
          p += 2;
          pairEnd = p;
          inPacket = 0;
          break;
        }
        if (inPacket) {
          // Data bytes short of a word before the limit, one at a time
          // here rather than through the byte steps below.
          while (p < limit && *p != kEscape) {
            packet[plen++] = *p;
            acc ^= *p++;
          }
        }
#ifdef ROVERLINK_SSE2
        acc ^= foldWide(wide);
#endif
        x ^= foldXor(acc);
        if (p != from) last = p == pairEnd ? 0 : p[-1];
        if (!inPacket) {
          result = closeFrame(packet, plen, x, overflow, out, stats);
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
    result = closeFrame(packet, plen, x, overflow, out, stats);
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
