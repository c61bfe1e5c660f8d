// The recovering read loop and dispatch of a host on the controller line.
//
// The loop is one state machine with two states: the line is up (wait in
// poll on the line and the wake descriptor, read every event, dispatch) or
// it is away (wait in poll on the wake descriptor alone until the next
// reopen is due). Every wait is a poll with a timeout, so the loop never
// spins, whatever the line does.
#include "robot_host.h"

#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

#include "recording.h"
#include "serial.h"

namespace roverlink::host {

namespace {

using Clock = std::chrono::steady_clock;

std::string errnoText(int err) {
  return strerror(err);
}

// Why the link says the line is gone, in words for a person.
std::string lossReason(PktLineState state, int err) {
  switch (state) {
    case PKT_LINE_HUNGUP:
      return err != 0 ? "hung up (" + errnoText(err) + ")" : "hung up (end of file)";
    case PKT_LINE_ERROR:
      return err != 0 ? "line error (" + errnoText(err) + ")" : "line error";
    case PKT_LINE_CLOSED:
      return "descriptor not open";
    case PKT_LINE_OK:
      break;
  }
  return "hung up";
}

}  // namespace

int openControllerLine(const std::string &path, int baud, std::string *error) {
  // Never the controlling terminal (a host that leads its own session, as a
  // service does, would be killed by a hang-up), closed on exec, claimed.
  char why[512];
  int fd = openSerialLine(path.c_str(), baud, why, sizeof why);
  if (fd < 0 && error) *error = std::string("cannot open ") + why;
  return fd;
}

struct RobotHost::Impl {
  LineOptions options;
  bool hasPath = false;  // false: made on a descriptor, nothing to reopen
  DevicePorts ports;
  TalonRobot robot{};
  int fd = -1;
  int wakeFd = -1;
  bool ok = false;
  std::array<int8_t, 256> deviceAt{};  // by address: the RlDevice that takes it, or -1
  HostHooks hooks;
  HostCounts counts;
  std::atomic<RecordingWriter *> recorder{nullptr};

  double quietAfter = 0;
  bool quietReported = false;
  uint64_t lastBytesRead = 0;
  Clock::time_point lastInput;

  // Held by send() around its write and by the loop while it closes or
  // replaces the descriptor, so that no write goes to a closed number.
  std::mutex writeLock;
  std::atomic<bool> up{false};
  mutable std::mutex reasonLock;
  std::string downReason;
  Clock::time_point lostAt;
  Clock::time_point nextAttempt;
  unsigned retryMs = 0;  // the pause before the next scheduled reopen
  // While the line is away: a watch on the directory of its path, so that
  // the path's return is seen at once (-1: no watch, the schedule alone).
  int watchFd = -1;
  std::string watchName;  // the path's last component

  Impl(int lineFd, const DevicePorts &p) : ports(p), fd(lineFd) {
    wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    robot.pktPort = pktInitPort(fd);
    ok = wakeFd >= 0 && fd >= 0 && robot.pktPort && rlCreateDevices(&robot, &p) == 0;
    if (ok) {
      for (size_t a = 0; a < deviceAt.size(); ++a)
        deviceAt[a] = static_cast<int8_t>(rlDeviceAtAddress(&p, static_cast<uint8_t>(a)));
      up = true;
    }
    lastInput = Clock::now();
  }

  ~Impl() {
    rlDestroyDevices(&robot);
    free(robot.pktPort);
    robot = TalonRobot{};
    if (fd >= 0) close(fd);
    if (wakeFd >= 0) close(wakeFd);
    stopWatch();
  }

  Clock::time_point now() const { return options.clock ? options.clock() : Clock::now(); }

  // Watches the directory of the line's path for the path to appear again:
  // made anew (a device node, a by-id link), renamed into place (a link
  // re-pointed in one step) or given new permissions (udev, after making
  // the node). No watch when the directory cannot be watched (it went with
  // the adapter, or inotify is out of watches): the schedule still runs.
  void startWatch() {
    stopWatch();
    std::string::size_type slash = options.path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : options.path.substr(0, slash);
    if (dir.empty()) dir = "/";
    watchName = slash == std::string::npos ? options.path : options.path.substr(slash + 1);
    watchFd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (watchFd < 0) return;
    if (inotify_add_watch(watchFd, dir.c_str(), IN_CREATE | IN_MOVED_TO | IN_ATTRIB) < 0)
      stopWatch();
  }

  void stopWatch() {
    if (watchFd >= 0) close(watchFd);
    watchFd = -1;
  }

