#include "devns.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <linux/close_range.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <map>
#include <utility>

#include "capture.h"

namespace testsupport {

namespace {

// One mount-namespace step, with every string prepared before the fork so
// that the child only makes system calls.
struct Step {
  enum Kind { kTmpfs, kDirBind, kFileBind, kSymlink } kind;
  std::string target;
  std::string from;  // bind source (a /proc/self/fd path) or symlink text
};

// Descriptors the child opens on the paths a plan binds from, at fixed
// numbers so that every string is ready before the fork. They must be opened
// inside the new namespace: a bind takes its source only from there.
constexpr int kFirstPathFd = 700;

struct Plan {
  std::vector<Step> steps;
  std::vector<std::string> opens;  // opened at kFirstPathFd + index
  std::string error;

  // The /proc path under which the child reaches `path` as it was before
  // any mount of the plan.
  std::string openPath(const std::string &path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
      if (error.empty()) error = "cannot use " + path + ": " + strerror(errno);
      return {};
    }
    opens.push_back(path);
    return "/proc/self/fd/" + std::to_string(kFirstPathFd + static_cast<int>(opens.size()) - 1);
  }
};

bool exists(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// The directory holding `path` is covered by a tmpfs holding the same
// entries, each bound to the original, except the names in `devices`.
void coverDirectory(Plan &plan, const std::string &dir,
                    const std::vector<const DevPath *> &devices) {
  std::string original = plan.openPath(dir);
  if (original.empty()) return;
  std::vector<std::pair<std::string, std::string>> sources;  // target, fd path
  for (const DevPath *d : devices) {
    if (d->source.empty()) continue;
    std::string from = plan.openPath(d->source);
    if (from.empty()) return;
    sources.emplace_back(d->path, from);
  }
  DIR *listing = opendir(dir.c_str());
  if (listing == nullptr) {
    plan.error = "cannot list " + dir + ": " + strerror(errno);
    return;
  }
  plan.steps.push_back({Step::kTmpfs, dir, {}});
  while (struct dirent *e = readdir(listing)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string target = dir + "/" + name;
    bool replaced = false;
    for (const DevPath *d : devices) replaced = replaced || d->path == target;
    if (replaced) continue;
    struct stat st;
    if (lstat(target.c_str(), &st) != 0) continue;
    if (target == "/dev/ptmx" && S_ISCHR(st.st_mode)) {
      // A bound copy of the multiplexer cannot find its pseudo-terminals
      // (the kernel looks for "pts" beside the node it was opened through),
      // so new pairs could not be made in the child; the node inside the
      // pts mount can.
      plan.steps.push_back({Step::kSymlink, target, "pts/ptmx"});
    } else if (S_ISDIR(st.st_mode)) {
      plan.steps.push_back({Step::kDirBind, target, original + "/" + name});
    } else if (S_ISLNK(st.st_mode)) {
      char text[4096];
      ssize_t n = readlink(target.c_str(), text, sizeof text);
      if (n > 0)
        plan.steps.push_back({Step::kSymlink, target, std::string(text, static_cast<size_t>(n))});
    } else {
      plan.steps.push_back({Step::kFileBind, target, original + "/" + name});
    }
  }
  closedir(listing);
  for (const auto &[target, from] : sources) plan.steps.push_back({Step::kFileBind, target, from});
}

void makePlan(Plan &plan, const Isolation &iso) {
  std::map<std::string, std::vector<const DevPath *>> byDir;
  for (const DevPath &d : iso.devices) {
    size_t slash = d.path.rfind('/');
    if (d.path.empty() || d.path[0] != '/' || slash == 0) {
      plan.error = "device path must be absolute and below a directory: " + d.path;
      return;
    }
    byDir[d.path.substr(0, slash)].push_back(&d);
  }
  for (const auto &[dir, devices] : byDir) {
    bool cover = false;
    for (const DevPath *d : devices) cover = cover || (exists(d->path) == d->source.empty());
    if (cover) {
      coverDirectory(plan, dir, devices);
    } else {
      for (const DevPath *d : devices) {
        if (d->source.empty()) continue;
        std::string from = plan.openPath(d->source);
        if (!from.empty()) plan.steps.push_back({Step::kFileBind, d->path, from});
      }
    }
    if (!plan.error.empty()) return;
  }
}

[[noreturn]] void failSetup(int report, const std::string &what) {
  std::string line = what + ": " + strerror(errno);
  ssize_t ignored = write(report, line.data(), line.size());
  (void)ignored;
  _exit(127);
}

// Runs in the child: a private mount namespace with the plan's mounts.
void applyPlan(const Plan &plan, int report) {
  if (unshare(CLONE_NEWNS) != 0) failSetup(report, "unshare(CLONE_NEWNS)");
  // Nothing mounted from here on may reach the machine's own namespace.
  if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    failSetup(report, "making / private");
  for (size_t i = 0; i < plan.opens.size(); ++i) {
    int fd = open(plan.opens[i].c_str(), O_PATH | O_CLOEXEC);
    if (fd < 0) failSetup(report, "open " + plan.opens[i]);
    int at = kFirstPathFd + static_cast<int>(i);
    if (fd != at) {
      if (dup3(fd, at, O_CLOEXEC) < 0) failSetup(report, "dup3");
      close(fd);
    }
  }
  for (const Step &s : plan.steps) {
    const char *target = s.target.c_str();
    switch (s.kind) {
      case Step::kTmpfs:
        if (mount("tmpfs", target, "tmpfs", 0, "mode=755") != 0)
          failSetup(report, "tmpfs on " + s.target);
        break;
      case Step::kDirBind:
        if (mkdir(target, 0755) != 0 && errno != EEXIST) failSetup(report, "mkdir " + s.target);
        if (mount(s.from.c_str(), target, nullptr, MS_BIND | MS_REC, nullptr) != 0)
          failSetup(report, "bind onto " + s.target);
        break;
      case Step::kFileBind: {
        int fd = open(target, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (fd >= 0) close(fd);
        if (mount(s.from.c_str(), target, nullptr, MS_BIND, nullptr) != 0)
          failSetup(report, "bind onto " + s.target);
        break;
      }
      case Step::kSymlink:
        if (symlink(s.from.c_str(), target) != 0) failSetup(report, "symlink " + s.target);
        break;
    }
  }
}

std::string readAll(int fd) {
  std::string out;
  char buf[4096];
  off_t at = 0;
  for (;;) {
    ssize_t n = pread(fd, buf, sizeof buf, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
    at += n;
  }
  return out;
}

std::string readReport(int fd) {
  std::string out;
  char buf[512];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace

std::string ChildResult::describe() const {
  std::string s;
  if (!setupError.empty()) s += "setup failed: " + setupError + "\n";
  if (timedOut) s += "timed out and killed\n";
  if (exited) s += "exited with status " + std::to_string(status) + "\n";
  if (signal != 0) s += "ended by signal " + std::to_string(signal) + "\n";
  s += "stdout: [" + out + "] (" + hexBytes(out) + ")\n";
  s += "stderr: [" + err + "] (" + hexBytes(err) + ")\n";
  return s;
}

namespace {

// Forks with captured output; the child prepares `iso` and calls `inChild`,
// which does not return.
template <typename Fn>
void forkChild(pid_t &pid, int &out, int &err, std::string &setupError, const Isolation &iso,
               Fn inChild) {
  Plan plan;
  if (iso.privateMounts) makePlan(plan, iso);
  if (!plan.error.empty()) {
    setupError = plan.error;
    return;
  }
  out = memfd_create("child-stdout", MFD_CLOEXEC);
  err = memfd_create("child-stderr", MFD_CLOEXEC);
  int report[2];
  if (out < 0 || err < 0 || pipe2(report, O_CLOEXEC) != 0) {
    setupError = std::string("cannot prepare the child: ") + strerror(errno);
    return;
  }
  fflush(nullptr);
  pid = fork();
  if (pid < 0) {
    setupError = std::string("fork: ") + strerror(errno);
    close(report[0]);
    close(report[1]);
    return;
  }
  if (pid == 0) {
    close(report[0]);
    dup2(out, STDOUT_FILENO);
    dup2(err, STDERR_FILENO);
    if (iso.newSession && setsid() < 0) failSetup(report[1], "setsid");
    if (iso.privateMounts) applyPlan(plan, report[1]);
    inChild(report[1]);
  }
  close(report[1]);
  setupError = readReport(report[0]);
  close(report[0]);
}

}  // namespace

Child Child::run(std::function<void()> body, const Isolation &iso) {
  Child c;
  forkChild(c.pid_, c.out_, c.err_, c.setupError_, iso, [&](int report) {
    close(report);
    int status = 0;
    try {
      body();
      status = ::testing::Test::HasFailure() ? 1 : 0;
    } catch (const std::exception &e) {
      fprintf(stdout, "exception in child: %s\n", e.what());
      status = 1;
    } catch (...) {
      status = 1;
    }
    fflush(stdout);
    fflush(stderr);
    // _exit: the parent's test runner and static objects are not the
    // child's to tear down, and threads the body started may still run.
    _exit(status);
  });
  return c;
}

Child Child::exec(const std::vector<std::string> &argv, const Isolation &iso) {
  std::vector<char *> args;
  for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  Child c;
  forkChild(c.pid_, c.out_, c.err_, c.setupError_, iso, [&](int report) {
    // The program gets standard input, output and error only: a descriptor
    // of the test left open in it (a pseudo-terminal's master) would keep
    // a line alive that the test means to hang up.
    syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
    execv(args[0], args.data());
    failSetup(report, "execv " + argv[0]);
  });
  return c;
}

Child::Child(Child &&other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      out_(std::exchange(other.out_, -1)),
      err_(std::exchange(other.err_, -1)),
      setupError_(std::move(other.setupError_)) {}

Child::~Child() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (out_ >= 0) close(out_);
  if (err_ >= 0) close(err_);
}

ChildResult Child::wait(std::chrono::milliseconds timeout) {
  ChildResult r;
  r.setupError = setupError_;
  if (pid_ <= 0) return r;
  int status = 0;
  pid_t done = 0;
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
  if (pidfd >= 0) {
    struct pollfd p = {pidfd, POLLIN, 0};
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      int n = poll(&p, 1, static_cast<int>(std::max<long long>(0, left.count())));
      if (n < 0 && errno == EINTR) continue;
      break;
    }
    close(pidfd);
    done = waitpid(pid_, &status, WNOHANG);
  } else {
    // No pidfd: poll the child's state.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while ((done = waitpid(pid_, &status, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() < deadline) {
      struct timespec pause = {0, 5 * 1000 * 1000};
      nanosleep(&pause, nullptr);
    }
  }
  if (done == 0) {
    r.timedOut = true;
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
  }
  pid_ = -1;
  if (WIFEXITED(status)) {
    r.exited = true;
    r.status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    r.signal = WTERMSIG(status);
  }
  r.out = readAll(out_);
  r.err = readAll(err_);
  return r;
}

std::string Child::outSoFar() const {
  return out_ >= 0 ? readAll(out_) : std::string();
}

std::string Child::errSoFar() const {
  return err_ >= 0 ? readAll(err_) : std::string();
}

namespace {

bool waitForText(const Child &c, bool err, const std::string &text,
                 std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    std::string now = err ? c.errSoFar() : c.outSoFar();
    if (now.find(text) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // The child writes into a memory file, which cannot be waited on.
    struct timespec pause = {0, 10 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
}

}  // namespace

bool Child::waitForErr(const std::string &text, std::chrono::milliseconds timeout) const {
  return waitForText(*this, true, text, timeout);
}

bool Child::waitForOut(const std::string &text, std::chrono::milliseconds timeout) const {
  return waitForText(*this, false, text, timeout);
}

std::string rebind(const std::string &path, const std::string &source) {
  if (umount2(path.c_str(), MNT_DETACH) != 0 && errno != EINVAL && errno != ENOENT) {
    return "umount " + path + ": " + strerror(errno);
  }
  if (source.empty()) {
    if (unlink(path.c_str()) != 0 && errno != ENOENT) return "unlink " + path + ": " + strerror(errno);
    return {};
  }
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_NOCTTY | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd >= 0) close(fd);
  // The type is ignored for a bind; "none" rather than null keeps memcheck quiet.
  if (mount(source.c_str(), path.c_str(), "none", MS_BIND, nullptr) != 0) {
    return "bind " + source + " onto " + path + ": " + strerror(errno);
  }
  return {};
}

ChildResult runChild(std::function<void()> body, std::chrono::milliseconds timeout,
                     const Isolation &iso) {
  return Child::run(std::move(body), iso).wait(timeout);
}

std::string namespaceUnavailable() {
  static const std::string reason = [] {
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) return std::string("pipe: ") + strerror(errno);
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) return std::string("fork: ") + strerror(errno);
    if (pid == 0) {
      close(report[0]);
      Plan none;
      applyPlan(none, report[1]);
      // The same kind of mount the device paths need.
      if (mount("tmpfs", "/dev", "tmpfs", 0, "mode=755") != 0)
        failSetup(report[1], "tmpfs on /dev");
      _exit(0);
    }
    close(report[1]);
    std::string why = readReport(report[0]);
    close(report[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (why.empty() && !(WIFEXITED(status) && WEXITSTATUS(status) == 0))
      why = "the check's child did not finish";
    return why;
  }();
  return reason;
}

}  // namespace testsupport
