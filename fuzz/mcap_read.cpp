// The MCAP reader (host/mcap_reader.h) on any bytes, as pkttrace and
// robotsim --replay read a recording: open() and messages() return true or
// false with a reason and never read outside the input (the address
// sanitizer sees to that); a file they take gives messages in log time
// order, each on a channel the summary lists, with its data inside the
// input; and the line recording made of it has times that never decrease.
// Each input is read twice: with the CRCs checked, and without, so that
// mutated inputs reach the index and the messages behind the CRCs.
#include <stdint.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "mcap_reader.h"
#include "recording.h"

namespace {

void check(bool ok) {
  if (!ok) abort();
}

void readOnce(const uint8_t *data, size_t size, bool checkCrcs) {
  using namespace roverlink::host::mcap;
  Reader r;
  std::string error;
  if (!r.open(data, size, &error, checkCrcs)) {
    check(!error.empty());
    return;
  }
  uint64_t last = 0;
  size_t count = 0;
  bool ok = r.messages(
      [&](const MessageView &m) {
        check(m.logTime >= last);
        last = m.logTime;
        check(r.channel(m.channel) != nullptr);
        check(m.data >= data && m.data + m.length <= data + size);
        ++count;
      },
      &error);
  check(ok || !error.empty());
  StringMap meta;
  r.metadata("recording", &meta);
  (void)count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  readOnce(data, size, true);
  readOnce(data, size, false);
  std::vector<roverlink::host::RecordEntry> records;
  std::string error;
  if (roverlink::host::readMcapRecording(data, size, &records, &error)) {
    double last = 0;
    for (const auto &e : records) {
      check(e.time >= last);
      last = e.time;
    }
  } else {
    check(!error.empty());
  }
  return 0;
}
