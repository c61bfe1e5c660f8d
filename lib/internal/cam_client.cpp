#include "internal/cam_client.h"

#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <string>

namespace roverlink::camhead {

namespace {

constexpr int kCameraBaud = 9600;
constexpr unsigned kSendPauseUs = 100000;  // before each send
constexpr unsigned kReadPauseUs = 40000;   // before each read of the reply

// How long the watcher waits for a reply before it gives the camera up for
// this cycle. At 9600 baud the longest frame out and the position reply back
// take about 30 ms on the wire, and a camera that answers does so within a
// few of the watcher's 40 ms reads; one second is many times that, yet a
// silent camera is reported about once a second and start-up still ends.
constexpr int64_t kReplyTimeoutMs = 1000;

void *runCamera(void *self) {
  static_cast<CameraClient *>(self)->run();
}

void say(const std::string &line) {
  fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace

void hexPrintN(const uint8_t *bytes, size_t n, uint8_t endByte) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  static constexpr char kPrefix[] = "hexPrint:  ";
  char line[sizeof kPrefix + 3 * kReplyBufferSize + 1];
  size_t len = sizeof kPrefix - 1;
  memcpy(line, kPrefix, len);
  for (size_t i = 0; i < n && i < kReplyBufferSize; ++i) {
    line[len++] = ' ';
    line[len++] = kDigits[bytes[i] >> 4];
    line[len++] = kDigits[bytes[i] & 15];
    if (bytes[i] == endByte) break;
  }
  line[len++] = '\n';
  fwrite(line, 1, len, stderr);
}

CameraClient &theCamera() {
  // Never destroyed: the watcher uses it until the process is gone.
  static CameraClient *camera = new CameraClient(systemLineEnv());
  return *camera;
}

// Caller holds lock_.
void CameraClient::queueLocked(const uint8_t *frame, size_t n) {
  memcpy(cmdbuf_, frame, n);
  cmdLength_ = static_cast<int>(n);
}

template <typename Frame>
void CameraClient::queue(const Frame &frame) {
  std::lock_guard<std::mutex> hold(lock_);
  queueLocked(frame.data(), frame.size());
}

int CameraClient::ready() {
  std::lock_guard<std::mutex> hold(lock_);
  return cmdLength_ == 0 ? 1 : 0;
}

int CameraClient::wait(int timeoutMs) {
  std::unique_lock<std::mutex> hold(lock_);
  auto empty = [this] { return cmdLength_ == 0; };
  if (timeoutMs < 0) {
    taken_.wait(hold, empty);
    return 1;
  }
  return taken_.wait_for(hold, std::chrono::milliseconds(timeoutMs), empty) ? 1 : 0;
}

void CameraClient::home() {
  queue(kHomeFrame);
}

void CameraClient::setPanTilt(int16_t pan, int16_t tilt) {
  PanTilt request = panTiltFor(pan, tilt);
  std::lock_guard<std::mutex> hold(lock_);
  pan_ = request.pan;
  tilt_ = request.tilt;
  queueLocked(request.frame.data(), request.frame.size());
}

// The start's waits end also when the line is found dead: the watcher then
// sets the camera up by itself once the line is back, and the caller of
// startPTZ is not held for as long as the camera stays away.
void CameraClient::waitTakenOrLost() {
  std::unique_lock<std::mutex> hold(lock_);
  taken_.wait(hold, [this] { return cmdLength_ == 0 || lineDown_; });
}

void CameraClient::init() {
  queue(kInitFrame1);
  waitTakenOrLost();
  queue(kInitFrame2);
  waitTakenOrLost();
}

int CameraClient::done() {
  std::lock_guard<std::mutex> hold(lock_);
  return havePosition_ && pan_ == panout_ && tilt_ == tiltout_ ? 1 : 0;
}

void CameraClient::get(int *panTilt) {
  std::lock_guard<std::mutex> hold(lock_);
  panTilt[0] = panout_ * 2;
  panTilt[1] = tiltout_ * 2;
}

void CameraClient::stats(PTZStats *out) {
  LineStatus s = line_.status();
  PTZStats st{};
  st.line = s.state == LineStatus::kUp     ? PTZ_LINE_UP
            : s.state == LineStatus::kLost ? PTZ_LINE_LOST
                                           : PTZ_LINE_OFF;
  snprintf(st.reason, sizeof st.reason, "%s", s.reason.c_str());
  if (s.state != LineStatus::kOff) {
    st.msInState = static_cast<uint64_t>(std::max<int64_t>(0, env_.nowMs() - s.changedMs));
  }
  st.framesSent = framesSent_.load(std::memory_order_relaxed);
  st.writesFailed = writesFailed_.load(std::memory_order_relaxed);
  st.readsFailed = readsFailed_.load(std::memory_order_relaxed);
  st.positions = positions_.load(std::memory_order_relaxed);
  st.errorReplies = errorReplies_.load(std::memory_order_relaxed);
  st.missingReplies = missingReplies_.load(std::memory_order_relaxed);
  st.linesLost = s.linesLost;
  st.reconnects = s.reconnects;
  {
    std::lock_guard<std::mutex> hold(lock_);
    st.havePosition = havePosition_ ? 1 : 0;
  }
  *out = st;
}

// After an error reply, a silent camera or a frame that did not reach the
// line: the last frame taken goes out again, unless a newer frame already
// waits in the slot. cmdbuf_ still holds it, since only queuing writes
// cmdbuf_ and queuing also sets the length.
void CameraClient::requeueLast() {
  std::lock_guard<std::mutex> hold(lock_);
  if (cmdLength_ == 0) cmdLength_ = lastLength_;
}

void CameraClient::openLine(const char *path) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    cmdLength_ = 0;
    havePosition_ = false;
  }
  taken_.notify_all();
  line_.open(path, kCameraBaud);
}

