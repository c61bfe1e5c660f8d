// The C type behind every event: tag and fields as C data in one allocation
// (the variable part holds readings, texts and payloads), fields made into
// Python objects on access. See events.h.
#include <pybind11/stl.h>
#include <string.h>

#include <unordered_map>
#include <vector>

#include "bind.h"
#include "events.h"

namespace py = pybind11;

namespace rlpy {
namespace {

// How a field is kept and what it becomes.
enum Slot : uint8_t {
  kInt,       // value: the number
  kReadings,  // extra at offset: (sonar, value high, value low) per reading
  kText,      // extra at offset: characters, one per byte (latin-1)
  kBytes,     // extra at offset: bytes
  kStr,       // extra at offset: UTF-8 text
  // Kept in the event's seconds member and not in value, so a layout has room for one field of
  // this kind.
  kFloat,     // seconds
  kDevice,    // value: RlDevice, shown as its name
  kRefusal,   // value: PktRefusal, shown as its name
};

// The shape shared by all events of one class. Entries of slot from count on stay zero and are not
// read.
struct Layout {
  uint8_t count = 0;
  Slot slot[RL_MAX_FIELDS] = {};
};

// Plain data throughout: eventDealloc releases no member, so a member that owned memory or a
// Python object would leak. extra is the start of a longer array, whose size in bytes is the item
// count given to tp_alloc.
struct EventObject {
  PyObject_VAR_HEAD
  int16_t tag;  // -1: none
  // Fields only; the tag is not counted, so the Python length is one more.
  uint8_t count;
  // Copied from the layout into each event, so that reading a field needs no lookup in the
  // registry.
  Slot slot[RL_MAX_FIELDS];
  // For example, 5 characters starting at offset 6 of extra are kept as 6 << 16 | 5 = 393221.
  int64_t value[RL_MAX_FIELDS];  // numbers; for extras offset << 16 | length
  double seconds;
  char extra[1];
};

// The size up to extra, not sizeof, which would also count the placeholder byte and the padding
// after it. The variable part thus begins exactly at extra.
constexpr size_t kBaseSize = offsetof(EventObject, extra);

// The length must fit in 16 bits, or it would run into the offset. eventNew refuses longer data
// and makeLinkEvent cuts it.
int64_t extraRef(size_t offset, size_t length) {
  return static_cast<int64_t>(offset << 16 | length);
}
// The inverse of extraRef: 393221 gives offset 6 here and length 5 below. Both are meaningful only
// for slots that keep their data in extra.
size_t refOffset(int64_t v) { return static_cast<size_t>(v) >> 16; }
size_t refLength(int64_t v) { return static_cast<size_t>(v) & 0xffff; }

// Classes: message classes by device and message index, link classes by
// kind, and each class's layout (for building events from Python).
struct Registry {
  // Starts as one empty list per device. Until a device's classes are registered, makeEvent finds
  // its list too short and returns None.
  std::vector<std::vector<PyTypeObject *>> messages{RL_DEVICE_COUNT};
  // Null until register_link_types has run; makeLinkEvent throws if it finds null here.
  PyTypeObject *link[static_cast<int>(LinkKind::kCount)] = {};
  // Keyed by the exact class: a Python subclass of a registered class has no entry of its own, and
  // eventNew refuses to build it.
  std::unordered_map<PyTypeObject *, Layout> layouts;
};
Registry &registry() {
  static auto *r = new Registry();  // never destroyed: the classes outlive teardown
  return *r;
}

// Rows are in LinkKind order, since the kind's number is the index. register_link_types expects
// its classes in the same order.
constexpr Layout kLinkLayouts[] = {
    {1, {kInt}},                  // raw: byte
    {1, {kRefusal}},              // refused: reason
    {3, {kInt, kInt, kBytes}},    // unknown: address, opcode, payload
    {3, {kDevice, kInt, kBytes}}, // undecoded: device, opcode, payload
    {1, {kFloat}},                // quiet: seconds
    {1, {kStr}},                  // lineLost: reason
    {1, {kFloat}},                // lineBack: seconds away
};
// Catches a kind added without a row, but not rows placed in the wrong order.
static_assert(std::size(kLinkLayouts) == static_cast<size_t>(LinkKind::kCount));

// Covers message fields only, so it yields three of the slots; the others come from kLinkLayouts.
Slot slotOf(RlFieldType t) {
  switch (t) {
    case RL_FIELD_READINGS:
      return kReadings;
    case RL_FIELD_TEXT:
      return kText;
    default:
      return kInt;
  }
}

// Used in both directions: fieldObject shows a reason by this name, and eventNew finds the reason
// by comparing against it.
const char *refusalName(int64_t v) {
  return v >= PKT_REFUSED_NONE && v <= PKT_REFUSED_OVERSIZE ? pktRefusalName(static_cast<PktRefusal>(v))
                                                            : "?";
}

// extra is the number of bytes wanted after the fixed part. The result is a new reference whose
// fields the caller must fill in. Failure is thrown with the Python error already set.
EventObject *alloc(PyTypeObject *cls, size_t extra) {
  auto *ev = reinterpret_cast<EventObject *>(cls->tp_alloc(cls, static_cast<Py_ssize_t>(extra)));
  if (ev == nullptr) throw py::error_already_set();
  // Classes derived in Python take the collector's support (every heap class
  // does), but an event of a class that adds no slots and no __dict__ holds
  // no Python object besides its class, which is kept for the life of the
  // process: it can close no cycle, so the collector is spared from walking
  // it.
  if (PyObject_IS_GC(reinterpret_cast<PyObject *>(ev)) && cls->tp_dictoffset == 0 &&
      cls->tp_basicsize == static_cast<Py_ssize_t>(kBaseSize)) {
    PyObject_GC_UnTrack(ev);
  }
  return ev;
}

// Follows the C API's convention: a new reference, or null with a Python exception set.
PyObject *fieldObject(const EventObject *ev, int i) {
  int64_t v = ev->value[i];
  // A kInt value is the number itself. Taking an offset from it could move the pointer far outside
  // the object, so the offset is 0 for it and for kFloat.
  const char *extra = ev->extra + (ev->slot[i] == kInt || ev->slot[i] == kFloat ? 0 : refOffset(v));
  switch (ev->slot[i]) {
    case kInt:
      return PyLong_FromLongLong(v);
    case kReadings: {
      // Three bytes per reading, so a length of 6 gives two pairs.
      size_t n = refLength(v) / 3;
      PyObject *list = PyList_New(static_cast<Py_ssize_t>(n));
      if (list == nullptr) return nullptr;
      for (size_t k = 0; k < n; ++k) {
        const auto *r = reinterpret_cast<const uint8_t *>(extra) + 3 * k;
        // The value is stored high byte first: bytes 3, 1, 44 become (3, 300), as 1 << 8 | 44 is
        // 300.
        PyObject *pair = Py_BuildValue("(ii)", r[0], r[1] << 8 | r[2]);
        if (pair == nullptr) {
          // Releasing the list also releases the pairs already placed in it.
          Py_DECREF(list);
          return nullptr;
        }
        // The list takes over the reference to pair, so it is not released here.
        PyList_SET_ITEM(list, static_cast<Py_ssize_t>(k), pair);
      }
      return list;
    }
    case kText:
      // Latin-1 maps each byte to one character, so no byte from the device can make decoding
      // fail.
      return PyUnicode_DecodeLatin1(extra, static_cast<Py_ssize_t>(refLength(v)), nullptr);
    case kBytes:
      return PyBytes_FromStringAndSize(extra, static_cast<Py_ssize_t>(refLength(v)));
    case kStr:
      // Bytes that are not valid UTF-8 become replacement characters and raise nothing. This
      // matters because makeLinkEvent cuts long text by bytes, possibly in the middle of a
      // character.
      return PyUnicode_DecodeUTF8(extra, static_cast<Py_ssize_t>(refLength(v)), "replace");
    case kFloat:
      return PyFloat_FromDouble(ev->seconds);
    case kDevice: {
      const RlDeviceInfo *d = rlDeviceInfo(static_cast<RlDevice>(v));
      return PyUnicode_FromString(d != nullptr ? d->name : "?");
    }
    case kRefusal:
      return PyUnicode_FromString(refusalName(v));
  }
  // Reached only if the slot holds none of the values above.
  Py_RETURN_NONE;
}

Py_ssize_t eventLength(PyObject *self) {
  return 1 + reinterpret_cast<EventObject *>(self)->count;
}

PyObject *eventItem(PyObject *self, Py_ssize_t i) {
  auto *ev = reinterpret_cast<EventObject *>(self);
  // i equal to count is valid, because the tag takes index 0. Python adds the length to a negative
  // index before calling, so ev[-1] arrives as count. The IndexError is also what ends a for loop
  // over an event, as the type defines no iterator.
  if (i < 0 || i > ev->count) {
    PyErr_SetString(PyExc_IndexError, "event index out of range");
    return nullptr;
  }
  if (i == 0) {
    if (ev->tag < 0) Py_RETURN_NONE;
    return PyLong_FromLong(ev->tag);
  }
  return fieldObject(ev, static_cast<int>(i - 1));
}

// EventBase.__new__(cls, values): values is (tag, field, ...) as the
// events hand them out.
PyObject *eventNew(PyTypeObject *cls, PyObject *args, PyObject *kwargs) {
  // The interpreter calls this through a C slot, so C++ exceptions must not leave it. Each handler
  // below sets the matching Python error and returns null.
  try {
    auto &layouts = registry().layouts;
    auto found = layouts.find(cls);
    if (found == layouts.end()) {
      PyErr_Format(PyExc_TypeError, "%s is not an event class", cls->tp_name);
      return nullptr;
    }
    PyObject *seq = nullptr;
    if ((kwargs != nullptr && PyDict_Size(kwargs) > 0) || !PyArg_ParseTuple(args, "O", &seq)) {
      // PyArg_ParseTuple sets its own error when it fails, but unexpected keyword arguments set
      // none, so that case gets its message here.
      if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "EventBase(values): one sequence");
      return nullptr;
    }
    py::tuple values = py::reinterpret_borrow<py::object>(seq).cast<py::tuple>();
    const Layout &layout = found->second;
    if (values.size() != static_cast<size_t>(layout.count) + 1) {
      PyErr_Format(PyExc_TypeError, "%s takes a tag and %d fields", cls->tp_name, layout.count);
      return nullptr;
    }
    // the variable part first
    std::string extra;
    // Everything is gathered in locals first: the event's size must be known before it is
    // allocated, and a bad value that throws midway then leaves no half-built object.
    int64_t value[RL_MAX_FIELDS] = {};
    double seconds = 0;
    for (int i = 0; i < layout.count; ++i) {
      py::handle v = values[static_cast<size_t>(i) + 1];
      // Where this field's bytes will begin; after appending, the growth of extra is the field's
      // length.
      size_t at = extra.size();
      switch (layout.slot[i]) {
        case kInt:
          value[i] = v.cast<int64_t>();
          break;
        case kReadings:
          for (py::handle pair : v) {
            auto p = pair.cast<std::pair<int, int>>();
            // Checked before narrowing to bytes, which would otherwise wrap silently. The pair (3,
            // 300) is then stored as 3, 1, 44, the form fieldObject reads.
            if (p.first < 0 || p.first > 255 || p.second < 0 || p.second > 65535) {
              throw py::value_error("readings: (0..255, 0..65535) pairs");
            }
            extra += static_cast<char>(p.first);
            extra += static_cast<char>(p.second >> 8);
            extra += static_cast<char>(p.second & 0xff);
          }
          value[i] = extraRef(at, extra.size() - at);
          break;
        case kText: {
          // A character above U+00FF has no Latin-1 byte, so the conversion fails and the Python
          // error is passed on; nothing is replaced. The result is a new reference, hence the
          // steal.
          py::object b = py::reinterpret_steal<py::object>(
              PyUnicode_AsLatin1String(v.cast<py::str>().ptr()));
          if (!b) throw py::error_already_set();
          extra += b.cast<std::string>();
          value[i] = extraRef(at, extra.size() - at);
          break;
        }
        case kBytes:
          extra += v.cast<py::bytes>().cast<std::string>();
          value[i] = extraRef(at, extra.size() - at);
          break;
        case kStr:
          // pybind11 hands over a str as UTF-8, the encoding fieldObject decodes.
          extra += v.cast<std::string>();
          value[i] = extraRef(at, extra.size() - at);
          break;
        case kFloat:
          seconds = v.cast<double>();
          break;
        case kDevice: {
          // Takes the name that fieldObject shows for this slot, so an event's own values can be
          // passed back in.
          int d = rlDeviceByName(v.cast<std::string>().c_str());
          if (d < 0) throw py::value_error("device: no such device");
          value[i] = d;
          break;
        }
        case kRefusal: {
          std::string r = v.cast<std::string>();
          // -1 marks a name not yet found and is tested after the loop.
          value[i] = -1;
          for (int k = PKT_REFUSED_NONE; k <= PKT_REFUSED_OVERSIZE; ++k) {
            if (r == refusalName(k)) value[i] = k;
          }
          if (value[i] < 0) throw py::value_error("reason: short, checksum, length or oversize");
          break;
        }
      }
      // Tested after each field, so no event is built with a length or offset beyond the 16 bits
      // that extraRef leaves for a length.
      if (extra.size() > 0xffff) throw py::value_error("event: too large");
    }
    py::handle tag = values[0];
    // None is kept as -1, outside the 0 to 255 of a real tag, and eventItem turns it back into
    // None.
    int t = tag.is_none() ? -1 : tag.cast<int>();
    if (t < -1 || t > 255) throw py::value_error("tag: 0 to 255");
    // Allocated last: nothing after this line throws, so the new object cannot leak.
    EventObject *ev = alloc(cls, extra.size());
    ev->tag = static_cast<int16_t>(t);
    ev->count = layout.count;
    memcpy(ev->slot, layout.slot, sizeof ev->slot);
    memcpy(ev->value, value, sizeof ev->value);
    ev->seconds = seconds;
    memcpy(ev->extra, extra.data(), extra.size());
    return reinterpret_cast<PyObject *>(ev);
  } catch (py::error_already_set &e) {
    e.restore();
    return nullptr;
  } catch (const py::cast_error &e) {
    PyErr_SetString(PyExc_TypeError, e.what());
    return nullptr;
  } catch (const py::builtin_exception &e) {
    e.set_error();
    return nullptr;
  }
}

// A heap type: its instances hold a reference to their class.
void eventDealloc(PyObject *self) {
  // The class is read first, because the object's memory is gone after tp_free. The reference is
  // dropped last, since tp_free is reached through the class.
  PyTypeObject *cls = Py_TYPE(self);
  cls->tp_free(self);
  Py_DECREF(cls);
}

// Null until bindEvents sets it; eventClass compares against it, so registration must come after.
PyTypeObject *EventBaseType = nullptr;

PyTypeObject *makeType() {
  static PyType_Slot slots[] = {
      {Py_tp_dealloc, reinterpret_cast<void *>(eventDealloc)},
      {Py_sq_length, reinterpret_cast<void *>(eventLength)},
      {Py_sq_item, reinterpret_cast<void *>(eventItem)},
      {Py_tp_new, reinterpret_cast<void *>(eventNew)},
      {Py_tp_doc, const_cast<char *>("Base of every event: (tag, field, ...) held as C data.")},
      {0, nullptr},
  };
  // An item size of 1 makes the count passed to tp_alloc a number of bytes. The base type flag
  // lets Python derive the message and link classes.
  static PyType_Spec typeSpec = {"roverlink._native.EventBase", static_cast<int>(kBaseSize), 1,
                             Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE, slots};
  return reinterpret_cast<PyTypeObject *>(PyType_FromSpec(&typeSpec));
}

PyTypeObject *eventClass(const py::object &cls) {
  // The first test guards the second: the cast to a type object is valid only once the object is
  // known to be a class.
  if (!PyType_Check(cls.ptr()) ||
      !PyType_IsSubtype(reinterpret_cast<PyTypeObject *>(cls.ptr()), EventBaseType)) {
    throw py::type_error("an event class derives from EventBase");
  }
  auto *t = reinterpret_cast<PyTypeObject *>(cls.ptr());
  Py_INCREF(cls.ptr());  // kept for the life of the process
  return t;
}

}  // namespace

