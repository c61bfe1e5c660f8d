// Packet link: the descriptor side of the packet port (polling, chunked
// reads, whole-frame writes), its counters, and the big-endian payload codec.
// The frame decoder and encoder themselves are in internal/framer_core.cpp.
#include "framer.h"

#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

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

// Takes the next chunk from the descriptor when the poll, without waiting,
// reports it readable. Returns false when no byte came (not readable, end of
// file or a read error); the receiver's state is untouched either way.
bool refill(PktPort *port) {
  struct pollfd p = {port->fd, POLLIN, 0};
  io.poll(&p, 1, 0);  // only the readiness counts, not the poll's result
  if ((p.revents & kReadable) == 0) return false;
  ssize_t n = io.read(port->fd, port->chunk, PKT_READ_CHUNK);
  port->chunkLen = static_cast<int>(n);
  port->chunkPos = 0;
  if (n <= 0) return false;
  bump(port->stats.bytesRead, static_cast<uint64_t>(n));
  return true;
}

// Writes writeBuf whole, waiting for writability before every write; a short
// write goes on with the rest. Returns false when a real error ended it
// (errno tells which).
bool sendAll(PktPort *port) {
  const uint8_t *p = port->writeBuf;
  auto left = static_cast<size_t>(port->writeLen);
  while (left > 0) {
    struct pollfd pf = {port->fd, POLLOUT, 0};
    if (io.poll(&pf, 1, -1) < 0 && errno != EINTR) return false;
    ssize_t n = io.write(port->fd, p, left);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return false;
    }
    bump(port->stats.bytesWritten, static_cast<uint64_t>(n));
    p += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

// Sends the frame in writeBuf, empties the buffer whatever happened, and
// flushes standard output. 0 on success; -1 when the frame did not go out
// whole or the flush of standard output failed (errno says why).
int flushFrame(PktPort *port) {
  errno = 0;
  bool sent = sendAll(port);
  int writeErrno = errno;
  port->writeLen = 0;
  if (!sent) bump(port->stats.writeFailures);
  errno = 0;
  fflush(stdout);
  int flushErrno = errno;
  if (!sent && flushErrno == 0) errno = writeErrno;
  return (!sent || flushErrno != 0) ? -1 : 0;
}

}  // namespace
}  // namespace roverlink::framer

using namespace roverlink::framer;

extern "C" {

PktPort *pktInitPort(int fd) {
  auto *port = static_cast<PktPort *>(io.calloc(1, sizeof(PktPort)));
  if (port == nullptr) return nullptr;
  port->fd = fd;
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

int pktRead(PktPort *port, uint8_t *payload, uint8_t *address, uint8_t *tag, uint8_t *opcode) {
  const PacketOut out = {payload, address, tag, opcode};
  for (;;) {
    if (port->chunkPos < port->chunkLen) {
      int r = decode(port, port->chunk, port->chunkLen, &port->chunkPos, out);
      if (r != kNeedInput) return r;
    }
    if (!refill(port)) return 0;
  }
}

void pktGetStats(const PktPort *port, PktStats *stats) {
  const PktStats &s = port->stats;
  auto get = [](const uint64_t &c) { return __atomic_load_n(&c, __ATOMIC_RELAXED); };
  stats->bytesRead = get(s.bytesRead);
  stats->bytesWritten = get(s.bytesWritten);
  stats->packetsAccepted = get(s.packetsAccepted);
  stats->rawBytes = get(s.rawBytes);
  stats->refusedShort = get(s.refusedShort);
  stats->refusedChecksum = get(s.refusedChecksum);
  stats->refusedLength = get(s.refusedLength);
  stats->refusedOversize = get(s.refusedOversize);
  stats->markersIgnored = get(s.markersIgnored);
  stats->writeFailures = get(s.writeFailures);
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
