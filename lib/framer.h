/* Packet link to the robot's base controller.
 *
 * A controller packet travels as one frame: start marker (0x1b 0x02),
 * address, tag, opcode, length, payload, checksum (XOR of the five fields
 * before it), end marker (0x1b 0x03). Bytes 0x1b and 0x7c inside the frame
 * are escaped. The host opens the line, makes a PktPort with pktInitPort,
 * sends with pktWrite and polls for packets with pktRead.
 *
 * One thread may call pktRead while another calls pktWrite on the same
 * port; two writers or two readers on one port must not run at once.
 * The payload codec (pktAdd..., pktGet...) packs and unpacks big-endian
 * fields at a cursor that the caller owns; it checks no bounds. */
#ifndef ROVERLINK_FRAMER_H
#define ROVERLINK_FRAMER_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Largest payload of one packet. */
#define PKT_MAX_PAYLOAD 255
/* Decoded bytes of a frame the receiver keeps; bytes past this are dropped. */
#define PKT_FRAME_CAP 300
/* Raw bytes taken from the descriptor by one read. */
#define PKT_READ_CHUNK 299
/* Worst case of an encoded frame: two markers, and 260 bytes (header,
 * 255 payload bytes, checksum) that may all be 0x7c, three line bytes each. */
#define PKT_WRITE_CAP (2 + 3 * (4 + PKT_MAX_PAYLOAD + 1) + 2)

/* Cumulative counters of one port, for hosts that want to see what the
 * line carried and what the link threw away. */
typedef struct PktStats {
  uint64_t bytesRead;       /* raw bytes taken from the descriptor */
  uint64_t bytesWritten;    /* line bytes the descriptor accepted */
  uint64_t packetsAccepted; /* frames that passed validation */
  uint64_t rawBytes;        /* data bytes between frames, delivered as raw messages */
  uint64_t refusedShort;    /* frames of fewer than 5 decoded bytes */
  uint64_t refusedChecksum; /* frames whose XOR was not 0 */
  uint64_t refusedLength;   /* frames whose length byte did not match their size */
  uint64_t refusedOversize; /* frames of more than 300 decoded bytes */
  uint64_t markersIgnored;  /* markers other than start, end and 1; end markers outside a frame */
  uint64_t writeFailures;   /* frames that could not be written whole */
  /* line health: a dead line is told from a quiet one by these */
  uint64_t endOfFile;       /* reads that returned 0 (the far end hung up) */
  uint64_t readErrors;      /* reads that failed with anything but EAGAIN/EINTR */
  uint64_t hangups;         /* polls that returned POLLHUP, POLLERR or POLLNVAL */
  uint64_t writeTimeouts;   /* frames dropped because the line took nothing in time */
  uint64_t flushFailures;   /* flushes of standard output that failed or were skipped */
} PktStats;

/* One counter of PktStats: its name (the field's) and where it sits, so
 * that printers and JSON views walk the counters instead of naming them. */
typedef struct PktCounterInfo {
  const char *name;  /* "bytesRead", ... */
  size_t offset;     /* offsetof(PktStats, <name>) */
} PktCounterInfo;

/* Every counter of PktStats in field order; *count is set to how many. */
const PktCounterInfo *pktCounters(int *count);

/* The value of counter in stats. */
uint64_t pktCounterValue(const PktStats *stats, const PktCounterInfo *counter);

/* The link record of one controller line. The host owns it; it comes from
 * malloc in pktInitPort and is released with free(). */
typedef struct PktPort {
  int fd;
  /* receiver */
  uint8_t lastByte;
  int inPacket;
  int chunkLen;
  int chunkPos;
  uint8_t chunk[300];
  uint8_t packetXor;
  int packetLen;
  uint8_t packet[PKT_FRAME_CAP];
  int packetOverflow; /* 1 once a decoded byte past PKT_FRAME_CAP was dropped */
  /* sender */
  int writeLen;
  uint8_t writeBuf[PKT_WRITE_CAP];
  PktStats stats;
  /* line health, read with pktLineState: a PktLineState in the low two
   * bits, the errno of the failure above them */
  int lineHealth;
  int writeTimeoutMs; /* set with pktSetWriteTimeout; -1: no bound */
  int writeCut;       /* 1 when the last frame stopped inside an escape pair */
} PktPort;

/* A new record for descriptor fd, or NULL when memory is exhausted. */
PktPort *pktInitPort(int fd);

/* The descriptor the record was made with. */
int pktGetFd(PktPort *port);

/* Frames and writes one packet. address, tag and opcode are taken as their
 * low 8 bits; payload must reach length bytes. Waits until the line takes
 * the whole frame (or the bound of pktSetWriteTimeout passes), going on
 * after short writes, EAGAIN and EINTR; then flushes standard output when
 * that cannot block. Returns length (0 to 255) once the frame is on the
 * line, or -1 when length is out of range (nothing sent) or the frame could
 * not be written whole (errno tells why: ETIMEDOUT past the bound). A flush
 * of standard output that fails, or is skipped because another thread holds
 * the stream or it would block, counts in flushFailures and changes nothing
 * else. */
int pktWrite(PktPort *port, int address, int tag, int opcode, const uint8_t *payload, int length);

/* The line bytes pktWrite sends for one packet (start marker, escaped
 * header, payload and checksum, end marker), written to dst, which must
 * hold PKT_WRITE_CAP bytes; address, tag and opcode are taken as their low
 * 8 bits. Returns the number of bytes, or -1 when length is outside 0 to
 * 255 (dst is then left alone). Touches no port: a recorder or a test
 * frames packets with it. */