// Builds an event in two passes over the fields: the first adds up the bytes needed in extra, the
// second copies them in. The view's texts and readings need only last for the call.
py::object makeEvent(const MessageView &msg) {
  const RlMessageInfo *info = msg.info;
  if (info == nullptr) return py::none();
  const RlDeviceInfo *dev = rlDeviceInfo(info->device);
  if (dev == nullptr) return py::none();  // a message of no device has no class
  auto &byDevice = registry().messages;
  auto d = static_cast<size_t>(info->device);
  // The message's index is its distance from the start of the device's table, so info must point
  // into that table and not at a copy.
  auto i = static_cast<size_t>(info - dev->messages);
  if (d >= byDevice.size() || i >= byDevice[d].size()) return py::none();
  // Must add up to what the second pass writes. Two readings followed by 5 characters need 6 + 5 =
  // 11 bytes, with the text at offset 6.
  size_t extra = 0;
  for (int f = 0; f < info->fieldCount; ++f) {
    if (info->fields[f].type == RL_FIELD_READINGS) extra += 3 * static_cast<size_t>(msg.readingCount);
    if (info->fields[f].type == RL_FIELD_TEXT) extra += msg.textLength;
  }
  EventObject *ev = alloc(byDevice[d][i], extra);
  ev->tag = msg.tag;
  ev->count = static_cast<uint8_t>(info->fieldCount);
  // slotOf never yields kFloat, so a message event has no use for this member.
  ev->seconds = 0;
  size_t at = 0;
  for (int f = 0; f < info->fieldCount && f < RL_MAX_FIELDS; ++f) {
    Slot s = slotOf(info->fields[f].type);
    ev->slot[f] = s;
    if (s == kReadings) {
      auto *out = reinterpret_cast<uint8_t *>(ev->extra + at);
      for (int32_t k = 0; k < msg.readingCount; ++k) {
        out[3 * k] = msg.readingIds[k];
        out[3 * k + 1] = static_cast<uint8_t>(msg.readingValues[k] >> 8);
        out[3 * k + 2] = static_cast<uint8_t>(msg.readingValues[k] & 0xff);
      }
      ev->value[f] = extraRef(at, 3 * static_cast<size_t>(msg.readingCount));
      at += 3 * static_cast<size_t>(msg.readingCount);
    } else if (s == kText) {
      memcpy(ev->extra + at, msg.text, msg.textLength);
      ev->value[f] = extraRef(at, msg.textLength);
      at += msg.textLength;
    } else {
      // msg.value is indexed by field position, counting readings and text fields too, not by the
      // position among the numbers.
      ev->value[f] = msg.value[f];
    }
  }
  // The reference made by alloc passes to the returned object without another increment.
  return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject *>(ev));
}

