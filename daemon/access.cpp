#include "access.h"

#include <arpa/inet.h>
#include <stdlib.h>

#include <algorithm>

namespace roverd {

// Constant-time comparison, so that the time taken does not tell how much
// of a guessed token was right.
bool sameSecret(const std::string &a, const std::string &b) {
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  size_t n = std::max(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    diff = static_cast<unsigned char>(diff | (x ^ y));
  }
  return diff == 0;
}

// The host part of a Host header ("localhost:8080" -> "localhost",
// "[::1]:8080" -> "::1"); empty when what follows the name is not a port,
// so "localhost:8080.evil.example" names no host at all.
std::string hostName(const std::string &hostHeader) {
  std::string name, rest;
  if (!hostHeader.empty() && hostHeader[0] == '[') {
    size_t close = hostHeader.find(']');
    if (close == std::string::npos) return "";
    name = hostHeader.substr(1, close - 1);
    rest = hostHeader.substr(close + 1);
  } else {
    size_t colon = hostHeader.find(':');
    name = hostHeader.substr(0, colon);
    rest = colon == std::string::npos ? "" : hostHeader.substr(colon);
  }
  if (!rest.empty()) {
    if (rest[0] != ':' || rest.size() > 6) return "";
    for (size_t i = 1; i < rest.size(); ++i)
      if (rest[i] < '0' || rest[i] > '9') return "";
  }
  return name;
}

bool splitHostPort(const std::string &text, std::string *host, int *port) {
  size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) return false;
  std::string h = text.substr(0, colon);
  if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  std::string p = text.substr(colon + 1);
  char *end = nullptr;
  long v = strtol(p.c_str(), &end, 10);
  if (p.empty() || *end != '\0' || v < 0 || v > 65535) return false;
  *host = h;
  *port = static_cast<int>(v);
  return true;
}

bool isAddressLiteral(const std::string &host) {
  in_addr a{};
  in6_addr a6{};
  return inet_pton(AF_INET, host.c_str(), &a) == 1 || inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

bool isLoopback(const std::string &address) {
  if (address == "localhost" || address == "::1") return true;
  in_addr a{};
  if (inet_pton(AF_INET, address.c_str(), &a) == 1) return (ntohl(a.s_addr) >> 24) == 127;
  return false;
}

}  // namespace roverd