// The watcher sets the camera up itself, on the same path as after a
// reconnect: the two initialisation frames go out before any query or
// command, however late the starting thread is woken between them.
void CameraClient::setUpFirst() {
  std::lock_guard<std::mutex> hold(lock_);
  reinitStep_ = 0;
  startReleased_ = false;
}

// The start waits no longer once the watcher has taken the second frame, or
// the camera did not take a set-up frame (silent or refusing: the watcher
// keeps at it, and holds queued frames back until the camera is set up).
void CameraClient::releaseStart() {
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (startReleased_) return;
    startReleased_ = true;
  }
  taken_.notify_all();
}

void CameraClient::waitSetUpOrLost() {
  std::unique_lock<std::mutex> hold(lock_);
  taken_.wait(hold, [this] { return startReleased_ || lineDown_; });
}

int CameraClient::start(const char *path) {
  std::call_once(started_, [&] {
    openLine(path);
    setUpFirst();
    pthread_t watcher;
    int rc = pthread_create(&watcher, nullptr, runCamera, this);
    if (rc != 0) {
      errno = rc;
      perror("unable to start the camera watcher");
      exit(1);
    }
    pthread_detach(watcher);  // never joined: it lives as long as the process
    waitSetUpOrLost();
  });
  return 0;
}

void CameraClient::run() {
  for (;;) cycle();
}

