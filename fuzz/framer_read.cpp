// Arbitrary line bytes in arbitrary splits through pktRead. Guarantees
// checked: a result is at most 255; a raw message is one byte with address
// and opcode 0; an accepted packet re-encodes to a frame that decodes to
// itself; the same bytes give the same packets however they are split; the
// packets, the receiver's state and the counters are those of the reference
// receiver (tests/support/reference_receiver.h), which takes one symbol at a
// time, exactly as the rules read; pktReadEvent gives the reference's events,
// refusals included, in wire order.
#include <poll.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "framer.h"
#include "internal/framer_core.h"
#include "internal/framer_io.h"
#include "support/reference_receiver.h"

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
  testsupport::ReferenceReceiver ref(lineData, lineLen);
  std::vector<testsupport::RefEvent> events = ref.all();
  std::vector<Result> model;
  for (const testsupport::RefEvent &e : events) {
    if (e.kind == PKT_EVENT_REFUSED) continue;
    Result r{static_cast<int>(e.payload.size()), e.address, e.tag, e.opcode, e.payload};
    // A raw message leaves the caller's tag alone.
    if (e.kind == PKT_EVENT_RAW && model.size() < once.size()) r.tag = once[model.size()].tag;
    model.push_back(r);
  }
  check(model == once);
  check(ref.inPacket == whole->inPacket && ref.packetLen == whole->packetLen &&
        ref.lastByte == whole->lastByte && ref.packetXor == whole->packetXor);
  check(memcmp(ref.packet, whole->packet, static_cast<size_t>(ref.packetLen)) == 0);
  PktStats w;
  pktGetStats(whole, &w);
  check(testsupport::sameReceiveCounters(w, ref.stats));

  // pktReadEvent over the same bytes, split as before: every event of the
  // reference, refusals included, in wire order.
  lineSeed = data[0];
  linePos = 0;
  io.poll = fakePoll;
  io.read = fakeRead;
  PktPort *evPort = pktInitPort(-1);
  check(evPort != nullptr);
  std::vector<testsupport::RefEvent> seen;
  for (;;) {
    uint8_t payload[PKT_MAX_PAYLOAD];
    PktEvent ev;
    int k = pktReadEvent(evPort, payload, &ev);
    check(k == ev.kind);
    if (k == PKT_EVENT_NOTHING) {
      if (linePos < lineLen || evPort->chunkPos < evPort->chunkLen) continue;
      break;
    }
    check(ev.length >= 0 && ev.length <= PKT_MAX_PAYLOAD);
    check((k == PKT_EVENT_REFUSED) == (ev.refusal != PKT_REFUSED_NONE));
    seen.push_back(testsupport::eventOf(ev, payload));
  }
  io = kSystemIo;
  check(seen == events);
  PktStats e;
  pktGetStats(evPort, &e);
  check(testsupport::sameReceiveCounters(e, ref.stats));
  check(pktLineState(evPort, nullptr) == PKT_LINE_OK);
  free(evPort);
  free(whole);
  free(port);
  return 0;
}
