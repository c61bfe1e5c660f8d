// Arbitrary line bytes in arbitrary splits through pktRead. Guarantees
// checked: a result is at most 255; a raw message is one byte with address
// and opcode 0; an accepted packet re-encodes to a frame that decodes to
// itself; the same bytes give the same packets however they are split; the
// packets, the receiver's state and the counters are those of a reference
// receiver that takes one symbol at a time, exactly as the rules read.
#include <poll.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "framer.h"
#include "internal/framer_core.h"
#include "internal/framer_io.h"

namespace {

using namespace roverlink::framer;

struct Result {
  int r;
  uint8_t address, tag, opcode;
  std::vector<uint8_t> payload;
  bool operator==(const Result &) const = default;
};

// The line as pktRead sees it through the I/O table: pieces of the input.
const uint8_t *lineData;
size_t lineLen, linePos;
uint32_t lineSeed;

uint32_t nextSplit() {
  lineSeed = lineSeed * 1103515245u + 12345u;
  uint32_t r = (lineSeed >> 16) & 0xff;
  return r < 128 ? 1 + r % 8 : 1 + r % 320;  // small pieces often, large ones too
}

int fakePoll(struct pollfd *fds, nfds_t, int) {
  fds[0].revents = linePos < lineLen ? POLLIN : 0;
  return linePos < lineLen;
}

ssize_t fakeRead(int, void *buf, size_t count) {
  size_t n = std::min({static_cast<size_t>(nextSplit()), count, lineLen - linePos});
  memcpy(buf, lineData + linePos, n);
  linePos += n;
  return static_cast<ssize_t>(n);
}

void check(bool ok) {
  if (!ok) abort();
}

// The receiver as its rules read, one symbol at a time: the model the fast
// decoder must match in every result, state field and counter.
struct Reference {
  const uint8_t *data;
  size_t len, pos = 0;
  uint8_t lastByte = 0, packetXor = 0;
  int inPacket = 0, packetLen = 0, overflow = 0;
  uint8_t packet[PKT_FRAME_CAP];
  PktStats stats{};

  int readChar() {
    for (;;) {
      if (pos >= len) return -256;
      uint8_t b = data[pos++];
      if (lastByte == 0x1b) {
        lastByte = 0;
        return b == 0 ? 0x1b : -static_cast<int>(b);
      }
      lastByte = b;
      if (b != 0x1b) return b;
    }
  }

