/*
 * Builds one table of typed channels, each with a JSON Schema, and turns core events into the
 * messages sent on them. The schema helpers serve the constructor, which fills channels_ and
 * coreTopics_ in step so that one index fits both. messagesFor finds an event's channel through
 * coreTopics_, passes the event on as JSON and, for sonar readings and camera positions, derives
 * further messages from layout_ and the remembered ring_. The layout parser works apart from the
 * table: it fills the SensorLayout that the constructor takes and that fixes the ring's size.
 */
#include "channels.h"

#include <errno.h>
#include <math.h>
#include <string.h>

#include <fstream>
#include <sstream>

#include "messages.h"
#include "msgjson.h"

namespace roverd {

using nlohmann::json;

namespace {

constexpr double kPi = 3.14159265358979323846;

json number() { return {{"type", "number"}}; }
json integer() { return {{"type", "integer"}}; }
json text() { return {{"type", "string"}}; }

// Sets no additionalProperties, so by JSON Schema's rules a message with members beyond those
// listed still matches.
json object(json properties, json required) {
  return {{"type", "object"}, {"properties", std::move(properties)}, {"required", std::move(required)}};
}

// An object of integer counters whose names may grow.
json counters(bool nullable) {
  json s = {{"type", "object"}, {"additionalProperties", integer()}};
  // Two plain strings become a JSON array here; a braced list turns into an object only when every
  // element is itself a pair that starts with a string.
  if (nullable) s["type"] = {"object", "null"};
  return s;
}

json withHeader(json schema, const std::string &title, const std::string &description) {
  json out = {{"$schema", "https://json-schema.org/draft/2020-12/schema"},
              {"title", title},
              {"description", description}};
  // update() would overwrite a key of the same name, but the schemas passed in bring only type,
  // properties and required at this level.
  out.update(schema);
  return out;
}

// Must agree with stamp(), whose nsec is a remainder and so stays at or below 999999999.
json timeSchema() {
  return object({{"sec", {{"type", "integer"}, {"minimum", 0}}},
                 {"nsec", {{"type", "integer"}, {"minimum", 0}, {"maximum", 999999999}}}},
                {"sec", "nsec"});
}
json vector3Schema() { return object({{"x", number()}, {"y", number()}, {"z", number()}}, {"x", "y", "z"}); }
json quaternionSchema() {
  return object({{"x", number()}, {"y", number()}, {"z", number()}, {"w", number()}}, {"x", "y", "z", "w"});
}

json lineSchema() {
  return withHeader(object({{"line", text()}, {"state", text()}, {"reason", text()},
                            {"since", {{"type", "number"}, {"description", "seconds since the epoch"}}}},
                           {"line", "state", "reason", "since"}),
                    "line", "a line's state: up, lost or quiet, with the reason and since when");
}

json cameraSchema() {
  return withHeader(
      object({{"pan", {{"type", "integer"}, {"description", "thousandths of a radian, as panTilt takes it"}}},
              {"tilt", {{"type", "integer"}, {"description", "thousandths of a radian, as panTilt takes it"}}},
              {"done", {{"type", "boolean"}, {"description", "the camera is where it was sent"}}},
              {"cameraPan", integer()},
              {"cameraTilt", integer()}},
             {"pan", "tilt", "done", "cameraPan", "cameraTilt"}),
      "camera.position", "the pan-tilt camera's position");
}

json statsSchema() {
  // perDevice is named under properties, which exempts it from additionalProperties: it is an
  // object of counters, while every other member of host must be an integer.
  json host = {{"type", "object"},
               {"properties", {{"perDevice", counters(false)}}},
               {"additionalProperties", integer()}};
  // camera and beacon may be null but not absent, since both are also in the required list.
  return withHeader(object({{"time", number()},
                            {"camera", counters(true)},
                            {"beacon", counters(true)},
                            {"host", std::move(host)},
                            {"link", counters(false)},
                            {"core", counters(false)}},
                           {"time", "camera", "beacon", "host", "link", "core"}),
                    "stats", "roverd's counters, once a second");
}

json deadmanSchema() {
  // error and delayedMs are missing from the required list, so a stop without them still matches.
  return withHeader(
      object({{"client", text()},
              {"reason", text()},
              {"silentMs", integer()},
              {"request", object({{"device", text()}, {"name", text()}, {"tag", integer()}},
                                 {"device", "name", "tag"})},
              {"sent", {{"type", "boolean"}}},
              {"pending", {{"type", "boolean"}, {"description", "held until the controller line is back"}}},
              {"error", text()},
              {"delayedMs", {{"type", "integer"}, {"description", "how long the stop was held"}}},
              {"time", number()}},
             {"client", "reason", "silentMs", "request", "sent", "pending", "time"}),
      "deadman", "a driving client fell silent or left, and the stop request was sent (or held)");
}

json laserScanSchema() {
  return withHeader(object({{"timestamp", timeSchema()},
                            {"frame_id", text()},
                            {"pose", object({{"position", vector3Schema()}, {"orientation", quaternionSchema()}},
                                            {"position", "orientation"})},
                            {"start_angle", number()},
                            {"end_angle", number()},
                            {"ranges", {{"type", "array"}, {"items", number()}}},
                            {"intensities", {{"type", "array"}, {"items", number()}}}},
                           {"timestamp", "frame_id", "pose", "start_angle", "end_angle", "ranges",
                            "intensities"}),
                    "foxglove.LaserScan", "the sonar ring as one planar scan, in metres");
}

json frameTransformSchema() {
  return withHeader(object({{"timestamp", timeSchema()},
                            {"parent_frame_id", text()},
                            {"child_frame_id", text()},
                            {"translation", vector3Schema()},
                            {"rotation", quaternionSchema()}},
                           {"timestamp", "parent_frame_id", "child_frame_id", "translation", "rotation"}),
                    "foxglove.FrameTransform", "where the camera sits and looks");
}

// Gives one line without indentation. Bytes that are not valid UTF-8 are replaced instead of
// making dump() throw, so an odd string in an event cannot break the sending.
std::string dumpJson(const json &j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// Integer division keeps every nanosecond: 1500000000 gives sec 1 and nsec 500000000.
json stamp(uint64_t ns) { return {{"sec", ns / 1000000000u}, {"nsec", ns % 1000000000u}}; }
json vec(double x, double y, double z) { return {{"x", x}, {"y", y}, {"z", z}}; }
// A turn of angle radians about the axis (ax, ay, az), a unit vector.
json turn(double ax, double ay, double az, double angle) {
  // A unit quaternion holds half the angle: a quarter turn about z gives z and w both about
  // 0.7071, and angle 0 gives w 1 with the rest 0.
  double s = sin(angle / 2);
  // + 0.0 turns -0 into 0, so that the text does not depend on the sign of nothing.
  return {{"x", ax * s + 0.0}, {"y", ay * s + 0.0}, {"z", az * s + 0.0}, {"w", cos(angle / 2)}};
}

// Layout keys: where each lives in SensorLayout.
struct Key {
  const char *group;  // "" for the top level
  const char *name;
  // Exactly one of real and whole is set in a row; setKey tests real and otherwise uses whole
  // unchecked. lo and hi count only for whole.
  double SensorLayout::*real;
  int SensorLayout::*whole;
  int lo, hi;  // range of a whole number
};
// A noEcho of -1 switches the no-echo value off, because messagesFor drops negative readings
// before it compares. A count of 0 leaves the ring empty, and then no scan is sent.
const Key kKeys[] = {
    {"sonar", "count", nullptr, &SensorLayout::sonarCount, 0, 256},
    {"sonar", "startDeg", &SensorLayout::sonarStartDeg, nullptr, 0, 0},
    {"sonar", "stepDeg", &SensorLayout::sonarStepDeg, nullptr, 0, 0},
    {"sonar", "metresPerUnit", &SensorLayout::sonarMetresPerUnit, nullptr, 0, 0},
    {"sonar", "noEcho", nullptr, &SensorLayout::sonarNoEcho, -1, 65535},
    {"sonar", "x", &SensorLayout::sonarX, nullptr, 0, 0},
    {"sonar", "y", &SensorLayout::sonarY, nullptr, 0, 0},
    {"sonar", "z", &SensorLayout::sonarZ, nullptr, 0, 0},
    {"camera", "x", &SensorLayout::cameraX, nullptr, 0, 0},
    {"camera", "y", &SensorLayout::cameraY, nullptr, 0, 0},
    {"camera", "z", &SensorLayout::cameraZ, nullptr, 0, 0},
    {"camera", "yawDeg", &SensorLayout::cameraYawDeg, nullptr, 0, 0},
    {"camera", "tiltLevel", nullptr, &SensorLayout::cameraTiltLevel, -32768, 32767},
};

// Writes to *out only after the value has passed its check; on false, *error names the key as
// group.name.
bool setKey(const std::string &group, const std::string &name, const json &value, SensorLayout *out,
            std::string *error) {
  for (const Key &k : kKeys) {
    if (group != k.group || name != k.name) continue;
    std::string where = "\"" + group + "." + name + "\"";
    if (k.real != nullptr) {
      // Whole numbers pass too, so 22 is taken as 22.0.
      if (!value.is_number() || !std::isfinite(value.get<double>())) {
        *error = where + " must be a number";
        return false;
      }
      out->*k.real = value.get<double>();
    } else {
      // The range is checked in 64 bits before the cast to int, so a count of 4294967296 is
      // refused and not cut down to 0. 16.0 is refused as well, since the parser holds it as a
      // floating-point number.
      if (!value.is_number_integer() || value.get<int64_t>() < k.lo || value.get<int64_t>() > k.hi) {
        *error = where + " must be an integer " + std::to_string(k.lo) + " to " + std::to_string(k.hi);
        return false;
      }
      out->*k.whole = static_cast<int>(value.get<int64_t>());
    }
    return true;
  }
  *error = "unknown key \"" + group + "." + name + "\"";
  return false;
}

}  // namespace

bool parseSensorLayout(const std::string &textIn, SensorLayout *layout, std::string *error) {
  // With exceptions switched off, a syntax error comes back as a discarded value, which the next
  // test catches together with valid JSON that is not an object, such as [].
  json doc = json::parse(textIn, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) {
    *error = "expected a JSON object";
    return false;
  }
  // Changes go into a copy that starts from the caller's values: keys not given keep them, and an
  // error halfway through leaves *layout untouched.
  SensorLayout out = *layout;
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    if (it.key() == "frame") {
      if (!it->is_string() || it->get<std::string>().empty()) {
        *error = "\"frame\" must be a frame name";
        return false;
      }
      out.frame = it->get<std::string>();
    } else if (it.key() == "sonar" || it.key() == "camera") {
      if (!it->is_object()) {
        *error = "\"" + it.key() + "\" must be an object";
        return false;
      }
      for (auto kv = it->begin(); kv != it->end(); ++kv)
        if (!setKey(it.key(), kv.key(), kv.value(), &out, error)) return false;
    } else {
      *error = "unknown key \"" + it.key() + "\"";
      return false;
    }
  }
  *layout = out;
  return true;
}

bool loadSensorLayout(const std::string &path, SensorLayout *layout, std::string *error) {
  std::ifstream in(path);
  if (!in) {
    *error = path + ": " + strerror(errno);
    return false;
  }
  std::stringstream ss;
  // For an empty file this sets ss's fail bit, but str() still returns the empty text, which
  // parseSensorLayout refuses.
  ss << in.rdbuf();
  if (!parseSensorLayout(ss.str(), layout, error)) {
    *error = path + ": " + *error;
    return false;
  }
  return true;
}

// Pushes to both vectors, so an index means the same channel in each. topic must begin with a
// slash; dropping it turns "/stats" into "stats", the core's name.
void ChannelTable::add(const std::string &topic, const std::string &schemaName, const json &schema) {
  channels_.push_back({topic, "json", schemaName, "jsonschema", dumpJson(schema)});
  coreTopics_.push_back(topic.substr(1));
}

// The order of the add() calls fixes the channel indices and thus the ids. The body must read
// layout_, since the parameter has been moved from.
ChannelTable::ChannelTable(SensorLayout layout) : layout_(std::move(layout)) {
  for (int d = 0; d < RL_DEVICE_COUNT; ++d) {
    const RlDeviceInfo *info = rlDeviceInfo(static_cast<RlDevice>(d));
    if (info == nullptr) continue;
    std::string device = info->name;
    for (int i = 0; i < info->messageCount; ++i) {
      const RlMessageInfo &m = info->messages[i];
      bool readings = false;
      for (int f = 0; f < m.fieldCount; ++f) readings = readings || m.fields[f].type == RL_FIELD_READINGS;
      // Must come before add(): the size now is the index that the new channel will get.
      if (readings && device == "sonar") sonarTopics_.push_back(static_cast<int>(channels_.size()));
      add("/" + device + "/" + m.name, "roverd." + device + "." + m.name, messageSchema(m));
    }
    add("/" + device + "/other", "roverd." + device + ".other", otherPacketSchema(static_cast<RlDevice>(d)));
  }
  for (const char *line : {"controller", "camera", "beacon"})
    add(std::string("/line/") + line, "roverd.line", lineSchema());
  add("/camera/position", "roverd.camera.position", cameraSchema());
  add("/stats", "roverd.stats", statsSchema());
  add("/deadman", "roverd.deadman", deadmanSchema());
  // Taken before add() for the same reason as the sonar indices, and again for tf_ below.
  scan_ = static_cast<int>(channels_.size());
  add("/sonar/scan", "foxglove.LaserScan", laserScanSchema());
  // The scan is derived and has no core event of its own. An empty entry is skipped by
  // messagesFor, so no event can be sent raw under this schema.
  coreTopics_.back().clear();
  tf_ = static_cast<int>(channels_.size());
  add("/tf", "foxglove.FrameTransform", frameTransformSchema());
  coreTopics_.back().clear();
  // One slot per sonar, never resized later; 0.0 stands for a sonar not read yet.
  ring_.assign(static_cast<size_t>(layout_.sonarCount), 0.0);
}

// Takes the topic with its leading slash, unlike messagesFor, and finds the derived channels too.
int ChannelTable::find(const std::string &topic) const {
  for (size_t i = 0; i < channels_.size(); ++i)
    if (channels_[i].topic == topic) return static_cast<int>(i);
  return -1;
}

void ChannelTable::messagesFor(const std::string &topic, const json &event, uint64_t timeNs,
                               std::vector<ChannelMessage> *out) {
  int channel = -1;
  for (size_t i = 0; i < coreTopics_.size() && channel < 0; ++i)
    if (!coreTopics_[i].empty() && coreTopics_[i] == topic) channel = static_cast<int>(i);
  if (channel < 0) return;
  // Comes before the returns below, so a sonar event without usable fields still goes out on its
  // own channel.
  out->push_back({channel, dumpJson(event)});
  const SensorLayout &l = layout_;

  bool sonar = false;
  for (int s : sonarTopics_) sonar = sonar || s == channel;
  if (sonar && !ring_.empty()) {
    auto fields = event.find("fields");
    // Only a missing or malformed fields object stops the scan. If no reading in it can be used,
    // the scan is still sent with the remembered ranges.
    if (fields == event.end() || !fields->is_object()) return;
    for (const auto &f : fields->items()) {
      if (!f.value().is_array()) continue;
      for (const json &r : f.value()) {
        if (!r.is_object() || !r.contains("id") || !r.contains("value")) continue;
        // A value of the wrong type becomes -1, so the range test below drops it together with
        // real negatives.
        int64_t id = r["id"].is_number_integer() ? r["id"].get<int64_t>() : -1;
        int64_t v = r["value"].is_number_integer() ? r["value"].get<int64_t>() : -1;
        if (id < 0 || id >= static_cast<int64_t>(ring_.size()) || v < 0) continue;
        // With the default layout a value of 1500 becomes 1.5 m and 65535 becomes 0.0. Sonars not
        // named in this event keep their last range.
        ring_[static_cast<size_t>(id)] =
            v == l.sonarNoEcho ? 0.0 : static_cast<double>(v) * l.sonarMetresPerUnit;
      }
    }
    double start = l.sonarStartDeg * kPi / 180;
    double step = l.sonarStepDeg * kPi / 180;
    // The ring holds at least one sonar here, so size() - 1 cannot wrap. By default the last of 16
    // looks along 15 * 22.5 = 337.5 degrees, about 5.89 radians. The pose has no turn of its own,
    // because the start and end angles carry the directions.
    json scan = {{"timestamp", stamp(timeNs)},
                 {"frame_id", l.frame},
                 {"pose", {{"position", vec(l.sonarX, l.sonarY, l.sonarZ)}, {"orientation", turn(0, 0, 1, 0)}}},
                 {"start_angle", start},
                 {"end_angle", start + step * static_cast<double>(ring_.size() - 1)},
                 {"ranges", ring_},
                 {"intensities", json::array()}};
    out->push_back({scan_, dumpJson(scan)});
  } else if (topic == "camera/position") {
    // Thousandths of a radian plus the mounting's degrees: pan 1000 with yawDeg 90 gives 1 + 1.571
    // = 2.571 radians.
    double pan = event.value("pan", 0) / 1000.0 + l.cameraYawDeg * kPi / 180;
    // Measured from level, so a missing tilt counts as level. With tiltLevel 3000, a tilt of 3200
    // is 0.2 radians up and is sent as a turn of -0.2 about y.
    double tilt = (event.value("tilt", l.cameraTiltLevel) - l.cameraTiltLevel) / 1000.0;
    json mount = {{"timestamp", stamp(timeNs)},
                  {"parent_frame_id", l.frame},
                  {"child_frame_id", "camera_pan"},
                  {"translation", vec(l.cameraX, l.cameraY, l.cameraZ)},
                  {"rotation", turn(0, 0, 1, pan)}};
    // A turn about y by a positive angle points x down: looking up is negative.
    json look = {{"timestamp", stamp(timeNs)},
                 {"parent_frame_id", "camera_pan"},
                 {"child_frame_id", "camera"},
                 {"translation", vec(0, 0, 0)},
                 {"rotation", turn(0, 1, 0, -tilt)}};
    // Both go on the one transform channel with the same timestamp, parent first; together they
    // link the robot's frame to the camera.
    out->push_back({tf_, dumpJson(mount)});
    out->push_back({tf_, dumpJson(look)});
  }
}

// Tries "time" first, then "since", which line states carry. A value that is not a number, or is
// zero or negative, is passed over, and nowNs is used when neither key serves. 1.5 seconds becomes
// 1500000000.
uint64_t eventTimeNs(const json &event, uint64_t nowNs) {
  for (const char *key : {"time", "since"}) {
    auto t = event.find(key);
    if (t != event.end() && t->is_number() && t->get<double>() > 0 && t->get<double>() < 1e10)
      return static_cast<uint64_t>(llround(t->get<double>() * 1e9));
  }
  return nowNs;
}

}  // namespace roverd
