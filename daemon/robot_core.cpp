#include "robot_core.h"

#include <string.h>
#include <sys/time.h>

#include <algorithm>
#include <chrono>
#include <future>

#include "beacon.h"
#include "camhead.h"
#include "msgjson.h"
#include "recording.h"

namespace roverd {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

// Motion requests that set the robot going: a client that sends one drives
// until it sends the stop itself or the deadman fires.
constexpr const char *kDrivingRequests[] = {"setDirReq", "setPosReq", "brakeReleaseReq"};

constexpr int kStatsEveryMs = 1000;
constexpr int kCameraEveryMs = 100;

double wallSeconds() {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
}

int msUntil(Clock::time_point t, Clock::time_point now) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t - now).count();
  return ms < 0 ? 0 : static_cast<int>(std::min<long long>(ms + 1, 60000));
}

CommandResult error(int status, std::string text) {
  return {status, json{{"error", std::move(text)}}};
}


}  // namespace

// A command waiting for its reply: matched by device, tag and opcode.
struct RobotCore::Waiter {
  int device = 0;
  uint8_t tag = 0;
  uint8_t opcode = 0;
  int waitMs = 0;
  Clock::time_point until;
  bool done_ = false;  // the reply came (waitMu_)
  json reply;
  CommandResult result;  // what is handed back: sent, and the reply or the error
  CoreApi::Done done;
};

std::unique_ptr<RobotCore> RobotCore::open(const CoreOptions &options, std::string *error) {
  std::unique_ptr<RobotCore> core(new RobotCore());
  core->options_ = options;
  if (options.deadmanMs < 0) {
    *error = "--deadman-ms must not be negative";
    return nullptr;
  }
  core->deadman_ = std::make_unique<Deadman>(options.deadmanMs);
  if (options.deadmanMs > 0) {
    core->deadmanStop_ = parseRequest(options.deadmanStop);
    if (core->deadmanStop_.status != 200) {
      *error = "deadman stop request: " + core->deadmanStop_.error;
      return nullptr;
    }
  }
  if (!options.recordPath.empty()) {
    core->recorder_ = std::make_unique<roverlink::host::RecordingWriter>();
    if (!core->recorder_->open(options.recordPath, error)) {
      *error = "--record " + *error;
      return nullptr;
    }
    if (core->recorder_->isMcap()) {
      core->recordTable_ = std::make_unique<ChannelTable>(options.sensors);
      for (const Channel &c : core->recordTable_->channels())
        core->recordChannels_.push_back(core->recorder_->addJsonChannel(c.topic, c.schemaName, c.schema));
    }
  }
  core->host_ = roverlink::host::RobotHost::open(options.line, options.ports, error);
  if (core->host_ == nullptr) return nullptr;
  // The host records the line itself: what it read and sent, and the notes.
  core->host_->record(core->recorder_.get());
  core->ports_ = options.ports;

  RobotCore *self = core.get();
  roverlink::host::HostHooks &hooks = core->host_->hooks();
  hooks.onPacket = [self](const roverlink::host::Packet &pk) { self->onPacket(pk); };
  hooks.onMessage = [self](const RlMessage &msg, const roverlink::host::Packet &pk) {
    self->onDevicePacket(msg.info->device, &msg, pk);
  };
  hooks.onUndecoded = [self](RlDevice device, const roverlink::host::Packet &pk) {
    self->onDevicePacket(device, nullptr, pk);
  };
  hooks.onRaw = [](uint8_t) {};  // counted by the host
  hooks.onRefused = [](PktRefusal) {};
  hooks.onUnknown = [](const roverlink::host::Packet &) {};
  hooks.onQuiet = [self](double seconds) {
    self->quiet_ = true;
    self->setLine("controller", "quiet", "nothing received for " + std::to_string(seconds) + " s");
  };
  hooks.onLineLost = [self](const std::string &reason) {
    self->setLine("controller", "lost", reason);
  };
  hooks.onLineBack = [self](double) {
    self->quiet_ = false;
    self->host_->wake();  // a stop held while the line was down goes out at once
    self->setLine("controller", "up", "");
  };

  double t = core->now();
  core->lines_["controller"] = {"up", "", t};
  core->lines_["camera"] = {"off", "no --camera", t};
  core->lines_["beacon"] = {"off", "no --beacon", t};
  if (!options.cameraPath.empty()) {
    startPTZOn(options.cameraPath.c_str());
    core->camera_ = true;
    core->lines_["camera"] = {"up", "", t};
  }
  if (!options.beaconPath.empty()) {
    startHBOn(options.beaconPath.c_str());
    core->beacon_ = true;
    core->lines_["beacon"] = {"up", "", t};
  }
  return core;
}

