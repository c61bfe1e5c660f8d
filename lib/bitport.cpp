// Digital I/O client: update, report and set requests, their replies, and
// the update report and report the controller sends on its own. Every set
// reply writes one debug line to standard error.
#include "bitport.h"

#include <stdio.h>

#include "internal/device_table.h"

namespace {

using namespace roverlink::internal;

enum Opcode : uint8_t {
  kRpt = 0,        // rptReq and its reply
  kRptReport = 1,  // report
  kUpdate = 2,     // updateReq and its reply
  kUpdateReport = 3,
  kSet = 4,
};

// retval, timeStamp (8 bytes)
using StampLayout = Layout<Retval, Long>;
// retval, timeStamp, value (12 bytes)
using ValueLayout = Layout<Retval, Long, Long>;
// timeStamp and three bytes, no retval (7 bytes)
using BitsLayout = Layout<Long, Byte, Byte, Byte>;

// The set reply's debug line, written whether or not onSetRpl is set. The
// 72 is a fixed number of the line that readers of it match on; it does not
// follow this file's line numbers.
void traceSetRpl(const std::tuple<Retval, Long> &fields) {
  fprintf(stderr, "lib/bitport:%d:setRpl() - retval=%d timeStamp=%d\n", 72,
          std::get<0>(fields).value, std::get<1>(fields));
}

constexpr DecoderRow kDecoders[] = {
    {kRpt, "rptRpl", reply<&TalonDio::onRptRpl, StampLayout>},
    {kRptReport, "rpt", report<&TalonDio::onRpt, BitsLayout>},
    {kUpdate, "updateRpl", reply<&TalonDio::onUpdateRpl, ValueLayout>},
    {kUpdateReport, "update", report<&TalonDio::onUpdate, BitsLayout>},
    {kSet, "setRpl", reply<&TalonDio::onSetRpl, StampLayout, traceSetRpl>},
};
constexpr DecoderTable kTable = makeDecoderTable(kDecoders);

}  // namespace

extern "C" TalonDio *talonDioNew(int32_t devicePort) {
  TalonDio *d = newDevice<TalonDio>(devicePort);
  if (d == nullptr) return nullptr;
  d->updateReq = request<&TalonDio::updateReq, kUpdate>;
  d->rptReq = request<&TalonDio::rptReq, kRpt>;
  d->setReq = request<&TalonDio::setReq, kSet>;
  d->handlePort = handlePort<TalonDio, kTable>;
  d->destroy = destroyDevice<TalonDio>;
  return d;
}