py::object makeLinkEvent(LinkKind kind, int tag, const int64_t *ints, int nints, double seconds,
                         const void *extra, size_t extraLength) {
  PyTypeObject *cls = registry().link[static_cast<int>(kind)];
  if (cls == nullptr) throw std::runtime_error("event classes are not registered");
  // Longer data is cut and not refused, unlike in eventNew, so that the length fits in extraRef's
  // 16 bits.
  if (extraLength > 0xffff) extraLength = 0xffff;
  const Layout &layout = kLinkLayouts[static_cast<int>(kind)];
  EventObject *ev = alloc(cls, extraLength);
  ev->tag = static_cast<int16_t>(tag);
  ev->count = layout.count;
  ev->seconds = seconds;
  // Counts only the slots that take a number: for an unknown packet, ints[0] is the address and
  // ints[1] the opcode, while the payload comes from extra. Numbers the caller did not supply
  // become 0.
  int next = 0;
  for (int f = 0; f < layout.count; ++f) {
    ev->slot[f] = layout.slot[f];
    switch (layout.slot[f]) {
      case kInt:
      case kDevice:
      case kRefusal:
        ev->value[f] = next < nints ? ints[next++] : 0;
        break;
      case kBytes:
      case kStr:
      case kText:
      case kReadings:
        // The copy is skipped at length 0, when extra may be null. Data always goes to offset 0,
        // so a link layout can have only one field of this group; a second would overwrite the
        // first.
        if (extraLength > 0) memcpy(ev->extra, extra, extraLength);
        ev->value[f] = extraRef(0, extraLength);
        break;
      case kFloat:
        // The number itself was stored in seconds above.
        ev->value[f] = 0;
        break;
    }
  }
  return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject *>(ev));
}