int pktEncodeFrame(uint8_t *dst, int address, int tag, int opcode, const uint8_t *payload,
                   int length);

/* Polls the line without waiting and decodes what has arrived. Returns the
 * payload length of a complete packet (address, tag, opcode and payload
 * written; payload must hold 255 bytes); 1 for a raw byte that came between
 * frames (address and opcode 0, the byte in payload[0], tag untouched); 0
 * when no complete packet is there yet, and also for a packet whose payload
 * is empty. Partial frames are kept across calls. */
int pktRead(PktPort *port, uint8_t *payload, uint8_t *address, uint8_t *tag, uint8_t *opcode);

/* Copies the port's counters into *stats. Prints nothing, changes nothing;
 * may run on any thread while the port is read and written. */
void pktGetStats(const PktPort *port, PktStats *stats);

/* What one pktReadEvent call found, in wire order. */
typedef enum PktEventKind {
  PKT_EVENT_NOTHING = 0, /* no complete frame yet (or the line is down: see pktLineState) */
  PKT_EVENT_PACKET = 1,  /* a packet; its payload may be empty */
  PKT_EVENT_RAW = 2,     /* one data byte between frames, in payload[0] */
  PKT_EVENT_REFUSED = 3  /* a frame thrown away; refusal says why */
} PktEventKind;

typedef enum PktRefusal {
  PKT_REFUSED_NONE = 0,
  PKT_REFUSED_SHORT = 1,    /* fewer than 5 decoded bytes */
  PKT_REFUSED_CHECKSUM = 2, /* XOR not 0 */
  PKT_REFUSED_LENGTH = 3,   /* length byte does not match the size */
  PKT_REFUSED_OVERSIZE = 4  /* more than 300 decoded bytes */
} PktRefusal;

/* A refusal's name: "none", "short", "checksum", "length", "oversize"
 * ("?" when out of range). */
const char *pktRefusalName(PktRefusal refusal);

typedef struct PktEvent {
  PktEventKind kind;
  PktRefusal refusal; /* PKT_EVENT_REFUSED only */
  uint8_t address;    /* PKT_EVENT_PACKET only */
  uint8_t tag;
  uint8_t opcode;
  int length;         /* payload bytes: packet length, 1 for a raw byte, else 0 */
} PktEvent;

/* Like pktRead, but says exactly what happened: returns ev->kind and fills
 * *ev; payload (255 bytes) gets a packet's payload or the raw byte. Each
 * refused frame is its own event, in the order the frames were on the
 * line. The counters move exactly as with pktRead. */
int pktReadEvent(PktPort *port, uint8_t *payload, PktEvent *ev);

/* Health of the line as the last read or write saw it. Bytes that arrived
 * before a hang-up are still delivered by the reads that follow: read until
 * PKT_EVENT_NOTHING before giving the line up. */
typedef enum PktLineState {
  PKT_LINE_OK = 0,     /* open, or nothing has gone wrong yet */
  PKT_LINE_HUNGUP = 1, /* end of file or POLLHUP: the far end is gone */
  PKT_LINE_ERROR = 2,  /* a read or write failed (EIO, EBADF, ...) */
  PKT_LINE_CLOSED = 3  /* POLLNVAL: the descriptor is not open */
} PktLineState;

/* The line's state and, through errnoOut when not NULL, the errno of the
 * failure that set it (0 for end of file, and for a hang-up seen by the poll
 * until a read fails after it: then that read's errno, such as EIO). The
 * first state other than PKT_LINE_OK stays until pktResetLine; a write that
 * runs out of its bound leaves the state alone (a stalled line is not a
 * dead one). May be called from any thread. */
PktLineState pktLineState(const PktPort *port, int *errnoOut);

/* Points the port at a new descriptor (a reopened line): the partial frame
 * is dropped (counted in refusedShort when it had bytes), the line state
 * goes back to PKT_LINE_OK, the counters keep counting. Call it while no
 * pktRead, pktReadEvent or pktWrite runs on the port. */
void pktResetLine(PktPort *port, int fd);

/* How long pktWrite may wait for the line to take a frame, in
 * milliseconds; -1 (the default) waits until it does. Past it pktWrite
 * returns -1 with errno ETIMEDOUT and the frame counts in writeTimeouts
 * and writeFailures; the part of the frame already sent stays on the line
 * (the receiver throws it away at the next start marker). So that no single
 * write can outlast the bound, a bound makes the port's descriptor
 * non-blocking (here and in pktResetLine). */
void pktSetWriteTimeout(PktPort *port, int timeoutMs);

/* Hooks for hosts that bracket their reads; they do nothing. */
void pktAcquireReadSem(void);
void pktReleaseReadSem(void);

/* Payload codec: each call stores or reads at buf[*cursor] and advances
 * *cursor by the field's width. Multi-byte fields are big-endian. */
void pktAddChar(uint8_t *buf, int *cursor, uint8_t value);
void pktAddShort(uint8_t *buf, int *cursor, uint16_t value);
void pktAddLong(uint8_t *buf, int *cursor, int32_t value);
void pktAdd(uint8_t *buf, int *cursor, const uint8_t *src, int count);
uint8_t pktGetChar(const uint8_t *buf, int *cursor);
uint16_t pktGetShort(const uint8_t *buf, int *cursor);
int32_t pktGetLong(const uint8_t *buf, int *cursor);
void pktGet(const uint8_t *buf, int *cursor, uint8_t *dst, int count);

#ifdef __cplusplus
}
#endif

#endif
