// The fleet as the broker shows it: every robot seen under roverlink/, with
// its status (online, offline, its page), line states, sonar ring, camera
// and counters, kept from the messages the bridges publish. Memory only:
// roverfleet feeds it what its subscription brings and serves snapshots.
//
// On any message (untrusted: anyone allowed to publish under roverlink/
// may send anything) it never throws, keeps at most kMaxRobots robots and
// only the fields it knows, and ignores what it cannot read.
#pragma once

#include <map>
#include <string>

#include <nlohmann/json.hpp>

namespace roverd {

class FleetView {
 public:
  static constexpr size_t kMaxRobots = 10000;

  // A message on topic; now is the wall-clock time in seconds. Returns
  // false when it was ignored.
  bool feed(const std::string &topic, const std::string &payload, double now);
  // {"robots": [{"id", "state" ("online"|"offline"|"unknown"), "page" (an
  //  http(s) URL or absent), "since", "lastSeen", "lines": {name: L},
  //  "sonar": [16 values or null], "camera", "stats", "messages"}],
  //  "ignored": n}, robots sorted by id.
  nlohmann::json snapshot() const;
  size_t size() const { return robots_.size(); }

 private:
  struct Robot {
    std::string state = "unknown";
    std::string page;
    double since = 0;
    double lastSeen = 0;
    nlohmann::json lines = nlohmann::json::object();
    nlohmann::json sonar = nlohmann::json::array();
    nlohmann::json camera;
    nlohmann::json stats;
    uint64_t messages = 0;
  };
  std::map<std::string, Robot> robots_;
  uint64_t ignored_ = 0;
};

}  // namespace roverd