  // Reads the watch's events: true when one names the path (or events were
  // lost, so that it may have). A watch whose directory went is dropped.
  bool pathEventSeen() {
    alignas(struct inotify_event) char buf[4096];
    bool seen = false;
    for (;;) {
      ssize_t n = read(watchFd, buf, sizeof buf);
      if (n <= 0) break;
      for (ssize_t at = 0; at < n;) {
        const auto *ev = reinterpret_cast<const struct inotify_event *>(buf + at);
        if ((ev->mask & IN_Q_OVERFLOW) != 0) seen = true;
        if (ev->len > 0 && watchName == ev->name) seen = true;
        if ((ev->mask & IN_IGNORED) != 0) {
          stopWatch();
          return seen;
        }
        at += static_cast<ssize_t>(sizeof(struct inotify_event) + ev->len);
      }
    }
    return seen;
  }

  // A packet as the link frames it, to the recording.
  void recordFrame(RecordingWriter *w, RecordEntry::Kind kind, uint8_t address, uint8_t tag,
                   uint8_t opcode, const uint8_t *payload, int length) {
    uint8_t line[PKT_WRITE_CAP];
    int n = pktEncodeFrame(line, address, tag, opcode, payload, length);
    if (n > 0) w->bytes(kind, line, static_cast<size_t>(n));
  }

  void recordNote(const std::string &text) {
    if (RecordingWriter *w = recorder.load()) w->note(text);
  }

  void dispatch(const Packet &p) {
    if (RecordingWriter *w = recorder.load())
      recordFrame(w, RecordEntry::kRx, p.address, p.tag, p.opcode, p.payload, p.length);
    if (hooks.onPacket) hooks.onPacket(p);
    if (int device = deviceAt[p.address]; device >= 0) {
      auto dev = static_cast<RlDevice>(device);
      counts.packets++;
      counts.perDevice[dev]++;
      rlHandlePacket(&robot, dev, p.length, p.payload, p.tag, p.opcode);
      if (hooks.onMessage || hooks.onUndecoded) {
        RlMessage msg;
        if (rlDecode(dev, p.opcode, p.tag, p.payload, p.length, &msg)) {
          if (hooks.onMessage) hooks.onMessage(msg, p);
        } else if (hooks.onUndecoded) {
          hooks.onUndecoded(dev, p);
        }
      }
      return;
    }
    counts.unknownAddress++;
    if (hooks.onUnknown) {
      hooks.onUnknown(p);
    } else {
      fprintf(stderr, "host: packet for unknown address %u (tag %u, opcode %u, %d bytes)\n",
              p.address, p.tag, p.opcode, p.length);
    }
  }

  int readAll() {
    int handled = 0;
    uint8_t payload[PKT_MAX_PAYLOAD + 1];
    for (;;) {
      PktEvent ev{};
      int kind = pktReadEvent(robot.pktPort, payload, &ev);
      if (kind == PKT_EVENT_PACKET) {
        dispatch({ev.address, ev.tag, ev.opcode, payload, ev.length});
      } else if (kind == PKT_EVENT_RAW) {
        counts.rawBytes++;
        if (RecordingWriter *w = recorder.load()) w->bytes(RecordEntry::kRx, payload, 1);
        if (hooks.onRaw) {
          hooks.onRaw(payload[0]);
        } else {
          fprintf(stderr, "host: raw byte 0x%02X between frames\n", payload[0]);
        }
      } else if (kind == PKT_EVENT_REFUSED) {
        counts.refused++;
        recordNote(std::string("refused frame: ") + pktRefusalName(ev.refusal));
        if (hooks.onRefused) hooks.onRefused(ev.refusal);
      } else {
        break;
      }
      ++handled;
    }
    if (PktStats s = stats(); s.bytesRead != lastBytesRead) {
      lastBytesRead = s.bytesRead;
      lastInput = now();
      quietReported = false;
    }
    return handled;
  }

  PktStats stats() const {
    PktStats s{};
    if (robot.pktPort) pktGetStats(robot.pktPort, &s);
    return s;
  }

  void setReason(const std::string &why) {
    std::lock_guard<std::mutex> g(reasonLock);
    downReason = why;
  }

  // Whether a lost line is reopened. A pseudo-terminal named by its
  // /dev/pts/N path is not: once closed it is gone, and its number goes to
  // the next terminal opened on the machine, which must not get motion
  // commands.
  bool reopens() const {
    return options.recover && hasPath && serialLineComesBack(options.path.c_str()) != 0;
  }

