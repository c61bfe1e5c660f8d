// A stand-in for roverd's core: records the commands and the departed
// clients it is given, answers with a set result, and emits events on
// demand. Enough for the bridge's own logic; the end-to-end tests use the
// real roverd.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core.h"

namespace mqtttest {

// One mutex guards all the data, so a test can set answers and read records while other threads
// call in. A test prepares state_ and result_, lets the code under test make its calls, then
// blocks in waitRuns or waitGone, which cv_ wakes after each new record.
class FakeCore : public roverd::CoreApi {
 public:
  struct Run {
    nlohmann::json command;
    std::string client;
    int waitMs;
  };

  nlohmann::json state() override {
    std::lock_guard<std::mutex> lock(mu_);
    return state_;
  }
  roverd::CommandResult run(const nlohmann::json &command, const std::string &client,
                            int waitReplyMs) override {
    std::lock_guard<std::mutex> lock(mu_);
    // waitReplyMs is only recorded: the set result comes back at once, however long a wait was
    // asked for.
    runs_.push_back({command, client, waitReplyMs});
    cv_.notify_all();
    return result_;
  }
  void clientGone(const std::string &client) override {
    std::lock_guard<std::mutex> lock(mu_);
    gone_.push_back(client);
    cv_.notify_all();
  }
  int subscribe(roverd::EventListener listener) override {
    std::lock_guard<std::mutex> lock(mu_);
    // Ids start at 1 and are not reused after unsubscribe, so an old id cannot remove a newer
    // listener.
    listeners_[++nextId_] = std::move(listener);
    return nextId_;
  }
  void unsubscribe(int id) override {
    std::lock_guard<std::mutex> lock(mu_);
    listeners_.erase(id);
  }
  nlohmann::json describe() override { return nlohmann::json::object(); }

  void emit(const std::string &topic, const nlohmann::json &event) {
    std::map<int, roverd::EventListener> ls;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Listeners are called from a copy with mu_ released, so one may call state(), run() or
      // unsubscribe() without locking the mutex twice. In return, a listener removed meanwhile can
      // still get this event.
      ls = listeners_;
    }
    for (auto &[id, l] : ls) l(topic, event);
  }
  void setState(nlohmann::json s) {
    std::lock_guard<std::mutex> lock(mu_);
    state_ = std::move(s);
  }
  void setResult(roverd::CommandResult r) {
    std::lock_guard<std::mutex> lock(mu_);
    result_ = std::move(r);
  }
  std::vector<Run> runs() const {
    std::lock_guard<std::mutex> lock(mu_);
    return runs_;
  }
  std::vector<std::string> gone() const {
    std::lock_guard<std::mutex> lock(mu_);
    return gone_;
  }
  bool waitRuns(size_t n, int timeoutMs) {
    std::unique_lock<std::mutex> lock(mu_);
    // Counts all runs since construction, not since this call: after two runs, n = 3 waits for one
    // more.
    return cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                        [&] { return runs_.size() >= n; });
  }
  bool waitGone(const std::string &client, int timeoutMs) {
    std::unique_lock<std::mutex> lock(mu_);
    // A departure recorded before the call counts too, as gone_ is never emptied.
    return cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
      for (const std::string &g : gone_) {
        if (g == client) return true;
      }
      return false;
    });
  }
  size_t listeners() const {
    std::lock_guard<std::mutex> lock(mu_);
    return listeners_.size();
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  // Served until setState, which replaces the whole value rather than merging into it.
  nlohmann::json state_ = {
      {"messages", nlohmann::json::object()},
      {"stats", {{"packets", 12}}},
      {"lines",
       {{"controller", {{"state", "up"}, {"reason", ""}, {"since", 1.5}}},
        {"camera", {{"state", "off"}, {"reason", "not opened"}, {"since", 0}}}}},
      {"camera", {{"pan", 100}, {"tilt", -20}, {"done", true}}}};
  roverd::CommandResult result_{200, {{"sent", {{"device", "motion"}, {"name", "setDirReq"},
                                                {"tag", 7}}},
                                      {"reply", nullptr}}};
  std::vector<Run> runs_;
  std::vector<std::string> gone_;
  std::map<int, roverd::EventListener> listeners_;
  int nextId_ = 0;
};

}  // namespace mqtttest
