// Requests by name with example values.
#include "requests.h"

#include <string.h>

namespace examples {

// Walks the request's own field list, so the values keep its order; a name in given that matches
// no field is passed over silently.
FilledRequest fill(const RlMessageInfo &request, uint8_t tag, const FieldValues &given) {
  FilledRequest f;
  f.shown.info = &request;
  f.shown.tag = tag;
  int i = 0;
  for (const RlField &field : roverlink::fields(request)) {
    auto it = given.find(field.name);
    int64_t v = it == given.end() ? 0 : it->second;
    f.values.push_back({field.name, v});
    // Past RL_MAX_FIELDS a value goes into values alone, which keeps the writes within shown's
    // array.
    if (i < RL_MAX_FIELDS) f.shown.value[i++] = v;
  }
  return f;
}

int64_t field(const RlMessage &msg, const char *name) {
  if (msg.info == nullptr) return 0;
  for (int i = 0; i < msg.info->fieldCount && i < RL_MAX_FIELDS; ++i) {
    if (strcmp(msg.info->fields[i].name, name) == 0) return msg.value[i];
  }
  return 0;
}

}  // namespace examples
