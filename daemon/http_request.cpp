/*
 * Reads one HTTP request out of byte pieces of any size. feed() runs a state machine whose state
 * outlives the call: it gathers the head up to its blank line, parseHead() splits and checks it
 * and picks the state that follows (sized body, chunks or done), and the later states append to
 * the body under the same limit. An error is final until reset(), and a finished request is
 * reported again until reset() too, so the caller must reset before feeding the next request.
 */
#include "http_request.h"

#include <ctype.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>

namespace roverd {

namespace {

constexpr size_t kMaxChunkLine = 1024;  // a chunk-size line with its extensions
// The limit for all trailer lines of a request together, line ends included.
constexpr size_t kMaxTrailer = 8 * 1024;

std::string lower(std::string s) {
  // The cast matters: tolower is undefined for a negative char, which bytes from 0x80 up can be.
  for (char &c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string trim(const std::string &s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

// The characters of a header name or a method (a token). strchr finds the
// string's own terminator, so NUL is ruled out first.
bool tokenChar(char c) {
  return c != '\0' && (isalnum(static_cast<unsigned char>(c)) || strchr("!#$%&'*+-.^_`|~", c) != nullptr);
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes one name or value of a query: "a%41+b" gives "aA b", since 4 * 16 + 1 is 65. A '%'
// without two hex digits after it, as in "5%" or "%zz", is kept as it stands and is no error.
std::string percentDecode(const std::string &s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 &&
               hexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

std::string HttpRequest::header(const char *name) const {
  for (const auto &[k, v] : headers)
    if (k == name) return v;
  return "";
}

// Tells an absent header from one with an empty value, which header() cannot.
bool HttpRequest::hasHeader(const char *name) const {
  for (const auto &[k, v] : headers)
    if (k == name) return true;
  return false;
}

bool HttpRequest::param(const std::string &key, std::string *value) const {
  size_t at = 0;
  // The <= lets an empty last item be looked at as well; the step past the final '&' or the end
  // then goes beyond size() and ends the loop.
  while (at <= query.size()) {
    size_t end = query.find('&', at);
    if (end == std::string::npos) end = query.size();
    std::string item = query.substr(at, end - at);
    size_t eq = item.find('=');
    // Decoding comes after the split at '&' and '=', so an encoded "%26" in a value does not cut
    // it short. Without '=' the whole item is the name and the value is empty. The first match
    // wins.
    if (percentDecode(item.substr(0, eq)) == key) {
      *value = eq == std::string::npos ? "" : percentDecode(item.substr(eq + 1));
      return true;
    }
    at = end + 1;
  }
  return false;
}

void RequestParser::reset() {
  state_ = State::kHead;
  started_ = false;
  head_.clear();
  partial_.clear();
  remaining_ = 0;
  trailerBytes_ = 0;
  req_ = HttpRequest();
  status_ = 0;
  error_.clear();
}

RequestParser::Result RequestParser::fail(int status, std::string text) {
  state_ = State::kError;
  status_ = status;
  error_ = std::move(text);
  return Result::kError;
}

// Gathers one CRLF- (or LF-) ended line into *out across feeds; true when
// it is whole (without its end), false when more is needed. Over max bytes
// sets *out to a line of max + 1 bytes, which the caller refuses.
bool RequestParser::line(const char *data, size_t n, size_t *at, std::string *out, size_t max) {
  while (*at < n) {
    char c = data[(*at)++];
    if (c == '\n') {
      // The CR may have come in an earlier feed, so it was stored like any other byte and is taken
      // off only here. It therefore counts toward max.
      if (!out->empty() && out->back() == '\r') out->pop_back();
      return true;
    }
    *out += c;
    if (out->size() > max) return false;
  }
  return false;
}

RequestParser::Result RequestParser::feed(const char *data, size_t n, size_t *used) {
  size_t at = 0;
  *used = 0;
  // kDone keeps the loop going with no bytes left, so a request that ends with this feed's last
  // byte is reported now and not at the next call.
  while (at < n || state_ == State::kDone) {
    switch (state_) {
      case State::kDone:
        *used = at;
        return Result::kDone;
      case State::kError:
        *used = at;
        return Result::kError;
      case State::kHead: {
        // Blank lines before a request line are skipped (a client's stray
        // CRLF after a previous body).
        if (head_.empty() && (data[at] == '\r' || data[at] == '\n')) {
          ++at;
          continue;
        }
        started_ = true;
        // Takes at most one line at a time, so that bytes after the blank line stay in data for
        // the body or the next request.
        const char *nl = static_cast<const char *>(memchr(data + at, '\n', n - at));
        size_t take = nl == nullptr ? n - at : static_cast<size_t>(nl - (data + at)) + 1;
        head_.append(data + at, take);
        at += take;
        if (head_.size() > limits_.maxHead)
          return fail(431, "request head over " + std::to_string(limits_.maxHead) + " bytes");
        size_t len = head_.size();
        // The head ends with an empty line, "\n\n" or "\n\r\n". Testing the gathered head and not
        // the new bytes finds it even when a feed boundary splits it.
        bool ended = len >= 2 && head_[len - 1] == '\n' &&
                     (head_[len - 2] == '\n' || (len >= 3 && head_[len - 2] == '\r' && head_[len - 3] == '\n'));
        if (!ended) continue;
        Result r = parseHead();
        if (r == Result::kError) {
          *used = at;
          return r;
        }
        break;
      }
      case State::kBody:
      case State::kChunkData: {
        // The body's bytes (or a chunk's), their count known beforehand.
        size_t take = std::min(remaining_, n - at);
        req_.body.append(data + at, take);
        at += take;
        remaining_ -= take;
        if (remaining_ == 0) state_ = state_ == State::kBody ? State::kDone : State::kChunkEnd;
        break;
      }
      case State::kChunkSize: {
        // line() returns false both for an unfinished line and for one too long; only the length
        // of partial_ tells them apart.
        if (!line(data, n, &at, &partial_, kMaxChunkLine)) {
          if (partial_.size() > kMaxChunkLine) return fail(400, "chunk size line too long");
          continue;
        }
        // Chunk extensions, from ';' on, are dropped.
        std::string size = partial_.substr(0, partial_.find(';'));
        partial_.clear();
        size = trim(size);
        // Sixteen hex digits fill 64 bits exactly, so the sum below cannot overflow. Leading zeros
        // count as digits.
        if (size.empty() || size.size() > 16) return fail(400, "malformed chunk size");
        uint64_t v = 0;
        for (char c : size) {
          int h = hexValue(c);
          if (h < 0) return fail(400, "malformed chunk size");
          v = v * 16 + static_cast<uint64_t>(h);
        }
        // Each chunk passed this check before, so the body never exceeds maxBody and the
        // subtraction cannot wrap, while adding v to the size could. With 65536 allowed and 60000
        // held, chunk size "2000" (8192) is over the 5536 left.
        if (v > limits_.maxBody - req_.body.size())
          return fail(413, "body over " + std::to_string(limits_.maxBody / 1024) + " KiB");
        remaining_ = static_cast<size_t>(v);
        state_ = v == 0 ? State::kTrailer : State::kChunkData;
        break;
      }
      case State::kChunkEnd: {
        char c = data[at++];
        if (c == '\r' && partial_.empty()) {
          // Remembers the CR in partial_, as its LF may come in the next feed. A second CR is
          // refused, and a bare LF is accepted.
          partial_ = "\r";
          continue;
        }
        partial_.clear();
        if (c != '\n') return fail(400, "chunk not followed by CRLF");
        state_ = State::kChunkSize;
        break;
      }
      case State::kTrailer: {
        size_t before = at;
        bool whole = line(data, n, &at, &partial_, kMaxTrailer);
        // Counted across lines, since partial_ is emptied after each one and many short lines
        // would pass its own limit. Trailer lines are read and discarded.
        trailerBytes_ += at - before;
        if (trailerBytes_ > kMaxTrailer) return fail(431, "trailer over 8 KiB");
        if (!whole) continue;
        bool empty = partial_.empty();
        partial_.clear();
        if (empty) state_ = State::kDone;
        break;
      }
    }
  }
  *used = at;
  if (state_ == State::kDone) return Result::kDone;
  if (state_ == State::kError) return Result::kError;
  return Result::kNeedMore;
}

// Turns the gathered head into req_ and sets the state for what follows. On success it returns
// kNeedMore even when no body is due; feed() then goes by state_.
RequestParser::Result RequestParser::parseHead() {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < head_.size()) {
    size_t nl = head_.find('\n', at);
    std::string l = head_.substr(at, nl - at);
    if (!l.empty() && l.back() == '\r') l.pop_back();
    at = nl + 1;
    if (l.empty()) break;
    lines.push_back(std::move(l));
  }
  head_.clear();
  if (lines.empty()) return fail(400, "malformed request line");
  if (lines.size() - 1 > limits_.maxHeaders)
    return fail(431, "more than " + std::to_string(limits_.maxHeaders) + " header lines");

  const std::string &first = lines[0];
  size_t s1 = first.find(' ');
  size_t s2 = s1 == std::string::npos ? s1 : first.find(' ', s1 + 1);
  // Exactly two spaces are allowed, so a doubled space or one inside the target is refused.
  if (s2 == std::string::npos || first.find(' ', s2 + 1) != std::string::npos)
    return fail(400, "malformed request line");
  req_.method = first.substr(0, s1);
  req_.target = first.substr(s1 + 1, s2 - s1 - 1);
  req_.version = first.substr(s2 + 1);
  if (req_.method.empty() || !std::all_of(req_.method.begin(), req_.method.end(), tokenChar))
    return fail(400, "malformed request line");
  if (req_.version != "HTTP/1.1" && req_.version != "HTTP/1.0")
    return fail(505, "HTTP version " + req_.version.substr(0, 20) + " is not served");
  if (req_.target.empty() || req_.target[0] != '/') return fail(400, "malformed request target");
  size_t q = req_.target.find('?');
  req_.path = req_.target.substr(0, q);
  req_.query = q == std::string::npos ? "" : req_.target.substr(q + 1);

  for (size_t i = 1; i < lines.size(); ++i) {
    const std::string &l = lines[i];
    size_t colon = l.find(':');
    // The name must run straight up to the colon. A space before the colon fails, and so does a
    // folded line that begins with a space or tab.
    if (colon == 0 || colon == std::string::npos ||
        !std::all_of(l.begin(), l.begin() + static_cast<long>(colon), tokenChar))
      return fail(400, "malformed header line");
    req_.headers.emplace_back(lower(l.substr(0, colon)), trim(l.substr(colon + 1)));
  }

  std::string connection = lower(req_.header("connection"));
  // HTTP/1.1 keeps the connection unless told to close; HTTP/1.0 closes it unless told to keep it.
  req_.keepAlive = req_.version == "HTTP/1.1" ? connection.find("close") == std::string::npos
                                              : connection.find("keep-alive") != std::string::npos;

  bool sized = false, chunked = false;
  uint64_t length = 0;
  for (const auto &[k, v] : req_.headers) {
    if (k == "transfer-encoding") {
      if (lower(v) != "chunked")
        return fail(501, "transfer coding \"" + v.substr(0, 40) + "\" is not served (only chunked)");
      chunked = true;
    } else if (k == "content-length") {
      if (v.empty() || v.size() > 20 || !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return fail(400, "Content-Length \"" + v.substr(0, 40) + "\" is not a byte count");
      uint64_t n = 0;
      for (char c : v) {
        uint64_t digit = static_cast<uint64_t>(c - '0');
        // Tests before multiplying, so n never wraps: 18446744073709551615 passes, and the same
        // number ending in 6 is refused at its last digit.
        if (n > (UINT64_MAX - digit) / 10)
          return fail(400, "Content-Length \"" + v.substr(0, 40) + "\" is not a byte count");
        n = n * 10 + digit;
      }
      // A repeated Content-Length with the same number is accepted.
      if (sized && n != length) return fail(400, "two different Content-Length values");
      sized = true;
      length = n;
    }
  }
  if (sized && chunked) return fail(400, "both Content-Length and Transfer-Encoding");
  if (chunked) {
    state_ = State::kChunkSize;
  } else if (length > limits_.maxBody) {
    return fail(413, "body over " + std::to_string(limits_.maxBody / 1024) + " KiB");
  } else {
    // The limit was checked on the 64-bit length first, so this cast cannot cut it. Without either
    // length header, length is 0 and the request is done at its head.
    remaining_ = static_cast<size_t>(length);
    state_ = length == 0 ? State::kDone : State::kBody;
  }
  return Result::kNeedMore;
}

}  // namespace roverd
