// Puts the MQTT bridge into roverd: its options on roverd's command line,
// started once the core runs, stopped before it.
#include <stdio.h>

#include <memory>
#include <string>

#include "extension.h"
#include "mqtt_bridge.h"

namespace roverd {
namespace {

// bridge_ is set from a successful start() until stop(); last_ outlives it, so summary() can still
// report once the bridge is gone.
class MqttExtension : public Extension {
 public:
  void addOptions(CLI::App &app) override { addMqttOptions(app, options_); }
  bool check(std::string *error) override { return checkMqttOptions(options_, error); }
  bool start(CoreApi &core, std::string *error) override {
    // With no broker configured, start() succeeds without a bridge, and stop() and summary() then
    // have nothing to do.
    if (!options_.enabled()) return true;
    bridge_ = startMqtt(core, options_, error);
    return bridge_ != nullptr;
  }
  void stop() override {
    // The counters belong to the bridge, so they are copied out before reset() destroys it.
    if (bridge_) last_ = bridge_->counters();
    bridge_.reset();
  }
  std::string summary() override {
    // last_ stays null until stop() has found a bridge, and the summary is then empty.
    if (last_.is_null()) return {};
    char line[384];
    snprintf(line, sizeof line,
             "mqtt: %llu published, %llu dropped while the broker was away, %llu dropped "
             "behind a slow broker, %llu answers dropped, %llu unsent at the end, %llu "
             "connections, %llu commands, %llu refused, %llu commanders gone",
             last_.value("published", 0ULL), last_.value("dropped", 0ULL),
             last_.value("droppedBehind", 0ULL), last_.value("answersDropped", 0ULL),
             last_.value("buffered", 0ULL),
             last_.value("connects", 0ULL), last_.value("commands", 0ULL),
             last_.value("refused", 0ULL), last_.value("clientsGone", 0ULL));
    return line;
  }

 private:
  MqttOptions options_;
  std::unique_ptr<MqttBridge> bridge_;
  nlohmann::json last_;
};

// Order matters: statics of one source file are constructed top to bottom, so the extension exists
// before its address is registered.
MqttExtension instance;
ExtensionRegistration registration(&instance);

}  // namespace
}  // namespace roverd
