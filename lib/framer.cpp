// Packet link: the descriptor side of the packet port (polling, chunked
// reads, whole-frame writes), its counters, and the big-endian payload codec.
// The frame decoder is inline in internal/frame_decoder.h, the encoder in
// internal/framer_core.cpp.
#include "framer.h"

#include <errno.h>
#include <stddef.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdio_ext.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "internal/frame_decoder.h"
#include "internal/framer_core.h"
#include "internal/framer_io.h"

namespace roverlink::framer {

const IoCalls kSystemIo = {::poll, ::read, ::write, ::calloc};
IoCalls io = kSystemIo;

namespace {

// What select() would report as readable: data, hang-up or an error, so the
// read then says which.
constexpr short kReadable = POLLIN | POLLHUP | POLLERR;

// Hooks around the building and sending of a frame; they do nothing.
void acquireWriteSem(PktPort *) {}
void releaseWriteSem(PktPort *) {}

// The line's health word: the state in the low two bits, errno above.
constexpr int kStateBits = 3;

int healthOf(PktLineState state, int err) {
  return state | (err << 2);
}

// Records what went wrong with the line. The first failure stays until
// pktResetLine; a hang-up seen by the poll alone gets the errno of the read
// that follows it. Reader and writer may both call this.
void markLine(PktPort *port, PktLineState state, int err) {
  int now = __atomic_load_n(&port->lineHealth, __ATOMIC_RELAXED);
  for (;;) {
    int want;
    if (now == PKT_LINE_OK) {
      want = healthOf(state, err);
    } else if (now == PKT_LINE_HUNGUP && err != 0) {
      want = healthOf(PKT_LINE_HUNGUP, err);
    } else {
      return;
    }
    if (__atomic_compare_exchange_n(&port->lineHealth, &now, want, false, __ATOMIC_RELAXED,
                                    __ATOMIC_RELAXED)) {
      return;
    }
  }
}

// Takes the next chunk from the descriptor when the poll, without waiting,
// reports it readable. Returns false when no byte came (not readable, end of
// file or a read error); the receiver's state is untouched either way. A
// hang-up, an error, end of file or a closed descriptor is counted and
// marks the line.
bool refill(PktPort *port) {
  struct pollfd p = {port->fd, POLLIN, 0};
  io.poll(&p, 1, 0);  // only the readiness counts, not the poll's result
  if ((p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
    bump(port->stats.hangups);
    if ((p.revents & POLLNVAL) != 0) {
      markLine(port, PKT_LINE_CLOSED, EBADF);
    } else if ((p.revents & POLLHUP) != 0) {
      markLine(port, PKT_LINE_HUNGUP, 0);
    }
  }
  if ((p.revents & kReadable) == 0) return false;
  ssize_t n = io.read(port->fd, port->chunk, PKT_READ_CHUNK);
  port->chunkLen = static_cast<int>(n);
  port->chunkPos = 0;
  if (n > 0) {
    bump(port->stats.bytesRead, static_cast<uint64_t>(n));
    return true;
  }
  if (n == 0) {
    bump(port->stats.endOfFile);
    markLine(port, PKT_LINE_HUNGUP, 0);
  } else if (errno != EAGAIN && errno != EINTR) {
    int err = errno;
    bump(port->stats.readErrors);
    markLine(port, (p.revents & POLLHUP) != 0 ? PKT_LINE_HUNGUP : PKT_LINE_ERROR, err);
  }
  return false;
}

int64_t nowMs() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// Writes p[0..left) whole, waiting for writability before every write; a
// short write goes on with the rest. With a bound (>= 0), gives up once the
// deadline has passed (errno ETIMEDOUT). Returns false when a real error or
// the bound ended it (errno tells which); *sent counts the bytes that went.
bool sendBytes(PktPort *port, const uint8_t *p, size_t left, int bound, int64_t deadline,
               size_t *sent) {
  while (left > 0) {
    int wait = -1;
    if (bound >= 0) {
      int64_t rest = deadline - nowMs();
      wait = rest > 0 ? static_cast<int>(rest) : 0;
    }
    struct pollfd pf = {port->fd, POLLOUT, 0};
    int ready = io.poll(&pf, 1, wait);
    if (ready < 0 && errno != EINTR) return false;
    if (ready == 0) {
      errno = ETIMEDOUT;
      return false;
    }
    if (ready < 0) continue;  // interrupted: wait again for what is left of the bound
    ssize_t n = io.write(port->fd, p, left);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) {
        if (bound >= 0 && nowMs() >= deadline) {
          errno = ETIMEDOUT;
          return false;
        }
        continue;
      }
      return false;
    }
    bump(port->stats.bytesWritten, static_cast<uint64_t>(n));
    p += n;
    left -= static_cast<size_t>(n);
    *sent += static_cast<size_t>(n);
  }
  return true;
}

// Whether the first n line bytes of a frame end with the first byte of an
// escape pair.
bool endsInsidePair(const uint8_t *frame, size_t n) {
  bool half = false;
  for (size_t i = 0; i < n; ++i) half = !half && frame[i] == kEscape;
  return half;
}

// Writes the frame in writeBuf whole, within the port's bound. A frame cut
// inside an escape pair would leave a lone 0x1b on the line that takes the
// next frame's start marker as its second byte, losing that frame too; so
// the next frame is preceded by the byte 0x01, which completes the pair as
// the marker every receiver drops. Returns false when a real error or the
// bound ended it (errno tells which).
bool sendAll(PktPort *port) {
  const int bound = __atomic_load_n(&port->writeTimeoutMs, __ATOMIC_RELAXED);
  const int64_t deadline = bound >= 0 ? nowMs() + bound : 0;
  size_t sent = 0;
  if (port->writeCut) {
    static const uint8_t kMend = kMarkerDrop;
    if (!sendBytes(port, &kMend, 1, bound, deadline, &sent)) return false;
    port->writeCut = 0;
    sent = 0;
  }
  if (sendBytes(port, port->writeBuf, static_cast<size_t>(port->writeLen), bound, deadline, &sent)) {
    return true;
  }
  int err = errno;
  port->writeCut = endsInsidePair(port->writeBuf, sent) ? 1 : 0;
  errno = err;
  return false;
}

// Flushes standard output when that cannot hold up the link: not while
// another thread holds the stream (it may be blocked writing to it), and
// not when the stream's descriptor would not take a byte now. Buffered
// bytes stay for a later flush. Returns false when the flush failed or
// was skipped.
bool flushStdout() {
  if (ftrylockfile(stdout) != 0) return false;
  bool ok = true;
  if (__fpending(stdout) > 0) {
    struct pollfd pf = {fileno(stdout), POLLOUT, 0};
    if (poll(&pf, 1, 0) == 1 && (pf.revents & POLLOUT) != 0) {
      ok = fflush(stdout) == 0;
    } else {
      ok = false;
    }
  }
  funlockfile(stdout);
  return ok;
}

// Sends the frame in writeBuf, empties the buffer whatever happened, and
// flushes standard output. 0 once the frame is on the line; -1 when it did
// not go out whole (errno says why).
int flushFrame(PktPort *port) {
  errno = 0;
  bool sent = sendAll(port);
  int writeErrno = errno;
  port->writeLen = 0;
  if (!sent) {
    bump(port->stats.writeFailures);
    if (writeErrno == ETIMEDOUT) {
      bump(port->stats.writeTimeouts);
    } else {
      markLine(port, PKT_LINE_ERROR, writeErrno);
    }
  }
  if (!flushStdout()) bump(port->stats.flushFailures);
  errno = sent ? 0 : writeErrno;
  return sent ? 0 : -1;
}

}  // namespace
}  // namespace roverlink::framer

