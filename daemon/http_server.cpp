#include "http_server.h"

#include <arpa/inet.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <httplib.h>

namespace roverd {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kMaxBody = 64 * 1024;
constexpr size_t kStreamQueue = 4096;  // events a slow stream may fall behind before it is closed
constexpr int kStreamPingSeconds = 15;
constexpr int kMaxWaitMs = 60000;

std::string dumpJson(const json &j) {
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

void sendJson(httplib::Response &res, int status, const json &body) {
  res.status = status;
  res.set_header("Cache-Control", "no-store");
  res.set_content(dumpJson(body), "application/json");
}

void sendError(httplib::Response &res, int status, const std::string &text) {
  sendJson(res, status, json{{"error", text}});
}

// The event name of a core topic on the stream.
const char *eventName(const std::string &topic) {
  if (topic.rfind("line/", 0) == 0) return "line";
  if (topic.rfind("camera/", 0) == 0) return "camera";
  if (topic == "stats") return "stats";
  if (topic == "deadman") return "deadman";
  return "message";
}

}  // namespace

struct Stream {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::shared_ptr<const std::string>> queue;
  bool closed = false;
  bool greeted = false;
  std::string client;
};

struct HttpServer::Impl {
  CoreApi &core;
  HttpOptions o;
  httplib::Server srv;
  std::thread thread;
  int port = -1;
  int subscription = 0;

  std::mutex streamsMu;
  std::set<std::shared_ptr<Stream>> streams;
  bool closing = false;

  struct Bucket {
    double tokens;
    Clock::time_point last;
  };
  std::mutex rateMu;
  std::map<std::string, Bucket> buckets;

  std::atomic<unsigned long long> requests{0}, refused{0}, streamsServed{0}, dropped{0};

  Impl(CoreApi &c, HttpOptions opts) : core(c), o(std::move(opts)) {}

