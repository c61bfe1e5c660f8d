/*
 * Translates between roverlink's message tables and JSON in both directions. messageJson and
 * otherPacketJson turn received packets into events, and messageSchema and otherPacketSchema
 * describe exactly those events, so each pair must change together. describeJson lists what the
 * devices can send and be asked. The parse functions check a client's command and return either
 * the values to send or a status with an error text; they send nothing themselves. Limits and
 * names come from the library's tables, so a field is described, checked and printed from one
 * source.
 */
#include "msgjson.h"

#include <limits>

#include "camhead.h"

namespace roverd {

namespace {

using nlohmann::json;

const char *deviceName(RlDevice device) {
  const RlDeviceInfo *d = rlDeviceInfo(device);
  return d != nullptr ? d->name : "?";
}

// A field gets min and max only when the library knows a range for it; their absence marks the
// kinds that parseRequest refuses to send.
json messageInfoJson(const RlMessageInfo &m) {
  json fields = json::array();
  for (int i = 0; i < m.fieldCount; ++i) {
    const RlField &f = m.fields[i];
    json field = {{"name", f.name},
                  {"type", rlFieldTypeName(f.type)},
                  {"width", f.width},
                  {"signed", f.isSigned != 0}};
    int64_t lo = 0, hi = 0;
    if (rlFieldRange(f.type, &lo, &hi)) {
      field["min"] = lo;
      field["max"] = hi;
    }
    fields.push_back(std::move(field));
  }
  return {{"name", m.name},
          {"opcode", m.opcode},
          {"kind", rlKindName(m.kind)},
          {"doc", m.doc != nullptr ? m.doc : ""},
          {"fields", std::move(fields)}};
}


// An integer JSON value within lo..hi, or false.
bool integerIn(const json &v, int64_t lo, int64_t hi, int64_t *out) {
  // Unsigned comes first because is_number_integer is also true for unsigned values. Read as
  // signed, 18446744073709551615 would become -1 and could pass a range that allows it.
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    // A negative hi would turn into a huge number in the cast, so it is ruled out before the
    // comparison.
    if (hi < 0 || u > static_cast<uint64_t>(hi)) return false;
    *out = static_cast<int64_t>(u);
    return *out >= lo;
  }
  if (v.is_number_integer()) {
    int64_t s = v.get<int64_t>();
    if (s < lo || s > hi) return false;
    *out = s;
    return true;
  }
  // Floating-point numbers end here too, even whole ones such as 5.0, and so do booleans and
  // numbers written as strings.
  return false;
}

std::string quoted(const std::string &s) {
  // The client's own text, cut short and made printable, for an error message.
  std::string out = "\"";
  for (size_t i = 0; i < s.size() && i < 64; ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // Each byte outside printable ASCII becomes one question mark, so the cut at 64 bytes cannot
    // leave half a UTF-8 character in the message.
    out += (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') ? static_cast<char>(c) : '?';
  }
  if (s.size() > 64) out += "...";
  return out + "\"";
}

// Works for each of the Parsed types, as they all have status and error; their other members keep
// their defaults.
template <typename R>
R failed(int status, std::string error) {
  R r;
  r.status = status;
  r.error = std::move(error);
  return r;
}

}  // namespace

// Two lower-case digits per byte with a space between bytes: 0x0a, 0xff gives "0a ff".
std::string hexBytes(const uint8_t *bytes, size_t length) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(length * 3);
  for (size_t i = 0; i < length; ++i) {
    if (i > 0) out += ' ';
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 15];
  }
  return out;
}

// JSON text must be UTF-8, while a Latin-1 byte is itself the code point. From 0x80 up it needs
// two bytes: 0xe9 gives 0xc3 (0xc0 with the top two bits, 3) and 0xa9 (0x80 with the low six,
// 0x29).
std::string latin1ToUtf8(const char *text, size_t length) {
  std::string out;
  out.reserve(length);
  for (size_t i = 0; i < length; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      out += static_cast<char>(0xc0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3f));
    }
  }
  return out;
}

