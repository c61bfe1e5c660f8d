// System client: the LCD dump and status requests and their replies. The
// replies carry no retval: callbacks get 0 in its place, and 0 is the
// result when no callback is set.
#include "housekeep.h"

#include "internal/device_table.h"

namespace {

using namespace roverlink::internal;

enum Opcode : uint8_t {
  kLcdDump = 0,
  kStatus = 1,
};

// timeStamp, a byte, a count n and n characters (6 + n bytes)
using LcdLayout = Layout<Long, Byte, Text>;
// timeStamp, value, a byte (9 bytes)
using StatusLayout = Layout<Long, Long, Byte>;

constexpr DecoderRow kDecoders[] = {
    {kLcdDump, "lcdDumpRpl", reply<&TalonSystem::onLcdDumpRpl, LcdLayout>},
    {kStatus, "statusRpl", reply<&TalonSystem::onStatusRpl, StatusLayout>},
};
constexpr DecoderTable kTable = makeDecoderTable(kDecoders);

}  // namespace

extern "C" TalonSystem *talonSystemNew(int32_t devicePort) {
  TalonSystem *s = newDevice<TalonSystem>(devicePort);
  if (s == nullptr) return nullptr;
  s->lcdDumpReq = request<&TalonSystem::lcdDumpReq, kLcdDump>;
  s->statusReq = request<&TalonSystem::statusReq, kStatus>;
  s->handlePort = handlePort<TalonSystem, kTable>;
  s->destroy = destroyDevice<TalonSystem>;
  return s;
}
