// Simulated base controller: request decoding on the master side, reply
// payloads, the frame encoder, line noise and the writer of queued bytes.
#include "robotsim.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>

namespace sim {

namespace {

constexpr uint8_t kEscape = 0x1b;
constexpr uint8_t kBar = 0x7c;  // followed on the line by marker 1
constexpr uint8_t kStart = 0x02;
constexpr uint8_t kEnd = 0x03;
constexpr uint8_t kMarkerDrop = 0x01;

constexpr int kSonars = 16;

// Stuffs the two special bytes: 0x1b becomes 1b 00 and 0x7c becomes 7c 1b 01. Inside a frame, 0x1b
// is therefore never followed by 02 or 03, which mark start and end.
void putEscaped(std::vector<uint8_t> &out, uint8_t b) {
  if (b == kEscape) {
    out.push_back(kEscape);
    out.push_back(0x00);
  } else if (b == kBar) {
    out.push_back(kBar);
    out.push_back(kEscape);
    out.push_back(kMarkerDrop);
  } else {
    out.push_back(b);
  }
}

// Escape state of the receiver after byte b: a 0x1b that does not complete a
// pair leaves the next byte to complete one.
bool escapeAfter(bool dangling, uint8_t b) {
  // In 1b 1b 02 the second 0x1b completes the pair opened by the first, so 02 is a plain byte and
  // not a start marker.
  return dangling ? false : b == kEscape;
}

// A payload built with the codec.
class Payload {
 public:
  // Each adder appends at cursor_ and returns the object, so a chain of calls lists the fields in
  // line order.
  Payload &byte(uint8_t v) {
    pktAddChar(buf_, &cursor_, v);
    return *this;
  }
  Payload &shortValue(uint16_t v) {
    pktAddShort(buf_, &cursor_, v);
    return *this;
  }
  Payload &word(int32_t v) {
    pktAddLong(buf_, &cursor_, v);
    return *this;
  }
  Payload &text(const std::string &s) {
    pktAdd(buf_, &cursor_, reinterpret_cast<const uint8_t *>(s.data()), static_cast<int>(s.size()));
    return *this;
  }
  std::vector<uint8_t> bytes() const { return {buf_, buf_ + cursor_}; }

