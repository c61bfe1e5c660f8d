// Camera replies: arbitrary bytes in arbitrary reads through the reply
// assembler and decoder, as the watcher drives them. Input: a series of
// reads, each a length byte (taken modulo 64) and that many bytes.
//
// Checked for every reply the assembler completes: it is exactly the reply
// that the rule finds in the bytes since the last reset, whatever the read
// boundaries (a 0xFE starts a reply, 6 bytes when byte 5 is 0xEF, else 13);
// it lies whole within the input, holds no 0xFE after its start, and a
// position comes only from a success status and is the fields' value.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "internal/cam_frame.h"
#include "internal/cam_reply.h"

namespace {

void check(bool ok) {
  if (!ok) abort();
}

// Where the rule completes a reply in s[from..to): the index of its start,
// and its end (one past), or false.
bool findReply(const std::vector<uint8_t> &s, size_t from, size_t to, size_t *start,
               size_t *end) {
  bool in = false;
  size_t at = 0;
  for (size_t i = from; i < to; ++i) {
    if (s[i] == roverlink::camhead::kReplyStart) {
      in = true;
      at = i;
      continue;
    }
    if (!in) continue;
    size_t len = i - at + 1;
    if ((len == roverlink::camhead::kShortReply && s[i] == roverlink::camhead::kFrameEnd) ||
        len == roverlink::camhead::kPositionReply) {
      *start = at;
      *end = i + 1;
      return true;
    }
  }
  return false;
}

int hexValue(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return (c & 15) + (c > 0x40 ? 9 : 0);
}

int16_t fieldValue(const uint8_t *d) {
  long v = 0;
  for (int i = 0; i < 4; ++i) v = v * 16 + hexValue(d[i]);
  return static_cast<int16_t>(static_cast<uint16_t>((v - 0x8000) & 0xFFFF));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // Lay out the reads first: the stream and where each read ends.
  std::vector<uint8_t> stream;
  std::vector<size_t> readEnds;
  for (size_t i = 0; i < size;) {
    size_t n = data[i++] % 64u;
    n = n < size - i ? n : size - i;
    stream.insert(stream.end(), data + i, data + i + n);
    readEnds.push_back(stream.size());
    i += n;
  }

  roverlink::camhead::ReplyAssembler a;
  a.reset();
  size_t since = 0;  // where the bytes since the last reset begin
  size_t readStart = 0;
  for (size_t end : readEnds) {
    // Each read gets its own buffer so that asan sees any read past it.
    std::vector<uint8_t> chunk(stream.begin() + static_cast<long>(readStart),
                               stream.begin() + static_cast<long>(end));
    bool done = a.feed(chunk.data(), chunk.size());
    check(a.size() <= roverlink::camhead::kReplyBufferSize);
    size_t start = 0, stop = 0;
    bool want = findReply(stream, since, end, &start, &stop);
    check(done == want);
    check(done == a.complete());
    if (done) {
      check(stop > readStart);  // completed by this very read
      size_t len = stop - start;
      check(a.size() >= len);
      check(memcmp(a.data(), stream.data() + start, len) == 0);
      check(a.size() == std::min(roverlink::camhead::kReplyBufferSize, len + (end - stop)));
      for (size_t k = 1; k < len; ++k) check(a.data()[k] != roverlink::camhead::kReplyStart);
      roverlink::camhead::Reply r = roverlink::camhead::examineReply(a.data());
      bool ok = memcmp(a.data() + 1, "0000", 4) == 0;
      if (!ok) {
        check(r.kind == roverlink::camhead::Reply::kError);
      } else if (len == roverlink::camhead::kShortReply) {
        check(r.kind == roverlink::camhead::Reply::kDone);
      } else {
        check(r.kind == roverlink::camhead::Reply::kPosition);
        check(r.pan == fieldValue(a.data() + 5));
        check(r.tilt == fieldValue(a.data() + 9));
      }
      // The watcher drops the rest of that read and waits afresh.
      a.reset();
      since = end;
    }
    readStart = end;
  }
  return 0;
}
