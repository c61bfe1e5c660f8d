// The registry: the five devices' rows in RlDevice order, and what a host
// does over all of them.
#include "robot_devices.h"

#include "internal/device_table.h"

namespace roverlink::internal {
namespace {

// In RlDevice order.
const DeviceTables *const kDevices[RL_DEVICE_COUNT] = {
    &motionTables, &joystickTables, &sonarTables, &dioTables, &systemTables,
};

}  // namespace

// An RlDevice can be cast from any int, so both ends of the range are checked before indexing.
// rlRobotDevice turns the null into its own null result.
const DeviceTables *tablesOf(RlDevice device) {
  int i = static_cast<int>(device);
  return i >= 0 && i < RL_DEVICE_COUNT ? kDevices[i] : nullptr;
}

}  // namespace roverlink::internal

using namespace roverlink::internal;

extern "C" {

void rlDefaultPorts(RlDevicePorts *ports) {
  if (ports == nullptr) return;
  for (int d = 0; d < RL_DEVICE_COUNT; ++d) ports->port[d] = kDevices[d]->info.defaultPort;
}

int rlCreateDevices(TalonRobot *robot, const RlDevicePorts *ports) {
  if (robot == nullptr) return -1;
  RlDevicePorts defaults;
  if (ports == nullptr) {
    rlDefaultPorts(&defaults);
    // defaults lives until the function returns, so ports may point at it through the whole loop.
    ports = &defaults;
  }
  for (int d = 0; d < RL_DEVICE_COUNT; ++d) {
    if (!kDevices[d]->ops.create(robot, ports->port[d])) {
      // The loop stops short of d, the device whose create failed: a failure at d = 2 destroys 0
      // and 1.
      for (int made = 0; made < d; ++made) kDevices[made]->ops.destroy(robot);
      return -1;
    }
  }
  return 0;
}

void rlDestroyDevices(TalonRobot *robot) {
  if (robot == nullptr) return;
  for (const DeviceTables *tables : kDevices) tables->ops.destroy(robot);
}

TalonDevice *rlRobotDevice(const TalonRobot *robot, RlDevice device) {
  const DeviceTables *tables = tablesOf(device);
  if (robot == nullptr || tables == nullptr) return nullptr;
  // find only reads the field; the record is not changed.
  return tables->ops.find(const_cast<TalonRobot *>(robot));
}

int rlDeviceAtAddress(const RlDevicePorts *ports, uint8_t address) {
  if (ports == nullptr) return -1;
  for (int d = 0; d < RL_DEVICE_COUNT; ++d) {
    // The port is cut to its low byte first, so port 258 (0x102) matches address 2 and port -1
    // matches address 255.
    if (static_cast<uint8_t>(ports->port[d] & 0xff) == address) return d;
  }
  return -1;
}

int32_t rlHandlePacket(TalonRobot *robot, RlDevice device, int32_t length, const uint8_t *payload,
                       uint8_t tag, uint8_t opcode) {
  // This one test covers a null robot, a device out of range and an unset field, so the tablesOf
  // result below can be used without a check.
  if (rlRobotDevice(robot, device) == nullptr) return 0;
  return tablesOf(device)->ops.handle(robot, length, payload, tag, opcode);
}

}  // extern "C"
