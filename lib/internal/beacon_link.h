// The command-byte link as an object: the pending byte, the line and the
// watcher that writes the byte. The free functions of beacon.h work on one
// such object on the system's line; tests make their own on a scripted line
// (LineEnv) and run the watcher's cycles themselves.
#pragma once

#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "beacon.h"
#include "internal/periph_line.h"

namespace roverlink::beacon {

constexpr int kCmdBufSize = 32;

class BeaconLink {
 public:
  explicit BeaconLink(LineEnv &env) : env_(env), line_(env, "command-byte line") {}
  BeaconLink(const BeaconLink &) = delete;
  BeaconLink &operator=(const BeaconLink &) = delete;

  // startHBOn. Only the first call of a link does anything; later ones (on
  // any path, from any thread) return 0 once the first has returned.
  int start(const char *path);
  // What start does before its watcher runs: clears the pending byte and
  // opens the line. Tests call it, then cycle().
  void openLine(const char *path);
  // One cycle of the watcher: reconnect if the line is lost, else send the
  // pending byte (or look for a hang-up when there is none), then pause.
  void cycle();
  [[noreturn]] void run();

  int ready() const { return cmdbuf_.pending.load() == 0 ? 1 : 0; }
  int wait(int timeoutMs);
  void set(char cmd);
  int findCmdLength() const;
  void stats(HBStats *out);

 private:
  void wake();

  LineEnv &env_;
  PeripheralLine line_;
  std::once_flag started_;

  // Byte 0 is the pending command, atomic because callers and the watcher
  // both touch it without a lock; bytes 1 to 31 are never written and only
  // findCmdLength reads them.
  struct {
    std::atomic<unsigned char> pending{0};
    unsigned char rest[kCmdBufSize - 1] = {};
  } cmdbuf_;

  // Sleepers of wait(): woken whenever the pending byte may have become 0.
  std::mutex gateLock_;
  std::condition_variable gate_;

  // The watcher's own.
  bool stalled_ = false;
  unsigned char stalledCmd_ = 0;

  std::atomic<uint64_t> sent_{0};
  std::atomic<uint64_t> writesFailed_{0};
};

// The process's link, on the system's line; never destroyed.
BeaconLink &theLink();

}  // namespace roverlink::beacon
