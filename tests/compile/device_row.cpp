// A device record's request and reply rows, compiled on their own: with
// DEVICE_HAS_ROW they must compile; without it (a record the registry was
// not told about) they must not, or its messages would carry a device
// number no device has.
#include "internal/device_table.h"

struct TalonProbe {
  int32_t devicePort;
  TalonStampRplFn onPingRpl;
  TalonOtherOpcodeFn onOtherOpcode;
  TalonPlainReqFn pingReq;
};

namespace roverlink::internal {

#ifdef DEVICE_HAS_ROW
template <>
struct DeviceRow<TalonProbe> {
  static constexpr RlDevice kDevice = RL_DEVICE_MOTION;
  static TalonProbe *&field(TalonRobot *robot) {
    return reinterpret_cast<TalonProbe *&>(robot->motion);
  }
};
#endif

constexpr RequestRow kProbeRequests[] = {
    request<&TalonProbe::pingReq, 0, Layout<>>("pingReq", "ping"),
};
constexpr DecoderRow kProbeDecoders[] = {
    reply<&TalonProbe::onPingRpl, Layout<Retval, Long<"timeStamp">>>(0, "pingRpl", "pong"),
};

}  // namespace roverlink::internal

int main() {
  return roverlink::internal::kProbeRequests[0].info.device +
         roverlink::internal::kProbeDecoders[0].info.device;
}
