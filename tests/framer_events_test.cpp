// The link's unambiguous read and its view of the line: every wire input of a
// table against the events it must give, in wire order, whole and byte by
// byte, checked against the reference receiver and against pktRead's
// counters; random streams split at random places; lines that end, fail or
// are closed, and a line pointed at a new descriptor.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <string.h>
#include <unistd.h>

#include <deque>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "framer.h"
#include "internal/framer_io.h"
#include "pty.h"
#include "support/capture.h"
#include "support/reference_receiver.h"
#include "support/wire_frame.h"

namespace {

using roverlink::framer::io;
using roverlink::framer::kSystemIo;
using testsupport::RefEvent;
using Bytes = std::vector<uint8_t>;

// The frame of a packet as the wire format describes it, byte by byte.
// sumFix is XORed into the checksum and lenFix added to the length byte, to
// build frames that must be refused.
Bytes frame(uint8_t address, uint8_t tag, uint8_t opcode, const Bytes &payload, uint8_t sumFix = 0,
            int lenFix = 0) {
  return testsupport::wireFrame(address, tag, opcode, payload.data(), payload.size(), sumFix, lenFix);
}

// A frame of `count` plain decoded bytes (no valid layout).
Bytes rawFrame(size_t count, uint8_t fill) {
  Bytes out = {0x1b, 0x02};
  out.insert(out.end(), count, fill);
  out.insert(out.end(), {0x1b, 0x03});
  return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

RefEvent packet(uint8_t a, uint8_t t, uint8_t o, const Bytes &payload) {
  return RefEvent{PKT_EVENT_PACKET, PKT_REFUSED_NONE, a, t, o, payload};
}
RefEvent raw(uint8_t b) {
  return RefEvent{PKT_EVENT_RAW, PKT_REFUSED_NONE, 0, 0, 0, {b}};
}
RefEvent refused(PktRefusal why) {
  return RefEvent{PKT_EVENT_REFUSED, why, 0, 0, 0, {}};
}

std::string show(const std::vector<RefEvent> &evs) {
  static const char *kinds[] = {"nothing", "packet", "raw", "refused"};
  static const char *whys[] = {"", "short", "checksum", "length", "oversize"};
  std::string s;
  for (const RefEvent &e : evs) {
    s += kinds[e.kind];
    if (e.kind == PKT_EVENT_REFUSED) s += std::string(":") + whys[e.refusal];
    if (e.kind == PKT_EVENT_PACKET) {
      s += "(" + std::to_string(e.address) + "," + std::to_string(e.tag) + "," +
           std::to_string(e.opcode) + ")";
    }
    if (!e.payload.empty()) {
      s += "[" + testsupport::hexBytes(std::string(e.payload.begin(), e.payload.end())) + "]";
    }
    s += ' ';
  }
  return s;
}

// A socketpair: the port reads `near`, the test writes the far end.
struct Line {
  Line() {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) throw std::runtime_error("socketpair");
    near = sv[0];
    far = sv[1];
    port = pktInitPort(near);
  }
  ~Line() {
    free(port);
    if (near >= 0) close(near);
    if (far >= 0) close(far);
  }
  Line(const Line &) = delete;
  Line &operator=(const Line &) = delete;
  void send(const Bytes &b) const { ASSERT_TRUE(sim::writeAll(far, b.data(), b.size())); }
  // Every event available now, until pktReadEvent says nothing.
  std::vector<RefEvent> events() const {
    std::vector<RefEvent> out;
    for (;;) {
      uint8_t payload[PKT_MAX_PAYLOAD];
      PktEvent ev;
      int k = pktReadEvent(port, payload, &ev);
      EXPECT_EQ(k, ev.kind);
      if (k == PKT_EVENT_NOTHING) return out;
      out.push_back(testsupport::eventOf(ev, payload));
    }
  }
  PktStats stats() const {
    PktStats s;
    pktGetStats(port, &s);
    return s;
  }
  int near = -1, far = -1;
  PktPort *port = nullptr;
};

// pktRead over the same bytes, for its counters.
PktStats countersOfPktRead(const Bytes &wire) {
  Line line;
  line.send(wire);
  uint8_t payload[PKT_MAX_PAYLOAD], a, t, o;
  for (int i = 0; i < 10000; ++i) {
    PktStats before = line.stats();
    pktRead(line.port, payload, &a, &t, &o);
    PktStats after = line.stats();
    if (after.packetsAccepted == before.packetsAccepted && after.rawBytes == before.rawBytes) break;
  }
  return line.stats();
}

struct WireCase {
  const char *name;
  Bytes wire;
  std::vector<RefEvent> want;
};

std::vector<WireCase> wireCases() {
  const Bytes good = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  return {
      {"empty payload is a packet", frame(3, 9, 5, {}), {packet(3, 9, 5, {})}},
      {"one-byte packet at address 0 opcode 0 is no raw byte",
       frame(0, 4, 0, {0x41}),
       {packet(0, 4, 0, {0x41})}},
      {"raw byte between frames", cat({{0x41}, frame(1, 1, 1, {2})}),
       {raw(0x41), packet(1, 1, 1, {2})}},
      {"escaped 0x1b outside a frame is a raw 0x1b", {0x1b, 0x00}, {raw(0x1b)}},
      {"escapes in every field", frame(0x1b, 0x7c, 0x1b, {0x7c, 0x1b, 0x7c}),
       {packet(0x1b, 0x7c, 0x1b, {0x7c, 0x1b, 0x7c})}},
      {"refusals in wire order",
       cat({frame(1, 2, 3, good, 0x40), frame(1, 2, 3, good, 0, 1), rawFrame(2, 7), rawFrame(0, 0),
            rawFrame(301, 5), frame(4, 5, 6, good)}),
       {refused(PKT_REFUSED_CHECKSUM), refused(PKT_REFUSED_LENGTH), refused(PKT_REFUSED_SHORT),
        refused(PKT_REFUSED_SHORT), refused(PKT_REFUSED_OVERSIZE), packet(4, 5, 6, good)}},
      {"data after a refused frame comes as raw bytes",
       cat({frame(1, 2, 3, {9}, 1), {0x30, 0x31}}),
       {refused(PKT_REFUSED_CHECKSUM), raw(0x30), raw(0x31)}},
      {"start marker inside a frame starts it over, silently",
       cat({{0x1b, 0x02, 9, 9, 9}, frame(7, 7, 7, {1})}),
       {packet(7, 7, 7, {1})}},
      {"ignored markers give nothing", {0x1b, 0x03, 0x1b, 0x11, 0x1b, 0x13, 0x1b, 0x1b, 0x1b, 0x01},
       {}},
      {"marker 1 inside a frame is dropped",
       {0x1b, 0x02, 2, 0x1b, 0x01, 0, 3, 0, 1, 0x1b, 0x03},
       {packet(2, 0, 3, {})}},
      {"oversize then a good frame", cat({rawFrame(400, 0x11), frame(1, 0, 2, {3})}),
       {refused(PKT_REFUSED_OVERSIZE), packet(1, 0, 2, {3})}},
      {"largest payload", frame(5, 6, 7, Bytes(255, 0x7c)), {packet(5, 6, 7, Bytes(255, 0x7c))}},
      {"half frame gives nothing yet", {0x1b, 0x02, 1, 2, 3}, {}},
  };
}

TEST(FramerEvents, WireTableWholeAndByteByByte) {
  for (const WireCase &c : wireCases()) {
    SCOPED_TRACE(c.name);
    testsupport::ReferenceReceiver ref(c.wire.data(), c.wire.size());
    std::vector<RefEvent> model = ref.all();
    EXPECT_EQ(show(model), show(c.want)) << "reference receiver";

    Line whole;
    whole.send(c.wire);
    EXPECT_EQ(show(whole.events()), show(c.want));
    EXPECT_TRUE(testsupport::sameReceiveCounters(whole.stats(), ref.stats));
    EXPECT_TRUE(testsupport::sameReceiveCounters(whole.stats(), countersOfPktRead(c.wire)))
        << "the counters move exactly as with pktRead";
    EXPECT_EQ(whole.port->inPacket, ref.inPacket);
    EXPECT_EQ(whole.port->packetLen, ref.packetLen);

    Line bytewise;
    std::vector<RefEvent> got;
    for (uint8_t b : c.wire) {
      bytewise.send({b});
      std::vector<RefEvent> now = bytewise.events();
      got.insert(got.end(), now.begin(), now.end());
    }
    EXPECT_EQ(show(got), show(c.want)) << "byte by byte";
  }
}

// A raw byte leaves the event's tag 0 and the packet fields 0; nothing at all
// leaves the whole event zero.
TEST(FramerEvents, EventFieldsBesidesTheKind) {
  Line line;
  line.send(cat({frame(9, 8, 7, {1, 2}), {0x55}}));
  uint8_t payload[PKT_MAX_PAYLOAD];
  PktEvent ev;
  ASSERT_EQ(pktReadEvent(line.port, payload, &ev), PKT_EVENT_PACKET);
  EXPECT_EQ(ev.length, 2);
  EXPECT_EQ(ev.refusal, PKT_REFUSED_NONE);
  ASSERT_EQ(pktReadEvent(line.port, payload, &ev), PKT_EVENT_RAW);
  EXPECT_EQ(ev.length, 1);
  EXPECT_EQ(payload[0], 0x55);
  EXPECT_EQ(ev.address, 0);
  EXPECT_EQ(ev.tag, 0);
  EXPECT_EQ(ev.opcode, 0);
  ASSERT_EQ(pktReadEvent(line.port, payload, &ev), PKT_EVENT_NOTHING);
  EXPECT_EQ(ev.length, 0);
  EXPECT_EQ(ev.refusal, PKT_REFUSED_NONE);
}

// Random mixtures of good, damaged and oversize frames, raw bytes and stray
// markers, written in random pieces: pktReadEvent, pktRead and the reference
// receiver agree on every packet and every counter.
TEST(FramerEvents, RandomSplitStreamsMatchTheReferenceAndPktRead) {
  std::mt19937 rng(20261222);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  for (int round = 0; round < 60; ++round) {
    Bytes wire;
    int pieces = 1 + pick(40);
    for (int i = 0; i < pieces; ++i) {
      Bytes payload(static_cast<size_t>(pick(4) == 0 ? pick(256) : pick(16)));
      for (uint8_t &b : payload) b = pick(3) == 0 ? (pick(2) ? 0x1b : 0x7c) : static_cast<uint8_t>(rng());
      auto a = static_cast<uint8_t>(pick(3) == 0 ? 0x1b : pick(10));
      Bytes part;
      switch (pick(8)) {
        case 0: part = frame(a, 1, 2, payload, static_cast<uint8_t>(1 + pick(255))); break;
        case 1: part = frame(a, 1, 2, payload, 0, 1 + pick(3)); break;
        case 2: part = rawFrame(static_cast<size_t>(pick(5)), static_cast<uint8_t>(pick(256))); break;
        case 3: part = rawFrame(static_cast<size_t>(295 + pick(20)), 0x42); break;
        case 4: part = {static_cast<uint8_t>(rng()), 0x1b, static_cast<uint8_t>(pick(32))}; break;
        default: part = frame(a, static_cast<uint8_t>(rng()), 3, payload); break;
      }
      wire.insert(wire.end(), part.begin(), part.end());
    }
    SCOPED_TRACE("round " + std::to_string(round) + ", " + std::to_string(wire.size()) + " bytes");

    testsupport::ReferenceReceiver ref(wire.data(), wire.size());
    std::vector<RefEvent> model = ref.all();

    Line line;
    std::vector<RefEvent> got;
    size_t at = 0;
    while (at < wire.size()) {
      size_t n = std::min(wire.size() - at, static_cast<size_t>(pick(3) == 0 ? 1 + pick(8) : 1 + pick(700)));
      line.send(Bytes(wire.begin() + static_cast<long>(at), wire.begin() + static_cast<long>(at + n)));
      at += n;
      std::vector<RefEvent> now = line.events();
      got.insert(got.end(), now.begin(), now.end());
    }
    ASSERT_EQ(got.size(), model.size());
    EXPECT_TRUE(got == model) << show(got) << "\n" << show(model);
    PktStats s = line.stats();
    EXPECT_TRUE(testsupport::sameReceiveCounters(s, ref.stats));
    EXPECT_TRUE(testsupport::sameReceiveCounters(s, countersOfPktRead(wire)));
    EXPECT_EQ(s.bytesRead, wire.size());
    EXPECT_EQ(line.port->inPacket, ref.inPacket);
    EXPECT_EQ(line.port->packetLen, ref.packetLen);
    EXPECT_EQ(line.port->lastByte, ref.lastByte);
  }
}

// The fuzz target's seeds are what their names say: the first byte picks
// the splits, the rest is the line. Seeds that fail their checksum by
// accident would leave the fuzzer to find the accepted paths on its own.
TEST(FramerEvents, FuzzSeedsDecodeAsNamed) {
  const struct {
    const char *seed;
    std::string events;  // the first events, as show() writes them
  } cases[] = {
      {"valid_frame", "packet(1,2,3)[AA BB] "},
      {"escapes", "packet(27,124,27)[1B] "},
      {"payload_8", "packet(3,7,11)[00 00 00 00 00 00 03 EA] "},
      {"payload_9_escaped", "packet(3,8,7)[FF FF FF FB 00 00 03 1B 7C] "},
      {"payload_12_split_small", "packet(4,11,4)[FF FF FF FF 00 00 00 63 1B 1B 7C 01] "},
      {"payload_13_text", "packet(6,13,0)[00 00 03 EF 04 07 48 69 20 22 78 22 0A] "},
      {"payload_15", "packet(5,12,1)[00 00 00 00 00 00 03 EE 00 03 B0 01 FF FF 02] "},
      {"refusals_in_wire_order",
       "refused:checksum refused:length refused:short refused:short refused:oversize "
       "packet(4,5,6)[01 02 03 04 05 06 07 08 09 0A] "},
      {"empty_and_one_byte", "packet(7,17,5) packet(0,4,0)[41] raw[41] "},
      {"robotsim_reports", "packet(1,0,33)"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.seed);
    std::string path = std::string(ROVERLINK_SOURCE_DIR) + "/fuzz/corpus/framer_read/" + c.seed;
    FILE *f = fopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr) << path;
    Bytes seed;
    for (int ch; (ch = fgetc(f)) != EOF;) seed.push_back(static_cast<uint8_t>(ch));
    fclose(f);
    ASSERT_GE(seed.size(), 2u);
    Line line;
    line.send(Bytes(seed.begin() + 1, seed.end()));
    EXPECT_EQ(show(line.events()).substr(0, c.events.size()), c.events);
  }
}

