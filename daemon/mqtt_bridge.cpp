/*
 * Connects the rover's core to an MQTT broker in both directions. Core events are mapped to topics
 * and queued, and one thread publishes them in turn with the answers to commands, which have a
 * queue of their own. Incoming commands are parsed on the caller's thread, queued, and run one by
 * one on a second thread. The queues, flags and counters are shared under one mutex, which is
 * released around publishing and around calls into the core. At shutdown the core's events are cut
 * off first, then both threads are joined, and the link goes last because both use it.
 */
#include "mqtt_bridge.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

#include <CLI/CLI.hpp>

namespace roverd {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char *kRoot = "roverlink/";
constexpr const char *kClientsTopic = "roverlink/clients/";
constexpr size_t kMaxIdChars = 128;
// A command that finds this many already queued is answered 429 at once instead of waiting.
constexpr size_t kMaxCommandsWaiting = 16;
// Publishes handed to the client and not yet on the wire; past this the
// telemetry waits in the bridge's own bounded buffer.
constexpr uint64_t kMaxInFlight = 512;
// How often the publisher thread looks for silent commanders, so one is noticed up to about this
// long after its timeout.
constexpr auto kHousekeeping = std::chrono::milliseconds(250);

// Wall-clock time, because it is published for other machines to compare. Deadlines and message
// ages here use the steady Clock, which a clock adjustment cannot move.
double wallSeconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool startsWith(const std::string &s, const std::string &prefix) {
  return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

// A topic level taken from the description or a client: no wildcard, no
// separator, no control character, not empty.
bool plainLevel(const std::string &s) {
  if (s.empty() || s.size() > 64) return false;
  for (char ch : s) {
    // Unsigned, so that bytes from 0x80 up (UTF-8 names) pass; as a signed char they would be
    // negative and count as control characters.
    auto c = static_cast<unsigned char>(ch);
    if (c == '+' || c == '#' || c == '/' || c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

}  // namespace

// Stricter than plainLevel: ASCII only, compared by range so that no locale changes the result.
// What passes can be put into a topic without adding a level or a wildcard.
bool validTopicWord(const std::string &word) {
  if (word.empty() || word.size() > 64) return false;
  for (char c : word) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// For robot "r1", "motion/setDirRpl" gives roverlink/r1/msg/motion/setDirRpl, "line/controller"
// gives roverlink/r1/line/controller retained, and "camera/position" gives roverlink/r1/camera
// retained. Retained topics are those holding a current state, which a late subscriber should get
// at once. An empty result means that the event is not forwarded.
std::string topicForEvent(const std::string &robotId, const std::string &eventTopic,
                          bool *retain) {
  std::string prefix = kRoot + robotId + "/";
  *retain = false;
  // Without a slash, find gives npos and substr(0, npos) is the whole topic, so first is complete
  // and rest is empty.
  size_t slash = eventTopic.find('/');
  std::string first = eventTopic.substr(0, slash);
  std::string rest = slash == std::string::npos ? "" : eventTopic.substr(slash + 1);
  if (first == "stats") return "";
  if (first == "deadman" && rest.empty()) return prefix + "deadman";
  if (first == "camera") {
    *retain = true;
    return prefix + "camera";
  }
  // Exactly two plain levels are accepted here: "a" and "a/b/c" both give an empty topic.
  if (rest.empty() || rest.find('/') != std::string::npos || !plainLevel(first) ||
      !plainLevel(rest)) {
    return "";
  }
  if (first == "line") {
    *retain = true;
    return prefix + "line/" + rest;
  }
  return prefix + "msg/" + first + "/" + rest;
}

// Fills in the way back (reply topic, correlation, id) before the checks that can refuse, so that
// a refusal reaches its sender too. The status stays 200 only when every check passes; a refused
// message carries a null command.
CommandMessage parseCommandMessage(const Inbound &in, const std::string &robotId) {
  CommandMessage m;
  std::string replyTopic = kRoot + robotId + "/reply";
  m.replyTopic = replyTopic;
  m.hasCorrelation = in.hasCorrelation;
  m.correlation = in.correlation;
  m.client = "mqtt:anonymous";
  auto refuse = [&](int status, std::string error) {
    m.status = status;
    m.error = std::move(error);
    m.command = json();
    return m;
  };
  json doc;
  // An oversized payload is not parsed at all, so its 413 answer has no id. The last argument of
  // parse turns a syntax error into a discarded value instead of an exception.
  if (in.payload.size() <= kMaxCommandBytes) {
    doc = json::parse(in.payload, nullptr, false);
    // The id first, so that even a refused command's answer can be matched.
    if (doc.is_object()) {
      auto id = doc.find("id");
      if (id != doc.end() &&
          ((id->is_string() && id->get_ref<const std::string &>().size() <= kMaxIdChars) ||
           id->is_number_integer() || id->is_number_unsigned())) {
        m.id = *id;
      }
    }
  }
  if (!in.responseTopic.empty()) {
    const std::string &rt = in.responseTopic;
    // For robot "r1", roverlink/r1/reply and roverlink/r1/reply/ui pass, while roverlink/r1/replyX
    // does not, because the slash is part of the prefix. Otherwise a client could have answers
    // published on any topic the bridge may write to.
    bool under = rt == replyTopic || (startsWith(rt, replyTopic + "/") && rt.size() <= 256 &&
                                      rt.find_first_of("+#") == std::string::npos);
    if (!under) {
      // m.replyTopic is still the default at this point, so this refusal goes there and not to the
      // topic just rejected.
      return refuse(400, "responseTopic: must be " + replyTopic + " or under it");
    }
    m.replyTopic = rt;
  }
  // A broker hands a retained message to each new subscriber, so an old command would run again at
  // every reconnect.
  if (in.retain) return refuse(400, "a retained command is not run");
  if (in.payload.size() > kMaxCommandBytes) {
    return refuse(413, "command over " + std::to_string(kMaxCommandBytes) + " bytes");
  }
  if (doc.is_discarded()) return refuse(400, "command: not JSON");
  if (!doc.is_object()) return refuse(400, "command: not a JSON object");
  if (auto id = doc.find("id"); id != doc.end()) {
    // An id is present but was not copied above: it is null, of another type, or too long.
    if (m.id.is_null()) {
      return refuse(400, "id: must be a string of up to 128 characters or an integer");
    }
    // The transport's own fields are taken out one after another, so {"id": 7, "wait": 0, "x": 1}
    // reaches the core as {"x": 1}.
    doc.erase(id);
  }
  if (auto wait = doc.find("wait"); wait != doc.end()) {
    // The type is tested first: 2.5, "100" and true are refused, not converted. The range is
    // checked in 64 bits before the value is narrowed to int.
    bool ok = (wait->is_number_integer() || wait->is_number_unsigned()) &&
              wait->get<int64_t>() >= 0 && wait->get<int64_t>() <= kMaxWaitMs;
    if (!ok) return refuse(400, "wait: must be milliseconds from 0 to 10000");
    m.waitMs = wait->get<int>();
    doc.erase(wait);
  }
  if (auto client = doc.find("client"); client != doc.end()) {
    if (!client->is_string() || !validTopicWord(client->get<std::string>())) {
      return refuse(400, "client: must be 1 to 64 of A-Z a-z 0-9 _ - .");
    }
    m.clientWord = client->get<std::string>();
    m.client = "mqtt:" + m.clientWord;
    doc.erase(client);
  }
  m.command = std::move(doc);
  return m;
}

// Merges the core's body into the answer's top level, except its "status" and "id", which belong
// to the transport. With id 7 and status 200, the body {"status": 5, "x": 1} becomes {"id": 7,
// "status": 200, "x": 1}. A body that is not an object goes under "body", and a null one adds
// nothing.
json answerFor(const CommandMessage &msg, const CommandResult &result) {
  json a = json::object();
  a["status"] = result.status;
  if (!msg.id.is_null()) a["id"] = msg.id;
  if (result.body.is_object()) {
    for (auto it = result.body.begin(); it != result.body.end(); ++it) {
      if (it.key() != "status" && it.key() != "id") a[it.key()] = it.value();
    }
  } else if (!result.body.is_null()) {
    a["body"] = result.body;
  }
  return a;
}

// The options are bound to the fields of o by reference, so o must outlive the parsing of the
// command line.
void addBrokerOptions(CLI::App &app, BrokerOptions &o, const std::string &group) {
  app.add_option("--mqtt", o.urls,
                 "broker: mqtt://HOST:PORT, or mqtts://HOST:PORT for TLS; several (repeated or "
                 "comma-separated): the first reachable, in order, one at a time")
      ->delimiter(',')
      ->group(group);
  app.add_option("--mqtt-failback", o.failbackS,
                 "seconds between checks, while on another broker, whether the first is back "
                 "(default 30; 0: stay)")
      ->check(CLI::Range(0, 3600))
      ->group(group);
  app.add_option("--mqtt-user", o.user, "broker login name")->group(group);
  app.add_option("--mqtt-password-file", o.passwordFile,
                 std::string("file whose first line is the broker password (else $") +
                     kPasswordEnv + ")")
      ->group(group);
  app.add_option("--mqtt-cafile", o.cafile,
                 "CA certificate that signed the broker's (default: the system's CAs)")
      ->group(group);
  app.add_option("--mqtt-cert", o.certfile, "client certificate for TLS")->group(group);
  app.add_option("--mqtt-key", o.keyfile, "client key for TLS")->group(group);
  app.add_option("--mqtt-protocol", o.protocol,
                 "5 (default; 3.1.1 when the broker refuses 5) or 311")
      ->check(CLI::IsMember({5, 311}))
      ->group(group);
}

void addMqttOptions(CLI::App &app, MqttOptions &o) {
  const char *g = "MQTT";
  addBrokerOptions(app, o.broker, g);
  app.add_option("--robot-id", o.robotId,
                 "this robot's name on the broker (1 to 64 of A-Z a-z 0-9 _ - .)")
      ->group(g);
  app.add_option("--mqtt-page-url", o.pageUrl,
                 "address of this robot's page, shown by the fleet view")
      ->group(g);
  // The lower bound matters: with a period of zero the publisher's next deadline would always be
  // due and its loop would never sleep.
  app.add_option("--mqtt-stats-period", o.statsPeriodS,
                 "seconds between counters and line states (default 1)")
      ->check(CLI::Range(0.1, 3600.0))
      ->group(g);
  app.add_option("--mqtt-buffer-seconds", o.bufferSeconds,
                 "seconds of telemetry kept while the broker is away, oldest dropped first "
                 "(default 30; at most 16 MiB)")
      ->check(CLI::Range(1.0, 3600.0))
      ->group(g);
  app.add_option("--mqtt-client-timeout", o.clientTimeoutS,
                 "seconds of silence after which a commanding client counts as gone and the "
                 "deadman stops the robot (default 5; 0: only its last will)")
      ->check(CLI::Range(0.0, 3600.0))
      ->group(g);
}

// The timeout becomes whole milliseconds, 5.0 giving 5000. The cap of one day (86,400,000 ms)
// keeps the conversion within an int whatever the options hold.
MqttBridge::MqttBridge(CoreApi &core, const MqttOptions &options)
    : core_(core),
      options_(options),
      prefix_(kRoot + options.robotId + "/"),
      presence_(static_cast<int>(std::min(options.clientTimeoutS, 86400.0) * 1000)) {}

// With the bridge off this returns true and leaves *error empty, unless a robot id was given,
// which makes no sense without a broker.
bool checkMqttOptions(const MqttOptions &options, std::string *error) {
  error->clear();
  if (!options.enabled()) {
    if (options.robotId.empty()) return true;
    *error = "--robot-id: needs --mqtt";
    return false;
  }
  if (!validTopicWord(options.robotId)) {
    *error = options.robotId.empty()
                 ? "--robot-id: needed with --mqtt"
                 : "--robot-id: '" + options.robotId + "' must be 1 to 64 of A-Z a-z 0-9 _ - .";
    return false;
  }
  // Such a robot's prefix would be roverlink/clients/, and its own topics would match the
  // subscription to the commanders' presence.
  if (options.robotId == "clients") {
    *error = "--robot-id: 'clients' names the commanders' presence topics, not a robot";
    return false;
  }
  std::vector<BrokerUrl> urls;
  std::string password;
  // The settings are loaded just to learn whether they can be; the URLs and the password read here
  // are not kept.
  bool ok = loadBrokerSettings(options.broker, &urls, &password, error);
  password.assign(password.size(), '\0');
  return ok;
}

// The callbacks keep a plain pointer to the bridge, which works because it stays at one heap
// address and its destructor closes the link before the members go. The link object must exist
// before the threads that use it, and the threads run before it starts connecting, so the first
// connection finds someone to announce it.
std::unique_ptr<MqttBridge> MqttBridge::start(CoreApi &core, const MqttOptions &options,
                                              std::string *error) {
  if (!checkMqttOptions(options, error)) return nullptr;
  std::unique_ptr<MqttBridge> b(new MqttBridge(core, options));
  MqttBridge *self = b.get();
  LinkHandlers h;
  h.onConnected = [self] { self->onConnected(); };
  h.onMessage = [self](const Inbound &in) { self->onMessage(in); };
  h.onSent = [self] {
    std::lock_guard<std::mutex> lock(self->mu_);
    self->wake_.notify_one();
  };
  // Every connection's will carries the time that connection began, as
  // its online status does: a will that a broker sends late, after the
  // robot moved to another broker, is older than the status there.
  WillMaker will = [self] {
    double t = wallSeconds();
    {
      std::lock_guard<std::mutex> lock(self->mu_);
      self->connectionTime_ = t;
    }
    json st = self->statusJson("offline");
    st["time"] = t;
    return LastWill{self->prefix_ + "status", st.dump(), true};
  };
  b->link_ = MqttLink::open(options.broker, "roverd-" + options.robotId, std::move(will),
                            std::move(h), error);
  if (!b->link_) return nullptr;
  b->publisher_ = std::thread([self] { self->publisherLoop(); });
  b->runner_ = std::thread([self] { self->commandLoop(); });
  if (!b->link_->start(error)) return nullptr;  // the destructor stops the threads
  // Subscribed last: every failure above returns before the core knows of this bridge.
  b->listenerId_ =
      core.subscribe([self](const std::string &topic, const json &event) {
        self->onEvent(topic, event);
      });
  return b;
}

// Whatever still waits in the queues is discarded, neither published nor run. A bridge that failed
// halfway through start also ends here, hence the tests for a listener, joinable threads and a
// link.
MqttBridge::~MqttBridge() {
  if (listenerId_ >= 0) core_.unsubscribe(listenerId_);
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Set under the mutex, so that a thread between testing its condition and falling asleep
    // cannot miss the wake-up.
    stop_ = true;
  }
  wake_.notify_all();
  commandWake_.notify_all();
  if (runner_.joinable()) runner_.join();
  if (publisher_.joinable()) publisher_.join();
  // Both threads have ended, so no "online" can follow this status. It has to be published
  // explicitly, since a broker drops the will on an orderly disconnect.
  if (link_ && link_->connected()) {
    json st = statusJson("offline");
    st["reason"] = "stopped";
    st["time"] = wallSeconds();
    link_->publish(prefix_ + "status", st.dump(), 1, true);
    link_->flush(2000);
  }
  link_.reset();
}

// For "online" this takes mu_, which cannot be locked twice by one thread, so callers must not
// hold it. Other states leave the time to the caller.
json MqttBridge::statusJson(const char *state) const {
  json s = {{"state", state}, {"robot", options_.robotId}};
  if (std::string(state) == "online") {
    std::lock_guard<std::mutex> lock(mu_);
    s["time"] = connectionTime_;
    s["protocol"] = link_ && !link_->v5() ? "3.1.1" : "5";
    if (link_) s["broker"] = link_->broker();
  }
  if (!options_.pageUrl.empty()) s["page"] = options_.pageUrl;
  return s;
}

// Takes mu_ so that the figures belong to one moment; the caller must not hold it.
json MqttBridge::counters() const {
  std::lock_guard<std::mutex> lock(mu_);
  return {{"connected", link_ && link_->connected()},
          {"published", published_},
          {"dropped", dropped_},
          {"droppedBehind", droppedBehind_},
          {"answersDropped", answersDropped_},
          {"buffered", buffer_.size() + answers_.size()},
          {"bufferSeconds", options_.bufferSeconds},
          {"connects", link_ ? link_->connects() : 0},
          {"broker", link_ ? link_->broker() : ""},
          {"commands", commands_run_},
          {"refused", refused_},
          {"clientsGone", clientsGone_}};
}

// The oldest telemetry goes, counted by why: the broker away, or there
// and slower than the telemetry comes.
void MqttBridge::dropFrontLocked() {
  // The buffer must not be empty. The size is subtracted while the message still exists.
  bufferBytes_ -= buffer_.front().bytes();
  buffer_.pop_front();
  if (link_ && link_->connected()) {
    droppedBehind_++;
  } else {
    dropped_++;
  }
}

// Keeps bufferSeconds from the oldest message to the newest, and at most
// bufferBytes. Measured from the newest, not from now: what waited through
// an outage goes out when the broker is back, however long it was away.
void MqttBridge::trimLocked() {
  auto window = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(options_.bufferSeconds));
  // With a window of 30 s and messages queued at 0, 10 and 35 s, the first goes (35 s apart) and
  // the rest stay (25 s). A lone message spans no time, but is dropped as well if it alone exceeds
  // the byte limit.
  while (!buffer_.empty() && (buffer_.back().queued - buffer_.front().queued > window ||
                              bufferBytes_ > options_.bufferBytes)) {
    dropFrontLocked();
  }
}

void MqttBridge::enqueue(Outgoing out) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Stamped under the lock, so times never decrease from front to back, as trimLocked's
    // subtraction expects. The bytes are counted before the move empties the strings.
    out.queued = Clock::now();
    bufferBytes_ += out.bytes();
    buffer_.push_back(std::move(out));
    trimLocked();
  }
  wake_.notify_one();
}

void MqttBridge::queueAnswer(Outgoing out) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // At least one answer is allowed even with a limit of 0; otherwise pop_front would run on an
    // empty queue.
    if (answers_.size() >= std::max<size_t>(1, options_.answerLimit)) {
      answers_.pop_front();
      answersDropped_++;
    }
    answers_.push_back(std::move(out));
  }
  wake_.notify_one();
}

