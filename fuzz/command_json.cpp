// Fuzz target: roverd's command parsing and message JSON, on any bytes.
// What daemon/msgjson.h promises, asserted here:
//   - the parsers never throw and answer 200, 400 or 404; on 200 a request
//     carries one value per field of its description, each within its type,
//     and the library encodes it; otherwise the error text is set;
//   - a message decoded from any payload becomes JSON that serialises as
//     valid UTF-8 (the text field's bytes survive as Latin-1 characters).
// The input is a JSON command; its first byte also picks a device and an
// opcode, and the rest is decoded as a payload.
#include <stdint.h>
#include <stdlib.h>

#include <nlohmann/json.hpp>

#include "messages.h"
#include "msgjson.h"

namespace {

void check(bool ok) {
  if (!ok) abort();
}

void checkRequest(const roverd::ParsedRequest &r) {
  check(r.status == 200 || r.status == 400 || r.status == 404);
  if (r.status != 200) {
    check(!r.error.empty() && r.info == nullptr);
    return;
  }
  check(r.info != nullptr && static_cast<int>(r.values.size()) == r.info->fieldCount);
  check(r.tag >= -1 && r.tag <= 255);
  uint8_t payload[PKT_MAX_PAYLOAD];
  char err[128];
  check(rlEncodeRequest(r.info, r.values.data(), static_cast<int>(r.values.size()), payload, err,
                        sizeof err) >= 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  nlohmann::json j = nlohmann::json::parse(data, data + size, nullptr, false);
  if (!j.is_discarded()) {
    checkRequest(roverd::parseRequest(j));
    roverd::ParsedCamera c = roverd::parseCamera(j);
    check(c.status == 200 || c.status == 400 || c.status == 404);
    check((c.status == 200) == c.error.empty());
    roverd::ParsedBeacon b = roverd::parseBeacon(j);
    check(b.status == 200 || b.status == 400);
    check(b.status != 200 || b.byte != 0);
    // The same value as the fields of every request.
    for (int d = 0; d < RL_DEVICE_COUNT; ++d) {
      const RlDeviceInfo *info = rlDeviceInfo(static_cast<RlDevice>(d));
      for (int i = 0; i < info->requestCount; ++i)
        checkRequest(roverd::parseRequest(
            {{"device", info->name}, {"name", info->requests[i].name}, {"fields", j}}));
    }
  }
  if (size >= 1) {
    RlMessage msg;
    auto device = static_cast<RlDevice>(data[0] % RL_DEVICE_COUNT);
    uint8_t opcode = static_cast<uint8_t>(data[0] / RL_DEVICE_COUNT);
    const uint8_t *payload = data + 1;
    int length = static_cast<int>(size - 1 > 255 ? 255 : size - 1);
    nlohmann::json out = rlDecode(device, opcode, 1, payload, length, &msg) == 1
                             ? roverd::messageJson(msg, 0)
                             : roverd::otherPacketJson(device, opcode, 1, payload, length, 0);
    try {
      (void)out.dump();  // strict: throws on invalid UTF-8
    } catch (...) {
      abort();
    }
  }
  return 0;
}
