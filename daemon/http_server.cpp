#include "http_server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "http_request.h"

namespace roverd {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kStreamBacklog = 1024 * 1024;  // bytes a slow stream may fall behind before it is closed
constexpr int kStreamPingSeconds = 15;
constexpr int kStreamSocketBuffer = 64 * 1024;
constexpr int kMaxWaitMs = 60000;
constexpr int kListenBacklog = 1024;
constexpr int kAcceptPauseMs = 100;  // out of descriptors: accept again after this
constexpr size_t kReadChunk = 16 * 1024;
constexpr size_t kStreamInputCap = 64 * 1024;  // what a stream client may send before it is closed
// A refused request's connection is closed after its answer, but what the
// client still sends is read for a moment first: closing with unread input
// would reset the connection and could lose the answer on its way.
constexpr int kDrainMs = 1000;
constexpr size_t kDrainCap = 1024 * 1024;

std::string dumpJson(const json &j) {
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

const char *reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    default: return "Status";
  }
}

// A whole response: status line, the headers every answer carries, body.
std::string response(int status, const char *type, const std::string &body, bool close,
                     bool headOnly, bool noStore) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
  if (noStore) out += "Cache-Control: no-store\r\n";
  out += std::string("Content-Type: ") + type + "\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += "X-Content-Type-Options: nosniff\r\nContent-Security-Policy: frame-ancestors 'none'\r\n";
  if (close) out += "Connection: close\r\n";
  out += "\r\n";
  if (!headOnly) out += body;
  return out;
}

std::string jsonResponse(int status, const json &body, bool close, bool headOnly = false) {
  return response(status, "application/json", dumpJson(body), close, headOnly, true);
}

// One piece of a chunked body.
std::string chunk(const std::string &data) {
  char size[24];
  snprintf(size, sizeof size, "%zx\r\n", data.size());
  return size + data + "\r\n";
}

// The event name of a core topic on the stream.
const char *eventName(const std::string &topic) {
  if (topic.rfind("line/", 0) == 0) return "line";
  if (topic.rfind("camera/", 0) == 0) return "camera";
  if (topic == "stats") return "stats";
  if (topic == "deadman") return "deadman";
  return "message";
}

std::string peerName(const sockaddr_storage &sa) {
  char text[INET6_ADDRSTRLEN] = "";
  if (sa.ss_family == AF_INET)
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in &>(sa).sin_addr, text, sizeof text);
  else if (sa.ss_family == AF_INET6)
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 &>(sa).sin6_addr, text, sizeof text);
  return text;
}

}  // namespace

// What the core's threads hand to the loop: events for the streams and the
// results of commands. Shared with the callbacks so that a result arriving
// after the server is gone finds it closed rather than freed.
struct Mailbox {
  std::mutex mu;
  int wakeFd = -1;
  bool open = true;
  std::deque<std::shared_ptr<const std::string>> events;
  std::deque<std::pair<uint64_t, CommandResult>> results;

  void wake() {
    uint64_t one = 1;
    if (wakeFd >= 0 && write(wakeFd, &one, sizeof one) < 0) {
      // The counter is full: a wake is already pending.
    }
  }
  void post(uint64_t conn, CommandResult r) {
    std::lock_guard<std::mutex> lock(mu);
    if (!open) return;
    results.emplace_back(conn, std::move(r));
    wake();
  }
  ~Mailbox() {
    if (wakeFd >= 0) close(wakeFd);
  }
};

