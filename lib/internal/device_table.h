// The machinery of the five device clients, so that a module is its tables:
// a request is named by its operation slot, opcode and payload layout, a
// decoder by its callback slot and payload layout, and handlePort is one
// lookup in a 256-entry table built from the module's decoder rows. Each row
// also carries its message's name and each layout field its name, width and
// signedness: the message description (messages.h) is read from these rows
// and from nowhere else.
//
// What decoders guarantee on any input: no byte at or beyond `length` is
// read; a payload shorter than its layout is not decoded (handlePort gives
// it to onOtherOpcode, or drops it with result 0), so no callback sees a
// value that did not arrive; bytes after the layout are ignored.
#pragma once

#include <stdint.h>
#include <stdlib.h>

#include <array>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>

#include "bitport.h"
#include "device.h"
#include "drivelink.h"
#include "echoes.h"
#include "housekeep.h"
#include "internal/device_payload.h"
#include "messages.h"
#include "padreader.h"

// Nothing here is part of the library's interface: each module exports only
// its constructor, so what these templates instantiate stays hidden.
#pragma GCC visibility push(hidden)

namespace roverlink::internal {

// ---- the row of a device record: its RlDevice and its TalonRobot field ----

// One specialization per device record. A record without one does not
// compile, so that no request or message of it can carry a device number
// the registry does not have.
template <typename Device>
struct DeviceRow {
  static_assert(sizeof(Device) == 0,
                "this device record has no DeviceRow<> (its RlDevice and TalonRobot field)");
};
template <>
struct DeviceRow<TalonMotion> {
  static constexpr RlDevice kDevice = RL_DEVICE_MOTION;
  static TalonMotion *&field(TalonRobot *robot) { return robot->motion; }
};
template <>
struct DeviceRow<TalonJoystick> {
  static constexpr RlDevice kDevice = RL_DEVICE_JOYSTICK;
  static TalonJoystick *&field(TalonRobot *robot) { return robot->joystick; }
};
template <>
struct DeviceRow<TalonSonar> {
  static constexpr RlDevice kDevice = RL_DEVICE_SONAR;
  static TalonSonar *&field(TalonRobot *robot) { return robot->sonar; }
};
template <>
struct DeviceRow<TalonDio> {
  static constexpr RlDevice kDevice = RL_DEVICE_DIO;
  static TalonDio *&field(TalonRobot *robot) { return robot->dio; }
};
template <>
struct DeviceRow<TalonSystem> {
  static constexpr RlDevice kDevice = RL_DEVICE_SYSTEM;
  static TalonSystem *&field(TalonRobot *robot) { return robot->system; }
};

// The TalonRobot field that holds a Device.
template <typename Device>
Device *&deviceIn(TalonRobot *robot) {
  return DeviceRow<Device>::field(robot);
}
// The RlDevice of a Device.
template <typename Device>
inline constexpr RlDevice kDeviceOf = DeviceRow<Device>::kDevice;

template <typename SlotPtr>
struct SlotOf;
template <typename Device, typename Fn>
struct SlotOf<Fn Device::*> {
  using device = Device;
  using fn = Fn;
};

// ---- constructor and destroy ----

// A zeroed device (every slot null) holding devicePort; null when calloc fails.
template <typename Device>
Device *newDevice(int32_t devicePort) {
  auto *device = static_cast<Device *>(calloc(1, sizeof(Device)));
  if (device != nullptr) device->devicePort = devicePort;
  return device;
}

// Frees the device alone (null is allowed); always 0.
template <typename Device>
int32_t destroyDevice(Device *self) {
  free(self);
  return 0;
}

// ---- payload fields ----

// A field's name as a template argument: Long<"timeStamp">. The characters
// live in the template parameter object, so a description can point at them.
template <size_t N>
struct Name {
  constexpr Name(const char (&s)[N]) {
    for (size_t i = 0; i < N; ++i) text[i] = s[i];
  }
  char text[N];
};

// The field types a layout is made of. Each knows its description; the
// scalar ones carry the name the layout gives them.
template <Name N>
struct Long {  // 32 bits, signed, pktGetLong
  int32_t value;
  static constexpr RlField kField{N.text, RL_FIELD_I32, 4, 1};
};
template <Name N>
struct Short {  // 16 bits, pktGetShort
  uint16_t value;
  static constexpr RlField kField{N.text, RL_FIELD_U16, 2, 0};
};
template <Name N>
struct Byte {  // 8 bits, pktGetChar
  uint8_t value;
  static constexpr RlField kField{N.text, RL_FIELD_U8, 1, 0};
};

// The controller's return value opening a reply: read as a 32-bit value,
// handed to reply callbacks in the retval position, and the decoder's result
// when the callback slot is null.
struct Retval {
  int32_t value;
  static constexpr RlField kField{"retval", RL_FIELD_I32, 4, 1};
};

// Readings to the end of the payload, 3 bytes each (a byte, a 16-bit value);
// a trailing fragment of 1 or 2 bytes is not a reading and is dropped.
// Entries at and beyond count are left as they were.
struct Readings {
  Readings() {}  // no clearing of the arrays
  int32_t count = 0;
  uint8_t bytes[TALON_SONAR_MAX_READINGS];
  uint16_t values[TALON_SONAR_MAX_READINGS];
  static constexpr RlField kField{"readings", RL_FIELD_READINGS, 0, 0};
};

// A count byte and that many characters, no terminator written.
struct Text {
  Text() {}  // no clearing of the array
  uint8_t count = 0;
  char chars[256];
  static constexpr RlField kField{"text", RL_FIELD_TEXT, 0, 0};
};

template <Name N>
void readField(PayloadReader &r, Long<N> &f) {
  f.value = r.getLong();
}
template <Name N>
void readField(PayloadReader &r, Short<N> &f) {
  f.value = r.getShort();
}
template <Name N>
void readField(PayloadReader &r, Byte<N> &f) {
  f.value = r.getChar();
}
inline void readField(PayloadReader &r, Retval &f) {
  f.value = r.getLong();
}
inline void readField(PayloadReader &r, Readings &f) {
  while (r.remaining() >= 3 && f.count < TALON_SONAR_MAX_READINGS) {
    f.bytes[f.count] = r.getChar();
    f.values[f.count] = r.getShort();
    ++f.count;
  }
}
inline void readField(PayloadReader &r, Text &f) {
  f.count = r.getChar();
  r.getChars(f.chars, f.count);
}

// The callback arguments a decoded field stands for.
inline std::tuple<> argsOf(const Retval &) {
  return {};
}
template <Name N>
std::tuple<int32_t> argsOf(const Long<N> &f) {
  return {f.value};
}
template <Name N>
std::tuple<uint16_t> argsOf(const Short<N> &f) {
  return {f.value};
}
template <Name N>
std::tuple<uint8_t> argsOf(const Byte<N> &f) {
  return {f.value};
}
inline std::tuple<int32_t, const uint8_t *, const uint16_t *> argsOf(const Readings &f) {
  return {f.count, f.bytes, f.values};
}
inline std::tuple<uint8_t, const char *> argsOf(const Text &f) {
  return {f.count, f.chars};
}

// A decoded field stored as field i of a message value (see RlMessage).
template <typename F>
void storeField(RlMessage *out, int i, const F &f) {
  out->value[i] = f.value;
}
inline void storeField(RlMessage *out, int i, const Readings &f) {
  out->value[i] = f.count;
  out->readingCount = f.count;
  for (int32_t k = 0; k < f.count; ++k) {
    out->readingIds[k] = f.bytes[k];
    out->readingValues[k] = f.values[k];
  }
}
inline void storeField(RlMessage *out, int i, const Text &f) {
  out->value[i] = f.count;
  out->textLength = f.count;
  for (int k = 0; k < f.count; ++k) out->text[k] = f.chars[k];
  out->text[f.count] = '\0';
}

// A payload layout: its fields in payload order, and their description.
template <typename... Fields>
struct Layout {
  using Decoded = std::tuple<Fields...>;
  static constexpr int kFieldCount = static_cast<int>(sizeof...(Fields));
  static_assert(kFieldCount <= RL_MAX_FIELDS, "raise RL_MAX_FIELDS");
  static constexpr std::array<RlField, sizeof...(Fields)> kFields{Fields::kField...};
  // The request arguments the layout's fields stand for.
  using Args = decltype(std::tuple_cat(argsOf(std::declval<Fields>())...));
};

// ---- requests ----

template <typename SlotPtr>
struct RequestOf;
template <typename Device, typename... Fields>
struct RequestOf<int32_t (*Device::*)(TalonRobot *, uint8_t, Fields...)> {
  using Args = std::tuple<Fields...>;
  // Appends the arguments after robot and tag in order and sends them.
  template <auto Opcode>
  static int32_t send(TalonRobot *robot, uint8_t tag, Fields... fields) {
    RequestPayload payload;
    (payload.add(fields), ...);
    return payload.send(robot, deviceIn<Device>(robot)->devicePort, tag,
                        static_cast<uint8_t>(Opcode));
  }
};

// Stores the request operation for Slot, sending Opcode, in its slot.
template <auto Slot, auto Opcode>
void installRequest(void *device) {
  using Device = typename SlotOf<decltype(Slot)>::device;
  static_cast<Device *>(device)->*Slot = &RequestOf<decltype(Slot)>::template send<Opcode>;
}

// One request of a module: its description, and how the constructor fills
// its operation slot.
struct RequestRow {
  RlMessageInfo info;
  void (*install)(void *device);
};

// The request in operation slot Slot, sending opcode Opcode with the payload
// fields of layout L (the slot's arguments after robot and tag, in order).
template <auto Slot, auto Opcode, typename L>
constexpr RequestRow request(const char *name, const char *doc) {
  using Device = typename SlotOf<decltype(Slot)>::device;
  static_assert(std::is_same_v<typename L::Args, typename RequestOf<decltype(Slot)>::Args>,
                "the layout does not give the arguments of the request slot");
  return {{name, kDeviceOf<Device>, RL_KIND_REQUEST, static_cast<uint8_t>(Opcode), L::kFieldCount,
           L::kFields.data(), doc},
          &installRequest<Slot, Opcode>};
}

// ---- decoders ----

// What a decoder yields: its result, or nothing when the payload is shorter
// than the layout and so was not decoded.
using DecodeFn = std::optional<int32_t> (*)(TalonRobot *robot, uint8_t tag, int32_t length,
                                            const uint8_t *payload);
// The same reading into a message value, calling nothing; false when the
// payload is shorter than the layout (out is then partly written).
using ToMessageFn = bool (*)(const uint8_t *payload, int32_t length, RlMessage *out);

enum class Kind { kReply, kReport };

template <typename Tuple>
struct CallbackFor;
template <typename... Args>
struct CallbackFor<std::tuple<Args...>> {
  using type = int32_t (*)(Args...);
};

template <typename L>
struct LayoutDecoder;
template <typename... Fields>
struct LayoutDecoder<Layout<Fields...>> {
  using Decoded = std::tuple<Fields...>;

