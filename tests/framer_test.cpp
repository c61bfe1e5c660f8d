// Packet link over a real descriptor: wire inputs against the packets the
// host must see, fed in every split of a chunk-size table; the encoder's exact
// line bytes; a round trip of random packets split at random places; counters.
#include "framer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <string.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "pty.h"
#include "support/capture.h"
#include "support/wire_frame.h"

namespace {

using Bytes = std::vector<uint8_t>;

std::string hex(const Bytes &b) {
  return testsupport::hexBytes(std::string(b.begin(), b.end()));
}

// The frame of a packet as the wire format describes it, built byte by byte.
Bytes frame(uint8_t address, uint8_t tag, uint8_t opcode, const Bytes &payload) {
  // The expected bytes come from the test support code, not from pktWrite or pktEncodeFrame, so
  // the encoder tests do not compare those calls with themselves.
  return testsupport::wireFrame(address, tag, opcode, payload.data(), payload.size());
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// What one pktRead call delivered. For a raw message tag holds the
// caller's value, which pktRead must leave alone.
struct Got {
  int result;
  uint8_t address, tag, opcode;
  Bytes payload;
  // Compares every field, so a packet with the right payload but a wrong tag still fails. A raw
  // byte is told from a one-byte packet by its header fields, since both have result 1.
  bool operator==(const Got &) const = default;
};

// Lets gtest print a Got when a comparison fails. The casts to int matter: a uint8_t sent to a
// stream comes out as a character, not a number.
std::ostream &operator<<(std::ostream &os, const Got &g) {
  return os << "{result " << g.result << ", address " << int(g.address) << ", tag " << int(g.tag)
            << ", opcode " << int(g.opcode) << ", payload [" << hex(g.payload) << "]}";
}

// Stands in the tag before each pktRead in drain(). A packet really carrying this tag could not be
// told from a raw byte, or from no result at all, so the round trip test replaces it by 0.
constexpr uint8_t kUntouched = 0xA5;  // tag value no test packet carries

// The result is the payload size, so an empty packet expects 0, the same number pktRead gives when
// it has nothing. Only the header fields separate the two; see drain().
Got packet(uint8_t address, uint8_t tag, uint8_t opcode, const Bytes &payload) {
  return {static_cast<int>(payload.size()), address, tag, opcode, payload};
}
// A raw byte comes back as result 1 with address and opcode set to 0 and the tag not written. An
// escaped raw byte counts once: 0x1b 0x00 outside a frame is expected as raw(0x1b).
Got raw(uint8_t b) {
  return {1, 0, kUntouched, 0, {b}};
}

// A socketpair: the test writes line bytes into `far`, the port reads `near`.
class Line {
 public:
  Line() {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) throw std::runtime_error("socketpair");
    near_ = sv[0];
    far_ = sv[1];
    port_ = pktInitPort(near_);
  }
  // The port is released with free() and the descriptors are closed separately, because the test
  // opened them. Copying is disabled below, as two copies would free and close the same things
  // twice.
  ~Line() {
    free(port_);
    close(near_);
    close(far_);
  }
  Line(const Line &) = delete;
  Line &operator=(const Line &) = delete;
  PktPort *port() { return port_; }
  int far() const { return far_; }

  // ASSERT_TRUE needs a function returning void. A failure here leaves send() only; the caller
  // carries on, and the test is marked as failed.
  void send(const Bytes &b) { ASSERT_TRUE(sim::writeAll(far_, b.data(), b.size())); }

  // Calls pktRead until it reports nothing more. A 0 result counts as an
  // empty packet only when the out-parameters were written.
  std::vector<Got> drain() {
    std::vector<Got> got;
    for (;;) {
      uint8_t payload[PKT_MAX_PAYLOAD + 1];
      // Sentinels are set again before each call. pktRead returns 0 both for an empty packet and
      // for nothing to deliver, so only a change in one of these three shows that a packet came.
      uint8_t address = 0xEE, tag = kUntouched, opcode = 0xEE;
      int r = pktRead(port_, payload, &address, &tag, &opcode);
      if (r == 0 && address == 0xEE && tag == kUntouched && opcode == 0xEE) return got;
      got.push_back({r, address, tag, opcode, Bytes(payload, payload + r)});
    }
  }

  // Everything the line bytes give when they arrive in pieces of the sizes
  // given (cycled), each piece read out before the next is sent.
  std::vector<Got> readInPieces(const Bytes &wire, const std::vector<size_t> &sizes) {
    std::vector<Got> got;
    size_t at = 0;
    for (size_t k = 0; at < wire.size(); ++k) {
      size_t n = std::min(sizes[k % sizes.size()], wire.size() - at);
      send(Bytes(wire.begin() + static_cast<long>(at), wire.begin() + static_cast<long>(at + n)));
      at += n;
      // Draining before the next send keeps the pieces apart. Otherwise the socket would join
      // them, and one read could take in several, hiding the split that is being tested.
      for (Got &g : drain()) got.push_back(g);
    }
    return got;
  }

  // Cuts the wire after each 0x1b, so the first byte of every pair ends a piece and its partner
  // starts the next. The decoder then has to carry the pending 0x1b across reads. For 1B 02 07 09
  // 03 03 01 02 03 0E 1B 03 the pieces are 1, 10 and 1 bytes long.
  std::vector<Got> readSplitAfterEscapes(const Bytes &wire) {
    std::vector<size_t> sizes;
    size_t from = 0;
    for (size_t i = 0; i < wire.size(); ++i) {
      if (wire[i] == 0x1b) {
        sizes.push_back(i + 1 - from);
        from = i + 1;
      }
    }
    // One more than the bytes left, so the entry is not zero even when the wire ends in 0x1b. The
    // loop below cuts it to the real remainder and stops if that is nothing.
    sizes.push_back(wire.size() - from + 1);
    std::vector<Got> got;
    size_t at = 0;
    for (size_t n : sizes) {
      n = std::min(n, wire.size() - at);
      if (n == 0) break;
      send(Bytes(wire.begin() + static_cast<long>(at), wire.begin() + static_cast<long>(at + n)));
      at += n;
      for (Got &g : drain()) got.push_back(g);
    }
    return got;
  }

 private:
  int near_ = -1, far_ = -1;
  PktPort *port_ = nullptr;
};

struct WireCase {
  const char *name;
  Bytes wire;
  std::vector<Got> want;
};

Bytes filled(size_t n, uint8_t b) {
  return Bytes(n, b);
}

std::vector<WireCase> wireCases() {
  const Bytes good = frame(7, 9, 3, {1, 2, 3});
  const Got goodGot = packet(7, 9, 3, {1, 2, 3});
  Bytes badSum = good;
  // The checksum sits just before the two-byte end marker, hence size minus 3. This works because
  // it takes one byte here: 0x0e becomes 0x4e, and neither value needs escaping.
  badSum[badSum.size() - 3] ^= 0x40;  // the checksum byte
  Bytes oversize = {0x1b, 0x02};
  // Letters only, 0x61 to 0x7a, so no byte needs an escape and all 400 count towards the frame's
  // size.
  for (int i = 0; i < 400; ++i) oversize.push_back(static_cast<uint8_t>(i % 26 + 'a'));
  oversize.insert(oversize.end(), {0x1b, 0x03});
  Bytes big(255);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i);
  // Offset 4 is after the start marker, address and tag, so the four pairs land in the middle of
  // the header. None of them may add a byte to the frame or change its checksum.
  Bytes with17 = good;
  with17.insert(with17.begin() + 4, {0x1b, 0x11, 0x1b, 0x13, 0x1b, 0x1b, 0x1b, 0x01});
  // The frame with 27 payload bytes: its length byte is 0x1b.
  Bytes p27 = filled(27, 0x10);
  // The refused frames are built to break one rule at a time. WrongLengthDropped announces 2
  // payload bytes and carries 1, but its checksum is right. FewerThanFiveBytesDropped has four
  // zeros, whose XOR is also consistent, so only the minimum of address, tag, opcode, length and
  // checksum can refuse it. The good frame after each one shows that the decoder has recovered.
  return {
      {"PlainFrame", good, {goodGot}},
      {"EmptyPayloadReturnsZeroWithFieldsWritten", frame(1, 2, 3, {}), {packet(1, 2, 3, {})}},
      {"LargestPayload", frame(0x20, 0x21, 0x22, big), {packet(0x20, 0x21, 0x22, big)}},
      {"EscapedAddressTagOpcode",
       frame(0x1b, 0x7c, 0x1b, {0x7c, 0x1b}),
       {packet(0x1b, 0x7c, 0x1b, {0x7c, 0x1b})}},
      {"EscapedLengthByte", frame(1, 0x7c, 2, p27), {packet(1, 0x7c, 2, p27)}},
      // Checksums 0x0b ^ 0x10 ^ 1 ^ 1 = 0x1b and 0x6c ^ 0x10 ^ 1 ^ 1 = 0x7c.
      {"EscapedChecksum1b", frame(0x0b, 0x10, 0, {0x01}), {packet(0x0b, 0x10, 0, {0x01})}},
      {"EscapedChecksum7c", frame(0x6c, 0x10, 0, {0x01}), {packet(0x6c, 0x10, 0, {0x01})}},
      {"MarkersInsideFrameAreIgnored", with17, {goodGot}},
      {"MarkersOutsideFramesChangeNothing",
       cat({{0x1b, 0x11, 0x1b, 0x13, 0x1b, 0x1b, 0x1b, 0x01, 0x1b, 0x03, 0x1b, 0x7f}, good}),
       {goodGot}},
      {"StartMarkerRestartsFrame", cat({{0x1b, 0x02, 0x44, 0x55, 0x66}, good}), {goodGot}},
      {"BadChecksumDroppedNextFrameRead", cat({badSum, good}), {goodGot}},
      {"WrongLengthDropped",
       cat({{0x1b, 0x02, 1, 2, 3, 2, 0x44, 1 ^ 2 ^ 3 ^ 2 ^ 0x44, 0x1b, 0x03}, good}),
       {goodGot}},
      {"FewerThanFiveBytesDropped", cat({{0x1b, 0x02, 0, 0, 0, 0, 0x1b, 0x03}, good}), {goodGot}},
      {"EmptyFrameDropped", cat({{0x1b, 0x02, 0x1b, 0x03}, good}), {goodGot}},
      {"OversizeFrameDroppedNextFrameRead", cat({oversize, good}), {goodGot}},
      {"RawBytesBetweenFrames",
       cat({{0x41}, good, {0x42, 0x1b, 0x00, 0x7c}, good}),
       {raw(0x41), goodGot, raw(0x42), raw(0x1b), raw(0x7c), goodGot}},
      {"BytesAfterRefusedFrameAreRaw",
       cat({{0x1b, 0x02, 5, 0x1b, 0x03, 0x61, 0x62}, good}),
       {raw(0x61), raw(0x62), goodGot}},
      {"ThreeFramesBackToBack",
       cat({good, frame(0, 0, 0, {0x1b}), good}),
       {goodGot, packet(0, 0, 0, {0x1b}), goodGot}},
  };
}

