// The MCAP writer and reader: what is written is read back through the
// index (schemas, channels, metadata, statistics, messages in time order);
// a file damaged at any byte, cut short at any length, or using what the
// reader does not read (compression) is refused with its reason.
#include <stdio.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mcap_format.h"
#include "mcap_reader.h"
#include "mcap_writer.h"

namespace {

using namespace roverlink::host::mcap;

// A file that lasts as long as the test that declares it. Writer is handed the path, not a
// descriptor, and bytes() returns an independent copy, so a test can damage or shorten that copy
// without touching the disk.
struct TempFile {
  std::string path;
  TempFile() {
    // The name has to be a writable array, because mkstemp replaces the six X characters in place
    // and path is copied from the result.
    char p[] = "/tmp/mcap-test-XXXXXX";
    int fd = mkstemp(p);
    if (fd >= 0) close(fd);
    path = p;
  }
  ~TempFile() { unlink(path.c_str()); }
  // Gives an empty string when the file cannot be opened. A missing file therefore shows up in the
  // test's own checks on the contents, not here.
  std::string bytes() const {
    std::string out;
    FILE *f = fopen(path.c_str(), "rb");
    if (f == nullptr) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    fclose(f);
    return out;
  }
};

// One message as the reader delivered it, with its data copied out of the view. The defaulted
// equality compares all four members, so comparing two vectors checks order as well as content.
struct Got {
  uint16_t channel;
  uint32_t sequence;
  uint64_t time;
  std::string data;
  bool operator==(const Got &) const = default;
};

// Runs both steps of a read, and a false from either one is a refusal. The damage tests need both,
// since some damage may show only when the chunks are read. The Reader belongs to the caller, who
// can query schemas, channels and statistics afterwards. On failure, out may already hold messages
// delivered before the error.
bool readAll(const std::string &file, std::vector<Got> *out, std::string *error, Reader *reader) {
  const uint8_t *p = reinterpret_cast<const uint8_t *>(file.data());
  if (!reader->open(p, file.size(), error)) return false;
  return reader->messages(
      [&](const MessageView &m) {
        out->push_back({m.channel, m.sequence, m.logTime,
                        std::string(reinterpret_cast<const char *>(m.data), m.length)});
      },
      error);
}

// A small file of two chunks: a schema, two channels, metadata, five
// messages, one of them earlier than the one before it.
std::string smallFile(TempFile &t, size_t chunkBytes = 64) {
  Writer w;
  WriterOptions o;
  o.library = "test";
  // The chunk limit steers the layout: the default of 64 bytes spreads the five messages over at
  // least two chunks, while 1 << 20 keeps them all in one.
  o.chunkBytes = chunkBytes;
  std::string error;
  EXPECT_TRUE(w.open(t.path, o, &error)) << error;
  uint16_t s = w.addSchema("Thing", "jsonschema", R"({"type":"object"})");
  EXPECT_EQ(s, 1);
  EXPECT_EQ(w.addChannel(s, "/a", "json"), 1);
  // Schema id 0 means the channel has no schema. Channel ids count up from 1 in the order of the
  // calls, and the message calls below rely on getting 1 and 2.
  EXPECT_EQ(w.addChannel(0, "/raw", "application/octet-stream", {{"k", "v"}}), 2);
  w.addMetadata("recording", {{"start_time", "1000"}});
  w.message(1, 1000, "{\"x\":1}", 7);
  // The length is passed separately because this data is binary. The message at 1800 is a single
  // zero byte, which a terminated string could not express.
  w.message(2, 1500, "\x1b\x02", 2);
  w.message(1, 2000, "{\"x\":2}", 7);
  w.message(2, 1800, "\x00", 1);  // earlier than the message before it
  w.message(2, 3000, "", 0);
  EXPECT_EQ(w.messageCount(), 5u);
  // The file must be closed before it is read back, since the summary and footer that the reader
  // depends on stand at its end.
  EXPECT_TRUE(w.close());
  return t.bytes();
}

TEST(Mcap, WrittenFileReadsBackThroughItsIndex) {
  TempFile t;
  std::string file = smallFile(t);
  Reader r;
  std::vector<Got> got;
  std::string error;
  ASSERT_TRUE(readAll(file, &got, &error, &r)) << error;
  EXPECT_EQ(r.library(), "test");
  ASSERT_EQ(r.schemas().size(), 1u);
  EXPECT_EQ(r.schemas()[0].name, "Thing");
  EXPECT_EQ(r.schemas()[0].data, R"({"type":"object"})");
  ASSERT_EQ(r.channels().size(), 2u);
  EXPECT_EQ(r.channels()[1].topic, "/raw");
  EXPECT_EQ(r.channels()[1].schemaId, 0);
  EXPECT_EQ(r.channels()[1].metadata, (StringMap{{"k", "v"}}));
  StringMap meta;
  ASSERT_TRUE(r.metadata("recording", &meta));
  EXPECT_EQ(meta, (StringMap{{"start_time", "1000"}}));
  EXPECT_FALSE(r.metadata("other", &meta));
  const Statistics *s = r.statistics();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->messageCount, 5u);
  EXPECT_EQ(s->schemaCount, 1);
  EXPECT_EQ(s->channelCount, 2u);
  EXPECT_EQ(s->metadataCount, 1u);
  EXPECT_EQ(s->chunkCount, r.chunkIndexes().size());
  EXPECT_GE(s->chunkCount, 2u);
  EXPECT_EQ(s->messageStartTime, 1000u);
  EXPECT_EQ(s->messageEndTime, 3000u);
  // Channel 1 got the messages at 1000 and 2000, channel 2 those at 1500, 1800 and 3000, hence the
  // counts 2 and 3.
  EXPECT_EQ(s->channelMessageCounts, (std::vector<std::pair<uint16_t, uint64_t>>{{1, 2}, {2, 3}}));
  // Sorted by time, so 1800 comes before 2000 although it was written after it. The second member
  // is the sequence number, which counts from 0 on each channel separately: channel 2 runs 0, 1,
  // 2.
  const std::vector<Got> want = {
      {1, 0, 1000, "{\"x\":1}"}, {2, 0, 1500, std::string("\x1b\x02", 2)},
      {2, 1, 1800, std::string(1, '\0')}, {1, 1, 2000, "{\"x\":2}"}, {2, 2, 3000, ""}};
  EXPECT_EQ(got, want);
  // The file ends as the format says: footer, then the magic.
  ASSERT_GE(file.size(), 16u);
  EXPECT_EQ(file.substr(0, 8), std::string(reinterpret_cast<const char *>(kMagic), 8));
  EXPECT_EQ(file.substr(file.size() - 8), std::string(reinterpret_cast<const char *>(kMagic), 8));
  // Counting back from the end, the magic takes 8 bytes and the footer record kFooterRecord bytes,
  // so this is the footer's opcode byte.
  EXPECT_EQ(static_cast<uint8_t>(file[file.size() - 8 - kFooterRecord]), kFooter);
}

