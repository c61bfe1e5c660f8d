/* Serial line setup for the peripherals: raw mode, speed, non-blocking
 * descriptor. The descriptor belongs to the caller. */
#ifndef ROVERLINK_SERIAL_H
#define ROVERLINK_SERIAL_H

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
 * with exit status 1. */
int openSerialPort(const char *path, int baud);

#ifdef __cplusplus
}
#endif

#endif
