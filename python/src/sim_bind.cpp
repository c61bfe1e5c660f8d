// The simulators in-process: the base controller, the pan-tilt camera and
// the command-byte device, each on a pseudo-terminal of its own. They run on
// their own C++ threads and never call into Python; every wait releases the
// GIL.
#include <algorithm>
#include <pybind11/chrono.h>
#include <pybind11/stl.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "beaconsim.h"
#include "bind.h"
#include "camsim.h"
#include "robotsim.h"

namespace py = pybind11;

namespace rlpy {
namespace {

// Camera faults by their Python name, in CamFault order.
constexpr std::pair<const char *, sim::CamFault> kCamFaults[] = {
    {"none", sim::CamFault::kNone},           {"error", sim::CamFault::kError},
    {"damaged", sim::CamFault::kDamaged},     {"split", sim::CamFault::kSplit},
    {"garbage", sim::CamFault::kGarbage},     {"late", sim::CamFault::kLate},
    {"very_late", sim::CamFault::kVeryLate},  {"silent", sim::CamFault::kSilent},
    {"truncated", sim::CamFault::kTruncated}, {"late_error", sim::CamFault::kLateError},
};
// This checks the number of entries, not their order. camFaultName and the camera's counts index
// the table by fault value, so a new fault needs its entry at the matching place; two swapped
// entries would still compile and report wrong names.
static_assert(std::size(kCamFaults) == sim::kCamFaultKinds);

// Searches the table for an exact, case-sensitive match. An unknown name, the empty string
// included, raises ValueError, so callers never have to test the result.
sim::CamFault camFault(const std::string &name) {
  for (const auto &[n, f] : kCamFaults) {
    if (name == n) return f;
  }
  std::string known;
  // The separator depends on whether known is still empty, so the list reads "none, error,
  // damaged" with no comma at either end.
  for (const auto &[n, f] : kCamFaults) known += std::string(known.empty() ? "" : ", ") + n;
  throw py::value_error("fault: unknown camera fault '" + name + "' (one of " + known + ")");
}

// The reverse of camFault, by index instead of search: it needs the table in enum order and f to
// be one of the listed faults, as there is no range check.
const char *camFaultName(sim::CamFault f) {
  return kCamFaults[static_cast<int>(f)].first;
}

// Turns Python seconds into the whole milliseconds the waits take. The fraction is cut off, so
// 0.0015 becomes 1 and 0.0005 becomes 0. Large values are capped before the cast, because a double
// beyond int's range has no defined conversion: 3000000 seconds would be 3e9 ms and becomes
// 2000000000.
int timeoutMs(double seconds) {
  if (seconds < 0) throw py::value_error("timeout: must not be negative");
  double ms = seconds * 1000.0;
  return ms > 2e9 ? 2000000000 : static_cast<int>(ms);
}

// Takes an int so that a value out of range is refused by name; a plain cast would wrap it,
// turning 256 into 0 and -1 into 255.
uint8_t byteArg(int v, const char *name) {
  if (v < 0 || v > 255) throw py::value_error(std::string(name) + ": must be 0 to 255");
  return static_cast<uint8_t>(v);
}

// Simulators throw std::runtime_error when a pseudo-terminal cannot be made:
// that is the system refusing a resource, an OSError for Python.
template <typename T, typename... Args>
std::unique_ptr<T> makeSim(Args &&...args) {
  try {
    // pybind11's value_error is itself a std::runtime_error, so one thrown in here would come out
    // as OSError. The callers therefore check their arguments before calling makeSim.
    return std::make_unique<T>(std::forward<Args>(args)...);
  } catch (const std::runtime_error &e) {
    // Needs the GIL, which the constructors hold. Only the text is set, so the Python exception
    // has no errno.
    PyErr_SetString(PyExc_OSError, e.what());
    throw py::error_already_set();
  }
}

// The payload is copied with its explicit length, so zero bytes inside it survive.
py::tuple frameTuple(const sim::Frame &f) {
  return py::make_tuple(f.address, f.tag, f.opcode,
                        py::bytes(reinterpret_cast<const char *>(f.payload.data()),
                                  f.payload.size()));
}

void bindController(py::module_ &m) {
  py::class_<sim::RobotSim>(m, "_Controller")
      .def(py::init([](const std::vector<int32_t> &ports) {
             // one port number per device, in RlDevice order
             if (ports.size() != RL_DEVICE_COUNT)
               throw py::value_error("ports: one port number per device");
             sim::Ports p;
             // std::copy has no bound of its own; the size check above is what keeps it inside
             // p.port.
             std::copy(ports.begin(), ports.end(), p.port);
             return makeSim<sim::RobotSim>(p);
           }),
           py::arg("ports"))
      .def_property_readonly("path", &sim::RobotSim::slavePath)
      .def("send_system_report", &sim::RobotSim::sendSystemReport, py::arg("tag") = 0)
      .def("send_sonar_report", &sim::RobotSim::sendSonarReport, py::arg("tag") = 0)
      .def("send_dio_report", &sim::RobotSim::sendDioReport, py::arg("tag") = 0)
      .def("send_dio_update_report", &sim::RobotSim::sendDioUpdateReport, py::arg("tag") = 0)
      .def("set_report_every", &sim::RobotSim::setReportEvery, py::arg("n"))
      .def(
          "send_frame",
          [](sim::RobotSim &s, int address, int tag, int opcode, const py::bytes &payload) {
            std::string p = payload;
            if (p.size() > PKT_MAX_PAYLOAD) throw py::value_error("payload: at most 255 bytes");
            sim::Frame f;
            f.address = byteArg(address, "address");
            f.tag = byteArg(tag, "tag");
            f.opcode = byteArg(opcode, "opcode");
            f.payload.assign(p.begin(), p.end());
            // Reached only once the payload size and all three bytes have passed their checks, so
            // a bad argument raises with nothing sent.
            s.sendFrame(f);
          },
          py::arg("address"), py::arg("tag"), py::arg("opcode"), py::arg("payload") = py::bytes())
      .def(
          "send_raw",
          [](sim::RobotSim &s, const py::bytes &bytes) {
            std::string b = bytes;
            s.sendRaw(std::vector<uint8_t>(b.begin(), b.end()));
          },
          py::arg("data"))
      .def("corrupt_next", &sim::RobotSim::corruptNext, py::arg("n") = 1)
      .def("drop_next", &sim::RobotSim::dropNext, py::arg("n") = 1)
      .def(
          "set_noise",
          [](sim::RobotSim &s, double damage, double dropShare, double garbage, double raw,
             double split, uint64_t seed) {
            for (double v : {damage, dropShare, garbage, raw, split}) {
              // Written as a negated range so that NaN is refused too: every comparison with NaN
              // is false, and v < 0 || v > 1 would let it through.
              if (!(v >= 0 && v <= 1)) throw py::value_error("noise: chances are 0 to 1");
            }
            sim::Noise n;
            n.damage = damage;
            n.dropShare = dropShare;
            n.garbage = garbage;
            n.raw = raw;
            n.split = split;
            n.seed = seed;
            // The whole setting is handed over each time. An argument left out takes its default
            // rather than its earlier value: set_noise(damage=0.1) after set_noise(garbage=0.2)
            // passes garbage as 0.
            s.setNoise(n);
          },
          py::arg("damage") = 0.0, py::arg("drop_share") = 0.5, py::arg("garbage") = 0.0,
          py::arg("raw") = 0.0, py::arg("split") = 0.0, py::arg("seed") = 1)
      .def("set_lcd_text", &sim::RobotSim::setLcdText, py::arg("text"))
      .def("requests",
           [](const sim::RobotSim &s) {
             py::list out;
             for (const sim::Frame &f : s.requests()) out.append(frameTuple(f));
             return out;
           })
      .def("set_record_requests", &sim::RobotSim::setRecordRequests, py::arg("on"))
      .def(
          "wait_requests",
          [](const sim::RobotSim &s, uint64_t n, double timeout) {
            // Done before the GIL is let go, so the wait works on plain C++ values only. The GIL
            // is held again when the lambda returns and its result is turned into a Python object.
            int ms = timeoutMs(timeout);
            py::gil_scoped_release unlocked;
            return s.waitRequests(n, ms);
          },
          py::arg("n"), py::arg("timeout"))
      .def(
          "wait_flushed",
          [](const sim::RobotSim &s, double timeout) {
            int ms = timeoutMs(timeout);
            py::gil_scoped_release unlocked;
            return s.waitFlushed(ms);
          },
          py::arg("timeout"))
      .def("counts", [](const sim::RobotSim &s) {
        // One call fills c, and all the entries below come from that copy.
        sim::SimCounts c = s.counts();
        py::dict d;
        d["frames_sent"] = c.framesSent;
        d["frames_touched"] = c.framesTouched;
        d["frames_dropped"] = c.framesDropped;
        d["frames_corrupted"] = c.framesCorrupted;
        d["raw_bytes"] = c.rawBytes;
        d["requests"] = c.requests;
        return d;
      });
  // A function of the module, not a method: it needs no simulator and opens no pseudo-terminal.
  m.def(
      "encode_frame",
      [](int address, int tag, int opcode, const py::bytes &payload, int checksumFlip) {
        std::string p = payload;
        if (p.size() > PKT_MAX_PAYLOAD) throw py::value_error("payload: at most 255 bytes");
        sim::Frame f;
        f.address = byteArg(address, "address");
        f.tag = byteArg(tag, "tag");
        f.opcode = byteArg(opcode, "opcode");
        f.payload.assign(p.begin(), p.end());
        std::vector<uint8_t> line = sim::encodeFrame(f, byteArg(checksumFlip, "checksum_flip"));
        return py::bytes(reinterpret_cast<const char *>(line.data()), line.size());
      },
      py::arg("address"), py::arg("tag"), py::arg("opcode"), py::arg("payload") = py::bytes(),
      py::arg("checksum_flip") = 0,
      "The line bytes of one controller frame, as the simulated controller sends it.");
}

void bindCamera(py::module_ &m) {
  py::class_<sim::CamSim>(m, "_Camera")
      .def(py::init([](double speed) {
             // The negated test refuses NaN along with zero and negative speeds.
             if (!(speed > 0)) throw py::value_error("speed: must be above 0");
             return makeSim<sim::CamSim>(speed);
           }),
           py::arg("speed") = 400.0)
      .def_property_readonly("path", &sim::CamSim::slavePath)
      .def("set_fault", [](sim::CamSim &c, const std::string &f) { c.setFault(camFault(f)); })
      .def("queue_faults",
           [](sim::CamSim &c, const std::vector<std::string> &names) {
             std::vector<sim::CamFault> faults;
             for (const std::string &n : names) faults.push_back(camFault(n));
             // All names are looked up first, so one unknown name in the middle of the list raises
             // with none of them queued.
             c.queueFaults(faults);
           })
      .def("queue_faults_for",
           [](sim::CamSim &c, int code, const std::vector<std::string> &names) {
             std::vector<sim::CamFault> faults;
             for (const std::string &n : names) faults.push_back(camFault(n));
             // byteArg runs while the arguments are evaluated, so a bad code also raises before
             // the queue is touched.
             c.queueFaultsFor(byteArg(code, "code"), faults);
           })
      .def("set_random_faults", &sim::CamSim::setRandomFaults, py::arg("on"),
           py::arg("seed") = 1)
      .def("set_late_ms", &sim::CamSim::setLateMs)
      .def("set_position", &sim::CamSim::setPosition)
      .def("position", &sim::CamSim::position)
      .def("target", &sim::CamSim::target)
      .def("frames",
           [](const sim::CamSim &c) {
             py::list out;
             for (const sim::CamFrame &f : c.frames()) {
               out.append(py::make_tuple(
                   py::bytes(reinterpret_cast<const char *>(f.bytes.data()), f.bytes.size()),
                   camFaultName(f.fault)));
             }
             return out;
           })
      .def(
          "wait_frames",
          [](const sim::CamSim &c, size_t n, double timeout) {
            // A negative n never gets this far: pybind11 refuses it for size_t with a TypeError.
            int ms = timeoutMs(timeout);
            py::gil_scoped_release unlocked;
            return c.waitForFrames(n, ms);
          },
          py::arg("n"), py::arg("timeout"))
      .def("reported", &sim::CamSim::reported)
      .def("counts", [](const sim::CamSim &c) {
        sim::CamCounts k = c.counts();
        py::dict d;
        d["frames"] = k.frames;
        d["queries"] = k.queries;
        d["resends"] = k.resends;
        d["positions"] = k.positions;
        d["errors"] = k.errors;
        py::dict faults;
        // The same i picks the name and the count, which again relies on table order. Every fault
        // gets an entry, "none" and those with a zero count included.
        for (int i = 0; i < sim::kCamFaultKinds; ++i) faults[kCamFaults[i].first] = k.faults[i];
        d["faults"] = faults;
        return d;
      });
  // Built from the table camFault searches, so Python lists exactly the names set_fault accepts.
  // The tuple keeps callers from altering it.
  py::list names;
  for (const auto &[n, f] : kCamFaults) names.append(n);
  m.attr("CAMERA_FAULTS") = py::tuple(names);
}

void bindCommandDevice(py::module_ &m) {
  py::class_<sim::BeaconRecorder>(m, "_CommandDevice")
      .def(py::init([] { return makeSim<sim::BeaconRecorder>(); }))
      .def_property_readonly("path", &sim::BeaconRecorder::slavePath)
      .def("bytes",
           [](const sim::BeaconRecorder &r) {
             std::string b = r.bytes();
             // Returned as a plain std::string, the data would be decoded as UTF-8 into a str and
             // fail on bytes that are not valid text.
             return py::bytes(b);
           })
      .def(
          "wait_bytes",
          [](const sim::BeaconRecorder &r, size_t n, double timeout) {
            int ms = timeoutMs(timeout);
            py::gil_scoped_release unlocked;
            return r.waitForBytes(n, std::chrono::milliseconds(ms));
          },
          py::arg("n"), py::arg("timeout"));
}

}  // namespace

// To be called once per module, with the GIL held: pybind11 throws when a class name is registered
// in the same module again.
void bindSim(py::module_ &m) {
  bindController(m);
  bindCamera(m);
  bindCommandDevice(m);
}

}  // namespace rlpy
