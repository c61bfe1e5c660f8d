// roverd itself, run by a test: one `roverd --sim` process with the test's
// options, its log in the test's folder, the HTTP port it says it took.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "broker.h"

namespace mqtttest {

inline const std::string kRoverd = ROVERLINK_BIN_DIR "/daemon/roverd";

inline std::string readAll(const std::string &path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class Roverd {
 public:
  Roverd(const std::string &dir, const std::vector<std::string> &extra) {
    static int serial = 0;
    log_ = dir + "/roverd-" + std::to_string(getpid()) + "-" + std::to_string(serial++) + ".log";
    std::vector<std::string> argv = {kRoverd, "--sim", "--http", "127.0.0.1:0"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    pid_ = spawn(argv, log_);
  }
  ~Roverd() { stop(SIGKILL); }
  Roverd(const Roverd &) = delete;
  Roverd &operator=(const Roverd &) = delete;
  // The port roverd says it listens on, once it does.
  int httpPort(int timeoutMs = 15000) {
    std::regex listening("listening on http://127\\.0\\.0\\.1:(\\d+)/");
    for (int waited = 0; waited < timeoutMs; waited += 20) {
      std::smatch m;
      std::string text = readAll(log_);
      if (std::regex_search(text, m, listening)) return std::stoi(m[1]);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
  }
  int stop(int sig) {
    if (pid_ <= 0) return -1;
    kill(pid_, sig);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  }
  pid_t pid() const { return pid_; }
  std::string log() const { return readAll(log_); }

 private:
  pid_t pid_ = -1;
  std::string log_;
};

}  // namespace mqtttest
