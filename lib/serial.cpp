// Serial line setup: raw mode first, speed second, in two attribute writes.
#include "serial.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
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

}  // namespace

extern "C" {

int openRaw(const char *path, int flags) {
  int fd = open(path, flags);
  if (fd == -1) return -1;
  struct termios t;
  // On failure the descriptor is closed: the caller never learns its number.
  if (tcgetattr(fd, &t) < 0) {
    close(fd);
    return -1;
  }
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
  if (tcsetattr(fd, TCSAFLUSH, &t) < 0) {
    close(fd);
    return -1;
  }
  return fd;
}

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
  int fd = openRaw(path, O_RDWR | O_NONBLOCK);
  if (fd < 0) {
    fputs("unable to open port\n", stderr);
    exit(1);
  }
  if (!known || setBaudRate(fd, speed) != 0) {
    fputs("unable to set baud rate on port\n", stderr);
    exit(1);
  }
  return fd;
}

}  // extern "C"
