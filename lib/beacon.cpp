// Command-byte link. Callers and the watcher thread share the pending byte
// (byte 0 of the command buffer) without a lock: non-zero means a command
// waits, and the watcher clears it once the byte has gone out.
#include "beacon.h"

#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "serial.h"

namespace {

constexpr const char *kLinePath = "/dev/ttyS2";
constexpr int kLineBaud = 9600;
constexpr int kCmdBufSize = 32;
constexpr unsigned char kEndMark = 0xFF;
constexpr useconds_t kCyclePause = 100000;  // the watcher looks ten times a second

// The one link of the process.
struct Link {
  // Byte 0 is the pending command, atomic because both sides touch it;
  // bytes 1 to 31 are never written and only findCmdLength reads them.
  struct {
    std::atomic<unsigned char> pending{0};
    unsigned char rest[kCmdBufSize - 1] = {};
  } cmdbuf;
  // Written once before the watcher starts, read only by the watcher.
  int fd = -1;
  std::once_flag started;
};
static_assert(sizeof(std::atomic<unsigned char>) == 1);
static_assert(std::atomic<unsigned char>::is_always_lock_free);

Link theLink;

void start(const char *path) {
  theLink.cmdbuf.pending.store(0);
  theLink.fd = openSerialPort(path, kLineBaud);
  pthread_t watcher;
  int rc = pthread_create(&watcher, nullptr, watchHB, nullptr);
  if (rc != 0) {
    // Without a watcher no command would ever leave: end as for a line that
    // cannot be set up.
    errno = rc;
    perror("pthread_create()");
    exit(1);
  }
  pthread_detach(watcher);
  while (readyHB() == 0) {
  }
}

}  // namespace

extern "C" {

int startHB(void) {
  return startHBOn(kLinePath);
}

int startHBOn(const char *path) {
  // A second start, on any path, opens nothing and starts no second watcher;
  // a caller racing the first start returns once the link is ready.
  std::call_once(theLink.started, start, path);
  return 0;
}

int readyHB(void) {
  return theLink.cmdbuf.pending.load() == 0 ? 1 : 0;
}

void setCmd(char cmd) {
  theLink.cmdbuf.pending.store(static_cast<unsigned char>(cmd));
}

void *watchHB(void *) {
  for (;;) {
    // One read per cycle: the byte reported and the byte written are this
    // value, whatever a caller stores meanwhile.
    unsigned char cmd = theLink.cmdbuf.pending.load();
    if (cmd != 0) {
      fprintf(stderr, "Sending %c.\n", cmd);
      // A failed or short write is not noticed: the command counts as sent.
      ssize_t ignored = write(theLink.fd, &cmd, 1);
      (void)ignored;
      // A command stored while this one was going out stays pending.
      theLink.cmdbuf.pending.compare_exchange_strong(cmd, 0);
    }
    usleep(kCyclePause);
  }
}

int findCmdLength(void) {
  if (theLink.cmdbuf.pending.load() == kEndMark) return 1;
  for (int i = 1; i < kCmdBufSize; ++i) {
    if (theLink.cmdbuf.rest[i - 1] == kEndMark) return i + 1;
  }
  // No end mark: the scan stops at the end of the buffer.
  return kCmdBufSize;
}

}  // extern "C"
