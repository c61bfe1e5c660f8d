// Simulated base controller on a pseudo-terminal.
//
// RobotSim owns a pseudo-terminal pair and a thread of its own. A host opens
// the slave (slavePath()) as it would open the robot's serial line; the
// simulator reads request frames from the master, answers every request of
// the motion, digital I/O, sonar, system and joystick device ports in that
// request's reply layout, and sends the unsolicited reports when asked. It
// is an independent peer: its encoder and its reply payloads are its own
// (built with the payload codec), it uses no device client of the library.
//
// Reply values are deterministic. timeStamp is the simulator's frame number
// (1 for the first frame it builds, dropped frames included); retval is 0,
// or -1 for a request it does not know (unknown port or opcode, or a payload
// of the wrong size), which is answered with retval and timeStamp on the
// request's own address and opcode. Per port (default numbers in Ports):
//   motion   0 getSystem(b)  -> b, 24000, 315, 0, 7     1 getModel(b) -> b, 2, 1, 4, 1000
//            2 getTarget     -> the last direction set: first byte, v1, v2, v3, last byte
//            7 setDir        -> its first byte          8, 10, 11, 12, 34 -> retval, timeStamp
//            33 system report: 1, 24000, 315, 0, 7
//   dio      0 rpt, 4 set    -> retval, timeStamp       2 update -> the four bytes of the last
//            set as one big-endian word; report 1: 0x5a 0x01 0xff; update report 3: the first
//            three bytes of the last set
//   sonar    0 rpt           -> retval, timeStamp       1 update(mask) -> readings of the sonars
//            whose bit is set (0: all sixteen); report 2: all sixteen. Sonar k reads
//            400 + 150 k, sonar 15 reads 65535 (no echo).
//   system   0 LCD dump      -> timeStamp, 1, the LCD text (default kDefaultLcdText)
//            1 status        -> timeStamp, requests received so far, 1
//   joystick 0 state         -> timeStamp, -120, 340, 0x05
//
// Misbehaviour on demand: corrupted or dropped frames, raw bytes between
// frames, frames for any address, and line noise (see Noise) with the ground
// truth of every frame kept for the soak tests.
#pragma once

#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "framer.h"
#include "robot_devices.h"
#include "pty.h"

namespace sim {

inline constexpr const char *kDefaultLcdText = "BASE READY  24.0V";

// Controller port number of each device (the controller's defaults unless
// set); the host must use the same.
using Ports = roverlink::DevicePorts;

// One packet, decoded: header fields and payload.
struct Frame {
  uint8_t address = 0;
  uint8_t tag = 0;
  uint8_t opcode = 0;
  std::vector<uint8_t> payload;
  bool operator==(const Frame &) const = default;
};

// The ground truth of one frame the simulator built.
struct SentFrame {
  uint64_t seq = 0;
  Frame frame;
  bool touched = false;  // noise damaged it or left an escape open just before its start marker
  bool dropped = false;  // not sent at all (dropNext)
};

// Line noise applied to the frames the simulator sends, driven by a seeded
// generator so that one seed always gives the same line bytes. Each frame
// gets at most one damaged byte, placed in the frame or in the bytes
// written just before it: an XOR checksum cannot see two errors that cancel.
struct Noise {
  double damage = 0;       // chance that one byte of a frame (or just before it) is damaged
  double dropShare = 0.5;  // share of damaged bytes that are dropped rather than altered
  double garbage = 0;      // chance of 1 to 6 random bytes before a frame
  double raw = 0;          // chance of 1 to 3 plain data bytes (raw messages) before a frame
  double split = 0;        // chance that a frame goes out in 2 to 4 writes
  uint64_t seed = 1;
};

// What the simulator has put on the line so far.
struct SimCounts {
  uint64_t framesSent = 0;       // frames written (touched ones included)
  uint64_t framesTouched = 0;    // of those, frames the noise touched
  uint64_t framesDropped = 0;    // frames built but not written (dropNext)
  uint64_t framesCorrupted = 0;  // frames sent with a wrong checksum (corruptNext)
  uint64_t rawBytes = 0;         // bytes written between frames (sendRaw, garbage, raw noise)
  uint64_t requests = 0;         // request frames received
};

// The line bytes of frame f: start marker, escaped header, payload and
// checksum, end marker. checksumFlip is XORed into the checksum.
std::vector<uint8_t> encodeFrame(const Frame &f, uint8_t checksumFlip = 0);

class RobotSim {
 public:
  // Opens the pseudo-terminal and starts serving. Throws std::runtime_error
  // when the pair or the thread cannot be made.
  explicit RobotSim(Ports ports = {});
  // Stops the thread; bytes not yet written are discarded.
  ~RobotSim();
  RobotSim(const RobotSim &) = delete;
  RobotSim &operator=(const RobotSim &) = delete;

