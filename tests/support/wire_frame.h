// The frame of a packet as the wire format describes it, built byte by byte
// apart from the library's encoder, for tests and fuzz targets to compare
// against: start marker, the escaped address, tag, opcode, length, payload
// and XOR checksum, end marker. sumFix is XORed into the checksum and
// lenFix added to the length byte, to build frames that must be refused.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vector>

namespace testsupport {

inline std::vector<uint8_t> wireFrame(uint8_t address, uint8_t tag, uint8_t opcode,
                                      const uint8_t *payload, size_t length, uint8_t sumFix = 0,
                                      int lenFix = 0) {
  std::vector<uint8_t> fields = {address, tag, opcode,
                                 static_cast<uint8_t>(static_cast<int>(length) + lenFix)};
  fields.insert(fields.end(), payload, payload + length);
  uint8_t sum = 0;
  for (uint8_t b : fields) sum ^= b;
  fields.push_back(static_cast<uint8_t>(sum ^ sumFix));
  std::vector<uint8_t> out = {0x1b, 0x02};
  for (uint8_t b : fields) {
    if (b == 0x1b) {
      out.insert(out.end(), {0x1b, 0x00});
    } else if (b == 0x7c) {
      out.insert(out.end(), {0x7c, 0x1b, 0x01});
    } else {
      out.push_back(b);
    }
  }
  out.insert(out.end(), {0x1b, 0x03});
  return out;
}

}  // namespace testsupport
