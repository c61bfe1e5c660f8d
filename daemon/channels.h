// The channels roverd's events are offered on to tools that take typed,
// time-stamped channels (the Foxglove WebSocket server, recordings): one
// table, built once from the library's message description, and the mapping of one
// core event to the channel messages it yields.
//
// Channels, all with encoding "json" and a JSON Schema (schemaEncoding
// "jsonschema") describing the messages exactly as they are sent:
//   /<device>/<name>   every message of the description (a new message in a
//                      device's table gets a channel with no change here),
//                      plus /<device>/other for packets no decoder takes;
//                      schema name "roverd.<device>.<name>"
//   /line/controller, /line/camera, /line/beacon   line states ("roverd.line")
//   /camera/position   the camera's pan and tilt ("roverd.camera.position")
//   /stats             the counters, once a second ("roverd.stats")
//   /deadman           deadman stops ("roverd.deadman")
//   /sonar/scan        the sonar ring as "foxglove.LaserScan"
//   /tf                the camera's pan and tilt as "foxglove.FrameTransform"s:
//                      <frame> -> camera_pan (mounting, then pan about z) and
//                      camera_pan -> camera (tilt about y)
// Channel ids are the index in channels() plus one (ids start at 1).
//
// The sonar ring and the camera mounting differ between robots: a
// SensorLayout says where they are, with a default for the stock robot, and
// loadSensorLayout() reads a small JSON file that changes any of it.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "camhead.h"

namespace roverd {

struct Channel {
  std::string topic;           // "/motion/setDirRpl"
  std::string encoding;        // "json"
  std::string schemaName;      // "roverd.motion.setDirRpl", "foxglove.LaserScan"
  std::string schemaEncoding;  // "jsonschema"
  std::string schema;          // the JSON Schema, as JSON text
};

// Where the sensors sit on the robot; lengths in metres, angles in degrees,
// x forward, y left, z up (angles counter-clockwise seen from above).
struct SensorLayout {
  std::string frame = "base_link";  // the robot's frame, parent of both
  // Sonar k (the reading id) looks along startDeg + k * stepDeg; a reading
  // of value v is v * metresPerUnit away; noEcho means nothing came back.
  // The scan gives range 0 for a sonar with no echo or not read yet.
  int sonarCount = 16;
  double sonarStartDeg = 0;
  double sonarStepDeg = 22.5;
  double sonarMetresPerUnit = 0.001;
  int sonarNoEcho = 65535;
  double sonarX = 0, sonarY = 0, sonarZ = 0.25;
  // The camera's pan joint relative to frame, turned by yawDeg; pan (as the
  // camera position event gives it, thousandths of a radian) turns it
  // counter-clockwise seen from above; it looks level when its tilt equals
  // tiltLevel (the camera client's level unless a layout says otherwise),
  // and up for a tilt above it.
  double cameraX = 0.15, cameraY = 0, cameraZ = 0.4;
  double cameraYawDeg = 0;
  int cameraTiltLevel = PTZ_TILT_LEVEL;
};

// Reads a layout file, a JSON object whose keys are optional and named as
// above: {"frame": "base_link", "sonar": {"count", "startDeg", "stepDeg",
// "metresPerUnit", "noEcho", "x", "y", "z"},
// "camera": {"x", "y", "z", "yawDeg", "tiltLevel"}}. Keys not given keep
// *layout's value. False with *error naming the file and the key when the
// file cannot be read, is not JSON, or has an unknown key or a wrong value.
bool loadSensorLayout(const std::string &path, SensorLayout *layout, std::string *error);
// The same on JSON text (what the file holds); error names no file.
bool parseSensorLayout(const std::string &text, SensorLayout *layout, std::string *error);

// One message for a channel: its index in channels() and the JSON text.
struct ChannelMessage {
  int channel;
  std::string data;
};

class ChannelTable {
 public:
  // The channels of every message in the library's description.
  explicit ChannelTable(SensorLayout layout = {});

  const std::vector<Channel> &channels() const { return channels_; }
  // The index of a channel by topic ("/stats"), or -1.
  int find(const std::string &topic) const;

  // Appends the messages one core event yields: the event on its JSON
  // channel, and for a sonar message with readings the LaserScan, for a
  // camera position the two FrameTransforms, all stamped timeNs. topic is
  // as the core names it ("motion/setDirRpl", "stats"); an unknown topic
  // yields nothing. Keeps the ring's last readings (a reply may carry only
  // some sonars), so one table serves one stream of events at a time.
  void messagesFor(const std::string &topic, const nlohmann::json &event, uint64_t timeNs,
                   std::vector<ChannelMessage> *out);

 private:
  void add(const std::string &topic, const std::string &schemaName, const nlohmann::json &schema);
  std::vector<Channel> channels_;
  std::vector<std::string> coreTopics_;  // per channel: the core's topic, or empty
  SensorLayout layout_;
  int scan_ = -1, tf_ = -1;
  std::vector<int> sonarTopics_;  // channels whose messages feed the ring
  std::vector<double> ring_;      // last range of each sonar (0: not yet known)
};

// The time an event stands for, in nanoseconds since the epoch: its "time"
// (seconds, the time roverd read the packet) when it has one, else nowNs.
uint64_t eventTimeNs(const nlohmann::json &event, uint64_t nowNs);

}  // namespace roverd
