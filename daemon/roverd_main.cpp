// roverd: one process that owns the robot's lines and serves them over HTTP:
// the page, the JSON API and a live stream of every message. See API.md.
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include <CLI/CLI.hpp>

#include "beacon.h"
#include "camhead.h"

#include "extension.h"
#include "http_server.h"
#include "msgjson.h"
#include "robot_core.h"
#include "secret_args.h"
#include "sim_set.h"

namespace {

// CLI11 prints this below the option list in the help. The numbers have to agree with main's
// returns: usage() gives 2, a line or address that fails to open gives 1, and a finished run gives
// 0.
const char kExitStatuses[] =
    "Exit status: 0 after Ctrl-C, SIGTERM or --duration; 1 when a line, the recording or the\n"
    "HTTP address cannot be opened; 2 on bad usage (including a listen address beyond\n"
    "loopback without a token, and --open-reads without one).\n"
    "The token comes from --token-file FILE or the environment variable ROVERD_TOKEN, never\n"
    "from the command line; with one, every request but the page's files needs\n"
    "\"Authorization: Bearer <token>\" (a GET may give ?token=<token> instead), and with\n"
    "--open-reads only the writes do.";

// Reads the whole file and strips line ends and spaces from its end only, so "abc \r\n" gives
// "abc" while a leading space stays part of the token. *token is written on success alone; on
// failure the caller gets false and a message in *error.
bool readToken(const std::string &path, std::string *token, std::string *error) {
  std::ifstream in(path);
  if (!in) {
    *error = "--token-file " + path + ": " + strerror(errno);
    return false;
  }
  std::stringstream ss;
  ss << in.rdbuf();
  std::string t = ss.str();
  while (!t.empty() && (t.back() == '\n' || t.back() == '\r' || t.back() == ' ')) t.pop_back();
  // The end is already trimmed, so a line break still found here stands between two pieces of
  // text: "a\nb\n" is refused, "a\n" is not.
  if (t.empty() || t.find_first_of("\r\n") != std::string::npos) {
    *error = "--token-file " + path + ": the file must hold the token on one line";
    return false;
  }
  // The mask 077 picks the permission bits of group and others: mode 0640 leaves 040 and warns,
  // 0600 leaves 0. This is a warning only, and the token is used either way.
  struct stat st{};
  if (stat(path.c_str(), &st) == 0 && (st.st_mode & 077) != 0)
    fprintf(stderr, "roverd: warning: %s can be read by other users (chmod 600 it)\n", path.c_str());
  *token = t;
  return true;
}

}  // namespace

