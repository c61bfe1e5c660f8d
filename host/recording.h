// Line recordings: the bytes of a controller line with their times, as
// roverd --record writes them, pkttrace reads them and robotsim --replay
// plays them back. Two formats hold the same records.
//
// MCAP (a path ending in ".mcap"): the bytes the controller sent, each packet
// or raw byte a message, on the channel /controller/rx, what the host sent on
// /controller/tx (both with no schema, message encoding
// application/octet-stream, the message being the bytes as they crossed the
// line), and the notes on /controller/log as foxglove.Log messages in JSON.
// Log times are nanoseconds since 1970 (UTC); the metadata record
// "recording" holds "start_time", the log time the recording began at, from
// which a record's time is counted. Other channels (a writer may add its
// own) are kept by the file and skipped by the readers here.
//
// Text (any other path), one record a line:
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

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace roverlink::host {

inline constexpr const char *kRecordingMagic = "# roverlink line recording 1";

// The MCAP recording's own channels.
inline constexpr const char *kRxTopic = "/controller/rx";
inline constexpr const char *kTxTopic = "/controller/tx";
inline constexpr const char *kLogTopic = "/controller/log";
inline constexpr const char *kLineEncoding = "application/octet-stream";

struct RecordEntry {
  enum Kind { kRx, kTx, kNote } kind = kRx;
  double time = 0;  // seconds since the recording began
  std::vector<uint8_t> bytes;
  std::string note;
};

// Reads a whole text recording. false with *error naming the line and the
// reason (and *out holding the records before it) when it is not one.
bool readRecording(FILE *in, std::vector<RecordEntry> *out, std::string *error);

// Reads the MCAP recording in [data, data + size) through its index. false
// with *error when it is not a finished MCAP file or has no /controller/rx
// channel.
bool readMcapRecording(const uint8_t *data, size_t size, std::vector<RecordEntry> *out,
                       std::string *error);

// Reads the recording at path, MCAP or text (told by its first bytes); false
// with *error naming the path and the reason.
bool readRecordingFile(const std::string &path, std::vector<RecordEntry> *out, std::string *error);

// One record as a visitor sees it: bytes (rx, tx) or note point into the
// reader's buffers and last until the visitor returns.
struct RecordView {
  RecordEntry::Kind kind;
  double time;
  const uint8_t *bytes;
  size_t length;
  const std::string *note;  // kNote only
};
using RecordVisitor = std::function<void(const RecordView &)>;

// The same readings without a RecordEntry a record: each record to each, in
// order (what the vector versions build on).
bool visitMcapRecording(const uint8_t *data, size_t size, const RecordVisitor &each, std::string *error);
bool visitRecordingFile(const std::string &path, const RecordVisitor &each, std::string *error);

// True when the first bytes look like a text recording (its first line).
bool looksLikeRecording(const char *data, size_t length);
// True when the file at path starts as a text or an MCAP recording.
bool isRecordingFile(const std::string &path);

// Writes a recording, MCAP when the path ends in ".mcap", text otherwise;
// thread-safe. Times are taken from a steady clock from the moment open()
// succeeds.
class RecordingWriter {
 public:
  RecordingWriter();
  ~RecordingWriter();
  RecordingWriter(const RecordingWriter &) = delete;
  RecordingWriter &operator=(const RecordingWriter &) = delete;

  // Creates (or truncates) path; false with *error naming the path.
  bool open(const std::string &path, std::string *error);
  bool isOpen() const;
  bool isMcap() const;
  void bytes(RecordEntry::Kind kind, const uint8_t *data, size_t length);
  void note(const std::string &text);

  // MCAP only (0 for a text recording, whose messages are dropped): a channel
  // whose messages are JSON with the JSON Schema schema, and one message on
  // it at logTimeNs (0: the recording's present time).
  uint16_t addJsonChannel(const std::string &topic, const std::string &schemaName,
                          const std::string &schema);
  void json(uint16_t channel, const std::string &text, uint64_t logTimeNs = 0);
  // The recording's present time as a log time (nanoseconds since 1970).
  uint64_t logTimeNow() const;
  // Writes out a chunk that has waited its time (MCAP); call now and then.
  void tick();

  // Records written, and whether a write failed (then nothing more is written).
  uint64_t records() const;
  bool failed() const;
  // Finishes the file (an MCAP file's chunk, indexes, summary and footer).
  void close();

 private:
  struct Impl;
  uint64_t nowNs() const;  // log time: wall clock at open plus steady time since
  double seconds() const;
  void writeLine(const std::string &line);

  mutable std::mutex mu_;
  std::unique_ptr<Impl> impl_;
  FILE *file_ = nullptr;  // text
  int64_t startSteadyNs_ = 0;
  uint64_t startWallNs_ = 0;
  uint64_t records_ = 0;
  bool failed_ = false;
};

}  // namespace roverlink::host
