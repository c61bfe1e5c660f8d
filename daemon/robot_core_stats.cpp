// roverd's counters: the stats event (the host's, the link's, the camera's,
// the command-byte line's and the core's own counters as JSON) and the
// program's summary line.
#include <stdio.h>

#include "beacon.h"
#include "camhead.h"
#include "core_recording.h"
#include "robot_core.h"

namespace roverd {

using nlohmann::json;

// Each mutex is held just long enough to copy plain structs, and the two are not held together, so
// the JSON is built without blocking the threads that count. The host and link figures are of one
// moment; the core's are copied a little later and may already include a newer event.
json RobotCore::statsJson() {
  roverlink::host::HostCounts h;
  PktStats s;
  {
    std::lock_guard<std::mutex> lock(hostMu_);
    h = hostCounts_;
    s = linkStats_;
  }
  json perDevice = json::object();
  // A device number without an info entry gets no key, so the object holds named devices only.
  for (int d = 0; d < RL_DEVICE_COUNT; ++d) {
    const RlDeviceInfo *info = rlDeviceInfo(static_cast<RlDevice>(d));
    if (info != nullptr) perDevice[info->name] = h.perDevice[static_cast<size_t>(d)];
  }
  CoreCounts c;
  {
    std::lock_guard<std::mutex> lock(stateMu_);
    c = counts_;
  }
  // Both stay JSON null when the line is not in use, which a reader can tell apart from a line in
  // use whose counters are all 0.
  json camera = nullptr, beacon = nullptr;
  if (camera_) {
    PTZStats p;
    statsPTZ(&p);
    camera = {{"framesSent", p.framesSent}, {"writesFailed", p.writesFailed},
              {"readsFailed", p.readsFailed}, {"positions", p.positions},
              {"errorReplies", p.errorReplies}, {"missingReplies", p.missingReplies},
              {"linesLost", p.linesLost}, {"reconnects", p.reconnects}};
  }
  if (beacon_) {
    HBStats b;
    statsHB(&b);
    beacon = {{"sent", b.sent}, {"writesFailed", b.writesFailed}, {"linesLost", b.linesLost},
              {"reconnects", b.reconnects}};
  }
  json link = json::object();
  int counters = 0;
  const PktCounterInfo *counter = pktCounters(&counters);
  // The keys come from the counter table and the values from the local copy s, so a counter added
  // to the table shows up here without a change to this function.
  for (int i = 0; i < counters; ++i) link[counter[i].name] = pktCounterValue(&s, &counter[i]);
  return {{"time", now()},
          {"camera", std::move(camera)},
          {"beacon", std::move(beacon)},
          {"host",
           {{"packets", h.packets}, {"rawBytes", h.rawBytes}, {"refused", h.refused},
            {"unknownAddress", h.unknownAddress}, {"silences", h.silences},
            {"linesLost", h.linesLost}, {"reconnects", h.reconnects}, {"perDevice", perDevice}}},
          {"link", std::move(link)},
          {"core",
           {{"commands", c.commands}, {"refused", c.refused}, {"replies", c.replies},
            {"noReply", c.noReply}, {"deadmanStops", c.deadmanStops}, {"events", c.events}}}};
}

void RobotCore::publishStats() {
  publish("stats", statsJson());
}

CoreCounts RobotCore::counts() const {
  std::lock_guard<std::mutex> lock(stateMu_);
  return counts_;
}

roverlink::host::HostCounts RobotCore::hostCounts() const {
  std::lock_guard<std::mutex> lock(hostMu_);
  return hostCounts_;
}

// The link's figures share hostMu_ with the host's. Calling this and hostCounts() takes the lock
// twice, so an update may fall between the two; statsJson copies both under one lock.
PktStats RobotCore::linkStats() const {
  std::lock_guard<std::mutex> lock(hostMu_);
  return linkStats_;
}

// The three accessors lock stateMu_ and hostMu_ themselves, so a caller must hold neither:
// std::mutex is not recursive.
std::string RobotCore::summary() const {
  CoreCounts c = counts();
  roverlink::host::HostCounts h = hostCounts();
  PktStats s = linkStats();
  // The text takes about 150 characters and eleven 64-bit counters at most 20 digits each, 220 in
  // all, so the longest line of some 370 fits in 512.
  char buf[512];
  snprintf(buf, sizeof buf,
           "commands %llu sent, %llu refused, %llu replies, %llu without reply, %llu deadman "
           "stop(s); controller: %llu packets, %llu refused, %llu raw byte(s), %llu line loss(es), "
           "%llu bytes read, %llu written",
           static_cast<unsigned long long>(c.commands), static_cast<unsigned long long>(c.refused),
           static_cast<unsigned long long>(c.replies), static_cast<unsigned long long>(c.noReply),
           static_cast<unsigned long long>(c.deadmanStops),
           static_cast<unsigned long long>(h.packets), static_cast<unsigned long long>(h.refused),
           static_cast<unsigned long long>(h.rawBytes), static_cast<unsigned long long>(h.linesLost),
           static_cast<unsigned long long>(s.bytesRead),
           static_cast<unsigned long long>(s.bytesWritten));
  std::string out = buf;
  if (camera_) {
    PTZStats p;
    statsPTZ(&p);
    snprintf(buf, sizeof buf, "; camera: %llu frames sent, %llu positions, %llu line loss(es)",
             static_cast<unsigned long long>(p.framesSent),
             static_cast<unsigned long long>(p.positions),
             static_cast<unsigned long long>(p.linesLost));
    out += buf;
  }
  if (beacon_) {
    HBStats b;
    statsHB(&b);
    snprintf(buf, sizeof buf, "; command bytes: %llu sent", static_cast<unsigned long long>(b.sent));
    out += buf;
  }
  // The recording's text is appended as it comes, without the "; " that the camera and
  // command-byte parts bring along.
  if (recording_) out += recording_->summary();
  return out;
}

}  // namespace roverd
