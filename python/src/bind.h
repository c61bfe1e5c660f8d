// The parts of the extension module, one binder per file.
#pragma once

#include <pybind11/pybind11.h>

namespace rlpy {

void bindSim(pybind11::module_ &m);
void bindReadout(pybind11::module_ &m);
void bindPeripherals(pybind11::module_ &m);
void bindDescription(pybind11::module_ &m);
void bindRobot(pybind11::module_ &m);
void bindRecording(pybind11::module_ &m);

// Raises OSError(errno, strerror(errno), path) from the current errno.
[[noreturn]] void raiseOSError(int err, const std::string &path);
// Raises OSError(err, text, path), of the subclass err maps to.
[[noreturn]] void raiseOSErrorText(int err, const std::string &text, const std::string &path);

}  // namespace rlpy
