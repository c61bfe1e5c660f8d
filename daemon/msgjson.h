// JSON views of the message description, with no I/O: a decoded message as
// JSON, the description as JSON, and a request command (untrusted JSON) as
// the request's description and values. roverd's core, its HTTP server and
// its MQTT bridge all go through these, so a new message in a device's
// table appears in every view without a change here.
//
// What the parsers guarantee on any input: they never throw, never read
// past what they were given, and either fill the result or set an error
// naming the field, with the HTTP-like status to answer (400 malformed or
// out of range, 404 unknown device or message).
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "messages.h"

namespace roverd {

// {"device", "name", "tag", "time", "fields": {...}, "text"}; time in
// seconds since the epoch. Readings are [{"id", "value"}]; a text field is a
// string (bytes above 0x7f taken as Latin-1, so every byte survives in valid
// UTF-8). text is the message's one line, roverlink::format's.
nlohmann::json messageJson(const RlMessage &msg, double time);

// A packet that no decoder takes (e.g. the reply to a request whose device
// decodes none): {"device", "name": "other", "opcode", "tag", "time",
// "payload": "0a ff ..."}.
nlohmann::json otherPacketJson(RlDevice device, uint8_t opcode, uint8_t tag, const uint8_t *payload,
                               int length, double time);

// JSON Schemas (draft 2020-12) of the two above, made from the same walk of
// the description: every key they write, its JSON type and the range of an
// integer field, with the message's doc as the description.
nlohmann::json messageSchema(const RlMessageInfo &info);
nlohmann::json otherPacketSchema(RlDevice device);

// {"devices": [{"name", "port", "requests": [M], "messages": [M]}]} with
// M = {"name", "opcode", "kind", "doc", "fields": [{"name", "type", "width", "signed"}]};
// port is the device's port number in ports (RL_DEVICE order), or the
// controller's default when ports is null. "camera": {"panMin", "panMax",
// "tiltMin", "tiltMax"} is the camera's reach in its own frame (mrad, as
// getPTZ gives positions).
nlohmann::json describeJson(const int32_t *ports);

// A request command {"device", "name", "tag"?, "fields": {...}} taken apart.
struct ParsedRequest {
  const RlMessageInfo *info = nullptr;
  int tag = -1;  // -1: not given
  std::vector<RlNamedValue> values;  // names point into the description
  int status = 200;
  std::string error;  // set when status != 200
};
ParsedRequest parseRequest(const nlohmann::json &command);

// A camera command {"camera": "panTilt", "pan", "tilt"} (setPanTilt's
// angles), {"camera": "panTilt", "cameraPan", "cameraTilt"} (a position in
// the camera's frame, as getPTZ gives it; pan and tilt are its angles) or
// {"camera": "home"}.
struct ParsedCamera {
  bool home = false;
  int16_t pan = 0, tilt = 0;
  int status = 200;
  std::string error;
};
ParsedCamera parseCamera(const nlohmann::json &command);

// A command byte {"beacon": "f"} (one character, not NUL) or {"beacon": 102}.
struct ParsedBeacon {
  char byte = 0;
  int status = 200;
  std::string error;
};
ParsedBeacon parseBeacon(const nlohmann::json &command);

// "0a ff 10": bytes as lower-case hexadecimal pairs.
std::string hexBytes(const uint8_t *bytes, size_t length);

// Text for JSON: bytes above 0x7f as Latin-1 code points, in UTF-8.
std::string latin1ToUtf8(const char *text, size_t length);

}  // namespace roverd