 private:
  uint8_t buf_[PKT_MAX_PAYLOAD + 1] = {};
  int cursor_ = 0;
};

uint16_t sonarRange(int k) {
  return k == kSonars - 1 ? uint16_t{0xffff} : static_cast<uint16_t>(400 + 150 * k);
}

void addReadings(Payload &p, uint32_t mask) {
  for (int k = 0; k < kSonars; ++k) {
    // A mask of 5 selects sonars 0 and 2. Bits above 15 select nothing, but they make the mask
    // nonzero and so turn off the "all" case.
    if (mask == 0 || (mask >> k) & 1u) p.byte(static_cast<uint8_t>(k)).shortValue(sonarRange(k));
  }
}

// The address field is one byte, so ports are compared and sent by their low eight bits.
uint8_t low(int32_t port) {
  return static_cast<uint8_t>(port & 0xff);
}

}  // namespace

// The checksum is the XOR of the header and payload bytes before escaping, and is escaped itself.
// Address 1, tag 0, opcode 2 and no payload give 1b 02 01 00 02 00 03 1b 03. The length field is
// one byte, so a payload must stay within 255 bytes.
std::vector<uint8_t> encodeFrame(const Frame &f, uint8_t checksumFlip) {
  std::vector<uint8_t> out = {kEscape, kStart};
  auto len = static_cast<uint8_t>(f.payload.size());
  uint8_t sum = 0;
  for (uint8_t b : {f.address, f.tag, f.opcode, len}) {
    sum ^= b;
    putEscaped(out, b);
  }
  for (uint8_t b : f.payload) {
    sum ^= b;
    putEscaped(out, b);
  }
  putEscaped(out, static_cast<uint8_t>(sum ^ checksumFlip));
  out.push_back(kEscape);
  out.push_back(kEnd);
  return out;
}

RobotSim::RobotSim(Ports ports) : ports_(ports) {
  port_ = pktInitPort(pty_.master());
  if (port_ == nullptr) throw std::runtime_error("out of memory");
  if (pipe2(wakePipe_, O_NONBLOCK | O_CLOEXEC) != 0) {
    // The destructor does not run when a constructor throws, so port_ is freed by hand here.
    free(port_);
    throw std::runtime_error("cannot make the wake-up pipe");
  }
  // Started last, because run() uses the port and the pipe at once.
  thread_ = std::thread([this] { run(); });
}

RobotSim::~RobotSim() {
  stop_ = true;
  wake();
  // The join comes before the closes and the free, since the thread uses the pipe and port_ until
  // it ends. The wake-up spares it the rest of its poll timeout.
  thread_.join();
  close(wakePipe_[0]);
  close(wakePipe_[1]);
  free(port_);
}

void RobotSim::wake() {
  char c = 0;
  // A full pipe already holds a wake-up.
  ssize_t n = write(wakePipe_[1], &c, 1);
  (void)n;
}

void RobotSim::run() {
  while (!stop_) {
    bool pending;
    {
      std::lock_guard lock(mu_);
      // POLLOUT is requested only when bytes are queued; an idle writable line would otherwise
      // make poll return at once, over and over. A thread already in poll does not see new bytes,
      // which is why the senders call wake().
      pending = !out_.empty();
    }
    struct pollfd fds[2] = {
        {pty_.master(), static_cast<short>(POLLIN | (pending ? POLLOUT : 0)), 0},
        {wakePipe_[0], POLLIN, 0}};
    if (poll(fds, 2, 50) < 0 && errno != EINTR) break;
    if (fds[1].revents & POLLIN) {
      char sink[64];
      while (read(wakePipe_[0], sink, sizeof sink) > 0) {
      }
    }
    // Both run on every turn, whatever poll reported. Requests come first so that their replies
    // can go out in the same turn.
    readRequests();
    writePending();
  }
}

void RobotSim::readRequests() {
  uint8_t payload[PKT_MAX_PAYLOAD + 1];
  for (;;) {
    PktEvent ev;
    int kind = pktReadEvent(port_, payload, &ev);
    if (kind == PKT_EVENT_NOTHING) return;  // nothing more for now
    // Stray raw bytes and refused frames from a host are ignored.
    if (kind == PKT_EVENT_PACKET) {
      Frame req;
      req.address = ev.address;
      req.tag = ev.tag;
      req.opcode = ev.opcode;
      // Copied, because the next event reuses the payload buffer.
      req.payload.assign(payload, payload + ev.length);
      // answer takes mu_ itself, so this loop must run without it.
      answer(req);
    }
  }
}

void RobotSim::writePending() {
  std::lock_guard lock(mu_);
  while (!out_.empty()) {
    std::vector<uint8_t> &chunk = out_.front();
    // One write per chunk keeps the cuts made for split noise. mu_ is held meanwhile, which is
    // tolerable because the master is non-blocking.
    ssize_t n = write(pty_.master(), chunk.data(), chunk.size());
    if (n < 0) break;  // EAGAIN: the host has not read yet; other errors: try again later
    if (static_cast<size_t>(n) < chunk.size()) {
      // Keeps the unwritten tail at the front: if 6 of 10 bytes were taken, the other 4 go out
      // next, still ahead of later chunks.
      chunk.erase(chunk.begin(), chunk.begin() + n);
      break;
    }
    out_.pop_front();
  }
  if (out_.empty()) changed_.notify_all();
}

void RobotSim::answer(const Frame &req) {
  std::lock_guard lock(mu_);
  // Counted before the reply is built, so the status reply includes its own request.
  counts_.requests++;
  if (recordRequests_) {
    requests_.push_back(req);
    if (requests_.size() > requestWindow_) requests_.pop_front();
  }
  // Runs with mu_ held, so the callback must not call a method of this object that locks it.
  if (log_) log_(req);

  // Equals the seq that queueLocked gives the reply, because mu_ is held until then and nothing
  // else can be queued in between.
  const auto ts = static_cast<int32_t>(nextTimeStamp());
  const std::vector<uint8_t> &in = req.payload;
  size_t size = in.size();
  int cursor = 0;
  Payload p;
  bool known = true;
  // Writes the success reply even when the size is wrong; known is then false and the payload is
  // replaced further down.
  auto stampOnly = [&](size_t want) {
    known = size == want;
    p.word(0).word(ts);
  };

  // The devices are tested in this order, so if two ports share their low byte the earlier branch
  // answers for both.
  if (req.address == low(ports_[RL_DEVICE_MOTION])) {
    switch (req.opcode) {
      case 0:
        known = size == 1;
        if (known) p.word(0).word(ts).byte(in[0]).word(24000).word(315).word(0).word(7);
        break;
      case 1:
        known = size == 1;
        if (known) p.word(0).word(ts).byte(in[0]).word(2).word(1).word(4).word(1000);
        break;
      case 2:
        known = size == 1;
        if (known) {
          p.word(0).word(ts).byte(dir_[0]);
          for (int32_t v : dirValues_) p.word(v);
          p.word(dir_[1]);
        }
        break;
      case 7:
        // One byte, three 32-bit values and one byte: 1 + 12 + 1 = 14. The size is checked before
        // the codec reads from in.
        known = size == 14;
        if (known) {
          dir_[0] = pktGetChar(in.data(), &cursor);
          for (int32_t &v : dirValues_) v = pktGetLong(in.data(), &cursor);
          dir_[1] = pktGetChar(in.data(), &cursor);
          p.word(0).word(ts).byte(dir_[0]);
        }
        break;
      case 8:
        stampOnly(17);
        break;
      case 10:
      case 11:
      case 12:
        stampOnly(0);
        break;
      case 34:
        stampOnly(8);
        break;
      default:
        known = false;
    }
  } else if (req.address == low(ports_[RL_DEVICE_JOYSTICK])) {
    known = req.opcode == 0 && size == 0;
    if (known) p.word(ts).word(-120).word(340).byte(0x05);
  } else if (req.address == low(ports_[RL_DEVICE_SONAR])) {
    if (req.opcode == 0) {
      stampOnly(13);
    } else if (req.opcode == 1 && size == 4) {
      p.word(0).word(ts);
      addReadings(p, static_cast<uint32_t>(pktGetLong(in.data(), &cursor)));
    } else {
      known = false;
    }
  } else if (req.address == low(ports_[RL_DEVICE_DIO])) {
    if (req.opcode == 0) {
      stampOnly(4);
    } else if (req.opcode == 2 && size == 4) {
      p.word(0).word(ts);
      for (uint8_t b : outputs_) p.byte(b);
    } else if (req.opcode == 4 && size == 4) {
      // The size test above guarantees exactly the four bytes that outputs_ holds.
      std::copy(in.begin(), in.end(), outputs_);
      p.word(0).word(ts);
    } else {
      known = false;
    }
  } else if (req.address == low(ports_[RL_DEVICE_SYSTEM])) {
    if (req.opcode == 0 && size == 0) {
      // Six bytes go before the text: the time stamp (4), the 1 and the length (1 each). A longer
      // text is cut to fit.
      std::string text = lcdText_.substr(0, PKT_MAX_PAYLOAD - 6);
      p.word(ts).byte(1).byte(static_cast<uint8_t>(text.size())).text(text);
    } else if (req.opcode == 1 && size == 0) {
      p.word(ts).word(static_cast<int32_t>(counts_.requests)).byte(1);
    } else {
      known = false;
    }
  } else {
    known = false;
  }

  if (!known) {
    // Starts afresh, since stampOnly may already have put a success reply into p.
    p = Payload();
    p.word(-1).word(ts);
  }
  // The request's tag is returned so that the host can match the reply to it.
  queueLocked(Frame{req.address, req.tag, req.opcode, p.bytes()});

  // Only replies are counted, not the reports themselves. With a setting of 2, the report follows
  // every second reply on the line.
  if (reportEvery_ > 0 && ++repliesSinceReport_ >= reportEvery_) {
    repliesSinceReport_ = 0;
    sendReportLocked(nextReport_, 0);
    nextReport_ = (nextReport_ + 1) % 4;
  }
}

void RobotSim::sendReportLocked(int kind, uint8_t tag) {
  const auto ts = static_cast<int32_t>(nextTimeStamp());
  Payload p;
  switch (kind) {
    case 0:
      p.word(0).word(ts).byte(1).word(24000).word(315).word(0).word(7);
      queueLocked(Frame{low(ports_[RL_DEVICE_MOTION]), tag, 33, p.bytes()});
      break;
    case 1:
      p.word(0).word(ts);
      addReadings(p, 0);
      queueLocked(Frame{low(ports_[RL_DEVICE_SONAR]), tag, 2, p.bytes()});
      break;
    case 2:
      p.word(ts).byte(0x5a).byte(0x01).byte(0xff);
      queueLocked(Frame{low(ports_[RL_DEVICE_DIO]), tag, 1, p.bytes()});
      break;
    default:
      p.word(ts).byte(outputs_[0]).byte(outputs_[1]).byte(outputs_[2]);
      queueLocked(Frame{low(ports_[RL_DEVICE_DIO]), tag, 3, p.bytes()});
      break;
  }
}

void RobotSim::queueLocked(Frame f) {
  SentFrame rec;
  // Dropped frames use up a number too, so the host sees a gap in the time stamps.
  rec.seq = ++seq_;
  // Dropping comes before corruption and noise: a dropped frame uses up no corruptNext count and
  // draws no random numbers. Its record keeps an empty frame.
  if (drop_ > 0) {
    --drop_;
    rec.dropped = true;
    counts_.framesDropped++;
    if (recordSent_) sent_.push_back(std::move(rec));
    return;
  }
  uint8_t flip = 0;
  if (corrupt_ > 0) {
    --corrupt_;
    // Any nonzero value makes the checksum wrong, as it is XORed into the right one.
    flip = 0x55;
    counts_.framesCorrupted++;
  }
  std::vector<uint8_t> line = encodeFrame(f, flip);
  size_t start = 0;
  bool damagedOwn = false;
  std::vector<size_t> cuts;
  // The order and number of draws from rng_ decide the line bytes for a seed, so adding or moving
  // a draw changes every later frame of a seeded run.
  if (noisy_) {
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    auto chance = [&](double p) { return unit(rng_) < p; };
    auto pick = [&](size_t lo, size_t hi) {
      return std::uniform_int_distribution<size_t>(lo, hi)(rng_);
    };
    std::vector<uint8_t> before;
    if (chance(noise_.garbage)) {
      for (size_t n = pick(1, 6); n > 0; --n) before.push_back(static_cast<uint8_t>(pick(0, 255)));
    }
    if (chance(noise_.raw)) {
      for (size_t n = pick(1, 3); n > 0; --n)
        before.push_back(static_cast<uint8_t>(pick('a', 'z')));
    }
    // From here on, start is the index in line of the frame's own first byte; what lies before it
    // is noise.
    start = before.size();
    line.insert(line.begin(), before.begin(), before.end());
    if (chance(noise_.damage)) {
      size_t pos = pick(0, line.size() - 1);
      damagedOwn = pos >= start;
      if (chance(noise_.dropShare)) {
        line.erase(line.begin() + static_cast<std::ptrdiff_t>(pos));
        // Removing a byte ahead of the frame shifts it: with start 4 and pos 2, the frame now
        // begins at 3. When pos equals start, the frame's next byte moves into that place.
        if (pos < start) --start;
      } else {
        // The mask is never 0, so the byte really changes.
        line[pos] = static_cast<uint8_t>(line[pos] ^ pick(1, 255));
      }
    }
    if (chance(noise_.split) && line.size() > 1) {
      // Cuts lie strictly inside the line and duplicates are removed, so no chunk is empty. Cuts
      // 5, 5 and 9 in a 20-byte line give chunks of 5, 4 and 11 bytes.
      for (size_t n = pick(1, 3); n > 0; --n) cuts.push_back(pick(1, line.size() - 1));
      std::sort(cuts.begin(), cuts.end());
      cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
    }
  }
  // Whether the receiver sees this frame's start marker depends only on the
  // escape state the bytes before it leave behind.
  bool dangling = danglingEscape_;
  for (size_t i = 0; i < start; ++i) dangling = escapeAfter(dangling, line[i]);
  rec.touched = damagedOwn || dangling;
  // Carries the state on through the frame, damage included, because a lost or altered end can
  // leave an escape open for the next frame.
  for (size_t i = start; i < line.size(); ++i) dangling = escapeAfter(dangling, line[i]);
  danglingEscape_ = dangling;

  counts_.framesSent++;
  if (rec.touched) counts_.framesTouched++;
  counts_.rawBytes += start;
  size_t from = 0;
  // The closing cut: without split noise it is the only one, and the line goes out as one chunk.
  cuts.push_back(line.size());
  for (size_t cut : cuts) {
    out_.emplace_back(line.begin() + static_cast<std::ptrdiff_t>(from),
                      line.begin() + static_cast<std::ptrdiff_t>(cut));
    from = cut;
  }
  if (recordSent_) {
    rec.frame = std::move(f);
    sent_.push_back(std::move(rec));
  }
}

void RobotSim::queueBytesLocked(std::vector<uint8_t> bytes) {
  if (bytes.empty()) return;
  // Keeps the escape state true to the line: after a raw 0x1b that opens a pair, the next frame is
  // marked touched unless noise before it completes the pair.
  for (uint8_t b : bytes) danglingEscape_ = escapeAfter(danglingEscape_, b);
  counts_.rawBytes += bytes.size();
  out_.push_back(std::move(bytes));
}

void RobotSim::sendSystemReport(uint8_t tag) {
  std::lock_guard lock(mu_);
  sendReportLocked(0, tag);
  wake();
}

void RobotSim::sendSonarReport(uint8_t tag) {
  std::lock_guard lock(mu_);
  sendReportLocked(1, tag);
  wake();
}

void RobotSim::sendDioReport(uint8_t tag) {
  std::lock_guard lock(mu_);
  sendReportLocked(2, tag);
  wake();
}

void RobotSim::sendDioUpdateReport(uint8_t tag) {
  std::lock_guard lock(mu_);
  sendReportLocked(3, tag);
  wake();
}

void RobotSim::setReportEvery(int n) {
  std::lock_guard lock(mu_);
  reportEvery_ = std::max(n, 0);
  // Restarts the count but not the rotation, which goes on with the report that was next.
  repliesSinceReport_ = 0;
}

void RobotSim::sendFrame(const Frame &f) {
  std::lock_guard lock(mu_);
  // Passes through the same drop, corruption and noise steps as a reply.
  queueLocked(f);
  wake();
}

void RobotSim::sendRaw(const std::vector<uint8_t> &bytes) {
  std::lock_guard lock(mu_);
  queueBytesLocked(bytes);
  wake();
}

void RobotSim::corruptNext(int n) {
  std::lock_guard lock(mu_);
  // Replaces what is left of an earlier call and does not add to it; 0 cancels it.
  corrupt_ = std::max(n, 0);
}

void RobotSim::dropNext(int n) {
  std::lock_guard lock(mu_);
  drop_ = std::max(n, 0);
}

void RobotSim::setNoise(const Noise &noise) {
  std::lock_guard lock(mu_);
  noise_ = noise;
  // dropShare is left out because it matters only once damage has struck. Seeding below restarts
  // the sequence, even when the settings are unchanged.
  noisy_ = noise.damage > 0 || noise.garbage > 0 || noise.raw > 0 || noise.split > 0;
  rng_.seed(noise.seed);
}

void RobotSim::setLcdText(const std::string &text) {
  std::lock_guard lock(mu_);
  lcdText_ = text;
}

std::vector<Frame> RobotSim::requests() const { return recentRequests(SIZE_MAX); }

std::vector<Frame> RobotSim::recentRequests(size_t n) const {
  std::lock_guard lock(mu_);
  // With 10 kept and n = 3 the copy starts at index 7; SIZE_MAX, as requests() passes, starts it
  // at 0.
  size_t from = requests_.size() > n ? requests_.size() - n : 0;
  return std::vector<Frame>(requests_.begin() + static_cast<std::ptrdiff_t>(from),
                            requests_.end());
}

void RobotSim::setRequestWindow(size_t n) {
  std::lock_guard lock(mu_);
  // answer removes at most one request per arrival, so a smaller window has to be applied to the
  // whole queue here.
  requestWindow_ = std::max<size_t>(1, n);
  while (requests_.size() > requestWindow_) requests_.pop_front();
}

void RobotSim::setRecordRequests(bool on) {
  std::lock_guard lock(mu_);
  recordRequests_ = on;
  if (!on) requests_.clear();
}

// n counts from construction, not from this call. answer holds mu_ throughout, so on success the
// nth request has been fully handled, though its reply may still be waiting to be written.
bool RobotSim::waitRequests(uint64_t n, int timeoutMs) const {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  std::unique_lock lock(mu_);
  // Requests arrive on the simulator's thread, which notifies only on
  // flushes; poll the count in short waits.
  while (counts_.requests < n) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // Releases mu_ while waiting; the simulator's thread needs it to count a request.
    changed_.wait_for(lock, std::chrono::milliseconds(5));
  }
  return true;
}

std::vector<SentFrame> RobotSim::takeSent() {
  std::lock_guard lock(mu_);
  std::vector<SentFrame> out;
  out.swap(sent_);
  return out;
}

void RobotSim::setRecordSent(bool on) {
  std::lock_guard lock(mu_);
  recordSent_ = on;
  if (!on) sent_.clear();
}

bool RobotSim::waitFlushed(int timeoutMs) const {
  std::unique_lock lock(mu_);
  // An empty queue means the pseudo-terminal took the bytes, not that the host has read them. If
  // the host stops reading, the queue can stay full until the timeout.
  return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                           [this] { return out_.empty(); });
}

SimCounts RobotSim::counts() const {
  std::lock_guard lock(mu_);
  return counts_;
}

void RobotSim::setRequestLog(std::function<void(const Frame &)> log) {
  std::lock_guard lock(mu_);
  // Since log_ is called under mu_, the old callback is not running once this returns. An empty
  // function turns logging off.
  log_ = std::move(log);
}

}  // namespace sim
