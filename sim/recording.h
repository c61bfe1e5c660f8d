// Line recordings: the bytes of a controller line with their times, as
// roverd --record writes them, pkttrace reads them and robotsim --replay
// plays them back. A recording is text, one record a line:
//
//   # roverlink line recording 1
//   # started 2026-12-22T10:00:00.123456Z
//   0.000000 rx 1b 02 01 03 21 19 ... 1b 03
//   0.010312 tx 1b 02 01 07 07 0e ... 1b 03
//   0.503100 note controller line lost: end of file
//
// The first line names the format and its version. Lines starting with '#'
// are comments. A record is the seconds since the recording began (a
// decimal number, never decreasing), a direction and the line bytes in
// hexadecimal pairs: rx from the controller to the host, tx from the host to
// the controller; or "note" and a line of text (line lost, line back, a
// frame the link refused). Bytes of one record came or went together.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include <mutex>
#include <string>
#include <vector>

namespace sim {

inline constexpr const char *kRecordingMagic = "# roverlink line recording 1";

struct RecordEntry {
  enum Kind { kRx, kTx, kNote } kind = kRx;
  double time = 0;  // seconds since the recording began
  std::vector<uint8_t> bytes;
  std::string note;
};

// Reads a whole recording. false with *error naming the line and the reason
// (and *out holding the records before it) when it is not one.
bool readRecording(FILE *in, std::vector<RecordEntry> *out, std::string *error);

// True when the first bytes look like a recording (its first line).
bool looksLikeRecording(const char *data, size_t length);

// Writes a recording; thread-safe. Times are taken from a steady clock from
// the moment open() succeeds.
class RecordingWriter {
 public:
  RecordingWriter() = default;
  ~RecordingWriter();
  RecordingWriter(const RecordingWriter &) = delete;
  RecordingWriter &operator=(const RecordingWriter &) = delete;

  // Creates (or truncates) path; false with *error naming the path.
  bool open(const std::string &path, std::string *error);
  bool isOpen() const { return file_ != nullptr; }
  void bytes(RecordEntry::Kind kind, const uint8_t *data, size_t length);
  void note(const std::string &text);
  // Records written, and whether a write failed (then nothing more is written).
  uint64_t records() const;
  bool failed() const;
  void close();

 private:
  double now() const;
  void writeLine(const std::string &line);

  mutable std::mutex mu_;
  FILE *file_ = nullptr;
  int64_t startNs_ = 0;
  uint64_t records_ = 0;
  bool failed_ = false;
};

}  // namespace sim
