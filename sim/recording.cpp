/*
 * Turns recorded line traffic into text and back. Reading goes line by line: readRecording checks
 * the first line and the order of times, and gives each line that is neither empty nor a comment
 * to parseRecord. For writing, open sets the time origin that now() subtracts, then bytes and note
 * format a whole line under the mutex and pass it to writeLine, which flushes it. Before a
 * successful open and after close, both drop their input silently.
 */
#include "recording.h"

#include <errno.h>
#include <string.h>
#include <time.h>

#include <chrono>
#include <cstdlib>

namespace sim {

namespace {

int64_t steadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One record line (no newline); false with *why.
bool parseRecord(const std::string &line, RecordEntry *e, std::string *why) {
  const char *s = line.c_str();
  char *end = nullptr;
  // strtod sets errno on a range error but does not clear it on success, so an old value would
  // fail a good line.
  errno = 0;
  double t = strtod(s, &end);
  // Written as !(t >= 0) because strtod accepts "nan", which t < 0 would let through. The upper
  // limit also refuses "inf".
  if (end == s || errno != 0 || !(t >= 0) || t > 1e9 || *end != ' ') {
    *why = "a record starts with its time in seconds and a space";
    return false;
  }
  e->time = t;
  const char *rest = end + 1;
  size_t restLen = line.size() - static_cast<size_t>(rest - s);
  if (restLen >= 5 && strncmp(rest, "note ", 5) == 0) {
    e->kind = RecordEntry::kNote;
    e->note.assign(rest + 5);
    return true;
  }
  if (restLen >= 2 && (strncmp(rest, "rx", 2) == 0 || strncmp(rest, "tx", 2) == 0)) {
    e->kind = rest[0] == 'r' ? RecordEntry::kRx : RecordEntry::kTx;
    const char *p = rest + 2;
    while (*p != '\0') {
      // The tests stop at the first mismatch, so "rx 1" fails at its terminating NUL and p[3] is
      // not read. "rx" alone is a valid record with no bytes.
      if (*p != ' ' || hexDigit(p[1]) < 0 || hexDigit(p[2]) < 0 ||
          (p[3] != ' ' && p[3] != '\0')) {
        *why = "bytes must be hexadecimal pairs separated by single spaces";
        return false;
      }
      e->bytes.push_back(static_cast<uint8_t>(hexDigit(p[1]) * 16 + hexDigit(p[2])));
      p += 3;
    }
    return true;
  }
  *why = "the direction must be rx, tx or note";
  return false;
}

}  // namespace

bool looksLikeRecording(const char *data, size_t length) {
  // Compares a prefix only, and checks length first because data need not end in a NUL.
  size_t n = strlen(kRecordingMagic);
  return length >= n && memcmp(data, kRecordingMagic, n) == 0;
}

bool readRecording(FILE *in, std::vector<RecordEntry> *out, std::string *error) {
  std::string line;
  long number = 0;
  double last = 0;
  for (;;) {
    line.clear();
    // An int, so that EOF stays distinct from a 0xff byte.
    int c;
    while ((c = fgetc(in)) != EOF && c != '\n') line += static_cast<char>(c);
    // A last line without a newline is still parsed; only an empty one ends the loop here.
    if (c == EOF && line.empty()) break;
    ++number;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (number == 1) {
      if (line != kRecordingMagic) {
        *error = "line 1: not a line recording (expected \"" + std::string(kRecordingMagic) + "\")";
        return false;
      }
      continue;
    }
    if (line.empty() || line[0] == '#') continue;
    RecordEntry e;
    std::string why;
    if (!parseRecord(line, &e, &why)) {
      *error = "line " + std::to_string(number) + ": " + why;
      return false;
    }
    // Equal times pass, since two records can fall in the same microsecond.
    if (e.time < last) {
      *error = "line " + std::to_string(number) + ": time goes backwards";
      return false;
    }
    last = e.time;
    out->push_back(std::move(e));
  }
  if (ferror(in)) {
    *error = std::string("read failed: ") + strerror(errno);
    return false;
  }
  if (number == 0) {
    *error = "empty file: not a line recording";
    return false;
  }
  return true;
}

RecordingWriter::~RecordingWriter() {
  close();
}

bool RecordingWriter::open(const std::string &path, std::string *error) {
  std::lock_guard<std::mutex> lock(mu_);
  FILE *f = fopen(path.c_str(), "we");
  if (f == nullptr) {
    *error = path + ": " + strerror(errno);
    return false;
  }
  timespec wall{};
  clock_gettime(CLOCK_REALTIME, &wall);
  tm utc{};
  gmtime_r(&wall.tv_sec, &utc);
  char stamp[64];
  strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &utc);
  fprintf(f, "%s\n# started %s.%06ldZ\n", kRecordingMagic, stamp, wall.tv_nsec / 1000);
  file_ = f;
  startNs_ = steadyNs();
  records_ = 0;
  failed_ = false;
  return true;
}

double RecordingWriter::now() const {
  return static_cast<double>(steadyNs() - startNs_) / 1e9;
}

void RecordingWriter::writeLine(const std::string &line) {
  // The caller holds mu_. One failed write or flush sets failed_, and later lines are dropped
  // until open succeeds again, so records_ counts only lines that were flushed.
  if (file_ == nullptr || failed_) return;
  if (fwrite(line.data(), 1, line.size(), file_) != line.size() || fflush(file_) != 0) {
    failed_ = true;
    return;
  }
  ++records_;
}

void RecordingWriter::bytes(RecordEntry::Kind kind, const uint8_t *data, size_t length) {
  static const char kHex[] = "0123456789abcdef";
  std::lock_guard<std::mutex> lock(mu_);
  if (file_ == nullptr) return;
  char head[48];
  // The time is taken with mu_ held, so lines from several threads reach the file in time order,
  // as readRecording demands.
  snprintf(head, sizeof head, "%.6f %s", now(), kind == RecordEntry::kTx ? "tx" : "rx");
  std::string line = head;
  for (size_t i = 0; i < length; ++i) {
    line += ' ';
    line += kHex[data[i] >> 4];
    line += kHex[data[i] & 15];
  }
  line += '\n';
  writeLine(line);
}

void RecordingWriter::note(const std::string &text) {
  std::lock_guard<std::mutex> lock(mu_);
  if (file_ == nullptr) return;
  char head[48];
  snprintf(head, sizeof head, "%.6f note ", now());
  std::string line = head;
  // A line break inside the text would start a new, malformed record, so it becomes a space.
  for (char c : text) line += (c == '\n' || c == '\r') ? ' ' : c;
  line += '\n';
  writeLine(line);
}

uint64_t RecordingWriter::records() const {
  std::lock_guard<std::mutex> lock(mu_);
  return records_;
}

bool RecordingWriter::failed() const {
  std::lock_guard<std::mutex> lock(mu_);
  return failed_;
}

// A second call does nothing, so the destructor can follow an explicit close. The count and the
// failure flag stay readable afterwards.
void RecordingWriter::close() {
  std::lock_guard<std::mutex> lock(mu_);
  if (file_ != nullptr) fclose(file_);
  file_ = nullptr;
}

}  // namespace sim
