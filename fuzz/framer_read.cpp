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

// Bytes appended with memcpy to storage that grows seldom (the containers'
// own element-wise inserts are slow in an instrumented build).
struct ByteLog {
  std::vector<uint8_t> buf;
  size_t len = 0;
  void clear() { len = 0; }
  void put(const uint8_t *p, size_t n) {
    if (len + n > buf.size()) buf.resize(2 * (len + n));
    if (n > 0) memcpy(buf.data() + len, p, n);
    len += n;
  }
  bool operator==(const ByteLog &o) const {
    return len == o.len && (len == 0 || memcmp(buf.data(), o.buf.data(), len) == 0);
  }
};

// What a sequence of reads gave, as bytes: per packet or raw byte its
// result r (the payload's length), address, tag, opcode and payload; the
// start of each entry is kept too.
struct Results {
  ByteLog log;
  std::vector<size_t> starts;
  size_t count = 0;
  void clear() {
    log.clear();
    count = 0;
  }
  void add(int r, uint8_t address, uint8_t tag, uint8_t opcode, const uint8_t *payload) {
    if (count == starts.size()) starts.resize(2 * count + 16);
    starts[count++] = log.len;
    const uint8_t head[] = {static_cast<uint8_t>(r), address, tag, opcode};
    log.put(head, sizeof head);
    log.put(payload, static_cast<size_t>(r));
  }
  size_t size() const { return count; }
  uint8_t tagOf(size_t k) const { return log.buf[starts[k] + 2]; }
  bool operator==(const Results &o) const { return log == o.log; }
};

// Events in the same way: kind, refusal, address, tag, opcode, the payload's
// length and the payload (a packet's or the raw byte; none for others).
void addEvent(ByteLog *log, PktEventKind kind, PktRefusal refusal, uint8_t address, uint8_t tag,
              uint8_t opcode, const uint8_t *payload, size_t length) {
  const uint8_t head[] = {static_cast<uint8_t>(kind), static_cast<uint8_t>(refusal), address, tag,
                          opcode, static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8)};
  log->put(head, sizeof head);
  log->put(payload, length);
}

void addEvent(ByteLog *log, const testsupport::RefEvent &e) {
  addEvent(log, e.kind, e.refusal, e.address, e.tag, e.opcode, e.payload.data(), e.payload.size());
}

// What pktReadEvent said, as testsupport::eventOf() takes it: a payload for
// a packet or a raw byte only.
void addEvent(ByteLog *log, const PktEvent &ev, const uint8_t *payload) {
  bool carries = ev.kind == PKT_EVENT_PACKET || ev.kind == PKT_EVENT_RAW;
  addEvent(log, ev.kind, ev.refusal, ev.address, ev.tag, ev.opcode, payload,
           carries ? static_cast<size_t>(ev.length) : 0);
}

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

// A port as pktInitPort(-1) makes it, in storage that is kept: the same
// bytes, checked against pktInitPort once.
PktPort *freshPort(PktPort *port) {
  memset(port, 0, sizeof *port);
  port->fd = -1;
  port->writeTimeoutMs = -1;
  static const bool same = [port] {
    PktPort *made = pktInitPort(-1);
    check(made != nullptr);
    bool eq = memcmp(made, port, sizeof *port) == 0;
    free(made);
    return eq;
  }();
  check(same);
  return port;
}

uint64_t counter(const uint64_t &c) {
  return __atomic_load_n(&c, __ATOMIC_RELAXED);
}

// One pktRead; records what came out and checks it. Returns false when
// nothing more was available.
bool readOne(PktPort *port, Results *out) {
  uint64_t acceptedBefore = counter(port->stats.packetsAccepted);
  uint64_t rawBefore = counter(port->stats.rawBytes);
  uint8_t payload[PKT_MAX_PAYLOAD], address = 0, tag = 0, opcode = 0;
  int r = pktRead(port, payload, &address, &tag, &opcode);
  check(r >= 0 && r <= PKT_MAX_PAYLOAD);
  bool accepted = counter(port->stats.packetsAccepted) == acceptedBefore + 1;
  bool raw = counter(port->stats.rawBytes) == rawBefore + 1;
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
    static PktPort againStorage;
    PktPort *again = freshPort(&againStorage);
    uint8_t p2[PKT_MAX_PAYLOAD], a2 = 0, t2 = 0, o2 = 0;
    int pos = 0;
    int r2 = decode(again, frame, n, &pos, PacketOut{p2, &a2, &t2, &o2});
    check(r2 == r && pos == n && a2 == address && t2 == tag && o2 == opcode);
    check(memcmp(p2, payload, static_cast<size_t>(r)) == 0);
  }
  out->add(r, address, tag, opcode, payload);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  lineSeed = data[0];
  lineData = data + 1;
  lineLen = size - 1;
  linePos = 0;
  static PktPort portStorage, wholeStorage, evPortStorage;
  static Results split, once, model;
  static ByteLog events, seen;
  split.clear();
  once.clear();
  model.clear();
  events.clear();
  seen.clear();

  // Through pktRead, the line handing out pieces of random sizes.
  io.poll = fakePoll;
  io.read = fakeRead;
  PktPort *port = freshPort(&portStorage);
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
  for (const uint8_t *q = lineData, *last = lineData + lineLen; q + 1 < last; ++q) {
    q = static_cast<const uint8_t *>(memchr(q, 0x1b, static_cast<size_t>(last - 1 - q)));
    if (q == nullptr) break;
    ends += q[1] == 0x03;
  }
  check(s.packetsAccepted + s.refusedShort + s.refusedChecksum + s.refusedLength +
            s.refusedOversize <=
        ends);
  io = kSystemIo;

  // The same bytes decoded from memory in one piece give the same packets.
  PktPort *whole = freshPort(&wholeStorage);
  int pos = 0;
  for (;;) {
    uint8_t payload[PKT_MAX_PAYLOAD], address = 0, tag = 0, opcode = 0;
    int r = decode(whole, lineData, static_cast<int>(lineLen), &pos,
                   PacketOut{payload, &address, &tag, &opcode});
    if (r == kNeedInput) break;
    once.add(r, address, tag, opcode, payload);
  }
  check(once == split);
  check(whole->inPacket == port->inPacket && whole->packetLen == port->packetLen &&
        whole->lastByte == port->lastByte && whole->packetXor == port->packetXor);

  // And they are what the reference receiver gives, to the last counter.
  testsupport::ReferenceReceiver ref(lineData, lineLen);
  static testsupport::RefEvent e;
  while (ref.next(&e)) {
    addEvent(&events, e);
    if (e.kind == PKT_EVENT_REFUSED) continue;
    // A raw message leaves the caller's tag alone.
    uint8_t tag = e.tag;
    if (e.kind == PKT_EVENT_RAW && model.size() < once.size()) tag = once.tagOf(model.size());
    model.add(static_cast<int>(e.payload.size()), e.address, tag, e.opcode, e.payload.data());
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
  PktPort *evPort = freshPort(&evPortStorage);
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
    addEvent(&seen, ev, payload);
  }
  io = kSystemIo;
  check(seen == events);
  PktStats es;
  pktGetStats(evPort, &es);
  check(testsupport::sameReceiveCounters(es, ref.stats));
  check(pktLineState(evPort, nullptr) == PKT_LINE_OK);
  return 0;
}
