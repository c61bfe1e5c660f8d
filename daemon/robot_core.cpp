// The core's lines and read loop: opening the lines, the loop thread, what
// the host hands over (messages, other packets, line changes) made into
// events and the latest state, the camera's position, and the listeners.
// Commands and their reply waiters are in robot_core_commands.cpp, the
// counters in robot_core_stats.cpp, the deadman's stops in
// robot_core_stops.cpp, the recording in core_recording.cpp.
#include "robot_core.h"

#include <sys/time.h>

#include <algorithm>
#include <chrono>

#include "beacon.h"
#include "camhead.h"
#include "core_recording.h"
#include "msgjson.h"

namespace roverd {

using nlohmann::json;

namespace {

// Also the pace at which the beacon line's state is polled, since both peripherals share one timer
// in loop().
constexpr int kStatsEveryMs = 1000;
constexpr int kCameraEveryMs = 100;

// Wall-clock time for the timestamps in events. The loop's deadlines use the steady Clock instead,
// so setting the system time cannot stretch or skip a wait.
double wallSeconds() {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
}

}  // namespace

// The cast drops the fraction, so 1 ms is added to keep a wait from ending just before t: 2.4 ms
// ahead gives 3. The cap of 60000 also keeps the value well inside an int.
int RobotCore::msUntil(Clock::time_point t, Clock::time_point now) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t - now).count();
  return ms < 0 ? 0 : static_cast<int>(std::min<long long>(ms + 1, 60000));
}

// On failure the half-built core is destroyed on return, so the destructor has to cope with a null
// host_ and a thread that never started.
std::unique_ptr<RobotCore> RobotCore::open(const CoreOptions &options, std::string *error) {
  std::unique_ptr<RobotCore> core(new RobotCore());
  core->options_ = options;
  if (options.deadmanMs < 0) {
    *error = "--deadman-ms must not be negative";
    return nullptr;
  }
  core->deadman_ = std::make_unique<Deadman>(options.deadmanMs);
  // With the deadman off, the stop request is not parsed and a bad one goes unreported;
  // deadmanStop_ then keeps its null info.
  if (options.deadmanMs > 0) {
    core->deadmanStop_ = parseRequest(options.deadmanStop);
    if (core->deadmanStop_.status != 200) {
      *error = "deadman stop request: " + core->deadmanStop_.error;
      return nullptr;
    }
  }
  if (!options.recordPath.empty()) {
    core->recording_ = CoreRecording::open(options.recordPath, options.sensors, error);
    if (!core->recording_) return nullptr;
  }
  core->host_ = roverlink::host::RobotHost::open(options.line, options.ports, error);
  if (core->host_ == nullptr) return nullptr;
  // The host records the line itself: what it read and sent, and the notes.
  if (core->recording_) core->host_->record(core->recording_->writer());
  core->ports_ = options.ports;

  // The hooks keep a raw pointer. It stays valid because the core lives on the heap: moving the
  // returned unique_ptr does not move the object.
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

  // No lock is needed for lines_ here, as the loop thread does not exist until start().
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

// Members are destroyed in reverse order, so recording_ goes before host_. The writer is detached
// first, or the host would be left holding a pointer into a destroyed recording.
RobotCore::~RobotCore() {
  stop();
  if (host_) host_->record(nullptr);
}

void RobotCore::start() {
  if (thread_.joinable()) return;
  stop_ = false;
  thread_ = std::thread([this] { loop(); });
}

// stop_ is set before the wake, so the woken loop sees it and ends. finishWaits() runs after the
// join and, with stop_ set, ends every remaining wait, with a 504 if no reply came. A second call
// does no harm, but the loop thread must not call this, since it would join itself.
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
    // The pump may sleep only until the nearest deadline. With stats due in 400 ms and the camera
    // in 30 ms, it waits 31 ms at most. A negative value from the deadman means it has no
    // deadline.
    int wait = msUntil(nextStats, t);
    if (camera_ || beacon_) wait = std::min(wait, msUntil(nextCamera, t));
    int deadman = deadman_->msUntilNext();
    if (deadman >= 0) wait = std::min(wait, deadman);
    wait = std::min(wait, finishWaits());
    host_->pump(wait);
    // Replies matched during the pump go back now, ahead of the polling and stats work below.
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
      // Counted from t, not from the missed deadline, so a late pass is not followed by a burst of
      // catch-up polls.
      nextCamera = t + std::chrono::milliseconds(kCameraEveryMs);
    }
    runDeadman();
    if (t >= nextStats) {
      if (recording_) recording_->tick();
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
  // The waiter is only marked here. finishWaits() hands it back later on this same thread, so the
  // event is already in latest_ and published when the command's caller gets its answer.
  if (!decoded || msg->info->kind == RL_KIND_REPLY) answerWait(device, p.tag, p.opcode, event, decoded);
  {
    std::lock_guard<std::mutex> lock(stateMu_);
    latest_[key] = event;
  }
  publish(key, event);
}

// Takes stateMu_ and then subMu_, one after the other, so the caller must hold neither. Listeners
// run under subMu_: one that calls subscribe() or unsubscribe() would deadlock, and a slow one
// holds up the publishing thread.
void RobotCore::publish(const std::string &topic, const json &event) {
  {
    std::lock_guard<std::mutex> lock(stateMu_);
    ++counts_.events;
  }
  std::lock_guard<std::mutex> lock(subMu_);
  if (recording_) recording_->event(topic, event);
  for (auto &[id, listener] : listeners_) listener(topic, event);
}

// The caller must hold stateMu_. An unknown line name would be added to lines_ by the lookup.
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
    // An unchanged line keeps its since and publishes nothing, which lets the pollers call this
    // every 100 ms. A new reason alone counts as a change.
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
    // The first position is published even if it equals the initial zeros; after that, only
    // changes are.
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

json RobotCore::state() {
  json messages = json::object();
  json lines = json::object();
  json camera;
  {
    std::lock_guard<std::mutex> lock(stateMu_);
    for (const auto &[key, value] : latest_) messages[key] = value;
    // Without a camera the position stays at its initial zeros with done true; the camera line's
    // state tells the two cases apart.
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

// Ids count up from 1 and are not reused after unsubscribe().
int RobotCore::subscribe(EventListener listener) {
  std::lock_guard<std::mutex> lock(subMu_);
  int id = nextListener_++;
  listeners_[id] = std::move(listener);
  return id;
}

// Waits for a publish in progress on another thread, so once this returns the listener is not
// running and will not be called again. An unknown id is ignored.
void RobotCore::unsubscribe(int id) {
  std::lock_guard<std::mutex> lock(subMu_);
  listeners_.erase(id);
}

}  // namespace roverd
