// Requests by name with example values, for the example programs: every
// field of a request gets the value given for its name, or 0.
#pragma once

#include <stdint.h>

#include <map>
#include <string>
#include <vector>

#include "messages.h"

namespace examples {

// Values by field name.
using FieldValues = std::map<std::string, int64_t>;

struct FilledRequest {
  std::vector<RlNamedValue> values;  // every field, for RobotHost::send
  RlMessage shown{};                 // the same values, for rlFormatMessage
};

FilledRequest fill(const RlMessageInfo &request, uint8_t tag, const FieldValues &given);

// A message's field by name: its value, or 0 when it has no such field.
int64_t field(const RlMessage &msg, const char *name);

}  // namespace examples