// One client connection. The loop thread alone touches it.
struct Conn {
  enum class Mode { kReading, kWaiting, kWriting, kStream, kDraining };
  uint64_t id = 0;
  int fd = -1;
  std::string peer;
  Mode mode = Mode::kReading;
  RequestParser parser;
  std::string in;      // bytes received beyond the request being handled
  std::string out;     // bytes still to send, from outAt
  size_t outAt = 0;
  bool closeAfterWrite = false;
  bool chunked = true;  // a stream's body is chunked (HTTP/1.1)
  bool headOnly = false;
  Clock::time_point idleUntil;    // reading, nothing of a request yet
  Clock::time_point requestUntil; // reading, the head or the body begun
  Clock::time_point lastProgress; // writing: when bytes last went out
  Clock::time_point nextPing;     // streams
  size_t streamInput = 0;  // bytes a stream client sent; bytes drained before a close
  Clock::time_point drainUntil;
  uint32_t interest = 0;
  explicit Conn(HttpLimits limits) : parser(limits) {}
};

struct HttpServer::Impl {
  CoreApi &core;
  HttpOptions o;
  int listenFd = -1;
  int epollFd = -1;
  int port = -1;
  int subscription = 0;
  std::thread thread;
  std::shared_ptr<Mailbox> mail = std::make_shared<Mailbox>();
  std::atomic<bool> stopping{false};

  // The loop thread's own.
  std::map<int, std::unique_ptr<Conn>> conns;  // by descriptor
  std::map<uint64_t, int> fdOf;                // connection id -> descriptor
  std::map<std::string, int> perClient;        // connections by client address
  std::map<std::string, int> streamsOf;        // open streams by client address
  int streamCount = 0;
  uint64_t nextId = 1;
  bool listening = true;
  Clock::time_point acceptAgain;

  struct Bucket {
    double tokens;
    Clock::time_point last;
  };
  std::map<std::string, Bucket> buckets;

  std::atomic<unsigned long long> requests{0}, refused{0}, streamsServed{0}, dropped{0}, connRefused{0};

  Impl(CoreApi &c, HttpOptions opts) : core(c), o(std::move(opts)) {}

  ~Impl() {
    for (auto &[fd, c] : conns) close(fd);
    if (listenFd >= 0) close(listenFd);
    if (epollFd >= 0) close(epollFd);
    std::lock_guard<std::mutex> lock(mail->mu);
    mail->open = false;
  }

  bool rateAllowed(const std::string &client) {
    if (o.maxRate <= 0) return true;
    Clock::time_point t = Clock::now();
    auto it = buckets.find(client);
    if (it == buckets.end()) {
      if (buckets.size() > 4096) buckets.clear();  // bounded: forget idle clients
      it = buckets.emplace(client, Bucket{static_cast<double>(o.maxRate), t}).first;
    }
    Bucket &b = it->second;
    double elapsed = std::chrono::duration<double>(t - b.last).count();
    b.last = t;
    b.tokens = std::min(static_cast<double>(o.maxRate), b.tokens + elapsed * o.maxRate);
    if (b.tokens < 1) return false;
    b.tokens -= 1;
    return true;
  }

  // ---- descriptors and the loop ----

  void watch(Conn &c, uint32_t interest) {
    if (c.interest == interest) return;
    epoll_event ev{};
    ev.events = interest;
    ev.data.fd = c.fd;
    epoll_ctl(epollFd, EPOLL_CTL_MOD, c.fd, &ev);
    c.interest = interest;
  }

  void closeConn(int fd) {
    auto it = conns.find(fd);
    if (it == conns.end()) return;
    Conn &c = *it->second;
    epoll_ctl(epollFd, EPOLL_CTL_DEL, fd, nullptr);
    close(fd);
    fdOf.erase(c.id);
    if (--perClient[c.peer] <= 0) perClient.erase(c.peer);
    std::string gone;
    if (c.mode == Conn::Mode::kStream) {
      streamCountHint = --streamCount;
      // Only the client's last stream counts: another may still be open.
      if (--streamsOf[c.peer] <= 0) {
        streamsOf.erase(c.peer);
        gone = c.peer;
      }
    }
    conns.erase(it);
    if (!gone.empty()) core.clientGone(gone);
  }

