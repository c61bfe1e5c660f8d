// The pan-tilt camera client as an object: the one-frame command slot, the
// targets, the decoded position and the watcher that alone talks to the
// line. The free functions of camhead.h work on one such object on the
// system's line; tests make their own on a scripted line (LineEnv) and run
// the watcher's cycles themselves.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "camhead.h"
#include "internal/cam_frame.h"
#include "internal/cam_reply.h"
#include "internal/periph_line.h"

namespace roverlink::camhead {

class CameraClient {
 public:
  explicit CameraClient(LineEnv &env) : env_(env), line_(env, "camera line") {}
  CameraClient(const CameraClient &) = delete;
  CameraClient &operator=(const CameraClient &) = delete;

  // startPTZOn. Only the first call of a client does anything; later ones
  // (on any path, from any thread) return 0 once the first has returned.
  int start(const char *path);
  // What start does before its watcher runs: empties the slot, forgets the
  // position and opens the line. Tests call it, then cycle().
  void openLine(const char *path);
  // Then start has the watcher send both initialisation frames before
  // anything else, and waits until it has taken the second, the camera
  // failed to take one, or the line is dead. Tests call setUpFirst() after
  // openLine(), then cycle().
  void setUpFirst();
  void waitSetUpOrLost();
  // One cycle of the watcher: reconnect if the line is lost, else send one
  // frame and wait for its reply.
  void cycle();
  [[noreturn]] void run();

  int ready();
  int wait(int timeoutMs);
  void home();
  void setPanTilt(int16_t pan, int16_t tilt);
  void init();
  int done();
  void get(int *panTilt);
  void stats(PTZStats *out);

 private:
  template <typename Frame>
  void queue(const Frame &frame);
  void queueLocked(const uint8_t *frame, size_t n);
  void requeueLast();
  void waitTakenOrLost();
  void releaseStart();
  bool awaitReply(bool command);

  LineEnv &env_;
  PeripheralLine line_;
  std::once_flag started_;

  // Guarded by lock_: the slot, the targets and the decoded position.
  std::mutex lock_;
  std::condition_variable taken_;  // the slot was emptied
  uint8_t cmdbuf_[32] = {};
  int cmdLength_ = 0;
  int16_t pan_ = 0;
  int16_t tilt_ = 0;
  int16_t panout_ = 0;
  int16_t tiltout_ = 0;
  bool havePosition_ = false;
  bool lineDown_ = false;  // the watcher found the line dead and has not reopened it
  bool startReleased_ = true;  // see releaseStart()

  // The watcher's own.
  int lastLength_ = 0;
  // 0, 1: the initialisation frame next (at the start and after a
  // reconnect); 2: set up. Written under lock_ by setUpFirst() before the
  // watcher runs, then the watcher's own.
  int reinitStep_ = 2;
  bool stalled_ = false;
  uint8_t frame_[sizeof cmdbuf_] = {};
  uint8_t chunk_[kReplyBufferSize - 1] = {};
  ReplyAssembler reply_;

  std::atomic<uint64_t> framesSent_{0};
  std::atomic<uint64_t> writesFailed_{0};
  std::atomic<uint64_t> readsFailed_{0};
  std::atomic<uint64_t> positions_{0};
  std::atomic<uint64_t> errorReplies_{0};
  std::atomic<uint64_t> missingReplies_{0};
};

// The process's camera, on the system's line; never destroyed.
CameraClient &theCamera();

// hexPrint over at most n bytes (and at most kReplyBufferSize), written in
// one go so that the line is not torn by other threads' output.
void hexPrintN(const uint8_t *bytes, size_t n, uint8_t endByte);

}  // namespace roverlink::camhead