// Works in a fixed order: parse and check the options, block the signals, start the simulators if
// asked, open the lines, bind the address, start the threads, wait, then stop everything. Bad
// usage is thus reported before this function opens a line or an address.
int main(int argc, char **argv) {
  using namespace roverd;
  CLI::App app{"roverd: owns the robot's lines and serves them over HTTP: the page, a JSON API\n"
               "and a live stream of every message (server-sent events)."};
  app.footer(kExitStatuses);
  app.get_formatter()->column_width(28);

  // The options below keep references to these variables and write to them during app.parse, so
  // they have to outlive it. Their values at this point are also the defaults that
  // capture_default_str puts in the help, so a default is changed where the variable or struct
  // field is initialised.
  CoreOptions core;
  HttpOptions http;
  std::string listen = "127.0.0.1:8080";
  std::string tokenFile;
  std::string deadmanStop;
  bool simulate = false;
  int simRate = 10;
  std::string simLog;
  double duration = 0;
  std::string sensorLayout;

  app.add_option("--line", core.line.path, "controller line")->capture_default_str();
  app.add_option("--baud", core.line.baud, "controller line speed")->capture_default_str()
      ->check(CLI::IsMember({9600, 19200, 38400, 57600, 115200, 230400}));
  // One option per entry of the device table, named after the device and bound to its own slot in
  // core.ports. A device added to the table gets its option here without further work.
  for (const RlDeviceInfo *dev : roverlink::devices()) {
    app.add_option(std::string("--") + dev->name, core.ports[dev->device],
                   std::string(dev->title) + " device port")
        ->capture_default_str()->check(CLI::Range(0, 255));
  }
  app.add_option("--quiet-after", core.line.quietAfter,
                 "say so when the controller sends nothing for SECS seconds (0: never)")
      ->capture_default_str()->check(CLI::Range(0.0, 86400.0));
  app.add_option("--camera", core.cameraPath, "pan-tilt camera line (default: no camera)");
  app.add_option("--beacon", core.beaconPath, "command-byte line (default: none)");
  app.add_option("--http", listen, "listen address ADDR:PORT (port 0: any free one)")
      ->capture_default_str();
  app.add_option("--token-file", tokenFile, "file holding the token every read and write must carry")
      ->check(CLI::ExistingFile);
  app.add_flag("--open-reads", http.openReads,
               "with a token: answer reads (state, stream, Foxglove channels) without it; "
               "writes still need it");
  app.add_flag("--read-only", http.readOnly, "serve the page, the state and the stream only");
  app.add_option("--max-clients", http.maxClients, "stream clients at once")->capture_default_str()
      ->check(CLI::Range(1, 1000));
  app.add_option("--max-rate", http.maxRate, "requests a second from one client address, the page's files not counted (0: no limit)")
      ->capture_default_str()->check(CLI::Range(0, 100000));
  app.add_option("--max-connections", http.maxConnections,
                 "HTTP connections at once, in all (more are closed at once)")
      ->capture_default_str()->check(CLI::Range(1, 100000));
  app.add_option("--max-per-client", http.maxPerClient,
                 "HTTP connections at once from one client address (more are closed at once)")
      ->capture_default_str()->check(CLI::Range(1, 100000));
  app.add_option("--deadman-ms", core.deadmanMs,
                 "stop a driving client's robot after this long without a command (0: off)")
      ->capture_default_str()->check(CLI::Range(0, 600000));
  app.add_option("--deadman-stop", deadmanStop,
                 "the stop request as a JSON command (default {\"device\": \"motion\", "
                 "\"name\": \"brakeSetReq\"})");
  app.add_option("--record", core.recordPath, "record the controller line's bytes to FILE (MCAP when it ends in .mcap, text otherwise)");
  app.add_flag("--sim", simulate,
               "start the simulated controller, camera and command-byte device in this process "
               "and serve them (--line, --camera and --beacon are then theirs)");
  app.add_option("--sim-log", simLog,
                 "with --sim: the simulated controller's own record of its line (the frames it sent "
                 "as rx, the requests it received as tx) to FILE, MCAP when it ends in .mcap");
  app.add_option("--sim-rate", simRate, "with --sim: reports a second from the simulated controller")
      ->capture_default_str()->check(CLI::Range(0, 1000));
  app.add_option("--duration", duration, "end after SECS seconds (0: at Ctrl-C or SIGTERM)")
      ->capture_default_str()->check(CLI::Range(0.0, 1e7));
  app.add_option("--sensor-layout", sensorLayout,
                 "JSON file: where the sonar ring and the camera sit (see daemon/API.md)")
      ->check(CLI::ExistingFile);
  // Extensions register their options before parsing, since the parser would reject names it does
  // not know yet.
  for (Extension *e : extensions()) e->addOptions(app);

  auto usage = [](const std::string &text) {
    fprintf(stderr, "roverd: %s\n", text.c_str());
    return 2;
  };
  if (std::string refused = secretOnCommandLine(argc, argv, {kTokenOption, kMqttPasswordOption});
      !refused.empty())
    return usage(refused);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError &e) {
    // app.exit prints the help or the error and returns 0 for a plain help request. The parser's
    // various nonzero codes all become 2, the one status the help text promises for bad usage.
    int status = app.exit(e);
    return status == 0 ? 0 : 2;
  }
  // Fills in http.address, which the loopback check below depends on, and http.port.
  if (!splitHostPort(listen, &http.address, &http.port))
    return usage("--http " + listen + ": expected ADDR:PORT, e.g. 127.0.0.1:8080");
  // The file wins over the environment: when --token-file is given, ROVERD_TOKEN is not looked at.
  // A variable that is set but empty counts as no token.
  if (!tokenFile.empty()) {
    std::string error;
    if (!readToken(tokenFile, &http.token, &error)) return usage(error);
  } else if (const char *env = getenv("ROVERD_TOKEN"); env != nullptr && *env != '\0') {
    http.token = env;
  }
  // Comes after both token sources have been read. Without a token only a loopback address is
  // accepted.
  if (http.token.empty() && !isLoopback(http.address))
    return usage("--http " + listen +
                 ": listening beyond loopback needs a token (--token-file FILE or ROVERD_TOKEN)");
  if (http.token.empty() && http.openReads)
    return usage("--open-reads: no token is set (--token-file FILE or ROVERD_TOKEN), so there is "
                 "nothing to open: without a token reads need none already");
  // Without the option, core.deadmanStop keeps the request that CoreOptions gives it.
  if (!deadmanStop.empty()) {
    try {
      core.deadmanStop = nlohmann::json::parse(deadmanStop);
    } catch (const nlohmann::json::exception &e) {
      return usage("--deadman-stop: malformed JSON: " + std::string(e.what()));
    }
  }
  // The stop is checked at startup, whether it is the default or the user's, so that a bad one
  // shows as a usage error now and not when a client falls silent. With --deadman-ms 0 the check
  // is skipped.
  if (core.deadmanMs > 0) {
    ParsedRequest stop = parseRequest(core.deadmanStop);
    if (stop.status != 200) return usage("--deadman-stop: " + stop.error);
  }
  core.readOnly = http.readOnly;
  ExtensionContext context;
  context.token = http.token;
  context.readOnly = http.readOnly;
  context.openReads = http.openReads;
  if (!sensorLayout.empty()) {
    std::string error;
    if (!loadSensorLayout(sensorLayout, &context.sensors, &error)) return usage("--sensor-layout " + error);
  }
  core.sensors = context.sensors;  // the recording's channels are the live ones
  // Each extension gets the context before its check, which may depend on the token, the access
  // flags or the sensor layout. A refusal here still counts as bad usage, with status 2.
  for (Extension *e : extensions()) {
    e->setContext(context);
    std::string error;
    if (!e->check(&error)) return usage(error);
  }

  // Signals are taken by this thread alone, in sigtimedwait below; every
  // thread started from here on inherits the mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  // Writing to a socket or pipe whose other end has closed then fails with EPIPE instead of ending
  // the whole process.
  signal(SIGPIPE, SIG_IGN);

  // Declared before robot and server, so on every return it is destroyed after them: the simulated
  // lines outlast the core that has them open, and the callbacks below, which refer to this
  // variable, stay valid as long as the server.
  std::unique_ptr<SimSet> sims;
  if (simulate) {
    try {
      sims = std::make_unique<SimSet>(simRate, core.ports, simLog);
    } catch (const std::exception &e) {
      fprintf(stderr, "roverd: --sim: %s\n", e.what());
      return 1;
    }
    // The simulators' paths replace any given on the command line. This has to come before
    // RobotCore::open and the HttpServer constructor, which are handed core and http.
    core.line.path = sims->linePath();
    core.cameraPath = sims->cameraPath();
    core.beaconPath = sims->beaconPath();
    http.simState = [&sims] { return sims->state(); };
    http.simCommand = [&sims](const nlohmann::json &cmd) { return sims->command(cmd); };
  }

  std::string error;
  std::unique_ptr<RobotCore> robot = RobotCore::open(core, &error);
  if (!robot) {
    fprintf(stderr, "roverd: %s\n", error.c_str());
    return 1;
  }
  // The address is bound before robot->start(), so a port already in use ends the program with
  // status 1 before the core is started.
  HttpServer server(*robot, http);
  if (!server.bind(&error)) {
    fprintf(stderr, "roverd: %s\n", error.c_str());
    return 1;
  }
  robot->start();
  server.start();
  for (Extension *e : extensions()) {
    if (!e->start(*robot, &error)) {
      fprintf(stderr, "roverd: %s\n", error.c_str());
      server.stop();
      robot->stop();
      return 1;
    }
  }
  // An IPv6 address needs brackets in a URL to keep its colons apart from the port's: ::1 with
  // port 8080 is shown as [::1]:8080.
  std::string shown = http.address.find(':') != std::string::npos ? "[" + http.address + "]" : http.address;
  const char *access = http.token.empty() ? ""
                       : http.openReads  ? ", writes need the token, reads are open"
                                         : ", reads and writes need the token";
  // The port comes from the server and not from http.port, because with port 0 the system picks
  // one at bind time.
  fprintf(stderr, "roverd: listening on http://%s:%d/ (controller %s%s%s%s%s%s%s%s)\n", shown.c_str(),
          server.port(), core.line.path.c_str(), core.cameraPath.empty() ? "" : ", camera ",
          core.cameraPath.c_str(), core.beaconPath.empty() ? "" : ", command bytes ",
          core.beaconPath.c_str(), simulate ? ", simulated" : "", http.readOnly ? ", read-only" : "",
          access);

  int signo = 0;
  // The seconds are split into a whole part and nanoseconds: 2.5 gives tv_sec 2 and tv_nsec
  // 500000000. When the time runs out, sigtimedwait returns -1 and signo stays negative, which the
  // last message shows as "time is up".
  if (duration > 0) {
    timespec limit{static_cast<time_t>(duration),
                   static_cast<long>((duration - static_cast<double>(static_cast<time_t>(duration))) * 1e9)};
    signo = sigtimedwait(&stopSignals, nullptr, &limit);
    while (signo < 0 && errno == EINTR) signo = sigtimedwait(&stopSignals, nullptr, &limit);
  } else {
    // sigwait returns an error number and not the signal, so the loop repeats until it returns 0
    // and signo holds the signal that arrived.
    while (sigwait(&stopSignals, &signo) != 0) {
    }
  }

  // Stops in the reverse order of starting: the extensions and the server both work on the robot,
  // so it goes last.
  for (Extension *e : extensions()) e->stop();
  server.stop();
  robot->stop();
  // The run's figures, before the simulated devices go (their going is no
  // loss of the run's).
  const std::string robotSummary = robot->summary();
  if (sims) {
    // The simulated devices go with roverd; the camera and command-byte
    // watchers (which live as long as the process) say so as they notice.
    // That is waited for, so that the summary is the last word.
    sims.reset();
    // Polls every 10 ms until neither line is reported as up, for at most three seconds, so that a
    // watcher which does not notice cannot hold up the exit.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    for (;;) {
      PTZStats cam;
      HBStats hb;
      statsPTZ(&cam);
      statsHB(&hb);
      if ((cam.line != PTZ_LINE_UP && hb.line != HB_LINE_UP) || std::chrono::steady_clock::now() >= end)
        break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  HttpCounts hc = server.counts();
  fprintf(stderr, "roverd: %s; http: %llu requests, %llu refused, %llu streams (%llu closed as too slow); %s\n",
          signo > 0 ? strsignal(signo) : "time is up", hc.requests, hc.refused, hc.streams,
          hc.dropped, robotSummary.c_str());
  // Extensions report after the main summary, one line each; an empty text prints nothing.
  for (Extension *e : extensions()) {
    std::string s = e->summary();
    if (!s.empty()) fprintf(stderr, "roverd: %s\n", s.c_str());
  }
  return 0;
}