  // The line is gone: say so once, close it, plan the first reopen.
  void lose(std::string why) {
    if (options.recover && hasPath && !reopens()) {
      why += "; not reopened: " + options.path + " is a pseudo-terminal, which does not come back";
    }
    {
      std::lock_guard<std::mutex> g(writeLock);
      up = false;
      // Drops (and counts) a partial frame; nothing reads the old number.
      pktResetLine(robot.pktPort, -1);
      if (fd >= 0) close(fd);
      fd = -1;
    }
    setReason(why);
    counts.linesLost++;
    lostAt = now();
    retryMs = serialReopenPauseMs(0);
    nextAttempt = lostAt + std::chrono::milliseconds(retryMs);
    if (reopens()) startWatch();
    recordNote("controller line lost: " + why);
    if (hooks.onLineLost) {
      hooks.onLineLost(why);
    } else {
      fprintf(stderr, "host: controller line lost: %s\n", why.c_str());
    }
  }

  // scheduled: the try the schedule was due for (a failure lengthens the
  // pause); otherwise one the path's return asked for (the schedule stands).
  void tryReopen(bool scheduled) {
    std::string err;
    int nfd = openControllerLine(options.path, options.baud, &err);
    Clock::time_point t = now();
    if (nfd < 0) {
      if (scheduled) {
        retryMs = serialReopenPauseMs(retryMs);
        nextAttempt = t + std::chrono::milliseconds(retryMs);
      }
      return;
    }
    stopWatch();
    {
      std::lock_guard<std::mutex> g(writeLock);
      fd = nfd;
      pktResetLine(robot.pktPort, nfd);
      pktSetWriteTimeout(robot.pktPort, options.writeTimeoutMs);
      up = true;
    }
    setReason({});
    counts.reconnects++;
    double away = std::chrono::duration<double>(t - lostAt).count();
    lastInput = t;
    quietReported = false;
    lastBytesRead = stats().bytesRead;
    recordNote("controller line back");
    if (hooks.onLineBack) {
      hooks.onLineBack(away);
    } else {
      fprintf(stderr, "host: controller line back after %.1f s\n", away);
    }
  }

  void drainWake() {
    uint64_t n;
    while (read(wakeFd, &n, sizeof n) > 0) {
    }
  }

  // The line is gone for good: nothing comes on it again, but the caller's
  // loop still gets its wait (on the wake descriptor alone), so a loop that
  // pumps until it is told to stop sleeps instead of spinning.
  int idleGone(int waitMs) {
    struct pollfd pf = {wakeFd, POLLIN, 0};
    if (::poll(&pf, 1, waitMs) > 0 && (pf.revents & POLLIN) != 0) drainWake();
    return -1;
  }

  // While the line is away: sleep on the wake descriptor and the path's
  // watch until the next reopen is due, the path is back, or waitMs has
  // passed.
  int pumpAway(int waitMs) {
    if (!reopens()) return idleGone(waitMs);
    Clock::time_point t = now();
    if (t < nextAttempt) {
      auto due = std::chrono::ceil<std::chrono::milliseconds>(nextAttempt - t).count();
      int timeout = waitMs < 0 ? static_cast<int>(due) : std::min<int>(waitMs, static_cast<int>(due));
      struct pollfd pf[2] = {{wakeFd, POLLIN, 0}, {watchFd, POLLIN, 0}};  // poll skips fd -1
      bool pathBack = false;
      if (::poll(pf, 2, timeout) > 0) {
        if ((pf[0].revents & POLLIN) != 0) drainWake();
        if (watchFd >= 0 && (pf[1].revents & POLLIN) != 0) pathBack = pathEventSeen();
      }
      if (pathBack) {
        tryReopen(false);
        return 0;
      }
      if (now() < nextAttempt) return 0;
    }
    tryReopen(true);
    return 0;
  }

  void watchdog() {
    if (quietAfter <= 0 || quietReported || !up) return;
    std::chrono::duration<double> quiet = now() - lastInput;
    if (quiet.count() < quietAfter) return;
    quietReported = true;
    counts.silences++;
    if (hooks.onQuiet) {
      hooks.onQuiet(quiet.count());
    } else {
      fprintf(stderr, "host: nothing from the controller for %.1f s\n", quiet.count());
    }
  }

