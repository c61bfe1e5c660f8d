// An object a child process keeps until it ends. A simulated device made in
// a child's body must not close its line while the library's watcher still
// runs: the watcher would find the line hung up and say so on its way out,
// and the child's standard error would no longer be what the test compares.
#pragma once

#include <utility>

namespace testsupport {

// Made on the heap and never destroyed: the child ends with _exit.
template <typename T, typename... Args>
T &keptUntilExit(Args &&...args) {
  return *new T(std::forward<Args>(args)...);
}

}  // namespace testsupport
