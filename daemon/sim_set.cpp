/*
 * Runs a simulated controller, camera and command-byte device in the process, and takes JSON
 * commands that cut the controller's line, change its report rate or drop replies. One thread
 * sends the controller's reports in turn, while state() and command() may come from other threads,
 * so the controller, the rate and the drop count are shared under mu_. The controller is reached
 * through a symlink whose path stays the same while the simulator behind it is destroyed by a drop
 * and rebuilt by a restore. With a log, requests are written as they come in and sent frames are
 * collected in batches.
 */
#include "sim_set.h"

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <stdexcept>

#include "msgjson.h"

namespace roverd {

using nlohmann::json;

namespace {

// The last requests / frames / command bytes shown, and all that the
// simulators keep of what they received: roverd --sim runs for days.
constexpr size_t kKeep = 200;

}  // namespace

// Throws when the log, the directory or the link cannot be made. The thread is started last, so a
// throw from an earlier step leaves no running thread behind.
SimSet::SimSet(int reportsPerSecond, const sim::Ports &ports, const std::string &logPath)
    : ports_(ports), rate_(reportsPerSecond) {
  if (!logPath.empty()) {
    log_ = std::make_unique<roverlink::host::RecordingWriter>();
    std::string error;
    if (!log_->open(logPath, &error)) throw std::runtime_error(error);
  }
  const char *tmp = getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/roverd-sim-XXXXXX";
  // mkdtemp replaces the X's in place, so it needs a writable copy that ends in a NUL.
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr)
    throw std::runtime_error(pattern + ": " + strerror(errno));
  dir_ = buf.data();
  link_ = dir_ + "/controller";
  camera_.setFrameWindow(kKeep);
  beacon_.setByteWindow(kKeep);
  makeRobot();
  reporter_ = std::thread([this] { reportLoop(); });
}

SimSet::~SimSet() {
  {
    // Setting stop_ under the lock keeps the reporter from missing the wake-up between testing its
    // condition and going to sleep.
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
    cv_.notify_all();
  }
  // Joined with mu_ released, because the reporter must take it again to leave its wait.
  reporter_.join();
  {
    std::lock_guard<std::mutex> lock(mu_);
    drainSentLocked();
    robot_.reset();  // no request is logged after the log closes
  }
  if (log_) log_->close();
  // The link goes first, since rmdir removes only an empty directory.
  unlink(link_.c_str());
  rmdir(dir_.c_str());
}

// Needs mu_ held once the reporter runs, as command() does; the constructor calls it before that
// thread exists.
void SimSet::makeRobot() {
  robot_ = std::make_unique<sim::RobotSim>(ports_);
  robot_->setRequestWindow(kKeep);
  if (log_) {
    robot_->setRecordSent(true);
    // A plain pointer is enough for the callback, because the destructor destroys robot_ before it
    // closes the log.
    roverlink::host::RecordingWriter *log = log_.get();
    robot_->setRequestLog([log](const sim::Frame &f) {
      std::vector<uint8_t> bytes = sim::encodeFrame(f);
      log->bytes(roverlink::host::RecordEntry::kTx, bytes.data(), bytes.size());
    });
  }
  // symlink fails when the name exists, so an old link is removed first.
  unlink(link_.c_str());
  if (symlink(robot_->slavePath().c_str(), link_.c_str()) != 0)
    throw std::runtime_error(link_ + ": " + strerror(errno));
}

// Call with mu_ held. Frames marked as dropped stay out of the log.
void SimSet::drainSentLocked() {
  if (!log_ || !robot_) return;
  for (const sim::SentFrame &s : robot_->takeSent()) {
    if (s.dropped) continue;
    std::vector<uint8_t> bytes = sim::encodeFrame(s.frame);
    log_->bytes(roverlink::host::RecordEntry::kRx, bytes.data(), bytes.size());
  }
}

// Holds mu_ throughout except while waiting on cv_, which is when state() and command() get their
// turn.
void SimSet::reportLoop() {
  std::unique_lock<std::mutex> lock(mu_);
  int next = 0;
  auto due = std::chrono::steady_clock::now();
  while (!stop_) {
    drainSentLocked();
    // A rate change ends the wait at once: at 0 no report follows it, and
    // a new rate counts its first period from the change.
    const unsigned long long seen = rateChanges_;
    if (rate_ <= 0) {
      // With a log, wake every 100 ms to write the replies sent meanwhile.
      if (log_)
        cv_.wait_for(lock, std::chrono::milliseconds(100), [&] { return stop_ || rateChanges_ != seen; });
      else
        cv_.wait(lock, [&] { return stop_ || rateChanges_ != seen; });
      due = std::chrono::steady_clock::now();
      continue;
    }
    // Counts on from the last due time and not from now, so small delays do not add up. A rate of
    // 10 gives steps of 100000 microseconds; 3 gives 333333, the fraction being cut off.
    due += std::chrono::microseconds(1000000 / rate_);
    auto t = std::chrono::steady_clock::now();
    if (due < t - std::chrono::seconds(1)) due = t;  // fell far behind: do not catch up in a burst
    if (cv_.wait_until(lock, due, [&] { return stop_ || rateChanges_ != seen; })) {
      due = std::chrono::steady_clock::now();
      continue;
    }
    // While the controller is down the ticks go on without a report, and next keeps its place in
    // the cycle.
    if (!robot_) continue;
    switch (next++ % 4) {
      case 0: robot_->sendSystemReport(); break;
      case 1: robot_->sendSonarReport(); break;
      case 2: robot_->sendDioReport(); break;
      default: robot_->sendDioUpdateReport(); break;
    }
  }
}