struct Split {
  const char *name;
  std::vector<size_t> sizes;  // empty: split right after every 0x1b
};

// The same packets must come out whatever the split. A read asks for at most 299 bytes, so in
// "Limit" a 299-byte piece fills one read exactly and a 300-byte piece needs a second read for its
// last byte.
const Split kSplits[] = {
    {"Whole", {100000}},      {"OneByte", {1}},    {"Two", {2}},
    {"Three", {3}},           {"Seven", {7}},      {"Coprime", {5, 11, 13}},
    {"Limit", {299, 300, 1}}, {"AfterEscape", {}},
};

TEST(FramerDecode, WireTableInEverySplit) {
  for (const WireCase &c : wireCases()) {
    for (const Split &s : kSplits) {
      SCOPED_TRACE(std::string(c.name) + " split " + s.name + " wire [" + hex(c.wire) + "]");
      // A new port for each split, so state left by a refused or unfinished frame cannot leak into
      // the next combination.
      Line line;
      std::vector<Got> got =
          s.sizes.empty() ? line.readSplitAfterEscapes(c.wire) : line.readInPieces(c.wire, s.sizes);
      EXPECT_EQ(got, c.want);
    }
  }
}

TEST(FramerDecode, EscapePairSplitAcrossReadsWaitsForItsSecondByte) {
  Line line;
  Bytes wire = frame(1, 2, 3, {0x1b});
  size_t cut = 0;
  // Starts at 2 to skip the 0x1b of the start marker. The wire is 1B 02 01 02 03 01 1B 00 and so
  // on, so the match is at index 6 and the cut at 7, between the 0x1b and its 0x00.
  for (size_t i = 2; i < wire.size(); ++i) {
    if (wire[i] == 0x1b) {
      cut = i + 1;
      break;
    }
  }
  line.send(Bytes(wire.begin(), wire.begin() + static_cast<long>(cut)));
  EXPECT_TRUE(line.drain().empty());
  EXPECT_EQ(line.port()->lastByte, 0x1b);
  EXPECT_EQ(line.port()->inPacket, 1);
  line.send(Bytes(wire.begin() + static_cast<long>(cut), wire.end()));
  EXPECT_EQ(line.drain(), std::vector<Got>{packet(1, 2, 3, {0x1b})});
}