  void acceptAll() {
    for (;;) {
      sockaddr_storage sa{};
      socklen_t len = sizeof sa;
      int fd = accept4(listenFd, reinterpret_cast<sockaddr *>(&sa), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          // Out of descriptors: stop accepting for a moment rather than spin.
          epoll_ctl(epollFd, EPOLL_CTL_DEL, listenFd, nullptr);
          listening = false;
          acceptAgain = Clock::now() + std::chrono::milliseconds(kAcceptPauseMs);
        }
        return;
      }
      std::string peer = peerName(sa);
      const char *why = nullptr;
      if (static_cast<int>(conns.size()) >= o.maxConnections) why = "too many connections";
      else if (perClient[peer] >= o.maxPerClient) why = "too many connections from one client address";
      if (why != nullptr) {
        if (perClient[peer] == 0) perClient.erase(peer);
        // Refused: a short answer if the socket takes it at once, then closed.
        ++connRefused;
        std::string text = jsonResponse(503, json{{"error", why}}, true);
        ssize_t n = send(fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        (void)n;
        close(fd);
        continue;
      }
      auto c = std::make_unique<Conn>(HttpLimits{});
      c->id = nextId++;
      c->fd = fd;
      c->peer = peer;
      Clock::time_point t = Clock::now();
      c->idleUntil = t + std::chrono::milliseconds(o.headMs);
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.fd = fd;
      c->interest = EPOLLIN;
      if (epoll_ctl(epollFd, EPOLL_CTL_ADD, fd, &ev) != 0) {
        close(fd);
        continue;
      }
      ++perClient[peer];
      fdOf[c->id] = fd;
      conns[fd] = std::move(c);
    }
  }