// Lines that have ended or gone: the first read that meets it marks the line,
// the counters say what was seen, and reads go on returning nothing at once.
struct DeadLine {
  const char *name;
  PktLineState state;
  int err;  // the errno pktLineState gives
  // Makes the port's descriptor; `kill` then ends the line.
  std::function<int()> make;
  std::function<void()> kill;
};

TEST(FramerLineState, DeadLinesAreToldFromQuietOnes) {
  int keep = -1, other = -1;
  std::unique_ptr<sim::Pty> pty;
  std::vector<DeadLine> cases = {
      {"socket whose peer closed: end of file", PKT_LINE_HUNGUP, 0,
       [&] {
         int sv[2];
         socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
         other = sv[1];
         return keep = sv[0];
       },
       [&] {
         close(other);
         other = -1;
       }},
      {"pty master whose far end closed: hang-up, EIO", PKT_LINE_HUNGUP, EIO,
       [&] {
         pty = std::make_unique<sim::Pty>();
         other = open(pty->slavePath().c_str(), O_RDWR | O_NOCTTY);
         pty->releaseSlave();
         return keep = dup(pty->master());
       },
       [&] {
         close(other);
         other = -1;
       }},
      {"pty slave whose master closed: hang-up", PKT_LINE_HUNGUP, -1,
       [&] {
         pty = std::make_unique<sim::Pty>();
         keep = open(pty->slavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
         return keep;
       },
       [&] { pty.reset(); }},
      {"descriptor closed under the port", PKT_LINE_CLOSED, EBADF,
       [&] {
         int sv[2];
         socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
         other = sv[1];
         keep = sv[0];
         return keep;
       },
       [&] {
         close(keep);
         keep = -1;
       }},
  };
  for (DeadLine &c : cases) {
    SCOPED_TRACE(c.name);
    int fd = c.make();
    ASSERT_GE(fd, 0);
    PktPort *port = pktInitPort(fd);
    uint8_t payload[PKT_MAX_PAYLOAD];
    PktEvent ev;
    // Quiet: nothing, and the line is fine.
    for (int i = 0; i < 100; ++i) ASSERT_EQ(pktReadEvent(port, payload, &ev), PKT_EVENT_NOTHING);
    int err = -7;
    EXPECT_EQ(pktLineState(port, &err), PKT_LINE_OK);
    EXPECT_EQ(err, 0);
    PktStats s;
    pktGetStats(port, &s);
    EXPECT_EQ(s.endOfFile + s.readErrors + s.hangups, 0u);

    c.kill();
    EXPECT_EQ(pktReadEvent(port, payload, &ev), PKT_EVENT_NOTHING);
    EXPECT_EQ(pktLineState(port, &err), c.state) << "after one read";
    if (c.err >= 0) {
      EXPECT_EQ(err, c.err);
    }
    pktGetStats(port, &s);
    EXPECT_GE(s.endOfFile + s.readErrors + s.hangups, 1u);
    if (c.state == PKT_LINE_CLOSED) {
      EXPECT_EQ(s.bytesRead, 0u);
    }

    // It stays so, and the reads keep returning at once.
    uint8_t a, t, o;
    for (int i = 0; i < 1000; ++i) {
      ASSERT_EQ(pktReadEvent(port, payload, &ev), PKT_EVENT_NOTHING);
      ASSERT_EQ(pktRead(port, payload, &a, &t, &o), 0);
    }
    EXPECT_EQ(pktLineState(port, nullptr), c.state);
    PktStats later;
    pktGetStats(port, &later);
    EXPECT_GT(later.endOfFile + later.readErrors + later.hangups,
              s.endOfFile + s.readErrors + s.hangups);
    free(port);
    if (keep >= 0) close(keep);
    if (other >= 0) close(other);
    keep = other = -1;
    pty.reset();
  }
}

// What the far end sent before it went still arrives, then the line shows as
// hung up.
TEST(FramerLineState, BytesSentBeforeTheHangUpArriveFirst) {
  Line line;
  line.send(cat({frame(1, 2, 3, {4, 5}), {0x61}}));
  close(line.far);
  line.far = -1;
  EXPECT_EQ(show(line.events()), show({packet(1, 2, 3, {4, 5}), raw(0x61)}));
  EXPECT_EQ(pktLineState(line.port, nullptr), PKT_LINE_HUNGUP);
  EXPECT_GE(line.stats().endOfFile, 1u);
}

// Read failures through the I/O table: EAGAIN and EINTR are no failure, any
// other errno marks the line with it; a poll's POLLERR is counted.
struct ReadStep {
  short revents;
  int result;  // bytes (from kData), or -errno, or 0 for end of file
};
std::deque<ReadStep> steps;

int stepPoll(struct pollfd *fds, nfds_t, int) {
  fds[0].revents = steps.empty() ? 0 : steps.front().revents;
  if (!steps.empty() && (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) steps.pop_front();
  return fds[0].revents != 0;
}
ssize_t stepRead(int, void *buf, size_t) {
  ReadStep s = steps.front();
  steps.pop_front();
  if (s.result < 0) {
    errno = -s.result;
    return -1;
  }
  memset(buf, 0x41, static_cast<size_t>(s.result));
  return s.result;
}

TEST(FramerLineState, ReadFailuresThroughTheIoTable) {
  struct Case {
    const char *name;
    std::deque<ReadStep> script;
    PktLineState state;
    int err;
    uint64_t readErrors, endOfFile, hangups;
  };
  const Case cases[] = {
      {"EAGAIN and EINTR are no failure", {{POLLIN, -EAGAIN}, {POLLIN, -EINTR}}, PKT_LINE_OK, 0, 0, 0,
       0},
      {"EIO", {{POLLIN, -EIO}}, PKT_LINE_ERROR, EIO, 1, 0, 0},
      {"POLLERR then EIO", {{POLLERR, -EIO}}, PKT_LINE_ERROR, EIO, 1, 0, 1},
      {"POLLHUP then EIO: hung up, with the errno", {{POLLHUP, -EIO}}, PKT_LINE_HUNGUP, EIO, 1, 0, 1},
      {"end of file", {{POLLIN, 0}}, PKT_LINE_HUNGUP, 0, 0, 1, 0},
      {"the first failure stays", {{POLLIN, -EIO}, {POLLIN, 0}, {POLLNVAL, 0}}, PKT_LINE_ERROR, EIO, 1,
       1, 1},
      {"data, then a failure", {{POLLIN, 3}, {POLLIN, -ENXIO}}, PKT_LINE_ERROR, ENXIO, 1, 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    struct Restore {
      ~Restore() { io = kSystemIo; }
    } restore;
    io.poll = stepPoll;
    io.read = stepRead;
    steps = c.script;
    PktPort *port = pktInitPort(99);
    uint8_t payload[PKT_MAX_PAYLOAD];
    PktEvent ev;
    int raws = 0;
    while (!steps.empty()) raws += pktReadEvent(port, payload, &ev) == PKT_EVENT_RAW;
    int err = -1;
    EXPECT_EQ(pktLineState(port, &err), c.state);
    EXPECT_EQ(err, c.err);
    PktStats s;
    pktGetStats(port, &s);
    EXPECT_EQ(s.readErrors, c.readErrors);
    EXPECT_EQ(s.endOfFile, c.endOfFile);
    EXPECT_EQ(s.hangups, c.hangups);
    EXPECT_EQ(static_cast<uint64_t>(raws), s.rawBytes);
    free(port);
  }
}

TEST(FramerLineState, ResetPointsThePortAtANewLine) {
  Line first;
  first.send({0x1b, 0x02, 1, 2});  // a frame cut by the hang-up
  close(first.far);
  first.far = -1;
  EXPECT_TRUE(first.events().empty());
  ASSERT_EQ(pktLineState(first.port, nullptr), PKT_LINE_HUNGUP);
  PktStats before = first.stats();

  Line second;
  pktResetLine(first.port, second.near);
  EXPECT_EQ(pktGetFd(first.port), second.near);
  EXPECT_EQ(pktLineState(first.port, nullptr), PKT_LINE_OK);
  PktStats after = first.stats();
  EXPECT_EQ(after.refusedShort, before.refusedShort + 1) << "the cut frame is counted";
  EXPECT_EQ(after.bytesRead, before.bytesRead) << "the counters keep counting";
  // The new line's bytes are not taken as the rest of the old frame.
  second.send(cat({Bytes{3, 4}, frame(5, 6, 7, {8})}));
  std::vector<RefEvent> got;
  for (;;) {
    uint8_t payload[PKT_MAX_PAYLOAD];
    PktEvent ev;
    if (pktReadEvent(first.port, payload, &ev) == PKT_EVENT_NOTHING) break;
    got.push_back(testsupport::eventOf(ev, payload));
  }
  EXPECT_EQ(show(got), show({raw(3), raw(4), packet(5, 6, 7, {8})}));
  // Writes go to the new line too.
  EXPECT_EQ(pktWrite(first.port, 1, 1, 1, nullptr, 0), 0);
  struct pollfd p = {second.far, POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 1000), 1);

  // With no frame open, a reset counts nothing.
  PktStats again = first.stats();
  pktResetLine(first.port, second.near);
  EXPECT_EQ(first.stats().refusedShort, again.refusedShort);
}

TEST(FramerLineState, FailedWriteMarksTheLine) {
  Line line;
  struct sigaction ign = {}, old = {};
  ign.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ign, &old);
  close(line.far);
  line.far = -1;
  EXPECT_EQ(pktWrite(line.port, 1, 2, 3, nullptr, 0), -1);
  sigaction(SIGPIPE, &old, nullptr);
  int err = 0;
  EXPECT_EQ(pktLineState(line.port, &err), PKT_LINE_ERROR);
  EXPECT_EQ(err, EPIPE);
  PktStats s = line.stats();
  EXPECT_EQ(s.writeFailures, 1u);
  EXPECT_EQ(s.writeTimeouts, 0u);
}

}  // namespace
