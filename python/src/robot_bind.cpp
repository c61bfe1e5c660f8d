// The controller line from Python: one roverlink::host::RobotHost (the recovering read
// loop and dispatch) per Robot. While the host waits and reads, the GIL is
// released and its hooks only gather what arrived into a batch of plain C++
// records; the events are made from the batch once the GIL is held again.
// One thread pumps at a time; send() may run on any thread meanwhile.
#include "bind.h"

#ifdef ROVERLINK_PY_HAVE_HOST
#include <algorithm>
#include <errno.h>
#include <fcntl.h>
#include <pybind11/stl.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "bind.h"
#include "events.h"
#include "robot_host.h"
#include "serial.h"

namespace py = pybind11;

namespace rlpy {
namespace {

enum class ItemKind : uint8_t { kMessage, kRaw, kRefused, kUnknown, kUndecoded, kQuiet, kLost, kBack };

// One thing the read loop saw. Readings, texts, payloads and reasons live in
// the batch's arenas, at offset.
struct Item {
  ItemKind kind;
  uint8_t tag = 0;
  uint8_t opcode = 0;
  uint8_t address = 0;
  uint8_t byte = 0;
  uint8_t textLength = 0;
  int device = 0;
  PktRefusal refusal = PKT_REFUSED_NONE;
  const RlMessageInfo *info = nullptr;
  int64_t value[RL_MAX_FIELDS] = {};
  int32_t readingCount = 0;
  size_t offset = 0;  // into bytes (ids, text, payload, reason) and, for readings, values
  size_t length = 0;
  double seconds = 0;
};

struct Batch {
  std::vector<Item> items;
  std::vector<uint8_t> bytes;
  std::vector<uint16_t> values;

  void clear() {
    items.clear();
    bytes.clear();
    values.clear();
  }
  size_t addBytes(const void *p, size_t n) {
    size_t at = bytes.size();
    const auto *b = static_cast<const uint8_t *>(p);
    bytes.insert(bytes.end(), b, b + n);
    return at;
  }
};

double now() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

const char *deviceName(int device) {
  const RlDeviceInfo *info = rlDeviceInfo(static_cast<RlDevice>(device));
  return info != nullptr ? info->name : "?";
}

// Opens and sets up path as the host will (raw, the speed, claimed) and
// lets it go again, so that a line that cannot be opened raises OSError with
// errno, the system's text and the path.
void checkLine(const std::string &path, int baud) {
  char why[256];
  int fd = openSerialLine(path.c_str(), baud, why, sizeof why);
  if (fd < 0) {
    int err = errno;
    raiseOSError(err != 0 ? err : EIO, path);
  }
  close(fd);
}

// "bytesRead" -> "bytes_read", as the package names the description's words.
std::string snakeCase(const char *name) {
  std::string out;
  for (const char *c = name; *c != '\0'; ++c) {
    if (*c >= 'A' && *c <= 'Z') {
      out += '_';
      out += static_cast<char>(*c - 'A' + 'a');
    } else {
      out += *c;
    }
  }
  return out;
}

roverlink::host::DevicePorts portsFrom(const std::vector<int32_t> &p) {
  if (p.size() != RL_DEVICE_COUNT) throw py::value_error("ports: five port numbers");
  roverlink::host::DevicePorts ports;
  std::copy(p.begin(), p.end(), ports.port);
  return ports;
}

class PyRobot {
 public:
  PyRobot(std::unique_ptr<roverlink::host::RobotHost> h, bool recover)
      : host_(std::move(h)), recover_(recover) {
    install();
  }
  ~PyRobot() { close(); }
  PyRobot(const PyRobot &) = delete;
  PyRobot &operator=(const PyRobot &) = delete;

  static std::unique_ptr<PyRobot> open(const std::string &path, int baud,
                                       const std::vector<int32_t> &ports, bool recover,
                                       int writeTimeoutMs, double quietAfter) {
    checkLine(path, baud);
    roverlink::host::LineOptions o;
    o.path = path;
    o.baud = baud;
    o.recover = recover;
    o.writeTimeoutMs = writeTimeoutMs;
    o.quietAfter = quietAfter;
    roverlink::host::DevicePorts p = portsFrom(ports);
    std::string error;
    std::unique_ptr<roverlink::host::RobotHost> h;
    {
      py::gil_scoped_release unlocked;
      h = roverlink::host::RobotHost::open(o, p, &error);
    }
    if (!h) {
      raiseOSErrorText(EIO, error, path);
    }
    return std::make_unique<PyRobot>(std::move(h), recover);
  }

