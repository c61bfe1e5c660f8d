// The message description's cost per packet, side by side with the device
// clients' own decoding: one of each reply and report of every device, in
// memory (no line), handed to its device's handlePort (rlHandlePacket) with
// callbacks that keep their arguments (the floor), decoded with rlDecode,
// and decoded and formatted into one line of text with rlFormatMessage (what
// a printer or a log does for every packet). bench/steps/describe.sh turns
// the medians into ratios.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "bitport.h"
#include "drivelink.h"
#include "echoes.h"
#include "housekeep.h"
#include "messages.h"
#include "padreader.h"
#include "robot_devices.h"

namespace {

struct Packet {
  RlDevice device;
  uint8_t opcode;
  std::vector<uint8_t> payload;
};

void put32(std::vector<uint8_t> &b, int32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(static_cast<uint32_t>(v) >> s));
}

// Every message of the description once, with payloads of the layout's size
// (sixteen readings, a 27-character LCD text).
std::vector<Packet> everyMessage() {
  std::vector<Packet> packets;
  for (int d = 0; d < RL_DEVICE_COUNT; ++d) {
    const RlDeviceInfo *info = rlDeviceInfo(static_cast<RlDevice>(d));
    for (int m = 0; m < info->messageCount; ++m) {
      const RlMessageInfo &msg = info->messages[m];
      std::vector<uint8_t> p;
      for (int f = 0; f < msg.fieldCount; ++f) {
        switch (msg.fields[f].type) {
          case RL_FIELD_U8:
            p.push_back(static_cast<uint8_t>(0x40 + f));
            break;
          case RL_FIELD_U16:
            p.push_back(0x01);
            p.push_back(0x2c);
            break;
          case RL_FIELD_I32:
            put32(p, -1000 * f - 7);
            break;
          case RL_FIELD_READINGS:
            for (int k = 0; k < 16; ++k) {
              p.push_back(static_cast<uint8_t>(k));
              p.push_back(0x01);
              p.push_back(static_cast<uint8_t>(0x2c + k));
            }
            break;
          case RL_FIELD_TEXT: {
            const std::string text = "Battery 24.1V  Mode: remote";
            p.push_back(static_cast<uint8_t>(text.size()));
            p.insert(p.end(), text.begin(), text.end());
            break;
          }
        }
      }
      packets.push_back({static_cast<RlDevice>(d), msg.opcode, p});
    }
  }
  return packets;
}

int64_t seen;
#define KEEP                                    \
  [](TalonRobot *, auto... a) -> int32_t {      \
    seen += static_cast<int64_t>(sizeof...(a)); \
    return 0;                                   \
  }

struct Devices {
  TalonRobot robot{};
  Devices() {
    if (rlCreateDevices(&robot, nullptr) != 0) abort();  // on the default ports
    TalonMotion *m = robot.motion;
    m->onGetSystemRpl = m->onGetModelRpl = m->onGetTargetRpl = KEEP;
    m->onSetDirRpl = KEEP;
    m->onSetDefaultsRpl = m->onBrakeSetRpl = m->onBrakeReleaseRpl = m->onSetSystemRptRpl = KEEP;
    m->onSystemRpt = KEEP;
    robot.joystick->onStateRpl = KEEP;
    TalonSonar *s = robot.sonar;
    s->onUpdateRpl = KEEP;
    s->onRptRpl = KEEP;
    s->onSonarRpt = KEEP;
    TalonDio *d = robot.dio;
    d->onUpdateRpl = KEEP;
    d->onRptRpl = KEEP;
    d->onUpdate = d->onRpt = KEEP;
    robot.system->onLcdDumpRpl = KEEP;
    robot.system->onStatusRpl = KEEP;
  }
  ~Devices() { rlDestroyDevices(&robot); }
};

// The digital I/O set reply writes a debug line on every decode: it is left
// out of the stream, so that the figures are of decoding, not of stderr.
std::vector<Packet> quietPackets() {
  std::vector<Packet> all = everyMessage(), quiet;
  for (Packet &p : all) {
    if (!(p.device == RL_DEVICE_DIO && p.opcode == 4)) quiet.push_back(std::move(p));
  }
  return quiet;
}

void BM_HandlePort(benchmark::State &state) {
  Devices devices;
  const std::vector<Packet> packets = quietPackets();
  for (auto _ : state) {
    for (const Packet &p : packets) {
      int32_t r = rlHandlePacket(&devices.robot, p.device, static_cast<int32_t>(p.payload.size()),
                                 p.payload.data(), 1, p.opcode);
      benchmark::DoNotOptimize(r);
    }
  }
  benchmark::DoNotOptimize(seen);
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(packets.size()));
}

void BM_Decode(benchmark::State &state) {
  const std::vector<Packet> packets = quietPackets();
  RlMessage msg;
  for (auto _ : state) {
    for (const Packet &p : packets) {
      int r = rlDecode(p.device, p.opcode, 1, p.payload.data(),
                       static_cast<int32_t>(p.payload.size()), &msg);
      benchmark::DoNotOptimize(r);
      benchmark::DoNotOptimize(msg);
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(packets.size()));
}

void BM_DecodeAndFormat(benchmark::State &state) {
  const std::vector<Packet> packets = quietPackets();
  RlMessage msg;
  char line[1024];
  for (auto _ : state) {
    for (const Packet &p : packets) {
      rlDecode(p.device, p.opcode, 1, p.payload.data(), static_cast<int32_t>(p.payload.size()),
               &msg);
      int n = rlFormatMessage(&msg, line, sizeof line);
      benchmark::DoNotOptimize(n);
      benchmark::DoNotOptimize(line);
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(packets.size()));
}

BENCHMARK(BM_HandlePort);
BENCHMARK(BM_Decode);
BENCHMARK(BM_DecodeAndFormat);

}  // namespace

BENCHMARK_MAIN();