TEST(FramerDecode, EndOfFileKeepsThePartFrame) {
  Line line;
  Bytes wire = frame(4, 5, 6, {0x1b, 0x7c, 9});
  line.send(Bytes(wire.begin(), wire.begin() + 6));
  EXPECT_TRUE(line.drain().empty());
  // Closing the sending direction makes the port's next read return 0, end of file. That shows as
  // chunkLen 0, where a failed read leaves -1.
  shutdown(line.far(), SHUT_WR);
  uint8_t payload[PKT_MAX_PAYLOAD], a = 0, t = 0, o = 0;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(pktRead(line.port(), payload, &a, &t, &o), 0);
  EXPECT_EQ(line.port()->chunkLen, 0);
  EXPECT_EQ(line.port()->inPacket, 1);
  // The six bytes sent are the start marker and 04 05 06 03. The marker is not stored, which
  // leaves address, tag, opcode and length.
  EXPECT_EQ(line.port()->packetLen, 4);
}

// Round trip: random packets heavy in 0x1b and 0x7c go out with pktWrite,
// come back split at random places, and must read back identically.
TEST(FramerRoundTrip, RandomPacketsRandomSplits) {
  // The fixed seed makes each run produce the same packets and splits, so a failing round can be
  // repeated. Adding or removing an rng() call changes everything drawn after it.
  std::mt19937 rng(20261222);
  auto byte = [&] {
    static const uint8_t hot[] = {0x1b, 0x7c, 0x00, 0x01, 0x02, 0x03};
    // One byte in four is drawn from the hot list, the rest from the whole range, so escapes turn
    // up often and next to each other.
    unsigned r = rng() % 4;
    return r == 0 ? hot[rng() % 6] : static_cast<uint8_t>(rng());
  };
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  PktPort *sender = pktInitPort(sv[0]);
  // One receiving port serves all 300 rounds. State wrongly left behind by one round would
  // therefore show up as a mismatch in a later one.
  Line line;
  for (int round = 0; round < 300; ++round) {
    std::vector<Got> want;
    Bytes wire;
    int count = 1 + static_cast<int>(rng() % 4);
    for (int k = 0; k < count; ++k) {
      Bytes payload(rng() % 256);
      for (uint8_t &b : payload) b = byte();
      uint8_t address = byte(), opcode = byte(), tag = byte();
      if (tag == kUntouched) tag = 0;
      ASSERT_EQ(
          pktWrite(sender, address, tag, opcode, payload.data(), static_cast<int>(payload.size())),
          static_cast<int>(payload.size()));
      // The frame is taken off the sender's own socketpair and checked before it goes into the
      // wire. An encoder fault stops here and is not mistaken for a decoder fault.
      std::string sent = sim::readFor(sv[1], 5000, frame(address, tag, opcode, payload).size());
      ASSERT_EQ(Bytes(sent.begin(), sent.end()), frame(address, tag, opcode, payload));
      wire.insert(wire.end(), sent.begin(), sent.end());
      want.push_back(packet(address, tag, opcode, payload));
    }
    std::vector<size_t> sizes;
    // Eight piece sizes from 1 to 90, cycled by readInPieces. They take no account of frame
    // borders, so a piece may end inside a header or an escape pair, or span two frames.
    for (int k = 0; k < 8; ++k) sizes.push_back(1 + rng() % 90);
    ASSERT_EQ(line.readInPieces(wire, sizes), want) << "round " << round;
  }
  free(sender);
  close(sv[0]);
  close(sv[1]);
}