  // Sends what the connection holds; false when it was closed.
  bool flush(Conn &c) {
    while (c.outAt < c.out.size()) {
      ssize_t n = send(c.fd, c.out.data() + c.outAt, c.out.size() - c.outAt, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      if (n <= 0) {
        closeConn(c.fd);
        return false;
      }
      c.outAt += static_cast<size_t>(n);
      c.lastProgress = Clock::now();
    }
    if (c.outAt == c.out.size()) {
      c.out.clear();
      c.outAt = 0;
    } else if (c.outAt > 64 * 1024) {
      c.out.erase(0, c.outAt);
      c.outAt = 0;
    }
    bool pending = !c.out.empty();
    if (c.mode == Conn::Mode::kStream) {
      watch(c, EPOLLIN | (pending ? EPOLLOUT : 0u));
      return true;
    }
    if (pending) {
      watch(c, EPOLLOUT);
      return true;
    }
    if (c.mode == Conn::Mode::kWriting) {
      if (c.closeAfterWrite) {
        shutdown(c.fd, SHUT_WR);
        c.mode = Conn::Mode::kDraining;
        c.streamInput = 0;
        c.drainUntil = Clock::now() + std::chrono::milliseconds(kDrainMs);
        watch(c, EPOLLIN);
        return false;
      }
      // Ready for the next request on the same connection.
      c.mode = Conn::Mode::kReading;
      c.parser.reset();
      c.headOnly = false;
      c.idleUntil = Clock::now() + std::chrono::milliseconds(o.keepAliveMs);
      watch(c, EPOLLIN);
      if (!c.in.empty()) {
        std::string rest = std::move(c.in);
        c.in.clear();
        return take(c, rest.data(), rest.size());
      }
    }
    return true;
  }

  // Answers the request being handled; false when the connection closed.
  bool answer(Conn &c, std::string text, bool close) {
    c.mode = Conn::Mode::kWriting;
    c.closeAfterWrite = close;
    c.out += text;
    c.lastProgress = Clock::now();
    return flush(c);
  }

  bool answerError(Conn &c, int status, const std::string &text, bool close) {
    ++refused;
    return answer(c, jsonResponse(status, json{{"error", text}}, close, c.headOnly), close);
  }

  // Bytes from the client while reading a request.
  bool take(Conn &c, const char *data, size_t n) {
    bool wasStarted = c.parser.started(), wasBody = c.parser.inBody();
    size_t used = 0;
    RequestParser::Result r = c.parser.feed(data, n, &used);
    Clock::time_point t = Clock::now();
    if (!wasStarted && c.parser.started()) c.requestUntil = t + std::chrono::milliseconds(o.headMs);
    if (!wasBody && c.parser.inBody()) c.requestUntil = t + std::chrono::milliseconds(o.bodyMs);
    if (r == RequestParser::Result::kNeedMore) return true;
    ++requests;
    if (r == RequestParser::Result::kError)
      return answerError(c, c.parser.status(), c.parser.error(), true);
    c.in.append(data + used, n - used);
    return handle(c, c.parser.request());
  }

  void readable(Conn &c) {
    char buf[kReadChunk];
    ssize_t n = recv(c.fd, buf, sizeof buf, 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    if (n <= 0) {
      closeConn(c.fd);
      return;
    }
    if (c.mode == Conn::Mode::kStream || c.mode == Conn::Mode::kDraining) {
      // A stream client has nothing to say; a flood of it is closed.
      c.streamInput += static_cast<size_t>(n);
      if (c.streamInput > (c.mode == Conn::Mode::kStream ? kStreamInputCap : kDrainCap)) closeConn(c.fd);
      return;
    }
    if (c.mode != Conn::Mode::kReading) {
      c.in.append(buf, static_cast<size_t>(n));  // a pipelined request, taken after this one
      return;
    }
    take(c, buf, static_cast<size_t>(n));
  }

  // Closes what overran its deadline; returns ms until the next deadline.
  int expire() {
    Clock::time_point t = Clock::now();
    Clock::time_point next = t + std::chrono::seconds(60);
    if (!listening) {
      if (t >= acceptAgain) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = listenFd;
        epoll_ctl(epollFd, EPOLL_CTL_ADD, listenFd, &ev);
        listening = true;
      } else {
        next = std::min(next, acceptAgain);
      }
    }
    std::vector<int> late;
    std::vector<int> slow;
    std::vector<int> ping;
    for (auto &[fd, cp] : conns) {
      Conn &c = *cp;
      Clock::time_point due = next;
      bool pending = !c.out.empty();
      if (pending) {
        due = c.lastProgress + std::chrono::milliseconds(o.writeMs);
        if (t >= due) {
          slow.push_back(fd);
          continue;
        }
      } else if (c.mode == Conn::Mode::kReading) {
        due = c.parser.started() ? c.requestUntil : c.idleUntil;
        if (t >= due) {
          late.push_back(fd);
          continue;
        }
      } else if (c.mode == Conn::Mode::kDraining) {
        due = c.drainUntil;
        if (t >= due) {
          late.push_back(fd);
          continue;
        }
      } else if (c.mode == Conn::Mode::kStream) {
        due = c.nextPing;
        if (t >= due) {
          ping.push_back(fd);
          due = t + std::chrono::seconds(kStreamPingSeconds);
        }
      }
      next = std::min(next, due);
    }
    for (int fd : slow) {
      auto it = conns.find(fd);
      if (it == conns.end()) continue;
      if (it->second->mode == Conn::Mode::kStream) ++dropped;  // a stream that stopped reading
      closeConn(fd);
    }
    for (int fd : late) {
      auto it = conns.find(fd);
      if (it == conns.end()) continue;
      Conn &c = *it->second;
      if (c.mode == Conn::Mode::kReading && c.parser.started()) {
        ++requests;
        answerError(c, 408, c.parser.inBody() ? "request body not received in time"
                                              : "request head not received in time", true);
      } else {
        closeConn(fd);  // an idle connection: closed without a word
      }
    }
    for (int fd : ping) {
      auto it = conns.find(fd);
      if (it == conns.end()) continue;
      Conn &c = *it->second;
      c.nextPing = t + std::chrono::seconds(kStreamPingSeconds);
      c.out += streamBytes(c, ": ping\n\n");
      flush(c);
    }
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(next - t).count();
    return static_cast<int>(std::clamp<long long>(ms + 1, 0, 60000));
  }

  // ---- the mailbox: events and command results from the core ----

  std::string streamBytes(const Conn &c, const std::string &text) {
    return c.chunked ? chunk(text) : text;
  }

  void onEvent(const std::string &topic, const json &event) {
    auto text = std::make_shared<const std::string>(std::string("event: ") + eventName(topic) +
                                                    "\ndata: " + dumpJson(event) + "\n\n");
    std::lock_guard<std::mutex> lock(mail->mu);
    if (streamCountHint.load() == 0) return;
    mail->events.push_back(std::move(text));
    if (mail->events.size() == 1) mail->wake();
  }
  std::atomic<int> streamCountHint{0};

  void drainMail() {
    uint64_t count;
    if (read(mail->wakeFd, &count, sizeof count) < 0) {
      // Nothing pending (another pass took it).
    }
    std::deque<std::shared_ptr<const std::string>> events;
    std::deque<std::pair<uint64_t, CommandResult>> results;
    {
      std::lock_guard<std::mutex> lock(mail->mu);
      events.swap(mail->events);
      results.swap(mail->results);
    }
    for (auto &[id, r] : results) {
      auto it = fdOf.find(id);
      if (it == fdOf.end()) continue;  // the client left while it waited
      Conn &c = *conns[it->second];
      if (r.status != 200) ++refused;
      answer(c, jsonResponse(r.status, r.body, !c.parser.request().keepAlive), !c.parser.request().keepAlive);
    }
    if (events.empty()) return;
    std::vector<int> streams;
    for (auto &[fd, c] : conns)
      if (c->mode == Conn::Mode::kStream) streams.push_back(fd);
    for (int fd : streams) {
      auto it = conns.find(fd);
      if (it == conns.end()) continue;
      Conn &c = *it->second;
      std::string text;
      for (const auto &e : events) text += *e;
      if (c.out.size() - c.outAt + text.size() > kStreamBacklog) {
        ++dropped;  // too slow: closed rather than let it grow
        closeConn(fd);
        continue;
      }
      c.out += streamBytes(c, text);
      c.nextPing = Clock::now() + std::chrono::seconds(kStreamPingSeconds);
      flush(c);
    }
  }

  void loop() {
    std::vector<epoll_event> ready(256);
    while (!stopping) {
      int timeout = expire();
      int n = epoll_wait(epollFd, ready.data(), static_cast<int>(ready.size()), timeout);
      if (n < 0 && errno == EINTR) continue;
      for (int i = 0; i < n; ++i) {
        int fd = ready[static_cast<size_t>(i)].data.fd;
        uint32_t ev = ready[static_cast<size_t>(i)].events;
        if (fd == listenFd) {
          acceptAll();
          continue;
        }
        if (fd == mail->wakeFd) {
          drainMail();
          continue;
        }
        auto it = conns.find(fd);
        if (it == conns.end()) continue;
        Conn &c = *it->second;
        if (ev & (EPOLLERR | EPOLLHUP)) {
          closeConn(fd);
          continue;
        }
        if (ev & EPOLLOUT) {
          if (!flush(c)) continue;
        }
        if ((ev & EPOLLIN) && conns.count(fd)) readable(*conns[fd]);
      }
    }
    // Stopping: every connection closes; a stream's client counts as gone.
    std::vector<int> fds;
    for (auto &[fd, c] : conns) fds.push_back(fd);
    for (int fd : fds) closeConn(fd);
  }

  // ---- the rules and the routes ----

  enum class Shown { kNone, kRight, kWrong };

  // The token a request shows (a token is set): its bearer header and, on
  // a read, the URL's "token" parameter too, since a browser's event
  // stream cannot send headers. A write never takes it from the URL, so
  // that a link cannot write. Every token shown must be the right one.
  Shown tokenShown(const HttpRequest &req, bool read) const {
    Shown shown = Shown::kNone;
    auto see = [&](const std::string &token) {
      if (shown != Shown::kWrong) shown = sameSecret(token, o.token) ? Shown::kRight : Shown::kWrong;
    };
    const std::string prefix = "Bearer ";
    std::string auth = req.header("authorization");
    if (auth.rfind(prefix, 0) == 0) see(auth.substr(prefix.size()));
    std::string fromUrl;
    if (read && req.param("token", &fromUrl)) see(fromUrl);
    return shown;
  }

  // Every request passes here first: 0 when it may go on, else the refusal
  // (status and text).
  int screen(const HttpRequest &req, const std::string &client, std::string *text) {
    bool read = req.method == "GET" || req.method == "HEAD";
    // The page's files (served from memory) do not count against the rate:
    // the page loads a score of modules at once, and two loads within a
    // second would otherwise leave it half loaded and dead.
    bool pageFile = read && findWebFile(req.path) != nullptr;
    if (!pageFile && !rateAllowed(client)) {
      *text = "too many requests: at most " + std::to_string(o.maxRate) + " a second from one client";
      return 429;
    }
    std::string host = req.header("host");
    std::string name = hostName(host);
    if (o.token.empty() && !isLoopback(name)) {
      *text = "Host \"" + host.substr(0, 100) +
              "\" is not a loopback name: without a token roverd answers only localhost";
      return 403;
    }
    Shown shown = o.token.empty() ? Shown::kNone : tokenShown(req, read);
    // With a token roverd may listen on the network, where a page elsewhere
    // could reach it through a DNS name rebound to its address: a request
    // that names it by a name (not an address) must carry the token.
    if (!o.token.empty() && !isLoopback(name) && !isAddressLiteral(name) && shown != Shown::kRight) {
      *text = "Host \"" + host.substr(0, 100) +
              "\" is a name, not an address: roverd answers it only with the token "
              "(Authorization: Bearer <token>)";
      return 403;
    }
    // The page's files hold no robot data: they load without the token, so
    // that the page can ask for it. Every other read needs it, unless the
    // operator opened reads.
    if (read && !o.token.empty() && !pageFile) {
      if (shown == Shown::kWrong) {
        *text = "wrong token";
        return 401;
      }
      if (shown == Shown::kNone && !o.openReads) {
        *text = "missing token: Authorization: Bearer <token>, or ?token=<token> on a read";
        return 401;
      }
    }
    if (read) return 0;
    if (req.method != "POST") {
      *text = "method " + req.method.substr(0, 20) + " is not served";
      return 405;
    }
    if (o.readOnly) {
      *text = "roverd is read-only: writes are refused";
      return 403;
    }
    if (req.hasHeader("origin")) {
      std::string origin = req.header("origin");
      if (origin != "http://" + host) {
        *text = "cross-origin write refused: Origin \"" + origin.substr(0, 100) +
                "\" does not match Host \"" + host.substr(0, 100) + "\"";
        return 403;
      }
    }
    if (!o.token.empty() && shown != Shown::kRight) {
      std::string fromUrl;
      if (shown == Shown::kWrong) *text = "wrong token";
      else if (req.param("token", &fromUrl))
        *text = "missing token: Authorization: Bearer <token> (a write never takes it from the URL)";
      else
        *text = "missing token: Authorization: Bearer <token>";
      return 401;
    }
    std::string type = req.header("content-type");
    if (type.substr(0, type.find(';')) != "application/json") {
      *text = "writes need Content-Type: application/json";
      return 415;
    }
    return 0;
  }

  bool command(Conn &c, const HttpRequest &req, const char *key, int waitMs) {
    json cmd;
    try {
      cmd = json::parse(req.body);
    } catch (const json::exception &e) {
      return answerError(c, 400, std::string("malformed JSON: ") + e.what(), !req.keepAlive);
    }
    if (!cmd.is_object() || !cmd.contains(key))
      return answerError(c, 400, std::string("this endpoint takes a command with \"") + key + "\"",
                         !req.keepAlive);
    // The answer comes through the mailbox, now or when the reply does: a
    // wait holds no thread.
    c.mode = Conn::Mode::kWaiting;
    watch(c, 0);
    std::weak_ptr<Mailbox> box = mail;
    uint64_t id = c.id;
    core.runAsync(cmd, c.peer, waitMs, [box, id](CommandResult r) {
      if (auto m = box.lock()) m->post(id, std::move(r));
    });
    return true;
  }

  bool startStream(Conn &c, const HttpRequest &req) {
    if (stopping) return answerError(c, 503, "roverd is stopping", true);
    if (streamCount >= o.maxClients)
      return answerError(c, 429, "too many stream clients: at most " + std::to_string(o.maxClients), true);
    ++streamsServed;
    ++streamCount;
    streamCountHint = streamCount;
    ++streamsOf[c.peer];
    c.mode = Conn::Mode::kStream;
    c.chunked = req.version == "HTTP/1.1";
    // A modest kernel buffer, so that a client that stops reading shows as
    // output that does not move (and is closed) rather than megabytes the
    // kernel keeps on its behalf.
    int buffer = kStreamSocketBuffer;
    setsockopt(c.fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    c.out += "HTTP/1.1 200 OK\r\nCache-Control: no-store\r\nContent-Type: text/event-stream\r\n"
             "X-Accel-Buffering: no\r\nX-Content-Type-Options: nosniff\r\n"
             "Content-Security-Policy: frame-ancestors 'none'\r\n";
    c.out += c.chunked ? "Transfer-Encoding: chunked\r\n\r\n" : "Connection: close\r\n\r\n";
    c.out += streamBytes(c, "retry: 1000\n: connected\n\n");
    c.lastProgress = Clock::now();
    c.nextPing = c.lastProgress + std::chrono::seconds(kStreamPingSeconds);
    return flush(c);
  }

  bool handle(Conn &c, const HttpRequest &req) {
    c.headOnly = req.method == "HEAD";
    bool close = !req.keepAlive;
    std::string text;
    int refusal = screen(req, c.peer, &text);
    if (refusal != 0) return answerError(c, refusal, text, close || refusal == 429);
    const std::string &path = req.path;
    bool get = req.method != "POST";
    if (get) {
      if (const WebFile *f = findWebFile(path))
        return answer(c, response(200, f->type, std::string(reinterpret_cast<const char *>(f->data), f->size),
                                  close, c.headOnly, false), close);
      if (path == "/api/describe") return answer(c, jsonResponse(200, core.describe(), close, c.headOnly), close);
      if (path == "/api/state") {
        json state = core.state();
        state["http"] = {{"requests", requests.load()},
                         {"refused", refused.load()},
                         {"streams", streamsServed.load()},
                         {"tooSlow", dropped.load()},
                         {"connectionsRefused", connRefused.load()}};
        return answer(c, jsonResponse(200, state, close, c.headOnly), close);
      }
      if (path == "/api/stream") return startStream(c, req);
      if (path == "/api/sim" && o.simState)
        return answer(c, jsonResponse(200, o.simState(), close, c.headOnly), close);
    } else {
      if (path == "/api/request") {
        int waitMs = 1000;
        std::string w;
        if (req.param("wait", &w)) {
          char *end = nullptr;
          errno = 0;
          long v = strtol(w.c_str(), &end, 10);
          if (w.empty() || *end != '\0' || errno != 0 || v < 0 || v > kMaxWaitMs)
            return answerError(c, 400, "wait must be milliseconds 0 to " + std::to_string(kMaxWaitMs), close);
          waitMs = static_cast<int>(v);
        }
        return command(c, req, "device", waitMs);
      }
      if (path == "/api/camera") return command(c, req, "camera", 0);
      if (path == "/api/beacon") return command(c, req, "beacon", 0);
      if (path == "/api/sim" && o.simCommand) {
        json cmd;
        try {
          cmd = json::parse(req.body);
        } catch (const json::exception &e) {
          return answerError(c, 400, std::string("malformed JSON: ") + e.what(), close);
        }
        CommandResult r = o.simCommand(cmd);
        return answer(c, jsonResponse(r.status, r.body, close), close);
      }
    }
    return answerError(c, 404, "unknown path " + path.substr(0, 200), close);
  }
};

HttpServer::HttpServer(CoreApi &core, HttpOptions options)
    : impl_(std::make_unique<Impl>(core, std::move(options))) {}

HttpServer::~HttpServer() {
  stop();
}

bool HttpServer::bind(std::string *error) {
  Impl &im = *impl_;
  auto fail = [&](const std::string &why) {
    *error = "cannot listen on " + im.o.address + ":" + std::to_string(im.o.port) + ": " + why;
    return false;
  };
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo *found = nullptr;
  int rc = getaddrinfo(im.o.address.c_str(), std::to_string(im.o.port).c_str(), &hints, &found);
  if (rc != 0) return fail(gai_strerror(rc));
  int fd = -1;
  int lastErr = 0;
  for (addrinfo *a = found; a != nullptr && fd < 0; a = a->ai_next) {
    fd = socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      lastErr = errno;
      continue;
    }
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, a->ai_addr, a->ai_addrlen) != 0 || listen(fd, kListenBacklog) != 0) {
      lastErr = errno;
      close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(found);
  if (fd < 0) return fail(strerror(lastErr));
  sockaddr_storage sa{};
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len);
  im.port = ntohs(sa.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6 &>(sa).sin6_port
                                           : reinterpret_cast<sockaddr_in &>(sa).sin_port);
  im.listenFd = fd;