RobotCore::~RobotCore() {
  stop();
  if (host_) host_->record(nullptr);
}

void RobotCore::start() {
  if (thread_.joinable()) return;
  stop_ = false;
  thread_ = std::thread([this] { loop(); });
}

void RobotCore::stop() {
  stop_ = true;
  if (host_) host_->wake();
  if (thread_.joinable()) thread_.join();
  finishWaits();  // nobody waits past the end
}

double RobotCore::now() const {
  return wallSeconds();
}

void RobotCore::loop() {
  Clock::time_point nextStats = Clock::now() + std::chrono::milliseconds(kStatsEveryMs);
  Clock::time_point nextCamera = Clock::now();
  while (!stop_) {
    Clock::time_point t = Clock::now();
    int wait = msUntil(nextStats, t);
    if (camera_ || beacon_) wait = std::min(wait, msUntil(nextCamera, t));
    int deadman = deadman_->msUntilNext();
    if (deadman >= 0) wait = std::min(wait, deadman);
    wait = std::min(wait, finishWaits());
    host_->pump(wait);
    finishWaits();
    sendPendingStop();
    {
      std::lock_guard<std::mutex> lock(hostMu_);
      hostCounts_ = host_->counts();
      linkStats_ = host_->linkStats();
    }
    t = Clock::now();
    if ((camera_ || beacon_) && t >= nextCamera) {
      pollPeripherals();
      nextCamera = t + std::chrono::milliseconds(kCameraEveryMs);
    }
    runDeadman();
    if (t >= nextStats) {
      if (recorder_) recorder_->tick();
      publishStats();
      nextStats = t + std::chrono::milliseconds(kStatsEveryMs);
    }
  }
}

void RobotCore::onPacket(const roverlink::host::Packet &) {
  if (quiet_) {
    quiet_ = false;
    setLine("controller", "up", "");
  }
}

// A packet the host handed to device, with the message it decoded from it
// (null: none).
void RobotCore::onDevicePacket(RlDevice device, const RlMessage *msg,
                               const roverlink::host::Packet &p) {
  double t = now();
  json event;
  std::string key;
  if (msg != nullptr) {
    event = messageJson(*msg, t);
    key = event["device"].get<std::string>() + "/" + msg->info->name;
  } else {
    event = otherPacketJson(device, p.opcode, p.tag, p.payload, p.length, t);
    key = event["device"].get<std::string>() + "/other";
  }
  // A decoded reply answers a waiting command; so does a packet its device
  // decodes nothing from (the answer to setPosReq) with the request's
  // device, tag and opcode: the controller did answer, and the waiter gets
  // the "other" packet marked as not decoded.
  bool decoded = msg != nullptr;
  if (!decoded || msg->info->kind == RL_KIND_REPLY) {
    std::lock_guard<std::mutex> lock(waitMu_);
    for (const auto &w : waiters_) {
      if (!w->done_ && w->device == device && w->tag == p.tag && w->opcode == p.opcode) {
        w->done_ = true;
        w->reply = event;
        if (!decoded) w->reply["decoded"] = false;
        break;
      }
    }
  }
  {
    std::lock_guard<std::mutex> lock(stateMu_);
    latest_[key] = event;
  }
  publish(key, event);
}

void RobotCore::publish(const std::string &topic, const json &event) {
  {
    std::lock_guard<std::mutex> lock(stateMu_);
    ++counts_.events;
  }
  std::lock_guard<std::mutex> lock(subMu_);
  if (recordTable_) {
    // Stamped with the time roverd read the packet, as the live channels are.
    uint64_t t = eventTimeNs(event, recorder_->logTimeNow());
    recordScratch_.clear();
    recordTable_->messagesFor(topic, event, t, &recordScratch_);
    for (const ChannelMessage &m : recordScratch_)
      recorder_->json(recordChannels_[static_cast<size_t>(m.channel)], m.data, t);
  }
  for (auto &[id, listener] : listeners_) listener(topic, event);
}

json RobotCore::lineJson(const std::string &line) {
  const LineState &l = lines_[line];
  return {{"state", l.state}, {"reason", l.reason}, {"since", l.since}};
}

