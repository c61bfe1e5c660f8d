// System client: the LCD dump and status requests and their replies. The
// replies carry no retval: callbacks get 0 in its place, and 0 is the
// result when no callback is set.
#include "housekeep.h"

#include "internal/device_table.h"

namespace roverlink::internal {
namespace {

enum Opcode : uint8_t {
  kLcdDump = 0,
  kStatus = 1,
};

using EmptyLayout = Layout<>;
// timeStamp, a byte, a count n and n characters (6 + n bytes)
using LcdLayout = Layout<Long<"timeStamp">, Byte<"value">, Text>;
// timeStamp, value, a byte (9 bytes)
using StatusLayout = Layout<Long<"timeStamp">, Long<"value">, Byte<"byteValue">>;

// In operation-slot order.
constexpr RequestRow kRequests[] = {
    request<&TalonSystem::lcdDumpReq, kLcdDump, EmptyLayout>("lcdDumpReq",
                                                             "ask for the text shown on the LCD"),
    request<&TalonSystem::statusReq, kStatus, EmptyLayout>("statusReq", "status request"),
};

// In callback-slot order.
constexpr DecoderRow kDecoders[] = {
    reply<&TalonSystem::onLcdDumpRpl, LcdLayout>(kLcdDump, "lcdDumpRpl",
                                                 "the text shown on the LCD"),
    reply<&TalonSystem::onStatusRpl, StatusLayout>(kStatus, "statusRpl", "reply to statusReq"),
};
constexpr DecoderTable kTable = makeDecoderTable(kDecoders);
constexpr auto kRequestInfo = infosOf(kRequests);
constexpr auto kMessageInfo = infosOf(kDecoders);

}  // namespace

const DeviceTables systemTables =
    deviceTables("system", "system", RL_DEVICE_SYSTEM, 5, deviceOps<TalonSystem, talonSystemNew>(),
                 kRequestInfo, kMessageInfo, kDecoders);

}  // namespace roverlink::internal

extern "C" TalonSystem *talonSystemNew(int32_t devicePort) {
  using namespace roverlink::internal;
  TalonSystem *s = newDevice<TalonSystem>(devicePort);
  if (s == nullptr) return nullptr;
  for (const RequestRow &row : kRequests) row.install(s);
  s->handlePort = handlePort<TalonSystem, kTable>;
  s->destroy = destroyDevice<TalonSystem>;
  return s;
}
