/* Serial line setup for the peripherals: raw mode, speed, non-blocking
 * descriptor. The descriptor belongs to the caller. The lines opened by
 * openSerialPort and openSerialLine never become the controlling terminal,
 * are closed on exec and are claimed with an exclusive flock for as long as
 * the descriptor is open: a second opener of the same line is refused. */
#ifndef ROVERLINK_SERIAL_H
#define ROVERLINK_SERIAL_H

#include <stddef.h>
#include <termios.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Opens path with flags (passed to open unchanged) and puts the line in raw
 * mode, applied with TCSAFLUSH. Returns the descriptor, or -1 when the path
 * cannot be opened or its attributes cannot be read or applied. Prints
 * nothing. */
int openRaw(const char *path, int flags);

/* Sets output then input speed to the termios constant speed and applies it
 * at once. Returns 0, or 1 after printing the failure on standard error. */
int setBaudRate(int fd, speed_t speed);

/* Opens path read-write and non-blocking in raw mode at baud bits per second
 * (any rate termios has a constant for) and returns the descriptor. On
 * failure prints "unable to open port" or, after setBaudRate's own line,
 * "unable to set baud rate on port" on standard error and ends the process
 * with exit status 1. When another descriptor holds the line's claim,
 * "unable to open port" follows a line "<path>: in use by another program". */
int openSerialPort(const char *path, int baud);

/* Opens and sets up path as openSerialPort does, but prints nothing and never
 * exits: returns the descriptor, or -1 with errno set (EBUSY when another
 * descriptor holds the line's claim) and, when why is not NULL, a one-line
 * message naming the path and the reason written to why (at most whyLen
 * bytes, terminated). */
int openSerialLine(const char *path, int baud, char *why, size_t whyLen);

/* A lost line and its return, as every client of a line keeps it: */

/* 1 when a line lost at path can come back as the same line; 0 for a
 * pseudo-terminal named by its /dev/pts/N path (once its far end is gone
 * it is gone, and the number goes to the next terminal opened on the
 * machine, which must not get this line's bytes). A link to one is 1. */
int serialLineComesBack(const char *path);

/* The pause before the next try to reopen a lost line: 100 ms before the
 * first (lastPauseMs 0), then twice the last pause, at most 2000 ms. */
unsigned serialReopenPauseMs(unsigned lastPauseMs);

#ifdef __cplusplus
}
#endif

#endif
