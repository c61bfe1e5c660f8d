// Serial line setup: raw mode first, speed second, in two attribute writes.
// The lines the library opens itself are claimed: opened without becoming
// the controlling terminal, closed on exec, and locked with flock so that a
// second program opening the same line is refused instead of sharing it.
#include "serial.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <unistd.h>

namespace {

// Every rate termios has a constant for; anything else cannot be set.
struct Rate {
  int baud;
  speed_t speed;
};
constexpr Rate kRates[] = {
    {50, B50},           {75, B75},           {110, B110},         {134, B134},
    {150, B150},         {200, B200},         {300, B300},         {600, B600},
    {1200, B1200},       {1800, B1800},       {2400, B2400},       {4800, B4800},
    {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},
    {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000},
    {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
    {3500000, B3500000}, {4000000, B4000000},
};

bool speedFor(int baud, speed_t *speed) {
  for (const Rate &r : kRates) {
    if (r.baud == baud) {
      *speed = r.speed;
      return true;
    }
  }
  return false;
}

// How the library opens a line of its own: read-write, non-blocking, never
// as the process's controlling terminal (a hang-up would send it SIGHUP),
// and not inherited by programs it runs.
constexpr int kLineFlags = O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

// Puts an open line in raw mode. false (errno set) when its attributes cannot
// be read or applied.
bool rawMode(int fd);

// Closes fd keeping errno.
int closeFailed(int fd) {
  int err = errno;
  close(fd);
  errno = err;
  return -1;
}

// Opens path with flags and claims it: an exclusive flock, held as long as
// the descriptor (or a duplicate of it) is open, released when the process
// ends. An flock is kept by every holder, root included, and never outlives
// its holder; the terminal's own exclusive mode (TIOCEXCL) is not used,
// since on a pseudo-terminal it outlives the descriptor and would refuse the
// same process's reopening of the line. -1 with errno EBUSY and *busy set
// when another open descriptor holds the claim; -1 with open's errno when
// the path cannot be opened.
int openClaimed(const char *path, int flags, bool *busy) {
  *busy = false;
  int fd = open(path, flags);
  if (fd == -1) return -1;
  if (flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
    *busy = true;
    close(fd);
    errno = EBUSY;
    return -1;
  }
  return fd;
}

// Writes "path: text" into why (whyLen bytes) when why is not null.
void explain(char *why, size_t whyLen, const char *path, const char *fmt, ...) {
  if (why == nullptr || whyLen == 0) return;
  int n = snprintf(why, whyLen, "%s: ", path);
  if (n < 0 || static_cast<size_t>(n) >= whyLen) return;
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(why + n, whyLen - static_cast<size_t>(n), fmt, ap);
  va_end(ap);
}

}  // namespace

extern "C" {

int openRaw(const char *path, int flags) {
  int fd = open(path, flags);
  if (fd == -1) return -1;
  // On failure the descriptor is closed: the caller never learns its number.
  if (!rawMode(fd)) return closeFailed(fd);
  return fd;
}

}  // extern "C"

namespace {

bool rawMode(int fd) {
  struct termios t;
  if (tcgetattr(fd, &t) < 0) return false;
  t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  t.c_lflag &= ~static_cast<tcflag_t>(ICANON);
  t.c_lflag &= ~static_cast<tcflag_t>(IEXTEN);
  t.c_lflag &= ~static_cast<tcflag_t>(ISIG);
  t.c_iflag &= ~static_cast<tcflag_t>(BRKINT);
  t.c_iflag &= ~static_cast<tcflag_t>(ICRNL);
  t.c_iflag &= ~static_cast<tcflag_t>(INPCK);
  t.c_iflag &= ~static_cast<tcflag_t>(ISTRIP);
  t.c_iflag &= ~static_cast<tcflag_t>(IXON);
  t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
  t.c_cflag |= CS8;
  t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  t.c_cc[VTIME] = 0;
  t.c_cc[VMIN] = 0;
  return tcsetattr(fd, TCSAFLUSH, &t) >= 0;
}

}  // namespace

extern "C" {

int setBaudRate(int fd, speed_t speed) {
  struct termios t;
  if (tcgetattr(fd, &t) != 0) {
    perror("tcgetattr()");
    return 1;
  }
  if (cfsetospeed(&t, speed) != 0) {
    int err = errno;  // the text printed is that of the failed call
    fprintf(stderr, "cfsetospeed(%ld): ", static_cast<long>(speed));
    errno = err;
    perror("");
    return 1;
  }
  if (cfsetispeed(&t, speed) != 0) {
    int err = errno;  // the text printed is that of the failed call
    fprintf(stderr, "cfsetispeed(%ld): ", static_cast<long>(speed));
    errno = err;
    perror("");
    return 1;
  }
  if (tcsetattr(fd, TCSANOW, &t) != 0) {
    perror("tcsetattr()");
    return 1;
  }
  return 0;
}

int openSerialPort(const char *path, int baud) {
  speed_t speed = B0;
  bool known = speedFor(baud, &speed);
  bool busy = false;
  int fd = openClaimed(path, kLineFlags, &busy);
  if (fd >= 0 && !rawMode(fd)) fd = closeFailed(fd);
  if (fd < 0) {
    if (busy) fprintf(stderr, "%s: in use by another program\n", path);
    fputs("unable to open port\n", stderr);
    exit(1);
  }
  if (!known || setBaudRate(fd, speed) != 0) {
    fputs("unable to set baud rate on port\n", stderr);
    exit(1);
  }
  return fd;
}

int openSerialLine(const char *path, int baud, char *why, size_t whyLen) {
  if (why != nullptr && whyLen > 0) why[0] = '\0';
  speed_t speed = B0;
  if (!speedFor(baud, &speed)) {
    explain(why, whyLen, path, "no speed constant for %d baud", baud);
    errno = EINVAL;
    return -1;
  }
  bool busy = false;
  int fd = openClaimed(path, kLineFlags, &busy);
  if (fd < 0) {
    int err = errno;
    if (busy) {
      explain(why, whyLen, path, "in use by another program");
    } else {
      explain(why, whyLen, path, "%s", strerror(err));
    }
    errno = err;
    return -1;
  }
  struct termios t;
  if (!rawMode(fd) || tcgetattr(fd, &t) != 0 || cfsetospeed(&t, speed) != 0 ||
      cfsetispeed(&t, speed) != 0 || tcsetattr(fd, TCSANOW, &t) != 0) {
    int err = errno;
    if (err == ENOTTY) {
      explain(why, whyLen, path, "not a serial line (%s)", strerror(err));
    } else {
      explain(why, whyLen, path, "cannot set up the line: %s", strerror(err));
    }
    return closeFailed(fd);
  }
  return fd;
}

// A pseudo-terminal whose far end has closed is gone for good, and its
// number goes to the next terminal opened on the machine: reopening the
// name would write this line's bytes into a stranger's terminal. A link to
// one (re-pointed by whoever made it) is reopened.
int serialLineComesBack(const char *path) {
  return path != nullptr && strncmp(path, "/dev/pts/", 9) != 0;
}

unsigned serialReopenPauseMs(unsigned lastPauseMs) {
  constexpr unsigned kFirstPauseMs = 100;
  constexpr unsigned kLongestPauseMs = 2000;
  if (lastPauseMs == 0) return kFirstPauseMs;
  return lastPauseMs >= kLongestPauseMs / 2 ? kLongestPauseMs : lastPauseMs * 2;
}

}  // extern "C"