// Encoder: line bytes of pktWrite compared byte for byte.
class FramerEncode : public ::testing::Test {
 protected:
  FramerEncode() {
    // EXPECT_EQ and not ASSERT_EQ, since a constructor cannot use the fatal form: it contains a
    // return statement with a value of type void.
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv_), 0);
    port_ = pktInitPort(sv_[0]);
  }
  ~FramerEncode() override {
    free(port_);
    close(sv_[0]);
    close(sv_[1]);
  }
  // Returns what arrived since the last call and leaves the socket empty. The zero timeout is
  // enough because pktWrite has handed the whole frame to the socket by the time it returns.
  Bytes sent() {
    Bytes out;
    uint8_t buf[4096];
    for (;;) {
      struct pollfd p = {sv_[1], POLLIN, 0};
      if (poll(&p, 1, 0) != 1) return out;
      ssize_t n = read(sv_[1], buf, sizeof buf);
      if (n <= 0) return out;
      out.insert(out.end(), buf, buf + n);
    }
  }
  int sv_[2] = {-1, -1};
  PktPort *port_ = nullptr;
};

TEST_F(FramerEncode, EmptyPayloadFrame) {
  EXPECT_EQ(pktWrite(port_, 0x105, 0x22, 0x7c, nullptr, 0), 0);
  // Address 0x105 goes out as its low byte 0x05. The opcode 0x7c stays on the line and is followed
  // by 0x1b 0x01, a pair that receivers drop. The checksum is the XOR of the bytes before
  // escaping, here 0x5b, and a null payload is accepted with length 0.
  Bytes want = {0x1b, 0x02, 0x05, 0x22, 0x7c, 0x1b, 0x01, 0x00, 0x05 ^ 0x22 ^ 0x7c, 0x1b, 0x03};
  EXPECT_EQ(hex(sent()), hex(want));
}

