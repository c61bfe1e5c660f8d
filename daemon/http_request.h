// An HTTP/1.1 request read from untrusted bytes, in memory only: the server
// feeds whatever recv() gave and the parser says when a request is whole.
// What it guarantees on any input:
//   - it never holds more than the limits: the head (request line and
//     header lines) at most maxHead bytes and maxHeaders lines (431 past
//     either), the body at most maxBody bytes whether sized or chunked
//     (413, decided from Content-Length or a chunk's size before its bytes
//     are read, so an oversized body is never read);
//   - a Content-Length that is not a decimal byte count (a sign, spaces
//     inside, more than 64 bits, two different values) or given beside
//     Transfer-Encoding is 400; a transfer coding other than chunked is 501;
//   - a malformed request line, header line or chunk is 400;
// and after an error it takes nothing more (the connection is to be closed).
#pragma once

#include <stddef.h>

#include <string>
#include <utility>
#include <vector>

namespace roverd {

struct HttpLimits {
  size_t maxHead = 16 * 1024;
  size_t maxHeaders = 100;
  size_t maxBody = 64 * 1024;
};

struct HttpRequest {
  std::string method, target, path, query, version;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string body;
  bool keepAlive = false;

  // The value of the first header named name (lower case); empty when none.
  std::string header(const char *name) const;
  bool hasHeader(const char *name) const;
  // The value of query parameter key, percent-decoded; false when absent.
  bool param(const std::string &key, std::string *value) const;
};

class RequestParser {
 public:
  enum class Result { kNeedMore, kDone, kError };
  explicit RequestParser(HttpLimits limits = {}) : limits_(limits) {}

  // Takes bytes; *used says how many belong to this request (the rest start
  // the next one). kDone: request() is whole; kError: status() and error().
  Result feed(const char *data, size_t n, size_t *used);
  // Ready for the next request on the same connection.
  void reset();

  bool started() const { return started_; }
  bool inBody() const { return state_ != State::kHead && state_ != State::kError; }
  HttpRequest &request() { return req_; }
  int status() const { return status_; }
  const std::string &error() const { return error_; }

 private:
  enum class State { kHead, kBody, kChunkSize, kChunkData, kChunkEnd, kTrailer, kDone, kError };
  Result fail(int status, std::string text);
  Result parseHead();
  bool line(const char *data, size_t n, size_t *at, std::string *out, size_t max);

  HttpLimits limits_;
  State state_ = State::kHead;
  bool started_ = false;
  std::string head_;     // the head so far
  std::string partial_;  // a chunk-size or trailer line so far
  size_t remaining_ = 0; // body or chunk bytes still to come
  size_t trailerBytes_ = 0;
  HttpRequest req_;
  int status_ = 0;
  std::string error_;
};

}  // namespace roverd
