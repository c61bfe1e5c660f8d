// pkttrace's reading of line recordings (host/recording.h, text or MCAP, as
// roverd --record writes them): every record goes through the same printers as a
// capture, its lines opened by its time and direction ("0.010312 rx packet
// ..."); notes are printed as they are.
#pragma once

#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "recording.h"

namespace pkttrace {

// True when path names a file that starts as a recording (text or MCAP).
inline bool isRecording(const std::string &path) { return roverlink::host::isRecordingFile(path); }

// Reads the recording at path and, record by record, sets *prefix, writes
// the record's bytes to rxFd or txFd (the write ends of two pipes whose read
// ends the printers' ports read) and calls drainRx or drainTx; a note goes
// to emit. Returns 0, or 1 with *error set when the file is not a recording.
inline int traceRecording(const std::string &path, int rxFd, int txFd, std::string *prefix,
                          const std::function<void()> &drainRx, const std::function<void()> &drainTx,
                          const std::function<void(const std::string &)> &emit,
                          std::string *error) {
  std::vector<roverlink::host::RecordEntry> records;
  if (!roverlink::host::readRecordingFile(path, &records, error)) return 1;
  for (const roverlink::host::RecordEntry &e : records) {
    char stamp[48];
    const char *dir = e.kind == roverlink::host::RecordEntry::kRx ? "rx" : e.kind == roverlink::host::RecordEntry::kTx ? "tx" : "note";
    snprintf(stamp, sizeof stamp, "%.6f %s ", e.time, dir);
    if (e.kind == roverlink::host::RecordEntry::kNote) {
      prefix->clear();
      emit(stamp + e.note);
      continue;
    }
    *prefix = stamp;
    // A record is one frame or one byte, but a file may hold anything: the
    // bytes go through in pieces well below a pipe's capacity.
    int fd = e.kind == roverlink::host::RecordEntry::kRx ? rxFd : txFd;
    for (size_t at = 0; at < e.bytes.size(); at += 4096) {
      size_t n = std::min<size_t>(4096, e.bytes.size() - at);
      if (write(fd, e.bytes.data() + at, n) != static_cast<ssize_t>(n)) {
        *error = std::string("pipe: ") + strerror(errno);
        return 1;
      }
      (e.kind == roverlink::host::RecordEntry::kRx ? drainRx : drainTx)();
    }
  }
  prefix->clear();
  return 0;
}

}  // namespace pkttrace
