// Event objects. Every event is an instance of the C type EventBase (or of a
// class the package's Python side derives from it: one per message, walked
// from the description, and one per kind of link event), holding its tag
// and field values as plain C data; a field becomes a Python object only
// when it is read (ev[i], or the attributes the Python classes define on
// top). Events are not tracked by the garbage collector: they hold no
// Python objects.
#pragma once

#include <pybind11/pybind11.h>
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "messages.h"
#include "framer.h"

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

// The link's own events, in the order register_link_types takes them.
enum class LinkKind : uint8_t { kRaw, kRefused, kUnknown, kUndecoded, kQuiet, kLost, kBack, kCount };

// The event of msg; None when no class is registered for it.
pybind11::object makeEvent(const MessageView &msg);

// A link event. tag < 0: none. ints fill the integer fields in order
// (byte; refusal; address, opcode; device, opcode), seconds the float one,
// extra the bytes or text one (payload, reason).
pybind11::object makeLinkEvent(LinkKind kind, int tag, const int64_t *ints, int nints,
                               double seconds, const void *extra, size_t extraLength);

// Adds EventBase, register_event_types and register_link_types to m.
void bindEvents(pybind11::module_ &m);

}  // namespace rlpy
