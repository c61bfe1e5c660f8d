// The deadman's rule, apart from any line or transport: a client that sent
// a driving request drives until it sends the stop itself; when it then
// says nothing for silenceMs, or is gone (its last stream closed, its MQTT
// last will), its stop is due, once. Every command from a known client
// keeps it alive. The clock is given, so that tests step time themselves.
// Thread-safe.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace roverd {

class Deadman {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;

  // silenceMs 0: no limit on silence; only a driving client that is gone
  // has its stop due.
  explicit Deadman(int silenceMs, Now now = [] { return Clock::now(); });

  // A command from client: driving arms it, stopping (the stop request
  // itself) disarms it; any command keeps an armed client alive.
  void heard(const std::string &client, bool driving, bool stopping);
  // The client is gone: its stop is due at once if it was driving.
  void gone(const std::string &client);

  struct Stop {
    std::string client;
    const char *reason;  // "client silent" or "client gone"
  };
  // The stops due now, each once; the client is then forgotten.
  std::vector<Stop> due();
  // Milliseconds until the next stop can be due: 0 when one is due now,
  // -1 when nobody drives.
  int msUntilNext() const;

 private:
  struct Driver {
    Clock::time_point lastSeen;
    bool driving = false;
    bool gone = false;
  };
  int silenceMs_;
  Now now_;
  mutable std::mutex mu_;
  std::map<std::string, Driver> drivers_;
};

}  // namespace roverd
