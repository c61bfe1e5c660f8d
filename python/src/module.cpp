// The extension module roverlink._native. The Python modules of the package
// build the public classes on it; users import roverlink, not this.
#include <errno.h>
#include <string.h>

#include "bind.h"
#include "events.h"

namespace py = pybind11;

namespace rlpy {

void raiseOSError(int err, const std::string &path) {
  errno = err;
  PyErr_SetFromErrnoWithFilename(PyExc_OSError, path.c_str());
  throw py::error_already_set();
}

void raiseOSErrorText(int err, const std::string &text, const std::string &path) {
  py::object exc = py::reinterpret_borrow<py::object>(PyExc_OSError)(err, text, path);
  PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exc.ptr())), exc.ptr());
  throw py::error_already_set();
}

}  // namespace rlpy

PYBIND11_MODULE(_native, m) {
  m.doc() = "Native core of the roverlink package (use the roverlink module itself).";
  rlpy::bindEvents(m);
  rlpy::bindDescription(m);
  rlpy::bindReadout(m);
  rlpy::bindPeripherals(m);
  rlpy::bindRobot(m);
  rlpy::bindRecording(m);
  py::module_ sim = m.def_submodule("sim", "Simulated hardware on pseudo-terminals.");
  rlpy::bindSim(sim);
}
