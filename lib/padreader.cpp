// Joystick client: the state request and its reply. The reply carries no
// retval: the callback gets 0 in its place, and 0 is the result when no
// callback is set.
#include "padreader.h"

#include "internal/device_table.h"

namespace roverlink::internal {
namespace {

enum Opcode : uint8_t {
  kState = 0,
};

using EmptyLayout = Layout<>;
// timeStamp, two 32-bit values, a byte (13 bytes)
using StateLayout = Layout<Long<"timeStamp">, Long<"first">, Long<"second">, Byte<"value">>;

constexpr RequestRow kRequests[] = {
    request<&TalonJoystick::stateReq, kState, EmptyLayout>("stateReq",
                                                           "ask for the joystick's state"),
};

constexpr DecoderRow kDecoders[] = {
    reply<&TalonJoystick::onStateRpl, StateLayout>(kState, "stateRpl", "the joystick's state"),
};
constexpr DecoderTable kTable = makeDecoderTable(kDecoders);
constexpr auto kRequestInfo = infosOf(kRequests);
constexpr auto kMessageInfo = infosOf(kDecoders);

}  // namespace

const DeviceTables joystickTables =
    deviceTables("joystick", "joystick", RL_DEVICE_JOYSTICK, 2, deviceOps<TalonJoystick, talonJoystickNew>(),
                 kRequestInfo, kMessageInfo, kDecoders);

}  // namespace roverlink::internal

extern "C" TalonJoystick *talonJoystickNew(int32_t devicePort) {
  using namespace roverlink::internal;
  TalonJoystick *j = newDevice<TalonJoystick>(devicePort);
  if (j == nullptr) return nullptr;
  for (const RequestRow &row : kRequests) row.install(j);
  j->handlePort = handlePort<TalonJoystick, kTable>;
  j->destroy = destroyDevice<TalonJoystick>;
  return j;
}
