// Stands in for the MQTT bridge in a roverd built without it: --mqtt is
// refused with the reason (exit status 2), where the parser alone would
// only list the bridge's options as arguments it did not expect.
#include <string>
#include <vector>

#include "extension.h"

namespace roverd {
namespace {

class MqttAbsent : public Extension {
 public:
  void addOptions(CLI::App &app) override {
    app.add_option_function<std::vector<std::string>>(
           "--mqtt",
           [](const std::vector<std::string> &) {
             throw CLI::ValidationError(
                 "--mqtt",
                 "this roverd is built without its MQTT bridge (it needs libmosquitto-dev at "
                 "build time and ROVERLINK_MQTT on)");
           })
        ->group("");  // not in --help: there is no bridge to describe
  }
  bool start(CoreApi &, std::string *) override { return true; }
  void stop() override {}
};

MqttAbsent instance;
ExtensionRegistration registration(&instance);

}  // namespace
}  // namespace roverd
