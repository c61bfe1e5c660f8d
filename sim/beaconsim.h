// Simulated command-byte device: a recorder on the master side of a
// pseudo-terminal that keeps the bytes the code under test writes to the
// slave (all of them, or the last of a window), with their arrival times.
// The device sends nothing back.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pty.h"

namespace sim {

struct Arrival {
  unsigned char byte;
  std::chrono::steady_clock::time_point at;
};

class BeaconRecorder {
 public:
  using Listener = std::function<void(const Arrival &)>;

  // Opens a pseudo-terminal and starts recording from its master. The
  // listener, when given, is called on the recorder's thread for each byte.
  // Throws std::runtime_error when the pseudo-terminal cannot be made.
  explicit BeaconRecorder(Listener listener = {});
  ~BeaconRecorder();
  BeaconRecorder(const BeaconRecorder &) = delete;
  BeaconRecorder &operator=(const BeaconRecorder &) = delete;

  // The path the code under test opens.
  const std::string &slavePath() const { return pty_.slavePath(); }

  // The bytes received, in order of arrival: the last byteWindow of them
  // (received() has how many came in all).
  std::vector<Arrival> arrivals() const;
  std::string bytes() const;
  size_t received() const;
  // How many received bytes are kept (default: all; at least 1); a smaller
  // window drops the oldest at once.
  void setByteWindow(size_t n);

  // Waits until at least `count` bytes have arrived in all or `timeout`
  // passes; true when they arrived.
  bool waitForBytes(size_t count, std::chrono::milliseconds timeout) const;

 private:
  void run();

  Pty pty_;
  Listener listener_;
  int stopPipe_[2] = {-1, -1};
  mutable std::mutex mutex_;
  mutable std::condition_variable arrived_;
  std::deque<Arrival> arrivals_;
  size_t window_ = SIZE_MAX;
  size_t received_ = 0;
  std::thread thread_;
};

}  // namespace sim
