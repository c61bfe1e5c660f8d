// A scripted peripheral line and clock for the watchers' logic, in process
// and without real sleeps: the clock moves only by the watcher's own pauses
// (and by what a test adds), every pause is recorded, the line is a device
// that can die, vanish, come back, refuse or stall writes, and answer what
// is written to it through a responder the test sets.
#pragma once

#include <errno.h>
#include <poll.h>

#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/periph_line.h"

namespace testsupport {

class FakeLine final : public roverlink::LineEnv {
 public:
  // What a write does: kTake takes the bytes; kShort takes one byte less
  // than asked (at least none); any other value fails with it as errno.
  static constexpr int kTake = 0;
  static constexpr int kShort = -1;

  // Called (with the line's lock held: only use the methods ending in
  // Locked) with every write the device took whole.
  using Responder = std::function<void(FakeLine &, const std::string &bytes)>;

  explicit FakeLine(std::string path = "/dev/fake") : path_(std::move(path)) {}

  // --- the script ---
  void setResponder(Responder r) {
    std::lock_guard<std::mutex> hold(lock_);
    responder_ = std::move(r);
  }
  // Results of the next writes, one each, before the standing behaviour.
  void queueWrites(const std::vector<int> &results) {
    std::lock_guard<std::mutex> hold(lock_);
    writes_.insert(writes_.end(), results.begin(), results.end());
  }
  // Errno of the next reads, one each (0: read normally).
  void queueReadErrors(const std::vector<int> &errs) {
    std::lock_guard<std::mutex> hold(lock_);
    readErrors_.insert(readErrors_.end(), errs.begin(), errs.end());
  }
  // The far end hangs up: polls show POLLHUP, reads give end of file, writes
  // EIO, until the watcher reopens.
  void hangUp() {
    std::lock_guard<std::mutex> hold(lock_);
    dead_ = true;
  }
  // The line is readable but reads give end of file, without POLLHUP.
  void endOfFile() {
    std::lock_guard<std::mutex> hold(lock_);
    eof_ = true;
  }
  void hangUpLocked() { dead_ = true; }
  // The errno a reopen of the path fails with (ENOENT: the adapter is
  // unplugged); 0 lets it succeed.
  void setReopenError(int err) {
    std::lock_guard<std::mutex> hold(lock_);
    reopenError_ = err;
  }
  // fn runs once the clock reaches atMs (checked at each pause).
  void at(int64_t atMs, std::function<void(FakeLine &)> fn) {
    std::lock_guard<std::mutex> hold(lock_);
    timed_.push_back({atMs, std::move(fn)});
  }
  // Each pause also sleeps 1/divisor of its length for real (0: not at
  // all), for tests whose watcher runs on a thread of its own.
  void setRealPauseDivisor(unsigned d) {
    std::lock_guard<std::mutex> hold(lock_);
    divisor_ = d;
  }
  void advanceMs(int64_t ms) {
    std::lock_guard<std::mutex> hold(lock_);
    nowUs_ += ms * 1000;
  }
  // Bytes for the watcher to read (one read takes at most one chunk).
  void pushLocked(const std::string &bytes) { incoming_.push_back(bytes); }
  void push(const std::string &bytes) {
    std::lock_guard<std::mutex> hold(lock_);
    pushLocked(bytes);
  }

  // --- what happened ---
  // Whole writes per connection: [0] before the first reopen, [1] after it...
  std::vector<std::vector<std::string>> written() const {
    std::lock_guard<std::mutex> hold(lock_);
    return written_;
  }
  std::vector<std::string> writtenSince(size_t connection) const {
    std::lock_guard<std::mutex> hold(lock_);
    std::vector<std::string> out;
    for (size_t c = connection; c < written_.size(); ++c)
      out.insert(out.end(), written_[c].begin(), written_[c].end());
    return out;
  }
  std::vector<unsigned> pauses() const {
    std::lock_guard<std::mutex> hold(lock_);
    return pauses_;
  }
  std::vector<std::thread::id> pausers() const {
    std::lock_guard<std::mutex> hold(lock_);
    return pausers_;
  }
  int firstOpens() const {
    std::lock_guard<std::mutex> hold(lock_);
    return firstOpens_;
  }
  int reopenTries() const {
    std::lock_guard<std::mutex> hold(lock_);
    return reopenTries_;
  }
  int openDescriptors() const {
    std::lock_guard<std::mutex> hold(lock_);
    return open_;
  }
  int64_t now() {
    std::lock_guard<std::mutex> hold(lock_);
    return nowUs_ / 1000;
  }

