// Motion client: the motion device's requests, the decoders of their
// replies and of the system report. Slot i of the requests is slot i of the
// callbacks; for slots 0 to 12 the slot number is the opcode.
#include "drivelink.h"

#include "internal/device_table.h"

namespace roverlink::internal {
namespace {

// Wire opcodes, shared by a request and its reply: kGetSystem stands in both kRequests and
// kDecoders. The gaps at 3 to 6 and at 9 match the reserved slots of TalonMotion. Past 12 the slot
// number no longer gives the opcode: kSetSystemRpt is 34 but sits in slot 13 of both rows, so take
// the opcode from here and not from a slot's position.
enum Opcode : uint8_t {
  kGetSystem = 0,
  kGetModel = 1,
  kGetTarget = 2,
  kSetDir = 7,
  kSetPos = 8,  // its reply has no decoder: it goes to onOtherOpcode
  kSetDefaults = 10,
  kBrakeSet = 11,
  kBrakeRelease = 12,
  // Stands only in kDecoders: no request here sends 33, and its callback takes no retval.
  kSystemRpt = 33,
  kSetSystemRpt = 34,
};

// Request payloads.
using QueryLayout = Layout<Byte<"value">>;
using SetDirLayout = Layout<Byte<"first">, Long<"v1">, Long<"v2">, Long<"v3">, Byte<"last">>;
using SetPosLayout = Layout<Byte<"first">, Long<"v1">, Long<"v2">, Long<"v3">, Long<"v4">>;
using EmptyLayout = Layout<>;
using SetSystemRptLayout = Layout<Long<"first">, Long<"second">>;

// Layout 1, 25 bytes: retval, timeStamp, a byte and four 32-bit values.
using StateLayout = Layout<Retval, Long<"timeStamp">, Byte<"value">, Long<"first">, Long<"second">,
                           Long<"third">, Long<"fourth">>;
// Layout 2, 9 bytes: retval, timeStamp, a byte.
using ByteLayout = Layout<Retval, Long<"timeStamp">, Byte<"value">>;
// Layout 3, 8 bytes: retval, timeStamp.
using StampLayout = Layout<Retval, Long<"timeStamp">>;

// In operation-slot order.
constexpr RequestRow kRequests[] = {
    request<&TalonMotion::getSystemReq, kGetSystem, QueryLayout>("getSystemReq",
                                                                 "ask for the system state"),
    request<&TalonMotion::getModelReq, kGetModel, QueryLayout>("getModelReq", "ask for the model"),
    request<&TalonMotion::getTargetReq, kGetTarget, QueryLayout>("getTargetReq",
                                                                 "ask for the target"),
    request<&TalonMotion::setDirReq, kSetDir, SetDirLayout>("setDirReq", "direction request"),
    request<&TalonMotion::setPosReq, kSetPos, SetPosLayout>(
        "setPosReq", "position request (its reply is not decoded)"),
    request<&TalonMotion::setDefaultsReq, kSetDefaults, EmptyLayout>("setDefaultsReq",
                                                                     "defaults request"),
    request<&TalonMotion::brakeSetReq, kBrakeSet, EmptyLayout>("brakeSetReq", "set the brake"),
    request<&TalonMotion::brakeReleaseReq, kBrakeRelease, EmptyLayout>("brakeReleaseReq",
                                                                       "release the brake"),
    request<&TalonMotion::setSystemRptReq, kSetSystemRpt, SetSystemRptLayout>(
        "setSystemRptReq", "configure the system report"),
};

// In callback-slot order.
constexpr DecoderRow kDecoders[] = {
    reply<&TalonMotion::onGetSystemRpl, StateLayout>(kGetSystem, "getSystemRpl",
                                                     "reply to getSystemReq"),
    reply<&TalonMotion::onGetModelRpl, StateLayout>(kGetModel, "getModelRpl",
                                                    "reply to getModelReq"),
    reply<&TalonMotion::onGetTargetRpl, StateLayout>(kGetTarget, "getTargetRpl",
                                                     "reply to getTargetReq"),
    reply<&TalonMotion::onSetDirRpl, ByteLayout>(kSetDir, "setDirRpl", "reply to setDirReq"),
    reply<&TalonMotion::onSetDefaultsRpl, StampLayout>(kSetDefaults, "setDefaultsRpl",
                                                       "reply to setDefaultsReq"),
    reply<&TalonMotion::onBrakeSetRpl, StampLayout>(kBrakeSet, "brakeSetRpl",
                                                    "reply to brakeSetReq"),
    reply<&TalonMotion::onBrakeReleaseRpl, StampLayout>(kBrakeRelease, "brakeReleaseRpl",
                                                        "reply to brakeReleaseReq"),
    reply<&TalonMotion::onSetSystemRptRpl, StampLayout>(kSetSystemRpt, "setSystemRptRpl",
                                                        "reply to setSystemRptReq"),
    report<&TalonMotion::onSystemRpt, StateLayout>(kSystemRpt, "systemRpt",
                                                   "system report, sent unasked"),
};
// Built at compile time because handlePort takes it as a template argument. An opcode without a
// row, such as 8, ends in onOtherOpcode, and so does a payload too short for its layout: opcode 0
// needs 4 + 4 + 1 + 4 * 4 = 25 bytes, so 24 are not decoded.
constexpr DecoderTable kTable = makeDecoderTable(kDecoders);
// Derived from the rows that also fill the slots, so a request added to kRequests is described
// without a second list to keep in step.
constexpr auto kRequestInfo = infosOf(kRequests);
constexpr auto kMessageInfo = infosOf(kDecoders);

}  // namespace

// talonMotionNew is a template argument here although its body comes later; the declaration in
// drivelink.h makes that possible.
const DeviceTables motionTables =
    deviceTables("motion", "motion", RL_DEVICE_MOTION, 1, deviceOps<TalonMotion, talonMotionNew>(),
                 kRequestInfo, kMessageInfo, kDecoders);

}  // namespace roverlink::internal

// The caller owns the result and must store it in the robot record's motion field before using a
// request or handlePort, since these find the device through the record.
extern "C" TalonMotion *talonMotionNew(int32_t devicePort) {
  using namespace roverlink::internal;
  TalonMotion *m = newDevice<TalonMotion>(devicePort);
  if (m == nullptr) return nullptr;
  // The nine rows fill operation slots 0 to 2, 7, 8 and 10 to 13. Slots 3 to 6 and 9 have no row
  // and stay null.
  for (const RequestRow &row : kRequests) row.install(m);
  // The table is part of the function's type arguments, so the plain function pointer needs no
  // extra parameter to find this device's decoders.
  m->handlePort = handlePort<TalonMotion, kTable>;
  m->destroy = destroyDevice<TalonMotion>;
  return m;
}
