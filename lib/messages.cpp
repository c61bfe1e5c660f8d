// The message description, read from the device modules' own rows: lookups
// by device, name and opcode, decoding into a message value, building and
// sending a request from named values, and the one-line text of a message.
#include "messages.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <charconv>

#include "internal/device_table.h"
#include "robot_devices.h"

namespace roverlink::internal {
namespace {

// Exact, case-sensitive match; the first row wins. A null name or a count of 0 finds nothing.
const RlMessageInfo *findByName(const RlMessageInfo *infos, int count, const char *name) {
  if (name == nullptr) return nullptr;
  for (int i = 0; i < count; ++i) {
    if (strcmp(infos[i].name, name) == 0) return &infos[i];
  }
  return nullptr;
}

// Writes a formatted error into err when there is room for one.
__attribute__((format(printf, 3, 4))) void setError(char *err, size_t errSize, const char *fmt,
                                                    ...) {
  if (err == nullptr || errSize == 0) return;
  va_list args;
  va_start(args, fmt);
  // A message longer than errSize - 1 characters is cut and still terminated.
  vsnprintf(err, errSize, fmt, args);
  va_end(args);
}


// Appends one scalar at *cursor. The casts drop high bits silently, so rlEncodeRequest() must have
// checked the range first. Readings and text add nothing here; they are refused before this is
// reached.
void addField(uint8_t *payload, int *cursor, const RlField &field, int64_t value) {
  switch (field.type) {
    case RL_FIELD_U8:
      pktAddChar(payload, cursor, static_cast<uint8_t>(value));
      break;
    case RL_FIELD_U16:
      pktAddShort(payload, cursor, static_cast<uint16_t>(value));
      break;
    case RL_FIELD_I32:
      pktAddLong(payload, cursor, static_cast<int32_t>(value));
      break;
    default:
      break;
  }
}

// Appends to a buffer the way snprintf fills it (cut to size - 1 characters,
// always terminated when size > 0), counting what would have been written.
class Writer {
 public:
  // With size 0, buf_ becomes null whatever was passed. put() tests buf_ first, so size_ - 1 is
  // not evaluated for size 0, where it would wrap to a huge number.
  Writer(char *buf, size_t size) : buf_(size > 0 ? buf : nullptr), size_(size) {
    if (buf_ != nullptr) buf_[0] = '\0';
  }
  void put(const char *s, size_t n) {
    if (buf_ != nullptr && total_ < size_ - 1) {
      // Copies what still fits and keeps one byte for the terminator. With size 8 and 5 characters
      // written, a put of 4 copies 2, ends the text at index 7 and raises total_ to 9; later puts
      // then only count.
      size_t k = n < size_ - 1 - total_ ? n : size_ - 1 - total_;
      memcpy(buf_ + total_, s, k);
      buf_[total_ + k] = '\0';
    }
    total_ += n;
  }
  void put(const char *s) { put(s, strlen(s)); }
  void put(char c) { put(&c, 1); }
  void number(int64_t v) {
    // The longest int64_t takes 20 characters with its sign. to_chars writes no terminator, so the
    // length comes from r.ptr.
    char digits[24];
    std::to_chars_result r = std::to_chars(digits, digits + sizeof digits, v);
    put(digits, static_cast<size_t>(r.ptr - digits));
  }
  int total() const { return static_cast<int>(total_); }

 private:
  char *buf_;
  size_t size_;
  size_t total_ = 0;
};

// Gives "?" instead of null for an unknown device, so that the result can go straight to %s or
// strlen.
const char *deviceName(RlDevice device) {
  const DeviceTables *tables = tablesOf(device);
  return tables != nullptr ? tables->info.name : "?";
}

}  // namespace
}  // namespace roverlink::internal

using namespace roverlink::internal;

