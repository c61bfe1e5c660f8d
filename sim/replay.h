// Replays a line recording (host/recording.h, text or MCAP) on a pseudo-terminal: the bytes
// the controller sent (rx records) go out at the times they were recorded,
// so a host can be run against a real robot's traffic. What the host writes
// is read and dropped (the recorded controller does not answer it).
#pragma once

#include <stdint.h>

#include <signal.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "recording.h"

namespace sim {

using roverlink::host::RecordEntry;

struct ReplayCounts {
  uint64_t records = 0;     // rx records written
  uint64_t bytes = 0;       // their bytes
  uint64_t hostBytes = 0;   // bytes the host wrote, dropped
  double lateMs = 0;        // the latest a record went out after its time
};

// Writes the rx records of records to fd (the pseudo-terminal's master) at
// their recorded times divided by speed, the first one startDelay seconds
// from now. Returns early (false) when stop becomes true or a write fails.
// Sleeps in poll between records: no spinning.
bool replay(const std::vector<RecordEntry> &records, int fd, double speed, double startDelay,
            const std::atomic<bool> &stop, ReplayCounts *counts);

// robotsim --replay: reads the recording at path (a message naming it and
// the line on standard error, status 1, when it is not one), makes a
// pseudo-terminal, prints its path on standard output and replays the
// recording on it, startDelay seconds after (time for the host to open the
// line), until its end or one of the signals in stopSignals (which the
// caller has blocked). Prints a summary on standard error; returns 0.
int runReplay(const std::string &path, double startDelay, double speed, const sigset_t &stopSignals);

}  // namespace sim
