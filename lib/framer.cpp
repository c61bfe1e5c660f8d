// Packet link: framing, escapes and checksum of controller packets, and the
// big-endian payload codec.
#include "framer.h"

#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace {

constexpr uint8_t kEscape = 0x1b;
constexpr uint8_t kBar = 0x7c;  // sent as 0x7c, marker 1
constexpr int kMarkerDrop = -1;
constexpr int kMarkerStart = -2;
constexpr int kMarkerEnd = -3;
constexpr int kNothing = -256;

void acquireWriteSem(PktPort *) {}
void releaseWriteSem(PktPort *) {}

bool readable(int fd) {
  struct pollfd p = {fd, POLLIN, 0};
  if (poll(&p, 1, 0) <= 0) return false;
  // Hang-up and errors count as readable: the read then says what happened.
  return (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

// Next decoded symbol: a data byte 0..255, a marker -n, or kNothing.
int pktReadChar(PktPort *port) {
  for (;;) {
    if (port->chunkPos >= port->chunkLen) {
      if (!readable(port->fd)) return kNothing;
      ssize_t n = read(port->fd, port->chunk, PKT_READ_CHUNK);
      port->chunkLen = static_cast<int>(n);
      port->chunkPos = 0;
      if (port->chunkLen <= 0) return kNothing;
      port->stats.bytesRead += static_cast<uint64_t>(n);
    }
    uint8_t b = port->chunk[port->chunkPos++];
    if (port->lastByte == kEscape) {
      port->lastByte = 0;
      return b == 0 ? kEscape : -static_cast<int>(b);
    }
    port->lastByte = b;
    if (b != kEscape) return b;
    // First byte of a pair: take the second now if it is there.
  }
}

void append(PktPort *port, uint8_t b) {
  port->writeBuf[port->writeLen++] = b;
}

// Writes the whole encoded frame; waits for writability between partial writes.
int flushFrame(PktPort *port) {
  const uint8_t *p = port->writeBuf;
  size_t left = static_cast<size_t>(port->writeLen);
  int failed = 0;
  while (left > 0) {
    struct pollfd pf = {port->fd, POLLOUT, 0};
    if (poll(&pf, 1, -1) < 0 && errno != EINTR) {
      failed = 1;
      break;
    }
    ssize_t n = write(port->fd, p, left);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      failed = 1;
      break;
    }
    p += n;
    left -= static_cast<size_t>(n);
    port->stats.bytesWritten += static_cast<uint64_t>(n);
  }
  port->writeLen = 0;
  errno = 0;
  fflush(stdout);
  if (failed) port->stats.writeFailures++;
  if (errno != 0) failed = 1;
  return failed ? -1 : 0;
}

int pktWriteChar(PktPort *port, int symbol) {
  acquireWriteSem(port);
  if (symbol == kMarkerStart) port->writeLen = 0;
  if (symbol < 0) {
    append(port, kEscape);
    append(port, static_cast<uint8_t>(-symbol));
  } else if (symbol == kEscape) {
    append(port, kEscape);
    append(port, 0x00);
  } else if (symbol == kBar) {
    append(port, kBar);
    append(port, kEscape);
    append(port, static_cast<uint8_t>(-kMarkerDrop));
  } else {
    append(port, static_cast<uint8_t>(symbol));
  }
  if (symbol == kMarkerEnd) {
    int r = flushFrame(port);
    releaseWriteSem(port);
    return r;
  }
  releaseWriteSem(port);
  return 0;
}

}  // namespace

extern "C" {

PktPort *pktInitPort(int fd) {
  auto *port = static_cast<PktPort *>(calloc(1, sizeof(PktPort)));
  if (port == nullptr) return nullptr;
  port->fd = fd;
  return port;
}

int pktGetFd(PktPort *port) {
  return port->fd;
}

int pktWrite(PktPort *port, int address, int tag, int opcode, const uint8_t *payload, int length) {
  if (length < 0 || length > PKT_MAX_PAYLOAD) return -1;
  uint8_t header[4] = {static_cast<uint8_t>(address), static_cast<uint8_t>(tag),
                       static_cast<uint8_t>(opcode), static_cast<uint8_t>(length)};
  uint8_t sum = 0;
  pktWriteChar(port, kMarkerStart);
  for (uint8_t b : header) {
    sum ^= b;
    pktWriteChar(port, b);
  }
  for (int i = 0; i < length; ++i) {
    sum ^= payload[i];
    pktWriteChar(port, payload[i]);
  }
  pktWriteChar(port, sum);
  if (pktWriteChar(port, kMarkerEnd) < 0) return -1;
  return length;
}

int pktRead(PktPort *port, uint8_t *payload, uint8_t *address, uint8_t *tag, uint8_t *opcode) {
  for (;;) {
    int s;
    do {
      s = pktReadChar(port);
    } while (s == kMarkerDrop);
    if (s == kNothing) return 0;
    if (!port->inPacket) {
      if (s == kMarkerStart) {
        port->inPacket = 1;
        port->packetLen = 0;
        port->packetXor = 0;
        port->packetOverflow = 0;
      } else if (s >= 0) {
        port->stats.rawBytes++;
        *address = 0;
        *opcode = 0;
        payload[0] = static_cast<uint8_t>(s);
        return 1;
      } else {
        port->stats.markersIgnored++;
      }
      continue;
    }
    if (s == kMarkerEnd) {
      port->inPacket = 0;
      int len = port->packet[3];
      if (port->packetLen > 4 && port->packetXor == 0 && len + 5 == port->packetLen) {
        *address = port->packet[0];
        *tag = port->packet[1];
        *opcode = port->packet[2];
        memcpy(payload, port->packet + 4, static_cast<size_t>(len));
        port->stats.packetsAccepted++;
        return len;
      }
      if (port->packetLen < 5) {
        port->stats.refusedShort++;
      } else if (port->packetLen >= PKT_FRAME_CAP && port->packetOverflow) {
        port->stats.refusedOversize++;
      } else if (port->packetXor != 0) {
        port->stats.refusedChecksum++;
      } else {
        port->stats.refusedLength++;
      }
      port->packetLen = 0;
    } else if (s == kMarkerStart) {
      port->packetLen = 0;
      port->packetXor = 0;
      port->packetOverflow = 0;
    } else if (s >= 0) {
      if (port->packetLen < PKT_FRAME_CAP) {
        port->packet[port->packetLen++] = static_cast<uint8_t>(s);
        port->packetXor = static_cast<uint8_t>(port->packetXor ^ s);
      } else {
        port->packetOverflow = 1;
      }
    } else {
      port->stats.markersIgnored++;
    }
  }
}

void pktGetStats(const PktPort *port, PktStats *stats) {
  *stats = port->stats;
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
