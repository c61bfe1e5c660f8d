// The MQTT bridge's stand-in in a roverd built without it: --mqtt is
// refused with the reason, before the parser's word about the bridge's
// other options, which this roverd does not know either.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "extension.h"

namespace {

// What roverd's parser says for args, or "" when it takes them.
std::string refusal(std::vector<std::string> args) {
  CLI::App app{"roverd"};
  for (roverd::Extension *e : roverd::extensions()) e->addOptions(app);
  app.allow_extras(false);
  std::vector<std::string> reversed(args.rbegin(), args.rend());  // CLI11 takes them last first
  try {
    app.parse(reversed);
  } catch (const CLI::ParseError &e) {
    EXPECT_NE(e.get_exit_code(), 0);
    return e.what();
  }
  return "";
}

TEST(MqttAbsent, MqttIsRefusedWithTheReason) {
  const std::string reason =
      "--mqtt: this roverd is built without its MQTT bridge (it needs libmosquitto-dev at build "
      "time and ROVERLINK_MQTT on)";
  struct {
    std::vector<std::string> args;
    std::string says;
  } cases[] = {
      {{"--mqtt", "mqtt://127.0.0.1:1883"}, reason},
      {{"--mqtt=mqtts://broker:8883"}, reason},
      {{"--mqtt", "mqtt://127.0.0.1:1883", "--robot-id", "r1", "--mqtt-user", "r1"}, reason},
      {{}, ""},
  };
  ASSERT_EQ(roverd::extensions().size(), 1u);
  for (const auto &c : cases) {
    std::string args;
    for (const std::string &a : c.args) args += a + " ";
    EXPECT_EQ(refusal(c.args), c.says) << args;
  }
}

TEST(MqttAbsent, HelpDoesNotOfferIt) {
  CLI::App app{"roverd"};
  for (roverd::Extension *e : roverd::extensions()) e->addOptions(app);
  EXPECT_EQ(app.help().find("--mqtt"), std::string::npos) << app.help();
}

}  // namespace
