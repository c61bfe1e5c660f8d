// A WebSocket client for tests, on a plain socket, written from the
// WebSocket wire rules so that the server's handshake answers and frames
// can be compared byte for byte: frames are read whole with their header
// bytes (opcode, the 7-bit length or the 16- and 64-bit extended ones),
// and written masked as a browser would.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

namespace roverd::testing {

class WsTestClient {
 public:
  struct Frame {
    uint8_t first = 0;   // FIN and opcode: 0x81 text, 0x82 binary, 0x88 close
    std::string header;  // the header bytes as sent (no mask from a server)
    std::string payload;
  };

  ~WsTestClient() { close(); }

  // Connects to 127.0.0.1:port (receiveBuffer > 0 sets SO_RCVBUF first) and
  // sends the opening handshake for resource with the given header lines
  // ("Host: ..." is added unless one is given). *response gets the answer's
  // status line and headers; true when it came.
  bool open(int port, const std::string &resource, const std::vector<std::string> &headers,
            std::string *response, int receiveBuffer = 0) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    if (fd_ < 0) return false;
    if (receiveBuffer > 0) setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) return false;
    std::string req = "GET " + resource + " HTTP/1.1\r\n";
    bool host = false;
    for (const std::string &h : headers) host = host || h.rfind("Host:", 0) == 0;
    if (!host) req += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    req += "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
    for (const std::string &h : headers) req += h + "\r\n";
    req += "\r\n";
    if (!writeAll(req)) return false;
    size_t end;
    while ((end = in_.find("\r\n\r\n")) == std::string::npos)
      if (!fill(5000)) return false;
    *response = in_.substr(0, end + 2);
    in_.erase(0, end + 4);
    return true;
  }

  // After a refused handshake: the answer's body, as long as the
  // Content-Length of *response (from open()) says; false when it did not
  // come whole within timeoutMs.
  bool refusalBody(const std::string &response, std::string *body, int timeoutMs = 5000) {
    const std::string key = "\r\nContent-Length: ";
    size_t at = response.find(key);
    if (at == std::string::npos) return false;
    size_t n = std::stoul(response.substr(at + key.size()));
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (in_.size() < n) {
      int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      deadline - std::chrono::steady_clock::now())
                                      .count());
      if (left <= 0 || !fill(left)) return false;
    }
    *body = in_.substr(0, n);
    return true;
  }

  // The next frame within timeoutMs; false on timeout or a closed socket.
  bool read(Frame *f, int timeoutMs = 10000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      if (in_.size() >= 2) {
        size_t len = static_cast<unsigned char>(in_[1]) & 0x7f, at = 2;
        if (len == 126 && in_.size() >= 4) {
          len = (size_t{static_cast<unsigned char>(in_[2])} << 8) | static_cast<unsigned char>(in_[3]);
          at = 4;
        } else if (len == 127 && in_.size() >= 10) {
          len = 0;
          for (int i = 0; i < 8; ++i) len = (len << 8) | static_cast<unsigned char>(in_[2 + static_cast<size_t>(i)]);
          at = 10;
        } else if (len >= 126) {
          at = 0;
        }
        if (at > 0 && in_.size() >= at + len) {
          f->first = static_cast<uint8_t>(in_[0]);
          f->header = in_.substr(0, at);
          f->payload = in_.substr(at, len);
          in_.erase(0, at + len);
          return true;
        }
      }
      int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      deadline - std::chrono::steady_clock::now())
                                      .count());
      if (left <= 0 || !fill(left)) return false;
    }
  }

  // The next text or binary frame (pings and pongs passed over).
  bool readData(Frame *f, int timeoutMs = 10000) {
    while (read(f, timeoutMs))
      if (f->first == 0x81 || f->first == 0x82 || f->first == 0x88) return true;
    return false;
  }

  bool sendText(const std::string &text) { return send(0x81, text); }
  bool sendBinary(const std::string &data) { return send(0x82, data); }

  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  bool send(uint8_t first, const std::string &data) {
    std::string out(1, static_cast<char>(first));
    const unsigned char mask[4] = {0x12, 0x34, 0x56, 0x78};
    size_t n = data.size();
    if (n < 126) {
      out += static_cast<char>(0x80 | n);
    } else if (n < 65536) {
      out += static_cast<char>(0x80 | 126);
      out += static_cast<char>(n >> 8);
      out += static_cast<char>(n & 0xff);
    } else {
      out += static_cast<char>(0x80 | 127);
      for (int i = 7; i >= 0; --i) out += static_cast<char>((n >> (8 * i)) & 0xff);
    }
    out.append(reinterpret_cast<const char *>(mask), 4);
    for (size_t i = 0; i < n; ++i) out += static_cast<char>(data[i] ^ static_cast<char>(mask[i % 4]));
    return writeAll(out);
  }

  bool writeAll(const std::string &s) {
    size_t done = 0;
    while (done < s.size()) {
      ssize_t w = ::send(fd_, s.data() + done, s.size() - done, MSG_NOSIGNAL);
      if (w <= 0) return false;
      done += static_cast<size_t>(w);
    }
    return true;
  }

  bool fill(int timeoutMs) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0) return false;
    char buf[65536];
    ssize_t r = ::recv(fd_, buf, sizeof buf, 0);
    if (r <= 0) return false;
    in_.append(buf, static_cast<size_t>(r));
    return true;
  }

  int fd_ = -1;
  std::string in_;
};

}  // namespace roverd::testing