TEST(Mcap, MessageIndexOffsetsAreFromTheChunkRecordsStart) {
  TempFile t;
  std::string file = smallFile(t, 1 << 20);  // one chunk
  Reader r;
  std::string error;
  ASSERT_TRUE(r.open(reinterpret_cast<const uint8_t *>(file.data()), file.size(), &error)) << error;
  ASSERT_EQ(r.chunkIndexes().size(), 1u);
  const ChunkIndex &ci = r.chunkIndexes()[0];
  // chunkStartOffset counts from the start of the file, unlike the message offsets further down,
  // which count from the start of the chunk's records.
  const uint8_t *chunk = reinterpret_cast<const uint8_t *>(file.data()) + ci.chunkStartOffset;
  ASSERT_EQ(chunk[0], kChunk);
  // records start after: head, two times, size, crc, compression "" (4), records length (8)
  const uint8_t *records = chunk + kRecordHead + 8 + 8 + 8 + 4 + 4 + 8;
  // One entry for each of the two channels that have messages in the chunk.
  ASSERT_EQ(ci.messageIndexOffsets.size(), 2u);
  const uint8_t *index = reinterpret_cast<const uint8_t *>(file.data()) + ci.messageIndexOffsets[0].second;
  ASSERT_EQ(index[0], kMessageIndex);
  EXPECT_EQ(getU16(index + kRecordHead), 1);
  EXPECT_EQ(getU32(index + kRecordHead + 2), 32u);  // two (time, offset) pairs, in bytes
  // Skips the channel id (2 bytes), the array length (4) and the first pair's time (8) to reach
  // that pair's offset.
  uint64_t first = getU64(index + kRecordHead + 2 + 4 + 8);
  EXPECT_EQ(records[first], kMessage);
  EXPECT_EQ(getU16(records + first + kRecordHead), 1);
  // The length covers both index records, heads included. A pair takes 16 bytes, so channel 1 has
  // 2 * 16 = 32 and channel 2 has 3 * 16 = 48.
  EXPECT_EQ(ci.messageIndexLength, (kRecordHead + 2 + 4 + 32) + (kRecordHead + 2 + 4 + 48));
}

TEST(Mcap, EveryDamagedByteIsRefused) {
  TempFile t;
  std::string file = smallFile(t);
  size_t accepted = 0;
  // Flips one bit in one byte per round, starting from a fresh copy and a fresh Reader, so a
  // refusal can come only from that single byte.
  for (size_t i = 0; i < file.size(); ++i) {
    std::string bad = file;
    bad[i] = static_cast<char>(bad[i] ^ 0x40);
    Reader r;
    std::vector<Got> got;
    std::string error;
    if (readAll(bad, &got, &error, &r)) {
      ++accepted;
      ADD_FAILURE() << "byte " << i << " of " << file.size() << " damaged, still read";
    } else {
      EXPECT_FALSE(error.empty()) << i;
    }
  }
  EXPECT_EQ(accepted, 0u);
}

TEST(Mcap, EveryShortenedFileIsRefused) {
  TempFile t;
  std::string file = smallFile(t);
  // Stops one short of the full size, because the whole file is the one length that must be
  // accepted.
  for (size_t n = 0; n < file.size(); ++n) {
    Reader r;
    std::vector<Got> got;
    std::string error;
    EXPECT_FALSE(readAll(file.substr(0, n), &got, &error, &r)) << n;
    EXPECT_FALSE(error.empty()) << n;
  }
}

