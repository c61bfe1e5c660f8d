// Python event objects for decoded messages. The classes are made by the
// package's Python side (one per message, walked from the description) and
// registered here; an event is an instance of its message's class, a tuple
// of (tag, field values...).
#pragma once

#include <pybind11/pybind11.h>

#include "messages.h"

namespace rlpy {

// A decoded message as the event maker reads it: RlMessage's values, with
// the readings and the text wherever they are kept.
struct MessageView {
  const RlMessageInfo *info;
  uint8_t tag;
  const int64_t *value;  // info->fieldCount values
  int32_t readingCount;
  const uint8_t *readingIds;
  const uint16_t *readingValues;
  const char *text;
  uint8_t textLength;
};

inline MessageView viewOf(const RlMessage &m) {
  return {m.info, m.tag, m.value, m.readingCount, m.readingIds, m.readingValues, m.text,
          m.textLength};
}

// The event of msg; None when no class is registered for it.
pybind11::object makeEvent(const MessageView &msg);

}  // namespace rlpy
