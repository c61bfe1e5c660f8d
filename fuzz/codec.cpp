// The payload codec: a sequence of fields from the input packed with
// pktAdd... into a heap block of exactly their size, checked byte for byte
// against big-endian packing done one byte at a time, then read back with
// pktGet... to the same values; the cursor moves by each field's width.
//
// Input: one byte a field, its low two bits the kind (0 char, 1 short,
// 2 long, 3 a run of bytes whose count is the byte's upper six bits), then
// the field's value bytes (missing ones read as 0).
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "framer.h"

namespace {

void check(bool ok) {
  if (!ok) abort();
}

struct Field {
  int kind;
  uint32_t value;          // char, short, long
  std::vector<uint8_t> run;  // bytes
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::vector<Field> fields;
  std::vector<uint8_t> want;  // the big-endian bytes, one at a time
  size_t at = 0;
  auto next = [&] { return at < size ? data[at++] : uint8_t{0}; };
  while (at < size && fields.size() < 512) {
    uint8_t head = next();
    Field f{head & 3, 0, {}};
    int width = f.kind == 0 ? 1 : f.kind == 1 ? 2 : f.kind == 2 ? 4 : head >> 2;
    for (int i = 0; i < width; ++i) {
      uint8_t b = next();
      want.push_back(b);
      if (f.kind == 3) {
        f.run.push_back(b);
      } else {
        f.value = (f.value << 8) | b;
      }
    }
    fields.push_back(f);
  }
  auto *buf = static_cast<uint8_t *>(malloc(want.empty() ? 1 : want.size()));
  int cursor = 0;
  for (const Field &f : fields) {
    int before = cursor;
    switch (f.kind) {
      case 0: pktAddChar(buf, &cursor, static_cast<uint8_t>(f.value)); break;
      case 1: pktAddShort(buf, &cursor, static_cast<uint16_t>(f.value)); break;
      case 2: pktAddLong(buf, &cursor, static_cast<int32_t>(f.value)); break;
      default:
        pktAdd(buf, &cursor, f.run.data(), static_cast<int>(f.run.size()));
        check(cursor - before == static_cast<int>(f.run.size()));
        break;
    }
  }
  check(cursor == static_cast<int>(want.size()));
  check(want.empty() || memcmp(buf, want.data(), want.size()) == 0);

  cursor = 0;
  for (const Field &f : fields) {
    switch (f.kind) {
      case 0: check(pktGetChar(buf, &cursor) == f.value); break;
      case 1: check(pktGetShort(buf, &cursor) == f.value); break;
      case 2: check(static_cast<uint32_t>(pktGetLong(buf, &cursor)) == f.value); break;
      default: {
        std::vector<uint8_t> back(f.run.size() + 1, 0xee);
        pktGet(buf, &cursor, back.data(), static_cast<int>(f.run.size()));
        check(back.back() == 0xee);  // nothing written past the count
        back.pop_back();
        check(back == f.run);
        break;
      }
    }
  }
  check(cursor == static_cast<int>(want.size()));
  free(buf);
  return 0;
}