  static int32_t retvalOf(const Decoded &fields) {
    if constexpr (std::is_same_v<std::tuple_element_t<0, Decoded>, Retval>) {
      return std::get<0>(fields).value;
    } else {
      return 0;
    }
  }

  // Reads every field; false when the payload is shorter than the layout.
  static bool read(const uint8_t *payload, int32_t length, Decoded &fields) {
    PayloadReader reader(payload, length);
    std::apply([&reader](auto &...f) { (readField(reader, f), ...); }, fields);
    return reader.fits();
  }

  // Reads the layout, then calls the slot: a reply callback gets (robot,
  // retval or 0, tag, fields...), a report callback (robot, tag, fields...),
  // never the retval. Null slot: the retval, or 0 for layouts without one.
  // Trace, when given, sees the decoded fields first.
  template <Kind kind, auto Slot, auto Trace>
  static std::optional<int32_t> decode(TalonRobot *robot, uint8_t tag, int32_t length,
                                       const uint8_t *payload) {
    Decoded fields;
    if (!read(payload, length, fields)) return std::nullopt;
    if constexpr (!std::is_same_v<decltype(Trace), std::nullptr_t>) Trace(fields);

    auto args = std::tuple_cat(
        [&] {
          if constexpr (kind == Kind::kReply) {
            return std::tuple<TalonRobot *, int32_t, uint8_t>(robot, retvalOf(fields), tag);
          } else {
            return std::tuple<TalonRobot *, uint8_t>(robot, tag);
          }
        }(),
        std::apply([](const auto &...f) { return std::tuple_cat(argsOf(f)...); }, fields));
    using Device = typename SlotOf<decltype(Slot)>::device;
    using Callback = typename SlotOf<decltype(Slot)>::fn;
    static_assert(std::is_same_v<Callback, typename CallbackFor<decltype(args)>::type>,
                  "the layout does not give the arguments of the callback slot");
    Callback callback = deviceIn<Device>(robot)->*Slot;
    if (callback == nullptr) return retvalOf(fields);
    return std::apply(callback, args);
  }

