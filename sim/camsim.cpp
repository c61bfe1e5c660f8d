/*
 * One server thread reads command frames from the pseudo-terminal's master and writes replies that
 * a chosen fault may spoil. serve() cuts the byte stream into frames; handle() updates the state
 * and builds the answer under lock_, asking nextFault() how to misbehave; reply() writes the bytes
 * after lock_ is released. Because the same thread reads and delays, frames that come during a
 * late reply wait in the line and are answered in order. Motion has no thread of its own: it is
 * worked out from the elapsed time whenever a frame or position() needs it.
 */
#include "camsim.h"

#include <errno.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>

namespace sim {

namespace {

constexpr uint8_t kFrameStart = 0xFF;
constexpr uint8_t kEnd = 0xEF;
constexpr uint8_t kReplyStart = 0xFE;
constexpr size_t kMaxFrame = 32;
constexpr int kVeryLateMs = 1500;
constexpr int kSplitGapMs = 60;

// The camera's own reading of a position field: four hexadecimal digits,
// the value minus 0x8000. Upper and lower case both read.
int16_t fieldValue(const uint8_t *d) {
  unsigned v = 0;
  for (int i = 0; i < 4; ++i) {
    unsigned c = d[i];
    // Setting bit 0x20 folds upper case to lower, so 'A' and 'a' both give 10. The mask below
    // keeps one digit's worth of bits even when the byte is no hexadecimal digit.
    unsigned digit = c <= '9' ? c - '0' : (c | 0x20u) - 'a' + 10;
    v = v * 16 + (digit & 15u);
  }
  // The subtraction wraps in 16 bits: "8001" gives 1 and "7FFF" gives -1.
  return static_cast<int16_t>(static_cast<uint16_t>(v - 0x8000u));
}

// The inverse of fieldValue(): 0 becomes "8000" and -12345 becomes "4FC7". The digits are text, so
// a field can never contain a start or end marker.
void putField(std::vector<uint8_t> &out, int16_t position) {
  static const char *digits = "0123456789ABCDEF";
  auto v = static_cast<uint16_t>(static_cast<uint16_t>(position) + 0x8000u);
  for (int shift = 12; shift >= 0; shift -= 4) {
    out.push_back(static_cast<uint8_t>(digits[(v >> shift) & 15]));
  }
}

std::vector<uint8_t> okReply() {
  return {kReplyStart, 0x30, 0x30, 0x30, 0x30, kEnd};
}
std::vector<uint8_t> errorReply() {
  return {kReplyStart, 0x30, 0x30, 0x31, 0x30, kEnd};
}

std::vector<uint8_t> positionReply(int16_t pan, int16_t tilt, bool damaged) {
  std::vector<uint8_t> r = damaged ? errorReply() : okReply();
  // The end marker comes off, two fields of four digits go in and the marker returns, which makes
  // 14 bytes of the 6-byte status reply.
  r.pop_back();
  putField(r, pan);
  putField(r, tilt);
  r.push_back(kEnd);
  return r;
}

// The mix of the random mode, in CamFault order. Replies cut short are left
// out: the reply carries no check, so when noise follows the cut-off head
// before the next 0xFE, the noise completes it and no client can tell.
constexpr int kRandomWeights[kCamFaultKinds] = {50, 8, 5, 10, 10, 6, 3, 4, 0, 3};

}  // namespace

CamSim::CamSim(double unitsPerSecond, bool startNow)
    : speed_(unitsPerSecond), moved_(std::chrono::steady_clock::now()) {
  if (startNow) start();
}

void CamSim::start() {
  // A second call does nothing, since assigning to a thread that is still joinable would terminate
  // the process.
  if (!server_.joinable()) server_ = std::thread([this] { serve(); });
}

CamSim::~CamSim() {
  // The flag must be set before the join. The server sees it within about 10 ms, even in the
  // middle of a long pause().
  stop_ = true;
  if (server_.joinable()) server_.join();
}

void CamSim::setFault(CamFault f) {
  std::lock_guard<std::mutex> hold(lock_);
  standing_ = f;
}

void CamSim::queueFaults(const std::vector<CamFault> &faults) {
  std::lock_guard<std::mutex> hold(lock_);
  planned_.insert(planned_.end(), faults.begin(), faults.end());
}

void CamSim::queueFaultsFor(uint8_t code, const std::vector<CamFault> &faults) {
  std::lock_guard<std::mutex> hold(lock_);
  for (CamFault f : faults) plannedFor_.emplace_back(code, f);
}

void CamSim::setRandomFaults(bool on, uint32_t seed) {
  std::lock_guard<std::mutex> hold(lock_);
  random_ = on;
  // Restarts the generator even when on is false; the same generator also draws the noise bytes
  // and the cut lengths in reply().
  rng_.seed(seed);
}

void CamSim::setLateMs(int ms) {
  std::lock_guard<std::mutex> hold(lock_);
  lateMs_ = ms;
}

void CamSim::setPosition(int16_t pan, int16_t tilt) {
  std::lock_guard<std::mutex> hold(lock_);
  pan_ = pan;
  tilt_ = tilt;
  targetPan_ = pan;
  targetTilt_ = tilt;
  moved_ = std::chrono::steady_clock::now();
}

std::pair<int16_t, int16_t> CamSim::position() {
  std::lock_guard<std::mutex> hold(lock_);
  // Motion is brought up to date before the read, which is why this method is not const.
  moveLocked();
  return {static_cast<int16_t>(std::lround(pan_)), static_cast<int16_t>(std::lround(tilt_))};
}

std::pair<int16_t, int16_t> CamSim::target() const {
  std::lock_guard<std::mutex> hold(lock_);
  return {targetPan_, targetTilt_};
}

std::vector<CamFrame> CamSim::frames() const { return recentFrames(SIZE_MAX); }

std::vector<CamFrame> CamSim::recentFrames(size_t n) const {
  std::lock_guard<std::mutex> hold(lock_);
  // Guards the unsigned subtraction: of 10 frames, n = 3 starts at index 7, and a larger n starts
  // at 0.
  size_t from = frames_.size() > n ? frames_.size() - n : 0;
  return std::vector<CamFrame>(frames_.begin() + static_cast<std::ptrdiff_t>(from), frames_.end());
}

void CamSim::setFrameWindow(size_t n) {
  std::lock_guard<std::mutex> hold(lock_);
  frameWindow_ = std::max<size_t>(1, n);
  while (frames_.size() > frameWindow_) frames_.pop_front();
}

bool CamSim::waitForFrames(size_t n, int timeoutMs) const {
  std::unique_lock<std::mutex> hold(lock_);
  return framesChanged_.wait_for(hold, std::chrono::milliseconds(timeoutMs), [&] {
    // The total count is tested because the deque may already have dropped old frames.
    return static_cast<size_t>(counts_.frames) >= n;
  });
}

std::set<std::pair<int16_t, int16_t>> CamSim::reported() const {
  std::lock_guard<std::mutex> hold(lock_);
  return reported_;
}

CamCounts CamSim::counts() const {
  std::lock_guard<std::mutex> hold(lock_);
  return counts_;
}

// Each axis moves toward its target at speed_ units a second.
void CamSim::moveLocked() {
  // The caller must hold lock_. At 400 units a second, half a second allows a step of 200: an axis
  // at 0 with target 300 goes to 200, and the next such step lands on 300 exactly instead of
  // passing it.
  auto now = std::chrono::steady_clock::now();
  double step = speed_ * std::chrono::duration<double>(now - moved_).count();
  moved_ = now;
  auto approach = [step](double &at, int16_t to) {
    double d = to - at;
    at = std::fabs(d) <= step ? to : at + (d > 0 ? step : -step);
  };
  approach(pan_, targetPan_);
  approach(tilt_, targetTilt_);
}

// Sleeps in slices of at most 10 ms so that the destructor need not wait out a long delay.
bool CamSim::pause(int ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!stop_) {
    auto left = end - std::chrono::steady_clock::now();
    if (left <= std::chrono::milliseconds(0)) return true;
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(10)));
  }
  return false;
}

