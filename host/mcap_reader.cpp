/*
 * Indexed, read-only access to an uncompressed MCAP recording held in memory. open() works inwards
 * from both ends: the magics, the header, the footer, then the summary, whose schemas, channels,
 * chunk indexes and metadata indexes it keeps. messages() follows the chunk indexes to collect one
 * small entry per wanted message, sorts the entries by log time and hands out views into the
 * input. Records are found by recordAt() and their fields read through a Cursor, which keep the
 * lengths found in the file within bounds. The input must stay in place as long as the Reader and
 * its views are used, since only its address is kept.
 */
#include "mcap_reader.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>

#include "mcap_format.h"

namespace roverlink::host::mcap {

namespace {

// Reads fields from [p, end); once a read would pass end, every read gives
// zero and ok() is false.
class Cursor {
 public:
  Cursor(const uint8_t *p, uint64_t length) : p_(p), left_(length) {}
  bool ok() const { return ok_; }
  uint64_t left() const { return left_; }
  const uint8_t *at() const { return p_; }

  // The count is compared with what is left before the pointer moves, so even a 64-bit length from
  // the file cannot wrap it. A failure also sets left_ to 0, which ends loops that run while bytes
  // are left.
  const uint8_t *take(uint64_t n) {
    if (!ok_ || n > left_) {
      ok_ = false;
      left_ = 0;
      return nullptr;
    }
    const uint8_t *p = p_;
    p_ += n;
    left_ -= n;
    return p;
  }
  uint8_t u8() { const uint8_t *p = take(1); return p ? p[0] : 0; }
  uint16_t u16() { const uint8_t *p = take(2); return p ? getU16(p) : 0; }
  uint32_t u32() { const uint8_t *p = take(4); return p ? getU32(p) : 0; }
  uint64_t u64() { const uint8_t *p = take(8); return p ? getU64(p) : 0; }
  std::string string() {
    uint32_t n = u32();
    const uint8_t *p = take(n);
    return p ? std::string(reinterpret_cast<const char *>(p), n) : std::string();
  }
  // A map or an array: its u32 byte count, then a cursor over those bytes.
  Cursor sized() {
    uint32_t n = u32();
    const uint8_t *p = take(n);
    // A count that does not fit yields a cursor that is already failed, not an empty one, so the
    // map readers return false instead of reporting an empty map.
    return p ? Cursor(p, n) : Cursor(nullptr, 0, false);
  }

