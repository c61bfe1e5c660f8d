// roverd's HTTP side: the page, the JSON API and the live stream of events
// (server-sent events). It only moves JSON between the network and a
// CoreApi. One thread serves every connection from an epoll loop, so that
// no client can hold a thread: a request is handled once it has been read
// whole, a command that waits for its reply is answered when the core hands
// the reply back, and streams are written as the socket takes them.
// What holds against any client:
//   - a request's head must come within headMs of the connection (or of the
//     request's first byte on a kept-alive one) and its body within bodyMs
//     of the head (408, closed); an idle kept-alive connection closes after
//     keepAliveMs; output the client does not read for writeMs closes it;
//   - at most maxConnections connections in all and maxPerClient from one
//     address: past either, a connection gets a short 503 and is closed at
//     once; a 429 and every malformed request (400, 413, 431, ...) close it;
//   - the head at most 16 KiB and 100 header lines, the body 64 KiB whether
//     sized or chunked (see http_request.h);
// and the rules for who may read and write:
//   - every POST: refused (403) when read-only or when its Origin does not
//     match its Host; refused (401) without the right bearer token when a
//     token is set; refused (415) unless its body is application/json;
//     bodies over 64 KiB get 413;
//   - with a token set, every read but the page's files needs it too (401),
//     as a bearer header or, on a GET, the URL's "?token=" (a browser's
//     event stream cannot send headers; a write never takes it from the
//     URL); openReads answers reads without it. A wrong token shown is 401
//     wherever it is shown. A Host that is a DNS name, not an address, is
//     answered only with the token (403), the page's files included;
//   - without a token, only loopback Host names are answered (a web page
//     elsewhere cannot reach the daemon through a rebound DNS name);
//   - nothing of a request's target (the URL and its query, where a token
//     may be) is logged, kept or echoed back beyond its path;
//   - per client address, at most maxRate requests a second (429; the
//     page's files are not counted), and at most maxClients streams at
//     once (429).
#pragma once

#include <stddef.h>

#include <functional>
#include <memory>
#include <string>

#include "access.h"
#include "core.h"
#include "web_files.h"  // the page

namespace roverd {

struct HttpOptions {
  std::string address = "127.0.0.1";
  int port = 8080;
  std::string token;   // empty: none
  bool readOnly = false;
  bool openReads = false;  // with a token: reads answered without it
  int maxClients = 16; // streams at once
  int maxRate = 50;    // requests per second per client address, the page's files aside (0: no limit)
  int maxConnections = 512;  // connections at once, in all
  int maxPerClient = 64;     // connections at once from one client address
  int headMs = 5000;         // deadlines: a request's head,
  int bodyMs = 5000;         // its body after the head,
  int keepAliveMs = 5000;    // an idle kept-alive connection,
  int writeMs = 5000;        // output waiting for the client to read
  // Extra endpoints under /api/sim (only with --sim): GET answers
  // simState(), POST runs simCommand(body).
  std::function<nlohmann::json()> simState;
  std::function<CommandResult(const nlohmann::json &)> simCommand;
};

struct HttpCounts {
  unsigned long long requests = 0, refused = 0, streams = 0;
  unsigned long long dropped = 0;         // streams closed as too slow (backlog or write deadline)
  unsigned long long connectionsRefused = 0;  // over maxConnections or maxPerClient
};

class HttpServer {
 public:
  HttpServer(CoreApi &core, HttpOptions options);
  ~HttpServer();
  HttpServer(const HttpServer &) = delete;
  HttpServer &operator=(const HttpServer &) = delete;

  // Binds the address; false with *error naming it and the reason.
  bool bind(std::string *error);
  // Serves on a thread of its own until stop(); at stop every stream
  // closes and its client counts as gone.
  void start();
  void stop();
  int port() const;
  HttpCounts counts() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace roverd
