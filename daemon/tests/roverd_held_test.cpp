// roverd's HTTP side while hostile clients hold connections open: half
// requests, commands waiting for replies that never come, refused stream
// clients that do not hang up. A read and a stop must still get through
// at once. The holders connect from other loopback addresses (127.0.0.2
// and up), a few dozen each, so that the per-address cap does not simply
// turn them away; the cap itself is tested on its own. Then the request
// limits: bodies over 64 KiB (sized or chunked), bad Content-Length, too
// many header lines, Host names that only look like loopback ones.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>

#include "roverd_http.h"

namespace {

using namespace roverd_test;

// A raw connection from a chosen loopback source address.
class RawConn {
 public:
  RawConn(const std::string &source, int port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, source.c_str(), &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    if (bind(fd_, reinterpret_cast<sockaddr *>(&from), sizeof from) != 0 ||
        connect(fd_, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~RawConn() {
    if (fd_ >= 0) close(fd_);
  }
  RawConn(const RawConn &) = delete;
  RawConn &operator=(const RawConn &) = delete;

  bool ok() const { return fd_ >= 0; }
  bool send(const std::string &text) {
    size_t at = 0;
    while (at < text.size()) {
      ssize_t n = ::send(fd_, text.data() + at, text.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return false;
      at += static_cast<size_t>(n);
    }
    return true;
  }
  // Reads until the server closes or timeoutMs passes; true on the close.
  bool readToClose(int timeoutMs) { return read(timeoutMs, nullptr) == kClosed; }
  // Reads until text has come; false after timeoutMs or a close.
  bool readUntil(const std::string &text, int timeoutMs) { return read(timeoutMs, &text) == kFound; }
  // Whether the server closed it already (without waiting).
  bool closedNow() { return readToClose(1); }
  const std::string &received() const { return got_; }

 private:
  enum Outcome { kClosed, kFound, kTimedOut };
  Outcome read(int timeoutMs, const std::string *until) {
    auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (until == nullptr || got_.find(*until) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
      if (left <= 0) return kTimedOut;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char buf[4096];
      ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return kClosed;
      got_.append(buf, static_cast<size_t>(n));
    }
    return kFound;
  }

  int fd_ = -1;
  std::string got_;
};

std::string source(int i) {
  return "127.0.0." + std::to_string(2 + i);
}

// The two things that must get through while connections are held: a read
// within 1 s, and a stop that reaches the simulated controller.
void readAndStopGetThrough(const Roverd &r, const char *what) {
  auto t0 = Clock::now();
  int status = 0;
  json state = getJson(r, "/api/state", &status);
  auto readMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
  EXPECT_EQ(status, 200) << what;
  EXPECT_LT(readMs, 1000) << what;

  size_t before = simBrakes(r).size();
  t0 = Clock::now();
  Answer a = post(r, "/api/request?wait=0", R"({"device": "motion", "name": "brakeSetReq"})");
  EXPECT_EQ(a.status, 200) << what << ": " << a.body;
  EXPECT_TRUE(eventually([&] { return simBrakes(r).size() > before; }, 5000)) << what;
  auto stopMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
  EXPECT_LT(stopMs, 1000) << what;
  printf("[ figures  ] %s: GET /api/state %lld ms, brakeSetReq at the controller %lld ms\n", what,
         static_cast<long long>(readMs), static_cast<long long>(stopMs));
}

TEST(RoverdHeld, HalfRequestsHoldNothingAndAreClosedAtTheirDeadline) {
  Roverd r(simArgs({"--deadman-ms", "0"}));
  ASSERT_TRUE(r.listening()) << r.err();
  std::vector<std::unique_ptr<RawConn>> held;
  for (int i = 0; i < 320; ++i) {
    auto c = std::make_unique<RawConn>(source(i % 10), r.port());
    ASSERT_TRUE(c->ok()) << i;
    ASSERT_TRUE(c->send(i % 2 ? "GET /api/state HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                              : "POST /api/request HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                "Content-Type: application/json\r\nContent-Length: 100\r\n\r\n{"));
    held.push_back(std::move(c));
  }
  readAndStopGetThrough(r, "320 half requests held");
  EXPECT_FALSE(held[0]->closedNow());  // still held: the deadline has not come
  // The head's deadline (5 s), or the body's (5 s after its head): each is
  // answered 408 and closed.
  auto t0 = Clock::now();
  for (size_t i = 0; i < held.size(); ++i) {
    ASSERT_TRUE(held[i]->readToClose(20000)) << i;
    EXPECT_EQ(held[i]->received().substr(0, 30), "HTTP/1.1 408 Request Timeout\r\n") << i;
  }
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(10));
}

TEST(RoverdHeld, WaitsForRepliesThatNeverComeHoldNothing) {
  Roverd r(simArgs({"--deadman-ms", "0"}));
  ASSERT_TRUE(r.listening()) << r.err();
  ASSERT_EQ(post(r, "/api/sim", R"({"dropReplies": 1000})").status, 200);
  const std::string body = R"({"device": "motion", "name": "brakeReleaseReq"})";
  auto requestsAtController = [&r] {
    json s = getJson(r, "/api/sim");
    return s.is_object() ? s["controller"]["requestCount"].get<uint64_t>() : 0;
  };
  const uint64_t before = requestsAtController();
  std::vector<std::unique_ptr<RawConn>> held;
  for (int i = 0; i < 400; ++i) {
    auto c = std::make_unique<RawConn>(source(i % 10), r.port());
    ASSERT_TRUE(c->ok()) << i;
    ASSERT_TRUE(c->send("POST /api/request?wait=3000 HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                        "Content-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\n\r\n" + body));
    held.push_back(std::move(c));
  }
  // Held once roverd has taken every one of them (each has sent its
  // request): taking a burst of 400 is not holding them, and under a
  // sanitizer on two busy cores it alone can take longer than the bound.
  ASSERT_TRUE(eventually([&] { return requestsAtController() >= before + 400; }, 30000))
      << requestsAtController() - before << " of 400 sent";
  readAndStopGetThrough(r, "400 waits held");
  // Every wait is answered at its end: sent, no reply.
  for (size_t i = 0; i < held.size(); ++i) {
    ASSERT_TRUE(held[i]->readToClose(20000)) << i;
    EXPECT_EQ(held[i]->received().substr(0, 30), "HTTP/1.1 504 Gateway Timeout\r\n") << i;
  }
}

TEST(RoverdHeld, RefusedStreamClientsAreClosedAtOnce) {
  Roverd r(simArgs({"--deadman-ms", "0"}));
  ASSERT_TRUE(r.listening()) << r.err();
  const std::string get = "GET /api/stream HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  std::vector<std::unique_ptr<RawConn>> streams, refused;
  for (int i = 0; i < 16; ++i) {  // --max-clients: 16 streams are served
    streams.push_back(std::make_unique<RawConn>(source(10), r.port()));
    ASSERT_TRUE(streams.back()->send(get));
  }
  for (auto &s : streams) ASSERT_TRUE(s->readUntil(": connected\n\n", 5000));
  for (int i = 0; i < 160; ++i) {
    refused.push_back(std::make_unique<RawConn>(source(i % 10), r.port()));
    ASSERT_TRUE(refused.back()->send(get));
  }
  for (size_t i = 0; i < refused.size(); ++i) {
    ASSERT_TRUE(refused[i]->readToClose(2000)) << i;
    EXPECT_EQ(refused[i]->received().substr(0, 32), "HTTP/1.1 429 Too Many Requests\r\n") << i;
  }
  readAndStopGetThrough(r, "16 streams and 160 refused stream clients");
}

TEST(RoverdHeld, ConnectionsPastTheCapOfOneAddressAreClosedAtOnce) {
  Roverd r(simArgs({"--deadman-ms", "0", "--max-per-client", "20"}));
  ASSERT_TRUE(r.listening()) << r.err();
  std::vector<std::unique_ptr<RawConn>> conns;
  for (int i = 0; i < 30; ++i) {
    conns.push_back(std::make_unique<RawConn>(source(0), r.port()));
    ASSERT_TRUE(conns.back()->ok());
  }
  // The first 20 are held (idle, within their deadline); the other 10 get
  // a short 503 and are closed.
  for (int i = 20; i < 30; ++i) {
    ASSERT_TRUE(conns[static_cast<size_t>(i)]->readToClose(2000)) << i;
    EXPECT_EQ(conns[static_cast<size_t>(i)]->received().substr(0, 34),
              "HTTP/1.1 503 Service Unavailable\r\n");
  }
  for (int i = 0; i < 20; ++i) EXPECT_FALSE(conns[static_cast<size_t>(i)]->closedNow()) << i;
  // Another address is not affected.
  readAndStopGetThrough(r, "20 idle connections from one address");
}

// A stream client that stops reading is closed once what it was sent has
// not moved for 5 s, and counted among the streams closed as too slow.
TEST(RoverdHeld, StreamThatStopsReadingIsClosedAndCountedAsTooSlow) {
  Roverd r({"--sim", "--http", "127.0.0.1:0", "--sim-rate", "200", "--deadman-ms", "0"});
  ASSERT_TRUE(r.listening()) << r.err();
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int small = 4096;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(r.port()));
  inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to), 0);
  const std::string get = "GET /api/stream HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ASSERT_EQ(send(fd, get.data(), get.size(), MSG_NOSIGNAL), static_cast<ssize_t>(get.size()));
  // Nothing read: the buffers fill, the output stalls, the stream closes.
  json http;
  EXPECT_TRUE(eventually([&] {
    http = getJson(r, "/api/state")["http"];
    return http.is_object() && http["tooSlow"] == 1;
  }, 30000)) << http;
  EXPECT_EQ(http["streams"], 1);
  close(fd);
  EXPECT_EQ(r.stop(), 0);
  EXPECT_NE(r.err().find("1 streams (1 closed as too slow)"), std::string::npos) << r.err();
}

// What roverd answers, byte for byte, to a request it refuses.
std::string refusal(int status, const char *reason, const std::string &error) {
  json body = {{"error", error}};
  std::string text = body.dump();
  return "HTTP/1.1 " + std::to_string(status) + " " + reason +
         "\r\nCache-Control: no-store\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(text.size()) +
         "\r\nX-Content-Type-Options: nosniff\r\nContent-Security-Policy: frame-ancestors "
         "'none'\r\nConnection: close\r\n\r\n" +
         text;
}

TEST(RoverdLimits, OversizedOrMalformedRequestsAreRefusedAtOnceAndRunNothing) {
  Roverd r(simArgs({"--deadman-ms", "0"}));
  ASSERT_TRUE(r.listening()) << r.err();
  const std::string head =
      "POST /api/request?wait=0 HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n";
  // A brake command padded with spaces to 70 KiB: valid JSON, over the limit.
  std::string padded = R"({"device": "motion", "name": "brakeSetReq")" + std::string(70 * 1024, ' ') + "}";
  char size[32];
  snprintf(size, sizeof size, "%zx\r\n", padded.size());
  std::string manyHeaders;
  for (int i = 0; i < 3000; ++i) manyHeaders += "X-H" + std::to_string(i) + ": 1\r\n";
  struct Case {
    const char *what;
    std::string request;
    std::string answer;
  };
  const Case cases[] = {
      {"chunked 70 KiB", head + "Transfer-Encoding: chunked\r\n\r\n" + size + padded + "\r\n0\r\n\r\n",
       refusal(413, "Payload Too Large", "body over 64 KiB")},
      // Only the size line of a 100 MB chunk: refused before its bytes.
      {"chunked 100 MB", head + "Transfer-Encoding: chunked\r\n\r\n6400000\r\n",
       refusal(413, "Payload Too Large", "body over 64 KiB")},
      {"chunked in small pieces", head + "Transfer-Encoding: chunked\r\n\r\n" + [&] {
         std::string out;
         for (size_t at = 0; at < padded.size(); at += 1000) {
           std::string piece = padded.substr(at, 1000);
           char n[16];
           snprintf(n, sizeof n, "%zx\r\n", piece.size());
           out += n + piece + "\r\n";
         }
         return out + "0\r\n\r\n";
       }(), refusal(413, "Payload Too Large", "body over 64 KiB")},
      {"sized 70 KiB", head + "Content-Length: " + std::to_string(padded.size()) + "\r\n\r\n",
       refusal(413, "Payload Too Large", "body over 64 KiB")},
      {"negative length", head + "Content-Length: -5\r\n\r\n",
       refusal(400, "Bad Request", "Content-Length \"-5\" is not a byte count")},
      {"length past 64 bits", head + "Content-Length: 18446744073709551617\r\n\r\n",
       refusal(400, "Bad Request", "Content-Length \"18446744073709551617\" is not a byte count")},
      {"two lengths", head + "Content-Length: 2\r\nContent-Length: 3\r\n\r\n{}",
       refusal(400, "Bad Request", "two different Content-Length values")},
      {"length and chunked", head + "Content-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n",
       refusal(400, "Bad Request", "both Content-Length and Transfer-Encoding")},
      {"3000 header lines", head + manyHeaders + "\r\n",
       refusal(431, "Request Header Fields Too Large", "request head over 16384 bytes")},
      {"101 header lines", head + [] {
         std::string h;
         for (int i = 0; i < 99; ++i) h += "X: " + std::to_string(i) + "\r\n";
         return h;
       }() + "\r\n", refusal(431, "Request Header Fields Too Large", "more than 100 header lines")},
  };
  for (const Case &c : cases) {
    RawConn conn("127.0.0.1", r.port());
    conn.send(c.request);  // the server may close before it has all of it
    ASSERT_TRUE(conn.readToClose(2000)) << c.what;
    EXPECT_EQ(conn.received(), c.answer) << c.what;
  }
  // Within the limit, chunked works as sized does; it is the only brake the
  // controller gets (a refused one run would have come before it).
  std::string small = R"({"device": "motion", "name": "brakeSetReq"})";
  snprintf(size, sizeof size, "%zx\r\n", small.size());
  RawConn conn("127.0.0.1", r.port());
  conn.send(head + "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n" + size + small + "\r\n0\r\n\r\n");
  ASSERT_TRUE(conn.readToClose(2000));
  EXPECT_EQ(conn.received().substr(0, 17), "HTTP/1.1 200 OK\r\n") << conn.received();
  EXPECT_TRUE(eventually([&] { return !simBrakes(r).empty(); }));
  EXPECT_EQ(simBrakes(r).size(), 1u) << simBrakes(r);
}

TEST(RoverdLimits, HostNamesThatOnlyBeginWithALoopbackNameAreRefused) {
  Roverd r(simArgs({"--deadman-ms", "0"}));
  ASSERT_TRUE(r.listening()) << r.err();
  std::string port = std::to_string(r.port());
  struct Case {
    std::string host;
    int status;
  };
  const Case cases[] = {
      {"localhost:" + port, 200},
      {"127.0.0.1:" + port, 200},
      {"[::1]:" + port, 200},
      {"localhost", 200},
      {"localhost:" + port + ".evil.example", 403},
      {"[::1].evil.example", 403},
      {"[::1]:" + port + ".evil.example", 403},
      {"127.0.0.1.evil.example", 403},
      {"evil.example:" + port, 403},
  };
  for (const Case &c : cases) {
    auto res = r.client().Get("/api/state", {{"Host", c.host}});
    ASSERT_TRUE(res) << c.host;
    EXPECT_EQ(res->status, c.status) << c.host;
  }
}

}  // namespace