void CamSim::send(const std::vector<uint8_t> &bytes) {
  writeAll(pty_.master(), bytes.data(), bytes.size());
}

void CamSim::serve() {
  // The partial frame lives outside the loop because a frame may be spread over several reads.
  std::vector<uint8_t> frame;
  bool inFrame = false;
  while (!stop_) {
    struct pollfd p = {pty_.master(), POLLIN, 0};
    int r = poll(&p, 1, 10);
    if (r <= 0) continue;
    uint8_t buf[256];
    ssize_t n = read(pty_.master(), buf, sizeof buf);
    if (n <= 0) {
      // EIO while no slave is open: wait for the client to open the line.
      if (n < 0 && errno != EAGAIN && errno != EINTR) pause(5);
      continue;
    }
    for (ssize_t i = 0; i < n; ++i) {
      uint8_t b = buf[i];
      // A start marker always begins a new frame and drops an unfinished one, so the reader
      // recovers after lost bytes. Bytes outside a frame are ignored.
      if (b == kFrameStart) {
        frame.assign(1, b);
        inFrame = true;
      } else if (inFrame) {
        frame.push_back(b);
        if (b == kEnd) {
          handle(frame);
          inFrame = false;
        } else if (frame.size() >= kMaxFrame) {
          inFrame = false;  // not a frame of this camera
        }
      }
    }
  }
}

