/*
 * Carries one serial descriptor through loss and return. open() stores it, check() polls it and
 * passes a dead one to lost(), which closes it and leaves fd_ at -1; after that, each reconnect()
 * call sleeps once and makes at most one try at a new descriptor. The pause and the last reopen
 * error are kept between those calls without a lock, so they belong to one thread. Only status_ is
 * shared: it is changed and copied under statusLock_.
 */
#include "internal/periph_line.h"

#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include "serial.h"

namespace roverlink {

namespace {

// The pause of a line that never comes back, between its idle checks.
constexpr unsigned kLongestPauseMs = 2000;

class SystemLineEnv final : public LineEnv {
 public:
  int openOrExit(const char *path, int baud) override { return openSerialPort(path, baud); }

  // Set up and claimed as at the start, but reported instead of ending the
  // process.
  int reopen(const char *path, int baud) override { return openSerialLine(path, baud, nullptr, 0); }

  void close(int fd) override { ::close(fd); }
  ssize_t read(int fd, void *buf, size_t n) override { return ::read(fd, buf, n); }
  ssize_t write(int fd, const void *buf, size_t n) override { return ::write(fd, buf, n); }

  short pollNow(int fd, short events) override {
    struct pollfd p = {fd, events, 0};
    return poll(&p, 1, 0) > 0 ? p.revents : 0;
  }

  int64_t nowMs() override {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Whole milliseconds, the rest cut off: 12 s and 345678901 ns give 12345.
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
  }

  // usleep, as the watchers' pacing has always been (tests stand in for it).
  void sleepUs(unsigned us) override { usleep(us); }
};

}  // namespace

LineEnv &systemLineEnv() {
  // Never destroyed: the watchers use it until the process is gone.
  static SystemLineEnv *env = new SystemLineEnv;
  return *env;
}

bool PeripheralLine::transient(int err) {
  return err == EAGAIN || err == EWOULDBLOCK || err == EINTR;
}

// State, reason and time change under one lock, so status() cannot copy a new state with an old
// reason.
void PeripheralLine::setState(LineStatus::State s, const std::string &reason) {
  std::lock_guard<std::mutex> hold(statusLock_);
  status_.state = s;
  status_.reason = reason;
  status_.changedMs = env_.nowMs();
  if (s == LineStatus::kLost) ++status_.linesLost;
}

bool PeripheralLine::comesBack(const std::string &path) {
  return serialLineComesBack(path.c_str()) != 0;
}

void PeripheralLine::open(const char *path, int baud) {
  path_ = path;
  baud_ = baud;
  reopenable_ = comesBack(path_);
  // openOrExit() does not return on failure, so the state goes to kUp without a test of fd_.
  fd_ = env_.openOrExit(path, baud);
  setState(LineStatus::kUp, "");
}

short PeripheralLine::check(short events) {
  short revents = env_.pollNow(fd_, events);
  // poll() sets these three bits even when they are not in events, so check(0) still notices a
  // dead line.
  if ((revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
    lost((revents & POLLNVAL) != 0 ? "descriptor closed" : "hung up", 0);
    return 0;
  }
  return revents;
}

void PeripheralLine::lost(const char *what, int err) {
  std::string reason = what;
  if (err != 0) reason = reason + ": " + strerror(err);
  // One write, so that the line is not torn by other threads' output.
  std::string line = std::string(name_) + " " + path_ + " lost: " + reason +
                     (reopenable_ ? "" : " (a pseudo-terminal does not come back: not reopened)") +
                     "\n";
  fwrite(line.data(), 1, line.size(), stderr);
  env_.close(fd_);
  fd_ = -1;
  // Each loss starts afresh: the shortest pause again, and error 0, which no failed reopen
  // matches, so the first failure is reported even if the previous outage ended on the same one.
  pauseMs_ = serialReopenPauseMs(0);
  lastReopenErr_ = 0;
  lostAtMs_ = env_.nowMs();
  setState(LineStatus::kLost, reason);
}

bool PeripheralLine::reconnect() {
  if (!reopenable_) {
    env_.sleepUs(kLongestPauseMs * 1000u);
    return false;
  }
  env_.sleepUs(pauseMs_ * 1000u);
  int fd = env_.reopen(path_.c_str(), baud_);
  if (fd < 0) {
    // Copied at once, since building and writing the message may change errno.
    int err = errno;
    // A repeated error stays quiet: ENOENT, ENOENT, EACCES prints two lines.
    if (err != lastReopenErr_) {
      std::string line =
          std::string(name_) + " " + path_ + " not reopened: " + strerror(err) + "; trying again\n";
      fwrite(line.data(), 1, line.size(), stderr);
      lastReopenErr_ = err;
    }
    pauseMs_ = serialReopenPauseMs(pauseMs_);
    return false;
  }
  fd_ = fd;
  char line[256];
  double away = static_cast<double>(env_.nowMs() - lostAtMs_) / 1000.0;
  int n = snprintf(line, sizeof line, "%s %s back after %.1f s\n", name_, path_.c_str(), away);
  // snprintf returns the uncut length: for n = 300 the array holds 255 characters and the
  // terminator, so 255 are written.
  if (n > 0) fwrite(line, 1, std::min(static_cast<size_t>(n), sizeof line - 1), stderr);
  {
    // This block must end before setState(), which takes the same lock; std::mutex is not
    // recursive, and holding it across that call would deadlock.
    std::lock_guard<std::mutex> hold(statusLock_);
    ++status_.reconnects;
  }
  setState(LineStatus::kUp, "");
  return true;
}

LineStatus PeripheralLine::status() const {
  std::lock_guard<std::mutex> hold(statusLock_);
  return status_;
}

}  // namespace roverlink