  static std::unique_ptr<PyRobot> fromFd(int fd, const std::vector<int32_t> &ports,
                                         int writeTimeoutMs, double quietAfter) {
    roverlink::host::DevicePorts p = portsFrom(ports);
    int own = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (own < 0) {
      int err = errno;
      raiseOSError(err, "descriptor " + std::to_string(fd));
    }
    int flags = fcntl(own, F_GETFL);
    if (flags >= 0) fcntl(own, F_SETFL, flags | O_NONBLOCK);
    auto h = std::make_unique<roverlink::host::RobotHost>(own, p);
    if (!h->ok()) throw std::bad_alloc();
    if (writeTimeoutMs >= 0) pktSetWriteTimeout(h->robot()->pktPort, writeTimeoutMs);
    h->setQuietAfter(quietAfter);
    return std::make_unique<PyRobot>(std::move(h), false);
  }

  // Events that arrive within timeout seconds (none: wait until some do);
  // returns as soon as a batch is in. Signals are looked at between waits.
  py::list poll(py::object timeoutArg) {
    bool forever = timeoutArg.is_none();
    double timeout = forever ? 0 : timeoutArg.cast<double>();
    if (timeout < 0) throw py::value_error("timeout: must not be negative");
    double deadline = now() + timeout;
    // Each thread keeps the capacity of its batches from one poll to the next.
    thread_local Batch got;
    got.clear();
    bool lost = false;
    for (;;) {
      int rc = 0;
      {
        py::gil_scoped_release unlocked;
        std::lock_guard<std::mutex> pumping(pumpLock_);
        std::shared_ptr<roverlink::host::RobotHost> h = current();
        if (!h) break;
        double left = forever ? 0.1 : deadline - now();
        int ms = left <= 0 ? 0 : left > 0.1 ? 100 : static_cast<int>(left * 1000.0 + 0.999);
        // The pump fills this thread's batch, whose capacity is kept from one
        // poll (and one Robot) to the next; batch_ is left empty.
        // A line gone for good raises at once; the pump would wait its
        // time first, as it does for loops that go on past a -1.
        if (batch_.items.empty()) std::swap(got, batch_);
        rc = h->lineGone() ? -1 : h->pump(ms);
        std::swap(got, batch_);
      }
      if (rc < 0) lost = true;
      if (!got.items.empty() || lost) break;
      if (!forever && now() >= deadline) break;
      if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    }
    if (closed_) throw py::value_error("Robot is closed");
    if (lost && got.items.empty()) {
      PyErr_SetString(PyExc_ConnectionError, ("controller line lost: " + lineDownReason()).c_str());
      throw py::error_already_set();
    }
    return convert(got);
  }

  int send(int device, int request, int tag, const std::vector<std::pair<std::string, int64_t>> &values) {
    const RlDeviceInfo *dev = rlDeviceInfo(static_cast<RlDevice>(device));
    if (dev == nullptr || request < 0 || request >= dev->requestCount) {
      throw py::value_error("request: no such request");
    }
    if (tag < 0 || tag > 255) throw py::value_error("tag: " + std::to_string(tag) + " is outside 0 to 255");
    const RlMessageInfo *info = &dev->requests[request];
    std::vector<RlNamedValue> named;
    for (const auto &[name, value] : values) named.push_back({name.c_str(), value});
    uint8_t payload[256];
    char err[256];
    // Values are refused here, before anything can reach the line.
    if (rlEncodeRequest(info, named.data(), static_cast<int>(named.size()), payload, err, sizeof err) < 0) {
      throw py::value_error(err);
    }
    std::string error;
    int rc;
    {
      py::gil_scoped_release unlocked;
      std::shared_ptr<roverlink::host::RobotHost> h = current();
      if (!h) {
        rc = -2;
      } else {
        rc = h->send(info, static_cast<uint8_t>(tag), named.data(), static_cast<int>(named.size()),
                     &error);
      }
    }
    if (rc == -2) throw py::value_error("Robot is closed");
    if (rc < 0) {
      PyErr_SetString(PyExc_ConnectionError, error.c_str());
      throw py::error_already_set();
    }
    return rc;
  }

  void close() {
    closed_ = true;
    std::shared_ptr<roverlink::host::RobotHost> h = current();
    if (!h) return;
    h->wake();
    h.reset();
    py::gil_scoped_release unlocked;
    std::lock_guard<std::mutex> pumping(pumpLock_);  // a pump in progress ends first
    std::shared_ptr<roverlink::host::RobotHost> last;
    {
      std::lock_guard<std::mutex> hold(stateLock_);
      last = std::move(host_);
    }
    // The last holder (this thread, or a send still under way) closes the line.
  }

