// The message description as Python sees it: the devices, their requests and
// messages with their fields (walked at import to make the request methods
// and the event classes), decoding a payload into an event, and building a
// request payload from named values.
#include <pybind11/stl.h>

#include <string>
#include <utility>
#include <vector>

#include "bind.h"
#include "events.h"
#include "messages.h"

namespace py = pybind11;

namespace rlpy {
namespace {

// Each field becomes a tuple read by position: name, type name, width, signed.
py::dict messageDict(const RlMessageInfo &m) {
  py::list fields;
  for (int i = 0; i < m.fieldCount; ++i) {
    const RlField &f = m.fields[i];
    fields.append(py::make_tuple(f.name, rlFieldTypeName(f.type), f.width, f.isSigned != 0));
  }
  py::dict d;
  d["name"] = m.name;
  d["kind"] = rlKindName(m.kind);
  d["opcode"] = m.opcode;
  // A message without a doc gives an empty string, so the Python side can treat the entry as a str
  // throughout.
  d["doc"] = m.doc != nullptr ? m.doc : "";
  d["fields"] = fields;
  return d;
}

// The one place where a device number from Python is checked; the other functions here go through
// it, so a bad number raises the same ValueError in each.
const RlDeviceInfo &deviceArg(int device) {
  const RlDeviceInfo *info = rlDeviceInfo(static_cast<RlDevice>(device));
  if (info == nullptr) throw py::value_error("device: no device " + std::to_string(device));
  return *info;
}

// Checks decode's and format's arguments and decodes: false when the device
// decodes no message from the payload.
bool decodeArgs(int device, int opcode, int tag, const py::bytes &payload, RlMessage *msg) {
  // Called only for the ValueError it raises on a bad device; the record it returns is not needed.
  deviceArg(device);
  std::string p = payload;
  // Checked before the casts below: an opcode of 256 would narrow to 0 and be decoded as a
  // different message.
  if (opcode < 0 || opcode > 255 || tag < 0 || tag > 255 || p.size() > 255) {
    throw py::value_error("opcode and tag are bytes; a payload has at most 255 bytes");
  }
  return rlDecode(static_cast<RlDevice>(device), static_cast<uint8_t>(opcode),
                  static_cast<uint8_t>(tag), reinterpret_cast<const uint8_t *>(p.data()),
                  static_cast<int32_t>(p.size()), msg) == 1;
}

}  // namespace

void bindDescription(py::module_ &m) {
  // The lists keep the order of the device's tables, and positions in them matter: encode_request
  // takes a request's position, and register_event_types wants one class per message in this
  // order.
  m.def("devices", [] {
    py::list out;
    for (int d = 0; d < RL_DEVICE_COUNT; ++d) {
      const RlDeviceInfo &dev = deviceArg(d);
      py::list requests, messages;
      for (int i = 0; i < dev.requestCount; ++i) requests.append(messageDict(dev.requests[i]));
      for (int i = 0; i < dev.messageCount; ++i) messages.append(messageDict(dev.messages[i]));
      py::dict info;
      info["name"] = dev.name;
      info["index"] = d;
      info["default_port"] = dev.defaultPort;
      info["requests"] = requests;
      info["messages"] = messages;
      out.append(info);
    }
    return out;
  });

  // The values a request field of each scalar type takes.
  m.def("field_ranges", [] {
    py::dict out;
    // The bounds are both included. A type for which rlFieldRange reports no range gets no entry,
    // so a missing key means that the type takes no number.
    for (int t = RL_FIELD_U8; t <= RL_FIELD_TEXT; ++t) {
      int64_t low = 0, high = 0;
      if (rlFieldRange(static_cast<RlFieldType>(t), &low, &high))
        out[rlFieldTypeName(static_cast<RlFieldType>(t))] = py::make_tuple(low, high);
    }
    return out;
  });

  m.def(
      "decode",
      [](int device, int opcode, int tag, const py::bytes &payload) -> py::object {
        // msg may live on the stack because makeEvent copies the texts and readings into the
        // event. None comes back when the payload does not decode, and also when no class has been
        // registered for the message.
        RlMessage msg;
        if (!decodeArgs(device, opcode, tag, payload, &msg)) return py::none();
        return makeEvent(viewOf(msg));
      },
      py::arg("device"), py::arg("opcode"), py::arg("tag"), py::arg("payload"));

  m.def(
      "format",
      [](int device, int opcode, int tag, const py::bytes &payload) -> py::object {
        RlMessage msg;
        if (!decodeArgs(device, opcode, tag, payload, &msg)) return py::none();
        char line[2048];  // the longest message text (82 readings, 249 escaped characters) fits
        int n = rlFormatMessage(&msg, line, sizeof line);
        if (n < 0) throw py::value_error("message: cannot be formatted");
        // A length of 2048 or more is brought down to 2047, the last place before the terminating
        // null, so the str is never built from bytes past the end of line.
        return py::str(line, static_cast<size_t>(n) < sizeof line ? static_cast<size_t>(n)
                                                                   : sizeof line - 1);
      },
      py::arg("device"), py::arg("opcode"), py::arg("tag"), py::arg("payload"));

  // values are (name, number) pairs, matched to the request's fields by rlEncodeRequest. The
  // result is the payload alone, without an address, tag or opcode.
  m.def(
      "encode_request",
      [](int device, int request, const std::vector<std::pair<std::string, int64_t>> &values) {
        const RlDeviceInfo &dev = deviceArg(device);
        if (request < 0 || request >= dev.requestCount) throw py::value_error("request: no such request");
        std::vector<RlNamedValue> named;
        // named holds pointers into the strings of values, which live until the call ends. The
        // loop must bind by reference: with a copied pair, the pointers would dangle after each
        // pass.
        for (const auto &[name, value] : values) named.push_back({name.c_str(), value});
        uint8_t payload[256];
        char err[256];
        int n = rlEncodeRequest(&dev.requests[request], named.data(), static_cast<int>(named.size()),
                                payload, err, sizeof err);
        // A negative result means the values were refused, with the reason in err; otherwise n is
        // the number of payload bytes written.
        if (n < 0) throw py::value_error(err);
        return py::bytes(reinterpret_cast<const char *>(payload), static_cast<size_t>(n));
      },
      py::arg("device"), py::arg("request"), py::arg("values"));
}

}  // namespace rlpy