void RobotCore::setLine(const std::string &line, const std::string &state,
                        const std::string &reason) {
  json event;
  {
    std::lock_guard<std::mutex> lock(stateMu_);
    LineState &l = lines_[line];
    if (l.state == state && l.reason == reason) return;
    l = {state, reason, now()};
    event = lineJson(line);
  }
  event["line"] = line;
  publish("line/" + line, event);
}

void RobotCore::pollPeripherals() {
  if (camera_) {
    PTZStats c;
    statsPTZ(&c);
    if (c.line == PTZ_LINE_LOST) setLine("camera", "lost", c.reason);
    else if (c.line == PTZ_LINE_UP) setLine("camera", "up", "");
    pollCamera();
  }
  if (beacon_) {
    HBStats b;
    statsHB(&b);
    if (b.line == HB_LINE_LOST) setLine("beacon", "lost", b.reason);
    else if (b.line == HB_LINE_UP) setLine("beacon", "up", "");
  }
}

void RobotCore::pollCamera() {
  int pt[2] = {0, 0};
  getPTZ(pt);
  int done = donePTZ();
  json event;
  {
    std::lock_guard<std::mutex> lock(stateMu_);
    if (cameraKnown_ && pt[0] == cameraPan_ && pt[1] == cameraTilt_ && done == cameraDone_) return;
    cameraKnown_ = true;
    cameraPan_ = pt[0];
    cameraTilt_ = pt[1];
    cameraDone_ = done;
  }
  // pan and tilt as setPanTilt takes them, and the camera's own values.
  int angles[2];
  ptzAnglesOf(pt, angles);
  event = {{"pan", angles[0]}, {"tilt", angles[1]}, {"done", done != 0},
           {"cameraPan", pt[0]}, {"cameraTilt", pt[1]}};
  publish("camera/position", event);
}

json RobotCore::statsJson() {
  roverlink::host::HostCounts h;
  PktStats s;
  {
    std::lock_guard<std::mutex> lock(hostMu_);
    h = hostCounts_;
    s = linkStats_;
  }
  json perDevice = json::object();
  for (int d = 0; d < RL_DEVICE_COUNT; ++d) {
    const RlDeviceInfo *info = rlDeviceInfo(static_cast<RlDevice>(d));
    if (info != nullptr) perDevice[info->name] = h.perDevice[static_cast<size_t>(d)];
  }
  CoreCounts c;
  {
    std::lock_guard<std::mutex> lock(stateMu_);
    c = counts_;
  }
  json camera = nullptr, beacon = nullptr;
  if (camera_) {
    PTZStats p;
    statsPTZ(&p);
    camera = {{"framesSent", p.framesSent}, {"writesFailed", p.writesFailed},
              {"readsFailed", p.readsFailed}, {"positions", p.positions},
              {"errorReplies", p.errorReplies}, {"missingReplies", p.missingReplies},
              {"linesLost", p.linesLost}, {"reconnects", p.reconnects}};
  }
  if (beacon_) {
    HBStats b;
    statsHB(&b);
    beacon = {{"sent", b.sent}, {"writesFailed", b.writesFailed}, {"linesLost", b.linesLost},
              {"reconnects", b.reconnects}};
  }
  json link = json::object();
  int counters = 0;
  const PktCounterInfo *counter = pktCounters(&counters);
  for (int i = 0; i < counters; ++i) link[counter[i].name] = pktCounterValue(&s, &counter[i]);
  return {{"time", now()},
          {"camera", std::move(camera)},
          {"beacon", std::move(beacon)},
          {"host",
           {{"packets", h.packets}, {"rawBytes", h.rawBytes}, {"refused", h.refused},
            {"unknownAddress", h.unknownAddress}, {"silences", h.silences},
            {"linesLost", h.linesLost}, {"reconnects", h.reconnects}, {"perDevice", perDevice}}},
          {"link", std::move(link)},
          {"core",
           {{"commands", c.commands}, {"refused", c.refused}, {"replies", c.replies},
            {"noReply", c.noReply}, {"deadmanStops", c.deadmanStops}, {"events", c.events}}}};
}

void RobotCore::publishStats() {
  publish("stats", statsJson());
}

