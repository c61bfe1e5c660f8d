// Line recordings: written, read back, refused when malformed (naming the
// line), and replayed on a pseudo-terminal with their bytes and timing.
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pty.h"
#include "recording.h"
#include "replay.h"

namespace {

using Clock = std::chrono::steady_clock;

// Reads a recording from memory instead of a file. The stream is opened for reading only and uses
// the string's own buffer, so text must outlive the call, which it does here because the stream is
// closed before returning.
std::vector<roverlink::host::RecordEntry> parse(const std::string &text, std::string *error) {
  FILE *f = fmemopen(const_cast<char *>(text.data()), text.size(), "r");
  std::vector<roverlink::host::RecordEntry> out;
  if (f == nullptr) return out;
  // Records read before a bad line are dropped, so a refused recording gives an empty result and
  // the reason is in error.
  if (!roverlink::host::readRecording(f, &out, error)) out.clear();
  fclose(f);
  return out;
}

// Both formats hold the same records: text, and MCAP for a path ending in .mcap.
TEST(Recording, WrittenRecordsReadBackExactlyInBothFormats) {
  // The suffix alone selects the format, and the same checks then run on both.
  for (const char *suffix : {"", ".mcap"}) {
    SCOPED_TRACE(*suffix ? "MCAP" : "text");
    std::string pattern = std::string("/tmp/recording-test-XXXXXX") + suffix;
    // mkstemps writes the chosen name over the X's, so it needs a writable buffer ending in a zero
    // byte. It is also told how many characters follow the X's: 5 for ".mcap", 0 for the text
    // format.
    std::vector<char> path(pattern.begin(), pattern.end());
    path.push_back('\0');
    int fd = mkstemps(path.data(), static_cast<int>(strlen(suffix)));
    ASSERT_GE(fd, 0);
    // The descriptor only served to reserve a unique name; the writer opens the file again by its
    // path.
    close(fd);
    std::string error;
    {
      // The writer lives in its own block so that it is destroyed, and its file finished, before
      // the file is read back.
      roverlink::host::RecordingWriter w;
      ASSERT_TRUE(w.open(path.data(), &error)) << error;
      EXPECT_EQ(w.isMcap(), *suffix != '\0');
      const uint8_t frame[] = {0x1b, 0x02, 0x01, 0x07, 0x07, 0x00, 0x01, 0x1b, 0x03};
      w.bytes(roverlink::host::RecordEntry::kTx, frame, sizeof frame);
      const uint8_t raw = 0x7c;
      w.bytes(roverlink::host::RecordEntry::kRx, &raw, 1);
      // The newline must come back as a space, since a text record is one line. The quotes, the
      // backslash and the control byte must survive unchanged in both formats.
      w.note("controller line lost: end of file\nsecond \"line\" \\ \x01");
      EXPECT_EQ(w.records(), 3u);
      EXPECT_FALSE(w.failed());
    }
    EXPECT_TRUE(roverlink::host::isRecordingFile(path.data()));
    std::vector<roverlink::host::RecordEntry> got;
    ASSERT_TRUE(roverlink::host::readRecordingFile(path.data(), &got, &error)) << error;
    unlink(path.data());
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].kind, roverlink::host::RecordEntry::kTx);
    EXPECT_EQ(got[0].bytes, (std::vector<uint8_t>{0x1b, 0x02, 0x01, 0x07, 0x07, 0x00, 0x01, 0x1b, 0x03}));
    EXPECT_EQ(got[1].kind, roverlink::host::RecordEntry::kRx);
    EXPECT_EQ(got[1].bytes, (std::vector<uint8_t>{0x7c}));
    EXPECT_EQ(got[2].kind, roverlink::host::RecordEntry::kNote);
    EXPECT_EQ(got[2].note, "controller line lost: end of file second \"line\" \\ \x01");
    // Equal times are allowed, because records written one right after the other can get the same
    // time.
    EXPECT_LE(got[0].time, got[1].time);
    EXPECT_LE(got[1].time, got[2].time);
    EXPECT_LT(got[2].time, 60.0);  // counted from the recording's start, not 1970
  }
}

// Two refusals: a path that does not exist, with the system's own error text, and a file that
// begins like MCAP but stops there.
TEST(Recording, FilesThatAreNoRecordingAreRefusedNamingThePath) {
  std::string error;
  std::vector<roverlink::host::RecordEntry> got;
  EXPECT_FALSE(roverlink::host::readRecordingFile("/nonexistent/rec.mcap", &got, &error));
  EXPECT_EQ(error, "/nonexistent/rec.mcap: No such file or directory");
  char path[] = "/tmp/recording-test-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "\x89MCAP0\r\n", 8), 8);  // an MCAP start, nothing more
  close(fd);
  EXPECT_FALSE(roverlink::host::readRecordingFile(path, &got, &error));
  // rfind with position 0 tests for a prefix: the message must start with the path, and its
  // remaining wording is left open.
  EXPECT_EQ(error.rfind(std::string(path) + ": ", 0), 0u) << error;
  unlink(path);
}