// msg.info must not be null, as it is followed without a check. time is passed through unchanged,
// in the seconds since the epoch that envelopeSchema promises.
json messageJson(const RlMessage &msg, double time) {
  const RlMessageInfo &m = *msg.info;
  json fields = json::object();
  for (int i = 0; i < m.fieldCount && i < RL_MAX_FIELDS; ++i) {
    const RlField &f = m.fields[i];
    // Readings and text have their own members in the message; other fields take their number from
    // value at the field's own index.
    switch (f.type) {
      case RL_FIELD_READINGS: {
        json list = json::array();
        // The count comes with the message, so it is capped before it is used as an index.
        for (int32_t k = 0; k < msg.readingCount && k < 256; ++k)
          list.push_back({{"id", msg.readingIds[k]}, {"value", msg.readingValues[k]}});
        fields[f.name] = std::move(list);
        break;
      }
      case RL_FIELD_TEXT: fields[f.name] = latin1ToUtf8(msg.text, msg.textLength); break;
      default: fields[f.name] = msg.value[i]; break;
    }
  }
  return {{"device", deviceName(m.device)},
          {"name", m.name},
          {"tag", msg.tag},
          {"time", time},
          {"fields", std::move(fields)},
          {"text", roverlink::format(msg)}};
}

// The counterpart of messageJson for packets without a decoder: the opcode and the raw bytes stand
// in for the decoded fields. A negative length is treated as 0, since the cast to size_t would
// make it enormous.
json otherPacketJson(RlDevice device, uint8_t opcode, uint8_t tag, const uint8_t *payload,
                     int length, double time) {
  return {{"device", deviceName(device)},
          {"name", "other"},
          {"opcode", opcode},
          {"tag", tag},
          {"time", time},
          {"payload", hexBytes(payload, length > 0 ? static_cast<size_t>(length) : 0)}};
}

namespace {

// Both limits are inclusive, as in integerIn.
json integerSchema(int64_t lo, int64_t hi) {
  return {{"type", "integer"}, {"minimum", lo}, {"maximum", hi}};
}

// The keys every event of messageJson and otherPacketJson has.
json envelopeSchema(RlDevice device, const std::string &name, const std::string &doc) {
  // device and name are constants, so an event validates only against the schema of its own
  // message.
  json properties = {
      {"device", {{"type", "string"}, {"const", deviceName(device)}}},
      {"name", {{"type", "string"}, {"const", name}}},
      {"tag", integerSchema(0, 255)},
      {"time", {{"type", "number"}, {"description", "seconds since the epoch when roverd read the packet"}}}};
  // "required" is created as an array here, and both callers append their own keys to it.
  return {{"$schema", "https://json-schema.org/draft/2020-12/schema"},
          {"title", std::string(deviceName(device)) + "." + name},
          {"description", doc},
          {"type", "object"},
          {"properties", std::move(properties)},
          {"required", {"device", "name", "tag", "time"}}};
}

}  // namespace

json messageSchema(const RlMessageInfo &m) {
  json fields = json::object();
  json required = json::array();
  for (int i = 0; i < m.fieldCount && i < RL_MAX_FIELDS; ++i) {
    const RlField &f = m.fields[i];
    int64_t lo = 0, hi = 0;
    // The cases must match those of messageJson: a field with a range is a number, readings are a
    // list of objects, and what remains is text.
    if (rlFieldRange(f.type, &lo, &hi)) {
      fields[f.name] = integerSchema(lo, hi);
    } else if (f.type == RL_FIELD_READINGS) {
      json reading = {{"type", "object"},
                      {"properties", {{"id", integerSchema(0, 255)}, {"value", integerSchema(0, 65535)}}},
                      {"required", {"id", "value"}}};
      fields[f.name] = {{"type", "array"}, {"items", std::move(reading)}};
    } else {
      fields[f.name] = {{"type", "string"}};
    }
    // messageJson writes each field of the table, so none is optional.
    required.push_back(f.name);
  }
  json schema = envelopeSchema(m.device, m.name, m.doc != nullptr ? m.doc : "");
  schema["properties"]["fields"] = {{"type", "object"}, {"properties", std::move(fields)},
                                    {"required", std::move(required)}};
  schema["required"].push_back("fields");
  schema["properties"]["text"] = {{"type", "string"},
                                  {"description", "the message as one line, as the library formats it"}};
  schema["required"].push_back("text");
  return schema;
}

json otherPacketSchema(RlDevice device) {
  // "other" is the name otherPacketJson puts in its events, and the two must stay equal.
  json schema = envelopeSchema(device, "other", "a packet of this device that no decoder takes");
  schema["properties"]["opcode"] = integerSchema(0, 255);
  schema["properties"]["payload"] = {{"type", "string"},
                                     {"description", "the payload as hexadecimal byte pairs"}};
  schema["required"].push_back("opcode");
  schema["required"].push_back("payload");
  return schema;
}

