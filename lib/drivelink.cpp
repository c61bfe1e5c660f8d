// Motion client: the motion device's requests, the decoders of their
// replies and of the system report. Slot i of the requests is slot i of the
// callbacks; for slots 0 to 12 the slot number is the opcode.
#include "drivelink.h"

#include "internal/device_table.h"

namespace {

using namespace roverlink::internal;

enum Opcode : uint8_t {
  kGetSystem = 0,
  kGetModel = 1,
  kGetTarget = 2,
  kSetDir = 7,
  kSetPos = 8,  // its reply has no decoder: it goes to onOtherOpcode
  kSetDefaults = 10,
  kBrakeSet = 11,
  kBrakeRelease = 12,
  kSystemRpt = 33,
  kSetSystemRpt = 34,
};

// Layout 1, 25 bytes: retval, timeStamp, a byte and four 32-bit values.
using StateLayout = Layout<Retval, Long, Byte, Long, Long, Long, Long>;
// Layout 2, 9 bytes: retval, timeStamp, a byte.
using ByteLayout = Layout<Retval, Long, Byte>;
// Layout 3, 8 bytes: retval, timeStamp.
using StampLayout = Layout<Retval, Long>;

constexpr DecoderRow kDecoders[] = {
    {kGetSystem, "getSystemRpl", reply<&TalonMotion::onGetSystemRpl, StateLayout>},
    {kGetModel, "getModelRpl", reply<&TalonMotion::onGetModelRpl, StateLayout>},
    {kGetTarget, "getTargetRpl", reply<&TalonMotion::onGetTargetRpl, StateLayout>},
    {kSetDir, "setDirRpl", reply<&TalonMotion::onSetDirRpl, ByteLayout>},
    {kSetDefaults, "setDefaultsRpl", reply<&TalonMotion::onSetDefaultsRpl, StampLayout>},
    {kBrakeSet, "brakeSetRpl", reply<&TalonMotion::onBrakeSetRpl, StampLayout>},
    {kBrakeRelease, "brakeReleaseRpl", reply<&TalonMotion::onBrakeReleaseRpl, StampLayout>},
    {kSystemRpt, "systemRpt", report<&TalonMotion::onSystemRpt, StateLayout>},
    {kSetSystemRpt, "setSystemRptRpl", reply<&TalonMotion::onSetSystemRptRpl, StampLayout>},
};
constexpr DecoderTable kTable = makeDecoderTable(kDecoders);

}  // namespace

extern "C" TalonMotion *talonMotionNew(int32_t devicePort) {
  TalonMotion *m = newDevice<TalonMotion>(devicePort);
  if (m == nullptr) return nullptr;
  m->getSystemReq = request<&TalonMotion::getSystemReq, kGetSystem>;
  m->getModelReq = request<&TalonMotion::getModelReq, kGetModel>;
  m->getTargetReq = request<&TalonMotion::getTargetReq, kGetTarget>;
  m->setDirReq = request<&TalonMotion::setDirReq, kSetDir>;
  m->setPosReq = request<&TalonMotion::setPosReq, kSetPos>;
  m->setDefaultsReq = request<&TalonMotion::setDefaultsReq, kSetDefaults>;
  m->brakeSetReq = request<&TalonMotion::brakeSetReq, kBrakeSet>;
  m->brakeReleaseReq = request<&TalonMotion::brakeReleaseReq, kBrakeRelease>;
  m->setSystemRptReq = request<&TalonMotion::setSystemRptReq, kSetSystemRpt>;
  m->handlePort = handlePort<TalonMotion, kTable>;
  m->destroy = destroyDevice<TalonMotion>;
  return m;
}
