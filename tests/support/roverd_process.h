// roverd (or another of the project's programs) run by a test as a
// process: its standard output and error kept in one text, the HTTP port
// it says it listens on, its end and its exit status. The environment is
// the test's, less ROVERD_TOKEN, plus what the test gives. When the object
// goes, a program still running gets SIGTERM and must end; in the
// sanitizer builds the programs are instrumented too, and their output
// must hold no report.
//
// Needs ROVERD_PATH, the built roverd, defined for the test program.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/timescale.h"

extern char **environ;

namespace testsupport {

inline const std::string kRoverdPath = ROVERD_PATH;

// roverd's arguments for a simulated robot on a free loopback HTTP port,
// then more.
inline std::vector<std::string> simOnLoopback(std::vector<std::string> more = {}) {
  std::vector<std::string> a = {"--sim", "--http", "127.0.0.1:0"};
  a.insert(a.end(), more.begin(), more.end());
  return a;
}

class Roverd {
 public:
  // Starts program with args (program itself not among them) and env on
  // top of the test's environment; standard input is /dev/null.
  explicit Roverd(std::vector<std::string> args, const std::map<std::string, std::string> &env = {},
                  const std::string &program = kRoverdPath) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
      eof_ = true;
      return;
    }
    std::vector<std::string> envText;
    for (char **e = environ; *e != nullptr; ++e)
      if (strncmp(*e, "ROVERD_TOKEN=", 13) != 0) envText.emplace_back(*e);
    for (const auto &[k, v] : env) envText.push_back(k + "=" + v);
    args.insert(args.begin(), program);
    std::vector<char *> argv, envp;
    for (auto &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto &e : envText) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      int null = open("/dev/null", O_RDONLY);
      if (null >= 0) dup2(null, 0);
      dup2(fds[1], 2);
      dup2(fds[1], 1);
      execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
    close(fds[1]);
    if (pid_ < 0) {
      close(fds[0]);
      eof_ = true;
      return;
    }
    reaped_ = false;
    reader_ = std::thread([this, fd = fds[0]] {
      char buf[4096];
      ssize_t n;
      while ((n = read(fd, buf, sizeof buf)) > 0) {
        std::lock_guard<std::mutex> lock(mu_);
        out_.append(buf, static_cast<size_t>(n));
        changed_.notify_all();
      }
      close(fd);
      std::lock_guard<std::mutex> lock(mu_);
      eof_ = true;
      changed_.notify_all();
    });
  }
  ~Roverd() {
    if (!reaped_) {
      kill(pid_, SIGTERM);
      if (!ended(scaledMs(20000))) {
        ADD_FAILURE() << "still running 20 s after SIGTERM; killed\n" << err();
        kill(pid_, SIGKILL);
      }
      wait();
    }
    if (reader_.joinable()) reader_.join();
    EXPECT_EQ(out_.find("Sanitizer"), std::string::npos) << out_;
  }
  Roverd(const Roverd &) = delete;
  Roverd &operator=(const Roverd &) = delete;

  // Waits for the "listening on" line; false when the program ended first.
  bool listening(int timeoutMs = 20000) {
    std::unique_lock<std::mutex> lock(mu_);
    const std::string key = "listening on http://127.0.0.1:";
    bool ok = changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
      return out_.find(key) != std::string::npos || eof_;
    });
    size_t at = out_.find(key);
    if (!ok || at == std::string::npos) return false;
    port_ = atoi(out_.c_str() + at + key.size());
    return port_ > 0;
  }
  // Sends sig and returns the exit status (or 128 + the signal's number).
  int stop(int sig = SIGTERM) {
    if (!reaped_) kill(pid_, sig);
    return wait();
  }
  int wait() {
    if (!reaped_) {
      int status = 0;
      waitpid(pid_, &status, 0);
      reaped_ = true;
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    if (reader_.joinable()) reader_.join();
    return status_;
  }
  // Everything the program wrote so far, standard output and error.
  std::string err() {
    std::lock_guard<std::mutex> lock(mu_);
    return out_;
  }
  // Waits until the output holds text; false when the program ended first.
  bool waitFor(const std::string &text, int timeoutMs = 20000) {
    std::unique_lock<std::mutex> lock(mu_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
      return out_.find(text) != std::string::npos || eof_;
    }) && out_.find(text) != std::string::npos;
  }
  int port() const { return port_; }
  pid_t pid() const { return pid_; }

 private:
  // Waits up to timeoutMs for the program's output to close, as it does
  // when the program ends.
  bool ended(int timeoutMs) {
    std::unique_lock<std::mutex> lock(mu_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return eof_; });
  }

  pid_t pid_ = -1;
  bool reaped_ = true;  // until there is a process
  int status_ = -1;
  int port_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::string out_;
  bool eof_ = false;
};

}  // namespace testsupport