using namespace roverlink::framer;

extern "C" {

PktPort *pktInitPort(int fd) {
  auto *port = static_cast<PktPort *>(io.calloc(1, sizeof(PktPort)));
  if (port == nullptr) return nullptr;
  port->fd = fd;
  port->writeTimeoutMs = -1;
  return port;
}

int pktGetFd(PktPort *port) {
  return port->fd;
}

int pktWrite(PktPort *port, int address, int tag, int opcode, const uint8_t *payload, int length) {
  if (length < 0 || length > PKT_MAX_PAYLOAD) return -1;
  acquireWriteSem(port);
  port->writeLen =
      encodeFrame(port->writeBuf, static_cast<uint8_t>(address), static_cast<uint8_t>(tag),
                  static_cast<uint8_t>(opcode), payload, length);
  int r = flushFrame(port);
  releaseWriteSem(port);
  return r < 0 ? -1 : length;
}

int pktEncodeFrame(uint8_t *dst, int address, int tag, int opcode, const uint8_t *payload,
                   int length) {
  if (dst == nullptr || length < 0 || length > PKT_MAX_PAYLOAD) return -1;
  return encodeFrame(dst, static_cast<uint8_t>(address), static_cast<uint8_t>(tag),
                     static_cast<uint8_t>(opcode), payload, length);
}

int pktRead(PktPort *port, uint8_t *payload, uint8_t *address, uint8_t *tag, uint8_t *opcode) {
  const PacketOut out = {payload, address, tag, opcode};
  for (;;) {
    if (port->chunkPos < port->chunkLen) {
      int r = decodeFrames(port, port->chunk, port->chunkLen, &port->chunkPos, out);
      if (r != kNeedInput) return r;
    }
    if (!refill(port)) return 0;
  }
}

int pktReadEvent(PktPort *port, uint8_t *payload, PktEvent *ev) {
  *ev = PktEvent{};
  const PacketOut out = {payload, &ev->address, &ev->tag, &ev->opcode, ev};
  for (;;) {
    if (port->chunkPos < port->chunkLen) {
      if (decodeFrames(port, port->chunk, port->chunkLen, &port->chunkPos, out) != kNeedInput) {
        return ev->kind;
      }
    }
    if (!refill(port)) {
      *ev = PktEvent{};
      return PKT_EVENT_NOTHING;
    }
  }
}

#define PKT_COUNTER(field) {#field, offsetof(PktStats, field)}
// In field order: every field of PktStats, once.
constexpr PktCounterInfo kCounters[] = {
    PKT_COUNTER(bytesRead),       PKT_COUNTER(bytesWritten),    PKT_COUNTER(packetsAccepted),
    PKT_COUNTER(rawBytes),        PKT_COUNTER(refusedShort),    PKT_COUNTER(refusedChecksum),
    PKT_COUNTER(refusedLength),   PKT_COUNTER(refusedOversize), PKT_COUNTER(markersIgnored),
    PKT_COUNTER(writeFailures),   PKT_COUNTER(endOfFile),       PKT_COUNTER(readErrors),
    PKT_COUNTER(hangups),         PKT_COUNTER(writeTimeouts),   PKT_COUNTER(flushFailures),
};
#undef PKT_COUNTER
static_assert(sizeof kCounters / sizeof kCounters[0] == sizeof(PktStats) / sizeof(uint64_t),
              "every counter of PktStats is in kCounters");

const PktCounterInfo *pktCounters(int *count) {
  if (count != nullptr) *count = static_cast<int>(sizeof kCounters / sizeof kCounters[0]);
  return kCounters;
}

uint64_t pktCounterValue(const PktStats *stats, const PktCounterInfo *counter) {
  uint64_t v;
  memcpy(&v, reinterpret_cast<const char *>(stats) + counter->offset, sizeof v);
  return v;
}

const char *pktRefusalName(PktRefusal refusal) {
  switch (refusal) {
    case PKT_REFUSED_NONE:
      return "none";
    case PKT_REFUSED_SHORT:
      return "short";
    case PKT_REFUSED_CHECKSUM:
      return "checksum";
    case PKT_REFUSED_LENGTH:
      return "length";
    case PKT_REFUSED_OVERSIZE:
      return "oversize";
  }
  return "?";
}

void pktGetStats(const PktPort *port, PktStats *stats) {
  // Each counter read alone: the reader thread may be counting meanwhile.
  for (const PktCounterInfo &c : kCounters) {
    const auto *from = reinterpret_cast<const uint64_t *>(
        reinterpret_cast<const char *>(&port->stats) + c.offset);
    uint64_t v = __atomic_load_n(from, __ATOMIC_RELAXED);
    memcpy(reinterpret_cast<char *>(stats) + c.offset, &v, sizeof v);
  }
}

PktLineState pktLineState(const PktPort *port, int *errnoOut) {
  int h = __atomic_load_n(&port->lineHealth, __ATOMIC_RELAXED);
  if (errnoOut != nullptr) *errnoOut = h >> 2;
  return static_cast<PktLineState>(h & kStateBits);
}

}  // extern "C"

