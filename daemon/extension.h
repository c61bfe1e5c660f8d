// Hooks for the parts of roverd that live in files of their own (the MQTT
// bridge, the Foxglove server): each adds its options to the command line, starts on the core
// once the lines are open and stops before the core does. An extension
// registers itself from its own .cpp with a static ExtensionRegistration;
// daemon/CMakeLists.txt builds daemon/mqtt*.cpp into roverd when libmosquitto
// is found, and daemon/foxglove_extension.cpp when websocketpp is.
#pragma once

#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "channels.h"
#include "core.h"

namespace roverd {

// What roverd's own options say that an extension must follow.
struct ExtensionContext {
  std::string token;     // empty: none (from --token-file or ROVERD_TOKEN)
  bool readOnly = false; // --read-only
  bool openReads = false; // --open-reads: with a token, reads are answered without it
  SensorLayout sensors;  // --sensor-layout FILE, or the default
};

class Extension {
 public:
  virtual ~Extension() = default;
  virtual void addOptions(CLI::App &app) = 0;
  // After the options are parsed, before check().
  virtual void setContext(const ExtensionContext &context) { (void)context; }
  // After the options are parsed, before anything is opened: false with
  // *error for a bad combination of options (roverd ends with status 2).
  virtual bool check(std::string *error) {
    (void)error;
    return true;
  }
  // Once the core runs. Returns false with *error when it cannot start
  // (roverd ends with status 1); does nothing when its options were not given.
  virtual bool start(CoreApi &core, std::string *error) = 0;
  virtual void stop() = 0;
  // One line for roverd's summary at its end, or empty.
  virtual std::string summary() { return {}; }
};

std::vector<Extension *> &extensions();

struct ExtensionRegistration {
  explicit ExtensionRegistration(Extension *e) { extensions().push_back(e); }
};

}  // namespace roverd
