// The pan-tilt camera and the command-byte link. The library keeps one of
// each per process, started once and alive until the process ends; the
// start functions end the process when the line cannot be set up. So the
// line is opened and set up here first, with the library's own flags and
// speed, and an OSError is raised with the system's text before the library
// is reached; a second client of either kind in one process is refused.
#include <errno.h>
#include <fcntl.h>
#include <pybind11/stl.h>
#include <time.h>
#include <unistd.h>

#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>

#include "beacon.h"
#include "bind.h"
#include "camhead.h"
#include "serial.h"

namespace py = pybind11;

namespace rlpy {
namespace {

constexpr const char *kCameraPath = "/dev/ttyS3";
constexpr const char *kCommandPath = "/dev/ttyS2";

// Opens and sets up path as the library will (openSerialLine: raw, 9600
// baud, claimed), then lets it go again. Raises OSError with errno, the
// system's text and the path.
void checkLine(const std::string &path) {
  char why[256];
  int fd = openSerialLine(path.c_str(), 9600, why, sizeof why);
  if (fd < 0) {
    int err = errno;
    raiseOSError(err != 0 ? err : EIO, path);
  }
  close(fd);
}

// Which client of a kind this process has started, and whether an object
// holds it now.
struct Slot {
  std::mutex lock;
  bool started = false;
  bool held = false;
  bool starting = false;
  std::string path;
};

Slot cameraSlot;
Slot commandSlot;

// Takes the slot for path, or raises. A client that was started and whose
// object was closed can be taken again on the same path (the library keeps
// it running); any other path is refused.
bool takeSlot(Slot &slot, const std::string &path, const char *what) {
  std::lock_guard<std::mutex> hold(slot.lock);
  if (slot.held || slot.starting) {
    throw std::runtime_error(std::string("one ") + what + " per process: one is open on " + slot.path);
  }
  if (slot.started && slot.path != path) {
    throw std::runtime_error(std::string("one ") + what + " per process: it runs on " + slot.path +
                          " until the process ends");
  }
  slot.path = path;
  if (slot.started) {
    slot.held = true;
    return false;
  }
  slot.starting = true;
  return true;
}

void endStart(Slot &slot, bool ok) {
  std::lock_guard<std::mutex> hold(slot.lock);
  slot.starting = false;
  slot.started = slot.started || ok;
  slot.held = ok;
}

void releaseSlot(Slot &slot) {
  std::lock_guard<std::mutex> hold(slot.lock);
  slot.held = false;
}

// Waits until ready() holds or timeout seconds pass, sleeping between looks
// (a few milliseconds: the watchers act at most ten times a second). For
// what the library has no sleeping wait of its own for (the camera at its
// target). Signals are looked at every fifth of a second.
template <typename Ready>
bool waitFor(Ready ready, double timeout) {
  if (timeout < 0) throw py::value_error("timeout: must not be negative");
  struct timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  auto spent = [&start] {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec - start.tv_sec) +
           static_cast<double>(now.tv_nsec - start.tv_nsec) / 1e9;
  };
  for (;;) {
    double pieceEnd = spent() + 0.2;
    {
      py::gil_scoped_release unlocked;
      for (;;) {
        if (ready()) return true;
        double t = spent();
        if (t >= timeout) return false;
        if (t >= pieceEnd) break;
        usleep(5000);
      }
    }
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
  }
}

// Waits with the library's own sleeping wait, in pieces so that a signal
// (Ctrl-C) is seen within a fifth of a second.
bool waitLibrary(int (*wait)(int), double timeout) {
  if (timeout < 0) throw py::value_error("timeout: must not be negative");
  struct timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    double left = timeout - (static_cast<double>(now.tv_sec - start.tv_sec) +
                             static_cast<double>(now.tv_nsec - start.tv_nsec) / 1e9);
    int ms = left <= 0 ? 0 : left > 0.2 ? 200 : static_cast<int>(left * 1000.0 + 0.999);
    int ready;
    {
      py::gil_scoped_release unlocked;
      ready = wait(ms);
    }
    if (ready == 1) return true;
    if (left <= 0.2) return false;
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
  }
}

int16_t angle(long long v, const char *name) {
  if (v < INT16_MIN || v > INT16_MAX) {
    throw py::value_error(std::string(name) + ": " + std::to_string(v) +
                          " is outside -32768 to 32767");
  }
  return static_cast<int16_t>(v);
}

template <typename Start>
void start(Slot &slot, const std::string &path, const char *what, Start startOn) {
  if (!takeSlot(slot, path, what)) return;
  try {
    checkLine(path);
  } catch (...) {
    endStart(slot, false);
    throw;
  }
  {
    py::gil_scoped_release unlocked;
    startOn(path.c_str());
  }
  endStart(slot, true);
}

}  // namespace

void bindPeripherals(py::module_ &m) {
  m.attr("CAMERA_PATH") = kCameraPath;
  m.attr("COMMAND_PATH") = kCommandPath;

  m.def(
      "camera_start",
      [](const std::string &path) { start(cameraSlot, path, "camera", startPTZOn); },
      py::arg("path"));
  m.def("camera_release", [] { releaseSlot(cameraSlot); });
  m.def("camera_ready", [] { return readyPTZ() == 1; });
  m.def("camera_done", [] { return donePTZ() == 1; });
  m.def("camera_home", [] { homePTZ(); });
  m.def(
      "camera_pan_tilt",
      [](long long pan, long long tilt) { setPanTilt(angle(pan, "pan"), angle(tilt, "tilt")); },
      py::arg("pan"), py::arg("tilt"));
  m.def("camera_position", [] {
    int pt[2] = {0, 0};
    getPTZ(pt);
    return std::make_pair(pt[0], pt[1]);
  });
  m.def(
      "camera_wait_ready", [](double timeout) { return waitLibrary(waitPTZ, timeout); },
      py::arg("timeout"));
  m.def(
      "camera_wait_done", [](double timeout) { return waitFor([] { return donePTZ() == 1; }, timeout); },
      py::arg("timeout"));

  m.def(
      "command_start",
      [](const std::string &path) { start(commandSlot, path, "command-byte link", startHBOn); },
      py::arg("path"));
  m.def("command_release", [] { releaseSlot(commandSlot); });
  m.def("command_ready", [] { return readyHB() == 1; });
  m.def(
      "command_set",
      [](int cmd) {
        if (cmd < 0 || cmd > 255) throw py::value_error("command: a byte, 0 to 255");
        setCmd(static_cast<char>(static_cast<unsigned char>(cmd)));
      },
      py::arg("command"));
  m.def(
      "command_wait", [](double timeout) { return waitLibrary(waitHB, timeout); },
      py::arg("timeout"));
}

}  // namespace rlpy
