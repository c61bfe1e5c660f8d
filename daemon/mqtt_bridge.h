// roverd on an MQTT broker: every event of the core published as JSON under
// roverlink/<robot>/..., a retained status with a last will, counters and
// line states periodically, commands taken from roverlink/<robot>/cmd in the
// HTTP API's JSON with the answer published and correlated. The topic tree
// and the JSON are in daemon/API.md.
//
// What the bridge guarantees on any command message (untrusted): it never
// throws, never blocks the network thread, and a message that is not a
// well-formed command (not JSON, not an object, over 64 KiB, a bad "id",
// "wait" or "client", a retained message, a response topic outside the
// robot's reply topics) gets an error answer and never reaches the core.
//
// The broker going away: the core keeps serving the robot; telemetry waits
// in a buffer bounded by time (bufferSeconds from its oldest message to its
// newest, and kMaxBufferBytes; the oldest dropped first and counted), the
// link reconnects with a growing delay and, once back, publishes the
// status, the line states and the camera again, then the buffer.
//
// Answers to commands wait in a queue of their own (answerLimit, the oldest
// dropped first and counted apart), and the publisher takes from the two
// in turn: a flood of commands costs answers, never telemetry. A commander that disappears (its last will on
// roverlink/clients/<client>, or clientTimeoutS without a word) is reported
// to the core with clientGone, which stops the robot if it was driving.
#pragma once

#include <stdint.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "core.h"
#include "deadman.h"
#include "mqtt_link.h"

namespace CLI {
class App;
}

namespace roverd {

struct MqttOptions {
  BrokerOptions broker;
  std::string robotId;
  std::string pageUrl;          // this robot's page, advertised in the status
  double statsPeriodS = 1.0;    // stats and line states
  double bufferSeconds = 30;    // telemetry kept while the broker is away or slow
  size_t bufferBytes = 16u << 20;  // ... and at most this much of it
  size_t answerLimit = 1000;    // answers waiting to be published
  double clientTimeoutS = 5.0;  // a commander silent this long is gone (0: only its will)
  bool enabled() const { return !broker.urls.empty(); }
};

// Adds --mqtt (one or more brokers), --mqtt-failback, --mqtt-user,
// --mqtt-password-file, --mqtt-cafile, --mqtt-cert, --mqtt-key and
// --mqtt-protocol to app, in group.
void addBrokerOptions(CLI::App &app, BrokerOptions &options, const std::string &group);

// Adds --mqtt, --robot-id, --mqtt-user, --mqtt-password-file, --mqtt-cafile,
// --mqtt-cert, --mqtt-key, --mqtt-protocol, --mqtt-page-url,
// --mqtt-stats-period, --mqtt-buffer-seconds, --mqtt-client-timeout to app, in a
// group of their own.
void addMqttOptions(CLI::App &app, MqttOptions &options);

// Robot ids, client ids and topic words: 1 to 64 of [A-Za-z0-9_.-].
bool validTopicWord(const std::string &word);

// The broker topic of a core event ("motion/setDirRpl", "line/controller",
// "camera/position", "deadman"); empty for events the bridge does not
// forward ("stats": the bridge publishes its own) or cannot name.
std::string topicForEvent(const std::string &robotId, const std::string &eventTopic,
                          bool *retain);

inline constexpr size_t kMaxCommandBytes = 64 * 1024;
inline constexpr int kMaxWaitMs = 10000;

// A command message taken apart: what goes to the core, and where and how
// the answer goes.
struct CommandMessage {
  int status = 200;         // not 200: refused here, with error
  std::string error;
  nlohmann::json command;   // the command, without the transport's fields
  nlohmann::json id;        // copied into the answer; null when absent
  std::string client;       // the core's client id: "mqtt:<client>"
  std::string clientWord;   // <client> as given, empty when absent
  int waitMs = 1000;
  std::string replyTopic;
  bool hasCorrelation = false;
  std::string correlation;
};
CommandMessage parseCommandMessage(const Inbound &in, const std::string &robotId);
// The answer's JSON: {"status", "id" (when given), then the core's body}.
nlohmann::json answerFor(const CommandMessage &msg, const CommandResult &result);

class MqttBridge {
 public:
  // Subscribes to the core and starts connecting. null with *error naming
  // the option and the reason.
  static std::unique_ptr<MqttBridge> start(CoreApi &core, const MqttOptions &options,
                                           std::string *error);
  // Publishes the status offline, disconnects, stops its threads.
  ~MqttBridge();
  MqttBridge(const MqttBridge &) = delete;
  MqttBridge &operator=(const MqttBridge &) = delete;

  // {"connected", "published", "dropped" (telemetry, while the broker was
  //  away), "droppedBehind" (telemetry, while connected but the broker took
  //  it slower than it came), "answersDropped", "buffered" (telemetry and
  //  answers waiting), "bufferSeconds", "connects", "broker" (HOST:PORT of
  //  the one it is on or tries), "commands", "refused", "clientsGone"}
  nlohmann::json counters() const;
  bool connected() const { return link_ && link_->connected(); }

 private:
  struct Outgoing {
    std::string topic;
    std::string payload;
    int qos = 0;
    bool retain = false;
    bool hasCorrelation = false;
    std::string correlation;
    std::chrono::steady_clock::time_point queued{};
    size_t bytes() const { return topic.size() + payload.size() + correlation.size(); }
  };
  MqttBridge(CoreApi &core, const MqttOptions &options);
  void onEvent(const std::string &topic, const nlohmann::json &event);
  void onConnected();
  void onMessage(const Inbound &in);
  void onPresence(const std::string &client, const Inbound &in);
  void enqueue(Outgoing out);
  void queueAnswer(Outgoing out);
  void trimLocked();
  void dropFrontLocked();
  void publisherLoop();
  void commandLoop();
  void announce();
  void publishStats();
  void checkSilence();
  void reply(const CommandMessage &msg, const nlohmann::json &answer);
  nlohmann::json statusJson(const char *state) const;

  CoreApi &core_;
  MqttOptions options_;
  std::string prefix_;  // roverlink/<robot>/
  std::unique_ptr<MqttLink> link_;
  int listenerId_ = -1;

  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::deque<Outgoing> buffer_;   // telemetry
  size_t bufferBytes_ = 0;
  std::deque<Outgoing> answers_;
  bool answerNext_ = true;        // the publisher takes from the two in turn
  bool announce_ = false;
  bool stop_ = false;
  std::deque<CommandMessage> commands_;
  std::condition_variable commandWake_;
  Deadman presence_;  // commanders by client word: silent or gone ones are reported
  uint64_t published_ = 0;
  uint64_t dropped_ = 0;
  uint64_t droppedBehind_ = 0;
  uint64_t answersDropped_ = 0;
  uint64_t commands_run_ = 0;
  uint64_t refused_ = 0;
  uint64_t clientsGone_ = 0;
  double connectionTime_ = 0;  // wall-clock seconds: when the current connection began

  std::thread publisher_;
  std::thread runner_;
};

// The options' checks that need no broker (robot id, URL, TLS files, the
// password's source); false with *error naming the option.
bool checkMqttOptions(const MqttOptions &options, std::string *error);

// For roverd's main: null when options.enabled() is false or on error
// (*error set; roverd exits 2 then).
std::unique_ptr<MqttBridge> startMqtt(CoreApi &core, const MqttOptions &options,
                                      std::string *error);

}  // namespace roverd