// Called with lock_ held, and uses up at most one planned fault per frame. Faults for this code
// come first, then the general queue, the random mix and the standing fault. With one fault queued
// for 0x62 and one for any frame, a 0x63 frame takes the general one and leaves the other waiting.
CamFault CamSim::nextFault(uint8_t code) {
  for (auto it = plannedFor_.begin(); it != plannedFor_.end(); ++it) {
    if (it->first == code) {
      CamFault f = it->second;
      plannedFor_.erase(it);
      return f;
    }
  }
  if (!planned_.empty()) {
    CamFault f = planned_.front();
    planned_.pop_front();
    return f;
  }
  if (random_) {
    // The weights add up to 99, so about half of the draws (50 of 99) give a normal reply.
    std::discrete_distribution<int> pick(std::begin(kRandomWeights), std::end(kRandomWeights));
    return static_cast<CamFault>(pick(rng_));
  }
  return standing_;
}

void CamSim::handle(const std::vector<uint8_t> &frame) {
  std::vector<uint8_t> answer;
  CamFault fault;
  bool isQuery = frame.size() == 6 && frame[4] == 0x63;
  {
    std::lock_guard<std::mutex> hold(lock_);
    ++counts_.frames;
    if (isQuery) {
      ++counts_.queries;
    } else {
      if (lastFaulty_ && frame == lastCommand_) ++counts_.resends;
      lastCommand_ = frame;
    }
    // Must come before the target changes, so that the time already passed counts toward the old
    // target.
    moveLocked();
    bool known = frame.size() >= 6 && frame[1] == 0x30 && frame[2] == 0x30 && frame[3] == 0x00;
    // Code 0 marks a frame with an unknown header or too few bytes; it is not among the accepted
    // codes and gets an error reply.
    uint8_t code = known ? frame[4] : 0;
    if (code == 0x62 && frame.size() == 14) {
      // The 14 bytes are five of header and code, pan at 5 to 8, tilt at 9 to 12 and the end
      // marker. The target changes before the fault is chosen, so the camera moves even when the
      // answer is an error or silence.
      targetPan_ = fieldValue(&frame[5]);
      targetTilt_ = fieldValue(&frame[9]);
    } else if (code == 0x57 && frame.size() == 6) {
      targetPan_ = 0;
      targetTilt_ = 0;
    }
    fault = nextFault(code);
    frames_.push_back({frame, std::chrono::steady_clock::now(), fault});
    if (frames_.size() > frameWindow_) frames_.pop_front();
    // Waiters may wake before the reply is written, since reply() runs after this block.
    framesChanged_.notify_all();
    bool accepted = code == 0x57 || code == 0x62 || code == 0x63 || code == 0x90 || code == 0xA5;
    if (fault == CamFault::kDamaged) {
      answer = positionReply(kPoison.first, kPoison.second, true);
    } else if (fault == CamFault::kError || fault == CamFault::kLateError || !accepted) {
      answer = errorReply();
    } else if (isQuery) {
      auto here = std::make_pair(static_cast<int16_t>(std::lround(pan_)),
                                 static_cast<int16_t>(std::lround(tilt_)));
      answer = positionReply(here.first, here.second, false);
      if (fault != CamFault::kSilent && fault != CamFault::kTruncated) {
        reported_.insert(here);
        ++counts_.positions;
      }
    } else {
      answer = okReply();
    }
    // Byte 3 is 0x31 in error replies and 0x30 in good ones, so this also counts refused commands
    // that drew no fault.
    if (answer[3] != 0x30 && fault != CamFault::kSilent && fault != CamFault::kTruncated) {
      ++counts_.errors;
    }
    ++counts_.faults[static_cast<int>(fault)];
    lastFaulty_ = answer[3] != 0x30 || fault == CamFault::kSilent ||
                  fault == CamFault::kTruncated || fault == CamFault::kVeryLate;
  }
  reply(answer, fault, isQuery);
}

