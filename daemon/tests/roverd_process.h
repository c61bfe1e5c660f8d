// roverd started as a process for the tests, and the small HTTP helpers
// they share: JSON in and out, waiting for a condition, what the simulated
// controller received.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

extern char **environ;

namespace roverd_test {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// One roverd process: started with args, its standard error kept.
class Roverd {
 public:
  Roverd(std::vector<std::string> args, std::map<std::string, std::string> env = {},
         const char *program = ROVERD_PATH) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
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
      dup2(fds[1], 2);
      dup2(fds[1], 1);
      execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
    close(fds[1]);
    reader_ = std::thread([this, fd = fds[0]] {
      char buf[4096];
      ssize_t n;
      while ((n = read(fd, buf, sizeof buf)) > 0) {
        std::lock_guard<std::mutex> lock(mu_);
        err_.append(buf, static_cast<size_t>(n));
        changed_.notify_all();
      }
      close(fd);
      std::lock_guard<std::mutex> lock(mu_);
      eof_ = true;
      changed_.notify_all();
    });
  }
  ~Roverd() {
    if (pid_ > 0 && !reaped_) stop();
    if (reader_.joinable()) reader_.join();
    // In the sanitizer builds the programs are instrumented too.
    EXPECT_EQ(err_.find("Sanitizer"), std::string::npos) << err_;
  }

  // Waits for the "listening on" line; false when roverd ended first.
  bool listening(int timeoutMs = 20000) {
    std::unique_lock<std::mutex> lock(mu_);
    const std::string key = "listening on http://127.0.0.1:";
    bool ok = changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
      return err_.find(key) != std::string::npos || eof_;
    });
    size_t at = err_.find(key);
    if (!ok || at == std::string::npos) return false;
    port_ = atoi(err_.c_str() + at + key.size());
    return port_ > 0;
  }
  // Sends sig and returns the exit status (or 128 + signal).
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
  std::string err() {
    std::lock_guard<std::mutex> lock(mu_);
    return err_;
  }
  // Waits until the output holds text; false when the program ended first.
  bool waitFor(const std::string &text, int timeoutMs = 20000) {
    std::unique_lock<std::mutex> lock(mu_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
      return err_.find(text) != std::string::npos || eof_;
    }) && err_.find(text) != std::string::npos;
  }
  int port() const { return port_; }
  httplib::Client client() const {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(10, 0);
    return c;
  }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = -1;
  int port_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::string err_;
  bool eof_ = false;
};

inline std::vector<std::string> simArgs(std::vector<std::string> more = {}) {
  std::vector<std::string> a = {"--sim", "--http", "127.0.0.1:0", "--sim-rate", "20"};
  a.insert(a.end(), more.begin(), more.end());
  return a;
}

inline json getJson(const Roverd &r, const std::string &path, int *status = nullptr) {
  auto res = r.client().Get(path.c_str());
  if (!res) return json();
  if (status != nullptr) *status = res->status;
  return json::parse(res->body, nullptr, false);
}

struct Answer {
  int status = -1;
  json body;
};

inline Answer post(const Roverd &r, const std::string &path, const std::string &body,
            httplib::Headers headers = {}, const char *type = "application/json") {
  auto res = r.client().Post(path.c_str(), headers, body, type);
  if (!res) return {};
  return {res->status, json::parse(res->body, nullptr, false)};
}

// Sends request as it is to roverd on 127.0.0.1 and returns what came back
// until roverd closed the connection, `until` arrived, or timeoutMs passed.
inline std::string rawRequest(const Roverd &r, const std::string &request, const std::string &until = "",
                            int timeoutMs = 10000) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(r.port()));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string got;
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0 ||
      send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    if (fd >= 0) close(fd);
    return got;
  }
  auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (until.empty() || got.find(until) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char buf[4096];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return got;
}

template <typename F>
bool eventually(F f, int timeoutMs = 5000) {
  auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (Clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return f();
}

// The line bytes of a controller frame, built here from the wire rules
// (checksum and escapes) independently of the simulator's encoder.
inline std::string frameHex(uint8_t address, uint8_t tag, uint8_t opcode, std::vector<uint8_t> payload) {
  std::vector<uint8_t> fields = {address, tag, opcode, static_cast<uint8_t>(payload.size())};
  fields.insert(fields.end(), payload.begin(), payload.end());
  uint8_t sum = 0;
  for (uint8_t b : fields) sum ^= b;
  fields.push_back(sum);
  std::vector<uint8_t> line = {0x1b, 0x02};
  for (uint8_t b : fields) {
    if (b == 0x1b) line.insert(line.end(), {0x1b, 0x00});
    else if (b == 0x7c) line.insert(line.end(), {0x7c, 0x1b, 0x01});
    else line.push_back(b);
  }
  line.insert(line.end(), {0x1b, 0x03});
  std::string out;
  char hex[4];
  for (size_t i = 0; i < line.size(); ++i) {
    snprintf(hex, sizeof hex, i ? " %02x" : "%02x", line[i]);
    out += hex;
  }
  return out;
}

// Requests the simulated controller received, as line bytes.
inline std::vector<std::string> simRequests(const Roverd &r) {
  std::vector<std::string> out;
  json s = getJson(r, "/api/sim");
  if (!s.is_object()) return out;
  for (const auto &q : s["controller"]["requests"]) out.push_back(q["bytes"]);
  return out;
}

// The brake requests (motion, opcode 11) the simulated controller received.
inline json simBrakes(const Roverd &r) {
  json out = json::array();
  json s = getJson(r, "/api/sim");
  if (!s.is_object()) return out;
  for (const auto &q : s["controller"]["requests"])
    if (q["address"] == 1 && q["opcode"] == 11) out.push_back(q);
  return out;
}

// Reads the event stream until `until` holds for the text so far, or timeout.
inline std::string readStream(const Roverd &r, const std::function<bool(const std::string &)> &until,
                       int timeoutMs = 5000) {
  std::string text;
  auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
  httplib::Client c = r.client();
  c.Get("/api/stream", [&](const char *data, size_t n) {
    text.append(data, n);
    return !until(text) && Clock::now() < end;
  });
  return text;
}

}  // namespace roverd_test