void MqttBridge::onEvent(const std::string &topic, const json &event) {
  bool retain = false;
  std::string t = topicForEvent(options_.robotId, topic, &retain);
  if (t.empty()) return;
  Outgoing out;
  out.topic = std::move(t);
  // dump throws on invalid UTF-8 by default; with replace, bad bytes become the replacement
  // character and the event still goes out.
  out.payload = event.dump(-1, ' ', false, json::error_handler_t::replace);
  out.retain = retain;
  enqueue(std::move(out));
}

void MqttBridge::onConnected() {
  // A retained command is refused, also one published while subscribed.
  link_->subscribe(prefix_ + "cmd", 1, true, true);
  // "+" matches exactly one level, the client's word.
  link_->subscribe(std::string(kClientsTopic) + "+", 0, true);
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Only a flag: the publisher thread does the announcing, after removing buffered states that
    // the announcement makes obsolete.
    announce_ = true;
  }
  wake_.notify_one();
}

void MqttBridge::onMessage(const Inbound &in) {
  if (in.topic == prefix_ + "cmd") {
    CommandMessage m = parseCommandMessage(in, options_.robotId);
    if (m.status == 200) {
      // Testing the size and adding the command happen under one lock, so the limit holds exactly.
      std::unique_lock<std::mutex> lock(mu_);
      if (commands_.size() < kMaxCommandsWaiting) {
        presence_.heard(m.clientWord, true, false);  // a commander: watched from now on
        // Comes after the call above, which still needs the clientWord that this move takes away.
        commands_.push_back(std::move(m));
        lock.unlock();
        commandWake_.notify_one();
        return;
      }
      m.status = 429;
      m.error = "too many commands waiting";
    }
    {
      // The lock taken for the queue test ended with its block; taking mu_ again while holding it
      // would deadlock. The same goes for reply, which locks it to queue the answer.
      std::lock_guard<std::mutex> lock(mu_);
      refused_++;
    }
    reply(m, answerFor(m, CommandResult{m.status, {{"error", m.error}}}));
    return;
  }
  if (startsWith(in.topic, kClientsTopic)) {
    onPresence(in.topic.substr(strlen(kClientsTopic)), in);
  }
}

