/*
 * Writes and reads recordings of a line's traffic: bytes received, bytes sent and notes, each with
 * a time. There are two formats, text with one record per line and MCAP; RecordingWriter picks one
 * by the file name's ending, visitRecordingFile() by the file's first bytes. Reading a file hands
 * RecordViews to a visitor, and the functions that fill a vector from either format pass a visitor
 * that copies. The writer guards its state with one mutex and stamps records with a steady clock
 * tied to the wall clock at open(). A failed write sticks until the next open().
 */
#include "recording.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <string.h>
#include <time.h>

#include <chrono>
#include <cstdlib>

#include "mcap_reader.h"
#include "mcap_writer.h"

namespace roverlink::host {

namespace {

int64_t steadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Gives -1 for anything else, the terminating zero included, which parseRecord() relies on to stop
// at the line's end.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One record line (no newline); false with *why.
bool parseRecord(const std::string &line, RecordEntry *e, std::string *why) {
  // Takes lines such as "12.5 rx 0a ff": time 12.5, kind kRx, bytes 10 and 255. A bare "rx" is a
  // record without bytes. Bytes are appended, so e must come in empty.
  const char *s = line.c_str();
  char *end = nullptr;
  errno = 0;
  double t = strtod(s, &end);
  // Written as !(t >= 0) so that NaN is refused along with negative numbers; the upper bound
  // refuses infinity.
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
      // Each test runs only if the one before passed, so a line that ends early stops at its
      // terminating zero and nothing is read past it. A double or trailing space fails too, as no
      // digit follows it.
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


uint64_t wallNs() {
  timespec t{};
  clock_gettime(CLOCK_REALTIME, &t);
  return static_cast<uint64_t>(t.tv_sec) * 1000000000u + static_cast<uint64_t>(t.tv_nsec);
}

std::string isoTime(uint64_t ns) {
  time_t secs = static_cast<time_t>(ns / 1000000000u);
  tm utc{};
  gmtime_r(&secs, &utc);
  char stamp[64];
  strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &utc);
  char out[96];
  // Microseconds are cut off, not rounded: 500000999 ns past the second gives .500000.
  snprintf(out, sizeof out, "%s.%06uZ", stamp, static_cast<unsigned>(ns % 1000000000u / 1000));
  return out;
}

bool endsWith(const std::string &s, const char *suffix) {
  size_t n = strlen(suffix);
  return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

void appendJsonString(std::string *out, const std::string &s) {
  static const char kHex[] = "0123456789abcdef";
  *out += '"';
  for (char ch : s) {
    // As a plain char, a byte of 0x80 or more can be negative and would pass for a control
    // character below; as unsigned, UTF-8 goes through unchanged.
    unsigned char c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      *out += '\\';
      *out += static_cast<char>(c);
    } else if (c < 0x20) {
      *out += "\\u00";
      *out += kHex[c >> 4];
      *out += kHex[c & 15];
    } else {
      *out += static_cast<char>(c);
    }
  }
  *out += '"';
}

// The string value of "key" in JSON text this file wrote (a flat member of
// the object); false when it is not there or not a plain string.
bool jsonStringMember(const char *text, size_t length, const char *key, std::string *out) {
  // Finds the key only without spaces around the colon, as logMessage() writes it, and takes the
  // first match.
  std::string needle = std::string("\"") + key + "\":\"";
  std::string hay(text, length);
  size_t at = hay.find(needle);
  if (at == std::string::npos) return false;
  out->clear();
  for (size_t i = at + needle.size(); i < hay.size(); ++i) {
    char c = hay[i];
    if (c == '"') return true;
    if (c != '\\') {
      *out += c;
      continue;
    }
    if (++i >= hay.size()) return false;
    switch (hay[i]) {
      case 'n': *out += '\n'; break;
      case 't': *out += '\t'; break;
      case 'r': *out += '\r'; break;
      case 'b': *out += '\b'; break;
      case 'f': *out += '\f'; break;
      case 'u': {
        if (i + 4 >= hay.size()) return false;
        unsigned v = 0;
        for (int k = 1; k <= 4; ++k) {
          int d = hexDigit(hay[i + static_cast<size_t>(k)]);
          if (d < 0) return false;
          v = v * 16 + static_cast<unsigned>(d);
        }
        // Leaves i on the last digit; the loop's own step moves past it.
        i += 4;
        if (v < 0x80) {
          *out += static_cast<char>(v);
        } else if (v < 0x800) {
          *out += static_cast<char>(0xc0 | (v >> 6));
          *out += static_cast<char>(0x80 | (v & 0x3f));
        } else {
          *out += static_cast<char>(0xe0 | (v >> 12));
          *out += static_cast<char>(0x80 | ((v >> 6) & 0x3f));
          *out += static_cast<char>(0x80 | (v & 0x3f));
        }
        break;
      }
      default: *out += hay[i]; break;  // \" \\ \/
    }
  }
  // The text ended before the closing quote; *out may hold part of the value, so the caller must
  // replace it.
  return false;
}

// The notes' channel: foxglove.Log, so that a viewer's log panel shows them.
const char *kLogSchema = R"json({"title":"foxglove.Log","description":"A line event of the recording (line lost, line back, a refused frame)","type":"object","properties":{"timestamp":{"type":"object","title":"time","properties":{"sec":{"type":"integer","minimum":0},"nsec":{"type":"integer","minimum":0,"maximum":999999999}}},"level":{"type":"integer","description":"1 debug, 2 info, 3 warning, 4 error, 5 fatal"},"message":{"type":"string"},"name":{"type":"string"},"file":{"type":"string"},"line":{"type":"integer","minimum":0}}})json";

std::string logMessage(uint64_t ns, const std::string &text) {
  // rfind() at position 0 tests for a prefix. On the schema's scale, a line that came back is info
  // (2) and any other note a warning (3).
  int level = text.rfind("controller line back", 0) == 0 ? 2 : 3;
  std::string j = "{\"timestamp\":{\"sec\":" + std::to_string(ns / 1000000000u) +
                  ",\"nsec\":" + std::to_string(ns % 1000000000u) + "},\"level\":" + std::to_string(level) +
                  ",\"message\":";
  appendJsonString(&j, text);
  j += ",\"name\":\"controller\",\"file\":\"\",\"line\":0}";
  return j;
}

}  // namespace

bool looksLikeRecording(const char *data, size_t length) {
  size_t n = strlen(kRecordingMagic);
  return length >= n && memcmp(data, kRecordingMagic, n) == 0;
}

bool readRecording(FILE *in, std::vector<RecordEntry> *out, std::string *error) {
  std::string line;
  long number = 0;
  double last = 0;
  for (;;) {
    line.clear();
    int c;
    while ((c = fgetc(in)) != EOF && c != '\n') line += static_cast<char>(c);
    // A last line without a newline still counts; the loop ends only when nothing was read before
    // the end.
    if (c == EOF && line.empty()) break;
    // Blank and comment lines count too, so errors give the line number an editor shows.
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
    if (e.time < last) {
      *error = "line " + std::to_string(number) + ": time goes backwards";
      return false;
    }
    last = e.time;
    // Records before a bad line stay in *out when the result is false.
    out->push_back(std::move(e));
  }
  // fgetc() returns EOF both at the end and on a read error, so the two are told apart here.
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

bool visitMcapRecording(const uint8_t *data, size_t size, const RecordVisitor &each, std::string *error) {
  mcap::Reader reader;
  if (!reader.open(data, size, error)) return false;
  // 0 stands for not found, as the writer's ids start at 1. If several channels match, the last
  // one counts. Only rx is required.
  uint16_t rx = 0, tx = 0, log = 0;
  for (const mcap::Channel &c : reader.channels()) {
    if (c.topic == kRxTopic && c.encoding == kLineEncoding) rx = c.id;
    if (c.topic == kTxTopic && c.encoding == kLineEncoding) tx = c.id;
    if (c.topic == kLogTopic && c.encoding == "json") log = c.id;
  }
  if (rx == 0) {
    *error = std::string("no ") + kRxTopic + " channel of " + kLineEncoding + ": not a line recording";
    return false;
  }
  // Time zero is the start_time that RecordingWriter::open() stored as metadata; without it, the
  // start time in the statistics.
  uint64_t start = reader.statistics() != nullptr ? reader.statistics()->messageStartTime : 0;
  mcap::StringMap meta;
  if (reader.metadata("recording", &meta))
    for (const auto &kv : meta)
      if (kv.first == "start_time") start = strtoull(kv.second.c_str(), nullptr, 10);
  bool first = true;
  std::string note;
  // Messages of other channels, such as those from addJsonChannel(), are not asked for and do not
  // reach the visitor.
  std::vector<uint16_t> line = {rx};
  if (tx != 0) line.push_back(tx);
  if (log != 0) line.push_back(log);
  return reader.messages(
      line, [&](const mcap::MessageView &m) {
        if (m.channel != rx && m.channel != tx && m.channel != log) return;
        // Messages come in log time order, so the first is the earliest, and moving start back to
        // it keeps times from going below zero. With start at 1000000000, a message at 1250000000
        // gets 0.25 s.
        if (first && m.logTime < start) start = m.logTime;
        first = false;
        RecordView v{RecordEntry::kRx, static_cast<double>(m.logTime >= start ? m.logTime - start : 0) / 1e9,
                     m.data, m.length, nullptr};
        if (m.channel == log) {
          v.kind = RecordEntry::kNote;
          // A log message without a readable "message" member is passed on whole as the note.
          if (!jsonStringMember(reinterpret_cast<const char *>(m.data), m.length, "message", &note))
            note.assign(reinterpret_cast<const char *>(m.data), m.length);
          // The buffer is reused for the next note, so the pointer holds only during the call; a
          // visitor that keeps the text must copy it.
          v.note = &note;
          v.bytes = nullptr;
          v.length = 0;
        } else if (m.channel == tx) {
          v.kind = RecordEntry::kTx;
        }
        each(v);
      },
      error);
}

bool readMcapRecording(const uint8_t *data, size_t size, std::vector<RecordEntry> *out,
                       std::string *error) {
  return visitMcapRecording(data, size, [out](const RecordView &v) {
    RecordEntry e;
    e.kind = v.kind;
    e.time = v.time;
    if (v.note != nullptr) e.note = *v.note;
    if (v.bytes != nullptr) e.bytes.assign(v.bytes, v.bytes + v.length);
    out->push_back(std::move(e));
  }, error);
}

namespace {

// A file mapped for reading (a recording of an hour is hundreds of MB: no copy).
class MappedFile {
 public:
  bool open(const std::string &path, std::string *error) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st{};
    if (fd < 0 || fstat(fd, &st) != 0) {
      *error = path + ": " + strerror(errno);
      if (fd >= 0) ::close(fd);
      return false;
    }
    // A directory can be opened read-only without an error, so it needs its own test.
    if (S_ISDIR(st.st_mode)) {
      *error = path + ": " + strerror(EISDIR);
      ::close(fd);
      return false;
    }
    size_ = static_cast<size_t>(st.st_size);
    // mmap() refuses a length of 0, so an empty file succeeds with data_ null and size_ 0.
    if (size_ > 0) {
      void *p = mmap(nullptr, size_, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
      if (p == MAP_FAILED) {
        *error = path + ": " + strerror(errno);
        ::close(fd);
        return false;
      }
      madvise(p, size_, MADV_SEQUENTIAL);
      data_ = static_cast<uint8_t *>(p);
    }
    ::close(fd);
    // The mapping stays valid after its descriptor is closed.
    return true;
  }
  ~MappedFile() {
    if (data_ != nullptr) munmap(data_, size_);
  }
  const uint8_t *data() const { return data_; }
  size_t size() const { return size_; }

 private:
  uint8_t *data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace

bool visitRecordingFile(const std::string &path, const RecordVisitor &each, std::string *error) {
  MappedFile file;
  if (!file.open(path, error)) return false;
  bool ok;
  if (mcap::looksLikeMcap(file.data(), file.size())) {
    ok = visitMcapRecording(file.data(), file.size(), each, error);
  } else {
    // Text is parsed to the end before the first record is handed on, so the visitor gets nothing
    // from a malformed one.
    std::vector<RecordEntry> records;
    // fmemopen() takes a non-const buffer, but a stream opened with "r" does not write to it,
    // which the read-only mapping requires.
    FILE *mem = file.size() == 0 ? nullptr
                                 : fmemopen(const_cast<uint8_t *>(file.data()), file.size(), "r");
    if (mem == nullptr) {
      *error = "empty file: not a line recording";
      ok = false;
    } else {
      ok = readRecording(mem, &records, error);
      fclose(mem);
    }
    if (ok)
      for (const RecordEntry &e : records)
        each({e.kind, e.time, e.bytes.data(), e.bytes.size(), &e.note});
  }
  // Errors from file.open() already name the path and have returned above; the parsers do not know
  // it, so it is added here.
  if (!ok) *error = path + ": " + *error;
  return ok;
}

bool readRecordingFile(const std::string &path, std::vector<RecordEntry> *out, std::string *error) {
  return visitRecordingFile(path, [out](const RecordView &v) {
    RecordEntry e;
    e.kind = v.kind;
    e.time = v.time;
    // Text recordings set note on every record, MCAP ones only on notes, so the kind decides what
    // to copy.
    if (v.kind == RecordEntry::kNote && v.note != nullptr) e.note = *v.note;
    if (v.kind != RecordEntry::kNote) e.bytes.assign(v.bytes, v.bytes + v.length);
    out->push_back(std::move(e));
  }, error);
}

// Looks at no more than the first 64 bytes, so true does not mean that the rest can be read. A
// file that cannot be opened gives false.
bool isRecordingFile(const std::string &path) {
  FILE *f = fopen(path.c_str(), "re");
  if (f == nullptr) return false;
  char head[64];
  size_t n = fread(head, 1, sizeof head, f);
  fclose(f);
  return looksLikeRecording(head, n) || mcap::looksLikeMcap(head, n);
}

// The MCAP side of a recording. The methods below choose the format by which pointer is set: impl_
// for MCAP, file_ for text.
struct RecordingWriter::Impl {
  mcap::Writer mcap;
  uint16_t rx = 0, tx = 0, log = 0;
};

RecordingWriter::RecordingWriter() = default;

RecordingWriter::~RecordingWriter() {
  close();
}

bool RecordingWriter::open(const std::string &path, std::string *error) {
  std::lock_guard<std::mutex> lock(mu_);
  // Both clocks are read together, because nowNs() adds the steady time elapsed since this point
  // to this wall time.
  startWallNs_ = wallNs();
  startSteadyNs_ = steadyNs();
  records_ = 0;
  failed_ = false;
  if (endsWith(path, ".mcap")) {
    auto impl = std::make_unique<Impl>();
    mcap::WriterOptions o;
    o.library = "roverlink roverd";
    if (!impl->mcap.open(path, o, error)) return false;
    impl->mcap.addMetadata("recording", {{"start_time", std::to_string(startWallNs_)},
                                          {"started", isoTime(startWallNs_)}});
    // Schema 0 means no schema: the payload is the line's raw bytes.
    impl->rx = impl->mcap.addChannel(0, kRxTopic, kLineEncoding);
    impl->tx = impl->mcap.addChannel(0, kTxTopic, kLineEncoding);
    uint16_t logSchema = impl->mcap.addSchema("foxglove.Log", "jsonschema", kLogSchema);
    impl->log = impl->mcap.addChannel(logSchema, kLogTopic, "json");
    // Set only now, so a non-null impl_ has its three channels ready.
    impl_ = std::move(impl);
    return true;
  }
  FILE *f = fopen(path.c_str(), "we");
  if (f == nullptr) {
    *error = path + ": " + strerror(errno);
    return false;
  }
  fprintf(f, "%s\n# started %s\n", kRecordingMagic, isoTime(startWallNs_).c_str());
  file_ = f;
  return true;
}

bool RecordingWriter::isOpen() const {
  std::lock_guard<std::mutex> lock(mu_);
  return file_ != nullptr || impl_ != nullptr;
}

bool RecordingWriter::isMcap() const {
  std::lock_guard<std::mutex> lock(mu_);
  return impl_ != nullptr;
}

// Takes no lock: its callers hold mu_, and a std::mutex must not be locked twice by one thread.
// logTimeNow() is the locking form. Setting the system clock during a recording does not shift its
// times.
uint64_t RecordingWriter::nowNs() const {
  return startWallNs_ + static_cast<uint64_t>(steadyNs() - startSteadyNs_);
}

uint64_t RecordingWriter::logTimeNow() const {
  std::lock_guard<std::mutex> lock(mu_);
  return nowNs();
}

double RecordingWriter::seconds() const {
  return static_cast<double>(steadyNs() - startSteadyNs_) / 1e9;
}

void RecordingWriter::writeLine(const std::string &line) {
  if (file_ == nullptr || failed_) return;
  // Each line is flushed, so a crash of the process loses no finished one. After a failure nothing
  // more is written, and the failed line is not counted.
  if (fwrite(line.data(), 1, line.size(), file_) != line.size() || fflush(file_) != 0) {
    failed_ = true;
    return;
  }
  ++records_;
}

void RecordingWriter::bytes(RecordEntry::Kind kind, const uint8_t *data, size_t length) {
  static const char kHex[] = "0123456789abcdef";
  std::lock_guard<std::mutex> lock(mu_);
  if (impl_ != nullptr) {
    if (failed_) return;
    impl_->mcap.message(kind == RecordEntry::kTx ? impl_->tx : impl_->rx, nowNs(), data, length);
    failed_ = impl_->mcap.failed();
    ++records_;
    return;
  }
  if (file_ == nullptr) return;
  char head[48];
  // Bytes 0a ff sent at 12.5 s become "12.500000 tx 0a ff", the form parseRecord() takes.
  snprintf(head, sizeof head, "%.6f %s", seconds(), kind == RecordEntry::kTx ? "tx" : "rx");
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
  std::string flat;
  // A line break would start a new record in the text format, so each becomes a space, in both
  // formats.
  for (char c : text) flat += (c == '\n' || c == '\r') ? ' ' : c;
  if (impl_ != nullptr) {
    if (failed_) return;
    // Read once, so that the timestamp inside the JSON and the log time agree.
    uint64_t t = nowNs();
    std::string j = logMessage(t, flat);
    impl_->mcap.message(impl_->log, t, j.data(), j.size());
    failed_ = impl_->mcap.failed();
    ++records_;
    return;
  }
  if (file_ == nullptr) return;
  char head[48];
  snprintf(head, sizeof head, "%.6f note ", seconds());
  writeLine(head + flat + "\n");
}

uint16_t RecordingWriter::addJsonChannel(const std::string &topic, const std::string &schemaName,
                                         const std::string &schema) {
  std::lock_guard<std::mutex> lock(mu_);
  // A text recording has no such channels; json() ignores the 0 returned here, so callers need not
  // check the format.
  if (impl_ == nullptr) return 0;
  uint16_t s = impl_->mcap.addSchema(schemaName, "jsonschema", schema);
  return impl_->mcap.addChannel(s, topic, "json");
}

void RecordingWriter::json(uint16_t channel, const std::string &text, uint64_t logTimeNs) {
  std::lock_guard<std::mutex> lock(mu_);
  if (impl_ == nullptr || channel == 0 || failed_) return;
  // A logTimeNs of 0 means now. These messages are not counted in records_.
  impl_->mcap.message(channel, logTimeNs != 0 ? logTimeNs : nowNs(), text.data(), text.size());
  failed_ = impl_->mcap.failed();
}

// Call it regularly: while no message arrives, nothing else writes out a chunk that has reached
// its age. Text recordings need no such call, as writeLine() flushes each line.
void RecordingWriter::tick() {
  std::lock_guard<std::mutex> lock(mu_);
  if (impl_ != nullptr) {
    impl_->mcap.flushDue(nowNs());
    failed_ = failed_ || impl_->mcap.failed();
  }
}

uint64_t RecordingWriter::records() const {
  std::lock_guard<std::mutex> lock(mu_);
  return records_;
}

bool RecordingWriter::failed() const {
  std::lock_guard<std::mutex> lock(mu_);
  return failed_;
}

void RecordingWriter::close() {
  std::lock_guard<std::mutex> lock(mu_);
  if (impl_ != nullptr) {
    // The last chunk and the summary are written here, so for an MCAP recording failed() is final
    // only after close().
    if (!impl_->mcap.close()) failed_ = true;
    impl_.reset();
  }
  if (file_ != nullptr) fclose(file_);
  file_ = nullptr;
}

}  // namespace roverlink::host
