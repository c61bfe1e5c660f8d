/*
 * Makes a raw pseudo-terminal pair and gives helpers for timed reads and complete writes on
 * nonblocking descriptors. The constructor keeps a slave descriptor of its own open until
 * releaseSlave() or the destructor, and meanwhile the master does not fail with EIO for want of an
 * open slave. The helpers keep no state and wait with poll().
 */
#include "pty.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <stdexcept>

namespace sim {

Pty::Pty() {
  master_ = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (master_ < 0) throw std::runtime_error("posix_openpt failed");
  char name[128];
  if (grantpt(master_) != 0 || unlockpt(master_) != 0 ||
      ptsname_r(master_, name, sizeof name) != 0) {
    // The destructor does not run when a constructor throws, so the master is closed by hand.
    close(master_);
    throw std::runtime_error("cannot set up the pseudo-terminal");
  }
  slavePath_ = name;
  heldSlave_ = open(name, O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (heldSlave_ < 0) {
    close(master_);
    throw std::runtime_error("cannot open the pseudo-terminal's slave");
  }
  struct termios t;
  if (tcgetattr(heldSlave_, &t) == 0) {
    // Without raw mode the terminal would echo what is written to the master back to it and
    // translate line ends.
    cfmakeraw(&t);
    tcsetattr(heldSlave_, TCSANOW, &t);
  }
}

Pty::~Pty() {
  releaseSlave();
  if (master_ >= 0) close(master_);
}

void Pty::releaseSlave() {
  if (heldSlave_ >= 0) close(heldSlave_);
  // Makes a second call, such as the destructor's, do nothing.
  heldSlave_ = -1;
}

namespace {
long long nowMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}
}  // namespace

// Returns what came before the timeout, perhaps nothing. It can exceed want, as each read takes up
// to 512 bytes: with want 6 and 14 waiting, all 14 return.
std::string readFor(int fd, int timeoutMs, size_t want) {
  std::string out;
  long long end = nowMs() + timeoutMs;
  while (out.size() < want) {
    long long left = end - nowMs();
    if (left <= 0) break;
    struct pollfd p = {fd, POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    char buf[512];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
      // A pty master reports EIO while no slave is open; wait and retry.
      struct timespec pause = {0, 5 * 1000 * 1000};
      nanosleep(&pause, nullptr);
    }
  }
  return out;
}

bool writeAll(int fd, const void *data, size_t len) {
  const char *p = static_cast<const char *>(data);
  while (len > 0) {
    ssize_t n = write(fd, p, len);
    if (n > 0) {
      p += n;
      len -= static_cast<size_t>(n);
      continue;
    }
    // A full line is no failure: the loop waits up to 100 ms for room and tries again, with no
    // limit on the total time.
    if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
    struct pollfd pf = {fd, POLLOUT, 0};
    poll(&pf, 1, 100);
  }
  return true;
}

}  // namespace sim
