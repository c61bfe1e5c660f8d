// Sonar client: update and report requests, their replies and the sonar
// report. Update replies and sonar reports end in a list of readings whose
// number follows from the payload length.
#include "echoes.h"

#include "internal/device_table.h"

namespace {

using namespace roverlink::internal;

enum Opcode : uint8_t {
  kRpt = 0,
  kUpdate = 1,
  kSonarReport = 2,
};

// retval, timeStamp (8 bytes)
using StampLayout = Layout<Retval, Long>;
// retval, timeStamp, then 3-byte readings to the end (8 + 3n bytes)
using ReadingsLayout = Layout<Retval, Long, Readings>;

constexpr DecoderRow kDecoders[] = {
    {kRpt, "rptRpl", reply<&TalonSonar::onRptRpl, StampLayout>},
    {kUpdate, "updateRpl", reply<&TalonSonar::onUpdateRpl, ReadingsLayout>},
    {kSonarReport, "sonarRpt", report<&TalonSonar::onSonarRpt, ReadingsLayout>},
};
constexpr DecoderTable kTable = makeDecoderTable(kDecoders);

}  // namespace

extern "C" TalonSonar *talonSonarNew(int32_t devicePort) {
  TalonSonar *s = newDevice<TalonSonar>(devicePort);
  if (s == nullptr) return nullptr;
  s->updateReq = request<&TalonSonar::updateReq, kUpdate>;
  s->rptReq = request<&TalonSonar::rptReq, kRpt>;
  s->handlePort = handlePort<TalonSonar, kTable>;
  s->destroy = destroyDevice<TalonSonar>;
  return s;
}
