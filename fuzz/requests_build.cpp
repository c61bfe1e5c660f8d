// Every request of the five device clients, called through its operation
// slot with field values, tag and device port from the input: the frame on
// the line must carry the port's low byte, the tag, the request's opcode
// and exactly the payload that the message description encodes for the same
// named values; the request returns its payload length; the same request
// sent by name puts the same bytes on the line; a value that does not fit
// its field is refused by name with nothing sent.
//
// Input: byte 0 picks the request, byte 1 is the tag, bytes 2-5 the device
// port (big-endian), then eight bytes a field (missing ones read as 0),
// folded into the field's range.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "bitport.h"
#include "drivelink.h"
#include "echoes.h"
#include "framer.h"
#include "housekeep.h"
#include "messages.h"
#include "padreader.h"
#include "robot_devices.h"
#include "support/reference_receiver.h"

namespace {

void check(bool ok) {
  if (!ok) abort();
}

using V = const int64_t *;
uint8_t u8(int64_t v) {
  return static_cast<uint8_t>(v);
}
int32_t i32(int64_t v) {
  return static_cast<int32_t>(v);
}

// The requests in the order of the devices' operation slots, each called
// with the values of its fields in payload order.
struct Call {
  RlDevice device;
  const char *name;
  int32_t (*send)(TalonRobot *r, uint8_t tag, V v);
};
const Call kCalls[] = {
    {RL_DEVICE_MOTION, "getSystemReq", [](TalonRobot *r, uint8_t t, V v) { return r->motion->getSystemReq(r, t, u8(v[0])); }},
    {RL_DEVICE_MOTION, "getModelReq", [](TalonRobot *r, uint8_t t, V v) { return r->motion->getModelReq(r, t, u8(v[0])); }},
    {RL_DEVICE_MOTION, "getTargetReq", [](TalonRobot *r, uint8_t t, V v) { return r->motion->getTargetReq(r, t, u8(v[0])); }},
    {RL_DEVICE_MOTION, "setDirReq",
     [](TalonRobot *r, uint8_t t, V v) {
       return r->motion->setDirReq(r, t, u8(v[0]), i32(v[1]), i32(v[2]), i32(v[3]), u8(v[4]));
     }},
    {RL_DEVICE_MOTION, "setPosReq",
     [](TalonRobot *r, uint8_t t, V v) {
       return r->motion->setPosReq(r, t, u8(v[0]), i32(v[1]), i32(v[2]), i32(v[3]), i32(v[4]));
     }},
    {RL_DEVICE_MOTION, "setDefaultsReq", [](TalonRobot *r, uint8_t t, V) { return r->motion->setDefaultsReq(r, t); }},
    {RL_DEVICE_MOTION, "brakeSetReq", [](TalonRobot *r, uint8_t t, V) { return r->motion->brakeSetReq(r, t); }},
    {RL_DEVICE_MOTION, "brakeReleaseReq", [](TalonRobot *r, uint8_t t, V) { return r->motion->brakeReleaseReq(r, t); }},
    {RL_DEVICE_MOTION, "setSystemRptReq",
     [](TalonRobot *r, uint8_t t, V v) { return r->motion->setSystemRptReq(r, t, i32(v[0]), i32(v[1])); }},
    {RL_DEVICE_DIO, "updateReq", [](TalonRobot *r, uint8_t t, V v) { return r->dio->updateReq(r, t, i32(v[0])); }},
    {RL_DEVICE_DIO, "rptReq", [](TalonRobot *r, uint8_t t, V v) { return r->dio->rptReq(r, t, i32(v[0])); }},
    {RL_DEVICE_DIO, "setReq",
     [](TalonRobot *r, uint8_t t, V v) { return r->dio->setReq(r, t, u8(v[0]), u8(v[1]), u8(v[2]), u8(v[3])); }},
    {RL_DEVICE_SONAR, "updateReq", [](TalonRobot *r, uint8_t t, V v) { return r->sonar->updateReq(r, t, i32(v[0])); }},
    {RL_DEVICE_SONAR, "rptReq",
     [](TalonRobot *r, uint8_t t, V v) {
       return r->sonar->rptReq(r, t, i32(v[0]), i32(v[1]), i32(v[2]), u8(v[3]));
     }},
    {RL_DEVICE_SYSTEM, "lcdDumpReq", [](TalonRobot *r, uint8_t t, V) { return r->system->lcdDumpReq(r, t); }},
    {RL_DEVICE_SYSTEM, "statusReq", [](TalonRobot *r, uint8_t t, V) { return r->system->statusReq(r, t); }},
    {RL_DEVICE_JOYSTICK, "stateReq", [](TalonRobot *r, uint8_t t, V) { return r->joystick->stateReq(r, t); }},
};
constexpr int kCallCount = sizeof kCalls / sizeof kCalls[0];

// A value of the field's range, from eight input bytes.
int64_t fold(const RlField &f, uint64_t raw) {
  switch (f.type) {
    case RL_FIELD_U8: return static_cast<int64_t>(raw % 256);
    case RL_FIELD_U16: return static_cast<int64_t>(raw % 65536);
    default: return static_cast<int32_t>(static_cast<uint32_t>(raw));
  }
}

// Everything the far end of fd has now.
std::vector<uint8_t> drain(int fd) {
  std::vector<uint8_t> out;
  uint8_t buf[4096];
  for (;;) {
    ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n <= 0) return out;
    out.insert(out.end(), buf, buf + n);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 6) return 0;
  const Call &call = kCalls[data[0] % kCallCount];
  const uint8_t tag = data[1];
  const int32_t port = static_cast<int32_t>((uint32_t{data[2]} << 24) | (uint32_t{data[3]} << 16) |
                                            (uint32_t{data[4]} << 8) | data[5]);
  const RlMessageInfo *info = rlFindRequest(call.device, call.name);
  check(info != nullptr && info->kind == RL_KIND_REQUEST && info->fieldCount <= RL_MAX_FIELDS);