extern "C" {

const char *rlFieldTypeName(RlFieldType type) {
  switch (type) {
    case RL_FIELD_U8:
      return "u8";
    case RL_FIELD_U16:
      return "u16";
    case RL_FIELD_I32:
      return "i32";
    case RL_FIELD_READINGS:
      return "readings";
    case RL_FIELD_TEXT:
      return "text";
  }
  // Reached by a number outside the enum. The switch has no default, so that compilers can warn
  // when a new enumerator is left without a name.
  return "?";
}

const char *rlKindName(RlMessageKind kind) {
  switch (kind) {
    case RL_KIND_REQUEST:
      return "request";
    case RL_KIND_REPLY:
      return "reply";
    case RL_KIND_REPORT:
      return "report";
  }
  return "?";
}

int rlFieldRange(RlFieldType type, int64_t *low, int64_t *high) {
  // Starts as an empty range. A type without a range returns 0 before the outputs are touched, so
  // the caller's *low and *high keep their values.
  int64_t lo = 0, hi = -1;
  switch (type) {
    case RL_FIELD_U8:
      hi = UINT8_MAX;
      break;
    case RL_FIELD_U16:
      hi = UINT16_MAX;
      break;
    case RL_FIELD_I32:
      lo = INT32_MIN;
      hi = INT32_MAX;
      break;
    default:
      return 0;
  }
  if (low != nullptr) *low = lo;
  if (high != nullptr) *high = hi;
  return 1;
}

const RlDeviceInfo *rlDeviceInfo(RlDevice device) {
  const DeviceTables *tables = tablesOf(device);
  return tables != nullptr ? &tables->info : nullptr;
}

// The index found is the RlDevice value itself. tablesOf() must give tables for every value below
// RL_DEVICE_COUNT, as its result is used here without a null test.
int rlDeviceByName(const char *name) {
  if (name == nullptr) return -1;
  for (int i = 0; i < RL_DEVICE_COUNT; ++i) {
    if (strcmp(tablesOf(static_cast<RlDevice>(i))->info.name, name) == 0) return i;
  }
  return -1;
}

const RlMessageInfo *rlFindRequest(RlDevice device, const char *name) {
  const DeviceTables *tables = tablesOf(device);
  if (tables == nullptr) return nullptr;
  return findByName(tables->info.requests, tables->info.requestCount, name);
}

// Requests and messages are separate tables: a request's name is not looked up here, nor a reply's
// in rlFindRequest().
const RlMessageInfo *rlFindMessage(RlDevice device, const char *name) {
  const DeviceTables *tables = tablesOf(device);
  if (tables == nullptr) return nullptr;
  return findByName(tables->info.messages, tables->info.messageCount, name);
}

const RlMessageInfo *rlMessageForOpcode(RlDevice device, uint8_t opcode) {
  const DeviceTables *tables = tablesOf(device);
  if (tables == nullptr) return nullptr;
  // Searches replies and reports only, and the first row with the opcode wins, the same order in
  // which rlDecode() picks its row.
  for (int i = 0; i < tables->info.messageCount; ++i) {
    if (tables->info.messages[i].opcode == opcode) return &tables->info.messages[i];
  }
  return nullptr;
}

int rlDecode(RlDevice device, uint8_t opcode, uint8_t tag, const uint8_t *payload, int32_t length,
             RlMessage *out) {
  if (out == nullptr) return 0;
  // Cleared before anything can fail, so every return of 0 leaves an empty message. The reading
  // arrays are not wiped; readingCount = 0 says that none of their entries count.
  out->info = nullptr;
  out->tag = tag;
  memset(out->value, 0, sizeof out->value);
  out->readingCount = 0;
  out->textLength = 0;
  out->text[0] = '\0';
  const DeviceTables *tables = tablesOf(device);
  if (tables == nullptr) return 0;
  for (int i = 0; i < tables->info.messageCount; ++i) {
    // decoders[i] and info.messages[i] must describe the same message: the opcode is matched in
    // the one and out->info is taken from the other.
    const DecoderRow &row = tables->decoders[i];
    if (row.info.opcode != opcode) continue;
    if (!row.toMessage(payload, length < 0 ? 0 : length, out)) {
      // The row may have filled part of *out before it refused the payload, so the values are
      // cleared again.
      memset(out->value, 0, sizeof out->value);
      out->readingCount = 0;
      out->textLength = 0;
      out->text[0] = '\0';
      return 0;
    }
    // Set only after decoding succeeded, because a non-null info is what marks *out as holding a
    // message.
    out->info = &tables->info.messages[i];
    return 1;
  }
  return 0;
}

// Works in three passes: sort the values into field order, check each field, then write. Nothing
// goes into payload until all checks have passed, so a refused request leaves it untouched.
int rlEncodeRequest(const RlMessageInfo *request, const RlNamedValue *values, int count,
                    uint8_t *payload, char *err, size_t errSize) {
  setError(err, errSize, "%s", "");
  if (request == nullptr || request->kind != RL_KIND_REQUEST) {
    setError(err, errSize, "%s is not a request", request != nullptr ? request->name : "(null)");
    return -1;
  }
  if (count < 0 || (count > 0 && values == nullptr) || payload == nullptr) {
    setError(err, errSize, "%s: no values or no payload buffer given", request->name);
    return -1;
  }
  // Every value names a field, once; every field is given.
  int given[RL_MAX_FIELDS] = {};
  // Indexed like request->fields, so callers may give values in any order. Both arrays have
  // RL_MAX_FIELDS entries, which a request's fieldCount must not exceed.
  int64_t byField[RL_MAX_FIELDS] = {};
  for (int v = 0; v < count; ++v) {
    const char *name = values[v].name;
    int found = -1;
    // A null name skips the search and is reported below as an unknown field, "(null)".
    for (int f = 0; name != nullptr && f < request->fieldCount; ++f) {
      if (strcmp(request->fields[f].name, name) == 0) found = f;
    }
    if (found < 0) {
      setError(err, errSize, "%s has no field \"%s\"", request->name,
               name != nullptr ? name : "(null)");
      return -1;
    }
    // The count is tested before it is raised: the first value for a field sees 0 and passes, the
    // second sees 1 and is refused.
    if (given[found]++ > 0) {
      setError(err, errSize, "%s: field \"%s\" given twice", request->name, name);
      return -1;
    }
    byField[found] = values[v].value;
  }
  for (int f = 0; f < request->fieldCount; ++f) {
    const RlField &field = request->fields[f];
    // Must come before the range check: a missing field has 0 in byField, which would pass as a
    // valid value.
    if (given[f] == 0) {
      setError(err, errSize, "%s: field \"%s\" missing", request->name, field.name);
      return -1;
    }
    int64_t low = 0, high = -1;
    if (rlFieldRange(field.type, &low, &high) == 0) {
      setError(err, errSize, "%s: field \"%s\" = %lld does not fit (nothing: it cannot be sent)",
               request->name, field.name, static_cast<long long>(byField[f]));
      return -1;
    }
    // Compared in 64 bits, before addField() narrows the value: 256 for a U8 field is refused
    // here, while the cast would have turned it into 0.
    if (byField[f] < low || byField[f] > high) {
      setError(err, errSize, "%s: field \"%s\" = %lld does not fit (%lld to %lld)", request->name,
               field.name, static_cast<long long>(byField[f]), static_cast<long long>(low),
               static_cast<long long>(high));
      return -1;
    }
  }
  // The cursor ends as the payload length: U8, U16 and I32 fields give 1 + 2 + 4 = 7. A request
  // without fields returns 0, so only a negative result means failure.
  int cursor = 0;
  for (int f = 0; f < request->fieldCount; ++f) {
    addField(payload, &cursor, request->fields[f], byField[f]);
  }
  return cursor;
}

int rlSendRequest(TalonRobot *robot, const RlMessageInfo *request, uint8_t tag,
                  const RlNamedValue *values, int count, char *err, size_t errSize) {
  uint8_t payload[PKT_MAX_PAYLOAD];
  // Encoding comes first because it also refuses a null request, which the lines below
  // dereference.
  int length = rlEncodeRequest(request, values, count, payload, err, errSize);
  if (length < 0) return -1;
  const TalonDevice *device = rlRobotDevice(robot, request->device);
  if (device == nullptr) {
    setError(err, errSize, "%s %s: the robot has no %s device", deviceName(request->device),
             request->name, deviceName(request->device));
    return -1;
  }
  if (robot->pktPort == nullptr) {
    setError(err, errSize, "%s %s: the robot has no packet port", deviceName(request->device),
             request->name);
    return -1;
  }
  // A frame's address is one byte, so only the low eight bits of devicePort are passed on.
  int result =
      pktWrite(robot->pktPort, device->devicePort & 0xff, tag, request->opcode, payload, length);
  if (result < 0)
    setError(err, errSize, "%s %s: the write failed", deviceName(request->device), request->name);
  return result;
}

int rlFormatMessage(const RlMessage *msg, char *buf, size_t size) {
  // Built before the null test, so that buf holds a terminated empty string even when 0 is
  // returned for a message without info.
  Writer w(buf, size);
  if (msg == nullptr || msg->info == nullptr) return 0;
  const RlMessageInfo &info = *msg->info;
  w.put(deviceName(info.device));
  w.put(' ');
  w.put(info.name);
  w.put(" tag=");
  w.number(msg->tag);
  // Also bounded by RL_MAX_FIELDS, the size of msg->value, whatever fieldCount says.
  for (int f = 0; f < info.fieldCount && f < RL_MAX_FIELDS; ++f) {
    const RlField &field = info.fields[f];
    w.put(' ');
    w.put(field.name);
    w.put('=');
    switch (field.type) {
      case RL_FIELD_READINGS: {
        int32_t n = msg->readingCount;
        // The caller owns the struct and may have filled it by hand, so the count is held to 0 to
        // 256, the size of the reading arrays.
        if (n < 0) n = 0;
        if (n > 256) n = 256;
        w.put('[');
        for (int32_t k = 0; k < n; ++k) {
          if (k > 0) w.put(' ');
          w.number(msg->readingIds[k]);
          w.put(':');
          w.number(msg->readingValues[k]);
        }
        w.put(']');
        break;
      }
      case RL_FIELD_TEXT: {
        static const char kHex[] = "0123456789ABCDEF";
        w.put('"');
        // textLength is a uint8_t, so k stays at 254 or below and inside text[256] without a
        // clamp.
        for (int k = 0; k < msg->textLength; ++k) {
          // Plain char may be signed; a byte such as 0xE9 would then be negative and index kHex
          // out of bounds.
          auto c = static_cast<unsigned char>(msg->text[k]);
          // Quote and backslash get a backslash in front, so a bare quote can only be the end of
          // the text.
          if (c == '"' || c == '\\') {
            const char escaped[2] = {'\\', static_cast<char>(c)};
            w.put(escaped, 2);
          } else if (c < 0x20 || c > 0x7e) {
            // One hex digit per half byte: a newline, 0x0A, takes kHex[0] and kHex[10] and prints
            // as \x0A.
            const char escaped[4] = {'\\', 'x', kHex[c >> 4], kHex[c & 15]};
            w.put(escaped, 4);
          } else {
            w.put(static_cast<char>(c));
          }
        }
        w.put('"');
        break;
      }
      default:
        w.number(msg->value[f]);
        break;
    }
  }
  // May be size or more when the line was cut; format() in messages.h relies on this to allocate n
  // + 1 bytes and write the line again.
  return w.total();
}

}  // extern "C"
