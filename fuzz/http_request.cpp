// Fuzz target: roverd's HTTP request parser (daemon/http_request.h) and the
// Host header's name (daemon/access.h), on any bytes. Asserted here:
//   - where the network splits the bytes does not matter: fed whole, byte
//     by byte and in pieces picked by the input, the same requests come out
//     (pipelined ones after a reset), then the same error or the same
//     unfinished request;
//   - every feed takes at most the bytes it was given, and after an error
//     it takes nothing more and keeps saying so;
//   - an error is one of 400, 413, 431, 501, 505 with its text set;
//   - a whole request keeps the limits (the body, the header lines) and
//     is well formed: a token method, a target from "/" that is its path
//     and query, HTTP/1.0 or 1.1, lower-case header names, values without
//     their surrounding blanks, a sized body as long as its Content-Length;
//   - a Host's name is empty or that Host with at most a numeric port.
// Input: byte 0 picks the limits (the defaults, or small ones that the
// limits' paths are reached on short inputs) and byte 1 the piece size;
// the rest is what a client sent.
#include <stdint.h>
#include <stdlib.h>

#include <algorithm>
#include <string>
#include <vector>

#include "access.h"
#include "http_request.h"

namespace {

using roverd::HttpLimits;
using roverd::HttpRequest;
using roverd::RequestParser;
using Result = RequestParser::Result;

void check(bool ok) {
  if (!ok) abort();
}

bool tokenChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         std::string("!#$%&'*+-.^_`|~").find(c) != std::string::npos;
}

bool digits(const std::string &s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A request as a string that two parses must agree on.
std::string describe(const HttpRequest &r) {
  std::string out = r.method + '\0' + r.target + '\0' + r.path + '\0' + r.query + '\0' + r.version + '\0';
  for (const auto &[k, v] : r.headers) out += k + '\0' + v + '\0';
  return out + '\0' + r.body + (r.keepAlive ? "K" : "C");
}

void checkRequest(const HttpRequest &r, const HttpLimits &limits) {
  check(!r.method.empty() && std::all_of(r.method.begin(), r.method.end(), tokenChar));
  check(!r.target.empty() && r.target[0] == '/');
  check(r.target == r.path || r.target == r.path + "?" + r.query);
  check(r.path.find('?') == std::string::npos);
  check(r.version == "HTTP/1.1" || r.version == "HTTP/1.0");
  check(r.headers.size() <= limits.maxHeaders);
  check(r.body.size() <= limits.maxBody);
  for (const auto &[k, v] : r.headers) {
    check(!k.empty() && std::all_of(k.begin(), k.end(), [](char c) { return tokenChar(c) && !(c >= 'A' && c <= 'Z'); }));
    check(v.find('\n') == std::string::npos);
    check(v.empty() || (v.front() != ' ' && v.front() != '\t' && v.back() != ' ' && v.back() != '\t'));
  }
  if (r.hasHeader("content-length")) check(strtoull(r.header("content-length").c_str(), nullptr, 10) == r.body.size());
  std::string value;
  for (const char *key : {"wait", "token", ""}) (void)r.param(key, &value);

  std::string host = r.header("host"), name = roverd::hostName(host);
  if (!name.empty()) {
    std::string rest;
    if (host[0] == '[') {
      check(host.compare(1, name.size(), name) == 0 && host.size() > name.size() + 1 && host[name.size() + 1] == ']');
      rest = host.substr(name.size() + 2);
    } else {
      check(host.compare(0, name.size(), name) == 0);
      rest = host.substr(name.size());
    }
    check(rest.empty() || (rest[0] == ':' && rest.size() <= 6 && digits(rest.substr(1))));
    (void)roverd::isLoopback(name);
    (void)roverd::isAddressLiteral(name);
  }
}

// Every request the bytes hold, fed in pieces of `piece` bytes (0: whole),
// then how it ended.
std::vector<std::string> parseAll(const std::string &bytes, size_t piece, const HttpLimits &limits) {
  RequestParser p(limits);
  std::vector<std::string> out;
  size_t at = 0;
  while (at < bytes.size()) {
    size_t n = piece == 0 ? bytes.size() - at : std::min(piece, bytes.size() - at);
    size_t used = 0;
    Result r = p.feed(bytes.data() + at, n, &used);
    check(used <= n);
    if (r == Result::kNeedMore) {
      check(used == n);
      at += n;
      continue;
    }
    if (r == Result::kError) {
      check(p.status() == 400 || p.status() == 413 || p.status() == 431 || p.status() == 501 ||
            p.status() == 505);
      check(!p.error().empty());
      // Nothing more is taken after an error.
      size_t after = 1;
      check(p.feed(bytes.data() + at, n, &after) == Result::kError && after == 0);
      out.push_back("error " + std::to_string(p.status()) + " " + p.error());
      return out;
    }
    checkRequest(p.request(), limits);
    out.push_back(describe(p.request()));
    p.reset();
    at += used;
  }
  out.push_back(p.started() ? "unfinished" : "idle");
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) return 0;
  HttpLimits limits;
  if ((data[0] & 1) != 0) limits.maxHead = 64 + (data[0] >> 1);
  if ((data[0] & 2) != 0) limits.maxHeaders = 3;
  if ((data[0] & 4) != 0) limits.maxBody = 16;
  std::string bytes(reinterpret_cast<const char *>(data + 2), size - 2);
  std::vector<std::string> whole = parseAll(bytes, 0, limits);
  check(parseAll(bytes, 1, limits) == whole);
  check(parseAll(bytes, 1 + data[1] % 64, limits) == whole);
  return 0;
}
