// The serial line of a peripheral (the camera, the command-byte device) as
// its watcher thread keeps it: open, lost (with the reason said once), and
// reopened on the same path with a growing pause between tries. The system
// calls and the clock go through a LineEnv, so that tests drive a watcher
// on a scripted line with a clock that only moves when they say.
//
// What PeripheralLine guarantees:
// - one "<name> <path> lost: <reason>" line per loss, and no other line
//   about the line until it is back, except one "not reopened" line for
//   each new reason a reopen fails with;
// - while the line is away, the watcher sleeps between tries: 100 ms after
//   the loss, then twice as long after each failed try, at most 2 s;
// - a pseudo-terminal named by its /dev/pts/N path is never reopened (the
//   number goes to the next terminal opened on the machine); the watcher
//   sleeps 2 s at a time instead;
// - the descriptor is used and closed by the watcher's thread alone; the
//   state and counters may be read from any thread (status()).
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <atomic>
#include <mutex>
#include <string>

namespace roverlink {

class LineEnv {
 public:
  virtual ~LineEnv() = default;
  // The first open, at start: the line is set up or the process ends with
  // exit status 1 and the serial setup's messages.
  virtual int openOrExit(const char *path, int baud) = 0;
  // A reopen: the descriptor, or -1 with errno set; prints nothing.
  virtual int reopen(const char *path, int baud) = 0;
  virtual void close(int fd) = 0;
  // As the system calls of the same names: -1 with errno on failure.
  virtual ssize_t read(int fd, void *buf, size_t n) = 0;
  virtual ssize_t write(int fd, const void *buf, size_t n) = 0;
  // The revents of a poll of fd for events that does not wait (0 when
  // nothing is ready or the poll failed).
  virtual short pollNow(int fd, short events) = 0;
  // Monotonic milliseconds, and a pause of us microseconds.
  virtual int64_t nowMs() = 0;
  virtual void sleepUs(unsigned us) = 0;
};

// The real line: serial setup on open, usleep for pauses, CLOCK_MONOTONIC.
LineEnv &systemLineEnv();

// The state of a line as other threads see it.
struct LineStatus {
  enum State { kOff, kUp, kLost } state = kOff;
  std::string reason;     // why it was lost; empty while up
  int64_t changedMs = 0;  // LineEnv::nowMs() of the last change of state
  uint64_t linesLost = 0;
  uint64_t reconnects = 0;
};

class PeripheralLine {
 public:
  // name opens every message: "camera line", "command-byte line".
  PeripheralLine(LineEnv &env, const char *name) : env_(env), name_(name) {}

  // The line is opened at start (LineEnv::openOrExit).
  void open(const char *path, int baud);
  // The watcher's thread only.
  int fd() const { return fd_; }
  bool up() const { return fd_ >= 0; }

  // Polls the line without waiting for events (and always for hang-ups):
  // the revents, or 0 after the line was found hung up (and is now lost).
  short check(short events);
  // The line is dead: says why (once), closes it, and from now on the
  // watcher reconnects. what is "write failed" or "read failed" and err
  // the errno, or err is 0 and what is the whole reason ("hung up").
  void lost(const char *what, int err);
  // While lost: sleeps the current pause, then tries to reopen. True when
  // the line is back (said on standard error with the time it was away).
  bool reconnect();

  LineStatus status() const;
  const std::string &path() const { return path_; }

  // True for the errno of a call that may work when tried again.
  static bool transient(int err);
  // False for a path that names a line which, once dead, is never the same
  // line again (a pseudo-terminal's /dev/pts/N): such a line is not reopened.
  static bool comesBack(const std::string &path);

 private:
  void setState(LineStatus::State s, const std::string &reason);

  LineEnv &env_;
  const char *name_;
  std::string path_;
  int baud_ = 0;
  int fd_ = -1;
  bool reopenable_ = true;
  unsigned pauseMs_ = 0;
  int lastReopenErr_ = 0;
  int64_t lostAtMs_ = 0;
  mutable std::mutex statusLock_;
  LineStatus status_;
};

}  // namespace roverlink