// Creates the base class, then the two functions that fill the registry. The Python side derives
// its classes from EventBase before it can register them.
void bindEvents(py::module_ &m) {
  EventBaseType = makeType();
  if (EventBaseType == nullptr) throw py::error_already_set();
  Py_INCREF(EventBaseType);  // kept for the life of the process
  m.add_object("EventBase", reinterpret_cast<PyObject *>(EventBaseType));

  m.def(
      "register_event_types",
      [](int device, const std::vector<py::object> &classes) {
        const RlDeviceInfo *dev = rlDeviceInfo(static_cast<RlDevice>(device));
        if (dev == nullptr) throw py::value_error("device: no such device");
        // makeEvent picks the class by the message's index, so the list must have one for each
        // message, in table order.
        if (static_cast<int>(classes.size()) != dev->messageCount) {
          throw py::value_error("classes: one per message of the device");
        }
        Registry &r = registry();
        // Collected apart and stored only after each class has passed eventClass, so a list with a
        // bad entry leaves the device's earlier classes in use.
        std::vector<PyTypeObject *> types;
        for (size_t i = 0; i < classes.size(); ++i) {
          PyTypeObject *t = eventClass(classes[i]);
          const RlMessageInfo &info = dev->messages[i];
          Layout layout;
          layout.count = static_cast<uint8_t>(info.fieldCount);
          for (int f = 0; f < info.fieldCount && f < RL_MAX_FIELDS; ++f) {
            layout.slot[f] = slotOf(info.fields[f].type);
          }
          // Lets eventNew build this class from Python values; makeEvent works from the message
          // description instead.
          r.layouts[t] = layout;
          types.push_back(t);
        }
        r.messages[static_cast<size_t>(device)] = types;
      },
      py::arg("device"), py::arg("classes"));

  m.def(
      "register_link_types",
      [](const std::vector<py::object> &classes) {
        if (classes.size() != static_cast<size_t>(LinkKind::kCount)) {
          throw py::value_error("classes: raw, refused, unknown, undecoded, quiet, lost, back");
        }
        Registry &r = registry();
        for (size_t i = 0; i < classes.size(); ++i) {
          PyTypeObject *t = eventClass(classes[i]);
          r.link[i] = t;
          // The same index selects the kind, its class and its layout, so the order of the list
          // alone decides which class stands for which kind.
          r.layouts[t] = kLinkLayouts[i];
        }
      },
      py::arg("classes"));
}

}  // namespace rlpy