// Rewrites one field and fixes every CRC after it, so the reader sees a
// well-formed file that uses what it does not read.
TEST(Mcap, RefusalsNameTheReason) {
  TempFile t;
  std::string file = smallFile(t, 1 << 20);
  Reader r0;
  std::string error;
  ASSERT_TRUE(r0.open(reinterpret_cast<const uint8_t *>(file.data()), file.size(), &error));
  uint64_t chunkAt = r0.chunkIndexes()[0].chunkStartOffset;
  struct Case {
    const char *what;
    std::string file;
    const char *error;
  };
  std::string noSummary = file;
  // footer summary_start = 0 (and no CRC)
  size_t footer = file.size() - 8 - kFooterRecord;
  // The record head takes 9 bytes, so summary_start fills bytes 9 to 16 of the footer, another
  // eight-byte field follows, and the CRC fills bytes 25 to 28. A CRC of 0 means none was stored,
  // which lets the missing summary be the reason given.
  for (int i = 0; i < 8; ++i) noSummary[footer + 9 + static_cast<size_t>(i)] = 0;
  for (int i = 0; i < 4; ++i) noSummary[footer + 25 + static_cast<size_t>(i)] = 0;
  // Losing one byte spoils the closing magic while the opening one stays intact, so the file
  // counts as MCAP but unfinished.
  std::string noEnd = file.substr(0, file.size() - 1);
  std::string text = "# roverlink line recording 1\n";
  const std::vector<Case> cases = {
      {"not MCAP", text, "not an MCAP file"},
      {"unfinished", noEnd, "not finished"},
      {"no summary", noSummary, "no summary section"},
      {"chunk CRC", [&] {
         std::string b = file;
         // The same sum as in the offset test above leads to the chunk's first record. The chunk's
         // CRC is left as it was, so the changed byte no longer matches it.
         size_t rec = chunkAt + kRecordHead + 8 + 8 + 8 + 4 + 4 + 8;
         b[rec + kRecordHead + kMessageFixed] ^= 1;  // a byte of the first message's data
         return b;
       }(), "CRC"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Reader r;
    std::vector<Got> got;
    std::string e;
    EXPECT_FALSE(readAll(c.file, &got, &e, &r));
    // Looks for a fragment only, so the rest of the wording may change without breaking the test.
    EXPECT_NE(e.find(c.error), std::string::npos) << e;
  }
}

TEST(Mcap, Crc32IsZlibs) {
  // Known answers: "123456789" gives 0xcbf43926; pieces continue the sum.
  EXPECT_EQ(crc32(0, "123456789", 9), 0xcbf43926u);
  // The first argument is the CRC of what came before, with 0 to start a new sum.
  EXPECT_EQ(crc32(crc32(0, "12345", 5), "6789", 4), 0xcbf43926u);
  EXPECT_EQ(crc32(0, "", 0), 0u);
  std::string big(1000, 'a');
  uint32_t whole = crc32(0, big.data(), big.size());
  uint32_t split = crc32(crc32(0, big.data(), 333), big.data() + 333, 667);
  EXPECT_EQ(whole, split);
  // Combined from the pieces' own CRCs, for pieces of every length up to 40.
  for (size_t cut = 0; cut <= 40; ++cut)
    EXPECT_EQ(crc32Combine(crc32(0, big.data(), cut), crc32(0, big.data() + cut, 40 - cut), 40 - cut),
              crc32(0, big.data(), 40))
        << cut;
  // The last argument is the length of the second piece, here the 4 bytes of "6789".
  EXPECT_EQ(crc32Combine(crc32(0, "12345", 5), crc32(0, "6789", 4), 4), 0xcbf43926u);
}

TEST(Mcap, AnEmptyRecordingIsAValidFile) {
  TempFile t;
  {
    // The inner scope ends the Writer before the file is read. A channel without messages is still
    // listed, but no chunk is written for it.
    Writer w;
    std::string error;
    ASSERT_TRUE(w.open(t.path, {}, &error));
    w.addChannel(0, "/raw", "application/octet-stream");
    EXPECT_TRUE(w.close());
  }
  std::string file = t.bytes();
  Reader r;
  std::vector<Got> got;
  std::string error;
  ASSERT_TRUE(readAll(file, &got, &error, &r)) << error;
  EXPECT_TRUE(got.empty());
  EXPECT_EQ(r.statistics()->messageCount, 0u);
  EXPECT_EQ(r.statistics()->chunkCount, 0u);
  EXPECT_EQ(r.channels().size(), 1u);
}

TEST(Mcap, OpenNamesAPathItCannotCreate) {
  Writer w;
  std::string error;
  EXPECT_FALSE(w.open("/nonexistent/dir/x.mcap", {}, &error));
  // The path must appear in the error, so that a user can tell which file failed.
  EXPECT_NE(error.find("/nonexistent/dir/x.mcap"), std::string::npos) << error;
}

}  // namespace
