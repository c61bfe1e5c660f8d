// Sonar client: update and report requests, their replies and the sonar
// report. Update replies and sonar reports end in a list of readings whose
// number follows from the payload length.
#include "echoes.h"

#include "internal/device_table.h"

namespace roverlink::internal {
namespace {

enum Opcode : uint8_t {
  kRpt = 0,
  kUpdate = 1,
  kSonarReport = 2,
};

// Request payloads.
using UpdateReqLayout = Layout<Long<"value">>;
using RptReqLayout = Layout<Long<"first">, Long<"second">, Long<"third">, Byte<"value">>;

// retval, timeStamp (8 bytes)
using StampLayout = Layout<Retval, Long<"timeStamp">>;
// retval, timeStamp, then 3-byte readings to the end (8 + 3n bytes)
using ReadingsLayout = Layout<Retval, Long<"timeStamp">, Readings>;

// In operation-slot order.
constexpr RequestRow kRequests[] = {
    request<&TalonSonar::updateReq, kUpdate, UpdateReqLayout>("updateReq",
                                                              "update request: a value"),
    request<&TalonSonar::rptReq, kRpt, RptReqLayout>("rptReq", "report request"),
};

// In callback-slot order.
constexpr DecoderRow kDecoders[] = {
    reply<&TalonSonar::onUpdateRpl, ReadingsLayout>(kUpdate, "updateRpl",
                                                    "reply to updateReq: the readings"),
    reply<&TalonSonar::onRptRpl, StampLayout>(kRpt, "rptRpl", "reply to rptReq"),
    report<&TalonSonar::onSonarRpt, ReadingsLayout>(kSonarReport, "sonarRpt",
                                                    "the readings, sent unasked"),
};
constexpr DecoderTable kTable = makeDecoderTable(kDecoders);
constexpr auto kRequestInfo = infosOf(kRequests);
constexpr auto kMessageInfo = infosOf(kDecoders);

}  // namespace

const DeviceTables sonarTables =
    deviceTables("sonar", "sonar", RL_DEVICE_SONAR, 3, deviceOps<TalonSonar, talonSonarNew>(),
                 kRequestInfo, kMessageInfo, kDecoders);

}  // namespace roverlink::internal

extern "C" TalonSonar *talonSonarNew(int32_t devicePort) {
  using namespace roverlink::internal;
  TalonSonar *s = newDevice<TalonSonar>(devicePort);
  if (s == nullptr) return nullptr;
  for (const RequestRow &row : kRequests) row.install(s);
  s->handlePort = handlePort<TalonSonar, kTable>;
  s->destroy = destroyDevice<TalonSonar>;
  return s;
}