void CameraClient::cycle() {
  if (!line_.up()) {
    // While the camera is away, and after it is back (perhaps swapped or
    // restarted), what it said before says nothing about where it stands.
    {
      std::lock_guard<std::mutex> hold(lock_);
      havePosition_ = false;
      lineDown_ = true;
    }
    taken_.notify_all();
    if (!line_.reconnect()) return;
    {
      std::lock_guard<std::mutex> hold(lock_);
      lineDown_ = false;
    }
    reinitStep_ = 0;  // and it is set up again
    stalled_ = false;
  }
  env_.sleepUs(kSendPauseUs);

  const uint8_t *out = kQueryFrame.data();
  size_t n = kQueryFrame.size();
  bool command = false;
  if (reinitStep_ == 0) {
    out = kInitFrame1.data();
    n = kInitFrame1.size();
  } else if (reinitStep_ == 1) {
    out = kInitFrame2.data();
    n = kInitFrame2.size();
    releaseStart();
  } else {
    std::lock_guard<std::mutex> hold(lock_);
    if (cmdLength_ > 0) {
      n = static_cast<size_t>(cmdLength_);
      memcpy(frame_, cmdbuf_, n);
      lastLength_ = cmdLength_;
      cmdLength_ = 0;
      out = frame_;
      command = true;
    }
  }
  if (command) taken_.notify_all();

  // The lock is released before the write: callers never wait on the line.
  ssize_t sent = env_.write(line_.fd(), out, n);
  if (sent != static_cast<ssize_t>(n)) {
    int err = sent < 0 ? errno : 0;
    writesFailed_.fetch_add(1, std::memory_order_relaxed);
    // The frame did not reach the camera whole: it goes again once the
    // line takes it (a query needs nothing: the next cycle sends one).
    if (command) requeueLast();
    if (sent >= 0 || PeripheralLine::transient(err)) {
      // A full line (flow control holding it, a stalled far end): said
      // once until a write goes through.
      if (!stalled_) {
        say(std::string("camera line ") + line_.path() + " stalled: " +
            (sent >= 0 ? "short write" : std::string("write failed: ") + strerror(err)) + "\n");
        stalled_ = true;
      }
    } else {
      line_.lost("write failed", err);
    }
    return;
  }
  stalled_ = false;
  framesSent_.fetch_add(1, std::memory_order_relaxed);

  if (!awaitReply(command)) return;

  Reply r = examineReply(reply_.data());
  if (r.kind == Reply::kError) {
    errorReplies_.fetch_add(1, std::memory_order_relaxed);
    flockfile(stderr);
    fputs("PTZ error:  resending command.  Error ", stderr);
    hexPrintN(reply_.data(), reply_.size(), kFrameEnd);
    funlockfile(stderr);
    // An initialisation frame goes again by itself.
    if (reinitStep_ >= 2) requeueLast();
    else releaseStart();
    return;
  }
  if (r.kind == Reply::kPosition) {
    positions_.fetch_add(1, std::memory_order_relaxed);
    std::lock_guard<std::mutex> hold(lock_);
    panout_ = r.pan;
    tiltout_ = r.tilt;
    havePosition_ = true;
  }
  if (reinitStep_ < 2) ++reinitStep_;
}

// Reads until a complete reply is in (true), or the line dies or the time
// is up (false, with the cycle's frame back in the slot where one was taken).
bool CameraClient::awaitReply(bool command) {
  reply_.reset();
  int64_t deadline = env_.nowMs() + kReplyTimeoutMs;
  for (;;) {
    env_.sleepUs(kReadPauseUs);
    short revents = line_.check(POLLIN);
    if (!line_.up()) {
      if (command) requeueLast();
      return false;
    }
    if ((revents & POLLIN) != 0) {
      ssize_t got = env_.read(line_.fd(), chunk_, sizeof chunk_);
      if (got > 0 && reply_.feed(chunk_, static_cast<size_t>(got))) return true;
      int err = got < 0 ? errno : 0;
      if (got == 0 || (got < 0 && !PeripheralLine::transient(err))) {
        if (got < 0) readsFailed_.fetch_add(1, std::memory_order_relaxed);
        // Readable yet nothing to read: the far end has gone.
        line_.lost(got == 0 ? "end of file" : "read failed", err);
        if (command) requeueLast();
        return false;
      }
    }
    if (env_.nowMs() >= deadline) break;
  }
  missingReplies_.fetch_add(1, std::memory_order_relaxed);
  fprintf(stderr, "PTZ error:  resending command.  No reply within %lld ms\n",
          static_cast<long long>(kReplyTimeoutMs));
  if (reinitStep_ >= 2) requeueLast();
  else releaseStart();
  return false;
}

}  // namespace roverlink::camhead