json RobotCore::state() {
  json messages = json::object();
  json lines = json::object();
  json camera;
  {
    std::lock_guard<std::mutex> lock(stateMu_);
    for (const auto &[key, value] : latest_) messages[key] = value;
    for (const char *l : {"controller", "camera", "beacon"}) lines[l] = lineJson(l);
    const int position[2] = {cameraPan_, cameraTilt_};
    int angles[2];
    ptzAnglesOf(position, angles);
    camera = {{"pan", angles[0]}, {"tilt", angles[1]}, {"done", cameraDone_ != 0},
              {"cameraPan", cameraPan_}, {"cameraTilt", cameraTilt_}};
  }
  json beacon = {{"ready", beacon_ ? readyHB() != 0 : false}};
  return {{"messages", std::move(messages)}, {"stats", statsJson()}, {"lines", std::move(lines)},
          {"camera", std::move(camera)}, {"beacon", std::move(beacon)},
          {"readOnly", options_.readOnly}, {"deadmanMs", options_.deadmanMs}};
}

json RobotCore::describe() {
  return describeJson(ports_.port);
}

int RobotCore::subscribe(EventListener listener) {
  std::lock_guard<std::mutex> lock(subMu_);
  int id = nextListener_++;
  listeners_[id] = std::move(listener);
  return id;
}

void RobotCore::unsubscribe(int id) {
  std::lock_guard<std::mutex> lock(subMu_);
  listeners_.erase(id);
}

CommandResult RobotCore::run(const json &command, const std::string &client, int waitReplyMs) {
  auto result = std::make_shared<std::promise<CommandResult>>();
  std::future<CommandResult> f = result->get_future();
  runAsync(command, client, waitReplyMs, [result](CommandResult r) { result->set_value(std::move(r)); });
  return f.get();
}

void RobotCore::runAsync(const json &command, const std::string &client, int waitReplyMs, Done done) {
  CommandResult r;
  if (!command.is_object()) {
    r = error(400, "a command must be a JSON object");
  } else if (options_.readOnly) {
    r = error(403, "roverd is read-only: commands are refused");
  } else if (command.contains("device")) {
    if (runRequest(command, client, waitReplyMs, &r, &done)) return;  // the reply is awaited
  } else if (command.contains("camera")) {
    ParsedCamera c = parseCamera(command);
    if (c.status != 200) r = error(c.status, c.error);
    else if (!camera_) r = error(503, "no camera line (roverd runs without --camera)");
    else {
      if (c.home) {
        homePTZ();
        r.body = {{"sent", {{"camera", "home"}}}};
      } else {
        setPanTilt(c.pan, c.tilt);
        r.body = {{"sent", {{"camera", "panTilt"}, {"pan", c.pan}, {"tilt", c.tilt}}}};
      }
    }
  } else if (command.contains("beacon")) {
    ParsedBeacon b = parseBeacon(command);
    if (b.status != 200) r = error(b.status, b.error);
    else if (!beacon_) r = error(503, "no command-byte line (roverd runs without --beacon)");
    else {
      setCmd(b.byte);
      std::string text(1, b.byte);
      unsigned char u = static_cast<unsigned char>(b.byte);
      r.body = {{"sent", {{"beacon", u < 0x80 ? json(text) : json(u)}}}};
    }
  } else {
    r = error(400, "a command needs \"device\", \"camera\" or \"beacon\"");
  }
  {
    std::lock_guard<std::mutex> lock(stateMu_);
    if (r.status == 200) ++counts_.commands;
    else ++counts_.refused;
  }
  done(std::move(r));
}