  const std::string &slavePath() const { return pty_.slavePath(); }
  const Ports &ports() const { return ports_; }

  // Unsolicited reports, built and queued at once.
  void sendSystemReport(uint8_t tag = 0);     // motion, opcode 33
  void sendSonarReport(uint8_t tag = 0);      // sonar, opcode 2
  void sendDioReport(uint8_t tag = 0);        // digital I/O, opcode 1
  void sendDioUpdateReport(uint8_t tag = 0);  // digital I/O, opcode 3
  // After every n replies one report, in turn system, sonar, dio, dio update;
  // 0 turns it off.
  void setReportEvery(int n);

  // Any frame, e.g. one for an address that no device has.
  void sendFrame(const Frame &f);
  // Bytes written as they are, between two frames.
  void sendRaw(const std::vector<uint8_t> &bytes);
  // The next n frames go out with a wrong checksum / are not sent at all.
  void corruptNext(int n);
  void dropNext(int n);
  void setNoise(const Noise &noise);
  void setLcdText(const std::string &text);

  // Requests received, in order: the last requestWindow of them, kept while
  // recordRequests is on, the default (counts().requests has how many came).
  std::vector<Frame> requests() const;
  // The last n of those, at most.
  std::vector<Frame> recentRequests(size_t n) const;
  void setRecordRequests(bool on);
  // How many received requests are kept (default kRequestWindow; at least
  // 1); the oldest go first.
  void setRequestWindow(size_t n);
  static constexpr size_t kRequestWindow = 100000;
  // Waits until at least n requests have been received; false on timeout.
  bool waitRequests(uint64_t n, int timeoutMs) const;
  // Ground truth: the frames built since the last call, in line order (kept
  // only while recordSent is on; off by default).
  std::vector<SentFrame> takeSent();
  void setRecordSent(bool on);
  // Waits until every queued byte has been written to the line.
  bool waitFlushed(int timeoutMs) const;
  SimCounts counts() const;
  // Called (on the simulator's thread) for every request received, e.g. to log it.
  void setRequestLog(std::function<void(const Frame &)> log);

 private:
  void run();
  void readRequests();
  void writePending();
  void answer(const Frame &req);
  void sendReportLocked(int kind, uint8_t tag);
  void queueLocked(Frame f);
  void queueBytesLocked(std::vector<uint8_t> bytes);
  void wake();
  uint32_t nextTimeStamp() const { return static_cast<uint32_t>(seq_ + 1); }

  Ports ports_;
  Pty pty_;
  PktPort *port_ = nullptr;  // receiver on the master; simulator thread only
  int wakePipe_[2] = {-1, -1};

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::deque<std::vector<uint8_t>> out_;  // one write each
  uint64_t seq_ = 0;
  int corrupt_ = 0;
  int drop_ = 0;
  int reportEvery_ = 0;
  int repliesSinceReport_ = 0;
  int nextReport_ = 0;
  bool noisy_ = false;
  Noise noise_;
  std::mt19937_64 rng_;
  bool danglingEscape_ = false;  // the line's last byte opens an escape pair
  std::string lcdText_ = kDefaultLcdText;
  uint8_t dir_[2] = {0, 0};
  int32_t dirValues_[3] = {0, 0, 0};
  uint8_t outputs_[4] = {0, 0, 0, 0};
  bool recordRequests_ = true;
  bool recordSent_ = false;
  std::deque<Frame> requests_;
  size_t requestWindow_ = kRequestWindow;
  std::vector<SentFrame> sent_;
  SimCounts counts_;
  std::function<void(const Frame &)> log_;

  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace sim
