// The demo host's message hooks: print, count, record.
#include "demo_record.h"

#include <stdio.h>
#include <string.h>

#include "messages.h"
#include "requests.h"

namespace demo {
namespace {

void arrived(Demo &d, RlDevice dev, uint8_t opcode, uint8_t tag, bool report) {
  d.arrived[{dev, opcode}]++;
  if (report) {
    d.reports++;
  } else {
    d.replies++;
    if (tag != d.lastTag) d.tagMismatches++;
  }
}

bool is(const RlMessage &msg, RlDevice dev, const char *name) {
  return msg.info->device == dev && strcmp(msg.info->name, name) == 0;
}

// What this host keeps of a message in its robot state.
void record(Demo &d, const RlMessage &msg) {
  using examples::field;
  if (is(msg, RL_DEVICE_MOTION, "getTargetRpl")) {
    // This host takes the target the controller holds as its position.
    d.state.word[34] = static_cast<int32_t>(field(msg, "first"));
    d.state.word[35] = static_cast<int32_t>(field(msg, "second"));
    d.state.word[36] = static_cast<int32_t>(field(msg, "third"));
  } else if (is(msg, RL_DEVICE_DIO, "updateRpl")) {
    // This host's sixteen infrared detectors are digital inputs 0 to 15.
    auto v = static_cast<uint32_t>(field(msg, "value"));
    for (int k = 0; k < 16; ++k) d.state.word[1 + k] = static_cast<int32_t>((v >> k) & 1);
  } else if (msg.info->device == RL_DEVICE_SONAR) {
    // This host keeps sonar k in word 17 + k of its robot state.
    for (int32_t i = 0; i < msg.readingCount; ++i) {
      if (msg.readingIds[i] < 16) d.state.word[17 + msg.readingIds[i]] = msg.readingValues[i];
    }
  }
}

}  // namespace

void listen(roverlink::host::RobotHost &h, Demo &d) {
  roverlink::host::HostHooks &k = h.hooks();
  k.onMessage = [&d](const RlMessage &msg, const roverlink::host::Packet &) {
    printf("   <- %s\n", roverlink::format(msg).c_str());
    arrived(d, msg.info->device, msg.info->opcode, msg.tag, msg.info->kind == RL_KIND_REPORT);
    record(d, msg);
  };
  // The setPos reply has no decoder of its own: it comes here.
  k.onUndecoded = [&d](RlDevice dev, const roverlink::host::Packet &p) {
    printf("   <- %s opcode=%u tag=%u (not decoded) length=%d\n", rlDeviceInfo(dev)->name,
           p.opcode, p.tag, p.length);
    arrived(d, dev, p.opcode, p.tag, false);
  };
}

}  // namespace demo
