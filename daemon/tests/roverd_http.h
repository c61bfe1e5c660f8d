// The small HTTP helpers roverd's tests share, over the roverd process of
// tests/support/roverd_process.h: JSON in and out, waiting for a condition,
// what the simulated controller received.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdint.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "support/roverd_process.h"

namespace roverd_test {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// roverd as a process, with a client of its HTTP port that waits up to
// 10 s for an answer.
class Roverd : public testsupport::Roverd {
 public:
  using testsupport::Roverd::Roverd;
  httplib::Client client() const {
    httplib::Client c("127.0.0.1", port());
    c.set_read_timeout(10, 0);
    return c;
  }
};

inline std::vector<std::string> simArgs(std::vector<std::string> more = {}) {
  more.insert(more.begin(), {"--sim-rate", "20"});
  return testsupport::simOnLoopback(more);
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

// Bytes as roverd's JSON writes them: two hex digits each, one space apart.
inline std::string hexBytes(const std::vector<uint8_t> &bytes) {
  std::string out;
  char hex[4];
  for (size_t i = 0; i < bytes.size(); ++i) {
    snprintf(hex, sizeof hex, i ? " %02x" : "%02x", bytes[i]);
    out += hex;
  }
  return out;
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
  return hexBytes(line);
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