// ports, when given, is indexed by device number and must have RL_DEVICE_COUNT entries; with null
// the default ports are listed.
json describeJson(const int32_t *ports) {
  json devices = json::array();
  for (int d = 0; d < RL_DEVICE_COUNT; ++d) {
    const RlDeviceInfo *info = rlDeviceInfo(static_cast<RlDevice>(d));
    // A device number without an entry is left out, so a position in the list need not equal the
    // device number. Clients should go by name.
    if (info == nullptr) continue;
    json requests = json::array(), messages = json::array();
    for (int i = 0; i < info->requestCount; ++i) requests.push_back(messageInfoJson(info->requests[i]));
    for (int i = 0; i < info->messageCount; ++i) messages.push_back(messageInfoJson(info->messages[i]));
    devices.push_back({{"name", info->name},
                       {"port", ports != nullptr ? ports[d] : info->defaultPort},
                       {"requests", std::move(requests)},
                       {"messages", std::move(messages)}});
  }
  PTZReach reach;
  ptzReachOf(&reach);
  json camera = {{"panMin", reach.panMin}, {"panMax", reach.panMax},
                 {"tiltMin", reach.tiltMin}, {"tiltMax", reach.tiltMax}};
  return {{"devices", std::move(devices)}, {"camera", std::move(camera)}};
}

// Checks run from the outside in, and the first failure is returned: 400 for a command of the
// wrong shape or with a bad value, 404 for a device or request that does not exist.
ParsedRequest parseRequest(const json &command) {
  using R = ParsedRequest;
  if (!command.is_object()) return failed<R>(400, "a command must be a JSON object");
  auto dev = command.find("device");
  if (dev == command.end() || !dev->is_string())
    return failed<R>(400, "\"device\" must be a string naming a device");
  const std::string &deviceText = dev->get_ref<const std::string &>();
  int device = rlDeviceByName(deviceText.c_str());
  // A JSON string may contain a NUL, where the C lookup would stop reading. Without this test a
  // known name followed by NUL and anything else would be taken for that name.
  if (device < 0 || deviceText.find('\0') != std::string::npos)
    return failed<R>(404, "unknown device " + quoted(deviceText));
  auto name = command.find("name");
  if (name == command.end() || !name->is_string())
    return failed<R>(400, "\"name\" must be a string naming a request");
  const std::string &nameText = name->get_ref<const std::string &>();
  const RlMessageInfo *info = nameText.find('\0') == std::string::npos
                                  ? rlFindRequest(static_cast<RlDevice>(device), nameText.c_str())
                                  : nullptr;
  if (info == nullptr)
    return failed<R>(404, "unknown request " + quoted(nameText) + " of device " + deviceText);

  ParsedRequest out;
  out.info = info;
  auto tag = command.find("tag");
  // A null tag counts as no tag, and out.tag then keeps its default.
  if (tag != command.end() && !tag->is_null()) {
    int64_t t = 0;
    if (!integerIn(*tag, 0, 255, &t)) return failed<R>(400, "\"tag\" must be an integer 0 to 255");
    out.tag = static_cast<int>(t);
  }

  // Stands in for absent or null fields, so the loops below need no special case: a request
  // without fields passes, any other reports its first missing field.
  static const json kNoFields = json::object();
  auto given = command.find("fields");
  const json *fields = &kNoFields;
  if (given != command.end() && !given->is_null()) {
    if (!given->is_object()) return failed<R>(400, "\"fields\" must be an object");
    fields = &*given;
  }
  // Unknown keys are looked for before missing ones, so a misspelt field is reported under the
  // name the client wrote.
  for (auto it = fields->begin(); it != fields->end(); ++it) {
    bool known = false;
    for (int i = 0; i < info->fieldCount; ++i) known = known || it.key() == info->fields[i].name;
    if (!known)
      return failed<R>(400, "unknown field " + quoted(it.key()) + " of " + info->name);
  }
  // Goes by the table and not by the JSON, so out.values is in the request's own field order
  // whatever order the client used.
  for (int i = 0; i < info->fieldCount; ++i) {
    const RlField &f = info->fields[i];
    auto v = fields->find(f.name);
    if (v == fields->end())
      return failed<R>(400, std::string("missing field \"") + f.name + "\" of " + info->name);
    int64_t lo = 0, hi = 0, value = 0;
    // A field without an integer range, such as text or readings, has no form in which a command
    // could give it.
    if (!rlFieldRange(f.type, &lo, &hi))
      return failed<R>(400, std::string("field \"") + f.name + "\" cannot be sent");
    if (!integerIn(*v, lo, hi, &value))
      return failed<R>(400, std::string("field \"") + f.name + "\" must be an integer " +
                                std::to_string(lo) + " to " + std::to_string(hi));
    out.values.push_back({f.name, value});
  }
  return out;
}

