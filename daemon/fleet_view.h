// The fleet as the broker shows it: every robot seen under roverlink/, with
// its status (online, offline, its page), line states, sonar ring, camera
// and counters, kept from the messages the bridges publish. Memory only:
// roverfleet feeds it what its subscription brings and serves snapshots.
//
// Sites: a central broker that site brokers are bridged to also carries,
// under sites/<site>/, each bridge's state (sites/<site>/bridge: "1" up,
// "0" down) and a copy of every status its robots publish
// (sites/<site>/<robot>/status). A robot is on the site whose copy of its
// status is the newest (by the status's "time"); while that site's bridge
// is down, or while nothing has come from an online robot for
// kStaleAfterS, the robot is stale: what the view shows of it may be old,
// it is not known to be offline.
//
// Statuses carry the time their connection began (the last will too), so
// a will that comes late, from a broker the robot has left, is older than
// the robot's status from the broker it is on and is not taken.
//
// On any message (untrusted: anyone allowed to publish under roverlink/
// may send anything) it never throws, keeps at most kMaxRobots robots,
// kMaxSites sites and only the fields it knows, and ignores what it cannot
// read.
#pragma once

#include <map>
#include <string>

#include <nlohmann/json.hpp>

namespace roverd {

class FleetView {
 public:
  static constexpr size_t kMaxRobots = 10000;
  static constexpr size_t kMaxSites = 1000;
  static constexpr double kStaleAfterS = 5.0;

  // A message on topic; now is the wall-clock time in seconds. Returns
  // false when it was ignored.
  bool feed(const std::string &topic, const std::string &payload, double now);
  // {"robots": [{"id", "state" ("online"|"offline"|"unknown"), "page" (an
  //  http(s) URL or absent), "since", "lastSeen", "site" (absent when not
  //  known), "stale", "lines": {name: L}, "sonar": [16 values or null],
  //  "camera", "stats", "messages"}], "sites": [{"name", "bridge" ("up"|
  //  "down"), "since"}], "ignored": n}, robots and sites sorted by name.
  // now: wall-clock seconds, for the silence check (0: no such check).
  nlohmann::json snapshot(double now = 0) const;
  size_t size() const { return robots_.size(); }
  // Whether robot id is on a site whose bridge is down; *site and *since
  // (when the bridge went down) are set then.
  bool cutOff(const std::string &id, std::string *site, double *since) const;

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
    double statusTime = -1;  // the "time" of the status taken last
    std::string site;
    double siteTime = -1;    // the "time" of the site's status copy
  };
  struct Site {
    bool up = false;
    double since = 0;
  };
  bool feedSite(const std::string &topic, const std::string &payload, double now);
  Robot *robot(const std::string &id);
  std::map<std::string, Robot> robots_;
  std::map<std::string, Site> sites_;
  uint64_t ignored_ = 0;
};

}  // namespace roverd