  // --- LineEnv ---
  int openOrExit(const char *path, int) override {
    std::lock_guard<std::mutex> hold(lock_);
    ++firstOpens_;
    openedPath_ = path;
    return connectLocked();
  }
  int reopen(const char *path, int) override {
    std::lock_guard<std::mutex> hold(lock_);
    ++reopenTries_;
    if (path != openedPath_) {
      errno = EINVAL;  // a watcher reopens the path it opened, nothing else
      return -1;
    }
    if (reopenError_ != 0) return static_cast<int>(fail(reopenError_));
    return connectLocked();
  }
  void close(int fd) override {
    std::lock_guard<std::mutex> hold(lock_);
    if (fd == fd_) {
      fd_ = -1;
      --open_;
    }
  }
  ssize_t read(int fd, void *buf, size_t n) override {
    std::lock_guard<std::mutex> hold(lock_);
    if (fd != fd_) return fail(EBADF);
    if (!readErrors_.empty()) {
      int err = readErrors_.front();
      readErrors_.pop_front();
      if (err != 0) return fail(err);
    }
    if (dead_ || eof_) return 0;
    if (incoming_.empty()) return fail(EAGAIN);
    std::string &chunk = incoming_.front();
    size_t k = std::min(n, chunk.size());
    chunk.copy(static_cast<char *>(buf), k);
    chunk.erase(0, k);
    if (chunk.empty()) incoming_.pop_front();
    return static_cast<ssize_t>(k);
  }
  ssize_t write(int fd, const void *buf, size_t n) override {
    std::lock_guard<std::mutex> hold(lock_);
    if (fd != fd_) return fail(EBADF);
    if (dead_) return fail(EIO);
    int result = kTake;
    if (!writes_.empty()) {
      result = writes_.front();
      writes_.pop_front();
    }
    if (result == kShort) return static_cast<ssize_t>(n > 0 ? n - 1 : 0);
    if (result != kTake) return fail(result);
    std::string bytes(static_cast<const char *>(buf), n);
    written_.back().push_back(bytes);
    if (responder_) responder_(*this, bytes);
    return static_cast<ssize_t>(n);
  }
  short pollNow(int fd, short events) override {
    std::lock_guard<std::mutex> hold(lock_);
    if (fd != fd_) return POLLNVAL;
    if (dead_) return static_cast<short>(POLLHUP | (events & POLLIN));
    short r = 0;
    if ((events & POLLIN) != 0 && (eof_ || !incoming_.empty() || !readErrors_.empty())) r |= POLLIN;
    return r;
  }
  int64_t nowMs() override { return now(); }
  void sleepUs(unsigned us) override {
    std::vector<std::function<void(FakeLine &)>> due;
    unsigned divisor;
    {
      std::lock_guard<std::mutex> hold(lock_);
      pauses_.push_back(us);
      pausers_.push_back(std::this_thread::get_id());
      nowUs_ += us;
      for (auto it = timed_.begin(); it != timed_.end();) {
        if (it->atMs * 1000 <= nowUs_) {
          due.push_back(std::move(it->fn));
          it = timed_.erase(it);
        } else {
          ++it;
        }
      }
      divisor = divisor_;
    }
    for (auto &fn : due) fn(*this);
    if (divisor != 0) std::this_thread::sleep_for(std::chrono::microseconds(us / divisor));
  }

 private:
  struct Timed {
    int64_t atMs;
    std::function<void(FakeLine &)> fn;
  };
  static ssize_t fail(int err) {
    errno = err;
    return -1;
  }
  int connectLocked() {
    fd_ = nextFd_++;
    ++open_;
    dead_ = false;
    eof_ = false;
    incoming_.clear();
    written_.emplace_back();
    return fd_;
  }

  mutable std::mutex lock_;
  std::string path_;
  std::string openedPath_;
  Responder responder_;
  std::deque<int> writes_;
  std::deque<int> readErrors_;
  std::deque<std::string> incoming_;
  std::vector<std::vector<std::string>> written_;
  std::vector<Timed> timed_;
  std::vector<unsigned> pauses_;
  std::vector<std::thread::id> pausers_;
  bool dead_ = false;
  bool eof_ = false;
  int reopenError_ = 0;
  unsigned divisor_ = 0;
  int64_t nowUs_ = 1000000;  // a clock that does not start at 0
  int fd_ = -1;
  int nextFd_ = 40;
  int open_ = 0;
  int firstOpens_ = 0;
  int reopenTries_ = 0;
};

}  // namespace testsupport