namespace {

// A bound can only hold when a write never blocks: the descriptor of a port
// with a bound is made non-blocking (reads are unaffected: they follow a poll).
void nonBlockingForBound(PktPort *port) {
  if (__atomic_load_n(&port->writeTimeoutMs, __ATOMIC_RELAXED) < 0) return;
  int flags = fcntl(port->fd, F_GETFL);
  if (flags >= 0 && (flags & O_NONBLOCK) == 0) fcntl(port->fd, F_SETFL, flags | O_NONBLOCK);
}

}  // namespace

extern "C" {

void pktResetLine(PktPort *port, int fd) {
  if (port->inPacket) bump(port->stats.refusedShort);
  port->fd = fd;
  port->lastByte = 0;
  port->inPacket = 0;
  port->chunkLen = 0;
  port->chunkPos = 0;
  port->packetXor = 0;
  port->packetLen = 0;
  port->packetOverflow = 0;
  port->writeCut = 0;  // a half pair left on the old line is no concern of the new one
  __atomic_store_n(&port->lineHealth, PKT_LINE_OK, __ATOMIC_RELAXED);
  nonBlockingForBound(port);
}

void pktSetWriteTimeout(PktPort *port, int timeoutMs) {
  __atomic_store_n(&port->writeTimeoutMs, timeoutMs < 0 ? -1 : timeoutMs, __ATOMIC_RELAXED);
  nonBlockingForBound(port);
}

void pktAcquireReadSem(void) {}
void pktReleaseReadSem(void) {}

void pktAddChar(uint8_t *buf, int *cursor, uint8_t value) {
  buf[(*cursor)++] = value;
}

void pktAddShort(uint8_t *buf, int *cursor, uint16_t value) {
  int c = *cursor;
  buf[c] = static_cast<uint8_t>(value >> 8);
  buf[c + 1] = static_cast<uint8_t>(value);
  *cursor = c + 2;
}

void pktAddLong(uint8_t *buf, int *cursor, int32_t value) {
  int c = *cursor;
  auto u = static_cast<uint32_t>(value);
  buf[c] = static_cast<uint8_t>(u >> 24);
  buf[c + 1] = static_cast<uint8_t>(u >> 16);
  buf[c + 2] = static_cast<uint8_t>(u >> 8);
  buf[c + 3] = static_cast<uint8_t>(u);
  *cursor = c + 4;
}

void pktAdd(uint8_t *buf, int *cursor, const uint8_t *src, int count) {
  if (count > 0) memcpy(buf + *cursor, src, static_cast<size_t>(count));
  *cursor += count;
}

uint8_t pktGetChar(const uint8_t *buf, int *cursor) {
  return buf[(*cursor)++];
}

uint16_t pktGetShort(const uint8_t *buf, int *cursor) {
  int c = *cursor;
  *cursor = c + 2;
  return static_cast<uint16_t>((buf[c] << 8) | buf[c + 1]);
}

int32_t pktGetLong(const uint8_t *buf, int *cursor) {
  int c = *cursor;
  *cursor = c + 4;
  uint32_t u = (static_cast<uint32_t>(buf[c]) << 24) | (static_cast<uint32_t>(buf[c + 1]) << 16) |
               (static_cast<uint32_t>(buf[c + 2]) << 8) | buf[c + 3];
  return static_cast<int32_t>(u);
}

void pktGet(const uint8_t *buf, int *cursor, uint8_t *dst, int count) {
  if (count > 0) memcpy(dst, buf + *cursor, static_cast<size_t>(count));
  *cursor += count;
}

}  // extern "C"