bool RobotCore::runRequest(const json &command, const std::string &client, int waitMs,
                           CommandResult *r, Done *done) {
  ParsedRequest req = parseRequest(command);
  if (req.status != 200) {
    *r = error(req.status, req.error);
    return false;
  }
  uint8_t tag;
  if (req.tag >= 0) {
    tag = static_cast<uint8_t>(req.tag);
  } else {
    tag = static_cast<uint8_t>(nextTag_.fetch_add(1) % 255 + 1);
  }
  const RlMessageInfo *info = req.info;
  waitMs = std::clamp(waitMs, 0, 60000);
  auto waiter = std::make_shared<Waiter>();
  waiter->device = static_cast<int>(info->device);
  waiter->tag = tag;
  waiter->opcode = info->opcode;
  waiter->waitMs = waitMs;
  waiter->until = Clock::now() + std::chrono::milliseconds(waitMs);
  json sentJson = {{"device", rlDeviceInfo(info->device)->name}, {"name", info->name}, {"tag", tag}};
  waiter->result.body = {{"sent", sentJson}, {"reply", nullptr}};
  // Registered before the send, so that a reply cannot come before it.
  if (waitMs > 0) {
    waiter->done = std::move(*done);
    std::lock_guard<std::mutex> lock(waitMu_);
    waiters_.push_back(waiter);
  }
  auto forget = [&] {
    if (waitMs <= 0) return;
    std::lock_guard<std::mutex> lock(waitMu_);
    waiters_.erase(std::remove(waiters_.begin(), waiters_.end(), waiter), waiters_.end());
    *done = std::move(waiter->done);
  };
  std::string err;
  int sent = sendToController(info, tag, req.values, &err);
  if (sent < 0) {
    forget();
    *r = error(503, err);
    return false;
  }

  // The deadman: any command keeps its client alive; a driving request arms
  // it, the stop request disarms it.
  if (options_.deadmanMs > 0) {
    bool driving = false;
    if (info->device == RL_DEVICE_MOTION)
      for (const char *name : kDrivingRequests) driving = driving || strcmp(info->name, name) == 0;
    // The stop itself (same request, same values) ends the driving; a
    // stop that is a driving request with other values (setDirReq at speed
    // 0) must not make every setDirReq count as one.
    bool stopping = deadmanStop_.info == info && deadmanStop_.values.size() == req.values.size();
    for (size_t i = 0; stopping && i < req.values.size(); ++i)
      stopping = deadmanStop_.values[i].value == req.values[i].value;
    deadman_->heard(client, driving, stopping);
  }
  host_->wake();  // the loop recomputes its deadlines (the deadman's, this wait's)

  if (waitMs <= 0) {
    *r = std::move(waiter->result);
    return false;
  }
  return true;
}

// Hands back every wait that got its reply or ran out of time (loop thread);
// returns ms until the next wait ends.
int RobotCore::finishWaits() {
  std::vector<std::shared_ptr<Waiter>> finished;
  int next = 60000;
  Clock::time_point t = Clock::now();
  {
    std::lock_guard<std::mutex> lock(waitMu_);
    for (auto it = waiters_.begin(); it != waiters_.end();) {
      if ((*it)->done_ || t >= (*it)->until || stop_) {
        finished.push_back(*it);
        it = waiters_.erase(it);
      } else {
        next = std::min(next, msUntil((*it)->until, t));
        ++it;
      }
    }
  }
  for (auto &w : finished) {
    {
      std::lock_guard<std::mutex> lock(stateMu_);
      ++counts_.commands;
      if (w->done_) {
        w->result.body["reply"] = std::move(w->reply);
        ++counts_.replies;
      } else {
        ++counts_.noReply;
        w->result.status = 504;
        w->result.body["error"] =
            "no reply within " + std::to_string(w->waitMs) + " ms (the request was sent)";
      }
    }
    w->done(std::move(w->result));
  }
  return next;
}

void RobotCore::clientGone(const std::string &client) {
  deadman_->gone(client);
  host_->wake();
}

void RobotCore::runDeadman() {
  for (const Deadman::Stop &s : deadman_->due()) fireDeadman(s.client, s.reason);
}

// Sends a request to the controller after any stop held back by an outage,
// so that nothing overtakes the stop; -1 with *error when it is not sent.
// info null: only the held stop, if the line is back.
int RobotCore::sendToController(const RlMessageInfo *info, uint8_t tag,
                                const std::vector<RlNamedValue> &values, std::string *error) {
  std::unique_ptr<PendingStop> released;
  int result = 0;
  {
    std::lock_guard<std::mutex> lock(sendMu_);
    std::string err;
    if (!host_->lineUp()) {
      *error = "the controller line is down: " + host_->lineDownReason();
      return -1;
    }
    if (pendingStop_ != nullptr) {
      const ParsedRequest &stop = deadmanStop_;
      if (host_->send(stop.info, pendingStop_->tag, stop.values.data(),
                      static_cast<int>(stop.values.size()), &err) < 0) {
        *error = "not sent: " + err;
        return -1;
      }
      released = std::move(pendingStop_);
    }
    if (info != nullptr) {
      if (host_->send(info, tag, values.data(), static_cast<int>(values.size()), &err) < 0) {
        *error = "not sent: " + err;
        result = -1;
      }
    }
  }
  if (released != nullptr) publishStop(*released, true, "", false, true);
  return result;
}

// The stop held back while the line was down, once it is back (loop thread).
void RobotCore::sendPendingStop() {
  {
    std::lock_guard<std::mutex> lock(sendMu_);
    if (pendingStop_ == nullptr || !host_->lineUp()) return;
  }
  std::string err;
  sendToController(nullptr, 0, {}, &err);  // failed: tried again on the next pass
}