  bool closed() const { return closed_; }

  void wake() {
    std::shared_ptr<roverlink::host::RobotHost> h = current();
    if (h) h->wake();
  }

  // The line's state is the pumping thread's: read between pumps.
  bool lineUp() {
    std::shared_ptr<roverlink::host::RobotHost> h = need();
    py::gil_scoped_release unlocked;
    std::lock_guard<std::mutex> pumping(pumpLock_);
    return h->lineUp();
  }
  std::string lineDownReason() {
    std::shared_ptr<roverlink::host::RobotHost> h = current();
    if (!h) return "closed";
    py::gil_scoped_release unlocked;
    std::lock_guard<std::mutex> pumping(pumpLock_);
    return h->lineDownReason();
  }
  bool recover() const { return recover_; }

  py::dict counts() {
    std::shared_ptr<roverlink::host::RobotHost> h = need();
    roverlink::host::HostCounts c;
    {
      // the pumping thread updates them; read them between pumps
      py::gil_scoped_release unlocked;
      std::lock_guard<std::mutex> pumping(pumpLock_);
      c = h->counts();
    }
    py::dict d;
    d["packets"] = c.packets;
    d["raw_bytes"] = c.rawBytes;
    d["refused"] = c.refused;
    d["unknown_address"] = c.unknownAddress;
    d["silences"] = c.silences;
    d["lines_lost"] = c.linesLost;
    d["reconnects"] = c.reconnects;
    py::dict per;
    for (int i = 0; i < RL_DEVICE_COUNT; ++i) per[deviceName(i)] = c.perDevice[static_cast<size_t>(i)];
    d["per_device"] = per;
    return d;
  }

  py::dict linkStats() {
    std::shared_ptr<roverlink::host::RobotHost> h = need();
    PktStats s = h->linkStats();
    py::dict d;
    int counters = 0;
    const PktCounterInfo *counter = pktCounters(&counters);
    for (int i = 0; i < counters; ++i)
      d[snakeCase(counter[i].name).c_str()] = pktCounterValue(&s, &counter[i]);
    return d;
  }

  std::vector<int32_t> ports() {
    std::shared_ptr<roverlink::host::RobotHost> h = need();
    const roverlink::host::DevicePorts &p = h->ports();
    return {std::begin(p.port), std::end(p.port)};
  }

 private:
  std::shared_ptr<roverlink::host::RobotHost> current() {
    std::lock_guard<std::mutex> hold(stateLock_);
    return host_;
  }
  std::shared_ptr<roverlink::host::RobotHost> need() {
    std::shared_ptr<roverlink::host::RobotHost> h = current();
    if (!h) throw py::value_error("Robot is closed");
    return h;
  }

  // The hooks run on the pumping thread, inside pump(), without the GIL.
  void install() {
    roverlink::host::HostHooks &k = host_->hooks();
    k.onMessage = [this](const RlMessage &m, const roverlink::host::Packet &) {
      Item it{ItemKind::kMessage};
      it.info = m.info;
      it.tag = m.tag;
      for (int i = 0; i < m.info->fieldCount && i < RL_MAX_FIELDS; ++i) it.value[i] = m.value[i];
      if (m.readingCount > 0) {
        it.readingCount = m.readingCount;
        it.offset = batch_.addBytes(m.readingIds, static_cast<size_t>(m.readingCount));
        size_t at = batch_.values.size();
        batch_.values.insert(batch_.values.end(), m.readingValues, m.readingValues + m.readingCount);
        it.length = at;
      } else if (m.textLength > 0) {
        it.textLength = m.textLength;
        it.offset = batch_.addBytes(m.text, m.textLength);
      }
      batch_.items.push_back(it);
    };
    k.onUndecoded = [this](RlDevice device, const roverlink::host::Packet &p) {
      Item it{ItemKind::kUndecoded};
      it.device = static_cast<int>(device);
      it.tag = p.tag;
      it.opcode = p.opcode;
      it.address = p.address;
      it.offset = batch_.addBytes(p.payload, static_cast<size_t>(p.length));
      it.length = static_cast<size_t>(p.length);
      batch_.items.push_back(it);
    };
    k.onUnknown = [this](const roverlink::host::Packet &p) {
      Item it{ItemKind::kUnknown};
      it.tag = p.tag;
      it.opcode = p.opcode;
      it.address = p.address;
      it.offset = batch_.addBytes(p.payload, static_cast<size_t>(p.length));
      it.length = static_cast<size_t>(p.length);
      batch_.items.push_back(it);
    };
    k.onRaw = [this](uint8_t b) {
      Item it{ItemKind::kRaw};
      it.byte = b;
      batch_.items.push_back(it);
    };
    k.onRefused = [this](PktRefusal r) {
      Item it{ItemKind::kRefused};
      it.refusal = r;
      batch_.items.push_back(it);
    };
    k.onQuiet = [this](double s) {
      Item it{ItemKind::kQuiet};
      it.seconds = s;
      batch_.items.push_back(it);
    };
    k.onLineLost = [this](const std::string &reason) {
      Item it{ItemKind::kLost};
      it.offset = batch_.addBytes(reason.data(), reason.size());
      it.length = reason.size();
      batch_.items.push_back(it);
    };
    k.onLineBack = [this](double s) {
      Item it{ItemKind::kBack};
      it.seconds = s;
      batch_.items.push_back(it);
    };
  }