  int64_t values[RL_MAX_FIELDS] = {};
  RlNamedValue named[RL_MAX_FIELDS];
  size_t at = 6;
  for (int i = 0; i < info->fieldCount; ++i) {
    uint64_t raw = 0;
    for (int k = 0; k < 8; ++k) raw = (raw << 8) | (at < size ? data[at++] : 0);
    values[i] = fold(info->fields[i], raw);
    named[i] = {info->fields[i].name, values[i]};
  }

  int sv[2];
  check(socketpair(AF_UNIX, SOCK_STREAM, 0, sv) == 0);
  TalonRobot robot{};
  robot.pktPort = pktInitPort(sv[0]);
  // Every device on the one port the request is addressed to.
  RlDevicePorts ports;
  for (int32_t &p : ports.port) p = port;
  check(robot.pktPort != nullptr && rlCreateDevices(&robot, &ports) == 0);

  uint8_t want[PKT_MAX_PAYLOAD];
  char err[256];
  int length = rlEncodeRequest(info, named, info->fieldCount, want, err, sizeof err);
  check(length >= 0 && length <= PKT_MAX_PAYLOAD);

  // Through the operation slot.
  check(call.send(&robot, tag, values) == length);
  std::vector<uint8_t> wire = drain(sv[1]);
  testsupport::ReferenceReceiver ref(wire.data(), wire.size());
  std::vector<testsupport::RefEvent> events = ref.all();
  check(events.size() == 1 && events[0].kind == PKT_EVENT_PACKET);
  check(events[0].address == static_cast<uint8_t>(port));
  check(events[0].tag == tag && events[0].opcode == info->opcode);
  check(events[0].payload == std::vector<uint8_t>(want, want + length));

  // By name: the same bytes.
  check(rlSendRequest(&robot, info, tag, named, info->fieldCount, err, sizeof err) == length);
  check(drain(sv[1]) == wire);

  // A value one past its field's range is refused by name; nothing is sent.
  for (int i = 0; i < info->fieldCount; ++i) {
    const RlField &f = info->fields[i];
    RlNamedValue bad[RL_MAX_FIELDS];
    memcpy(bad, named, sizeof bad);
    bad[i].value = f.type == RL_FIELD_U8    ? (values[i] & 1 ? 256 : -1)
                   : f.type == RL_FIELD_U16 ? (values[i] & 1 ? 65536 : -1)
                                            : (values[i] & 1 ? INT64_C(2147483648) : INT64_C(-2147483649));
    err[0] = 0;
    check(rlSendRequest(&robot, info, tag, bad, info->fieldCount, err, sizeof err) == -1);
    check(strstr(err, f.name) != nullptr);
    check(drain(sv[1]).empty());
  }

  rlDestroyDevices(&robot);
  free(robot.pktPort);
  close(sv[0]);
  close(sv[1]);
  return 0;
}
