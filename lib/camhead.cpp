// Pan-tilt camera client: the one-frame command slot, the frame builders and
// the watcher thread that alone talks to the line.
#include "camhead.h"

#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <mutex>

#include "internal/cam_frame.h"
#include "internal/cam_reply.h"
#include "serial.h"

namespace {

using namespace camhead;

constexpr const char *kCameraPath = "/dev/ttyS3";
constexpr int kCameraBaud = 9600;
constexpr useconds_t kSendPause = 100000;  // before each send
constexpr useconds_t kReadPause = 40000;   // before each read of the reply
constexpr size_t kReadSize = kReplyBufferSize - 1;

// How long the watcher waits for a reply before it gives the camera up for
// this cycle. At 9600 baud the longest frame out and the position reply back
// take about 30 ms on the wire, and a camera that answers does so within a
// few of the watcher's 40 ms reads; one second is many times that, yet a
// silent camera is reported about once a second and start-up still ends.
constexpr long kReplyTimeoutMs = 1000;

// The client's state: one camera per process. One lock guards the slot, the
// targets and the decoded position; fd is set before the watcher starts and
// only read afterwards.
struct Camera {
  std::mutex lock;
  uint8_t cmdbuf[32] = {};
  int cmdLength = 0;
  int16_t pan = 0;
  int16_t tilt = 0;
  int16_t panout = 0;
  int16_t tiltout = 0;
  int fd = -1;
};

constinit Camera camera;  // constant-initialised: usable before main

// Caller holds camera.lock.
void queueLocked(const uint8_t *frame, size_t n) {
  memcpy(camera.cmdbuf, frame, n);
  camera.cmdLength = static_cast<int>(n);
}

template <typename Frame>
void queueFrame(const Frame &frame) {
  std::lock_guard<std::mutex> hold(camera.lock);
  queueLocked(frame.data(), frame.size());
}

void waitUntilTaken() {
  while (readyPTZ() == 0) {
  }
}

long long nowMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

// hexPrint over at most n bytes, written in one go so that a line from the
// watcher is not torn by other threads' output.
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

// After an error reply or a silent camera: the last frame taken goes out
// again, unless a newer frame already waits in the slot.
void requeueLast(int lastLength) {
  std::lock_guard<std::mutex> hold(camera.lock);
  if (camera.cmdLength == 0) camera.cmdLength = lastLength;
}

}  // namespace

extern "C" {

int readyPTZ(void) {
  std::lock_guard<std::mutex> hold(camera.lock);
  return camera.cmdLength == 0 ? 1 : 0;
}

void homePTZ(void) {
  queueFrame(kHomeFrame);
}

void setPanTilt(int16_t pan, int16_t tilt) {
  PanTilt request = panTiltFor(pan, tilt);
  std::lock_guard<std::mutex> hold(camera.lock);
  camera.pan = request.pan;
  camera.tilt = request.tilt;
  queueLocked(request.frame.data(), request.frame.size());
}

void initPTZ(void) {
  queueFrame(kInitFrame1);
  waitUntilTaken();
  queueFrame(kInitFrame2);
  waitUntilTaken();
}

void setZoom(void) {}

// The scan stops after kReplyBufferSize (256) bytes, the size of the
// watcher's reply buffer, when no end byte comes first.
void hexPrint(const uint8_t *bytes, uint8_t endByte) {
  hexPrintN(bytes, kReplyBufferSize, endByte);
}

void *watchPTZ(void *) {
  int lastLength = 0;
  uint8_t frame[sizeof camera.cmdbuf];
  uint8_t chunk[kReadSize];
  ReplyAssembler reply;
  for (;;) {
    usleep(kSendPause);
    size_t n = 0;
    {
      std::lock_guard<std::mutex> hold(camera.lock);
      if (camera.cmdLength > 0) {
        n = static_cast<size_t>(camera.cmdLength);
        memcpy(frame, camera.cmdbuf, n);
        lastLength = camera.cmdLength;
        camera.cmdLength = 0;
      }
    }
    // The lock is released before the write: callers never wait on the line.
    ssize_t sent = n > 0 ? write(camera.fd, frame, n)
                         : write(camera.fd, kQueryFrame.data(), kQueryFrame.size());
    (void)sent;  // a failed or short write counts as sent

    reply.reset();
    long long deadline = nowMs() + kReplyTimeoutMs;
    bool timedOut = false;
    for (;;) {
      usleep(kReadPause);
      ssize_t got = read(camera.fd, chunk, sizeof chunk);
      if (got > 0 && reply.feed(chunk, static_cast<size_t>(got))) break;
      if (nowMs() >= deadline) {
        timedOut = true;
        break;
      }
    }
    if (timedOut) {
      fprintf(stderr, "PTZ error:  resending command.  No reply within %ld ms\n", kReplyTimeoutMs);
      requeueLast(lastLength);
      continue;
    }

    Reply r = examineReply(reply.data());
    if (r.kind == Reply::kPosition) {
      std::lock_guard<std::mutex> hold(camera.lock);
      camera.panout = r.pan;
      camera.tiltout = r.tilt;
    } else if (r.kind == Reply::kError) {
      flockfile(stderr);
      fputs("PTZ error:  resending command.  Error ", stderr);
      hexPrintN(reply.data(), reply.size(), kFrameEnd);
      funlockfile(stderr);
      requeueLast(lastLength);
    }
  }
  return nullptr;
}

int startPTZOn(const char *path) {
  {
    std::lock_guard<std::mutex> hold(camera.lock);
    camera.cmdLength = 0;
  }
  camera.fd = openSerialPort(path, kCameraBaud);
  pthread_t watcher;
  int rc = pthread_create(&watcher, nullptr, watchPTZ, nullptr);
  if (rc != 0) {
    errno = rc;
    perror("unable to start the camera watcher");
    exit(1);
  }
  pthread_detach(watcher);  // never joined: it lives as long as the process
  waitUntilTaken();
  initPTZ();
  waitUntilTaken();
  return 0;
}

int startPTZ(void) {
  return startPTZOn(kCameraPath);
}

int donePTZ(void) {
  std::lock_guard<std::mutex> hold(camera.lock);
  return camera.pan == camera.panout && camera.tilt == camera.tiltout ? 1 : 0;
}

void getPTZ(int *panTilt) {
  std::lock_guard<std::mutex> hold(camera.lock);
  panTilt[0] = camera.panout * 2;
  panTilt[1] = camera.tiltout * 2;
}

}  // extern "C"
