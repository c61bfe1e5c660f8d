// Payload field codec: big-endian packing and unpacking at a caller's cursor.
#include <gtest/gtest.h>

#include <string>

#include "framer.h"
#include "support/capture.h"

namespace {

// Checks the pack and get functions against literal hex dumps, and reads back through the same
// kind of cursor. The caller owns the cursor: each call moves it by the size of its field, so
// tests set it again before reading and check its final position.
std::string hex(const uint8_t *b, int n) {
  return testsupport::hexBytes(std::string(b, b + n));
}

TEST(FramerCodec, PacksCharShortLongBigEndian) {
  uint8_t buf[16] = {};
  int cursor = 0;
  pktAddChar(buf, &cursor, 5);
  pktAddShort(buf, &cursor, 258);
  pktAddLong(buf, &cursor, 1);
  EXPECT_EQ(cursor, 7);
  EXPECT_EQ(hex(buf, cursor), "05 01 02 00 00 00 01");

  // Rewinding is needed because the reads start wherever the cursor stands, and it is now at 1 + 2
  // + 4 = 7.
  cursor = 0;
  EXPECT_EQ(pktGetChar(buf, &cursor), 5);
  EXPECT_EQ(pktGetShort(buf, &cursor), 258);
  EXPECT_EQ(pktGetLong(buf, &cursor), 1);
  EXPECT_EQ(cursor, 7);
}

TEST(FramerCodec, ReadsAreUnsignedAndLongKeepsItsBits) {
  const uint8_t b[] = {0x80, 0xff, 0xff, 0xff, 0xff, 0xff, 0xfe, 0x80, 0x00, 0x00, 0x00};
  int cursor = 0;
  EXPECT_EQ(pktGetChar(b, &cursor), 128);
  EXPECT_EQ(pktGetShort(b, &cursor), 65535);
  EXPECT_EQ(pktGetLong(b, &cursor), -2);
  // Compared as unsigned because 0x80000000 is above the largest int32_t.
  EXPECT_EQ(static_cast<uint32_t>(pktGetLong(b, &cursor)), 0x80000000u);
  EXPECT_EQ(cursor, 11);
}

TEST(FramerCodec, NegativeLongAndWideShortStoreTheirLowBits) {
  uint8_t buf[8] = {};
  int cursor = 0;
  pktAddLong(buf, &cursor, -2);
  // The casts cut the values before the call: 0x12345 becomes 0x2345, and 0x1ff below becomes
  // 0xff.
  pktAddShort(buf, &cursor, static_cast<uint16_t>(0x12345));
  pktAddChar(buf, &cursor, static_cast<uint8_t>(0x1ff));
  EXPECT_EQ(hex(buf, cursor), "FF FF FF FE 23 45 FF");
}

TEST(FramerCodec, RunsCopyBytesAndCountZeroCopiesNothing) {
  // The 9s show any byte written outside the run at positions 2 to 4.
  uint8_t buf[8] = {9, 9, 9, 9, 9, 9, 9, 9};
  const uint8_t src[] = {1, 2, 3};
  int cursor = 2;
  pktAdd(buf, &cursor, src, 0);
  EXPECT_EQ(cursor, 2);
  pktAdd(buf, &cursor, src, 3);
  EXPECT_EQ(cursor, 5);
  EXPECT_EQ(hex(buf, 8), "09 09 01 02 03 09 09 09");

  uint8_t dst[4] = {7, 7, 7, 7};
  cursor = 3;
  pktGet(buf, &cursor, dst, 0);
  EXPECT_EQ(cursor, 3);
  // Positions 3 to 5 hold 2, 3 and an untouched 9; the last 7 in dst must survive.
  pktGet(buf, &cursor, dst, 3);
  EXPECT_EQ(cursor, 6);
  EXPECT_EQ(hex(dst, 4), "02 03 09 07");
}

TEST(FramerCodec, FieldsAtAnOffsetCursor) {
  uint8_t buf[12] = {};
  int cursor = 3;
  pktAddLong(buf, &cursor, 0x01020304);
  pktAddShort(buf, &cursor, 0xa1b2);
  EXPECT_EQ(cursor, 9);
  EXPECT_EQ(hex(buf, 12), "00 00 00 01 02 03 04 A1 B2 00 00 00");
  // Starting one byte into the long makes both reads straddle the fields as written: bytes 4 and 5
  // are 02 03, bytes 6 to 9 are 04 A1 B2 00.
  cursor = 4;
  EXPECT_EQ(pktGetShort(buf, &cursor), 0x0203);
  EXPECT_EQ(pktGetLong(buf, &cursor), 0x04a1b200);
  EXPECT_EQ(cursor, 10);
}

}  // namespace
