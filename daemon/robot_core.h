// roverd's core on a real (or simulated) robot: the controller line through
// roverlink::host::RobotHost, and when given the camera and command-byte lines through
// the library's clients. One thread (started by start()) runs the read loop;
// it also keeps the camera position, the counters event once a second and
// the deadman. Everything the transports call (CoreApi) is thread-safe.
#pragma once

#include <stdint.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "channels.h"
#include "core.h"
#include "core_recording.h"
#include "deadman.h"
#include "msgjson.h"
#include "robot_host.h"

namespace roverd {

struct CoreOptions {
  roverlink::host::LineOptions line;
  roverlink::host::DevicePorts ports;
  std::string cameraPath;  // empty: no camera
  std::string beaconPath;  // empty: no command-byte device
  bool readOnly = false;   // run() refuses every command with 403
  // The deadman: after deadmanMs without a command from a client that sent a
  // driving request, deadmanStop is sent once (0: no deadman).
  int deadmanMs = 500;
  nlohmann::json deadmanStop = {{"device", "motion"}, {"name", "brakeSetReq"}};
  std::string recordPath;  // empty: no recording
  SensorLayout sensors;    // the typed channels' sonar ring and camera (an MCAP recording)
};

// Counters of the core itself, for the summary and the stats event.
struct CoreCounts {
  uint64_t commands = 0;     // commands run and sent
  uint64_t refused = 0;      // commands refused (bad input, read-only, line down)
  uint64_t replies = 0;      // replies handed back to a waiting command
  uint64_t noReply = 0;      // commands whose reply did not come within the wait
  uint64_t deadmanStops = 0; // deadman stops fired
  uint64_t events = 0;       // events published
};

class RobotCore : public CoreApi {
 public:
  // Opens the lines; null with *error naming the line (or the option) and
  // the reason. The camera and command-byte clients end the process with
  // status 1 when their line cannot be set up (as the library does).
  static std::unique_ptr<RobotCore> open(const CoreOptions &options, std::string *error);
  ~RobotCore() override;

  // Starts the read loop thread; stop() ends it and joins (also at destruction).
  void start();
  void stop();

  nlohmann::json state() override;
  CommandResult run(const nlohmann::json &command, const std::string &client,
                    int waitReplyMs) override;
  void runAsync(const nlohmann::json &command, const std::string &client, int waitReplyMs,
                Done done) override;
  void clientGone(const std::string &client) override;
  int subscribe(EventListener listener) override;
  void unsubscribe(int id) override;
  nlohmann::json describe() override;

  CoreCounts counts() const;
  roverlink::host::HostCounts hostCounts() const;
  PktStats linkStats() const;
  // A summary line for the end of the program.
  std::string summary() const;

 private:
  using Clock = std::chrono::steady_clock;
  struct Waiter;
  // A deadman stop that fired while the controller line was down: it goes
  // out as soon as the line is back, before any other request.
  struct PendingStop {
    std::string client;
    const char *reason = "";
    uint8_t tag = 0;
    double firedAt = 0;
  };
  RobotCore() = default;
  void loop();
  void onPacket(const roverlink::host::Packet &p);
  void onDevicePacket(RlDevice device, const RlMessage *msg, const roverlink::host::Packet &p);
  void publish(const std::string &topic, const nlohmann::json &event);
  void setLine(const std::string &line, const std::string &state, const std::string &reason);
  void pollPeripherals();
  void pollCamera();
  void publishStats();
  void runDeadman();
  void fireDeadman(const std::string &client, const char *why);
  int sendToController(const RlMessageInfo *info, uint8_t tag, const std::vector<RlNamedValue> &values,
                       std::string *error);
  void sendPendingStop();
  void publishStop(const PendingStop &stop, bool sent, const std::string &error, bool pending,
                   bool late);
  int finishWaits();
  void answerWait(RlDevice device, uint8_t tag, uint8_t opcode, const nlohmann::json &event,
                  bool decoded);
  // ms from now to t, at least 0, at most 60000, rounded up.
  static int msUntil(Clock::time_point t, Clock::time_point now);
  bool runRequest(const nlohmann::json &command, const std::string &client, int waitMs,
                  CommandResult *result, Done *done);
  nlohmann::json statsJson();
  nlohmann::json lineJson(const std::string &line);
  double now() const;

  CoreOptions options_;
  ParsedRequest deadmanStop_;  // options_.deadmanStop taken apart, once
  std::unique_ptr<roverlink::host::RobotHost> host_;
  // --record; its events are fed under subMu_, by publish().
  std::unique_ptr<CoreRecording> recording_;
  roverlink::host::DevicePorts ports_;
  bool camera_ = false, beacon_ = false;
  bool quiet_ = false;  // the watchdog said the line is quiet; loop thread only

  std::thread thread_;
  std::atomic<bool> stop_{false};

  mutable std::mutex stateMu_;  // latest_, lines_, camera_ values, counts_
  std::map<std::string, nlohmann::json> latest_;
  struct LineState {
    std::string state, reason;
    double since = 0;
  };
  std::map<std::string, LineState> lines_;
  int cameraPan_ = 0, cameraTilt_ = 0, cameraDone_ = 1;
  bool cameraKnown_ = false;
  CoreCounts counts_;

  std::mutex subMu_;
  std::map<int, EventListener> listeners_;
  int nextListener_ = 1;

  std::mutex waitMu_;
  std::vector<std::shared_ptr<Waiter>> waiters_;

  std::unique_ptr<Deadman> deadman_;
  std::mutex sendMu_;  // orders requests to the controller; guards pendingStop_
  std::unique_ptr<PendingStop> pendingStop_;

  std::atomic<unsigned> nextTag_{0};
  mutable std::mutex hostMu_;  // guards reading host_'s counters against the loop
  roverlink::host::HostCounts hostCounts_;
  PktStats linkStats_{};
};

}  // namespace roverd
