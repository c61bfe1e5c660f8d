// The request parser on its own: each case fed whole and in pieces of
// every size in a table, since the network splits requests anywhere.
#include <gtest/gtest.h>

#include "http_request.h"

namespace {

using roverd::HttpLimits;
using roverd::HttpRequest;
using roverd::RequestParser;
using Result = RequestParser::Result;
using namespace std::string_literals;

// The result starts as kNeedMore, so empty input, for which the parser is not fed at all, reads as
// an unfinished request.
struct Outcome {
  Result result = Result::kNeedMore;
  int status = 0;
  std::string error, method, path, query, body;
  size_t used = 0;  // bytes of the input taken for this request
};

// Runs one fresh parser over bytes, handing it at most piece bytes at a time until it reports
// kDone or kError or the input runs out. The strings are copied into the Outcome because the
// parser goes away on return. A piece of 0 would loop forever.
Outcome parse(const std::string &bytes, size_t piece, HttpLimits limits = {}) {
  RequestParser p(limits);
  Outcome o;
  size_t at = 0;
  while (at < bytes.size()) {
    // The last piece is whatever is left: 24 bytes in pieces of 7 go in as 7, 7, 7 and 3.
    size_t n = std::min(piece, bytes.size() - at);
    size_t used = 0;
    o.result = p.feed(bytes.data() + at, n, &used);
    if (o.result != Result::kNeedMore) {
      // The parser counts from the start of the piece it was given, so the bytes of earlier pieces
      // are added. With pieces of 64, a request ending 6 bytes into the second piece gives 64 + 6
      // = 70.
      o.used = at + used;
      break;
    }
    // While more is needed the whole piece counts as taken, whatever used says. This relies on the
    // parser keeping partial lines itself, as no byte is offered twice.
    at += n;
  }
  o.status = p.status();
  o.error = p.error();
  o.method = p.request().method;
  o.path = p.request().path;
  o.query = p.request().query;
  o.body = p.request().body;
  return o;
}

// 100000 is longer than the inputs below, so it feeds them whole; 1 splits at every byte, even
// between CR and LF.
const size_t kPieces[] = {100000, 1, 2, 3, 7, 64, 1000};

TEST(HttpRequest, WholeRequestsAreReadTheSameInAnyPieces) {
  struct Case {
    const char *what;
    std::string bytes;
    std::string method, path, query, body;
  };
  // Put behind every case so that large pieces carry bytes past the request's end, which must not
  // leak into its body or fields.
  const std::string next = "GET /next HTTP/1.1\r\n\r\n";
  // In the chunked case the size is hex and the extension after ";" is skipped: 3 bytes "abc",
  // then A for 10 digits, makes a 13-byte body. The 0 chunk ends it, and the trailer line is read
  // but adds nothing to the body.
  const Case cases[] = {
      {"get", "GET /api/state HTTP/1.1\r\nHost: localhost\r\n\r\n", "GET", "/api/state", "", ""},
      {"bare LF lines", "GET / HTTP/1.0\nHost: x\n\n", "GET", "/", "", ""},
      {"sized body", "POST /api/request?wait=0 HTTP/1.1\r\nContent-Length: 4\r\n\r\nabcd", "POST",
       "/api/request", "wait=0", "abcd"},
      {"chunked body with extension and trailer",
       "POST /p HTTP/1.1\r\nTransfer-Encoding: Chunked\r\n\r\n3;x=y\r\nabc\r\nA\r\n0123456789\r\n0\r\nT: 1\r\n\r\n",
       "POST", "/p", "", "abc0123456789"},
      {"leading blank line", "\r\nGET /x HTTP/1.1\r\n\r\n", "GET", "/x", "", ""},
  };
  for (const Case &c : cases) {
    for (size_t piece : kPieces) {
      Outcome o = parse(c.bytes + next, piece);
      ASSERT_EQ(o.result, Result::kDone) << c.what << " in pieces of " << piece << ": " << o.error;
      EXPECT_EQ(o.method, c.method) << c.what;
      EXPECT_EQ(o.path, c.path) << c.what;
      EXPECT_EQ(o.query, c.query) << c.what;
      EXPECT_EQ(o.body, c.body) << c.what << " in pieces of " << piece;
      // A request that follows is left for the next parse.
      EXPECT_LE(o.used, c.bytes.size()) << c.what << " in pieces of " << piece;
    }
  }
}

TEST(HttpRequest, BadOrOversizedRequestsAreRefusedBeforeTheirBodyIsRead) {
  HttpLimits limits;
  // Under 1 KiB, so the error text, which counts in whole KiB, says 0.
  limits.maxBody = 100;
  const std::string post = "POST /p HTTP/1.1\r\n";
  struct Case {
    const char *what;
    std::string bytes;
    int status;
    std::string error;
  };
  // The size cases sit just past a limit: hex 65 is 101 bytes, and hex 32 + 33 is 50 + 51 = 101
  // though each chunk alone would fit. In 64 bits a length of 2^64 would wrap to 0 and 2^64+1 to
  // 1, both acceptable sizes, so overflow has to be caught. The NUL cases need the s suffix, since
  // a plain literal would be cut at the NUL.
  const Case cases[] = {
      {"sized over the limit", post + "Content-Length: 101\r\n\r\n", 413, "body over 0 KiB"},
      {"chunk over the limit", post + "Transfer-Encoding: chunked\r\n\r\n65\r\n", 413, "body over 0 KiB"},
      {"chunks adding up over the limit",
       post + "Transfer-Encoding: chunked\r\n\r\n32\r\n" + std::string(50, 'a') + "\r\n33\r\n", 413,
       "body over 0 KiB"},
      {"huge chunk size", post + "Transfer-Encoding: chunked\r\n\r\nffffffffffffffffff\r\n", 400,
       "malformed chunk size"},
      {"chunk size not hex", post + "Transfer-Encoding: chunked\r\n\r\nzz\r\n", 400, "malformed chunk size"},
      {"chunk without its CRLF", post + "Transfer-Encoding: chunked\r\n\r\n1\r\nab", 400,
       "chunk not followed by CRLF"},
      {"negative length", post + "Content-Length: -5\r\n\r\n", 400, "Content-Length \"-5\" is not a byte count"},
      {"length 2^64+1", post + "Content-Length: 18446744073709551617\r\n\r\n", 400,
       "Content-Length \"18446744073709551617\" is not a byte count"},
      {"length 2^64", post + "Content-Length: 18446744073709551616\r\n\r\n", 400,
       "Content-Length \"18446744073709551616\" is not a byte count"},
      {"length with a space inside", post + "Content-Length: 1 2\r\n\r\n", 400,
       "Content-Length \"1 2\" is not a byte count"},
      {"other coding", post + "Transfer-Encoding: gzip\r\n\r\n", 501,
       "transfer coding \"gzip\" is not served (only chunked)"},
      {"malformed request line", "GET /\r\n\r\n", 400, "malformed request line"},
      {"target not a path", "GET http://x/ HTTP/1.1\r\n\r\n", 400, "malformed request target"},
      {"unknown version", "GET / HTTP/2.0\r\n\r\n", 505, "HTTP version HTTP/2.0 is not served"},
      {"space before colon", "GET / HTTP/1.1\r\nHost : x\r\n\r\n", 400, "malformed header line"},
      {"folded header", "GET / HTTP/1.1\r\nA: b\r\n c\r\n\r\n", 400, "malformed header line"},
      {"NUL in the method", "G\0T / HTTP/1.1\r\n\r\n"s, 400, "malformed request line"},
      {"NUL in a header name", "GET / HTTP/1.1\r\nHost\0: x\r\n\r\n"s, 400,
       "malformed header line"},
      {"head over the limit", "GET / HTTP/1.1\r\nX: " + std::string(16 * 1024, 'a'), 431,
       "request head over 16384 bytes"},
  };
  for (const Case &c : cases) {
    for (size_t piece : kPieces) {
      Outcome o = parse(c.bytes, piece, limits);
      // Several inputs stop right after the offending line, so a parser that waited for the body
      // would end in kNeedMore and fail here.
      ASSERT_EQ(o.result, Result::kError) << c.what << " in pieces of " << piece;
      EXPECT_EQ(o.status, c.status) << c.what;
      EXPECT_EQ(o.error, c.error) << c.what;
    }
  }
}

TEST(HttpRequest, HeaderLinesAreCountedAndLookedUpByLowerCaseName) {
  std::string head = "GET /x?wait=3%30&a HTTP/1.1\r\n";
  // The 100 lines come to about 900 bytes, far below the 16384 byte head limit, so the refusal of
  // one more line below can come from the count alone.
  for (int i = 0; i < 100; ++i) head += "X-" + std::to_string(i) + ": v\r\n";
  Outcome o = parse(head + "\r\n", 1000);
  EXPECT_EQ(o.result, Result::kDone) << o.error;
  o = parse(head + "Y: 1\r\n\r\n", 1000);
  EXPECT_EQ(o.status, 431);
  EXPECT_EQ(o.error, "more than 100 header lines");

  // Fed directly rather than through parse(), because Outcome carries neither headers nor
  // parameters.
  RequestParser p;
  const std::string r = "GET /x?wait=3%30&a&b=c+d HTTP/1.1\r\nContent-TYPE:  text/x \r\nConnection: close\r\n\r\n";
  size_t used = 0;
  ASSERT_EQ(p.feed(r.data(), r.size(), &used), Result::kDone);
  const HttpRequest &q = p.request();
  // The name was sent as "Content-TYPE" and the value with spaces on both sides; the lookup sees
  // the name in lower case and the value trimmed.
  EXPECT_EQ(q.header("content-type"), "text/x");
  // HTTP/1.1 keeps connections open by default, so the false comes from the Connection header.
  EXPECT_FALSE(q.keepAlive);
  std::string v;
  EXPECT_TRUE(q.param("wait", &v));
  // %30 is the character 0, so 3%30 decodes to "30".
  EXPECT_EQ(v, "30");
  EXPECT_TRUE(q.param("a", &v));
  // A parameter without "=" is present but empty. v still held "30", so this also shows that
  // param() overwrites it.
  EXPECT_EQ(v, "");
  EXPECT_TRUE(q.param("b", &v));
  EXPECT_EQ(v, "c d");
  // The c appears just inside b's value, so it must not be found as a name.
  EXPECT_FALSE(q.param("c", &v));
}

}  // namespace
