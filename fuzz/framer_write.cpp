// pktWrite through a line that misbehaves part-way: short writes, EAGAIN and
// EINTR from the write, EINTR from the wait, a wait that times out (with a
// bound set), EIO. The line bytes are checked against a byte-at-a-time
// encoder of the frame, the result and the counters against what the
// script of the line says must happen, and the next frame must go out
// clean (after a 0x01 that completes an escape pair the cut left open).
//
// Input: address, tag, opcode, length byte, flags (bit 0: a length out of
// range; bit 1: a bound on the wait), then the payload (length bytes, short
// inputs padded with zeros), then the line's script, one byte a call:
//   00nnnnnn  the write takes at most n + 1 bytes
//   01xxxxx0  the write fails with EAGAIN;  01xxxxx1  with EINTR
//   10xxxxx0  the wait fails with EINTR;    10xxxxx1  the wait times out
//   11000000  the write fails with EIO;     11 other  the write takes all
// Once the script is used up, the line takes everything.
#include <errno.h>
#include <poll.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "framer.h"
#include "internal/framer_io.h"
#include "support/wire_frame.h"

namespace {

using namespace roverlink::framer;
using Bytes = std::vector<uint8_t>;

void check(bool ok) {
  if (!ok) abort();
}

// The frame as the escape rules read, one byte at a time.
Bytes encodeByByte(uint8_t a, uint8_t t, uint8_t o, const uint8_t *payload, int length) {
  return testsupport::wireFrame(a, t, o, payload, static_cast<size_t>(length));
}

struct Line {
  const uint8_t *script = nullptr;
  size_t len = 0, pos = 0;
  Bytes received;
  int polls = 0, writes = 0;
};
Line line;

bool isWaitStep(uint8_t s) {
  return (s >> 6) == 2;
}

int fakePoll(struct pollfd *fds, nfds_t, int timeoutMs) {
  ++line.polls;
  check(line.polls < 100000);
  if (line.pos < line.len && isWaitStep(line.script[line.pos])) {
    uint8_t s = line.script[line.pos++];
    if ((s & 1) == 0) {
      errno = EINTR;
      return -1;
    }
    if (timeoutMs >= 0) return 0;  // only a bounded wait can time out
  }
  fds[0].revents = POLLOUT;
  return 1;
}

ssize_t fakeWrite(int, const void *buf, size_t count) {
  ++line.writes;
  check(count > 0);
  size_t take = count;
  // Wait steps reach the write only after an unbounded wait that could not
  // time out; they do nothing then.
  while (line.pos < line.len && isWaitStep(line.script[line.pos])) ++line.pos;
  if (line.pos < line.len) {
    uint8_t s = line.script[line.pos++];
    switch (s >> 6) {
      case 0:
        take = std::min(count, static_cast<size_t>((s & 63) + 1));
        break;
      case 1:
        errno = (s & 1) ? EINTR : EAGAIN;
        return -1;
      case 3:
        if ((s & 63) == 0) {
          errno = EIO;
          return -1;
        }
        break;
      default:
        break;  // not reached: wait steps were skipped above
    }
  }
  const auto *p = static_cast<const uint8_t *>(buf);
  line.received.insert(line.received.end(), p, p + take);
  return static_cast<ssize_t>(take);
}

// What the script says must happen to a frame of `size` line bytes: how
// many go out, and the errno when it fails (0: whole).
struct Expected {
  size_t sent;
  int err;
};
Expected simulate(const uint8_t *script, size_t len, size_t size, bool bounded) {
  size_t left = size;
  for (size_t i = 0; i < len && left > 0; ++i) {
    uint8_t s = script[i];
    switch (s >> 6) {
      case 0:
        left -= std::min(left, static_cast<size_t>((s & 63) + 1));
        break;
      case 1:
        break;
      case 2:
        if ((s & 1) && bounded) return {size - left, ETIMEDOUT};
        break;
      default:
        if ((s & 63) == 0) return {size - left, EIO};
        left = 0;
        break;
    }
  }
  return {size, 0};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 5) return 0;
  const uint8_t a = data[0], t = data[1], o = data[2], flags = data[4];
  int length = data[3];
  uint8_t payload[PKT_MAX_PAYLOAD] = {};
  size_t at = 5;
  size_t take = std::min(size - at, static_cast<size_t>(length));
  memcpy(payload, data + at, take);
  at += take;
  const bool bounded = (flags & 2) != 0;

  io.poll = fakePoll;
  io.write = fakeWrite;
  line = Line{};
  line.script = data + at;
  line.len = size - at;
  PktPort *port = pktInitPort(-1);
  check(port != nullptr);
  if (bounded) pktSetWriteTimeout(port, 60000);  // never reached in real time here

  if (flags & 1) {
    int bad = (data[3] & 1) ? -1 - data[3] : 256 + data[3];
    check(pktWrite(port, a, t, o, payload, bad) == -1);
    check(line.received.empty() && line.writes == 0);
  } else {
    const Bytes want = encodeByByte(a, t, o, payload, length);
    const Expected e = simulate(line.script, line.len, want.size(), bounded);
    errno = 0;
    int r = pktWrite(port, a, t, o, payload, length);
    PktStats s;
    pktGetStats(port, &s);
    check(port->writeLen == 0);
    check(line.received.size() == e.sent);
    check(std::equal(line.received.begin(), line.received.end(), want.begin()));
    check(s.bytesWritten == e.sent);
    int lineErr = -1;
    PktLineState state = pktLineState(port, &lineErr);
    if (e.err == 0) {
      check(r == length);
      check(s.writeFailures == 0 && s.writeTimeouts == 0);
      check(state == PKT_LINE_OK);
    } else {
      check(r == -1 && errno == e.err);
      check(s.writeFailures == 1);
      check(s.writeTimeouts == (e.err == ETIMEDOUT ? 1u : 0u));
      // A stalled line is not a dead one; a failed write is.
      check(e.err == ETIMEDOUT ? state == PKT_LINE_OK : (state == PKT_LINE_ERROR && lineErr == EIO));
    }

    // The next frame, on a line that takes everything, goes out whole
    // behind whatever part of this one went.
    line.len = line.pos = 0;
    size_t before = line.received.size();
    const uint8_t next[3] = {0x7c, 0x1b, o};
    check(pktWrite(port, t, a, 9, next, 3) == 3);
    Bytes want2 = encodeByByte(t, a, 9, next, 3);
    // A cut inside an escape pair is mended with 0x01 first.
    bool half = false;
    for (size_t i = 0; i < e.sent && e.err != 0; ++i) half = !half && want[i] == 0x1b;
    if (half) want2.insert(want2.begin(), 0x01);
    check(line.received.size() == before + want2.size());
    check(std::equal(want2.begin(), want2.end(), line.received.begin() + static_cast<long>(before)));
  }
  free(port);
  io = kSystemIo;
  return 0;
}
