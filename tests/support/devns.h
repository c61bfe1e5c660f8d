// Child processes for tests: a function or a program run in a forked child,
// with its standard output, standard error and exit status captured. The
// child can be put in a private mount namespace in which fixed device paths
// (such as /dev/ttyS2) are pseudo-terminal slaves, or are absent, so that
// programs with built-in device paths run without changing anything on the
// machine. Mount namespaces need privilege; tests skip with the reason where
// they are not permitted.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace testsupport {

// One path as the child sees it: `source` (for instance a pseudo-terminal's
// slave) appears at `path`, or, with an empty source, `path` does not exist.
struct DevPath {
  std::string path;
  std::string source;
};

// What the child is given besides its body: a private mount namespace with
// these device paths when `privateMounts` is set.
struct Isolation {
  bool privateMounts = false;
  std::vector<DevPath> devices;
  bool newSession = false;  // the child leads a session of its own (setsid), as a service does
};

// How a child ended and what it wrote.
struct ChildResult {
  std::string setupError;  // non-empty when the child could not be prepared
  bool exited = false;     // ended through exit or _exit
  int status = -1;         // exit status when exited
  int signal = 0;          // the signal that ended it, or 0
  bool timedOut = false;   // killed at the deadline of wait()
  std::string out;
  std::string err;

  // A summary for assertion messages: how it ended and both outputs in
  // hexadecimal.
  std::string describe() const;
};

// A running child. Owns it: a child still running when this is destroyed is
// killed and reaped.
class Child {
 public:
  // Forks. The child prepares `iso`, then runs body and ends with status 1
  // when a test assertion failed inside it (or body threw), else 0. Fork
  // from a parent without threads when body starts threads: the thread
  // sanitizer refuses new threads after a multi-threaded fork.
  static Child run(std::function<void()> body, const Isolation &iso = {});
  // Forks. The child prepares `iso` and executes argv[0] with argv.
  static Child exec(const std::vector<std::string> &argv, const Isolation &iso = {});

  Child(Child &&other) noexcept;
  Child &operator=(Child &&) = delete;
  Child(const Child &) = delete;
  ~Child();

  // Waits for the child to end, at most `timeout` (then kills it), and
  // returns its result. Call once.
  ChildResult wait(std::chrono::milliseconds timeout);

  // The child's process id (-1 when it could not be started); for signals.
  pid_t pid() const { return pid_; }
  // What the child has written to standard output or standard error so
  // far, while it runs.
  std::string outSoFar() const;
  std::string errSoFar() const;
  // Waits until the child's standard error (or output) holds `text`, at
  // most `timeout`; true when it does.
  bool waitForErr(const std::string &text, std::chrono::milliseconds timeout) const;
  bool waitForOut(const std::string &text, std::chrono::milliseconds timeout) const;

 private:
  Child() = default;
  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  std::string setupError_;
};

// Starts body (or argv) in a child and waits for it.
ChildResult runChild(std::function<void()> body, std::chrono::milliseconds timeout,
                     const Isolation &iso = {});

// In a child running in a private mount namespace: makes `path` show
// `source` from now on (replacing what was bound there), or, with an empty
// source, removes it. Returns "" or what failed.
std::string rebind(const std::string &path, const std::string &source);

// Empty when private mount namespaces can be made here; else why not
// (checked once, in a child).
std::string namespaceUnavailable();

}  // namespace testsupport

// Skips the current test where mount namespaces are not permitted.
#define SKIP_UNLESS_NAMESPACES()                                             \
  do {                                                                       \
    std::string why_ = ::testsupport::namespaceUnavailable();                \
    if (!why_.empty()) GTEST_SKIP() << "namespaces not permitted: " << why_; \
  } while (0)