  // After a read round: has the link seen the line die?
  void checkLine(bool polledHangup, uint64_t bytesBefore) {
    int err = 0;
    PktLineState state = pktLineState(robot.pktPort, &err);
    if (state != PKT_LINE_OK) {
      lose(lossReason(state, err));
    } else if (polledHangup && stats().bytesRead == bytesBefore) {
      // poll says hang-up or error and no byte came: waiting on the
      // descriptor again would return at once, for ever.
      lose("hung up");
    }
  }
};

RobotHost::RobotHost(int fd, const DevicePorts &ports) : impl_(std::make_unique<Impl>(fd, ports)) {}

RobotHost::~RobotHost() = default;

std::unique_ptr<RobotHost> RobotHost::open(const LineOptions &options, const DevicePorts &ports,
                                           std::string *error) {
  int fd = openControllerLine(options.path, options.baud, error);
  if (fd < 0) return nullptr;
  std::unique_ptr<RobotHost> h(new (std::nothrow) RobotHost(fd, ports));
  if (!h || !h->ok()) {
    if (error) *error = "out of memory";
    return nullptr;
  }
  Impl &m = *h->impl_;
  m.options = options;
  m.hasPath = true;
  m.quietAfter = options.quietAfter;
  m.lastInput = m.now();
  pktSetWriteTimeout(m.robot.pktPort, options.writeTimeoutMs);
  return h;
}

bool RobotHost::ok() const {
  return impl_->ok;
}

TalonRobot *RobotHost::robot() {
  return &impl_->robot;
}

HostHooks &RobotHost::hooks() {
  return impl_->hooks;
}

const DevicePorts &RobotHost::ports() const {
  return impl_->ports;
}

void RobotHost::setQuietAfter(double seconds) {
  impl_->quietAfter = seconds;
}

void RobotHost::record(RecordingWriter *recorder) {
  impl_->recorder = recorder;
}

int RobotHost::poll() {
  Impl &m = *impl_;
  if (!m.ok || !m.up) return 0;
  uint64_t before = m.stats().bytesRead;
  int handled = m.readAll();
  m.checkLine(false, before);
  return handled;
}

int RobotHost::pump(int waitMs) {
  Impl &m = *impl_;
  if (!m.ok) return 0;
  if (!m.up) return m.pumpAway(waitMs);
  struct pollfd pf[2] = {{m.fd, POLLIN, 0}, {m.wakeFd, POLLIN, 0}};
  int n = ::poll(pf, 2, waitMs);
  if (n > 0 && (pf[1].revents & POLLIN)) m.drainWake();
  bool hangup = n > 0 && (pf[0].revents & (POLLHUP | POLLERR | POLLNVAL));
  uint64_t before = m.stats().bytesRead;
  int handled = m.readAll();
  m.checkLine(hangup, before);
  m.watchdog();
  if (!m.up && !m.reopens()) return -1;
  return handled;
}

void RobotHost::wake() {
  uint64_t one = 1;
  // write(2) is async-signal-safe; a full counter already wakes the loop.
  ssize_t ignored = write(impl_->wakeFd, &one, sizeof one);
  (void)ignored;
}

int RobotHost::send(const RlMessageInfo *request, uint8_t tag, const RlNamedValue *values,
                    int count, std::string *error) {
  Impl &m = *impl_;
  int result;
  int err = 0;
  char why[256] = "";
  {
    std::lock_guard<std::mutex> g(m.writeLock);
    if (!m.ok || !m.up) {
      if (error) *error = "controller line is down: " + lineDownReason();
      return -1;
    }
    errno = 0;
    result = rlSendRequest(&m.robot, request, tag, values, count, why, sizeof why);
    err = errno;
    // Recorded under the write lock, so that the records keep the line's order.
    if (RecordingWriter *w = m.recorder.load(); w != nullptr && result >= 0) {
      uint8_t payload[PKT_MAX_PAYLOAD];
      int n = rlEncodeRequest(request, values, count, payload, why, sizeof why);
      TalonDevice *device = rlRobotDevice(&m.robot, request->device);
      if (n >= 0 && device != nullptr)
        m.recordFrame(w, RecordEntry::kTx, static_cast<uint8_t>(device->devicePort & 0xff), tag,
                      request->opcode, payload, n);
    }
  }
  if (result >= 0) return result;
  // A refused value makes no system call and leaves errno 0.
  bool refused = err == 0;
  if (error) {
    if (refused) {
      *error = why;
    } else if (err == ETIMEDOUT) {
      *error = "the controller line took nothing for " + std::to_string(m.options.writeTimeoutMs) +
               " ms";
    } else {
      *error = "write to the controller line failed: " + errnoText(err);
    }
  }
  // A failed write may have found the line dead: let the loop look now.
  if (!refused) wake();
  return result;
}

bool RobotHost::lineUp() const {
  return impl_->up;
}

bool RobotHost::lineGone() const {
  return impl_->ok && !impl_->up && !impl_->reopens();
}

std::string RobotHost::lineDownReason() const {
  std::lock_guard<std::mutex> g(impl_->reasonLock);
  return impl_->downReason;
}

const HostCounts &RobotHost::counts() const {
  return impl_->counts;
}

PktStats RobotHost::linkStats() const {
  return impl_->stats();
}

}  // namespace roverlink::host