// A commander's presence: {"state": "online"} (or "online") keeps it,
// anything else (its last will) means it is gone. Retained and empty
// messages say nothing about now and are ignored.
void MqttBridge::onPresence(const std::string &client, const Inbound &in) {
  if (in.retain || in.payload.empty() || !validTopicWord(client)) return;
  json doc = json::parse(in.payload, nullptr, false);
  std::string state;
  if (doc.is_object() && doc.contains("state") && doc["state"].is_string()) {
    state = doc["state"].get<std::string>();
  } else if (doc.is_string()) {
    state = doc.get<std::string>();
  } else {
    // Reached by a bare word that is not JSON, such as online without quotes, and by JSON of
    // another shape: {"state": 5} is compared as raw text and so counts as gone.
    state = in.payload;
  }
  if (state == "online") {
    presence_.heard(client, false, false);  // keeps a commander alive
    return;
  }
  presence_.gone(client);
  // Acts on the departure right away instead of at the publisher's next check.
  checkSilence();
}

// Queues the answer and does not publish it here, so that the network's callback and the command
// thread can both use it without waiting for the broker.
void MqttBridge::reply(const CommandMessage &msg, const json &answer) {
  Outgoing out;
  out.topic = msg.replyTopic;
  out.payload = answer.dump(-1, ' ', false, json::error_handler_t::replace);
  out.qos = 1;
  out.hasCorrelation = msg.hasCorrelation;
  out.correlation = msg.correlation;
  queueAnswer(std::move(out));
}