TEST_F(FramerEncode, EscapesInPayload) {
  const uint8_t payload[] = {0x1b, 0x7c, 0x02, 0x03};
  EXPECT_EQ(pktWrite(port_, 1, 2, 3, payload, 4), 4);
  // 0x1b becomes 0x1b 0x00, while 0x7c is kept and followed by 0x1b 0x01. The payload bytes 0x02
  // and 0x03 go out unchanged, as they mark a frame's start and end only after a 0x1b. The
  // checksum of the unescaped bytes is 0x62.
  Bytes want = {0x1b, 0x02, 1,    2,    3,    4,    0x1b,
                0x00, 0x7c, 0x1b, 0x01, 0x02, 0x03, 1 ^ 2 ^ 3 ^ 4 ^ 0x1b ^ 0x7c ^ 0x02 ^ 0x03,
                0x1b, 0x03};
  EXPECT_EQ(hex(sent()), hex(want));
}

TEST_F(FramerEncode, EverySizeAndPatternMatchesTheWireFormat) {
  // Sizes around the encoder's eight-byte steps and at the largest payloads,
  // escapes at every position.
  std::vector<int> lengths;
  for (int len = 0; len <= 40; ++len) lengths.push_back(len);
  for (int len = 245; len <= 255; ++len) lengths.push_back(len);
  for (int len : lengths) {
    // At -1 no escape is placed. The fill is 0x30 + i, which stays clear of both special values up
    // to length 40. The long payloads also contain 0x7c at index 76 and 0x1b at index 235, where
    // the sum wraps to one byte.
    for (int at = -1; at < len; ++at) {
      Bytes payload(static_cast<size_t>(len));
      for (int i = 0; i < len; ++i)
        payload[static_cast<size_t>(i)] = static_cast<uint8_t>(0x30 + i);
      if (at >= 0) payload[static_cast<size_t>(at)] = (at % 2) ? 0x7c : 0x1b;
      ASSERT_EQ(pktWrite(port_, 9, 8, 7, payload.data(), len), len);
      ASSERT_EQ(hex(sent()), hex(frame(9, 8, 7, payload)))
          << "length " << len << " escape at " << at;
    }
  }
}

