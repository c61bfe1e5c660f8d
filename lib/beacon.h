/* Command-byte link: single command bytes to the device on /dev/ttyS2 at
 * 9600 baud, sent by a background thread (the watcher) about ten times a
 * second. One link per process; the line and the watcher last until the
 * process ends. */
#ifndef ROVERLINK_BEACON_H
#define ROVERLINK_BEACON_H

#ifdef __cplusplus
extern "C" {
#endif

/* Clears the pending command, opens /dev/ttyS2, starts the watcher and
 * returns 0 once the link is ready. Ends the process with exit status 1 when
 * the line cannot be set up or the watcher cannot be started. A second call
 * in one process does nothing and returns 0. */
int startHB(void);

/* startHB on another device path (a robot whose device is elsewhere, or a
 * pseudo-terminal in tests). */
int startHBOn(const char *path);

/* 1 when no command is pending, 0 otherwise. */
int readyHB(void);

/* Stores cmd as the pending command, replacing one still pending; 0
 * withdraws it. Does not wait. */
void setCmd(char cmd);

/* The watcher's body; started by startHB, never returns. */
void *watchHB(void *unused);

/* Bytes of the command buffer from byte 0 up to and including the first
 * 0xFF; 32 (the buffer's size) when it holds none. */
int findCmdLength(void);

#ifdef __cplusplus
}
#endif

#endif
