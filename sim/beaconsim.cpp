/*
 * A background thread reads the pseudo-terminal's master, stamps each byte, stores it in a bounded
 * deque and wakes waiters, while other threads take copies of that state. One mutex guards the
 * deque, its window and the running total. The thread starts in the constructor and ends when the
 * destructor writes to a pipe that the thread polls together with the master.
 */
#include "beaconsim.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

namespace sim {

BeaconRecorder::BeaconRecorder(Listener listener) : listener_(std::move(listener)) {
  if (pipe2(stopPipe_, O_CLOEXEC) != 0) throw std::runtime_error("cannot make the stop pipe");
  // Started last, because run() uses the pipe and the listener at once.
  thread_ = std::thread([this] { run(); });
}

BeaconRecorder::~BeaconRecorder() {
  char stop = 1;
  ssize_t ignored = write(stopPipe_[1], &stop, 1);
  (void)ignored;
  thread_.join();
  close(stopPipe_[0]);
  close(stopPipe_[1]);
}

void BeaconRecorder::run() {
  struct pollfd fds[2] = {{pty_.master(), POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
  for (;;) {
    int n = poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    // A stop request wins over data that is ready in the same poll, so bytes still unread then are
    // not recorded.
    if (n < 0 || (fds[1].revents & POLLIN) != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    unsigned char buf[256];
    ssize_t got = read(pty_.master(), buf, sizeof buf);
    if (got <= 0) continue;
    // Bytes taken by one read share one arrival time.
    auto at = std::chrono::steady_clock::now();
    for (ssize_t i = 0; i < got; ++i) {
      Arrival a{buf[i], at};
      {
        std::lock_guard<std::mutex> lock(mutex_);
        arrivals_.push_back(a);
        if (arrivals_.size() > window_) arrivals_.pop_front();
        ++received_;
      }
      arrived_.notify_all();
      // The mutex is free here, so a listener can call arrivals() or received() without deadlock.
      if (listener_) listener_(a);
    }
  }
}

std::vector<Arrival> BeaconRecorder::arrivals() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::vector<Arrival>(arrivals_.begin(), arrivals_.end());
}

size_t BeaconRecorder::received() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return received_;
}

void BeaconRecorder::setByteWindow(size_t n) {
  std::lock_guard<std::mutex> lock(mutex_);
  window_ = std::max<size_t>(1, n);
  while (arrivals_.size() > window_) arrivals_.pop_front();
}

std::string BeaconRecorder::bytes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::string out;
  for (const Arrival &a : arrivals_) out += static_cast<char>(a.byte);
  return out;
}

bool BeaconRecorder::waitForBytes(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  // Tests the running total, not the deque's size: with a window of 4, waiting for 10 bytes still
  // succeeds.
  return arrived_.wait_for(lock, timeout, [&] { return received_ >= count; });
}

}  // namespace sim