TEST_F(FramerEncode, WorstCaseFrameGoesOutWhole) {
  Bytes payload(255, 0x7c);
  EXPECT_EQ(pktWrite(port_, 0x7c, 0x7c, 0x7c, payload.data(), 255), 255);
  Bytes got = sent();
  // Address, tag, opcode and 255 payload bytes make 258 values of 0x7c at three line bytes each,
  // 774 in all. The length 0xff and the checksum 0xff take one byte each and the two markers take
  // four: 780.
  EXPECT_EQ(got.size(), 780u);
  EXPECT_EQ(hex(got), hex(frame(0x7c, 0x7c, 0x7c, payload)));
  payload.assign(255, 0x1b);
  EXPECT_EQ(pktWrite(port_, 0x1b, 0x1b, 0x1b, payload.data(), 255), 255);
  EXPECT_EQ(hex(sent()), hex(frame(0x1b, 0x1b, 0x1b, payload)));
}

TEST_F(FramerEncode, LengthOutOfRangeSendsNothing) {
  uint8_t payload[300] = {};
  // The length travels in a single byte, so 255 is the largest that fits. The array really holds
  // 300 bytes, so the refusal rests on the length argument alone.
  EXPECT_EQ(pktWrite(port_, 1, 2, 3, payload, 256), -1);
  EXPECT_EQ(pktWrite(port_, 1, 2, 3, payload, -1), -1);
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(port_->writeLen, 0);
}

// pktEncodeFrame frames without a port: the same bytes pktWrite puts on
// the line, headers that need escaping and out-of-byte values included.
TEST_F(FramerEncode, EncodeFrameGivesTheBytesPktWriteSends) {
  struct Header {
    int address, tag, opcode;
  };
  // The third header has values above one byte: 0x105, 0x122 and 0x2ff must be framed as 0x05,
  // 0x22 and 0xff by both calls.
  const Header headers[] = {{9, 8, 7}, {0x1b, 0x7c, 0x1b}, {0x105, 0x122, 0x2ff}, {0, 0, 0}};
  for (const Header &h : headers) {
    for (int len : {0, 1, 7, 8, 9, 16, 254, 255}) {
      Bytes payload(static_cast<size_t>(len));
      for (int i = 0; i < len; ++i)
        payload[static_cast<size_t>(i)] = static_cast<uint8_t>(i % 3 == 0 ? 0x1b : i % 3 == 1 ? 0x7c : i);
      uint8_t line[PKT_WRITE_CAP];
      int n = pktEncodeFrame(line, h.address, h.tag, h.opcode, payload.data(), len);
      ASSERT_EQ(pktWrite(port_, h.address, h.tag, h.opcode, payload.data(), len), len);
      // Checked before n is used as the end of a range, since a refused frame gives -1.
      ASSERT_GT(n, 0);
      EXPECT_EQ(hex(Bytes(line, line + n)), hex(sent()))
          << "address " << h.address << " length " << len;
    }
  }
}

TEST_F(FramerEncode, EncodeFrameRefusesALengthOutOfRangeAndWritesNothing) {
  uint8_t payload[300] = {};
  uint8_t line[PKT_WRITE_CAP];
  // A known fill, so that any byte written by a refused call shows up in the loop below. A null
  // destination is refused in the same way as a bad length.
  memset(line, 0xA5, sizeof line);
  EXPECT_EQ(pktEncodeFrame(line, 1, 2, 3, payload, 256), -1);
  EXPECT_EQ(pktEncodeFrame(line, 1, 2, 3, payload, -1), -1);
  EXPECT_EQ(pktEncodeFrame(nullptr, 1, 2, 3, payload, 0), -1);
  for (uint8_t b : line) ASSERT_EQ(b, 0xA5);
}

