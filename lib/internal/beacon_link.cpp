#include "internal/beacon_link.h"

#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <string>

namespace roverlink::beacon {

namespace {

constexpr int kLineBaud = 9600;
constexpr unsigned char kEndMark = 0xFF;
constexpr unsigned kCyclePauseUs = 100000;  // the watcher looks ten times a second

static_assert(sizeof(std::atomic<unsigned char>) == 1);
static_assert(std::atomic<unsigned char>::is_always_lock_free);

void *runLink(void *self) {
  static_cast<BeaconLink *>(self)->run();
}

}  // namespace

BeaconLink &theLink() {
  // Never destroyed: the watcher uses it until the process is gone.
  static BeaconLink *link = new BeaconLink(systemLineEnv());
  return *link;
}

void BeaconLink::wake() {
  // Taking the gate's lock orders this wake after a sleeper's last look at
  // the byte: a sleeper is either still looking (and sees the new value)
  // or already asleep (and is woken).
  { std::lock_guard<std::mutex> hold(gateLock_); }
  gate_.notify_all();
}

int BeaconLink::wait(int timeoutMs) {
  std::unique_lock<std::mutex> hold(gateLock_);
  auto isReady = [this] { return cmdbuf_.pending.load() == 0; };
  if (timeoutMs < 0) {
    gate_.wait(hold, isReady);
    return 1;
  }
  return gate_.wait_for(hold, std::chrono::milliseconds(timeoutMs), isReady) ? 1 : 0;
}

void BeaconLink::set(char cmd) {
  cmdbuf_.pending.store(static_cast<unsigned char>(cmd));
  if (cmd == 0) wake();  // withdrawn: the link is ready
}

int BeaconLink::findCmdLength() const {
  if (cmdbuf_.pending.load() == kEndMark) return 1;
  for (int i = 1; i < kCmdBufSize; ++i) {
    if (cmdbuf_.rest[i - 1] == kEndMark) return i + 1;
  }
  // No end mark: the scan stops at the end of the buffer.
  return kCmdBufSize;
}

void BeaconLink::stats(HBStats *out) {
  LineStatus s = line_.status();
  HBStats st{};
  st.line = s.state == LineStatus::kUp     ? HB_LINE_UP
            : s.state == LineStatus::kLost ? HB_LINE_LOST
                                           : HB_LINE_OFF;
  snprintf(st.reason, sizeof st.reason, "%s", s.reason.c_str());
  if (s.state != LineStatus::kOff) {
    st.msInState = static_cast<uint64_t>(std::max<int64_t>(0, env_.nowMs() - s.changedMs));
  }
  st.sent = sent_.load(std::memory_order_relaxed);
  st.writesFailed = writesFailed_.load(std::memory_order_relaxed);
  st.linesLost = s.linesLost;
  st.reconnects = s.reconnects;
  *out = st;
}

void BeaconLink::openLine(const char *path) {
  cmdbuf_.pending.store(0);
  wake();
  line_.open(path, kLineBaud);
}

int BeaconLink::start(const char *path) {
  // A second start opens nothing and starts no second watcher; a caller
  // racing the first start returns once the link is ready.
  std::call_once(started_, [&] {
    openLine(path);
    pthread_t watcher;
    int rc = pthread_create(&watcher, nullptr, runLink, this);
    if (rc != 0) {
      // Without a watcher no command would ever leave: end as for a line
      // that cannot be set up.
      errno = rc;
      perror("pthread_create()");
      exit(1);
    }
    pthread_detach(watcher);
    wait(-1);
  });
  return 0;
}

void BeaconLink::run() {
  for (;;) cycle();
}

void BeaconLink::cycle() {
  if (!line_.up()) {
    if (!line_.reconnect()) return;
    stalled_ = false;
  }
  // One read per cycle: the byte reported and the byte written are this
  // value, whatever a caller stores meanwhile.
  unsigned char cmd = cmdbuf_.pending.load();
  if (cmd != 0) {
    // A stalled line's retries of the same byte are not announced again.
    if (!(stalled_ && cmd == stalledCmd_)) fprintf(stderr, "Sending %c.\n", cmd);
    ssize_t n = env_.write(line_.fd(), &cmd, 1);
    if (n == 1) {
      sent_.fetch_add(1, std::memory_order_relaxed);
      stalled_ = false;
      // A command stored while this one was going out stays pending.
      if (cmdbuf_.pending.compare_exchange_strong(cmd, 0)) wake();
    } else {
      // Not sent: the byte stays pending, so readyHB does not say it went.
      int err = n < 0 ? errno : 0;
      writesFailed_.fetch_add(1, std::memory_order_relaxed);
      if (n == 0 || PeripheralLine::transient(err)) {
        if (!stalled_) {
          std::string line = "command-byte line " + line_.path() + " stalled: " +
                             (n == 0 ? std::string("write took nothing")
                                     : std::string("write failed: ") + strerror(err)) +
                             "\n";
          fwrite(line.data(), 1, line.size(), stderr);
        }
        stalled_ = true;
        stalledCmd_ = cmd;
      } else {
        stalled_ = false;
        line_.lost("write failed", err);
      }
    }
  } else {
    (void)line_.check(0);  // a hang-up shows while idle too
  }
  env_.sleepUs(kCyclePauseUs);
}

}  // namespace roverlink::beacon