// Runs without lock_, so that pauses do not block callers; lateMs_ and rng_ are still read under
// it because setters change them from other threads.
void CamSim::reply(const std::vector<uint8_t> &bytes, CamFault fault, bool) {
  switch (fault) {
    case CamFault::kSilent:
      return;
    case CamFault::kTruncated: {
      size_t keep;
      {
        std::lock_guard<std::mutex> hold(lock_);
        // Keeps at least one byte and never the whole reply: 1 to 5 bytes of 6, or 1 to 13 of 14.
        keep = 1 + rng_() % (bytes.size() - 1);
      }
      send({bytes.begin(), bytes.begin() + static_cast<long>(keep)});
      return;
    }
    case CamFault::kSplit: {
      // A 14-byte reply is cut at 4 and 9, giving pieces of 4, 5 and 5 bytes.
      size_t a = bytes.size() / 3, b = 2 * bytes.size() / 3;
      send({bytes.begin(), bytes.begin() + static_cast<long>(a)});
      if (!pause(kSplitGapMs)) return;
      send({bytes.begin() + static_cast<long>(a), bytes.begin() + static_cast<long>(b)});
      if (!pause(kSplitGapMs)) return;
      send({bytes.begin() + static_cast<long>(b), bytes.end()});
      return;
    }
    case CamFault::kGarbage: {
      std::vector<uint8_t> noise;
      {
        std::lock_guard<std::mutex> hold(lock_);
        size_t count = 1 + rng_() % 12;
        for (size_t i = 0; i < count; ++i) {
          auto b = static_cast<uint8_t>(rng_());
          // With 0xFE replaced, the first 0xFE the client sees after the noise is the real start
          // of the reply.
          noise.push_back(b == kReplyStart ? 0x00 : b);
        }
      }
      send(noise);
      if (!pause(50)) return;
      noise.insert(noise.end(), bytes.begin(), bytes.end());
      send(noise);
      return;
    }
    case CamFault::kLate:
    case CamFault::kLateError: {
      int ms;
      {
        std::lock_guard<std::mutex> hold(lock_);
        ms = lateMs_;
      }
      if (pause(ms)) send(bytes);
      return;
    }
    case CamFault::kVeryLate:
      if (pause(kVeryLateMs)) send(bytes);
      return;
    default:
      // Error and damaged replies also end here, as handle() has already put the fault into their
      // bytes.
      send(bytes);
  }
}

}  // namespace sim
