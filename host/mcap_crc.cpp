// CRC-32 eight bytes a step ("slicing by 8"): table k holds the CRC of a
// byte followed by k zero bytes, so eight lookups fold eight bytes at once.
#include <array>

#include "mcap_format.h"

namespace roverlink::host::mcap {

namespace {

using Tables = std::array<std::array<uint32_t, 256>, 8>;

Tables makeTables() {
  Tables t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xedb88320u ^ (c >> 1) : c >> 1;
    t[0][i] = c;
  }
  for (size_t k = 1; k < 8; ++k)
    for (size_t i = 0; i < 256; ++i) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xff];
  return t;
}

const Tables &tables() {
  static const Tables t = makeTables();
  return t;
}

}  // namespace

uint32_t crc32(uint32_t crc, const void *data, size_t length) {
  const Tables &t = tables();
  const uint8_t *p = static_cast<const uint8_t *>(data);
  uint32_t c = ~crc;
  while (length >= 8) {
    uint32_t lo = getU32(p) ^ c;
    uint32_t hi = getU32(p + 4);
    c = t[7][lo & 0xff] ^ t[6][(lo >> 8) & 0xff] ^ t[5][(lo >> 16) & 0xff] ^ t[4][lo >> 24] ^
        t[3][hi & 0xff] ^ t[2][(hi >> 8) & 0xff] ^ t[1][(hi >> 16) & 0xff] ^ t[0][hi >> 24];
    p += 8;
    length -= 8;
  }
  while (length-- > 0) c = t[0][(c ^ *p++) & 0xff] ^ (c >> 8);
  return ~c;
}

// Appending n zero bytes to a message is linear over GF(2) on its CRC: the
// 32x32 matrix of one zero bit, squared to 2, 4, 8, ... bits, applied for
// each bit set in n (as zlib's crc32_combine).
namespace {

uint32_t times(const uint32_t *matrix, uint32_t vector) {
  uint32_t sum = 0;
  for (; vector != 0; vector >>= 1, ++matrix)
    if (vector & 1) sum ^= *matrix;
  return sum;
}

void square(uint32_t *out, const uint32_t *matrix) {
  for (int n = 0; n < 32; ++n) out[n] = times(matrix, matrix[n]);
}

}  // namespace

uint32_t crc32Combine(uint32_t crcA, uint32_t crcB, uint64_t lengthB) {
  if (lengthB == 0) return crcA;
  uint32_t even[32], odd[32];
  odd[0] = 0xedb88320u;  // one zero bit
  uint32_t row = 1;
  for (int n = 1; n < 32; ++n, row <<= 1) odd[n] = row;
  square(even, odd);  // two zero bits
  square(odd, even);  // four
  // then one zero byte, two, four, ...
  do {
    square(even, odd);
    if (lengthB & 1) crcA = times(even, crcA);
    lengthB >>= 1;
    if (lengthB == 0) break;
    square(odd, even);
    if (lengthB & 1) crcA = times(odd, crcA);
    lengthB >>= 1;
  } while (lengthB != 0);
  return crcA ^ crcB;
}

}  // namespace roverlink::host::mcap