// Comments, blank lines, a carriage return at the line's end, upper-case digits, a record without
// bytes and two records with the same time are all accepted.
TEST(Recording, ReadsWhatTheFormatAllows) {
  std::string error;
  auto got = parse(std::string(roverlink::host::kRecordingMagic) +
                       "\n# a comment\n\n0.5 rx 1B 02\r\n0.5 tx\n1.25 note  two  spaces\n",
                   &error);
  ASSERT_EQ(got.size(), 3u) << error;
  EXPECT_EQ(got[0].bytes, (std::vector<uint8_t>{0x1b, 0x02}));
  EXPECT_TRUE(got[1].bytes.empty());
  // Only one blank after "note" separates it from the text; the second belongs to the note and is
  // kept.
  EXPECT_EQ(got[2].note, " two  spaces");
  EXPECT_DOUBLE_EQ(got[2].time, 1.25);
}

TEST(Recording, MalformedRecordingsAreRefusedNamingTheLine) {
  const std::string m = std::string(roverlink::host::kRecordingMagic) + "\n";
  struct Case {
    std::string text;
    const char *error;
  };
  // The byte rules are strict: "1b 0" has a lone digit, "1b  02" two blanks and "1b02" none, and
  // each is refused. The time must be a number that is not negative, so "nan" and "-1" fail like
  // "soon" does.
  const std::vector<Case> cases = {
      {"", "empty file"},
      {"1b 02 01\n", "line 1: not a line recording"},
      {m + "0.1 rx 1b 0\n", "line 2: bytes must be hexadecimal pairs"},
      {m + "0.1 rx 1b  02\n", "line 2: bytes must be hexadecimal pairs"},
      {m + "0.1 rx zz\n", "line 2: bytes must be hexadecimal pairs"},
      {m + "0.1 rx 1b02\n", "line 2: bytes must be hexadecimal pairs"},
      {m + "0.1 up 1b\n", "line 2: the direction must be rx, tx or note"},
      {m + "soon rx 1b\n", "line 2: a record starts with its time"},
      {m + "-1 rx 1b\n", "line 2: a record starts with its time"},
      {m + "nan rx 1b\n", "line 2: a record starts with its time"},
      {m + "0.2 rx 1b\n0.1 rx 02\n", "line 3: time goes backwards"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    std::string error;
    EXPECT_TRUE(parse(c.text, &error).empty());
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
  }
}

TEST(Replay, RxBytesGoOutInOrderWithTheirGapsAndTxIsSkipped) {
  std::string error;
  // Three of the five records are rx, with 5, 2 and 2 bytes at 0.0, 0.3 and 0.6 seconds. These
  // give the 9 bytes and 3 records expected below.
  auto records = parse(std::string(roverlink::host::kRecordingMagic) +
                           "\n0.000 rx 1b 02 01 00 21\n0.010 tx 1b 02 05 05 05\n"
                           "0.300 rx 1b 03\n0.300 note line lost\n0.600 rx aa bb\n",
                       &error);
  ASSERT_EQ(records.size(), 5u) << error;
  sim::Pty pty;
  int host = open(pty.slavePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(host, 0);
  // Written before the player starts, so these 3 bytes are already waiting for it. They must show
  // up in hostBytes and not in what the host reads.
  ASSERT_EQ(write(host, "req", 3), 3);  // what the host says is dropped
  std::atomic<bool> stop{false};
  sim::ReplayCounts counts;
  bool done = false;
  // done and counts are plain variables written by the player's thread, so they are read only
  // after the join.
  std::thread player([&] { done = sim::replay(records, pty.master(), 1.0, 0.05, stop, &counts); });
  std::vector<std::pair<Clock::time_point, std::string>> got;
  std::string all;
  auto end = Clock::now() + std::chrono::seconds(10);
  // Stops at the ninth byte or after 10 seconds. Each poll waits at most 100 ms, so the deadline
  // is checked again even when nothing arrives.
  while (all.size() < 9 && Clock::now() < end) {
    pollfd p = {host, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char buf[64];
    ssize_t n = read(host, buf, sizeof buf);
    if (n <= 0) break;
    got.emplace_back(Clock::now(), std::string(buf, static_cast<size_t>(n)));
    all += got.back().second;
  }
  // The player is joined while the host side is still open, so it does not lose its peer in the
  // middle of the replay.
  player.join();
  close(host);
  EXPECT_TRUE(done);
  // The length is given because the fourth byte is zero and would otherwise end the string there.
  EXPECT_EQ(all, std::string("\x1b\x02\x01\x00\x21\x1b\x03\xaa\xbb", 9));
  EXPECT_EQ(counts.records, 3u);
  EXPECT_EQ(counts.bytes, 9u);
  EXPECT_EQ(counts.hostBytes, 3u);
  ASSERT_GE(got.size(), 3u);
  // The recorded gaps are kept (never early; generous bound on lateness).
  auto gap = [&](size_t a, size_t b) {
    return std::chrono::duration<double>(got[b].first - got[a].first).count();
  };
  // The records span 0.6 seconds; a little less is accepted because a late first read shortens the
  // measured gap.
  EXPECT_GE(gap(0, got.size() - 1), 0.55);
  EXPECT_LT(gap(0, got.size() - 1), 5.0);
}

TEST(Replay, StopsWhenAsked) {
  std::string error;
  // The second record is due 100 seconds after the first, so the join below returns soon only if
  // the stop flag interrupts that wait.
  auto records = parse(std::string(roverlink::host::kRecordingMagic) + "\n0 rx 01\n100 rx 02\n", &error);
  sim::Pty pty;
  std::atomic<bool> stop{false};
  // Starts as true, so the false expected at the end must come from replay itself.
  bool done = true;
  std::thread player([&] { done = sim::replay(records, pty.master(), 1.0, 0, stop, nullptr); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  stop = true;
  player.join();
  EXPECT_FALSE(done);
}

}  // namespace