ParsedCamera parseCamera(const json &command) {
  using R = ParsedCamera;
  if (!command.is_object()) return failed<R>(400, "a command must be a JSON object");
  auto what = command.find("camera");
  if (what == command.end() || !what->is_string())
    return failed<R>(400, "\"camera\" must be \"panTilt\" or \"home\"");
  const std::string &w = what->get_ref<const std::string &>();
  ParsedCamera out;
  // Returns before any angle is looked at, so "home" ignores other keys in the command.
  if (w == "home") {
    out.home = true;
    return out;
  }
  if (w != "panTilt") return failed<R>(404, "unknown camera command " + quoted(w));
  // setPanTilt's angles, or a position in the camera's own frame (as the
  // camera state's cameraPan and cameraTilt give it), turned into those
  // angles by the camera client.
  bool frame = command.contains("cameraPan") || command.contains("cameraTilt");
  // One key of either pair selects that pair, and mixing the two is refused because they are
  // measured in different frames.
  if (frame && (command.contains("pan") || command.contains("tilt")))
    return failed<R>(400, "give \"pan\" and \"tilt\" or \"cameraPan\" and \"cameraTilt\", not both");
  // The chosen names serve both the lookup and the error texts, so a client is told about the keys
  // it used.
  const char *const names[2] = {frame ? "cameraPan" : "pan", frame ? "cameraTilt" : "tilt"};
  int given[2] = {0, 0};
  for (int axis = 0; axis < 2; ++axis) {
    auto v = command.find(names[axis]);
    if (v == command.end()) return failed<R>(400, std::string("missing field \"") + names[axis] + "\"");
    int64_t value = 0;
    if (!integerIn(*v, -32768, 32767, &value))
      return failed<R>(400, std::string("field \"") + names[axis] + "\" must be an integer -32768 to 32767");
    given[axis] = static_cast<int>(value);
  }
  int angles[2] = {given[0], given[1]};
  // angles starts as a copy of the given numbers, so pan and tilt pass through as they are and
  // only a camera-frame position is converted.
  if (frame) ptzAnglesOf(given, angles);
  for (int axis = 0; axis < 2; ++axis) {
    // The conversion can push a value that was in range beyond 16 bits, and the casts below would
    // wrap it: 32768 would become -32768, the opposite end.
    if (angles[axis] < -32768 || angles[axis] > 32767)
      return failed<R>(400, std::string("field \"") + names[axis] + "\" is out of reach: its angle " +
                                std::to_string(angles[axis]) + " is beyond -32768 to 32767");
  }
  out.pan = static_cast<int16_t>(angles[0]);
  out.tilt = static_cast<int16_t>(angles[1]);
  return out;
}

// The beacon may be given as a character or as its number: "A" and 65 give the same byte.
ParsedBeacon parseBeacon(const json &command) {
  using R = ParsedBeacon;
  if (!command.is_object()) return failed<R>(400, "a command must be a JSON object");
  auto v = command.find("beacon");
  if (v == command.end()) return failed<R>(400, "missing field \"beacon\"");
  int64_t byte = 0;
  if (v->is_string()) {
    const std::string &s = v->get_ref<const std::string &>();
    // The size is in bytes, so a character outside ASCII fails already for taking two or more in
    // UTF-8. Bytes from 128 up can be given as numbers only.
    if (s.size() != 1 || static_cast<unsigned char>(s[0]) >= 0x80 || s[0] == '\0')
      return failed<R>(400, "\"beacon\" must be one ASCII character other than NUL");
    byte = static_cast<unsigned char>(s[0]);
  } else if (!integerIn(*v, 1, 255, &byte)) {
    return failed<R>(400, "\"beacon\" must be one character or a byte 1 to 255");
  }
  ParsedBeacon out;
  // Goes through unsigned char so that values above 127 keep their bit pattern where char is
  // signed.
  out.byte = static_cast<char>(static_cast<unsigned char>(byte));
  return out;
}

}  // namespace roverd
