// The demo host's record of what arrived: every decoded reply and report is
// printed with its fields by name, counted per (device, opcode), and the
// values the host keeps go into its RobotState. The robot record's host word
// points at the Demo, so every callback finds it.
#pragma once

#include <stdint.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "device.h"
#include "readout.h"

namespace demo {

// Names of the devices in the order of host::DeviceIndex.
inline constexpr const char *kDeviceName[] = {"motion", "joystick", "sonar", "dio", "system"};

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

// The Demo that robot->host points at.
inline Demo &of(TalonRobot *robot) {
  return *static_cast<Demo *>(robot->host);
}

// Fills every callback slot of the robot's five devices with one that prints
// the packet, counts it in the Demo at robot->host and records its values.
void listen(TalonRobot *robot);

}  // namespace demo