 private:
  Cursor(const uint8_t *p, uint64_t length, bool ok) : p_(p), left_(length), ok_(ok) {}
  const uint8_t *p_;
  uint64_t left_;
  bool ok_ = true;
};

// Pairs are kept in file order, duplicate keys included. A pair cut short is dropped and makes the
// result false, but the pairs before it stay in out.
bool readStringMap(Cursor c, StringMap *out) {
  while (c.ok() && c.left() > 0) {
    std::string k = c.string();
    std::string v = c.string();
    if (c.ok()) out->emplace_back(std::move(k), std::move(v));
  }
  return c.ok();
}

// Each pair takes 10 bytes, so a map of 25 bytes gives two pairs and then fails on the remaining
// 5.
bool readIdMap(Cursor c, std::vector<std::pair<uint16_t, uint64_t>> *out) {
  while (c.ok() && c.left() > 0) {
    uint16_t k = c.u16();
    uint64_t v = c.u64();
    if (c.ok()) out->emplace_back(k, v);
  }
  return c.ok();
}

std::string hex(uint64_t v) {
  char b[24];
  snprintf(b, sizeof b, "0x%llx", static_cast<unsigned long long>(v));
  return b;
}

// The record at offset in [base, base + size): its opcode and a cursor over
// its fields. False when its head or fields pass the end.
bool recordAt(const uint8_t *base, uint64_t size, uint64_t offset, uint8_t *op, Cursor *fields) {
  // The tests subtract from size rather than add to offset, so huge values cannot overflow: with
  // size 100 and offset 95 only 5 bytes remain, fewer than the 9 of a head. On false, op and
  // fields are left as they were.
  if (offset > size || size - offset < kRecordHead) return false;
  const uint8_t *p = base + offset;
  uint64_t length = getU64(p + 1);
  if (length > size - offset - kRecordHead) return false;
  *op = p[0];
  *fields = Cursor(p + kRecordHead, length);
  return true;
}

// Where one message is: ordered by time, then by chunk and offset (file order).
struct Entry {
  uint64_t time;
  // Position in chunks_, which is the order of the chunk indexes in the summary; offset counts
  // from the start of that chunk's records, not of the file.
  uint32_t chunk;
  uint16_t channel;
  uint64_t offset;
  bool operator<(const Entry &o) const {
    if (time != o.time) return time < o.time;
    if (chunk != o.chunk) return chunk < o.chunk;
    return offset < o.offset;
  }
};

}  // namespace

bool looksLikeMcap(const void *data, size_t length) {
  return length >= sizeof kMagic && memcmp(data, kMagic, sizeof kMagic) == 0;
}

// Starts from a fresh Reader, so nothing of an earlier file remains. After a false return the
// members may be partly filled and should not be used. error is written without a null check.
bool Reader::open(const uint8_t *data, size_t size, std::string *error, bool checkCrcs) {
  *this = Reader();
  checkCrcs_ = checkCrcs;
  data_ = data;
  size_ = size;
  // 62 bytes: magic 8, header head 9, two empty strings 8, footer 29, magic 8. This minimum keeps
  // the subtraction that locates the footer from going below zero.
  const size_t kSmallest = sizeof kMagic + kRecordHead + 8 + kFooterRecord + sizeof kMagic;
  if (size < kSmallest || !looksLikeMcap(data, size)) {
    *error = "not an MCAP file (no magic at its start)";
    return false;
  }
  if (memcmp(data + size - sizeof kMagic, kMagic, sizeof kMagic) != 0) {
    *error = "no magic at the end: the recording was not finished (its writer stopped before closing it)";
    return false;
  }
  uint8_t op = 0;
  Cursor header(nullptr, 0);
  if (!recordAt(data, size, sizeof kMagic, &op, &header) || op != kHeader) {
    *error = "no header record after the magic";
    return false;
  }
  profile_ = header.string();
  library_ = header.string();
  if (!header.ok()) {
    *error = "malformed header record";
    return false;
  }
  // The footer has a fixed size, so it is found from the end, 37 bytes before it. Its fields then
  // lie at 9 (summary start), 17 (summary offsets start) and 25 (CRC).
  uint64_t footerAt = size - sizeof kMagic - kFooterRecord;
  const uint8_t *f = data + footerAt;
  if (f[0] != kFooter || getU64(f + 1) != kFooterRecord - kRecordHead) {
    *error = "no footer record before the closing magic";
    return false;
  }
  uint64_t summaryStart = getU64(f + 9);
  uint64_t offsetsStart = getU64(f + 17);
  uint32_t summaryCrc = getU32(f + 25);
  // The header's length was already checked by recordAt(), so this sum stays inside the file; a
  // header with two empty strings puts the first record at 25.
  uint64_t firstRecord = sizeof kMagic + kRecordHead + (getU64(data + sizeof kMagic + 1));
  if (summaryStart == 0) {
    *error = "no summary section: the file has no index to read it by";
    return false;
  }
  if (summaryStart < firstRecord || summaryStart > footerAt ||
      (offsetsStart != 0 && (offsetsStart < summaryStart || offsetsStart > footerAt))) {
    *error = "footer: summary offsets out of the file (" + hex(summaryStart) + ", " + hex(offsetsStart) + ")";
    return false;
  }
  // A stored CRC of 0 means none was recorded. The sum runs from the summary's start through the
  // footer, up to but not including the footer's last 4 bytes, the CRC itself.
  if (summaryCrc != 0 && checkCrcs) {
    uint32_t got = crc32(0, data + summaryStart, footerAt + kFooterRecord - 4 - summaryStart);
    if (got != summaryCrc) {
      *error = "summary CRC " + hex(got) + " differs from the footer's " + hex(summaryCrc);
      return false;
    }
  }
  // Chunks, message indexes and metadata are later looked up within this limit, so an index cannot
  // point into the summary.
  dataEnd_ = summaryStart;
  // The data end record closes the data section and carries its CRC.
  if (summaryStart < firstRecord + kRecordHead + 4 || data[summaryStart - 13] != kDataEnd ||
      getU64(data + summaryStart - 12) != 4) {
    *error = "no data end record just before the summary at " + hex(summaryStart);
    return false;
  }
  // The data end record is 13 bytes, its CRC the last 4; the sum covers everything before that
  // record, the opening magic included. When this step is skipped chunkCrcs_ stays empty and
  // messages() hashes the chunks itself.
  if (uint32_t want = getU32(data + summaryStart - 4); want != 0 && checkCrcs) {
    uint32_t got = dataCrc(firstRecord, summaryStart - 13);
    if (got != want) {
      *error = "data section CRC " + hex(got) + " differs from the data end's " + hex(want);
      return false;
    }
  }

  uint64_t summaryEnd = offsetsStart != 0 ? offsetsStart : footerAt;
  for (uint64_t at = summaryStart; at < summaryEnd;) {
    Cursor c(nullptr, 0);
    if (!recordAt(data, summaryEnd, at, &op, &c)) {
      *error = "summary record at " + hex(at) + " passes the summary's end";
      return false;
    }
    // Must come before the fields are read, while left() is still the record's whole length. It
    // also skips any extra bytes at a record's end that the cases below do not read.
    at += kRecordHead + c.left();
    bool ok = true;
    switch (op) {
      case kSchema: {
        Schema s;
        s.id = c.u16();
        s.name = c.string();
        s.encoding = c.string();
        s.data = c.string();
        // Id 0 is refused because a channel uses schema id 0 to say that it has no schema.
        ok = c.ok() && s.id != 0;
        if (ok) schemas_.push_back(std::move(s));
        break;
      }
      case kChannel: {
        Channel ch;
        ch.id = c.u16();
        ch.schemaId = c.u16();
        ch.topic = c.string();
        ch.encoding = c.string();
        ok = c.ok() && readStringMap(c.sized(), &ch.metadata) && c.ok();
        if (ok) channels_.push_back(std::move(ch));
        break;
      }
      case kChunkIndex: {
        ChunkIndex ci;
        ci.messageStartTime = c.u64();
        ci.messageEndTime = c.u64();
        ci.chunkStartOffset = c.u64();
        ci.chunkLength = c.u64();
        ok = readIdMap(c.sized(), &ci.messageIndexOffsets);
        ci.messageIndexLength = c.u64();
        ci.compression = c.string();
        ci.compressedSize = c.u64();
        ci.uncompressedSize = c.u64();
        ok = ok && c.ok();
        if (ok) chunks_.push_back(std::move(ci));
        break;
      }
      case kStatistics: {
        Statistics &s = stats_;
        s.messageCount = c.u64();
        s.schemaCount = c.u16();
        s.channelCount = c.u32();
        s.attachmentCount = c.u32();
        s.metadataCount = c.u32();
        s.chunkCount = c.u32();
        s.messageStartTime = c.u64();
        s.messageEndTime = c.u64();
        ok = readIdMap(c.sized(), &s.channelMessageCounts) && c.ok();
        hasStats_ = ok;
        break;
      }
      case kMetadataIndex: {
        uint64_t offset = c.u64();
        uint64_t length = c.u64();
        std::string name = c.string();
        ok = c.ok();
        // Offset and length are stored as read; metadata() checks them when the name is asked for.
        if (ok) metadataIndex_.push_back({std::move(name), {offset, length}});
        break;
      }
      default:
        break;  // other records (attachment indexes, later ones) are not needed here
    }
    if (!ok) {
      *error = "malformed summary record (opcode " + hex(op) + ") at " + hex(at);
      return false;
    }
  }
  // Done after the whole summary is read, so a channel may come before its schema there.
  for (const Channel &ch : channels_) {
    if (ch.schemaId != 0 &&
        std::none_of(schemas_.begin(), schemas_.end(), [&](const Schema &s) { return s.id == ch.schemaId; })) {
      *error = "channel " + std::to_string(ch.id) + " (" + ch.topic + ") names schema " +
               std::to_string(ch.schemaId) + ", which the summary does not hold";
      return false;
    }
  }
  return true;
}

// The data section's CRC, its chunks' records hashed on their own and
// combined in, so that messages() need not hash them again.
uint32_t Reader::dataCrc(uint64_t firstRecord, uint64_t end) {
  const uint8_t *d = data_;
  uint32_t crc = crc32(0, d, firstRecord);
  uint64_t at = firstRecord;
  const uint64_t kChunkFixed = 8 + 8 + 8 + 4;  // the times, the size, the CRC
  while (at < end && end - at >= kRecordHead) {
    uint64_t length = getU64(d + at + 1);
    if (length > end - at - kRecordHead) break;
    uint64_t recordEnd = at + kRecordHead + length;
    // The least length, 40, covers the fixed fields, the name's count and the records' size, so
    // the count can be read before the name's length is known.
    if (d[at] == kChunk && length >= kChunkFixed + 4 + 8) {
      uint64_t name = at + kRecordHead + kChunkFixed;
      uint64_t nameLength = getU32(d + name);
      uint64_t records = name + 4 + nameLength + 8;
      // The record must end exactly where its records do, or it is hashed whole below. With an
      // empty compression name the records start 49 bytes after the chunk's opcode: 9 + 28 + 4 +
      // 8.
      if (nameLength <= length && records <= recordEnd && getU64(d + records - 8) == recordEnd - records) {
        crc = crc32(crc, d + at, records - at);
        uint32_t own = crc32(0, d + records, recordEnd - records);
        // Chunks are met in rising offset, which leaves chunkCrcs_ sorted for the binary search in
        // messages().
        chunkCrcs_.emplace_back(at, own);
        crc = crc32Combine(crc, own, recordEnd - records);
        at = recordEnd;
        continue;
      }
    }
    crc = crc32(crc, d + at, length + kRecordHead);
    at = recordEnd;
  }
  // Bytes left after a head that does not fit are hashed too, so the result always covers the
  // input up to end.
  return at < end ? crc32(crc, d + at, end - at) : crc;
}

const Channel *Reader::channel(uint16_t id) const {
  for (const Channel &c : channels_)
    if (c.id == id) return &c;
  return nullptr;
}

// The first index entry of that name decides. Its length counts the record's head, and the record
// must repeat the name. values is cleared only once the record is found, and may hold some pairs
// after a false return.
bool Reader::metadata(const std::string &name, StringMap *values) const {
  for (const auto &m : metadataIndex_) {
    if (m.first != name) continue;
    uint8_t op = 0;
    Cursor c(nullptr, 0);
    if (m.second.second < kRecordHead || !recordAt(data_, dataEnd_, m.second.first, &op, &c) ||
        op != kMetadata || kRecordHead + c.left() != m.second.second)
      return false;
    std::string recorded = c.string();
    values->clear();
    return c.ok() && recorded == name && readStringMap(c.sized(), values) && c.ok();
  }
  return false;
}

bool Reader::messages(const std::function<void(const MessageView &)> &each, std::string *error) const {
  std::vector<uint16_t> all;
  for (const Channel &c : channels_) all.push_back(c.id);
  return messages(all, each, error);
}

// Two passes: the first checks every chunk and gathers entries, the second checks each message and
// calls each. A bad chunk therefore fails before any call, but a bad message may fail after
// earlier ones were delivered.
bool Reader::messages(const std::vector<uint16_t> &only, const std::function<void(const MessageView &)> &each,
                      std::string *error) const {
  // One flag for every possible 16-bit id, so ids from the file index it without a range check.
  std::vector<bool> wanted(65536);
  for (uint16_t id : only) wanted[id] = true;
  std::vector<const uint8_t *> records(chunks_.size());
  std::vector<uint64_t> recordsSize(chunks_.size());
  std::vector<Entry> entries;
  // The count comes from the file, so the reservation is capped by how many messages could fit:
  // the smallest message record is 31 bytes (9 + 22), so a 3100-byte file reserves at most 100
  // entries.
  if (hasStats_) entries.reserve(static_cast<size_t>(std::min<uint64_t>(stats_.messageCount, size_ / 31)));
  for (size_t i = 0; i < chunks_.size(); ++i) {
    const ChunkIndex &ci = chunks_[i];
    std::string where = "chunk at " + hex(ci.chunkStartOffset);
    uint8_t op = 0;
    Cursor c(nullptr, 0);
    if (!recordAt(data_, dataEnd_, ci.chunkStartOffset, &op, &c) || op != kChunk ||
        kRecordHead + c.left() != ci.chunkLength) {
      *error = where + ": no chunk record of the index's length there";
      return false;
    }
    c.u64();
    c.u64();
    uint64_t uncompressed = c.u64();
    uint32_t crc = c.u32();
    std::string compression = c.string();
    uint64_t length = c.u64();
    const uint8_t *recs = c.take(length);
    if (!c.ok()) {
      *error = where + ": malformed chunk record";
      return false;
    }
    if (!compression.empty()) {
      *error = where + ": compressed with " + compression + ", which this reader does not read";
      return false;
    }
    if (uncompressed != length) {
      *error = where + ": its records are " + std::to_string(length) + " bytes, its uncompressed size says " +
               std::to_string(uncompressed);
      return false;
    }
    if (crc != 0 && checkCrcs_) {
      // Pairing the offset with 0, the lowest CRC, makes the search land on that offset's entry
      // whatever its CRC is.
      auto known = std::lower_bound(chunkCrcs_.begin(), chunkCrcs_.end(),
                                    std::make_pair(ci.chunkStartOffset, uint32_t{0}));
      uint32_t computed = known != chunkCrcs_.end() && known->first == ci.chunkStartOffset
                              ? known->second
                              : crc32(0, recs, length);
      if (computed != crc) {
        *error = where + ": CRC differs from the chunk's";
        return false;
      }
    }
    records[i] = recs;
    recordsSize[i] = length;
    uint32_t chunkNo = static_cast<uint32_t>(i);
    if (ci.messageIndexOffsets.empty()) {
      // No message index: the chunk's records one by one.
      for (uint64_t at = 0; at < length;) {
        Cursor r(nullptr, 0);
        if (!recordAt(recs, length, at, &op, &r)) {
          *error = where + ": record at " + hex(at) + " in the chunk passes its end";
          return false;
        }
        // The length test comes first because the channel and the time, 6 bytes into the fields,
        // are read directly and not through the cursor.
        if (op == kMessage && r.left() >= kMessageFixed && wanted[getU16(r.at())])
          entries.push_back({getU64(r.at() + 6), chunkNo, getU16(r.at()), at});
        at += kRecordHead + r.left();
      }
      continue;
    }
    for (const auto &mi : ci.messageIndexOffsets) {
      // Indexes of unwanted channels are not read at all, so a malformed one goes unreported.
      if (!wanted[mi.first]) continue;
      Cursor m(nullptr, 0);
      if (!recordAt(data_, dataEnd_, mi.second, &op, &m) || op != kMessageIndex || m.u16() != mi.first) {
        *error = where + ": no message index of channel " + std::to_string(mi.first) + " at " + hex(mi.second);
        return false;
      }
      Cursor pairs = m.sized();
      // Each pair is a time and an offset of 8 bytes each; a multiple of 16 means the loop below
      // ends without a short read.
      if (!m.ok() || pairs.left() % 16 != 0) {
        *error = where + ": malformed message index of channel " + std::to_string(mi.first);
        return false;
      }
      while (pairs.left() > 0) {
        uint64_t t = pairs.u64();
        uint64_t offset = pairs.u64();
        entries.push_back({t, chunkNo, mi.first, offset});
      }
    }
  }
  // Chunks may overlap in time, so the order is settled only once all entries are in. Equal times
  // keep chunk and offset order, and input already in order skips the sort.
  if (!std::is_sorted(entries.begin(), entries.end())) std::sort(entries.begin(), entries.end());
  std::vector<bool> listed(65536);
  for (const Channel &ch : channels_) listed[ch.id] = true;
  for (const Entry &e : entries) {
    uint8_t op = 0;
    Cursor r(nullptr, 0);
    if (!recordAt(records[e.chunk], recordsSize[e.chunk], e.offset, &op, &r) || op != kMessage ||
        r.left() < kMessageFixed) {
      *error = "chunk at " + hex(chunks_[e.chunk].chunkStartOffset) + ": no message record at " +
               hex(e.offset) + " where its index points";
      return false;
    }
    const uint8_t *p = r.at();
    MessageView v{getU16(p), getU32(p + 2), getU64(p + 6), getU64(p + 14), p + kMessageFixed,
                  static_cast<size_t>(r.left() - kMessageFixed)};
    // The sort used the index's times, so the order delivered holds only if each record carries
    // the same time.
    if (v.channel != e.channel || v.logTime != e.time) {
      *error = "chunk at " + hex(chunks_[e.chunk].chunkStartOffset) + ": the message at " + hex(e.offset) +
               " is not the one its index names (channel " + std::to_string(v.channel) + ")";
      return false;
    }
    if (!listed[v.channel]) {
      *error = "a message on channel " + std::to_string(v.channel) + ", which the summary does not list";
      return false;
    }
    // The view's data points into the input given to open(), not to a copy.
    each(v);
  }
  return true;
}

}  // namespace roverlink::host::mcap
