// Reads MCAP files through their index: the footer gives the summary, the
// summary the schemas, channels, statistics, metadata and chunk indexes, and
// each chunk index the chunk and its message indexes, whose offsets lead to
// the messages. The CRCs the file carries (summary, data section, chunks)
// are checked; an unfinished file (no summary) and compressed chunks are
// refused, with the reason.
//
// What it promises on any input: open() and messages() either succeed or
// return false with *error set; they read only inside [data, data + size),
// allocate in proportion to the input and never abort. Message views point
// into the caller's bytes, which must outlive the reader.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

#include "mcap_writer.h"

namespace roverlink::host::mcap {

struct Schema {
  uint16_t id = 0;
  std::string name, encoding, data;
};

struct Channel {
  uint16_t id = 0;
  uint16_t schemaId = 0;
  std::string topic, encoding;
  StringMap metadata;
};

struct Statistics {
  uint64_t messageCount = 0;
  uint16_t schemaCount = 0;
  uint32_t channelCount = 0, attachmentCount = 0, metadataCount = 0, chunkCount = 0;
  uint64_t messageStartTime = 0, messageEndTime = 0;
  std::vector<std::pair<uint16_t, uint64_t>> channelMessageCounts;
};

struct ChunkIndex {
  uint64_t messageStartTime = 0, messageEndTime = 0;
  uint64_t chunkStartOffset = 0, chunkLength = 0;
  std::vector<std::pair<uint16_t, uint64_t>> messageIndexOffsets;
  uint64_t messageIndexLength = 0;
  std::string compression;
  uint64_t compressedSize = 0, uncompressedSize = 0;
};

struct MessageView {
  uint16_t channel;
  uint32_t sequence;
  uint64_t logTime;
  uint64_t publishTime;
  const uint8_t *data;
  size_t length;
};

class Reader {
 public:
  // Reads the footer and the summary of the file in [data, data + size);
  // false with *error when it is not a finished MCAP file or a CRC differs.
  // checkCrcs false skips the CRCs (here and in messages()): for a fuzzer,
  // so that its inputs reach past them.
  bool open(const uint8_t *data, size_t size, std::string *error, bool checkCrcs = true);

  const std::string &profile() const { return profile_; }
  const std::string &library() const { return library_; }
  const std::vector<Schema> &schemas() const { return schemas_; }
  const std::vector<Channel> &channels() const { return channels_; }
  const std::vector<ChunkIndex> &chunkIndexes() const { return chunks_; }
  // The statistics record; null when the summary has none.
  const Statistics *statistics() const { return hasStats_ ? &stats_ : nullptr; }
  const Channel *channel(uint16_t id) const;
  // The metadata record called name (through the summary's metadata index):
  // true with *values, false when there is none or it is malformed.
  bool metadata(const std::string &name, StringMap *values) const;

  // Calls each for every message, in log time order (file order between
  // equal times), found through the chunk and message indexes (a chunk whose
  // index lists no message indexes is walked record by record). False with
  // *error at the first malformed chunk, index or message.
  bool messages(const std::function<void(const MessageView &)> &each, std::string *error) const;
  // The same for the messages of the given channels only (their indexes
  // alone are read).
  bool messages(const std::vector<uint16_t> &channels, const std::function<void(const MessageView &)> &each,
                std::string *error) const;

 private:
  const uint8_t *data_ = nullptr;
  size_t size_ = 0;
  uint64_t dataEnd_ = 0;  // where the summary starts: chunks lie before it
  std::string profile_, library_;
  std::vector<Schema> schemas_;
  std::vector<Channel> channels_;
  std::vector<ChunkIndex> chunks_;
  std::vector<std::pair<std::string, std::pair<uint64_t, uint64_t>>> metadataIndex_;
  Statistics stats_;
  bool hasStats_ = false;
  bool checkCrcs_ = true;
  // The CRC of each chunk's records, by the chunk's offset, as the data
  // section's CRC was taken.
  std::vector<std::pair<uint64_t, uint32_t>> chunkCrcs_;
  uint32_t dataCrc(uint64_t firstRecord, uint64_t end);
};

// True when the bytes start with the MCAP magic.
bool looksLikeMcap(const void *data, size_t length);

}  // namespace roverlink::host::mcap
