// The MCAP container's pieces that its writer and its reader share: the
// magic, the record opcodes, little-endian fields and the CRC-32 the format
// checks its chunks, data section and summary with.
//
// A file is <magic><header><data section><data end>[<summary>][<summary
// offsets>]<footer><magic>; every record is <opcode u8><length u64><fields>.
// Strings are a u32 byte count and UTF-8; maps and arrays open with a u32
// count of their bytes (not of their entries).
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>

namespace roverlink::host::mcap {

inline constexpr uint8_t kMagic[8] = {0x89, 'M', 'C', 'A', 'P', '0', '\r', '\n'};

enum Op : uint8_t {
  kHeader = 0x01,
  kFooter = 0x02,
  kSchema = 0x03,
  kChannel = 0x04,
  kMessage = 0x05,
  kChunk = 0x06,
  kMessageIndex = 0x07,
  kChunkIndex = 0x08,
  kAttachment = 0x09,
  kAttachmentIndex = 0x0a,
  kStatistics = 0x0b,
  kMetadata = 0x0c,
  kMetadataIndex = 0x0d,
  kSummaryOffset = 0x0e,
  kDataEnd = 0x0f,
};

// Opcode and length before every record's fields.
inline constexpr size_t kRecordHead = 9;
// A footer record, whole: head, summary start, summary offset start, CRC.
inline constexpr size_t kFooterRecord = kRecordHead + 8 + 8 + 4;
// The fixed part of a message record's fields: channel, sequence, two times.
inline constexpr size_t kMessageFixed = 2 + 4 + 8 + 8;

// CRC-32 (the IEEE polynomial, reflected, as zlib's crc32), continued from
// crc: crc32(crc32(0, a), b) == crc32(0, a + b).
uint32_t crc32(uint32_t crc, const void *data, size_t length);
// The CRC of a + b from crc32(0, a), crc32(0, b) and b's length, without
// reading either again.
uint32_t crc32Combine(uint32_t crcA, uint32_t crcB, uint64_t lengthB);

// Appends little-endian fields to a byte string.
inline void putU8(std::string *out, uint8_t v) { out->push_back(static_cast<char>(v)); }
inline void putU16(std::string *out, uint16_t v) {
  char b[2] = {static_cast<char>(v), static_cast<char>(v >> 8)};
  out->append(b, 2);
}
inline void putU32(std::string *out, uint32_t v) {
  char b[4];
  for (int i = 0; i < 4; ++i) b[i] = static_cast<char>(v >> (8 * i));
  out->append(b, 4);
}
inline void putU64(std::string *out, uint64_t v) {
  char b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<char>(v >> (8 * i));
  out->append(b, 8);
}
inline void putString(std::string *out, const std::string &s) {
  putU32(out, static_cast<uint32_t>(s.size()));
  out->append(s);
}

inline uint16_t getU16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
inline uint32_t getU32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}
inline uint64_t getU64(const uint8_t *p) {
  return static_cast<uint64_t>(getU32(p)) | static_cast<uint64_t>(getU32(p + 4)) << 32;
}

}  // namespace roverlink::host::mcap
