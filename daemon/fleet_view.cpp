/*
 * Turns broker messages into one record per robot and per site, and those records into a JSON
 * snapshot. feed() goes by the topic prefix: sites/ is left to feedSite(), which sets a bridge's
 * state or a robot's site, and roverlink/ updates the robot's own fields. Both paths check the
 * topic and the payload before they add a record, so an unreadable message leaves no new robot or
 * site. snapshot() and cutOff() join the two maps through the site name kept in the robot. Nothing
 * here locks, so the caller must keep feed() apart from the readers.
 */
#include "fleet_view.h"

#include "mqtt_bridge.h"

namespace roverd {

using nlohmann::json;

namespace {

constexpr size_t kMaxPayload = 64 * 1024;
constexpr size_t kMaxKept = 4096;  // bytes of a counters object kept as it is
constexpr int kSonars = 16;

// A string member, or "" when it is absent or not a string.
std::string text(const json &in, const char *key) {
  auto it = in.find(key);
  return it != in.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Builds a fresh object from the fields known here, so nothing else a publisher adds is carried
// over. A missing, non-string or unlisted state becomes "unknown": "UP" is not "up".
json lineState(const json &in) {
  json l = json::object();
  std::string state = text(in, "state");
  l["state"] = state == "up" || state == "lost" || state == "off" ? state : "unknown";
  if (in.contains("reason") && in["reason"].is_string()) {
    l["reason"] = in["reason"].get<std::string>().substr(0, 200);
  }
  if (in.contains("since") && in["since"].is_number()) l["since"] = in["since"];
  return l;
}

bool smallObject(const json &j) { return j.is_object() && j.dump().size() <= kMaxKept; }

// A status's own time: when its connection began (online, the will) or
// when it was said (a clean stop); -1 when it has none.
double statusTimeOf(const json &doc) {
  auto t = doc.find("time");
  return t != doc.end() && t->is_number() ? t->get<double>() : -1;
}

}  // namespace

// Null is returned only for a new id when the table is full; robots already known are still found.
// Map nodes do not move, so the pointer holds while other robots are added.
FleetView::Robot *FleetView::robot(const std::string &id) {
  auto it = robots_.find(id);
  if (it == robots_.end()) {
    if (robots_.size() >= kMaxRobots) return nullptr;
    it = robots_.emplace(id, Robot{}).first;
  }
  return &it->second;
}

// sites/<site>/bridge ("1" or "0") and sites/<site>/<robot>/status.
bool FleetView::feedSite(const std::string &topic, const std::string &payload, double now) {
  const std::string root = "sites/";
  size_t siteEnd = topic.find('/', root.size());
  if (siteEnd == std::string::npos) return false;
  std::string site = topic.substr(root.size(), siteEnd - root.size());
  std::string rest = topic.substr(siteEnd + 1);
  if (!validTopicWord(site)) return false;
  // Called after the payload has been accepted, so a malformed message does not use up one of the
  // kMaxSites places. A new site counts as down since now until its bridge says "1".
  auto siteFor = [&]() -> Site * {
    auto it = sites_.find(site);
    if (it == sites_.end()) {
      if (sites_.size() >= kMaxSites) return nullptr;
      it = sites_.emplace(site, Site{}).first;
      it->second.since = now;
    }
    return &it->second;
  };
  if (rest == "bridge") {
    if (payload != "1" && payload != "0") return false;
    Site *s = siteFor();
    if (s == nullptr) return false;
    bool up = payload == "1";
    // A repeated "1" or "0" leaves since alone, so it marks the last change. The comparison needs
    // the old s->up and must come before the assignment.
    if (up != s->up) s->since = now;
    s->up = up;
    return true;
  }
  size_t slash = rest.find('/');
  if (slash == std::string::npos || rest.substr(slash + 1) != "status") return false;
  std::string id = rest.substr(0, slash);
  if (id == "clients" || !validTopicWord(id)) return false;
  json doc = json::parse(payload, nullptr, false);
  if (!doc.is_object()) return false;
  double t = statusTimeOf(doc);
  if (siteFor() == nullptr) return false;
  Robot *r = robot(id);
  if (r == nullptr) return false;
  // The newest copy wins and a tie goes to the later arrival. With siteTime 100, a copy timed 90
  // or one without a time (-1) is passed over, while 100 or 120 is taken.
  if (t >= r->siteTime) {
    r->site = site;
    r->siteTime = t;
  }
  return true;
}

// When this returns false, *site and *since are left as they were, so the caller must look at the
// result first.
bool FleetView::cutOff(const std::string &id, std::string *site, double *since) const {
  auto r = robots_.find(id);
  if (r == robots_.end() || r->second.site.empty()) return false;
  auto s = sites_.find(r->second.site);
  if (s == sites_.end() || s->second.up) return false;
  *site = s->first;
  *since = s->second.since;
  return true;
}

bool FleetView::feed(const std::string &topic, const std::string &payload, double now) {
  // An oversized sites/ message fails this test and falls to the roverlink/ check below, which
  // counts it as ignored.
  if (topic.rfind("sites/", 0) == 0 && payload.size() <= kMaxPayload) {
    bool known = feedSite(topic, payload, now);
    if (!known) ignored_++;
    return known;
  }
  // roverlink/<id>/<what>[/...]
  const std::string root = "roverlink/";
  if (topic.compare(0, root.size(), root) != 0 || payload.size() > kMaxPayload) {
    ignored_++;
    return false;
  }
  size_t idEnd = topic.find('/', root.size());
  if (idEnd == std::string::npos) {
    ignored_++;
    return false;
  }
  std::string id = topic.substr(root.size(), idEnd - root.size());
  std::string what = topic.substr(idEnd + 1);
  if (id == "clients" || !validTopicWord(id)) {
    ignored_++;
    return false;
  }
  json doc = json::parse(payload, nullptr, false);
  if (!doc.is_object()) {
    ignored_++;
    return false;
  }
  Robot *found = robot(id);
  if (found == nullptr) {
    ignored_++;
    return false;
  }
  Robot &r = *found;
  bool known = true;
  if (what == "status") {
    std::string state = text(doc, "state");
    double t = statusTimeOf(doc);
    if (state != "online" && state != "offline") {
      known = false;
    } else if (t >= 0 && t < r.statusTime) {
      // Older than the status taken: a late will from a broker the robot
      // has left.
    } else {
      // A status without a time is applied but leaves statusTime alone: after one timed 100 and
      // one untimed, a status timed 90 is still too old.
      if (t >= 0) r.statusTime = t;
      if (state != r.state) r.since = now;
      r.state = state;
      // Cleared first, so a status without a usable page removes the earlier link.
      r.page.clear();
      if (doc.contains("page") && doc["page"].is_string()) {
        std::string page = doc["page"].get<std::string>();
        bool web = page.rfind("http://", 0) == 0 || page.rfind("https://", 0) == 0;
        if (web && page.size() <= 512) r.page = page;
      }
    }
  } else if (what.rfind("line/", 0) == 0 && validTopicWord(what.substr(5))) {
    r.lines[what.substr(5)] = lineState(doc);
  } else if (what == "camera") {
    // Built anew: an axis that is absent or not a number drops out of the view instead of keeping
    // its old value.
    json c = json::object();
    for (const char *k : {"pan", "tilt"}) {
      if (doc.contains(k) && doc[k].is_number()) c[k] = doc[k];
    }
    r.camera = c;
  } else if (what == "stats") {
    if (doc.contains("lines") && doc["lines"].is_object()) {
      // Merged, not replaced: a line these stats leave out keeps its last state.
      for (auto l = doc["lines"].begin(); l != doc["lines"].end(); ++l) {
        if (validTopicWord(l.key()) && l.value().is_object()) r.lines[l.key()] = lineState(l.value());
      }
    }
    json s = json::object();
    for (const char *k : {"stats", "mqtt"}) {
      if (doc.contains(k) && smallObject(doc[k])) s[k] = doc[k];
    }
    r.stats = s;
  } else if (what.rfind("msg/", 0) == 0) {
    r.messages++;
    const json *readings = nullptr;
    if (what.rfind("msg/sonar/", 0) == 0 && doc.contains("fields") && doc["fields"].is_object() &&
        doc["fields"].contains("readings") && doc["fields"]["readings"].is_array()) {
      readings = &doc["fields"]["readings"];
    }
    if (readings != nullptr) {
      // The ring is set up once and then kept, so a message with few readings changes just their
      // slots. Id 3 sets sonar[3], id 16 is passed over, and a slot not yet reported stays null.
      if (r.sonar.size() != kSonars) r.sonar = json::array();
      while (r.sonar.size() < kSonars) r.sonar.push_back(nullptr);
      for (const json &one : *readings) {
        if (!one.is_object() || !one.contains("id") || !one.contains("value")) continue;
        const json &sid = one["id"];
        const json &value = one["value"];
        if (!sid.is_number_integer() || !value.is_number()) continue;
        int64_t k = sid.get<int64_t>();
        if (k >= 0 && k < kSonars) r.sonar[static_cast<size_t>(k)] = value;
      }
    }
  } else {
    known = false;
  }
  r.lastSeen = now;
  if (!known) ignored_++;
  return known;
}

json FleetView::snapshot(double now) const {
  json robots = json::array();
  for (const auto &[id, r] : robots_) {
    // Silence is judged for online robots alone: one last seen at 100 is not stale at 105 but is
    // at 105.5. The bridge check below holds whatever now and the state are.
    bool stale = now > 0 && r.state == "online" && now - r.lastSeen > kStaleAfterS;
    if (!r.site.empty()) {
      auto s = sites_.find(r.site);
      if (s != sites_.end() && !s->second.up) stale = true;
    }
    json j = {{"id", id},          {"state", r.state},   {"since", r.since},
              {"lastSeen", r.lastSeen}, {"lines", r.lines}, {"sonar", r.sonar},
              {"messages", r.messages}, {"stale", stale}};
    if (!r.site.empty()) j["site"] = r.site;
    if (!r.page.empty()) j["page"] = r.page;
    if (!r.camera.is_null()) j["camera"] = r.camera;
    if (!r.stats.is_null()) j["stats"] = r.stats;
    robots.push_back(std::move(j));
  }
  json sites = json::array();
  for (const auto &[name, s] : sites_) {
    sites.push_back({{"name", name}, {"bridge", s.up ? "up" : "down"}, {"since", s.since}});
  }
  return {{"robots", robots}, {"sites", sites}, {"ignored", ignored_}};
}

}  // namespace roverd
