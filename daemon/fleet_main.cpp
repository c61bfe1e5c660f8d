// roverfleet: the fleet view. Subscribes to every robot's status, line
// states, counters, camera and sonar on the broker, and on a central broker
// to the sites' bridge states and status copies, and serves a page that
// lists them, each with a link to that robot's own page and its site.
// Read-only unless --answer-cut-off: then it answers, itself, a command for
// a robot whose site's bridge is down (nothing else would). Listens on
// loopback only.
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <CLI/CLI.hpp>
#include <httplib.h>

#include "access.h"
#include "fleet_view.h"
#include "mqtt_bridge.h"
#include "mqtt_link.h"
#include "secret_args.h"
#include "web_files.h"

namespace {

const char kExitStatuses[] =
    "Exit status: 0 after Ctrl-C, SIGTERM or --duration; 1 when the page cannot be served or\n"
    "the broker client cannot be made; 2 for bad usage.";

double wallSeconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

int main(int argc, char **argv) {
  CLI::App app{
      "roverfleet: lists every robot seen on the MQTT broker (status, line states, sonar\n"
      "ring, counters) on a page, with a link to each robot's own page."};
  app.footer(kExitStatuses);
  roverd::BrokerOptions broker;
  broker.logName = "roverfleet";
  std::string listen = "127.0.0.1:8090";
  double duration = 0;
  bool answerCutOff = false;
  roverd::addBrokerOptions(app, broker, "MQTT");
  app.add_flag("--answer-cut-off", answerCutOff,
               "answer a command for a robot whose site's bridge is down with status 503, at "
               "once (the login needs write access to roverlink/+/reply and under it)");
  app.get_option("--mqtt")->required();
  app.add_option("--http", listen, "listen address ADDR:PORT on loopback (port 0: any free one)")
      ->capture_default_str();
  app.add_option("--duration", duration, "end after SECS seconds (0: at Ctrl-C or SIGTERM)")
      ->check(CLI::Range(0.0, 1e7));
  if (std::string refused = roverd::secretOnCommandLine(argc, argv, {roverd::kMqttPasswordOption});
      !refused.empty()) {
    fprintf(stderr, "roverfleet: %s\n", refused.c_str());
    return 2;
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError &e) {
    int status = app.exit(e);
    return status == 0 ? 0 : 2;
  }
  std::string host;
  int port = 0;
  if (!roverd::splitHostPort(listen, &host, &port)) {
    fprintf(stderr, "roverfleet: --http %s: expected ADDR:PORT, e.g. 127.0.0.1:8090\n",
            listen.c_str());
    return 2;
  }
  if (!roverd::isLoopback(host)) {
    // The page has no login of its own; what it shows came through the
    // broker's login. Serve it beyond this machine through a proxy that
    // asks for one.
    fprintf(stderr, "roverfleet: --http %s: the fleet page listens on loopback only\n",
            listen.c_str());
    return 2;
  }
  {
    std::vector<roverd::BrokerUrl> url;
    std::string password, error;
    if (!roverd::loadBrokerSettings(broker, &url, &password, &error)) {
      fprintf(stderr, "roverfleet: %s\n", error.c_str());
      return 2;
    }
  }

  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  std::mutex mu;
  roverd::FleetView view;
  uint64_t received = 0;
  roverd::MqttLink *linkPtr = nullptr;
  roverd::LinkHandlers h;
  h.onConnected = [&linkPtr, answerCutOff] {
    for (const char *t : {"roverlink/+/status", "roverlink/+/line/+", "roverlink/+/stats",
                          "roverlink/+/camera", "roverlink/+/msg/sonar/+", "sites/+/bridge",
                          "sites/+/+/status"}) {
      linkPtr->subscribe(t, 0);
    }
    if (answerCutOff) linkPtr->subscribe("roverlink/+/cmd", 0, true);
  };
  h.onMessage = [&](const roverd::Inbound &in) {
    const std::string root = "roverlink/";
    size_t idEnd = in.topic.find('/', root.size());
    bool command = answerCutOff && in.topic.rfind(root, 0) == 0 && idEnd != std::string::npos &&
                   in.topic.compare(idEnd, std::string::npos, "/cmd") == 0;
    if (!command) {
      std::lock_guard<std::mutex> lock(mu);
      received++;
      view.feed(in.topic, in.payload, wallSeconds());
      return;
    }
    std::string id = in.topic.substr(root.size(), idEnd - root.size());
    std::string site;
    double since = 0;
    {
      std::lock_guard<std::mutex> lock(mu);
      if (!roverd::validTopicWord(id) || !view.cutOff(id, &site, &since)) return;
    }
    // The robot cannot hear it: say so where it would have answered. The
    // answer's place and id are taken as the robot would take them.
    roverd::CommandMessage m = roverd::parseCommandMessage(in, id);
    char when[64];
    time_t t = static_cast<time_t>(since);
    struct tm tmv;
    strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", gmtime_r(&t, &tmv));
    roverd::CommandResult r{503, {{"error", "robot " + id + " is on site " + site +
                                                ", whose bridge to the centre is down since " +
                                                when + "; the command was not delivered"},
                                  {"site", site}}};
    std::string answer = roverd::answerFor(m, r).dump();
    linkPtr->publish(m.replyTopic, answer, 1, false, m.hasCorrelation ? &m.correlation : nullptr);
  };
  std::string error;
  auto link = roverd::MqttLink::open(broker, "roverfleet-" + std::to_string(getpid()), {},
                                     std::move(h), &error);
  if (!link) {
    fprintf(stderr, "roverfleet: %s\n", error.c_str());
    return 1;
  }
  linkPtr = link.get();

  httplib::Server server;
  auto page = [](const roverd::WebFile &f) {
    return [&f](const httplib::Request &, httplib::Response &res) {
      res.set_content(reinterpret_cast<const char *>(f.data), f.size, f.type);
      res.set_header("Cache-Control", "no-cache");
      res.set_header("X-Content-Type-Options", "nosniff");
      res.set_header("Content-Security-Policy",
                     "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'");
    };
  };
  // Only loopback Host names are answered, as roverd does without a token:
  // a page elsewhere cannot read the fleet through a DNS name rebound to
  // the loopback address.
  server.set_pre_routing_handler([](const httplib::Request &req, httplib::Response &res) {
    std::string named = req.get_header_value("Host");
    if (roverd::isLoopback(roverd::hostName(named))) return httplib::Server::HandlerResponse::Unhandled;
    res.status = 403;
    res.set_header("Cache-Control", "no-store");
    res.set_content(nlohmann::json{{"error", "Host \"" + named.substr(0, 100) +
                                                 "\" is not a loopback name: roverfleet answers only localhost"}}
                        .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                    "application/json");
    return httplib::Server::HandlerResponse::Handled;
  });
  // The page's files, each under its exact path (httplib takes a pattern).
  for (size_t i = 0; i < roverd::kWebFileCount; ++i) {
    std::string exact;
    for (const char *c = roverd::kWebFiles[i].path; *c != '\0'; ++c) {
      if (strchr(".^$|()[]{}*+?\\", *c) != nullptr) exact += '\\';
      exact += *c;
    }
    server.Get(exact, page(roverd::kWebFiles[i]));
  }
  server.Get("/api/fleet", [&](const httplib::Request &, httplib::Response &res) {
    nlohmann::json snap;
    {
      std::lock_guard<std::mutex> lock(mu);
      snap = view.snapshot(wallSeconds());
    }
    snap["connected"] = link->connected();
    snap["time"] = wallSeconds();
    res.set_content(snap.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                    "application/json");
    res.set_header("Cache-Control", "no-store");
  });
  int bound = port == 0 ? server.bind_to_any_port(host) : (server.bind_to_port(host, port) ? port : -1);
  if (bound < 0) {
    fprintf(stderr, "roverfleet: --http %s: cannot listen: %s\n", listen.c_str(), strerror(errno));
    return 1;
  }
  if (!link->start(&error)) {
    fprintf(stderr, "roverfleet: %s\n", error.c_str());
    return 1;
  }
  std::thread serving([&server] { server.listen_after_bind(); });
  fprintf(stderr, "roverfleet: the fleet page is at http://%s:%d/\n",
          host.find(':') != std::string::npos ? ("[" + host + "]").c_str() : host.c_str(), bound);

  int signo = 0;
  if (duration > 0) {
    timespec limit{static_cast<time_t>(duration),
                   static_cast<long>((duration - static_cast<double>(static_cast<time_t>(duration))) *
                                     1e9)};
    signo = sigtimedwait(&stopSignals, nullptr, &limit);
    while (signo < 0 && errno == EINTR) signo = sigtimedwait(&stopSignals, nullptr, &limit);
  } else {
    while (sigwait(&stopSignals, &signo) != 0) {
    }
  }
  server.stop();
  serving.join();
  link.reset();
  size_t robots;
  {
    std::lock_guard<std::mutex> lock(mu);
    robots = view.size();
  }
  fprintf(stderr, "roverfleet: %s; %zu robots seen, %llu messages\n",
          signo > 0 ? strsignal(signo) : "time is up", robots,
          static_cast<unsigned long long>(received));
  return 0;
}