// One thread takes the commands from the front, so they run in order of arrival and never two at
// once. At stop, those still queued get no answer.
void MqttBridge::commandLoop() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    commandWake_.wait(lock, [this] { return stop_ || !commands_.empty(); });
    if (stop_) return;
    CommandMessage m = std::move(commands_.front());
    commands_.pop_front();
    // run may wait for a reply for up to waitMs (10 s at most); holding the mutex meanwhile would
    // stall the publisher and incoming messages.
    lock.unlock();
    CommandResult r = core_.run(m.command, m.client, m.waitMs);
    json answer = answerFor(m, r);
    reply(m, answer);
    lock.lock();
    commands_run_++;
    presence_.heard(m.clientWord, false, false);
  }
}

// Call it without mu_, which statusJson takes. Lines and camera go to the same retained topics as
// their events, so the broker's stored copies are replaced by the current state.
void MqttBridge::announce() {
  link_->publish(prefix_ + "status", statusJson("online").dump(), 1, true);
  json st = core_.state();
  if (st.contains("lines") && st["lines"].is_object()) {
    for (auto it = st["lines"].begin(); it != st["lines"].end(); ++it) {
      if (!plainLevel(it.key())) continue;
      json line = it.value();
      if (line.is_object()) line["line"] = it.key();
      link_->publish(prefix_ + "line/" + it.key(), line.dump(), 0, true);
    }
  }
  if (st.contains("camera")) link_->publish(prefix_ + "camera", st["camera"].dump(), 0, true);
}

