// roverd --sim: the simulated controller, camera and command-byte device in
// the daemon's own process, with a report timer, so one command shows the
// whole system without a robot. The controller's line is reached through a
// symbolic link in a private folder, so that it can be dropped and brought
// back (a new pseudo-terminal behind the same path) to show line loss.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "beaconsim.h"
#include "camsim.h"
#include "core.h"
#include "recording.h"
#include "robotsim.h"

namespace roverd {

class SimSet {
 public:
  // reportsPerSecond: unsolicited reports (system, sonar, digital I/O,
  // digital I/O update in turn), 0 for none. logPath, when not empty: the
  // simulated controller's own record of its line, a line recording (MCAP
  // for a .mcap path) whose rx records are the frames it sent and tx
  // records the requests it received, as it built and decoded them; written
  // as it goes (at each report, every 100 ms without reports, and at the
  // end). Throws std::runtime_error.
  SimSet(int reportsPerSecond, const sim::Ports &ports, const std::string &logPath = "");
  ~SimSet();
  SimSet(const SimSet &) = delete;
  SimSet &operator=(const SimSet &) = delete;

  const std::string &linePath() const { return link_; }
  std::string cameraPath() const { return camera_.slavePath(); }
  std::string beaconPath() const { return beacon_.slavePath(); }

  // What the simulators received: the controller's last requests (line
  // bytes and header), the camera's last frames and position, the command
  // bytes; and whether the controller's line is up.
  nlohmann::json state();
  // {"controller": "drop"} / {"controller": "restore"}, {"reports": N}
  // (reports a second), {"dropReplies": N} (the next N frames are not sent).
  CommandResult command(const nlohmann::json &cmd);

 private:
  void reportLoop();
  void makeRobot();
  void drainSentLocked();  // the frames sent since the last call, to the log

  sim::Ports ports_;
  std::string dir_, link_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::unique_ptr<sim::RobotSim> robot_;
  int rate_;
  unsigned long long rateChanges_ = 0;  // under mu_: wakes the report loop
  bool stop_ = false;
  unsigned long long drops_ = 0;
  sim::CamSim camera_;
  sim::BeaconRecorder beacon_;
  std::unique_ptr<roverlink::host::RecordingWriter> log_;
  std::thread reporter_;
};

}  // namespace roverd
