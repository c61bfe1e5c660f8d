// roverd's commands (requests to the controller, camera and command-byte
// commands) and the reply waiters: a request that waits for its reply is
// matched by device, tag and opcode, and handed back by the loop thread
// when the reply comes or its wait runs out.
#include <string.h>

#include <algorithm>
#include <chrono>
#include <future>

#include "beacon.h"
#include "camhead.h"
#include "msgjson.h"
#include "robot_core.h"

namespace roverd {

using nlohmann::json;

namespace {

// Motion requests that set the robot going: a client that sends one drives
// until it sends the stop itself or the deadman fires.
constexpr const char *kDrivingRequests[] = {"setDirReq", "setPosReq", "brakeReleaseReq"};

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

// A reply (or a packet its device decodes nothing from) for device, tag and
// opcode answers the first command still waiting for it.
void RobotCore::answerWait(RlDevice device, uint8_t tag, uint8_t opcode, const json &event,
                           bool decoded) {
  std::lock_guard<std::mutex> lock(waitMu_);
  for (const auto &w : waiters_) {
    if (!w->done_ && w->device == device && w->tag == tag && w->opcode == opcode) {
      w->done_ = true;
      w->reply = event;
      if (!decoded) w->reply["decoded"] = false;
      break;
    }
  }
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

}  // namespace roverd
