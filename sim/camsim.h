// Simulated pan-tilt camera on a pseudo-terminal. It takes the client's
// command frames, answers each one in the camera's reply layout, moves its
// pan and tilt toward the last pan-tilt target at a finite speed, and
// misbehaves on demand: error replies, replies split over several writes,
// garbage before a reply, late replies, silence, replies cut short.
#pragma once

#include <stdint.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "pty.h"

namespace sim {

enum class CamFault {
  kNone,       // answers at once, in one write
  kError,      // FE 30 30 31 30 EF
  kDamaged,    // error status followed by fields of kPoison: never a position
  kSplit,      // the reply in three writes about 60 ms apart
  kGarbage,    // noise (never 0xFE) alone, then noise and the reply in one write
  kLate,       // answers after lateMs (below the client's time limit)
  kVeryLate,   // answers after 1500 ms, past the client's time limit
  kSilent,     // no answer
  kTruncated,  // only the first bytes of the reply
  kLateError,  // an error reply after lateMs
};
constexpr int kCamFaultKinds = 10;

// How many replies of each kind went out, and what came in.
struct CamCounts {
  long frames = 0;                   // frames received
  long queries = 0;                  // of which position queries
  long resends = 0;                  // a command frame repeated right after a faulty reply
  long positions = 0;                // complete position replies written
  long errors = 0;                   // error replies written (kError and kDamaged)
  long faults[kCamFaultKinds] = {};  // replies per CamFault, by its value
};

struct CamFrame {
  std::vector<uint8_t> bytes;
  std::chrono::steady_clock::time_point at;
  CamFault fault;  // how it was answered
};

class CamSim {
 public:
  // A position that the camera never stands at; kDamaged replies carry it.
  static constexpr std::pair<int16_t, int16_t> kPoison = {-12345, 12345};

  // unitsPerSecond is the speed of each axis. Serves at once, or from
  // start() when startNow is false (so that a test can fork a child while
  // the process still has one thread; the line holds the bytes meanwhile).
  explicit CamSim(double unitsPerSecond = 400, bool startNow = true);
  void start();
  ~CamSim();
  CamSim(const CamSim &) = delete;
  CamSim &operator=(const CamSim &) = delete;

  const std::string &slavePath() const { return pty_.slavePath(); }

  // The fault for every reply from now on (kNone: behave).
  void setFault(CamFault f);
  // Faults for the next replies, one each, used before the standing fault.
  void queueFaults(const std::vector<CamFault> &faults);
  // Faults for the next frames with this command code (byte 4), one each;
  // used before all others.
  void queueFaultsFor(uint8_t code, const std::vector<CamFault> &faults);
  // Each reply draws its fault at random from a fixed mix (seeded) of all
  // faults but kTruncated, so that every reply lies whole in the line.
  void setRandomFaults(bool on, uint32_t seed = 1);
  void setLateMs(int ms);

  // Stands at pan, tilt (camera units), with the target there too.
  void setPosition(int16_t pan, int16_t tilt);
  // Where the camera stands now, and where it is heading.
  std::pair<int16_t, int16_t> position();
  std::pair<int16_t, int16_t> target() const;

  // The frames received, in order, with the time each was complete: the
  // last frameWindow of them (counts().frames has how many came in all).
  std::vector<CamFrame> frames() const;
  // The last n of those, at most.
  std::vector<CamFrame> recentFrames(size_t n) const;
  // How many received frames are kept (default kFrameWindow; at least 1);
  // the oldest go first.
  void setFrameWindow(size_t n);
  static constexpr size_t kFrameWindow = 100000;
  // Waits until at least n frames have been received; false on timeout.
  bool waitForFrames(size_t n, int timeoutMs) const;
  // Every position sent in a complete position reply.
  std::set<std::pair<int16_t, int16_t>> reported() const;
  // What came in and went out so far.
  CamCounts counts() const;

 private:
  void serve();
  void handle(const std::vector<uint8_t> &frame);
  CamFault nextFault(uint8_t code);
  void reply(const std::vector<uint8_t> &bytes, CamFault fault, bool isPosition);
  void moveLocked();
  bool pause(int ms);  // false when stopping
  void send(const std::vector<uint8_t> &bytes);

  Pty pty_;
  mutable std::mutex lock_;
  mutable std::condition_variable framesChanged_;
  std::deque<CamFrame> frames_;
  size_t frameWindow_ = kFrameWindow;
  std::set<std::pair<int16_t, int16_t>> reported_;
  CamCounts counts_;
  std::deque<CamFault> planned_;
  std::deque<std::pair<uint8_t, CamFault>> plannedFor_;
  CamFault standing_ = CamFault::kNone;
  bool random_ = false;
  std::mt19937 rng_;
  int lateMs_ = 300;
  double speed_;
  double pan_ = 0, tilt_ = 0;
  int16_t targetPan_ = 0, targetTilt_ = 0;
  std::chrono::steady_clock::time_point moved_;
  std::vector<uint8_t> lastCommand_;
  bool lastFaulty_ = false;
  std::atomic<bool> stop_{false};
  std::thread server_;
};

}  // namespace sim
