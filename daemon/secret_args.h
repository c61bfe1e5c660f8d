// Secrets never come on the command line: every user of the machine reads
// a process's arguments in its process list. The options people reach for
// to pass one (--token, --mqtt-password) are refused before the parser
// sees them, by name only: the parser's own errors ("arguments were not
// expected: ...") would print the value next to the option.
#pragma once

#include <string.h>

#include <initializer_list>
#include <string>

namespace roverd {

struct RefusedSecretOption {
  const char *option;   // "--token"
  const char *instead;  // "use --token-file FILE or ROVERD_TOKEN"
};

inline constexpr RefusedSecretOption kTokenOption{"--token",
                                                  "use --token-file FILE or ROVERD_TOKEN"};
inline constexpr RefusedSecretOption kMqttPasswordOption{
    "--mqtt-password", "use --mqtt-password-file FILE or ROVERD_MQTT_PASSWORD"};

// The message for the first refused option in argv ("--OPT VALUE" or
// "--OPT=VALUE", up to a "--"), naming the option and never its value;
// empty when there is none.
inline std::string secretOnCommandLine(int argc, char **argv,
                                       std::initializer_list<RefusedSecretOption> refused) {
  for (int i = 1; i < argc; ++i) {
    const char *arg = argv[i];
    if (strcmp(arg, "--") == 0) break;
    for (const RefusedSecretOption &r : refused) {
      size_t n = strlen(r.option);
      if (strncmp(arg, r.option, n) == 0 && (arg[n] == '\0' || arg[n] == '=')) {
        return std::string(r.option) + ": a secret is never taken on the command line; " +
               r.instead;
      }
    }
  }
  return {};
}

}  // namespace roverd
