// Records what a host's devices decode, one line of text a message, as the
// message description writes it, e.g.
//   "motion setDirRpl tag=7 retval=0 timeStamp=1 value=2"
// and a packet a device takes but decodes no message from as
//   "motion opcode=8 tag=7 (not decoded) payload=[00 01]"
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "robot_host.h"

namespace testsupport {

struct HostRecorder {
  std::vector<std::string> events;
  uint64_t calls = 0;  // every message recorded, also after events was cleared
  bool keep = true;    // false: count only
};

// Sets the host's onMessage and onUndecoded hooks to record into rec.
void recordMessages(roverlink::host::RobotHost &host, HostRecorder *rec);

}  // namespace testsupport