  py::list convert(const Batch &b) {
    py::list out(b.items.size());
    size_t i = 0;
    for (const Item &it : b.items) {
      py::object ev;
      const uint8_t *extra = b.bytes.data() + it.offset;
      switch (it.kind) {
        case ItemKind::kMessage: {
          MessageView v{it.info, it.tag, it.value, it.readingCount,
                        it.readingCount > 0 ? extra : nullptr,
                        it.readingCount > 0 ? b.values.data() + it.length : nullptr,
                        reinterpret_cast<const char *>(extra), it.textLength};
          ev = makeEvent(v);
          break;
        }
        case ItemKind::kUndecoded: {
          int64_t ints[2] = {it.device, it.opcode};
          ev = makeLinkEvent(LinkKind::kUndecoded, it.tag, ints, 2, 0, extra, it.length);
          break;
        }
        case ItemKind::kUnknown: {
          int64_t ints[2] = {it.address, it.opcode};
          ev = makeLinkEvent(LinkKind::kUnknown, it.tag, ints, 2, 0, extra, it.length);
          break;
        }
        case ItemKind::kRaw: {
          int64_t ints[1] = {it.byte};
          ev = makeLinkEvent(LinkKind::kRaw, -1, ints, 1, 0, nullptr, 0);
          break;
        }
        case ItemKind::kRefused: {
          int64_t ints[1] = {static_cast<int64_t>(it.refusal)};
          ev = makeLinkEvent(LinkKind::kRefused, -1, ints, 1, 0, nullptr, 0);
          break;
        }
        case ItemKind::kQuiet:
          ev = makeLinkEvent(LinkKind::kQuiet, -1, nullptr, 0, it.seconds, nullptr, 0);
          break;
        case ItemKind::kLost:
          ev = makeLinkEvent(LinkKind::kLost, -1, nullptr, 0, 0, extra, it.length);
          break;
        case ItemKind::kBack:
          ev = makeLinkEvent(LinkKind::kBack, -1, nullptr, 0, it.seconds, nullptr, 0);
          break;
      }
      PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i++), ev.release().ptr());
    }
    return out;
  }

  std::mutex stateLock_;  // guards host_
  std::shared_ptr<roverlink::host::RobotHost> host_;
  std::mutex pumpLock_;   // one pump at a time; batch_ belongs to the pumping thread
  Batch batch_;
  std::atomic<bool> closed_{false};
  bool recover_;
};

}  // namespace

void bindRobot(py::module_ &m) {
  py::class_<PyRobot>(m, "_Robot")
      .def(py::init(&PyRobot::open), py::arg("path"), py::arg("baud"), py::arg("ports"),
           py::arg("recover"), py::arg("write_timeout_ms"), py::arg("quiet_after"))
      .def_static("from_fd", &PyRobot::fromFd, py::arg("fd"), py::arg("ports"),
                  py::arg("write_timeout_ms"), py::arg("quiet_after"))
      .def("poll", &PyRobot::poll, py::arg("timeout"))
      .def("send", &PyRobot::send, py::arg("device"), py::arg("request"), py::arg("tag"),
           py::arg("values"))
      .def("close", &PyRobot::close)
      .def("wake", &PyRobot::wake)
      .def_property_readonly("closed", &PyRobot::closed)
      .def_property_readonly("recover", &PyRobot::recover)
      .def("line_up", &PyRobot::lineUp)
      .def("line_down_reason", &PyRobot::lineDownReason)
      .def("counts", &PyRobot::counts)
      .def("link_stats", &PyRobot::linkStats)
      .def("ports", &PyRobot::ports);

}

}  // namespace rlpy

#else
namespace rlpy {
void bindRobot(pybind11::module_ &) {}
}  // namespace rlpy
#endif
