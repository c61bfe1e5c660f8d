// Puts the Foxglove WebSocket server into roverd: --foxglove ADDR:PORT and
// its companions on roverd's command line, started once the core runs,
// stopped before it.
#include <stdio.h>

#include <memory>
#include <string>
#include <vector>

#include "extension.h"
#include "foxglove_server.h"
#include "access.h"

namespace roverd {
namespace {

// The options and the context fill options_, check() adds the address and port, and start() hands
// the result to a server. Without --foxglove listen_ stays empty: check() and start() succeed and
// do nothing, and stop() and summary() find no server to report on.
class FoxgloveExtension : public Extension {
 public:
  void addOptions(CLI::App &app) override {
    app.add_option("--foxglove", listen_,
                   "serve the live robot to Foxglove (WebSocket) on ADDR:PORT, e.g. 127.0.0.1:8765 "
                   "(port 0: any free one; default: off)");
    app.add_option("--foxglove-origin", options_.allowedOrigins,
                   "a web page origin allowed to connect to --foxglove, e.g. https://app.foxglove.dev "
                   "(repeatable; default: none besides the server's own)");
    app.add_option("--foxglove-clients", options_.maxClients, "Foxglove clients at once")
        ->capture_default_str()->check(CLI::Range(1, 1000));
  }
  void setContext(const ExtensionContext &context) override {
    options_.token = context.token;
    options_.readOnly = context.readOnly;
    options_.openReads = context.openReads;
    options_.layout = context.sensors;
  }
  bool check(std::string *error) override {
    if (listen_.empty()) return true;
    if (!splitHostPort(listen_, &options_.address, &options_.port)) {
      *error = "--foxglove " + listen_ + ": expected ADDR:PORT, e.g. 127.0.0.1:8765";
      return false;
    }
    return true;
  }
  bool start(CoreApi &core, std::string *error) override {
    if (listen_.empty()) return true;
    // The server keeps a reference to core, so stop() has to run while core still exists.
    server_ = std::make_unique<FoxgloveServer>(core, options_);
    if (!server_->bind(error)) {
      // Dropped here, so that stop() finds no server and summary() stays empty after a failed
      // start.
      server_.reset();
      return false;
    }
    server_->start();
    // An IPv6 address needs brackets in a URL, or its colons run into the port: ::1 is shown as
    // [::1].
    std::string shown = options_.address.find(':') != std::string::npos ? "[" + options_.address + "]" : options_.address;
    // The same condition as the server's commandsPossible; change both together, or this line
    // misreports who may command.
    bool commands = !options_.readOnly && (!options_.token.empty() || isLoopback(options_.address));
    std::string access;
    if (options_.token.empty()) access = commands ? "commands on /cmd" : "no commands";
    else if (options_.openReads) access = commands ? "open to watch, commands on /cmd with the token"
                                                   : "open to watch, no commands";
    else access = commands ? "watching and commands on /cmd need the token"
                           : "watching needs the token, no commands";
    fprintf(stderr, "roverd: Foxglove on ws://%s:%d/ (%s)\n", shown.c_str(), server_->port(),
            access.c_str());
    return true;
  }
  void stop() override {
    if (!server_) return;
    server_->stop();
    // Read after stop() has joined the server's thread, so the numbers are final, and before
    // reset() destroys them.
    last_ = server_->counts();
    ran_ = true;
    server_.reset();
  }
  std::string summary() override {
    if (!ran_) return {};
    char line[320];
    // Frames held back from a slow client and messages lost to a full queue are added up as
    // skipped.
    snprintf(line, sizeof line,
             "foxglove: %llu clients (%llu refused, %llu closed as too slow), %llu frames sent, "
             "%llu skipped for slow clients, %llu commands (%llu refused)",
             last_.connections, last_.refused, last_.dropped, last_.frames, last_.skipped + last_.queueDropped,
             last_.commands, last_.commandsRefused);
    return line;
  }

 private:
  std::string listen_;
  FoxgloveOptions options_;
  std::unique_ptr<FoxgloveServer> server_;
  FoxgloveCounts last_;
  bool ran_ = false;
};

// Defined before registration, because objects in one file are constructed in order and
// registration takes this one's address.
FoxgloveExtension instance;
ExtensionRegistration registration(&instance);

}  // namespace
}  // namespace roverd
