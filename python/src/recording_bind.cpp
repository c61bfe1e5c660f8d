// Line recordings from Python (roverlink.recording): a recording, MCAP or
// text, is read into one compact buffer (no GIL held), and its controller
// bytes go through the link's own frame decoder and the message
// description, as the live Robot's do, so the same typed events come out:
// messages, raw bytes, unknown and undecoded packets, and from the notes,
// line lost, line back and refused frames. columns() makes one table per
// message (a column per field) in one pass, with the GIL released while
// decoding.
#include "bind.h"

#ifdef ROVERLINK_PY_HAVE_HOST
#include <errno.h>
#include <pybind11/stl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <unordered_map>
#include <vector>

#include "events.h"
#include "internal/framer_core.h"
#include "recording.h"
#include "robot_host.h"

namespace py = pybind11;

namespace rlpy {
namespace {

using roverlink::host::RecordEntry;
using roverlink::host::RecordView;

// The records of a recording: times, kinds, and the bytes (rx, tx) or the
// note (by index) of each.
struct Records {
  std::vector<double> time;
  std::vector<uint8_t> kind;
  std::vector<uint64_t> at;  // into bytes, or into notes
  std::vector<uint32_t> length;
  std::vector<uint8_t> bytes;
  std::vector<std::string> notes;
};

// One thing the decoder found, as the live Robot's hooks see it.
struct Found {
  enum Kind { kMessage, kRaw, kRefused, kUnknown, kUndecoded, kLost, kBack } kind;
  double time;
  int device;
  uint8_t address, tag, opcode;
  const uint8_t *payload;  // kUnknown, kUndecoded; kRaw: the byte
  int length;
  PktRefusal refusal;
  const std::string *reason;  // kLost
  size_t reasonAt;            // where the reason starts in *reason
  double seconds;             // kBack: seconds since the line was lost
};

PktRefusal refusalNamed(const std::string &name) {
  if (name == "short") return PKT_REFUSED_SHORT;
  if (name == "checksum") return PKT_REFUSED_CHECKSUM;
  if (name == "length") return PKT_REFUSED_LENGTH;
  if (name == "oversize") return PKT_REFUSED_OVERSIZE;
  return PKT_REFUSED_NONE;
}

class Decoder {
 public:
  Decoder(const Records &r, const roverlink::host::DevicePorts &ports) : r_(r), port_(pktInitPort(-1)) {
    if (port_ == nullptr) throw std::bad_alloc();
    // The registry's rule, as the live host routes packets.
    for (int a = 0; a < 256; ++a) deviceAt_[a] = rlDeviceAtAddress(&ports, static_cast<uint8_t>(a));
  }
  ~Decoder() { free(port_); }
  Decoder(const Decoder &) = delete;
  Decoder &operator=(const Decoder &) = delete;

  const RlMessage &message() const { return msg_; }

  // The next thing found; false at the end of the recording.
  bool next(Found *f) {
    while (record_ < r_.time.size()) {
      double t = r_.time[record_];
      switch (r_.kind[record_]) {
        case RecordEntry::kTx:
          break;  // the host's own requests: no event, as live
        case RecordEntry::kNote:
          if (note(r_.notes[r_.at[record_]], t, f)) {
            ++record_;
            return true;
          }
          break;
        default: {
          PktEvent ev{};
          uint8_t address = 0, tag = 0, opcode = 0;
          roverlink::framer::PacketOut out{payload_, &address, &tag, &opcode, &ev};
          int rc = roverlink::framer::decode(port_, r_.bytes.data() + r_.at[record_],
                                             static_cast<int>(r_.length[record_]), &pos_, out);
          if (rc == roverlink::framer::kNeedInput) break;
          *f = {};
          f->time = t;
          if (ev.kind == PKT_EVENT_RAW) {
            f->kind = Found::kRaw;
            f->payload = payload_;
          } else if (ev.kind == PKT_EVENT_REFUSED) {
            f->kind = Found::kRefused;
            f->refusal = ev.refusal;
          } else {
            packet(address, tag, opcode, ev.length, f);
          }
          return true;
        }
      }
      ++record_;
      pos_ = 0;
    }
    return false;
  }

