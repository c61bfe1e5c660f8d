/*
 * Builds an MCAP file from front to back without seeking: all bytes go through write(), which
 * keeps the file offset and a running CRC, and these supply the offsets and checksums of later
 * records. Messages gather in one open chunk in memory; flushChunk() writes it with its message
 * indexes and keeps a chunk index record. Schemas, channels and metadata flush that chunk, then go
 * straight to the file. close() turns the kept records into the summary. After a failed write,
 * later writes do nothing.
 */
#include "mcap_writer.h"

#include <errno.h>
#include <string.h>

#include <algorithm>

#include "mcap_format.h"

namespace roverlink::host::mcap {

namespace {

// The length field counts the fields alone, not the opcode and length before them: 20 bytes of
// fields make a 29-byte record.
std::string record(uint8_t op, const std::string &fields) {
  std::string r;
  r.reserve(kRecordHead + fields.size());
  putU8(&r, op);
  putU64(&r, fields.size());
  r += fields;
  return r;
}

// The format prefixes a map with its size in bytes, not its number of entries, so the pairs are
// built apart first.
void putMap(std::string *out, const StringMap &map) {
  std::string body;
  for (const auto &kv : map) {
    putString(&body, kv.first);
    putString(&body, kv.second);
  }
  putU32(out, static_cast<uint32_t>(body.size()));
  *out += body;
}

}  // namespace

Writer::~Writer() {
  close();
}

bool Writer::open(const std::string &path, const WriterOptions &options, std::string *error) {
  // An earlier file is finished first, as the resets below would lose the records kept for its
  // summary.
  close();
  FILE *f = fopen(path.c_str(), "we");
  if (f == nullptr) {
    *error = path + ": " + strerror(errno);
    return false;
  }
  file_ = f;
  options_ = options;
  failed_ = false;
  offset_ = 0;
  dataCrc_ = 0;
  schemaRecords_.clear();
  channelRecords_.clear();
  channels_.clear();
  chunkIndexes_.clear();
  metadataIndexes_.clear();
  chunk_.clear();
  chunkChannels_.clear();
  chunkStart_ = chunkEnd_ = 0;
  messageCount_ = 0;
  firstTime_ = lastTime_ = 0;
  chunkCount_ = 0;
  write(kMagic, sizeof kMagic);
  std::string header;
  putString(&header, options.profile);
  putString(&header, options.library);
  writeRecord(kHeader, header);
  if (fflush(file_) != 0) failed_ = true;
  return true;
}

void Writer::write(const void *data, size_t length) {
  if (failed_ || file_ == nullptr) return;
  if (fwrite(data, 1, length, file_) != length) {
    failed_ = true;
    return;
  }
  dataCrc_ = crc32(dataCrc_, data, length);
  offset_ += length;
}

void Writer::writeRecord(uint8_t op, const std::string &fields) {
  std::string r = record(op, fields);
  write(r.data(), r.size());
}

uint16_t Writer::addSchema(const std::string &name, const std::string &encoding,
                           const std::string &data) {
  // The schema goes outside any chunk, so messages already taken are written first and the file
  // keeps the order of the calls.
  flushChunk();
  std::string f;
  uint16_t id = static_cast<uint16_t>(schemaRecords_.size() + 1);
  putU16(&f, id);
  putString(&f, name);
  putString(&f, encoding);
  putString(&f, data);  // bytes with a u32 length, as a string
  schemaRecords_.push_back(record(kSchema, f));
  write(schemaRecords_.back().data(), schemaRecords_.back().size());
  return id;
}

uint16_t Writer::addChannel(uint16_t schemaId, const std::string &topic, const std::string &encoding,
                            const StringMap &metadata) {
  flushChunk();
  std::string f;
  uint16_t id = static_cast<uint16_t>(channelRecords_.size() + 1);
  putU16(&f, id);
  putU16(&f, schemaId);
  putString(&f, topic);
  putString(&f, encoding);
  putMap(&f, metadata);
  channelRecords_.push_back(record(kChannel, f));
  channels_.emplace_back();
  write(channelRecords_.back().data(), channelRecords_.back().size());
  return id;
}

void Writer::addMetadata(const std::string &name, const StringMap &values) {
  // Must come before offset_ is read below: flushing moves it, and the index needs the start of
  // the metadata record.
  flushChunk();
  std::string f;
  putString(&f, name);
  putMap(&f, values);
  std::string r = record(kMetadata, f);
  std::string index;
  putU64(&index, offset_);
  putU64(&index, r.size());
  putString(&index, name);
  metadataIndexes_.push_back(record(kMetadataIndex, index));
  write(r.data(), r.size());
}

void Writer::message(uint16_t channel, uint64_t logTime, const void *data, size_t length) {
  if (file_ == nullptr || channel == 0 || channel > channels_.size()) return;
  ChannelState &c = channels_[channel - 1];
  bool chunkOpening = chunk_.empty();
  // An empty index means this is the channel's first message in the open chunk, so each channel is
  // listed once.
  if (c.index.empty()) chunkChannels_.push_back(channel);
  putU64(&c.index, logTime);
  // The offset counts from the start of the chunk's records, so it is taken before the append. The
  // fields below take 22 bytes besides the payload: a first message of 10 bytes fills 1 + 8 + 32 =
  // 41 bytes, and the next one has offset 41.
  putU64(&c.index, chunk_.size());
  putU8(&chunk_, kMessage);
  putU64(&chunk_, kMessageFixed + length);
  putU16(&chunk_, channel);
  putU32(&chunk_, c.sequence++);
  putU64(&chunk_, logTime);
  putU64(&chunk_, logTime);
  chunk_.append(static_cast<const char *>(data), length);
  ++c.count;
  if (messageCount_ == 0) firstTime_ = lastTime_ = logTime;
  firstTime_ = std::min(firstTime_, logTime);
  lastTime_ = std::max(lastTime_, logTime);
  ++messageCount_;
  if (chunkOpening) chunkStart_ = chunkEnd_ = logTime;
  chunkStart_ = std::min(chunkStart_, logTime);
  chunkEnd_ = std::max(chunkEnd_, logTime);
  // Tested after the append, so a message is never split and a chunk may exceed chunkBytes by its
  // last one. chunkStart_ is at most logTime here, so the subtraction cannot wrap.
  if (chunk_.size() >= options_.chunkBytes || logTime - chunkStart_ >= options_.chunkNs) flushChunk();
}

void Writer::flushDue(uint64_t now) {
  // With now before chunkStart_ the unsigned difference would wrap to a huge value and flush at
  // once, hence the comparison first.
  if (!chunk_.empty() && now >= chunkStart_ && now - chunkStart_ >= options_.chunkNs) flushChunk();
}

void Writer::flushChunk() {
  if (chunk_.empty() || file_ == nullptr) return;
  std::sort(chunkChannels_.begin(), chunkChannels_.end());
  uint64_t chunkOffset = offset_;
  std::string head;
  putU8(&head, kChunk);
  putU64(&head, 8 + 8 + 8 + 4 + 4 + 8 + chunk_.size());
  putU64(&head, chunkStart_);
  putU64(&head, chunkEnd_);
  putU64(&head, chunk_.size());
  putU32(&head, crc32(0, chunk_.data(), chunk_.size()));
  putString(&head, "");
  putU64(&head, chunk_.size());
  write(head.data(), head.size());
  write(chunk_.data(), chunk_.size());
  // Covers the whole chunk record: 41 bytes of records give 9 for opcode and length + 40 of fields
  // + 41 = 90.
  uint64_t chunkLength = offset_ - chunkOffset;

  std::string offsets;
  uint64_t indexStart = offset_;
  for (uint16_t id : chunkChannels_) {
    ChannelState &c = channels_[id - 1];
    putU16(&offsets, id);
    // Read before writeRecord() moves offset_, so it points at the first byte of the index record.
    putU64(&offsets, offset_);
    std::string f;
    putU16(&f, id);
    putU32(&f, static_cast<uint32_t>(c.index.size()));
    f += c.index;
    writeRecord(kMessageIndex, f);
    // Makes message() list the channel again in the next chunk.
    c.index.clear();
  }
  std::string ci;
  putU64(&ci, chunkStart_);
  putU64(&ci, chunkEnd_);
  putU64(&ci, chunkOffset);
  putU64(&ci, chunkLength);
  putU32(&ci, static_cast<uint32_t>(offsets.size()));
  ci += offsets;
  putU64(&ci, offset_ - indexStart);
  putString(&ci, "");
  putU64(&ci, chunk_.size());
  putU64(&ci, chunk_.size());
  chunkIndexes_.push_back(record(kChunkIndex, ci));
  ++chunkCount_;
  chunk_.clear();
  chunkChannels_.clear();
  chunkStart_ = chunkEnd_ = 0;
  if (!failed_ && fflush(file_) != 0) failed_ = true;
}

bool Writer::close() {
  if (file_ == nullptr) return !failed_;
  flushChunk();
  std::string end;
  // Taken before the record is written: the CRC covers the file up to the data end record, not the
  // record itself.
  putU32(&end, dataCrc_);
  writeRecord(kDataEnd, end);

  // The summary, grouped by opcode, with one summary offset per group.
  uint64_t summaryStart = offset_;
  dataCrc_ = 0;  // from here on the running CRC is the summary's
  std::string offsets;
  auto group = [&](uint8_t op, const std::vector<std::string> &records) {
    if (records.empty()) return;
    uint64_t start = offset_;
    for (const std::string &r : records) write(r.data(), r.size());
    std::string f;
    putU8(&f, op);
    putU64(&f, start);
    putU64(&f, offset_ - start);
    offsets += record(kSummaryOffset, f);
  };
  group(kSchema, schemaRecords_);
  group(kChannel, channelRecords_);
  group(kChunkIndex, chunkIndexes_);
  group(kMetadataIndex, metadataIndexes_);
  std::string stats;
  putU64(&stats, messageCount_);
  putU16(&stats, static_cast<uint16_t>(schemaRecords_.size()));
  putU32(&stats, static_cast<uint32_t>(channelRecords_.size()));
  putU32(&stats, 0);  // attachments
  putU32(&stats, static_cast<uint32_t>(metadataIndexes_.size()));
  putU32(&stats, chunkCount_);
  putU64(&stats, messageCount_ > 0 ? firstTime_ : 0);
  putU64(&stats, messageCount_ > 0 ? lastTime_ : 0);
  std::string counts;
  for (size_t i = 0; i < channels_.size(); ++i) {
    if (channels_[i].count == 0) continue;
    putU16(&counts, static_cast<uint16_t>(i + 1));
    putU64(&counts, channels_[i].count);
  }
  putU32(&stats, static_cast<uint32_t>(counts.size()));
  stats += counts;
  group(kStatistics, {record(kStatistics, stats)});

  uint64_t summaryOffsetStart = offset_;
  write(offsets.data(), offsets.size());
  std::string footer;
  putU8(&footer, kFooter);
  // The length includes the CRC, which is written apart below because it covers the summary and
  // the footer up to itself.
  putU64(&footer, 8 + 8 + 4);
  putU64(&footer, summaryStart);
  putU64(&footer, summaryOffsetStart);
  write(footer.data(), footer.size());
  std::string crc;
  putU32(&crc, dataCrc_);
  write(crc.data(), crc.size());
  write(kMagic, sizeof kMagic);
  // Closing may flush buffered bytes, so its failure counts as a failed write.
  if (fclose(file_) != 0) failed_ = true;
  file_ = nullptr;
  return !failed_;
}

}  // namespace roverlink::host::mcap
