// Callbacks for every slot of the five device objects that write what they
// were given as one line of text each, e.g.
//   "motion.setDir 0 7 1 2"   (callback, then its arguments after the robot)
// Readings print as "[byte:value ...]", payloads as "[hex bytes]", the LCD
// text as its count characters.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "device.h"

namespace testsupport {

struct HostRecorder {
  std::vector<std::string> events;
  uint64_t calls = 0;  // every callback call, also after events was cleared
  bool keep = true;    // false: count only
};

// Points robot->host at rec and fills every callback slot of the robot's
// five devices.
void recordAllCallbacks(TalonRobot *robot, HostRecorder *rec);

}  // namespace testsupport