 private:
  void packet(uint8_t address, uint8_t tag, uint8_t opcode, int length, Found *f) {
    f->address = address;
    f->tag = tag;
    f->opcode = opcode;
    f->payload = payload_;
    f->length = length;
    f->device = deviceAt_[address];
    if (f->device < 0) {
      f->kind = Found::kUnknown;
    } else if (rlDecode(static_cast<RlDevice>(f->device), opcode, tag, payload_, length, &msg_)) {
      f->kind = Found::kMessage;
    } else {
      f->kind = Found::kUndecoded;
    }
  }

  // The notes the host writes (host/robot_host.cpp): line lost, line back, refused frames.
  bool note(const std::string &text, double t, Found *f) {
    static const std::string kLost = "controller line lost: ", kBack = "controller line back",
                             kRefused = "refused frame: ";
    *f = {};
    f->time = t;
    if (text.rfind(kLost, 0) == 0) {
      f->kind = Found::kLost;
      f->reason = &text;
      f->reasonAt = kLost.size();
      lostAt_ = t;
      return true;
    }
    if (text.rfind(kBack, 0) == 0) {
      f->kind = Found::kBack;
      f->seconds = lostAt_ >= 0 ? t - lostAt_ : 0;
      lostAt_ = -1;
      return true;
    }
    if (text.rfind(kRefused, 0) == 0) {
      f->kind = Found::kRefused;
      f->refusal = refusalNamed(text.substr(kRefused.size()));
      return true;
    }
    return false;
  }

  const Records &r_;
  PktPort *port_;
  int deviceAt_[256];
  size_t record_ = 0;
  int pos_ = 0;
  uint8_t payload_[PKT_MAX_PAYLOAD + 1] = {};
  RlMessage msg_{};
  double lostAt_ = -1;
};

py::object eventOf(const Found &f, const RlMessage &msg) {
  switch (f.kind) {
    case Found::kMessage:
      return makeEvent(viewOf(msg));
    case Found::kRaw: {
      int64_t ints[1] = {f.payload[0]};
      return makeLinkEvent(LinkKind::kRaw, -1, ints, 1, 0, nullptr, 0);
    }
    case Found::kRefused: {
      int64_t ints[1] = {static_cast<int64_t>(f.refusal)};
      return makeLinkEvent(LinkKind::kRefused, -1, ints, 1, 0, nullptr, 0);
    }
    case Found::kUnknown: {
      int64_t ints[2] = {f.address, f.opcode};
      return makeLinkEvent(LinkKind::kUnknown, f.tag, ints, 2, 0, f.payload, static_cast<size_t>(f.length));
    }
    case Found::kUndecoded: {
      int64_t ints[2] = {f.device, f.opcode};
      return makeLinkEvent(LinkKind::kUndecoded, f.tag, ints, 2, 0, f.payload, static_cast<size_t>(f.length));
    }
    case Found::kLost:
      return makeLinkEvent(LinkKind::kLost, -1, nullptr, 0, 0, f.reason->data() + f.reasonAt,
                           f.reason->size() - f.reasonAt);
    case Found::kBack:
      return makeLinkEvent(LinkKind::kBack, -1, nullptr, 0, f.seconds, nullptr, 0);
  }
  return py::none();
}

// One message's table while it is filled: a column per scalar field, the
// readings and the text flat with where each row's start.
struct Table {
  const RlMessageInfo *info;
  std::vector<double> time;
  std::vector<int64_t> tag;
  std::vector<std::vector<int64_t>> scalars;  // by field; empty for readings and text
  std::vector<uint32_t> rowStart;             // readings or text: each row's first entry
  std::vector<uint8_t> ids;                   // readings' ids, or the text's bytes
  std::vector<uint16_t> values;               // readings' values
};

// An array.array of code holding v's values (copied once, from a view).
template <typename T>
py::object arrayOf(const char *code, const std::vector<T> &v) {
  py::object a = py::module_::import("array").attr("array")(code);
  if (!v.empty())
    a.attr("frombytes")(py::memoryview::from_memory(v.data(), static_cast<py::ssize_t>(v.size() * sizeof(T))));
  return a;
}

// The same, each value narrowed to Narrow (a field's own width).
template <typename Narrow>
py::object narrowArray(const char *code, const std::vector<int64_t> &v) {
  std::vector<Narrow> n(v.begin(), v.end());
  return arrayOf(code, n);
}

py::object fieldArray(RlFieldType type, const std::vector<int64_t> &v) {
  switch (type) {
    case RL_FIELD_U8: return narrowArray<uint8_t>("B", v);
    case RL_FIELD_U16: return narrowArray<uint16_t>("H", v);
    default: return narrowArray<int32_t>("i", v);
  }
}

class PyRecording {
 public:
  PyRecording(const std::string &path, const std::vector<int32_t> &ports) {
    if (ports.size() != RL_DEVICE_COUNT) throw py::value_error("ports: five port numbers");
    std::copy(ports.begin(), ports.end(), ports_.port);
    if (FILE *f = fopen(path.c_str(), "re"); f == nullptr) {
      raiseOSError(errno, path);
    } else {
      fclose(f);
    }
    std::string error;
    bool ok;
    {
      py::gil_scoped_release unlocked;
      ok = roverlink::host::visitRecordingFile(path, [this](const RecordView &v) { add(v); }, &error);
    }
    if (!ok) throw py::value_error(error);
    decoder_ = std::make_unique<Decoder>(r_, ports_);
  }

