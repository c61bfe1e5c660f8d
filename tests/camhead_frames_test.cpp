// The camera client's frames, reply assembly and decode, and byte dump, in
// memory: no watcher runs in this program.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "camhead.h"
#include "internal/cam_frame.h"
#include "internal/cam_reply.h"
#include "support/capture.h"

namespace {

using testsupport::captureStderr;
using testsupport::hexBytes;

std::string hex(const uint8_t *p, size_t n) {
  return hexBytes(std::string(reinterpret_cast<const char *>(p), n));
}
std::string hex(const std::vector<uint8_t> &v) {
  return hex(v.data(), v.size());
}

struct PanTiltCase {
  int16_t a, b;
  int16_t pan, tilt;
  const char *panField, *tiltField;
};

// The reference table of the camera's conversion; bracketed values in the
// comments are what a clamped field carries.
const PanTiltCase kPanTiltCases[] = {
    {0, 1571, 0, 0, "38 30 30 30", "38 30 30 30"},
    {100, 1671, -50, 50, "37 46 43 45", "38 30 33 32"},
    {-100, 1471, 50, -50, "38 30 33 32", "37 46 43 45"},
    {1000, 3000, -500, 714, "37 45 30 43", "38 32 43 41"},
    {1, 1572, -1, 0, "37 46 46 46", "38 30 30 30"},
    {3, 1574, -2, 1, "37 46 46 45", "38 30 30 31"},
    {3141, 1571, 1570, 0, "38 33 37 41", "38 30 30 30"},   // (890)
    {3140, 1571, -1570, 0, "37 43 38 36", "38 30 30 30"},  // (-890)
    {-4000, 1571, 2000, 0, "38 33 37 41", "38 30 30 30"},  // (890)
    {0, 0, 0, -786, "38 30 30 30", "37 45 46 35"},         // (-267)
    {0, 4712, 0, 1570, "38 30 30 30", "38 33 32 30"},      // (800)
    {0, 4713, 0, -1570, "38 30 30 30", "37 45 46 35"},     // (-267)
};

// The camera's frame of the same angles is the targets doubled, and the
// angles of a reported position lead back to it: the transform roverd and
// the page show both ways.
TEST(CamheadFrames, CameraFrameAndAnglesAreInverses) {
  for (const PanTiltCase &c : kPanTiltCases) {
    SCOPED_TRACE("a=" + std::to_string(c.a) + " b=" + std::to_string(c.b));
    const int angles[2] = {c.a, c.b};
    int camera[2];
    ptzCameraOf(angles, camera);
    EXPECT_EQ(camera[0], 2 * c.pan);
    EXPECT_EQ(camera[1], 2 * c.tilt);
  }
  // Every position within the camera's limits, in steps of its units.
  for (int pan = -1780; pan <= 1780; pan += 2) {
    for (int tilt : {-534, -2, 0, 2, 1000, 1600}) {
      const int position[2] = {pan, tilt};
      int angles[2], back[2];
      ptzAnglesOf(position, angles);
      ptzCameraOf(angles, back);
      ASSERT_EQ(back[0], pan) << pan << " " << tilt;
      ASSERT_EQ(back[1], tilt) << pan << " " << tilt;
    }
  }
  const int level[2] = {0, 0};
  int angles[2];
  ptzAnglesOf(level, angles);
  EXPECT_EQ(angles[0], 0);
  EXPECT_EQ(angles[1], PTZ_TILT_LEVEL);
}

// The reach the client states is where its frames stop: targets past each
// end go out as that end, and the ends themselves go out unchanged.
TEST(CamheadFrames, StatedReachIsWhereFramesAreClamped) {
  PTZReach reach;
  ptzReachOf(&reach);
  EXPECT_EQ(reach.panMin, -1780);
  EXPECT_EQ(reach.panMax, 1780);
  EXPECT_EQ(reach.tiltMin, -534);
  EXPECT_EQ(reach.tiltMax, 1600);
  auto sentOf = [](int cameraPan, int cameraTilt) {
    const int position[2] = {cameraPan, cameraTilt};
    int angles[2];
    ptzAnglesOf(position, angles);
    roverlink::camhead::PanTilt r = roverlink::camhead::panTiltFor(
        static_cast<int16_t>(angles[0]), static_cast<int16_t>(angles[1]));
    char pan[5] = {}, tilt[5] = {};
    std::copy(r.frame.begin() + 5, r.frame.begin() + 9, pan);
    std::copy(r.frame.begin() + 9, r.frame.begin() + 13, tilt);
    return std::pair<int, int>(2 * (static_cast<int>(strtol(pan, nullptr, 16)) - 0x8000),
                               2 * (static_cast<int>(strtol(tilt, nullptr, 16)) - 0x8000));
  };
  using P = std::pair<int, int>;
  EXPECT_EQ(sentOf(reach.panMin, reach.tiltMin), P(reach.panMin, reach.tiltMin));
  EXPECT_EQ(sentOf(reach.panMax, reach.tiltMax), P(reach.panMax, reach.tiltMax));
  EXPECT_EQ(sentOf(reach.panMin - 100, reach.tiltMin - 100), P(reach.panMin, reach.tiltMin));
  EXPECT_EQ(sentOf(reach.panMax + 100, reach.tiltMax + 100), P(reach.panMax, reach.tiltMax));
}

TEST(CamheadFrames, PanTiltTableGivesTargetsBeforeClampAndFrameBytes) {
  for (const PanTiltCase &c : kPanTiltCases) {
    SCOPED_TRACE("a=" + std::to_string(c.a) + " b=" + std::to_string(c.b));
    roverlink::camhead::PanTilt r = roverlink::camhead::panTiltFor(c.a, c.b);
    EXPECT_EQ(r.pan, c.pan);
    EXPECT_EQ(r.tilt, c.tilt);
    EXPECT_EQ(hex(r.frame.data(), r.frame.size()),
              std::string("FF 30 30 00 62 ") + c.panField + " " + c.tiltField + " EF");
  }
}

// A second, plain-integer reading of the conversion: values reduced into
// the signed 16-bit range by hand, halves by floor division, fields printed
// with printf.
int toInt16(long v) {
  long m = ((v % 65536) + 65536) % 65536;
  return m >= 32768 ? static_cast<int>(m - 65536) : static_cast<int>(m);
}

int floorHalf(int v) {
  return v >= 0 ? v / 2 : -((-v + 1) / 2);
}

struct Converted {
  int target;
  std::string field;  // hexadecimal bytes of the four digit characters
};

Converted convert(long turned, int low, int high) {
  int v = toInt16(turned);
  if (v > 3141) v = toInt16(v - 6282L);
  v = floorHalf(v);
  char digits[8];
  snprintf(digits, sizeof digits, "%04X", (std::clamp(v, low, high) + 0x8000) & 0xFFFF);
  return {v, testsupport::hexBytes(digits)};
}

TEST(CamheadFrames, EveryAngleMatchesAPlainIntegerReading) {
  const Converted level = convert(0, -890, 890);
  const Converted ahead = convert(1571 - 1571, -267, 800);
  int wrong = 0;
  for (long x = -32768; x <= 32767 && wrong < 5; ++x) {
    const auto angle = static_cast<int16_t>(x);
    const Converted pan = convert(6282 - x, -890, 890);
    const Converted tilt = convert(x - 1571, -267, 800);
    roverlink::camhead::PanTilt byPan = roverlink::camhead::panTiltFor(angle, 1571);
    roverlink::camhead::PanTilt byTilt = roverlink::camhead::panTiltFor(0, angle);
    const std::string wantPan = "FF 30 30 00 62 " + pan.field + " " + ahead.field + " EF";
    const std::string wantTilt = "FF 30 30 00 62 " + level.field + " " + tilt.field + " EF";
    if (byPan.pan != pan.target || byPan.tilt != 0 ||
        hex(byPan.frame.data(), byPan.frame.size()) != wantPan || byTilt.tilt != tilt.target ||
        byTilt.pan != 0 || hex(byTilt.frame.data(), byTilt.frame.size()) != wantTilt) {
      ++wrong;
      ADD_FAILURE() << "angle " << x << ": pan " << byPan.pan << " want " << pan.target
                    << ", frame " << hex(byPan.frame.data(), byPan.frame.size()) << " want "
                    << wantPan << "; tilt " << byTilt.tilt << " want " << tilt.target << ", frame "
                    << hex(byTilt.frame.data(), byTilt.frame.size()) << " want " << wantTilt;
    }
  }
}

TEST(CamheadFrames, AnglesAtTheEndsOfSixteenBitsWrapWithoutFault) {
  // 6282 - (-32768) wraps to -26486; it is below the half turn, so it stays.
  roverlink::camhead::PanTilt r = roverlink::camhead::panTiltFor(-32768, 32767);
  EXPECT_EQ(r.pan, -13243);
  EXPECT_EQ(r.tilt, 12457);  // 32767 - 1571 = 31196 > 3141: 24914, halved
  EXPECT_EQ(hex(r.frame.data(), r.frame.size()), "FF 30 30 00 62 37 43 38 36 38 33 32 30 EF");
}

TEST(CamheadFrames, FixedFramesAreByteExact) {
  EXPECT_EQ(hex(roverlink::camhead::kHomeFrame.data(), 6), "FF 30 30 00 57 EF");
  EXPECT_EQ(hex(roverlink::camhead::kInitFrame1.data(), 7), "FF 30 30 00 90 30 EF");
  EXPECT_EQ(hex(roverlink::camhead::kInitFrame2.data(), 7), "FF 30 30 00 A5 33 EF");
  EXPECT_EQ(hex(roverlink::camhead::kQueryFrame.data(), 6), "FF 30 30 00 63 EF");
}

struct FieldCase {
  const char *chars;
  int16_t value;
};

TEST(CamheadFrames, PositionFieldDecodeAcceptsBothCases) {
  const FieldCase cases[] = {
      {"837A", 890},    {"837a", 890},   {"7EF5", -267},  {"7ef5", -267}, {"8000", 0},
      {"0000", -32768}, {"FFFF", 32767}, {"ffff", 32767}, {"7FCE", -50},  {"8032", 50},
  };
  for (const FieldCase &c : cases) {
    SCOPED_TRACE(c.chars);
    EXPECT_EQ(roverlink::camhead::decodeField(reinterpret_cast<const uint8_t *>(c.chars)), c.value);
  }
  // Encoding is the inverse, in upper case.
  for (int v : {-32768, -890, -1, 0, 1, 890, 32767}) {
    uint8_t f[4];
    roverlink::camhead::encodeField(static_cast<int16_t>(v), f);
    EXPECT_EQ(roverlink::camhead::decodeField(f), v);
  }
}

// Feeds stream in reads of the given sizes (the last size repeats) and
// returns the reply once complete, or an empty vector.
std::vector<uint8_t> assemble(const std::vector<uint8_t> &stream, std::vector<size_t> sizes,
                              size_t *readsUsed = nullptr) {
  roverlink::camhead::ReplyAssembler a;
  a.reset();
  size_t at = 0, k = 0, reads = 0;
  while (at < stream.size()) {
    size_t n = std::min(sizes[std::min(k++, sizes.size() - 1)], stream.size() - at);
    ++reads;
    if (a.feed(stream.data() + at, n)) {
      if (readsUsed) *readsUsed = reads;
      return {a.data(), a.data() + a.size()};
    }
    at += n;
  }
  return {};
}

const std::vector<uint8_t> kPosition = {0xFE, 0x30, 0x30, 0x30, 0x30, 0x38, 0x33,
                                        0x37, 0x41, 0x37, 0x45, 0x46, 0x35, 0xEF};

TEST(CamheadReply, PositionReplyIsJoinedAcrossAnySplit) {
  const std::vector<std::vector<size_t>> splits = {{14}, {1},     {2},    {3},     {5},
                                                   {7},  {4, 10}, {6, 1}, {12, 2}, {13, 1}};
  for (const auto &sizes : splits) {
    SCOPED_TRACE("first read " + std::to_string(sizes[0]));
    std::vector<uint8_t> got = assemble(kPosition, sizes);
    ASSERT_GE(got.size(), 13u);
    roverlink::camhead::Reply r = roverlink::camhead::examineReply(got.data());
    EXPECT_EQ(r.kind, roverlink::camhead::Reply::kPosition);
    EXPECT_EQ(r.pan, 890);
    EXPECT_EQ(r.tilt, -267);
  }
}

TEST(CamheadReply, ShortRepliesCompleteAtTheirEndByte) {
  std::vector<uint8_t> ok = {0xFE, 0x30, 0x30, 0x30, 0x30, 0xEF};
  std::vector<uint8_t> err = {0xFE, 0x30, 0x30, 0x31, 0x30, 0xEF};
  for (size_t step : {1u, 2u, 6u}) {
    size_t reads = 0;
    EXPECT_EQ(hex(assemble(ok, {step}, &reads)), "FE 30 30 30 30 EF");
    EXPECT_EQ(reads, (6 + step - 1) / step);
    EXPECT_EQ(roverlink::camhead::examineReply(ok.data()).kind, roverlink::camhead::Reply::kDone);
    EXPECT_EQ(hex(assemble(err, {step})), "FE 30 30 31 30 EF");
    EXPECT_EQ(roverlink::camhead::examineReply(err.data()).kind, roverlink::camhead::Reply::kError);
  }
}

TEST(CamheadReply, AnyStatusByteOffMakesAnErrorEvenWithAPosition) {
  for (size_t at = 1; at <= 4; ++at) {
    SCOPED_TRACE("status byte " + std::to_string(at));
    std::vector<uint8_t> reply = kPosition;
    reply[at] = 0x31;
    std::vector<uint8_t> got = assemble(reply, {14});
    ASSERT_GE(got.size(), 13u);
    EXPECT_EQ(roverlink::camhead::examineReply(got.data()).kind, roverlink::camhead::Reply::kError);
    std::vector<uint8_t> shortReply = {0xFE, 0x30, 0x30, 0x30, 0x30, 0xEF};
    shortReply[at] = 0x00;
    EXPECT_EQ(roverlink::camhead::examineReply(shortReply.data()).kind, roverlink::camhead::Reply::kError);
  }
}

TEST(CamheadReply, NoiseBeforeTheStartIsDropped) {
  std::vector<uint8_t> stream = {0x00, 0x41, 0xEF, 0x30, 0x30};
  stream.insert(stream.end(), kPosition.begin(), kPosition.end());
  for (size_t step : {1u, 3u, 64u}) {
    std::vector<uint8_t> got = assemble(stream, {step});
    ASSERT_GE(got.size(), 13u);
    EXPECT_EQ(hex(got.data(), 13), hex(kPosition.data(), 13));
  }
}

TEST(CamheadReply, ReplyCutShortIsReplacedByTheNextStart) {
  // The first reply loses its tail; its head must not lend digits to the next.
  std::vector<uint8_t> stream(kPosition.begin(), kPosition.begin() + 8);
  std::vector<uint8_t> zero = {0xFE, 0x30, 0x30, 0x30, 0x30, 0x38, 0x30,
                               0x30, 0x30, 0x38, 0x30, 0x30, 0x30, 0xEF};
  stream.insert(stream.end(), zero.begin(), zero.end());
  std::vector<uint8_t> got = assemble(stream, {5});
  ASSERT_GE(got.size(), 13u);
  roverlink::camhead::Reply r = roverlink::camhead::examineReply(got.data());
  EXPECT_EQ(r.kind, roverlink::camhead::Reply::kPosition);
  EXPECT_EQ(r.pan, 0);
  EXPECT_EQ(r.tilt, 0);
}

TEST(CamheadReply, IncompleteReplyIsNotComplete) {
  roverlink::camhead::ReplyAssembler a;
  a.reset();
  EXPECT_FALSE(a.feed(kPosition.data(), 12));
  EXPECT_TRUE(a.gathering());
  a.reset();
  EXPECT_FALSE(a.gathering());
  EXPECT_FALSE(a.feed(kPosition.data() + 1, 12));  // no start: all noise
  EXPECT_FALSE(a.gathering());
}

TEST(CamheadReply, RestOfTheCompletingReadIsKeptWithinTheBuffer) {
  std::vector<uint8_t> stream = {0xFE, 0x30, 0x30, 0x31, 0x30, 0xEF, 0x11, 0x22};
  EXPECT_EQ(hex(assemble(stream, {8})), "FE 30 30 31 30 EF 11 22");
  // A long read never overruns the 256-byte buffer.
  std::vector<uint8_t> big(600, 0x55);
  big[0] = 0xFE;
  std::vector<uint8_t> got = assemble(big, {600});
  EXPECT_EQ(got.size(), roverlink::camhead::kReplyBufferSize);
}

// hexPrint goes to standard error byte for byte.
TEST(CamheadHexPrint, DumpsUpToAndIncludingTheEndByte) {
  const uint8_t err[] = {0xFE, 0x30, 0x30, 0x31, 0x30, 0xEF, 0x99};
  EXPECT_EQ(captureStderr([&] { hexPrint(err, 0xEF); }), "hexPrint:   FE 30 30 31 30 EF\n");
  const uint8_t first[] = {0xEF, 0x30};
  EXPECT_EQ(captureStderr([&] { hexPrint(first, 0xEF); }), "hexPrint:   EF\n");
  const uint8_t low[] = {0x00, 0x0A, 0xab};
  EXPECT_EQ(captureStderr([&] { hexPrint(low, 0xAB); }), "hexPrint:   00 0A AB\n");
}

TEST(CamheadHexPrint, StopsAtTwoHundredFiftySixBytesWithoutEndByte) {
  // Exactly 256 bytes on the heap: a read past them is caught by asan.
  std::vector<uint8_t> buf(256);
  std::string want = "hexPrint:  ";
  for (size_t i = 0; i < buf.size(); ++i) {
    buf[i] = static_cast<uint8_t>(i % 0xEF);
    want += " " + hex(&buf[i], 1);
  }
  want += "\n";
  EXPECT_EQ(captureStderr([&] { hexPrint(buf.data(), 0xEF); }), want);
}

// Without a watcher the slot only fills: the builders' effect on it shows.
// No position has arrived, so donePTZ says 0 even where the targets equal
// the position the client starts with.
TEST(CamheadSlot, QueuingFillsTheSlotAndZoomLeavesItAlone) {
  int pt[2] = {7, 7};
  getPTZ(pt);
  EXPECT_EQ(pt[0], 0);
  EXPECT_EQ(pt[1], 0);
  EXPECT_EQ(donePTZ(), 0);  // no target yet, no position yet
  EXPECT_EQ(readyPTZ(), 1);
  EXPECT_EQ(waitPTZ(0), 1);
  setZoom();
  EXPECT_EQ(readyPTZ(), 1);
  homePTZ();
  EXPECT_EQ(readyPTZ(), 0);
  EXPECT_EQ(waitPTZ(0), 0);
  EXPECT_EQ(donePTZ(), 0);
  setZoom();
  EXPECT_EQ(readyPTZ(), 0);
  setPanTilt(100, 1671);
  EXPECT_EQ(donePTZ(), 0);
  setPanTilt(0, 1571);  // replaces the waiting frame and the targets
  EXPECT_EQ(donePTZ(), 0);
  PTZStats st;
  statsPTZ(&st);
  EXPECT_EQ(st.line, PTZ_LINE_OFF);
  EXPECT_EQ(st.havePosition, 0);
  EXPECT_STREQ(st.reason, "");
}

}  // namespace
