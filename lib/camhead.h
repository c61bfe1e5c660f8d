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
 * cannot be started. */
int startPTZ(void);

/* startPTZ on another device path. */
int startPTZOn(const char *path);

/* 1 when the command slot is empty, else 0. */
int readyPTZ(void);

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

/* 1 when the last decoded position equals the targets of setPanTilt. */
int donePTZ(void);

/* panTilt[0] = 2 * pan position, panTilt[1] = 2 * tilt position, in
 * thousandths of a radian in the camera's own frame. */
void getPTZ(int *panTilt);

#ifdef __cplusplus
}
#endif

#endif