  size_t records() const { return r_.time.size(); }
  double duration() const { return r_.time.empty() ? 0 : r_.time.back(); }

  // Up to n (time, event) pairs from where the last call stopped; [] at the end.
  py::list batch(size_t n) {
    py::list out;
    Found f;
    for (size_t i = 0; i < n && decoder_->next(&f); ++i) {
      py::object ev = eventOf(f, decoder_->message());
      if (ev.is_none()) continue;
      out.append(py::make_tuple(f.time, std::move(ev)));
    }
    return out;
  }

  void rewind() { decoder_ = std::make_unique<Decoder>(r_, ports_); }

  // {"device/name": {"time": array('d'), "tag": array('B'), field: array of
  //  the field's width ('B', 'H', 'i') or [str, ...]}} for every message seen, and for a message with
  // readings {"device/name/field": {"time", "row", "id", "value"}}, a row
  // per reading ("row" its message's row).
  py::dict columns() {
    std::vector<Table> tables;
    {
      py::gil_scoped_release unlocked;
      std::unordered_map<const RlMessageInfo *, size_t> at;
      Decoder d(r_, ports_);
      Found f;
      while (d.next(&f)) {
        if (f.kind != Found::kMessage) continue;
        const RlMessage &m = d.message();
        auto [it, added] = at.try_emplace(m.info, tables.size());
        if (added) {
          tables.push_back({m.info, {}, {}, {}, {}, {}, {}});
          tables.back().scalars.resize(static_cast<size_t>(m.info->fieldCount));
        }
        Table &t = tables[it->second];
        t.time.push_back(f.time);
        t.tag.push_back(m.tag);
        for (int k = 0; k < m.info->fieldCount; ++k) {
          RlFieldType type = m.info->fields[k].type;
          if (type == RL_FIELD_READINGS) {
            t.rowStart.push_back(static_cast<uint32_t>(t.values.size()));
            t.ids.insert(t.ids.end(), m.readingIds, m.readingIds + m.readingCount);
            t.values.insert(t.values.end(), m.readingValues, m.readingValues + m.readingCount);
          } else if (type == RL_FIELD_TEXT) {
            t.rowStart.push_back(static_cast<uint32_t>(t.ids.size()));
            t.ids.insert(t.ids.end(), m.text, m.text + m.textLength);
          } else {
            t.scalars[static_cast<size_t>(k)].push_back(m.value[k]);
          }
        }
      }
    }
    py::dict out;
    for (Table &t : tables) {
      py::dict cols;
      std::vector<std::pair<std::string, py::dict>> extra;  // tables of readings
      cols["time"] = arrayOf("d", t.time);
      cols["tag"] = narrowArray<uint8_t>("B", t.tag);
      for (int k = 0; k < t.info->fieldCount; ++k) {
        const RlField &field = t.info->fields[k];
        size_t rows = t.time.size();
        if (field.type == RL_FIELD_READINGS) {
          // A table of its own, a row per reading: the long form, which
          // analysis tools take as it is.
          std::vector<double> time;
          std::vector<uint32_t> row;
          time.reserve(t.values.size());
          row.reserve(t.values.size());
          for (size_t r = 0; r < rows; ++r) {
            size_t from = t.rowStart[r], to = r + 1 < rows ? t.rowStart[r + 1] : t.values.size();
            time.insert(time.end(), to - from, t.time[r]);
            row.insert(row.end(), to - from, static_cast<uint32_t>(r));
          }
          py::dict readings;
          readings["time"] = arrayOf("d", time);
          readings["row"] = arrayOf("I", row);
          readings["id"] = arrayOf("B", t.ids);
          readings["value"] = arrayOf("H", t.values);
          extra.emplace_back(field.name, std::move(readings));
        } else if (field.type == RL_FIELD_TEXT) {
          py::list col(rows);
          for (size_t r = 0; r < rows; ++r) {
            size_t from = t.rowStart[r], to = r + 1 < rows ? t.rowStart[r + 1] : t.ids.size();
            // one character per byte, as the events give the text
            col[r] = py::reinterpret_steal<py::object>(
                PyUnicode_DecodeLatin1(reinterpret_cast<const char *>(t.ids.data() + from),
                                       static_cast<Py_ssize_t>(to - from), nullptr));
          }
          cols[field.name] = std::move(col);
        } else {
          cols[field.name] = fieldArray(field.type, t.scalars[static_cast<size_t>(k)]);
        }
      }
      const RlDeviceInfo *dev = rlDeviceInfo(t.info->device);
      std::string name = std::string(dev->name) + "/" + t.info->name;
      out[py::str(name)] = std::move(cols);
      for (auto &[field, table] : extra) out[py::str(name + "/" + field)] = std::move(table);
    }
    return out;
  }

