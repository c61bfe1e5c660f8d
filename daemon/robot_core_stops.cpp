// The deadman's stops as the core sends them: fired for a client gone
// silent, held while the controller line is down and sent first when it
// is back; every request to the controller goes out through
// sendToController, so that nothing overtakes a held stop.
#include "robot_core.h"

namespace roverd {

using nlohmann::json;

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

}  // namespace roverd