void RobotCore::fireDeadman(const std::string &client, const char *why) {
  const ParsedRequest &req = deadmanStop_;
  PendingStop stop;
  stop.client = client;
  stop.reason = why;
  stop.tag = static_cast<uint8_t>(req.tag >= 0 ? static_cast<unsigned>(req.tag)
                                               : nextTag_.fetch_add(1) % 255 + 1);
  stop.firedAt = now();
  {
    std::lock_guard<std::mutex> lock(stateMu_);
    ++counts_.deadmanStops;
  }
  if (req.info == nullptr) return;
  std::string err;
  bool sent = false, held = false;
  {
    std::lock_guard<std::mutex> lock(sendMu_);
    if (!host_->lineUp()) {
      err = "the controller line is down: " + host_->lineDownReason() +
            "; the stop goes out when the line is back";
      // One stop covers every client that fell silent during the outage.
      if (pendingStop_ == nullptr) pendingStop_ = std::make_unique<PendingStop>(stop);
      held = true;
    } else if (host_->send(req.info, stop.tag, req.values.data(), static_cast<int>(req.values.size()),
                           &err) >= 0) {
      sent = true;
    } else {
      err = "not sent: " + err;
    }
  }
  publishStop(stop, sent, err, held, false);
}

// The deadman event: sent, or held until the line is back ("pending"), or
// sent late after an outage ("delayedMs").
void RobotCore::publishStop(const PendingStop &stop, bool sent, const std::string &error, bool pending,
                            bool late) {
  const ParsedRequest &req = deadmanStop_;
  double t = now();
  json event = {{"client", stop.client},
                {"reason", stop.reason},
                {"silentMs", options_.deadmanMs},
                {"request",
                 {{"device", req.info ? rlDeviceInfo(req.info->device)->name : "?"},
                  {"name", req.info ? req.info->name : "?"},
                  {"tag", stop.tag}}},
                {"sent", sent},
                {"pending", pending},
                {"time", t}};
  if (!sent) event["error"] = error;
  if (sent && late) event["delayedMs"] = static_cast<long long>((t - stop.firedAt) * 1000);
  publish("deadman", event);
}

CoreCounts RobotCore::counts() const {
  std::lock_guard<std::mutex> lock(stateMu_);
  return counts_;
}

roverlink::host::HostCounts RobotCore::hostCounts() const {
  std::lock_guard<std::mutex> lock(hostMu_);
  return hostCounts_;
}

PktStats RobotCore::linkStats() const {
  std::lock_guard<std::mutex> lock(hostMu_);
  return linkStats_;
}

std::string RobotCore::summary() const {
  CoreCounts c = counts();
  roverlink::host::HostCounts h = hostCounts();
  PktStats s = linkStats();
  char buf[512];
  snprintf(buf, sizeof buf,
           "commands %llu sent, %llu refused, %llu replies, %llu without reply, %llu deadman "
           "stop(s); controller: %llu packets, %llu refused, %llu raw byte(s), %llu line loss(es), "
           "%llu bytes read, %llu written",
           static_cast<unsigned long long>(c.commands), static_cast<unsigned long long>(c.refused),
           static_cast<unsigned long long>(c.replies), static_cast<unsigned long long>(c.noReply),
           static_cast<unsigned long long>(c.deadmanStops),
           static_cast<unsigned long long>(h.packets), static_cast<unsigned long long>(h.refused),
           static_cast<unsigned long long>(h.rawBytes), static_cast<unsigned long long>(h.linesLost),
           static_cast<unsigned long long>(s.bytesRead),
           static_cast<unsigned long long>(s.bytesWritten));
  std::string out = buf;
  if (camera_) {
    PTZStats p;
    statsPTZ(&p);
    snprintf(buf, sizeof buf, "; camera: %llu frames sent, %llu positions, %llu line loss(es)",
             static_cast<unsigned long long>(p.framesSent),
             static_cast<unsigned long long>(p.positions),
             static_cast<unsigned long long>(p.linesLost));
    out += buf;
  }
  if (beacon_) {
    HBStats b;
    statsHB(&b);
    snprintf(buf, sizeof buf, "; command bytes: %llu sent", static_cast<unsigned long long>(b.sent));
    out += buf;
  }
  if (recorder_)
    out += "; recorded " + std::to_string(recorder_->records()) + " record(s)" +
           (recorder_->failed() ? " (a write to the recording failed)" : "");
  return out;
}

}  // namespace roverd
