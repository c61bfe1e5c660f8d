/* The registry of the five devices: which TalonRobot field holds each, how
 * a host makes them all on a table of ports, frees them, finds them, and
 * which one takes a packet by its address. A host walks these in place of
 * naming the devices one by one.
 *
 * Two devices given one port (ports are compared by their low byte, the
 * packet's address): a packet for that address goes to the first of them
 * in RlDevice order, and the others get none. Every function here and every
 * program on this library follows that one rule. */
#ifndef ROVERLINK_ROBOT_DEVICES_H
#define ROVERLINK_ROBOT_DEVICES_H

#include <stdint.h>

#include "device.h"
#include "messages.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A controller port number for each device, in RlDevice order. */
typedef struct RlDevicePorts {
  int32_t port[RL_DEVICE_COUNT];
} RlDevicePorts;

/* Sets every device's port to the controller's default. */
void rlDefaultPorts(RlDevicePorts *ports);

/* Makes every device object of robot on its port in ports (NULL: the
 * defaults), with every callback null. Returns 0, or -1 when memory ran out
 * (every device made is then freed and its field cleared). Fields already
 * set are overwritten, not freed. */
int rlCreateDevices(TalonRobot *robot, const RlDevicePorts *ports);

/* Frees every device object robot holds and clears its field; the packet
 * port and the host's word are left alone. */
void rlDestroyDevices(TalonRobot *robot);

/* robot's object of device, NULL when its field is unset or device is out
 * of range. Every device record starts with its devicePort. */
TalonDevice *rlRobotDevice(const TalonRobot *robot, RlDevice device);

/* The device that takes a packet for address under ports (the first in
 * RlDevice order whose port's low byte is address), or -1 when none does. */
int rlDeviceAtAddress(const RlDevicePorts *ports, uint8_t address);

/* Hands one received packet to device's handlePort, which must be set.
 * Returns what handlePort returns, or 0 when device is out of range or
 * robot has no such device. */
int32_t rlHandlePacket(TalonRobot *robot, RlDevice device, int32_t length, const uint8_t *payload,
                       uint8_t tag, uint8_t opcode);

#ifdef __cplusplus
}

#include <string>

namespace roverlink {

/* A port table that starts at the controller's defaults, indexed by device. */
struct DevicePorts : RlDevicePorts {
  DevicePorts() { rlDefaultPorts(this); }
  int32_t &operator[](RlDevice device) { return port[device]; }
  int32_t operator[](RlDevice device) const { return port[device]; }
  bool operator==(const DevicePorts &other) const {
    for (int d = 0; d < RL_DEVICE_COUNT; ++d)
      if (port[d] != other.port[d]) return false;
    return true;
  }
};

/* "motion 1, joystick 2, sonar 3, dio 4, system 5": each device's name and
 * port, in RlDevice order. */
inline std::string portsText(const DevicePorts &ports) {
  std::string text;
  for (int d = 0; d < RL_DEVICE_COUNT; ++d) {
    if (d > 0) text += ", ";
    text += rlDeviceInfo(static_cast<RlDevice>(d))->name;
    text += ' ';
    text += std::to_string(ports.port[d]);
  }
  return text;
}

}  // namespace roverlink
#endif

#endif