  bool rateAllowed(const std::string &client) {
    if (o.maxRate <= 0) return true;
    std::lock_guard<std::mutex> lock(rateMu);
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

  // Every request passes here first; a refusal is answered at once.
  httplib::Server::HandlerResponse screen(const httplib::Request &req, httplib::Response &res) {
    ++requests;
    auto refuse = [&](int status, const std::string &text) {
      ++refused;
      sendError(res, status, text);
      return httplib::Server::HandlerResponse::Handled;
    };
    if (!rateAllowed(req.remote_addr))
      return refuse(429, "too many requests: at most " + std::to_string(o.maxRate) +
                             " a second from one client");
    std::string host = req.get_header_value("Host");
    if (o.token.empty() && !isLoopback(hostName(host)))
      return refuse(403, "Host \"" + host.substr(0, 100) +
                             "\" is not a loopback name: without a token roverd answers only "
                             "localhost");
    if (req.method == "GET" || req.method == "HEAD") return httplib::Server::HandlerResponse::Unhandled;
    if (req.method != "POST") return refuse(405, "method " + req.method + " is not served");
    if (o.readOnly) return refuse(403, "roverd is read-only: writes are refused");
    if (req.has_header("Origin")) {
      std::string origin = req.get_header_value("Origin");
      if (origin != "http://" + host)
        return refuse(403, "cross-origin write refused: Origin \"" + origin.substr(0, 100) +
                               "\" does not match Host \"" + host.substr(0, 100) + "\"");
    }
    if (!o.token.empty()) {
      std::string auth = req.get_header_value("Authorization");
      const std::string prefix = "Bearer ";
      if (auth.rfind(prefix, 0) != 0) return refuse(401, "missing token: Authorization: Bearer <token>");
      if (!sameSecret(auth.substr(prefix.size()), o.token)) return refuse(401, "wrong token");
    }
    std::string type = req.get_header_value("Content-Type");
    if (type.substr(0, type.find(';')) != "application/json")
      return refuse(415, "writes need Content-Type: application/json");
    return httplib::Server::HandlerResponse::Unhandled;
  }

  // Parses a POST body; false (answered) when it is not JSON.
  bool body(const httplib::Request &req, httplib::Response &res, json *out) {
    try {
      *out = json::parse(req.body);
      return true;
    } catch (const json::exception &e) {
      ++refused;
      sendError(res, 400, std::string("malformed JSON: ") + e.what());
      return false;
    }
  }

  void command(const httplib::Request &req, httplib::Response &res, const char *key, int waitMs) {
    json cmd;
    if (!body(req, res, &cmd)) return;
    if (!cmd.is_object() || !cmd.contains(key)) {
      ++refused;
      sendError(res, 400, std::string("this endpoint takes a command with \"") + key + "\"");
      return;
    }
    CommandResult r = core.run(cmd, req.remote_addr, waitMs);
    if (r.status != 200) ++refused;
    sendJson(res, r.status, r.body);
  }

  void onEvent(const std::string &topic, const json &event) {
    auto text = std::make_shared<const std::string>(std::string("event: ") + eventName(topic) +
                                                    "\ndata: " + dumpJson(event) + "\n\n");
    std::lock_guard<std::mutex> lock(streamsMu);
    for (const auto &s : streams) {
      std::lock_guard<std::mutex> sl(s->mu);
      if (s->closed) continue;
      if (s->queue.size() >= kStreamQueue) {
        s->closed = true;  // too slow: closed rather than let it grow
        ++dropped;
      } else {
        s->queue.push_back(text);
      }
      s->cv.notify_one();
    }
  }

  void stream(const httplib::Request &req, httplib::Response &res) {
    auto s = std::make_shared<Stream>();
    s->client = req.remote_addr;
    {
      std::lock_guard<std::mutex> lock(streamsMu);
      if (closing) {
        sendError(res, 503, "roverd is stopping");
        return;
      }
      if (static_cast<int>(streams.size()) >= o.maxClients) {
        ++refused;
        sendError(res, 429, "too many stream clients: at most " + std::to_string(o.maxClients));
        return;
      }
      streams.insert(s);
    }
    ++streamsServed;
    res.set_header("Cache-Control", "no-store");
    res.set_header("X-Accel-Buffering", "no");
    res.set_chunked_content_provider(
        "text/event-stream",
        [s](size_t, httplib::DataSink &sink) {
          std::unique_lock<std::mutex> lock(s->mu);
          if (!s->greeted) {
            s->greeted = true;
            lock.unlock();
            static const char kHello[] = "retry: 1000\n: connected\n\n";
            return sink.write(kHello, sizeof kHello - 1);
          }
          s->cv.wait_for(lock, std::chrono::seconds(kStreamPingSeconds),
                         [&] { return !s->queue.empty() || s->closed; });
          if (s->closed) return false;
          std::string out;
          while (!s->queue.empty()) {
            out += *s->queue.front();
            s->queue.pop_front();
          }
          lock.unlock();
          if (out.empty()) out = ": ping\n\n";
          return sink.write(out.data(), out.size());
        },
        [this, s](bool) {
          {
            std::lock_guard<std::mutex> lock(streamsMu);
            streams.erase(s);
          }
          core.clientGone(s->client);
        });
  }

  void routes() {
    srv.set_payload_max_length(kMaxBody);
    srv.set_pre_routing_handler(
        [this](const httplib::Request &req, httplib::Response &res) { return screen(req, res); });
    srv.set_error_handler([](const httplib::Request &req, httplib::Response &res) {
      if (!res.body.empty()) return;
      std::string text;
      switch (res.status) {
        case 404: text = "unknown path " + req.path.substr(0, 200); break;
        case 413: text = "body over 64 KiB"; break;
        case 414: text = "URI too long"; break;
        default: text = "bad request (HTTP " + std::to_string(res.status) + ")"; break;
      }
      res.set_content(dumpJson(json{{"error", text}}), "application/json");
    });
    srv.set_exception_handler([](const httplib::Request &, httplib::Response &res, std::exception_ptr) {
      sendError(res, 500, "internal error");
    });
    srv.set_post_routing_handler([](const httplib::Request &, httplib::Response &res) {
      res.set_header("X-Content-Type-Options", "nosniff");
      res.set_header("Content-Security-Policy", "frame-ancestors 'none'");
    });
    for (size_t i = 0; i < kWebFileCount; ++i) {
      const WebFile &f = kWebFiles[i];
      auto serve = [&f](const httplib::Request &, httplib::Response &res) {
        res.set_content(reinterpret_cast<const char *>(f.data), f.size, f.type);
      };
      srv.Get(f.path, serve);
      if (strcmp(f.path, "/") == 0) srv.Get("/index.html", serve);
    }
    srv.Get("/api/describe", [this](const httplib::Request &, httplib::Response &res) {
      sendJson(res, 200, core.describe());
    });
    srv.Get("/api/state", [this](const httplib::Request &, httplib::Response &res) {
      sendJson(res, 200, core.state());
    });
    srv.Get("/api/stream", [this](const httplib::Request &req, httplib::Response &res) {
      stream(req, res);
    });
    srv.Post("/api/request", [this](const httplib::Request &req, httplib::Response &res) {
      int waitMs = 1000;
      if (req.has_param("wait")) {
        std::string w = req.get_param_value("wait");
        char *end = nullptr;
        errno = 0;
        long v = strtol(w.c_str(), &end, 10);
        if (w.empty() || *end != '\0' || errno != 0 || v < 0 || v > kMaxWaitMs) {
          ++refused;
          sendError(res, 400, "wait must be milliseconds 0 to " + std::to_string(kMaxWaitMs));
          return;
        }
        waitMs = static_cast<int>(v);
      }
      command(req, res, "device", waitMs);
    });
    srv.Post("/api/camera", [this](const httplib::Request &req, httplib::Response &res) {
      command(req, res, "camera", 0);
    });
    srv.Post("/api/beacon", [this](const httplib::Request &req, httplib::Response &res) {
      command(req, res, "beacon", 0);
    });
    if (o.simState) {
      srv.Get("/api/sim", [this](const httplib::Request &, httplib::Response &res) {
        sendJson(res, 200, o.simState());
      });
      srv.Post("/api/sim", [this](const httplib::Request &req, httplib::Response &res) {
        json cmd;
        if (!body(req, res, &cmd)) return;
        CommandResult r = o.simCommand(cmd);
        sendJson(res, r.status, r.body);
      });
    }
  }
};

HttpServer::HttpServer(CoreApi &core, HttpOptions options)
    : impl_(std::make_unique<Impl>(core, std::move(options))) {
  Impl *im = impl_.get();
  size_t threads = static_cast<size_t>(std::max(1, im->o.maxClients)) + 8;
  im->srv.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  im->srv.set_keep_alive_timeout(5);
  im->srv.set_read_timeout(10);
  im->srv.set_write_timeout(5);
  im->routes();
}

HttpServer::~HttpServer() {
  stop();
}

bool HttpServer::bind(std::string *error) {
  Impl &im = *impl_;
  if (im.o.port == 0) {
    im.port = im.srv.bind_to_any_port(im.o.address);
  } else {
    im.port = im.srv.bind_to_port(im.o.address, im.o.port) ? im.o.port : -1;
  }
  if (im.port < 0) {
    *error = "cannot listen on " + im.o.address + ":" + std::to_string(im.o.port) + ": " +
             strerror(errno);
    return false;
  }
  return true;
}

void HttpServer::start() {
  Impl &im = *impl_;
  im.subscription =
      im.core.subscribe([&im](const std::string &topic, const json &event) { im.onEvent(topic, event); });
  im.thread = std::thread([&im] { im.srv.listen_after_bind(); });
  // stop() must find the server running, or the listen would start after it.
  for (int i = 0; i < 2000 && !im.srv.is_running(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void HttpServer::stop() {
  Impl &im = *impl_;
  {
    std::lock_guard<std::mutex> lock(im.streamsMu);
    im.closing = true;
    for (const auto &s : im.streams) {
      std::lock_guard<std::mutex> sl(s->mu);
      s->closed = true;
      s->cv.notify_all();
    }
  }
  if (im.subscription != 0) {
    im.core.unsubscribe(im.subscription);
    im.subscription = 0;
  }
  if (im.thread.joinable()) {
    im.srv.stop();
    im.thread.join();
  }
}

int HttpServer::port() const {
  return impl_->port;
}

HttpCounts HttpServer::counts() const {
  return {impl_->requests.load(), impl_->refused.load(), impl_->streamsServed.load(),
          impl_->dropped.load()};
}

}  // namespace roverd