 private:
  void add(const RecordView &v) {
    r_.time.push_back(v.time);
    r_.kind.push_back(static_cast<uint8_t>(v.kind));
    if (v.kind == RecordEntry::kNote) {
      r_.at.push_back(r_.notes.size());
      r_.length.push_back(0);
      r_.notes.push_back(v.note != nullptr ? *v.note : std::string());
    } else {
      r_.at.push_back(r_.bytes.size());
      r_.length.push_back(static_cast<uint32_t>(v.length));
      r_.bytes.insert(r_.bytes.end(), v.bytes, v.bytes + v.length);
    }
  }

  Records r_;
  roverlink::host::DevicePorts ports_;
  std::unique_ptr<Decoder> decoder_;
};

}  // namespace

void bindRecording(py::module_ &m) {
  py::class_<PyRecording>(m, "_Recording")
      .def(py::init<const std::string &, const std::vector<int32_t> &>(), py::arg("path"), py::arg("ports"))
      .def_property_readonly("records", &PyRecording::records)
      .def_property_readonly("duration", &PyRecording::duration)
      .def("batch", &PyRecording::batch, py::arg("n"))
      .def("rewind", &PyRecording::rewind)
      .def("columns", &PyRecording::columns);
}

}  // namespace rlpy

#else
namespace rlpy {
void bindRecording(pybind11::module_ &) {}
}  // namespace rlpy
#endif