TEST_F(FramerEncode, WritingDoesNotDisturbAFrameBeingAssembled) {
  Bytes wire = frame(3, 4, 5, {0x1b, 0x7c, 6});
  // The port reads sv_[0]; the far end sends the first half of a frame.
  ASSERT_TRUE(sim::writeAll(sv_[1], wire.data(), 7));
  uint8_t payload[PKT_MAX_PAYLOAD], a = 0, t = 0, o = 0;
  // The seven bytes sent are 1B 02 03 04 05 03 1B, so the port is now waiting for the second half
  // of an escape pair. The write that follows carries escapes of its own and must leave that
  // waiting byte alone.
  EXPECT_EQ(pktRead(port_, payload, &a, &t, &o), 0);
  const uint8_t out[] = {0x1b, 0x7c};
  EXPECT_EQ(pktWrite(port_, 1, 1, 1, out, 2), 2);
  ASSERT_TRUE(sim::writeAll(sv_[1], wire.data() + 7, wire.size() - 7));
  EXPECT_EQ(pktRead(port_, payload, &a, &t, &o), 3);
  EXPECT_EQ(hex(Bytes(payload, payload + 3)), hex({0x1b, 0x7c, 6}));
  EXPECT_EQ(hex(sent()), hex(frame(1, 1, 1, {0x1b, 0x7c})));
}

// Standard output is flushed after every frame; a failing flush is counted
// and does not make a frame that went out look failed.
TEST_F(FramerEncode, FlushesStandardOutputAfterTheFrame) {
  int pipeFds[2];
  // Non-blocking, so that if pktWrite did not flush, the read below fails at once instead of
  // hanging the test. The std::max further down turns that -1 into an empty string.
  ASSERT_EQ(pipe2(pipeFds, O_NONBLOCK), 0);
  // Empties the buffer first, so earlier test output does not end up in the pipe. Results are kept
  // in variables and checked only after descriptor 1 is restored, because gtest reports failures
  // on standard output too.
  fflush(stdout);
  int saved = dup(1);
  dup2(pipeFds[1], 1);
  fputs("pending", stdout);
  int r = pktWrite(port_, 1, 2, 3, nullptr, 0);
  char buf[32] = {};
  ssize_t n = read(pipeFds[0], buf, sizeof buf);
  dup2(saved, 1);
  close(saved);
  close(pipeFds[0]);
  close(pipeFds[1]);
  EXPECT_EQ(r, 0);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(std::max<ssize_t>(n, 0))), "pending");
}

TEST_F(FramerEncode, FailingFlushOfStandardOutputIsCountedNotAFailedPacket) {
  // Writes to this device fail with ENOSPC, which makes the flush inside pktWrite fail while the
  // socket keeps working.
  int full = open("/dev/full", O_WRONLY);
  if (full < 0) GTEST_SKIP() << "no /dev/full";
  fflush(stdout);
  int saved = dup(1);
  dup2(full, 1);
  fputs("lost", stdout);
  int r = pktWrite(port_, 1, 2, 3, nullptr, 0);
  // Puts new text in the buffer so that the second flush also has something to write and fail on,
  // giving the count of 2 below.
  fputs("lost again", stdout);
  const uint8_t one = 0x7c;
  int r2 = pktWrite(port_, 4, 5, 6, &one, 1);
  dup2(saved, 1);
  close(saved);
  close(full);
  // The error flag of stdout stays set after a failed write, so it is cleared for the tests that
  // follow.
  clearerr(stdout);
  EXPECT_EQ(r, 0);  // the frame is on the line: a host must not send it again
  EXPECT_EQ(r2, 1);
  Bytes both = frame(1, 2, 3, {});
  Bytes second = frame(4, 5, 6, {0x7c});
  both.insert(both.end(), second.begin(), second.end());
  EXPECT_EQ(hex(sent()), hex(both));
  PktStats s;
  pktGetStats(port_, &s);
  EXPECT_EQ(s.writeFailures, 0u);
  EXPECT_EQ(s.flushFailures, 2u);
}

