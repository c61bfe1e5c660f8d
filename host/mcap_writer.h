// Writes MCAP files: schemas, channels and metadata in the data section,
// messages in uncompressed chunks, each chunk followed by one message index
// per channel in it; on close, the data end, a summary that repeats every
// schema and channel and holds the chunk and metadata indexes and the
// statistics, the summary offsets, the footer and the closing magic. The
// chunks, the data section and the summary carry their CRC-32.
//
// Chunks are left uncompressed: the records are small and the cost of a
// recording is the time spent beside the robot's line, not the bytes.
// A chunk is written when it holds chunkBytes, when its first message is
// chunkNs older than a message or a flushDue() time, and on close; what was
// written is flushed to the file at once, so a crash loses one chunk at most
// (and leaves a file without summary).
//
// Not thread-safe: one caller at a time.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <string>
#include <utility>
#include <vector>

namespace roverlink::host::mcap {

// A map<string, string> of the format, kept in the order given.
using StringMap = std::vector<std::pair<std::string, std::string>>;

struct WriterOptions {
  std::string profile;  // the header's profile ("" for none)
  std::string library;  // the header's name of the writer
  size_t chunkBytes = 256 * 1024;
  uint64_t chunkNs = 1000000000;
};

class Writer {
 public:
  Writer() = default;
  ~Writer();
  Writer(const Writer &) = delete;
  Writer &operator=(const Writer &) = delete;

  // Creates (or truncates) path and writes the magic and the header; false
  // with *error naming the path and the reason.
  bool open(const std::string &path, const WriterOptions &options, std::string *error);
  bool isOpen() const { return file_ != nullptr; }

  // The next schema id (1, 2, ...) or channel id (1, 2, ...). Written at
  // once; call before the messages that use them.
  uint16_t addSchema(const std::string &name, const std::string &encoding, const std::string &data);
  uint16_t addChannel(uint16_t schemaId, const std::string &topic, const std::string &encoding,
                      const StringMap &metadata = {});
  void addMetadata(const std::string &name, const StringMap &values);

  // A message on channel (an id addChannel gave) at logTime (also its
  // publish time), with the channel's next sequence number.
  void message(uint16_t channel, uint64_t logTime, const void *data, size_t length);
  // Writes the open chunk when its first message is older than chunkNs at now.
  void flushDue(uint64_t now);

  // Finishes the file (the last chunk, data end, summary, footer, magic) and
  // closes it. False when a write failed at any point. A second call does nothing.
  bool close();

  bool failed() const { return failed_; }
  uint64_t messageCount() const { return messageCount_; }
  uint64_t bytesWritten() const { return offset_; }

 private:
  struct ChannelState {
    uint32_t sequence = 0;
    uint64_t count = 0;
    std::string index;  // this chunk's (log time, offset) pairs
  };

  void write(const void *data, size_t length);
  void writeRecord(uint8_t op, const std::string &fields);
  void flushChunk();

  FILE *file_ = nullptr;
  WriterOptions options_;
  bool failed_ = false;
  uint64_t offset_ = 0;
  uint32_t dataCrc_ = 0;

  std::vector<std::string> schemaRecords_;   // whole records, for the summary
  std::vector<std::string> channelRecords_;
  std::vector<ChannelState> channels_;       // by channel id - 1
  std::vector<std::string> chunkIndexes_;    // whole records
  std::vector<std::string> metadataIndexes_;

  std::string chunk_;  // the open chunk's records
  uint64_t chunkStart_ = 0, chunkEnd_ = 0;
  std::vector<uint16_t> chunkChannels_;  // channels with messages in the open chunk, in order

  uint64_t messageCount_ = 0;
  uint64_t firstTime_ = 0, lastTime_ = 0;
  uint32_t chunkCount_ = 0;
};

}  // namespace roverlink::host::mcap