  // Room for every connection allowed, with some to spare for the lines:
  // raise the soft descriptor limit if it is lower, or allow fewer.
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0) {
    rlim_t want = static_cast<rlim_t>(im.o.maxConnections) + 128;
    if (lim.rlim_cur < want) {
      lim.rlim_cur = std::min(want, lim.rlim_max);
      setrlimit(RLIMIT_NOFILE, &lim);
      getrlimit(RLIMIT_NOFILE, &lim);
    }
    if (lim.rlim_cur < want)
      im.o.maxConnections = std::max(8, static_cast<int>(lim.rlim_cur) - 128);
  }

  im.epollFd = epoll_create1(EPOLL_CLOEXEC);
  im.mail->wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (im.epollFd < 0 || im.mail->wakeFd < 0) return fail(strerror(errno));
  for (int watched : {im.listenFd, im.mail->wakeFd}) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = watched;
    epoll_ctl(im.epollFd, EPOLL_CTL_ADD, watched, &ev);
  }
  return true;
}

void HttpServer::start() {
  Impl &im = *impl_;
  im.subscription =
      im.core.subscribe([&im](const std::string &topic, const json &event) { im.onEvent(topic, event); });
  im.thread = std::thread([&im] { im.loop(); });
}

void HttpServer::stop() {
  Impl &im = *impl_;
  if (im.subscription != 0) {
    im.core.unsubscribe(im.subscription);
    im.subscription = 0;
  }
  im.stopping = true;
  im.mail->wake();
  if (im.thread.joinable()) im.thread.join();
}

int HttpServer::port() const {
  return impl_->port;
}

HttpCounts HttpServer::counts() const {
  return {impl_->requests.load(), impl_->refused.load(), impl_->streamsServed.load(),
          impl_->dropped.load(), impl_->connRefused.load()};
}

}  // namespace roverd
