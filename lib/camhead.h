/* Pan-tilt camera client on /dev/ttyS3 at 9600 baud. Callers queue one
 * command frame at a time in a one-frame slot; a background thread (the
 * watcher) sends it, or a position query when the slot is empty, reads the
 * camera's reply and keeps the decoded position. One camera per process; all
 * functions are safe to call from any thread after startPTZ. */
#ifndef ROVERLINK_CAMHEAD_H
#define ROVERLINK_CAMHEAD_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Opens /dev/ttyS3, starts the watcher, initialises the camera and returns 0
 * once the watcher has taken the second initialisation frame. Ends the
 * process with exit status 1 when the line cannot be set up or the watcher
 * cannot be started. A second call in one process (of startPTZ or
 * startPTZOn, on any path) does nothing and returns 0, once the first has
 * returned.
 *
 * When the line dies (the camera's adapter is pulled, the far end hangs up,
 * a read or write fails), the watcher says so once on standard error
 * ("camera line /dev/ttyS3 lost: <reason>"), closes it and reopens the same
 * path, 100 ms after the loss and then at growing pauses up to 2 s; once it
 * is back ("camera line /dev/ttyS3 back after <s> s") it sends the two
 * initialisation frames again and goes on polling. A frame that was taken
 * but did not reach the line waits in the slot meanwhile. When the line
 * dies during the start, startPTZ returns 0 at once and the watcher sets
 * the camera up when the line is back. A pseudo-terminal
 * given by its /dev/pts/N name is not reopened: once closed it is gone, and
 * its number goes to the next terminal opened on the machine. */
int startPTZ(void);

/* startPTZ on another device path. */
int startPTZOn(const char *path);

/* 1 when the command slot is empty, else 0. */
int readyPTZ(void);

/* Sleeps until the command slot is empty (the watcher has taken the frame)
 * or timeoutMs milliseconds have passed; a negative timeoutMs waits without
 * limit. Returns 1 when the slot is empty, 0 when the time ran out. Does not
 * spin: the caller's thread sleeps until the watcher wakes it. Safe on any
 * thread, before and after startPTZ. */
int waitPTZ(int timeoutMs);

/* Queues the home frame; does not wait. */
void homePTZ(void);

/* Records the targets and queues a pan-tilt frame; angles in thousandths of
 * a radian. Does not wait. */
void setPanTilt(int16_t pan, int16_t tilt);

/* Queues the two initialisation frames, waiting until each is taken. */
void initPTZ(void);

/* Does nothing: the client does not drive the zoom. */
void setZoom(void);

/* Writes "hexPrint:  " and " %02X" for each byte up to and including the
 * first endByte (at most 256 bytes), then a newline, to standard error. */
void hexPrint(const uint8_t *bytes, uint8_t endByte);

/* The watcher's body; started by startPTZ, never returns. */
void *watchPTZ(void *unused);

/* 1 when a position has arrived since the start (or since the line came
 * back; while it is lost, 0) and the last decoded position equals the
 * targets of setPanTilt; else 0. */
int donePTZ(void);

/* panTilt[0] = 2 * pan position, panTilt[1] = 2 * tilt position, in
 * thousandths of a radian in the camera's own frame. */
void getPTZ(int *panTilt);

/* The camera's own frame and setPanTilt's angles, both in thousandths of a
 * radian: the camera counts pan the other way round and tilt from level,
 * which is setPanTilt's tilt PTZ_TILT_LEVEL. */
#define PTZ_TILT_LEVEL 1571

/* setPanTilt's pan and tilt of a position in the camera's frame (as getPTZ
 * gives it). */
void ptzAnglesOf(const int cameraPanTilt[2], int anglesPanTilt[2]);

/* The position in the camera's frame that setPanTilt's angles aim at, as
 * the frame sent carries it before the camera's limits (pan taken round to
 * within half a turn, both halved to camera units and doubled back). The
 * inverse of ptzAnglesOf for the positions a camera reports. */
void ptzCameraOf(const int anglesPanTilt[2], int cameraPanTilt[2]);

/* The camera's reach in its own frame, in thousandths of a radian as getPTZ
 * gives positions: a pan-tilt frame carries its targets clamped to these. */
typedef struct PTZReach {
  int panMin, panMax;   /* pan, the camera's way round */
  int tiltMin, tiltMax; /* tilt from level; up is positive */
} PTZReach;

/* Fills *reach with the camera's reach. Safe on any thread at any time. */
void ptzReachOf(PTZReach *reach);

/* The camera line's state, for hosts that show it. */
typedef enum PTZLine {
  PTZ_LINE_OFF = 0,  /* startPTZ has not opened it yet */
  PTZ_LINE_UP = 1,   /* open */
  PTZ_LINE_LOST = 2  /* dead; the watcher is reopening it */
} PTZLine;

/* The camera client's counters and line state. Counters only grow. */
typedef struct PTZStats {
  PTZLine line;
  char reason[96];         /* why the line was lost ("hung up", "write failed:
                              Input/output error"); "" unless PTZ_LINE_LOST */
  uint64_t msInState;      /* milliseconds since line last changed */
  uint64_t framesSent;     /* frames (commands and queries) the line took whole */
  uint64_t writesFailed;   /* writes that failed or were short */
  uint64_t readsFailed;    /* reads that failed (EAGAIN and EINTR aside) */
  uint64_t positions;      /* position replies decoded */
  uint64_t errorReplies;   /* replies with an error status */
  uint64_t missingReplies; /* cycles without a complete reply in time */
  uint64_t linesLost;      /* times the line was found dead */
  uint64_t reconnects;     /* times it was reopened */
  int havePosition;        /* 1 once a position arrived since the start or
                              the line's return */
} PTZStats;

/* Fills *stats. Safe on any thread at any time; changes nothing. */
void statsPTZ(PTZStats *stats);

#ifdef __cplusplus
}
#endif

#endif
