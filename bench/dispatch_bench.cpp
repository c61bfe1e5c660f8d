// Decode and dispatch: a mixed stream of every device's replies and reports
// through a socketpair, read with pktRead and handed to the handlePort of
// the device whose port the packet names. Side by side: the same stream read
// with pktRead alone, so the ratio is what decoding and dispatch cost on top
// of framing. Heap allocations inside the timed loop are counted.
//
// `dispatch_bench --callgrind=read|dispatch [batches]` runs a fixed number of
// batches outside the benchmark framework for bench/callgrind_dispatch.sh.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "bitport.h"
#include "drivelink.h"
#include "echoes.h"
#include "framer.h"
#include "housekeep.h"
#include "padreader.h"
#include "robot_devices.h"

// ---- allocation counter: every malloc family call of the process ----

namespace {
std::atomic<uint64_t> allocations{0};
}

extern "C" void *__libc_malloc(size_t);
extern "C" void *__libc_calloc(size_t, size_t);
extern "C" void *__libc_realloc(void *, size_t);
extern "C" void *malloc(size_t n) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(n);
}
extern "C" void *calloc(size_t n, size_t m) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_calloc(n, m);
}
extern "C" void *realloc(void *p, size_t n) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_realloc(p, n);
}

namespace {

constexpr int32_t kMotion = 1, kJoystick = 2, kSonar = 3, kDio = 4, kSystem = 6;

struct Packet {
  int address, opcode;
  std::vector<uint8_t> payload;
};

std::vector<uint8_t> &put32(std::vector<uint8_t> &b, int32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(static_cast<uint32_t>(v) >> s));
  return b;
}

// One of each reply and report of the five devices, and one packet for
// onOtherOpcode; values with a few 0x1b and 0x7c bytes among them.
std::vector<Packet> mixedPackets() {
  std::vector<uint8_t> stamp, state, dirRpl, value, bits, sonar, lcd, status, joy;
  put32(put32(stamp, -3), 0x00017c20);
  state = stamp;
  state.push_back(0x81);
  for (int32_t v : {1, -1, 0x1b1b, 123456}) put32(state, v);
  dirRpl = stamp;
  dirRpl.push_back(9);
  value = stamp;
  put32(value, 0x7c);
  put32(bits, 42);
  for (int b = 1; b <= 3; ++b) bits.push_back(static_cast<uint8_t>(b));
  sonar = stamp;
  for (int k = 0; k < 16; ++k) {
    sonar.push_back(static_cast<uint8_t>(k));
    sonar.push_back(0x01);
    sonar.push_back(0x2c);
  }
  put32(lcd, 77);
  lcd.push_back(1);
  const std::string text = "Battery 24.1V  Mode: remote";
  lcd.push_back(static_cast<uint8_t>(text.size()));
  lcd.insert(lcd.end(), text.begin(), text.end());
  put32(put32(status, 5), 6);
  status.push_back(7);
  put32(put32(put32(joy, 8), -120), 64);
  joy.push_back(1);
  return {
      {kMotion, 0, state},  {kMotion, 1, state},  {kMotion, 2, state},  {kMotion, 7, dirRpl},
      {kMotion, 10, stamp}, {kMotion, 11, stamp}, {kMotion, 12, stamp}, {kMotion, 33, state},
      {kMotion, 34, stamp}, {kMotion, 8, stamp},  {kDio, 0, stamp},     {kDio, 1, bits},
      {kDio, 2, value},     {kDio, 3, bits},      {kSonar, 0, stamp},   {kSonar, 1, sonar},
      {kSonar, 2, sonar},   {kSystem, 0, lcd},    {kSystem, 1, status}, {kJoystick, 0, joy},
      {kMotion, 33, state}, {kSonar, 2, sonar},   {kDio, 3, bits},      {kJoystick, 0, joy},
  };
}

volatile int64_t sink;
int64_t seen;

// Callbacks that keep one value each, as a host's would.
#define KEEP                                    \
  [](TalonRobot *, auto... a) -> int32_t {      \
    seen += static_cast<int64_t>(sizeof...(a)); \
    return 0;                                   \
  }

struct Rig {
  int fds[2] = {-1, -1};
  TalonRobot robot{};
  PktPort *reader = nullptr;
  std::vector<uint8_t> wire;  // one batch, encoded
  int packets = 0;
  int8_t deviceAt[256] = {};  // the RlDevice that takes each address, or -1

