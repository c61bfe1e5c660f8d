// roverd --record: the controller line's recording, which the host writes
// itself (RobotHost::record), and in an MCAP recording every event of the
// core on the typed channels as well, the same messages the live channels
// carry.
#pragma once

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "channels.h"
#include "recording.h"

namespace roverd {

class CoreRecording {
 public:
  // Creates (or truncates) path; null with *error naming --record, the
  // path and the reason.
  static std::unique_ptr<CoreRecording> open(const std::string &path, const SensorLayout &sensors,
                                             std::string *error);

  // What the host records the line into.
  roverlink::host::RecordingWriter *writer() { return &writer_; }
  // An event on its typed channels (an MCAP recording only), stamped with
  // the time roverd read the packet, as the live channels are. Not
  // thread-safe: the caller orders the events.
  void event(const std::string &topic, const nlohmann::json &event);
  // Writes out a chunk that has waited its time; call now and then.
  void tick();
  // For the program's summary line: "; recorded N record(s)", and the
  // failure, if a write failed.
  std::string summary() const;

 private:
  CoreRecording() = default;

  roverlink::host::RecordingWriter writer_;
  std::unique_ptr<ChannelTable> table_;  // MCAP only
  std::vector<uint16_t> channels_;       // the recording's channel id of each table channel
  std::vector<ChannelMessage> scratch_;
};

}  // namespace roverd
