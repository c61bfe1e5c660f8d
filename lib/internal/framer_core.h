// Frame decoder and encoder of the packet link, working on bytes in memory.
// pktRead only refills the port's chunk from the descriptor and runs decode()
// over it; pktWrite runs encodeFrame() into the port's write buffer and writes
// that. Tests and fuzzers drive both directly.
#pragma once

#include <stdint.h>

#include "framer.h"

namespace roverlink::framer {

// Protocol bytes. On the line 0x1b and the byte after it form a pair: 0x1b
// 0x00 stands for the data byte 0x1b, 0x1b n for marker n.
inline constexpr uint8_t kEscape = 0x1b;
inline constexpr uint8_t kPairData = 0x00;
inline constexpr uint8_t kBar = 0x7c;         // always followed by marker 1 on the line
inline constexpr uint8_t kMarkerDrop = 0x01;  // dropped wherever it appears
inline constexpr uint8_t kMarkerStart = 0x02;
inline constexpr uint8_t kMarkerEnd = 0x03;
// Decoded bytes of the shortest frame: address, tag, opcode, length, checksum.
inline constexpr int kFrameOverhead = 5;

// decode() result when the bytes given are used up without a packet.
inline constexpr int kNeedInput = -1;
// decode() result for a refused frame, when an event is asked for.
inline constexpr int kRefusedFrame = -2;

// Where an accepted packet or a raw byte goes (the out-parameters of pktRead).
// With event set, decode() also says there what it found and stops at a
// refused frame too; without, refusals are only counted.
struct PacketOut {
  uint8_t *payload;  // 255 bytes
  uint8_t *address;
  uint8_t *tag;
  uint8_t *opcode;
  PktEvent *event = nullptr;
};

// Runs the receiver of port over data[*pos .. len). Stops after the first
// accepted packet or raw byte and returns what pktRead returns for it (with
// out.event set, also after a refused frame, returning kRefusedFrame), or
// kNeedInput once the bytes are used up; *pos moves past the bytes taken.
// All receiver state (escape half read, open frame) stays in port between calls.
int decode(PktPort *port, const uint8_t *data, int len, int *pos, const PacketOut &out);

// Encodes one packet as a frame into dst, which holds PKT_WRITE_CAP bytes;
// returns the number of line bytes. length is 0 to 255.
int encodeFrame(uint8_t *dst, uint8_t address, uint8_t tag, uint8_t opcode, const uint8_t *payload,
                int length);

// Adds one to a counter of port->stats; the owning side (reader or writer) is
// the only one that changes it, while pktGetStats may read it from any thread.
[[gnu::always_inline]] inline void bump(uint64_t &counter, uint64_t by = 1) {
  __atomic_store_n(&counter, __atomic_load_n(&counter, __ATOMIC_RELAXED) + by, __ATOMIC_RELAXED);
}

}  // namespace roverlink::framer
