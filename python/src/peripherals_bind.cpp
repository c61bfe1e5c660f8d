// The pan-tilt camera and the command-byte link. The library keeps one of
// each per process, started once and alive until the process ends; the
// start functions end the process when the line cannot be set up. So the
// line is opened and set up here first, with the library's own flags and
// speed, and an OSError is raised with the system's text before the library
// is reached; a second client of either kind in one process is refused.
#include <errno.h>
#include <fcntl.h>
#include <pybind11/stl.h>
#include <termios.h>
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

// Opens path as the library will (read-write, non-blocking, raw) and sets
// 9600 baud, then closes it again. Raises OSError naming the path.
void checkLine(const std::string &path) {
  int fd = openRaw(path.c_str(), O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    raiseOSError(err, path);
  }
  struct termios t;
  int rc = tcgetattr(fd, &t);
  if (rc == 0) rc = cfsetospeed(&t, B9600);
  if (rc == 0) rc = cfsetispeed(&t, B9600);
  if (rc == 0) rc = tcsetattr(fd, TCSANOW, &t);
  int err = errno;
  close(fd);
  if (rc != 0) raiseOSError(err, path);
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
// (a few milliseconds: the watchers act at most ten times a second).
template <typename Ready>
bool waitFor(Ready ready, double timeout) {
  if (timeout < 0) throw py::value_error("timeout: must not be negative");
  py::gil_scoped_release unlocked;
  struct timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    if (ready()) return true;
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    double spent = static_cast<double>(now.tv_sec - start.tv_sec) +
                   static_cast<double>(now.tv_nsec - start.tv_nsec) / 1e9;
    if (spent >= timeout) return false;
    usleep(5000);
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
      "camera_wait_ready", [](double timeout) { return waitFor([] { return readyPTZ() == 1; }, timeout); },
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
      "command_wait", [](double timeout) { return waitFor([] { return readyHB() == 1; }, timeout); },
      py::arg("timeout"));
}

}  // namespace rlpy