TEST(FramerPort, InitialStateAndDescriptor) {
  // The number is only stored: creating a port does no I/O, so 42 need not be an open descriptor.
  PktPort *port = pktInitPort(42);
  ASSERT_NE(port, nullptr);
  EXPECT_EQ(pktGetFd(port), 42);
  EXPECT_EQ(port->lastByte, 0);
  EXPECT_EQ(port->inPacket, 0);
  EXPECT_EQ(port->chunkLen, 0);
  EXPECT_EQ(port->chunkPos, 0);
  EXPECT_EQ(port->packetLen, 0);
  EXPECT_EQ(port->packetXor, 0);
  EXPECT_EQ(port->writeLen, 0);
  PktStats s;
  pktGetStats(port, &s);
  EXPECT_EQ(s.bytesRead + s.bytesWritten + s.packetsAccepted + s.rawBytes + s.markersIgnored, 0u);
  pktAcquireReadSem();
  pktReleaseReadSem();
  free(port);
}

// Every counter against a stream whose content is known.
TEST(FramerStats, CountersOfAKnownStream) {
  Line line;
  Bytes oversize = {0x1b, 0x02};
  oversize.insert(oversize.end(), 310, 0x55);
  oversize.insert(oversize.end(), {0x1b, 0x03});
  Bytes badSum = frame(1, 2, 3, {4});
  badSum[badSum.size() - 3] ^= 1;
  // Each part moves a known set of counters. The two hand-built frames have only one fault each;
  // the length mismatch announces 9 payload bytes, carries none, and has a correct checksum.
  Bytes wire = cat({
      frame(1, 2, 3, {4, 5}),                               // accepted
      {0x61, 0x1b, 0x00},                                   // two raw bytes
      {0x1b, 0x03, 0x1b, 0x11, 0x1b, 0x01},                 // end outside, 17: ignored; 1: dropped
      {0x1b, 0x02, 1, 2, 0x1b, 0x13, 0x1b, 0x03},           // 19 ignored; too short
      badSum,                                               // checksum
      {0x1b, 0x02, 1, 2, 3, 9, 1 ^ 2 ^ 3 ^ 9, 0x1b, 0x03},  // length mismatch
      oversize,                                             // oversize
      frame(0x7c, 0, 0, {}),                                // accepted, empty
  });
  // Pieces of seven bytes cut across frames and pairs, so the counters must not depend on where a
  // read ends.
  std::vector<Got> got = line.readInPieces(wire, {7});
  // Two accepted packets and two raw bytes. Refused frames and markers deliver nothing to the
  // caller.
  ASSERT_EQ(got.size(), 4u);
  PktStats s;
  pktGetStats(line.port(), &s);
  // Counts every byte taken from the line, including markers, escapes and refused frames.
  EXPECT_EQ(s.bytesRead, wire.size());
  EXPECT_EQ(s.packetsAccepted, 2u);
  EXPECT_EQ(s.rawBytes, 2u);
  // The end marker outside a frame, 0x1b 0x11 and 0x1b 0x13. The pair 0x1b 0x01 is dropped without
  // being counted, both on its own and after the 0x7c of the last frame.
  EXPECT_EQ(s.markersIgnored, 3u);
  EXPECT_EQ(s.refusedShort, 1u);
  EXPECT_EQ(s.refusedChecksum, 1u);
  EXPECT_EQ(s.refusedLength, 1u);
  EXPECT_EQ(s.refusedOversize, 1u);
  EXPECT_EQ(s.bytesWritten, 0u);
  EXPECT_EQ(s.writeFailures, 0u);

  const uint8_t payload[] = {0x7c, 0x1b};
  ASSERT_EQ(pktWrite(line.port(), 1, 2, 3, payload, 2), 2);
  pktGetStats(line.port(), &s);
  // Counts line bytes, not payload bytes: the two payload bytes become five once escaped, and the
  // whole frame is 14 bytes long.
  EXPECT_EQ(s.bytesWritten, frame(1, 2, 3, {0x7c, 0x1b}).size());
}

}  // namespace