// Only the controller part is taken under mu_; the camera and beacon are asked after it is
// released. requests holds the last 200 at most, while requestCount is the current simulator's
// total and 0 while it is down.
json SimSet::state() {
  json controller;
  {
    std::lock_guard<std::mutex> lock(mu_);
    json requests = json::array();
    uint64_t total = 0;
    if (robot_) {
      total = robot_->counts().requests;
      for (const sim::Frame &f : robot_->recentRequests(kKeep)) {
        std::vector<uint8_t> bytes = sim::encodeFrame(f);
        requests.push_back({{"address", f.address}, {"tag", f.tag}, {"opcode", f.opcode},
                            {"payload", hexBytes(f.payload.data(), f.payload.size())},
                            {"bytes", hexBytes(bytes.data(), bytes.size())}});
      }
    }
    controller = {{"up", robot_ != nullptr}, {"requests", std::move(requests)},
                  {"requestCount", total}, {"drops", drops_}, {"reportsPerSecond", rate_}};
  }
  json frames = json::array();
  for (const sim::CamFrame &f : camera_.recentFrames(kKeep))
    frames.push_back(hexBytes(f.bytes.data(), f.bytes.size()));
  auto pos = camera_.position();
  auto target = camera_.target();
  std::string bytes = beacon_.bytes();
  return {{"controller", std::move(controller)},
          {"camera",
           {{"frames", std::move(frames)}, {"frameCount", camera_.counts().frames},
            {"position", {pos.first, pos.second}}, {"target", {target.first, target.second}}}},
          {"beacon",
           {{"bytes", hexBytes(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size())},
            {"text", latin1ToUtf8(bytes.data(), bytes.size())},
            {"byteCount", beacon_.received()}}}};
}

// Acts on the first key found, in the order controller, reports, dropReplies, and ignores the
// rest: {"controller": "drop", "reports": 5} leaves the rate alone. A second drop or restore in a
// row changes nothing and still answers 200.
CommandResult SimSet::command(const json &cmd) {
  auto fail = [](int status, const std::string &text) {
    return CommandResult{status, json{{"error", text}}};
  };
  if (!cmd.is_object()) return fail(400, "a simulator command must be a JSON object");
  std::lock_guard<std::mutex> lock(mu_);
  if (auto c = cmd.find("controller"); c != cmd.end()) {
    if (*c == "drop") {
      if (robot_) {
        // Frames not yet written to the log would be lost with the simulator.
        drainSentLocked();
        robot_.reset();  // the master closes: the daemon's line hangs up
        unlink(link_.c_str());
        ++drops_;
      }
    } else if (*c == "restore") {
      if (!robot_) {
        try {
          makeRobot();
        } catch (const std::exception &e) {
          return fail(500, e.what());
        }
      }
    } else {
      return fail(400, "\"controller\" must be \"drop\" or \"restore\"");
    }
    return {200, json{{"controller", robot_ ? "up" : "down"}}};
  }
  if (auto r = cmd.find("reports"); r != cmd.end()) {
    // The range is tested in 64 bits before the cast to int, so 4294967297 is refused and not cut
    // down to 1.
    if (!r->is_number_integer() || r->get<int64_t>() < 0 || r->get<int64_t>() > 1000)
      return fail(400, "\"reports\" must be reports per second, 0 to 1000");
    rate_ = static_cast<int>(r->get<int64_t>());
    // The waits compare this count and not the rate, so sending the same rate again also starts a
    // new period.
    ++rateChanges_;
    cv_.notify_all();
    return {200, json{{"reports", rate_}}};
  }
  if (auto d = cmd.find("dropReplies"); d != cmd.end()) {
    if (!d->is_number_integer() || d->get<int64_t>() < 0 || d->get<int64_t>() > 1000)
      return fail(400, "\"dropReplies\" must be a count, 0 to 1000");
    if (!robot_) return fail(503, "the simulated controller is down");
    robot_->dropNext(static_cast<int>(d->get<int64_t>()));
    return {200, json{{"dropReplies", d->get<int64_t>()}}};
  }
  return fail(400, "a simulator command has \"controller\", \"reports\" or \"dropReplies\"");
}

}  // namespace roverd
