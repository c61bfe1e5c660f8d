// roverd's HTTP side: the page, the JSON API and the live stream of events
// (server-sent events), on cpp-httplib. It only moves JSON between the
// network and a CoreApi; the rules for who may write are all here:
//   - every POST: refused (403) when read-only or when its Origin does not
//     match its Host; refused (401) without the right bearer token when a
//     token is set; refused (415) unless its body is application/json;
//     bodies over 64 KiB get 413;
//   - without a token, only loopback Host names are answered (a web page
//     elsewhere cannot reach the daemon through a rebound DNS name);
//   - per client address, at most maxRate requests a second (429), and at
//     most maxClients streams at once (429).
#pragma once

#include <stddef.h>

#include <functional>
#include <memory>
#include <string>

#include "access.h"
#include "core.h"

namespace roverd {

struct HttpOptions {
  std::string address = "127.0.0.1";
  int port = 8080;
  std::string token;   // empty: none
  bool readOnly = false;
  int maxClients = 16; // streams at once
  int maxRate = 50;    // requests per second per client address (0: no limit)
  // Extra endpoints under /api/sim (only with --sim): GET answers
  // simState(), POST runs simCommand(body).
  std::function<nlohmann::json()> simState;
  std::function<CommandResult(const nlohmann::json &)> simCommand;
};

// The page's files, embedded at build time.
struct WebFile {
  const char *path;  // "/", "/app.js", ...
  const char *type;  // "text/html; charset=utf-8", ...
  const unsigned char *data;
  size_t size;
};
extern const WebFile kWebFiles[];
extern const size_t kWebFileCount;

struct HttpCounts {
  unsigned long long requests = 0, refused = 0, streams = 0, dropped = 0;
};

class HttpServer {
 public:
  HttpServer(CoreApi &core, HttpOptions options);
  ~HttpServer();
  HttpServer(const HttpServer &) = delete;
  HttpServer &operator=(const HttpServer &) = delete;

  // Binds the address; false with *error naming it and the reason.
  bool bind(std::string *error);
  // Serves on a thread of its own until stop().
  void start();
  void stop();
  int port() const;
  HttpCounts counts() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};


}  // namespace roverd
