// Recording hooks for the end-to-end suites.
#include "host_recorder.h"

#include <stdio.h>

#include "messages.h"

namespace testsupport {

void recordMessages(roverlink::host::RobotHost &host, HostRecorder *rec) {
  // The hooks hold the bare pointer, so rec must outlive every packet the host handles with them.
  host.hooks().onMessage = [rec](const RlMessage &msg, const roverlink::host::Packet &) {
    rec->calls++;
    if (rec->keep) rec->events.push_back(roverlink::format(msg));
  };
  host.hooks().onUndecoded = [rec](RlDevice dev, const roverlink::host::Packet &p) {
    rec->calls++;
    // The count has already gone up, so count-only runs skip just the text.
    if (!rec->keep) return;
    std::string line = std::string(rlDeviceInfo(dev)->name) + " opcode=" +
                       std::to_string(p.opcode) + " tag=" + std::to_string(p.tag) +
                       " (not decoded) payload=[";
    // Room for a space, two hex digits and the terminating null; only the first byte goes without
    // the space.
    char b[4];
    for (int i = 0; i < p.length; ++i) {
      snprintf(b, sizeof b, i ? " %02X" : "%02X", p.payload[i]);
      line += b;
    }
    rec->events.push_back(line + "]");
  };
}

}  // namespace testsupport
