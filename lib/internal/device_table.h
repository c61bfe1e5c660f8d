// The machinery of the five device clients, so that a module is its tables:
// a request is named by its operation slot and opcode, a decoder by its
// callback slot and payload layout, and handlePort is one lookup in a
// 256-entry table built from the module's decoder rows.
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

#include "bitport.h"
#include "device.h"
#include "drivelink.h"
#include "echoes.h"
#include "housekeep.h"
#include "internal/device_payload.h"
#include "padreader.h"

// Nothing here is part of the library's interface: each module exports only
// its constructor, so what these templates instantiate stays hidden.
#pragma GCC visibility push(hidden)

namespace roverlink::internal {

// ---- which TalonRobot field holds a device ----

template <typename Device>
Device *deviceIn(TalonRobot *robot);
template <>
inline TalonMotion *deviceIn<TalonMotion>(TalonRobot *robot) {
  return robot->motion;
}
template <>
inline TalonDio *deviceIn<TalonDio>(TalonRobot *robot) {
  return robot->dio;
}
template <>
inline TalonSonar *deviceIn<TalonSonar>(TalonRobot *robot) {
  return robot->sonar;
}
template <>
inline TalonSystem *deviceIn<TalonSystem>(TalonRobot *robot) {
  return robot->system;
}
template <>
inline TalonJoystick *deviceIn<TalonJoystick>(TalonRobot *robot) {
  return robot->joystick;
}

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

// ---- requests ----

template <typename SlotPtr>
struct RequestOf;
template <typename Device, typename... Fields>
struct RequestOf<int32_t (*Device::*)(TalonRobot *, uint8_t, Fields...)> {
  // Appends the arguments after robot and tag in order and sends them.
  template <auto Opcode>
  static int32_t send(TalonRobot *robot, uint8_t tag, Fields... fields) {
    RequestPayload payload;
    (payload.add(fields), ...);
    return payload.send(robot, deviceIn<Device>(robot)->devicePort, tag,
                        static_cast<uint8_t>(Opcode));
  }
};

// The request operation for operation slot Slot, sending opcode Opcode; its
// payload fields are the slot's arguments after robot and tag.
template <auto Slot, auto Opcode>
inline constexpr auto request = &RequestOf<decltype(Slot)>::template send<Opcode>;

// ---- payload layouts ----

using Long = int32_t;    // 32 bits, pktGetLong
using Short = uint16_t;  // 16 bits, pktGetShort
using Byte = uint8_t;    // 8 bits, pktGetChar

// The controller's return value opening a reply: read as a Long, handed to
// reply callbacks in the retval position, and the decoder's result when the
// callback slot is null.
struct Retval {
  int32_t value;
};

// Readings to the end of the payload, 3 bytes each (a byte, a Short); a
// trailing fragment of 1 or 2 bytes is not a reading and is dropped.
// Entries at and beyond count are left as they were.
struct Readings {
  Readings() {}  // no clearing of the arrays
  int32_t count = 0;
  uint8_t bytes[TALON_SONAR_MAX_READINGS];
  uint16_t values[TALON_SONAR_MAX_READINGS];
};

// A count byte and that many characters, no terminator written.
struct Text {
  Text() {}  // no clearing of the array
  uint8_t count = 0;
  char chars[256];
};

inline void readField(PayloadReader &r, Retval &f) {
  f.value = r.getLong();
}
inline void readField(PayloadReader &r, Long &f) {
  f = r.getLong();
}
inline void readField(PayloadReader &r, Short &f) {
  f = r.getShort();
}
inline void readField(PayloadReader &r, Byte &f) {
  f = r.getChar();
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
inline std::tuple<Long> argsOf(const Long &f) {
  return {f};
}
inline std::tuple<Short> argsOf(const Short &f) {
  return {f};
}
inline std::tuple<Byte> argsOf(const Byte &f) {
  return {f};
}
inline std::tuple<int32_t, const uint8_t *, const uint16_t *> argsOf(const Readings &f) {
  return {f.count, f.bytes, f.values};
}
inline std::tuple<uint8_t, const char *> argsOf(const Text &f) {
  return {f.count, f.chars};
}

// A payload layout: its fields in payload order.
template <typename... Fields>
struct Layout {};

// ---- decoders ----

// What a decoder yields: its result, or nothing when the payload is shorter
// than the layout and so was not decoded.
using DecodeFn = std::optional<int32_t> (*)(TalonRobot *robot, uint8_t tag, int32_t length,
                                            const uint8_t *payload);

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

  // Reads the layout, then calls the slot: a reply callback gets (robot,
  // retval or 0, tag, fields...), a report callback (robot, tag, fields...),
  // never the retval. Null slot: the retval, or 0 for layouts without one.
  // Trace, when given, sees the decoded fields first.
  template <Kind kind, auto Slot, auto Trace>
  static std::optional<int32_t> decode(TalonRobot *robot, uint8_t tag, int32_t length,
                                       const uint8_t *payload) {
    PayloadReader reader(payload, length);
    Decoded fields;
    std::apply([&reader](auto &...f) { (readField(reader, f), ...); }, fields);
    if (!reader.fits()) return std::nullopt;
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
};

// Decoder of a reply in layout L, calling reply callback slot Slot.
template <auto Slot, typename L, auto Trace = nullptr>
inline constexpr DecodeFn reply = &LayoutDecoder<L>::template decode<Kind::kReply, Slot, Trace>;
// Decoder of a report in layout L, calling report callback slot Slot.
template <auto Slot, typename L>
inline constexpr DecodeFn report = &LayoutDecoder<L>::template decode<Kind::kReport, Slot, nullptr>;

// ---- dispatch ----

struct DecoderRow {
  uint8_t opcode;
  const char *name;
  DecodeFn decode;
};

using DecoderTable = std::array<DecodeFn, 256>;

template <size_t N>
constexpr DecoderTable makeDecoderTable(const DecoderRow (&rows)[N]) {
  DecoderTable table{};
  for (const DecoderRow &row : rows) table[row.opcode] = row.decode;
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

}  // namespace roverlink::internal

#pragma GCC visibility pop
