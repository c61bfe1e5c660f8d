// The device registry: every device made on its port and freed, found in
// the robot record, and the one rule for a packet whose address two devices
// share (the first in RlDevice order takes it), in the library and through
// the host's read loop.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "robot_devices.h"
#include "robot_host.h"
#include "support/host_recorder.h"

namespace {

TEST(RobotDevices, CreatesEveryDeviceOnItsPortAndDestroysThemAll) {
  TalonRobot robot{};
  const RlDevicePorts ports = {{0x101, 20, 30, 40, 50}};
  ASSERT_EQ(rlCreateDevices(&robot, &ports), 0);
  EXPECT_EQ(robot.motion->devicePort, 0x101);
  EXPECT_EQ(robot.joystick->devicePort, 20);
  EXPECT_EQ(robot.sonar->devicePort, 30);
  EXPECT_EQ(robot.dio->devicePort, 40);
  EXPECT_EQ(robot.system->devicePort, 50);
  EXPECT_EQ(static_cast<void *>(rlRobotDevice(&robot, RL_DEVICE_DIO)),
            static_cast<void *>(robot.dio));
  EXPECT_EQ(rlRobotDevice(&robot, RL_DEVICE_COUNT), nullptr);
  EXPECT_EQ(rlRobotDevice(nullptr, RL_DEVICE_MOTION), nullptr);

  rlDestroyDevices(&robot);
  EXPECT_EQ(robot.motion, nullptr);
  EXPECT_EQ(robot.joystick, nullptr);
  EXPECT_EQ(robot.sonar, nullptr);
  EXPECT_EQ(robot.dio, nullptr);
  EXPECT_EQ(robot.system, nullptr);
  for (int d = 0; d < RL_DEVICE_COUNT; ++d)
    EXPECT_EQ(rlRobotDevice(&robot, static_cast<RlDevice>(d)), nullptr) << d;
  rlDestroyDevices(&robot);  // nothing left: no second free
}

TEST(RobotDevices, NoPortTableMeansTheControllerDefaults) {
  RlDevicePorts defaults;
  rlDefaultPorts(&defaults);
  // Each device's default port as its description says (the listing in
  // messages_test.cpp pins those).
  std::vector<int32_t> want;
  for (const RlDeviceInfo *d : roverlink::devices()) want.push_back(d->defaultPort);
  EXPECT_EQ(std::vector<int32_t>(std::begin(defaults.port), std::end(defaults.port)), want);
  const roverlink::DevicePorts table;
  EXPECT_EQ(std::vector<int32_t>(std::begin(table.port), std::end(table.port)), want);

  TalonRobot robot{};
  ASSERT_EQ(rlCreateDevices(&robot, nullptr), 0);
  for (int d = 0; d < RL_DEVICE_COUNT; ++d)
    EXPECT_EQ(rlRobotDevice(&robot, static_cast<RlDevice>(d))->devicePort, want[static_cast<size_t>(d)]);
  rlDestroyDevices(&robot);
}

TEST(RobotDevices, PortsTextNamesEachDeviceAndItsPort) {
  roverlink::DevicePorts ports;
  ports[RL_DEVICE_SONAR] = 300;
  EXPECT_EQ(roverlink::portsText(ports), "motion 1, joystick 2, sonar 300, dio 4, system 5");
}

// Which device takes a packet, by its address.
struct AddressCase {
  const char *what;
  RlDevicePorts ports;
  uint8_t address;
  int device;
};

TEST(RobotDevices, TheFirstDeviceInOrderTakesASharedAddress) {
  const AddressCase cases[] = {
      {"defaults, sonar", {{1, 2, 3, 4, 5}}, 3, RL_DEVICE_SONAR},
      {"no device", {{1, 2, 3, 4, 5}}, 9, -1},
      {"motion and sonar on 3", {{3, 2, 3, 4, 5}}, 3, RL_DEVICE_MOTION},
      {"sonar and system on 7", {{1, 2, 7, 4, 7}}, 7, RL_DEVICE_SONAR},
      {"all on 9", {{9, 9, 9, 9, 9}}, 9, RL_DEVICE_MOTION},
      {"low byte: 0x103 is address 3", {{1, 2, 0x103, 4, 5}}, 3, RL_DEVICE_SONAR},
      {"low byte shared with a plain 3", {{1, 0x103, 3, 4, 5}}, 3, RL_DEVICE_JOYSTICK},
  };
  for (const AddressCase &c : cases)
    EXPECT_EQ(rlDeviceAtAddress(&c.ports, c.address), c.device) << c.what;
  EXPECT_EQ(rlDeviceAtAddress(nullptr, 1), -1);
}

// Through the read loop: a packet for a shared port reaches the first
// device's callbacks and its counter, and no other device's.
TEST(RobotDevices, TheHostHandsASharedAddressToTheFirstDevice) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  roverlink::host::DevicePorts ports;
  ports[RL_DEVICE_MOTION] = 7;
  ports[RL_DEVICE_DIO] = 7;
  roverlink::host::RobotHost host(sv[0], ports);
  ASSERT_TRUE(host.ok());
  testsupport::HostRecorder rec;
  testsupport::recordMessages(host, &rec);
  struct Calls {
    int motion = 0, dio = 0;
  } calls;
  host.robot()->host = &calls;
  host.robot()->motion->onBrakeSetRpl = [](TalonRobot *r, int32_t, uint8_t, int32_t) -> int32_t {
    return ++static_cast<Calls *>(r->host)->motion;
  };
  host.robot()->dio->onRptRpl = [](TalonRobot *r, int32_t, uint8_t, int32_t) -> int32_t {
    return ++static_cast<Calls *>(r->host)->dio;
  };

  // Opcode 11 is the motion brake reply and the digital I/O report reply
  // has opcode 1; an 8-byte stamp payload decodes as either.
  PktPort *far = pktInitPort(sv[1]);
  const uint8_t stamp[8] = {0, 0, 0, 0, 0, 0, 0, 1};
  ASSERT_GT(pktWrite(far, 7, 4, 11, stamp, sizeof stamp), 0);
  ASSERT_GT(pktWrite(far, 7, 5, 1, stamp, sizeof stamp), 0);
  for (int i = 0; i < 500 && host.counts().packets < 2; ++i) host.pump(10);

  EXPECT_EQ(host.counts().packets, 2u);
  EXPECT_EQ(host.counts().perDevice[RL_DEVICE_MOTION], 2u);
  EXPECT_EQ(host.counts().perDevice[RL_DEVICE_DIO], 0u);
  EXPECT_EQ(calls.motion, 1);
  EXPECT_EQ(calls.dio, 0);
  const std::vector<std::string> want = {
      "motion brakeSetRpl tag=4 retval=0 timeStamp=1",
      "motion opcode=1 tag=5 (not decoded) payload=[00 00 00 00 00 00 00 01]",
  };
  EXPECT_EQ(rec.events, want);
  free(far);
  close(sv[1]);
}

}  // namespace
