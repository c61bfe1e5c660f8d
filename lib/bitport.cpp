// Digital I/O client: update, report and set requests, their replies, and
// the update report and report the controller sends on its own. Every set
// reply writes one debug line to standard error.
#include "bitport.h"

#include <stdio.h>

#include "internal/device_table.h"

namespace roverlink::internal {
namespace {

enum Opcode : uint8_t {
  kRpt = 0,        // rptReq and its reply
  kRptReport = 1,  // report
  kUpdate = 2,     // updateReq and its reply
  kUpdateReport = 3,
  kSet = 4,
};

// Request payloads (4 bytes each).
using ValueReqLayout = Layout<Long<"value">>;
using SetReqLayout = Layout<Byte<"b0">, Byte<"b1">, Byte<"b2">, Byte<"b3">>;

// retval, timeStamp (8 bytes)
using StampLayout = Layout<Retval, Long<"timeStamp">>;
// retval, timeStamp, value (12 bytes)
using ValueLayout = Layout<Retval, Long<"timeStamp">, Long<"value">>;
// timeStamp and three bytes, no retval (7 bytes)
using BitsLayout = Layout<Long<"timeStamp">, Byte<"first">, Byte<"second">, Byte<"third">>;

// The set reply's debug line, written whether or not onSetRpl is set. The
// 72 is a fixed number of the line that readers of it match on; it does not
// follow this file's line numbers.
void traceSetRpl(const StampLayout::Decoded &fields) {
  fprintf(stderr, "lib/bitport:%d:setRpl() - retval=%d timeStamp=%d\n", 72,
          std::get<0>(fields).value, std::get<1>(fields).value);
}

// In operation-slot order.
constexpr RequestRow kRequests[] = {
    request<&TalonDio::updateReq, kUpdate, ValueReqLayout>("updateReq", "update request: a value"),
    request<&TalonDio::rptReq, kRpt, ValueReqLayout>("rptReq", "report request: a value"),
    request<&TalonDio::setReq, kSet, SetReqLayout>("setReq", "set request: four bytes"),
};

// In callback-slot order.
constexpr DecoderRow kDecoders[] = {
    reply<&TalonDio::onUpdateRpl, ValueLayout>(kUpdate, "updateRpl", "reply to updateReq: a value"),
    reply<&TalonDio::onRptRpl, StampLayout>(kRpt, "rptRpl", "reply to rptReq"),
    reply<&TalonDio::onSetRpl, StampLayout, traceSetRpl>(kSet, "setRpl", "reply to setReq"),
    report<&TalonDio::onUpdate, BitsLayout>(kUpdateReport, "update",
                                            "update report: three bytes, sent unasked"),
    report<&TalonDio::onRpt, BitsLayout>(kRptReport, "rpt", "report: three bytes, sent unasked"),
};
constexpr DecoderTable kTable = makeDecoderTable(kDecoders);
constexpr auto kRequestInfo = infosOf(kRequests);
constexpr auto kMessageInfo = infosOf(kDecoders);

}  // namespace

const DeviceTables dioTables =
    deviceTables("dio", "digital I/O", RL_DEVICE_DIO, 4, deviceOps<TalonDio, talonDioNew>(),
                 kRequestInfo, kMessageInfo, kDecoders);

}  // namespace roverlink::internal

extern "C" TalonDio *talonDioNew(int32_t devicePort) {
  using namespace roverlink::internal;
  TalonDio *d = newDevice<TalonDio>(devicePort);
  if (d == nullptr) return nullptr;
  for (const RequestRow &row : kRequests) row.install(d);
  d->handlePort = handlePort<TalonDio, kTable>;
  d->destroy = destroyDevice<TalonDio>;
  return d;
}