// Published directly, not buffered, because old counters are of no use after an outage. Needs mu_
// free, since counters locks it.
void MqttBridge::publishStats() {
  json st = core_.state();
  json s = {{"robot", options_.robotId}, {"time", wallSeconds()}, {"mqtt", counters()}};
  for (const char *k : {"stats", "lines", "camera", "beacon"}) {
    if (st.contains(k)) s[k] = st[k];
  }
  link_->publish(prefix_ + "stats", s.dump(-1, ' ', false, json::error_handler_t::replace), 0,
                 true);
}

// Commanders silent for clientTimeoutS, or whose last will came, are gone:
// the same rule as the core's deadman (daemon/deadman.h), with the
// bridge's own silence.
void MqttBridge::checkSilence() {
  for (const Deadman::Stop &s : presence_.due()) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      clientsGone_++;
    }
    // Called with mu_ released, because an event raised by the core would come back through
    // onEvent, which takes it. The id is built as parseCommandMessage builds it, so the core
    // recognises the client.
    core_.clientGone(s.client.empty() ? "mqtt:anonymous" : "mqtt:" + s.client);
  }
}

void MqttBridge::publisherLoop() {
  auto statsEvery = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(options_.statsPeriodS));
  auto nextStats = Clock::now() + statsEvery;
  auto nextCheck = Clock::now() + kHousekeeping;
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    // Sleeps until a deadline, a stop, an announcement, or a message that can be sent now. With
    // the broker away or too much in flight, waiting messages alone do not wake it, which avoids
    // spinning.
    wake_.wait_until(lock, std::min(nextStats, nextCheck), [&] {
      if (stop_ || announce_) return true;
      return (!buffer_.empty() || !answers_.empty()) && link_ && link_->connected() &&
             link_->inFlight() < kMaxInFlight;
    });
    if (stop_) return;
    if (!link_) continue;
    if (announce_) {
      // Cleared before the mutex is released, so a reconnect during the announcement sets it again
      // and gets its own.
      announce_ = false;
      // The announcement carries the current line states and camera; the
      // older ones still buffered would overwrite them.
      for (auto it = buffer_.begin(); it != buffer_.end();) {
        if (it->retain) {
          bufferBytes_ -= it->bytes();
          it = buffer_.erase(it);
        } else {
          ++it;
        }
      }
      lock.unlock();
      announce();
      lock.lock();
    }
    while (!stop_ && (!buffer_.empty() || !answers_.empty()) && link_->connected() &&
           link_->inFlight() < kMaxInFlight) {
      // Answers and telemetry in turn while both wait.
      bool answer = !answers_.empty() && (buffer_.empty() || answerNext_);
      // With answers A1, A2 and telemetry T1, T2 waiting, the order is A1, T1, A2, T2. When one
      // queue is empty, the other goes on without a pause.
      answerNext_ = !answer;
      std::deque<Outgoing> &from = answer ? answers_ : buffer_;
      // Taken out before unlocking: other threads may trim or drop the front of either queue
      // during the publish.
      Outgoing out = std::move(from.front());
      from.pop_front();
      if (!answer) bufferBytes_ -= out.bytes();
      lock.unlock();
      bool ok = link_->publish(out.topic, out.payload, out.qos, out.retain,
                               out.hasCorrelation ? &out.correlation : nullptr);
      lock.lock();
      if (!ok) {
        // Lost the broker in between: back to the front, in order.
        if (answer) {
          // The queue may have filled up while the mutex was free. This answer is the oldest, so
          // it is the one to give up.
          if (answers_.size() >= std::max<size_t>(1, options_.answerLimit)) {
            answersDropped_++;
          } else {
            answers_.push_front(std::move(out));
          }
        } else {
          bufferBytes_ += out.bytes();
          buffer_.push_front(std::move(out));
          // The message kept its original time, so it may be dropped at once if newer ones have
          // moved the window past it.
          trimLocked();
        }
        break;
      }
      published_++;
    }
    auto now = Clock::now();
    if (now >= nextCheck) {
      // Counted from now, not from the missed deadline, so a long delay is not followed by a burst
      // of checks.
      nextCheck = now + kHousekeeping;
      lock.unlock();
      checkSilence();
      lock.lock();
    }
    if (now >= nextStats) {
      // Moved on even when disconnected; a deadline left in the past would make the wait above
      // return immediately, over and over.
      nextStats = now + statsEvery;
      if (link_->connected()) {
        lock.unlock();
        publishStats();
        lock.lock();
      }
    }
  }
}

// Null has two meanings, told apart by *error: empty when the bridge is simply off, set when an
// option is wrong or the start failed.
std::unique_ptr<MqttBridge> startMqtt(CoreApi &core, const MqttOptions &options,
                                      std::string *error) {
  if (!options.enabled()) {
    checkMqttOptions(options, error);
    return nullptr;
  }
  return MqttBridge::start(core, options, error);
}

}  // namespace roverd
