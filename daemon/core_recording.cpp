/*
 * Opens a recording and, if it is MCAP, registers one channel in it for each entry of a
 * ChannelTable; events then go through that table and are written under the matching ids. Without
 * a table_, events are ignored.
 */
#include "core_recording.h"

namespace roverd {

std::unique_ptr<CoreRecording> CoreRecording::open(const std::string &path,
                                                   const SensorLayout &sensors, std::string *error) {
  std::unique_ptr<CoreRecording> r(new CoreRecording());
  if (!r->writer_.open(path, error)) {
    *error = "--record " + *error;
    return nullptr;
  }
  if (r->writer_.isMcap()) {
    r->table_ = std::make_unique<ChannelTable>(sensors);
    // Pushed in table order, so that ChannelMessage::channel can index channels_.
    for (const Channel &c : r->table_->channels())
      r->channels_.push_back(r->writer_.addJsonChannel(c.topic, c.schemaName, c.schema));
  }
  return r;
}

void CoreRecording::event(const std::string &topic, const nlohmann::json &event) {
  if (!table_) return;
  uint64_t t = eventTimeNs(event, writer_.logTimeNow());
  // messagesFor appends, so the previous event's messages would be written again.
  scratch_.clear();
  table_->messagesFor(topic, event, t, &scratch_);
  for (const ChannelMessage &m : scratch_)
    writer_.json(channels_[static_cast<size_t>(m.channel)], m.data, t);
}

void CoreRecording::tick() {
  writer_.tick();
}

std::string CoreRecording::summary() const {
  return "; recorded " + std::to_string(writer_.records()) + " record(s)" +
         (writer_.failed() ? " (a write to the recording failed)" : "");
}

}  // namespace roverd
