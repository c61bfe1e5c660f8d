// The host side of the controller link, as a program on the robot's
// computer uses it: one controller line, its PktPort, the five device
// objects in a TalonRobot record, and a read loop that hands every packet to
// the device whose port number it carries, and every reply and report, by
// name, to whoever listens (printers, JSON, Python events).
//
// The loop tells a dead line from a quiet one. When the line hangs up or
// fails it says so once, closes it and, with recovery on, reopens the same
// path as soon as the path is back (it watches the path's directory) and
// otherwise on a schedule (100 ms after the loss, doubling to 2 s), sets it
// up again and resumes; a partial frame is dropped and counted. While the line is away
// pump() sleeps in poll on its wake descriptor: no spinning. A
// pseudo-terminal named by its /dev/pts/N path is not reopened (once closed
// it is gone, and the number goes to the next terminal made); a link to one
// is. Hooks left unset print one line on standard error ("host: ...").
//
// Threads: one thread runs pump()/poll(); send() may be called from any
// thread (writes are serialised inside); wake() from any thread or a signal
// handler makes a pump() in progress return at once.
#pragma once

#include <stdint.h>

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "bitport.h"
#include "device.h"
#include "drivelink.h"
#include "echoes.h"
#include "framer.h"
#include "housekeep.h"
#include "messages.h"
#include "padreader.h"
#include "robot_devices.h"

namespace roverlink::host {

class RecordingWriter;

// Controller port number of each device, in RlDevice order (the
// controller's defaults unless set). Two devices on one port: the first in
// RlDevice order gets the packets (robot_devices.h).
using DevicePorts = roverlink::DevicePorts;

// What the read loop has seen so far.
struct HostCounts {
  uint64_t packets = 0;         // packets handed to a device
  uint64_t rawBytes = 0;        // raw one-byte messages
  uint64_t refused = 0;         // frames the link refused
  uint64_t unknownAddress = 0;  // packets whose address no device has
  uint64_t silences = 0;        // times the watchdog reported a quiet line
  uint64_t linesLost = 0;       // times the line was lost
  uint64_t reconnects = 0;      // times it came back
  std::array<uint64_t, RL_DEVICE_COUNT> perDevice{};  // in RlDevice order
};

// A packet as the read loop sees it; payload is valid only during the call.
struct Packet {
  uint8_t address;
  uint8_t tag;
  uint8_t opcode;
  const uint8_t *payload;
  int length;
};

struct HostHooks {
  std::function<void(const Packet &)> onPacket;   // every packet, before dispatch (tracing)
  // every packet a device decodes, after its callbacks ran; device is the RlDevice
  std::function<void(const RlMessage &, const Packet &)> onMessage;
  // every packet a device takes but decodes no message from (no decoder for
  // its opcode, or a payload shorter than its layout), after its callbacks ran
  std::function<void(RlDevice, const Packet &)> onUndecoded;
  std::function<void(uint8_t)> onRaw;             // a raw one-byte message
  std::function<void(PktRefusal)> onRefused;      // a frame the link refused
  std::function<void(const Packet &)> onUnknown;  // a packet no device takes
  std::function<void(double)> onQuiet;            // seconds the line has been quiet
  std::function<void(const std::string &)> onLineLost;  // reason, e.g. "end of file"
  std::function<void(double)> onLineBack;         // seconds the line was away
};

// How a host opens and keeps its line.
struct LineOptions {
  std::string path = "/dev/ttyUSB0";
  int baud = 115200;
  bool recover = true;        // reopen a lost line; false: pump() returns -1 once it is lost
  int writeTimeoutMs = 1000;  // bound on pktWrite's wait for the line; -1: none
  double quietAfter = 5;      // watchdog, seconds (0: off)
  // The loop's clock for the watchdog and the reopen schedule (unset: the
  // steady clock). Waits are still real: a clock that stands still only
  // keeps scheduled reopens from falling due.
  std::function<std::chrono::steady_clock::time_point()> clock;
};

// Opens path as the controller line: raw, non-blocking, O_NOCTTY,
// close-on-exec, claimed exclusively. Returns the descriptor, or -1 with
// *error set to a message naming the path and the reason. Never exits.
int openControllerLine(const std::string &path, int baud, std::string *error);

class RobotHost {
 public:
  // Opens options.path and makes the port and the devices; null with
  // *error set when the line cannot be opened or memory ran out.
  static std::unique_ptr<RobotHost> open(const LineOptions &options, const DevicePorts &ports,
                                         std::string *error);
  // Takes fd over (closed with the host). No recovery: there is no path.
  RobotHost(int fd, const DevicePorts &ports);
  ~RobotHost();
  RobotHost(const RobotHost &) = delete;
  RobotHost &operator=(const RobotHost &) = delete;

  bool ok() const;
  TalonRobot *robot();
  HostHooks &hooks();
  const DevicePorts &ports() const;

  void setQuietAfter(double seconds);

  // Records the line into recorder from now on (null: no more): each
  // packet taken, framed as the link frames it, and each raw byte as rx;
  // each request sent as tx; a note for each refused frame ("refused frame:
  // checksum"), line loss ("controller line lost: REASON") and return
  // ("controller line back"). Records are made before the hooks run, in
  // line order. Set it before the loop runs; recorder must outlive its use.
  void record(RecordingWriter *recorder);

  // Handles everything that has arrived by now; returns the number of
  // messages (packets, raw bytes, refusals) handled.
  int poll();
  // Waits up to waitMs for input (or a wake()), handles it, runs the
  // watchdog and the recovery. Returns the messages handled, or -1 when
  // the line is lost for good (recovery off, or a pseudo-terminal's own
  // name); each later pump() still waits up to waitMs (a wake() ends it)
  // before it returns -1 again, so a loop around it does not spin.
  int pump(int waitMs);
  // Makes a pump() in progress (or the next one) return at once.
  // Async-signal-safe.
  void wake();

  // Sends request by description; thread-safe. Returns pktWrite's result,
  // or -1 with *error set (a refused value, the line down, a write failure
  // or timeout) and nothing sent in the first two cases.
  int send(const RlMessageInfo *request, uint8_t tag, const RlNamedValue *values, int count,
           std::string *error);

  bool lineUp() const;             // false while the line is lost
  // The line is lost for good (recovery off, a host made on a descriptor,
  // or a pseudo-terminal's own name): pump() returns -1 from now on.
  bool lineGone() const;
  std::string lineDownReason() const;
  const HostCounts &counts() const;
  PktStats linkStats() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace roverlink::host