  Rig() {
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) abort();
    robot.pktPort = pktInitPort(fds[0]);
    reader = pktInitPort(fds[1]);
    const RlDevicePorts ports = {{kMotion, kJoystick, kSonar, kDio, kSystem}};
    if (rlCreateDevices(&robot, &ports) != 0) abort();
    TalonMotion *m = robot.motion;
    m->onGetSystemRpl = m->onGetModelRpl = m->onGetTargetRpl = KEEP;
    m->onSetDirRpl = KEEP;
    m->onSetDefaultsRpl = m->onBrakeSetRpl = m->onBrakeReleaseRpl = m->onSetSystemRptRpl = KEEP;
    m->onSystemRpt = KEEP;
    m->onOtherOpcode = KEEP;
    robot.dio->onRptRpl = KEEP;
    robot.dio->onUpdateRpl = KEEP;
    robot.dio->onRpt = robot.dio->onUpdate = KEEP;
    robot.sonar->onRptRpl = KEEP;
    robot.sonar->onUpdateRpl = KEEP;
    robot.sonar->onSonarRpt = KEEP;
    robot.system->onLcdDumpRpl = KEEP;
    robot.system->onStatusRpl = KEEP;
    robot.joystick->onStateRpl = KEEP;
    for (int a = 0; a < 256; ++a)
      deviceAt[a] = static_cast<int8_t>(rlDeviceAtAddress(&ports, static_cast<uint8_t>(a)));

    // Encode the batch once through pktWrite and keep the line bytes. Each
    // frame is taken off the line at once: many small unread writes would
    // fill the socket's send allowance.
    std::vector<Packet> batch = mixedPackets();
    for (int rep = 0; rep < 3; ++rep) {
      for (const Packet &p : batch) {
        pktWrite(robot.pktPort, p.address, rep, p.opcode, p.payload.data(),
                 static_cast<int>(p.payload.size()));
        ++packets;
        uint8_t buf[PKT_WRITE_CAP];
        ssize_t n = read(fds[1], buf, sizeof buf);
        if (n <= 0) abort();
        wire.insert(wire.end(), buf, buf + n);
      }
    }
  }
  ~Rig() {
    rlDestroyDevices(&robot);
    free(robot.pktPort);
    free(reader);
    close(fds[0]);
    close(fds[1]);
  }

  // Puts one batch on the line (outside what is measured per packet).
  void send() {
    if (write(fds[0], wire.data(), wire.size()) != static_cast<ssize_t>(wire.size())) abort();
  }
};

}  // namespace

// Every packet of the batch has a payload and no raw byte is on the line,
// so a positive pktRead result is one packet.

// Reads one batch with pktRead alone; returns the packets taken.
extern "C" __attribute__((noinline)) int benchReadBatch(Rig *rig) {
  uint8_t payload[PKT_MAX_PAYLOAD];
  uint8_t address = 0, tag = 0, opcode = 0;
  for (int got = 0; got < rig->packets;) {
    int n = pktRead(rig->reader, payload, &address, &tag, &opcode);
    if (n > 0) {
      sink = payload[0];
      ++got;
    }
  }
  return rig->packets;
}

// Reads one batch and hands every packet to its device by address.
extern "C" __attribute__((noinline)) int benchDispatchBatch(Rig *rig) {
  uint8_t payload[PKT_MAX_PAYLOAD];
  uint8_t address = 0, tag = 0, opcode = 0;
  for (int got = 0; got < rig->packets;) {
    int n = pktRead(rig->reader, payload, &address, &tag, &opcode);
    if (n > 0) {
      if (int device = rig->deviceAt[address]; device >= 0) {
        sink = rlHandlePacket(&rig->robot, static_cast<RlDevice>(device), n, payload, tag, opcode);
      }
      ++got;
    }
  }
  return rig->packets;
}

namespace {

template <int (*Batch)(Rig *)>
void run(benchmark::State &state) {
  Rig rig;
  rig.send();
  Batch(&rig);  // warm up
  uint64_t allocBefore = allocations.load();
  int64_t packets = 0;
  for (auto _ : state) {
    rig.send();
    packets += Batch(&rig);
  }
  uint64_t allocs = allocations.load() - allocBefore;
  state.SetItemsProcessed(packets);
  state.counters["allocs"] = static_cast<double>(allocs);
  state.counters["bytes_per_packet"] =
      static_cast<double>(rig.wire.size()) / static_cast<double>(rig.packets);
  if (allocs != 0) state.SkipWithError("heap allocation in the steady state");
}

void BM_ReadOnly(benchmark::State &state) {
  run<benchReadBatch>(state);
}
void BM_ReadAndDispatch(benchmark::State &state) {
  run<benchDispatchBatch>(state);
}
BENCHMARK(BM_ReadOnly)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_ReadAndDispatch)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char **argv) {
  if (argc >= 2 && strncmp(argv[1], "--callgrind=", 12) == 0) {
    bool dispatch = strcmp(argv[1] + 12, "dispatch") == 0;
    int batches = argc >= 3 ? atoi(argv[2]) : 200;
    Rig rig;
    int64_t packets = 0;
    uint64_t allocBefore = allocations.load();
    for (int i = 0; i < batches; ++i) {
      rig.send();
      packets += dispatch ? benchDispatchBatch(&rig) : benchReadBatch(&rig);
    }
    printf("packets=%lld allocations=%llu\n", static_cast<long long>(packets),
           static_cast<unsigned long long>(allocations.load() - allocBefore));
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
