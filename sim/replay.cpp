/*
 * Sends the rx records of a recording to a descriptor on a timetable. runReplay loads the records,
 * opens the pseudo-terminal and starts a thread for replay, while its own thread waits for signals
 * and sets the shared stop flag. replay derives each due time from one common start and calls
 * waitUntil, which drains and counts the host's bytes until then. The results are plain variables,
 * read only after the thread is joined.
 */
#include "replay.h"

#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "pty.h"

namespace sim {

namespace {

using Clock = std::chrono::steady_clock;

// Waits until `until`, dropping what the host writes meanwhile; false when
// stopped. Wakes at least every 100 ms to see stop.
bool waitUntil(int fd, Clock::time_point until, const std::atomic<bool> &stop, ReplayCounts *c) {
  for (;;) {
    if (stop) return false;
    // Rounded up: with 0.3 ms left, rounding down would give 0 and send the record early.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) return true;
    pollfd p = {fd, POLLIN, 0};
    int n = poll(&p, 1, static_cast<int>(std::min<long long>(left, 100)));
    if (n > 0 && (p.revents & POLLIN)) {
      char buf[512];
      ssize_t got = read(fd, buf, sizeof buf);
      if (got > 0) c->hostBytes += static_cast<uint64_t>(got);
    } else if (n > 0) {
      // POLLHUP without data: no host has the line open now; keep time.
      usleep(static_cast<useconds_t>(std::min<long long>(left, 20) * 1000));
    }
  }
}

}  // namespace

bool replay(const std::vector<RecordEntry> &records, int fd, double speed, double startDelay,
            const std::atomic<bool> &stop, ReplayCounts *counts) {
  ReplayCounts local;
  ReplayCounts *c = counts != nullptr ? counts : &local;
  // Catches zero, negative values and NaN, which would spoil the division below.
  if (!(speed > 0)) speed = 1;
  Clock::time_point start = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                               std::chrono::duration<double>(std::max(0.0, startDelay)));
  for (const RecordEntry &e : records) {
    if (e.kind != RecordEntry::kRx) continue;
    // Measured from start and not from the previous record, so one late write does not delay the
    // rest. A record at 3.0 s with speed 2 is due 1.5 s after start.
    Clock::time_point at = start + std::chrono::duration_cast<Clock::duration>(
                                       std::chrono::duration<double>(e.time / speed));
    if (!waitUntil(fd, at, stop, c)) return false;
    double late = std::chrono::duration<double, std::milli>(Clock::now() - at).count();
    c->lateMs = std::max(c->lateMs, late);
    if (!writeAll(fd, e.bytes.data(), e.bytes.size())) return false;
    ++c->records;
    c->bytes += e.bytes.size();
  }
  return true;
}

int runReplay(const std::string &path, double startDelay, double speed, const sigset_t &stopSignals) {
  std::vector<RecordEntry> records;
  std::string error;
  if (!roverlink::host::readRecordingFile(path, &records, &error)) {
    fprintf(stderr, "robotsim: --replay %s\n", error.c_str());
    return 1;
  }
  try {
    Pty pty;
    printf("%s\n", pty.slavePath().c_str());
    // Standard output is buffered when it is a pipe; without the flush a waiting host would not
    // get the path in time.
    fflush(stdout);
    fprintf(stderr, "robotsim: replaying %s (%zu records) at %g times its speed; Ctrl-C stops\n",
            path.c_str(), records.size(), speed);
    std::atomic<bool> stop{false}, finished{false};
    ReplayCounts counts;
    bool whole = false;
    std::thread player([&] {
      whole = replay(records, pty.master(), speed, startDelay, stop, &counts);
      finished = true;
    });
    const timespec tick = {0, 100 * 1000 * 1000};
    // The tick lets the loop notice finished without a signal. After a signal it keeps waiting
    // until the player has seen stop.
    while (!finished) {
      int sig = sigtimedwait(&stopSignals, nullptr, &tick);
      if (sig == SIGINT || sig == SIGTERM) stop = true;
    }
    player.join();
    fprintf(stderr, "robotsim: %s: %llu records, %llu bytes replayed (at most %.1f ms late), %llu "
            "bytes from the host dropped\n",
            whole ? "replay done" : "replay stopped", static_cast<unsigned long long>(counts.records),
            static_cast<unsigned long long>(counts.bytes), counts.lateMs,
            static_cast<unsigned long long>(counts.hostBytes));
  } catch (const std::exception &e) {
    fprintf(stderr, "robotsim: %s\n", e.what());
    return 1;
  }
  return 0;
}

}  // namespace sim