  // One pktRead: false when the bytes ran out without a packet.
  bool read(Result *res) {
    for (;;) {
      int s;
      do {
        s = readChar();
      } while (s == -1);
      if (s == -256) return false;
      if (!inPacket) {
        if (s == -2) {
          inPacket = 1;
          packetLen = 0;
          packetXor = 0;
          overflow = 0;
        } else if (s >= 0) {
          stats.rawBytes++;
          *res = {1, 0, res->tag, 0, {static_cast<uint8_t>(s)}};
          return true;
        } else {
          stats.markersIgnored++;
        }
      } else if (s == -3) {
        inPacket = 0;
        if (packetLen > 4 && packetXor == 0 && packet[3] + 5 == packetLen) {
          stats.packetsAccepted++;
          *res = {packet[3], packet[0], packet[1], packet[2],
                  std::vector<uint8_t>(packet + 4, packet + 4 + packet[3])};
          return true;
        }
        if (packetLen < 5) {
          stats.refusedShort++;
        } else if (overflow) {
          stats.refusedOversize++;
        } else if (packetXor != 0) {
          stats.refusedChecksum++;
        } else {
          stats.refusedLength++;
        }
        packetLen = 0;
      } else if (s == -2) {
        packetLen = 0;
        packetXor = 0;
        overflow = 0;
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
};

// One pktRead; records what came out and checks it. Returns false when
// nothing more was available.
bool readOne(PktPort *port, std::vector<Result> *out) {
  PktStats before, after;
  pktGetStats(port, &before);
  uint8_t payload[PKT_MAX_PAYLOAD], address = 0, tag = 0, opcode = 0;
  int r = pktRead(port, payload, &address, &tag, &opcode);
  pktGetStats(port, &after);
  check(r >= 0 && r <= PKT_MAX_PAYLOAD);
  bool accepted = after.packetsAccepted == before.packetsAccepted + 1;
  bool raw = after.rawBytes == before.rawBytes + 1;
  check(!(accepted && raw));
  if (!accepted && !raw) {
    check(r == 0);
    return false;
  }
  if (raw) check(r == 1 && address == 0 && opcode == 0);
  if (accepted) {
    uint8_t frame[PKT_WRITE_CAP];
    int n = encodeFrame(frame, address, tag, opcode, payload, r);
    check(n >= r + 9 && n <= PKT_WRITE_CAP);
    PktPort *again = pktInitPort(-1);
    check(again != nullptr);
    uint8_t p2[PKT_MAX_PAYLOAD], a2 = 0, t2 = 0, o2 = 0;
    int pos = 0;
    int r2 = decode(again, frame, n, &pos, PacketOut{p2, &a2, &t2, &o2});
    check(r2 == r && pos == n && a2 == address && t2 == tag && o2 == opcode);
    check(memcmp(p2, payload, static_cast<size_t>(r)) == 0);
    free(again);
  }
  out->push_back({r, address, tag, opcode, std::vector<uint8_t>(payload, payload + r)});
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  lineSeed = data[0];
  lineData = data + 1;
  lineLen = size - 1;
  linePos = 0;

  // Through pktRead, the line handing out pieces of random sizes.
  io.poll = fakePoll;
  io.read = fakeRead;
  PktPort *port = pktInitPort(-1);
  check(port != nullptr);
  std::vector<Result> split;
  while (linePos < lineLen || port->chunkPos < port->chunkLen) {
    while (readOne(port, &split)) {
    }
  }
  check(!readOne(port, &split));
  PktStats s;
  pktGetStats(port, &s);
  check(s.bytesRead == lineLen);
  check(s.packetsAccepted + s.rawBytes == split.size());
  // Every accepted or refused frame ended at its own end marker pair.
  size_t ends = 0;
  for (size_t i = 0; i + 1 < lineLen; ++i) ends += lineData[i] == 0x1b && lineData[i + 1] == 0x03;
  check(s.packetsAccepted + s.refusedShort + s.refusedChecksum + s.refusedLength +
            s.refusedOversize <=
        ends);
  io = kSystemIo;

  // The same bytes decoded from memory in one piece give the same packets.
  PktPort *whole = pktInitPort(-1);
  check(whole != nullptr);
  std::vector<Result> once;
  int pos = 0;
  for (;;) {
    uint8_t payload[PKT_MAX_PAYLOAD], address = 0, tag = 0, opcode = 0;
    int r = decode(whole, lineData, static_cast<int>(lineLen), &pos,
                   PacketOut{payload, &address, &tag, &opcode});
    if (r == kNeedInput) break;
    once.push_back({r, address, tag, opcode, std::vector<uint8_t>(payload, payload + r)});
  }
  check(once == split);
  check(whole->inPacket == port->inPacket && whole->packetLen == port->packetLen &&
        whole->lastByte == port->lastByte && whole->packetXor == port->packetXor);

  // And they are what the reference receiver gives, to the last counter.
  Reference ref;
  ref.data = lineData;
  ref.len = lineLen;
  std::vector<Result> model;
  Result r{0, 0, 0, 0, {}};
  while (ref.read(&r)) {
    if (r.r == 1 && r.address == 0 && r.opcode == 0 && model.size() < once.size()) {
      r.tag = once[model.size()].tag;  // a raw message leaves the caller's tag alone
    }
    model.push_back(r);
  }
  check(model == once);
  check(ref.inPacket == whole->inPacket && ref.packetLen == whole->packetLen &&
        ref.lastByte == whole->lastByte && ref.packetXor == whole->packetXor);
  check(memcmp(ref.packet, whole->packet, static_cast<size_t>(ref.packetLen)) == 0);
  PktStats w;
  pktGetStats(whole, &w);
  check(w.packetsAccepted == ref.stats.packetsAccepted && w.rawBytes == ref.stats.rawBytes &&
        w.markersIgnored == ref.stats.markersIgnored && w.refusedShort == ref.stats.refusedShort &&
        w.refusedChecksum == ref.stats.refusedChecksum &&
        w.refusedLength == ref.stats.refusedLength &&
        w.refusedOversize == ref.stats.refusedOversize);
  free(whole);
  free(port);
  return 0;
}
