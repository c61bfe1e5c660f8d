// What roverd's MQTT bridge and the fleet view promise on any message from
// the broker (daemon/mqtt_bridge.h, daemon/fleet_view.h): no exception, no
// crash; a refused command carries an error and no command; an accepted one
// is an object without the transport's fields, waits 0 to 10000 ms and is
// answered under the robot's reply topic; every answer and snapshot can be
// written out as JSON.
//
// Input: byte 0 holds the flags (bit 0 retained, bit 1 with a response
// topic); the response topic (or the fleet topic) runs to the first
// newline, the payload is the rest.
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include "fleet_view.h"
#include "mqtt_bridge.h"

namespace {

void check(bool ok) {
  if (!ok) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  std::string rest(reinterpret_cast<const char *>(data + 1), size - 1);
  size_t nl = rest.find('\n');
  std::string topic = nl == std::string::npos ? "" : rest.substr(0, nl);
  std::string payload = nl == std::string::npos ? rest : rest.substr(nl + 1);

  roverd::Inbound in;
  in.topic = "roverlink/r1/cmd";
  in.payload = payload;
  in.retain = (data[0] & 1) != 0;
  if ((data[0] & 2) != 0) in.responseTopic = topic;
  roverd::CommandMessage m = roverd::parseCommandMessage(in, "r1");
  check(m.replyTopic == "roverlink/r1/reply" || m.replyTopic.rfind("roverlink/r1/reply/", 0) == 0);
  check(m.replyTopic.find_first_of("+#") == std::string::npos);
  if (m.status == 200) {
    check(m.command.is_object());
    check(!m.command.contains("id") && !m.command.contains("wait") && !m.command.contains("client"));
    check(m.waitMs >= 0 && m.waitMs <= roverd::kMaxWaitMs);
    check(m.client.rfind("mqtt:", 0) == 0);
  } else {
    check(m.command.is_null() && !m.error.empty());
  }
  nlohmann::json answer = roverd::answerFor(m, {m.status, {{"error", m.error}}});
  (void)answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);

  roverd::FleetView view;
  view.feed(topic.empty() ? "roverlink/r1/status" : topic, payload, 1.0);
  view.feed("roverlink/r2/stats", payload, 2.0);
  view.feed("roverlink/r2/msg/sonar/sonarRpt", payload, 3.0);
  view.feed("roverlink/r2/line/controller", payload, 4.0);
  view.feed("sites/s1/bridge", payload, 5.0);
  view.feed("sites/s1/r2/status", payload, 6.0);
  check(view.size() <= 2);
  std::string site;
  double since = 0;
  if (view.cutOff("r2", &site, &since)) check(site == "s1");
  (void)view.snapshot(20.0).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return 0;
}
