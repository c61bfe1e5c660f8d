// Upper time bounds of behaviour tests, stretched when the tests run under a
// slow instrumenting tool: the memcheck run sets ROVERLINK_TEST_TIME_SCALE,
// because under valgrind a caller spinning on the camera's lock can take
// many times longer than on the bare machine.
#pragma once

#include <stdlib.h>

namespace testsupport {

inline double timeScale() {
  const char *s = getenv("ROVERLINK_TEST_TIME_SCALE");
  double v = s != nullptr ? atof(s) : 1.0;
  return v >= 1.0 ? v : 1.0;
}

// A deadline of ms milliseconds, stretched by timeScale().
inline int scaledMs(int ms) {
  return static_cast<int>(ms * timeScale());
}

}  // namespace testsupport
