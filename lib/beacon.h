/* Command-byte link: single command bytes to the device on /dev/ttyS2 at
 * 9600 baud, sent by a background thread (the watcher) about ten times a
 * second. One link per process; the line and the watcher last until the
 * process ends. */
#ifndef ROVERLINK_BEACON_H
#define ROVERLINK_BEACON_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Clears the pending command, opens /dev/ttyS2, starts the watcher and
 * returns 0 once the link is ready. Ends the process with exit status 1 when
 * the line cannot be set up or the watcher cannot be started. A second call
 * in one process does nothing and returns 0.
 *
 * A command that the line does not take is not counted as sent: after its
 * "Sending" line the failure goes to standard error, and the command stays
 * pending (readyHB 0) until it goes out or setCmd(0) withdraws it. A dead
 * line (the adapter pulled, the far end hung up, a write failing with EIO)
 * is said once ("command-byte line /dev/ttyS2 lost: <reason>"), closed and
 * reopened on the same path, 100 ms after the loss and then at growing
 * pauses up to 2 s; once it is back ("... back after <s> s") the pending
 * command goes out. A pseudo-terminal given by its /dev/pts/N name is not
 * reopened: once closed it is gone, and its number goes to the next terminal
 * opened on the machine. */
int startHB(void);

/* startHB on another device path (a robot whose device is elsewhere, or a
 * pseudo-terminal in tests). */
int startHBOn(const char *path);

/* 1 when no command is pending, 0 otherwise. */
int readyHB(void);

/* Sleeps until no command is pending (the watcher wrote it to the line, or
 * it was withdrawn) or timeoutMs milliseconds have passed; a negative
 * timeoutMs waits without limit. Returns 1 when the link is ready, 0 when
 * the time ran out (the command is still pending: setCmd(0) withdraws it).
 * Does not spin. Safe on any thread. */
int waitHB(int timeoutMs);

/* Stores cmd as the pending command, replacing one still pending; 0
 * withdraws it. Does not wait. */
void setCmd(char cmd);

/* The watcher's body; started by startHB, never returns. */
void *watchHB(void *unused);

/* Bytes of the command buffer from byte 0 up to and including the first
 * 0xFF; 32 (the buffer's size) when it holds none. */
int findCmdLength(void);

/* The command-byte line's state, for hosts that show it. */
typedef enum HBLine {
  HB_LINE_OFF = 0,  /* startHB has not opened it yet */
  HB_LINE_UP = 1,   /* open */
  HB_LINE_LOST = 2  /* dead; the watcher is reopening it */
} HBLine;

/* The link's counters and line state. Counters only grow. */
typedef struct HBStats {
  HBLine line;
  char reason[96];       /* why the line was lost ("hung up", "write failed:
                            Input/output error"); "" unless HB_LINE_LOST */
  uint64_t msInState;    /* milliseconds since line last changed */
  uint64_t sent;         /* command bytes the line took */
  uint64_t writesFailed; /* writes that failed (the command stayed pending) */
  uint64_t linesLost;    /* times the line was found dead */
  uint64_t reconnects;   /* times it was reopened */
} HBStats;

/* Fills *stats. Safe on any thread at any time; changes nothing. */
void statsHB(HBStats *stats);

#ifdef __cplusplus
}
#endif

#endif
