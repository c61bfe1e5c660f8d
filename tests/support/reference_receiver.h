// The receiver of the packet link as its rules read, one decoded symbol at a
// time, with none of the fast decoder's shortcuts: the model that the real
// decoder must match in every event, state field and counter. Shared by the
// ordinary tests and the fuzz target.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "framer.h"

namespace testsupport {

// One thing the receiver found, as pktReadEvent reports it.
struct RefEvent {
  PktEventKind kind = PKT_EVENT_NOTHING;
  PktRefusal refusal = PKT_REFUSED_NONE;
  uint8_t address = 0, tag = 0, opcode = 0;
  std::vector<uint8_t> payload;  // a packet's payload, or the raw byte
  bool operator==(const RefEvent &) const = default;
};

// What pktReadEvent said, in the same form.
inline RefEvent eventOf(const PktEvent &ev, const uint8_t *payload) {
  RefEvent r;
  r.kind = ev.kind;
  r.refusal = ev.refusal;
  r.address = ev.address;
  r.tag = ev.tag;
  r.opcode = ev.opcode;
  if (ev.kind == PKT_EVENT_PACKET || ev.kind == PKT_EVENT_RAW) {
    r.payload.assign(payload, payload + ev.length);
  }
  return r;
}

class ReferenceReceiver {
 public:
  ReferenceReceiver(const uint8_t *data, size_t len) : data_(data), len_(len) {}

  // The next event, into *ev; false once the bytes are used up without one.
  bool next(RefEvent *ev) {
    for (;;) {
      int s;
      do {
        s = readChar();
      } while (s == -1);  // marker 1 is dropped before anything looks at it
      if (s == kNoByte) return false;
      if (!inPacket) {
        if (s == -2) {
          open();
        } else if (s >= 0) {
          stats.rawBytes++;
          set(ev, PKT_EVENT_RAW, PKT_REFUSED_NONE);
          ev->payload.assign(1, static_cast<uint8_t>(s));
          return true;
        } else {
          stats.markersIgnored++;
        }
      } else if (s == -3) {
        inPacket = 0;
        if (packetLen > 4 && packetXor == 0 && packet[3] + 5 == packetLen) {
          stats.packetsAccepted++;
          set(ev, PKT_EVENT_PACKET, PKT_REFUSED_NONE, packet[0], packet[1], packet[2]);
          ev->payload.assign(packet + 4, packet + 4 + packet[3]);
          return true;
        }
        PktRefusal why;
        if (packetLen < 5) {
          stats.refusedShort++;
          why = PKT_REFUSED_SHORT;
        } else if (overflow) {
          stats.refusedOversize++;
          why = PKT_REFUSED_OVERSIZE;
        } else if (packetXor != 0) {
          stats.refusedChecksum++;
          why = PKT_REFUSED_CHECKSUM;
        } else {
          stats.refusedLength++;
          why = PKT_REFUSED_LENGTH;
        }
        packetLen = 0;
        set(ev, PKT_EVENT_REFUSED, why);
        ev->payload.clear();
        return true;
      } else if (s == -2) {
        open();  // a start marker inside a frame starts it over
      } else if (s >= 0) {
        if (packetLen < PKT_FRAME_CAP) {
          packet[packetLen++] = static_cast<uint8_t>(s);
          packetXor = static_cast<uint8_t>(packetXor ^ s);
        } else {
          overflow = 1;
        }
      } else {
        stats.markersIgnored++;
      }
    }
  }

  // Every event the bytes give.
  std::vector<RefEvent> all() {
    std::vector<RefEvent> out;
    RefEvent ev;
    while (next(&ev)) out.push_back(ev);
    return out;
  }

  // The receiver's state, to compare with a PktPort's.
  uint8_t lastByte = 0, packetXor = 0;
  int inPacket = 0, packetLen = 0, overflow = 0;
  uint8_t packet[PKT_FRAME_CAP] = {};
  PktStats stats{};

 private:
  static constexpr int kNoByte = -256;

  // The next decoded symbol: 0..255 a data byte, -n marker n.
  int readChar() {
    for (;;) {
      if (pos_ >= len_) return kNoByte;
      uint8_t b = data_[pos_++];
      if (lastByte == 0x1b) {
        lastByte = 0;
        return b == 0 ? 0x1b : -static_cast<int>(b);
      }
      lastByte = b;
      if (b != 0x1b) return b;
    }
  }

  // Fills an event in place (its payload keeps its storage for the next).
  static void set(RefEvent *ev, PktEventKind kind, PktRefusal refusal, uint8_t address = 0,
                  uint8_t tag = 0, uint8_t opcode = 0) {
    ev->kind = kind;
    ev->refusal = refusal;
    ev->address = address;
    ev->tag = tag;
    ev->opcode = opcode;
  }

  void open() {
    inPacket = 1;
    packetLen = 0;
    packetXor = 0;
    overflow = 0;
  }

  const uint8_t *data_;
  size_t len_, pos_ = 0;
};

// The receiving counters of two ports (or a port and the model) agree.
inline bool sameReceiveCounters(const PktStats &a, const PktStats &b) {
  return a.packetsAccepted == b.packetsAccepted && a.rawBytes == b.rawBytes &&
         a.markersIgnored == b.markersIgnored && a.refusedShort == b.refusedShort &&
         a.refusedChecksum == b.refusedChecksum && a.refusedLength == b.refusedLength &&
         a.refusedOversize == b.refusedOversize;
}

}  // namespace testsupport
