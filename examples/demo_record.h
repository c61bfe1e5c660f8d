// The demo host's record of what arrived: every reply and report is printed
// by name with its fields (through the message description), counted per
// (device, opcode), and the values the host keeps go into its RobotState.
#pragma once

#include <stdint.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "readout.h"
#include "robot_host.h"

namespace demo {

struct Demo {
  RobotState state{};  // position: the motion target; sonar k: reading k; IR k: input k
  std::map<std::pair<int, int>, int> arrived;  // (device, opcode) -> packets decoded
  int replies = 0;
  int reports = 0;
  int rawBytes = 0;
  int tagMismatches = 0;  // replies whose tag is not that of the last request
  uint8_t lastTag = 0;    // the tag of the last request sent
  std::vector<std::string> missing;
};

// Sets the host's message hooks to print, count and record into d.
void listen(roverlink::host::RobotHost &h, Demo &d);

}  // namespace demo
