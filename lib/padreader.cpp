// Joystick client: the state request and its reply. The reply carries no
// retval: the callback gets 0 in its place, and 0 is the result when no
// callback is set.
#include "padreader.h"

#include "internal/device_table.h"

namespace {

using namespace roverlink::internal;

enum Opcode : uint8_t {
  kState = 0,
};

// timeStamp, two 32-bit values, a byte (13 bytes)
using StateLayout = Layout<Long, Long, Long, Byte>;

constexpr DecoderRow kDecoders[] = {
    {kState, "stateRpl", reply<&TalonJoystick::onStateRpl, StateLayout>},
};
constexpr DecoderTable kTable = makeDecoderTable(kDecoders);

}  // namespace

extern "C" TalonJoystick *talonJoystickNew(int32_t devicePort) {
  TalonJoystick *j = newDevice<TalonJoystick>(devicePort);
  if (j == nullptr) return nullptr;
  j->stateReq = request<&TalonJoystick::stateReq, kState>;
  j->handlePort = handlePort<TalonJoystick, kTable>;
  j->destroy = destroyDevice<TalonJoystick>;
  return j;
}