  static bool toMessage(const uint8_t *payload, int32_t length, RlMessage *out) {
    Decoded fields;
    if (!read(payload, length, fields)) return false;
    int i = 0;
    std::apply([&](const auto &...f) { (storeField(out, i++, f), ...); }, fields);
    return true;
  }
};

// One reply or report a module decodes: its description, the decoder that
// handlePort runs, and the same reading into a message value.
struct DecoderRow {
  RlMessageInfo info;
  DecodeFn decode;
  ToMessageFn toMessage;
};

template <Kind kind, auto Slot, typename L, auto Trace>
constexpr DecoderRow decoderRow(uint8_t opcode, const char *name, const char *doc) {
  using Device = typename SlotOf<decltype(Slot)>::device;
  return {{name, kDeviceOf<Device>, kind == Kind::kReply ? RL_KIND_REPLY : RL_KIND_REPORT, opcode,
           L::kFieldCount, L::kFields.data(), doc},
          &LayoutDecoder<L>::template decode<kind, Slot, Trace>,
          &LayoutDecoder<L>::toMessage};
}

// The reply decoded for opcode in layout L, calling reply callback slot
// Slot (Trace, when given, sees the fields first).
template <auto Slot, typename L, auto Trace = nullptr>
constexpr DecoderRow reply(uint8_t opcode, const char *name, const char *doc) {
  return decoderRow<Kind::kReply, Slot, L, Trace>(opcode, name, doc);
}
// The report decoded for opcode in layout L, calling report callback slot Slot.
template <auto Slot, typename L>
constexpr DecoderRow report(uint8_t opcode, const char *name, const char *doc) {
  return decoderRow<Kind::kReport, Slot, L, nullptr>(opcode, name, doc);
}

// ---- dispatch ----

using DecoderTable = std::array<DecodeFn, 256>;

// Never defined, and not constexpr: a module that lists one opcode in two
// decoder rows does not compile, since its table is built at compile time.
void opcodeInTwoDecoderRows();

template <size_t N>
constexpr DecoderTable makeDecoderTable(const DecoderRow (&rows)[N]) {
  DecoderTable table{};
  for (const DecoderRow &row : rows) {
    if (table[row.info.opcode] != nullptr) opcodeInTwoDecoderRows();
    table[row.info.opcode] = row.decode;
  }
  return table;
}

// handlePort of every device: the opcode's decoder, else onOtherOpcode with
// the length's low 8 bits (0 for a negative length), else 0.
template <typename Device, const DecoderTable &kTable>
int32_t handlePort(TalonRobot *robot, int32_t length, const uint8_t *payload, uint8_t tag,
                   uint8_t opcode) {
  if (length < 0) length = 0;
  if (DecodeFn decode = kTable[opcode]) {
    if (std::optional<int32_t> result = decode(robot, tag, length, payload)) return *result;
  }
  TalonOtherOpcodeFn other = deviceIn<Device>(robot)->onOtherOpcode;
  if (other == nullptr) return 0;
  return other(robot, tag, static_cast<uint8_t>(length & 0xff), payload, opcode);
}

// ---- the registry row of a device ----

// What a host does with a device without naming it: make it in a robot on a
// port, find it, hand it a packet, free it.
struct DeviceOps {
  // false when memory ran out (the field is then left null)
  bool (*create)(TalonRobot *robot, int32_t devicePort);
  void (*destroy)(TalonRobot *robot);  // frees the device and clears the field; unset is fine
  TalonDevice *(*find)(TalonRobot *robot);  // null when the field is unset
  TalonHandlePortFn handle;  // the device's handlePort; the field must be set
};

// The operations of Device, made by New (its module's constructor).
template <typename Device, Device *(*New)(int32_t)>
constexpr DeviceOps deviceOps() {
  return {
      [](TalonRobot *robot, int32_t devicePort) {
        deviceIn<Device>(robot) = New(devicePort);
        return deviceIn<Device>(robot) != nullptr;
      },
      [](TalonRobot *robot) {
        Device *&field = deviceIn<Device>(robot);
        if (field != nullptr) field->destroy(field);
        field = nullptr;
      },
      [](TalonRobot *robot) { return reinterpret_cast<TalonDevice *>(deviceIn<Device>(robot)); },
      [](TalonRobot *robot, int32_t length, const uint8_t *payload, uint8_t tag, uint8_t opcode) {
        return deviceIn<Device>(robot)->handlePort(robot, length, payload, tag, opcode);
      },
  };
}

// ---- the description of a device ----

// A device as the registry and the message description walk it: its
// operations, its requests and messages (from the module's rows) and the
// decoders behind the messages.
struct DeviceTables {
  RlDeviceInfo info;
  const DecoderRow *decoders;  // info.messageCount rows, in the order of info.messages
  DeviceOps ops;
};

// The descriptions of a module's rows, in row order.
template <typename Row, size_t N>
constexpr std::array<RlMessageInfo, N> infosOf(const Row (&rows)[N]) {
  std::array<RlMessageInfo, N> infos{};
  for (size_t i = 0; i < N; ++i) infos[i] = rows[i].info;
  return infos;
}

// The tables of a device: name, words for people, default controller port,
// operations, requests in operation-slot order, decoders in callback-slot
// order.
template <size_t R, size_t M>
constexpr DeviceTables deviceTables(const char *name, const char *title, RlDevice device,
                                    int32_t defaultPort, DeviceOps ops,
                                    const std::array<RlMessageInfo, R> &requests,
                                    const std::array<RlMessageInfo, M> &messages,
                                    const DecoderRow (&decoders)[M]) {
  return {{name, device, defaultPort, static_cast<int>(R), requests.data(), static_cast<int>(M),
           messages.data(), title},
          decoders, ops};
}

// Defined by the modules, each beside its rows.
extern const DeviceTables motionTables;
extern const DeviceTables joystickTables;
extern const DeviceTables sonarTables;
extern const DeviceTables dioTables;
extern const DeviceTables systemTables;

// The tables of device (in RlDevice order), or null when out of range.
const DeviceTables *tablesOf(RlDevice device);

}  // namespace roverlink::internal

#pragma GCC visibility pop
