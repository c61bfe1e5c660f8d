// Recording cost and a long recording to read back (not a Google Benchmark
// program; bench/steps/recording.sh runs it).
//
//   recording_bench [--packets=N] [--reps=R]
//       CPU and bytes per packet of RecordingWriter: text, MCAP with the raw
//       channel only, MCAP with the typed JSON channels as roverd writes them
//       (the JSON given: making it is roverd's cost, not the file's); medians
//       of R rounds of N packets. Prints bench rows.
//   recording_bench --hour=FILE [--packets=N]
//       writes FILE, an MCAP recording of N packets (default 1.4 million, an
//       hour of the simulated controller's reports at 390 a second) laid out
//       as roverd --record's: the raw frames on /controller/rx, their JSON
//       on the typed channels, the sonar ring as a scan, chunks of a second.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "mcap_writer.h"
#include "recording.h"

namespace {

using roverlink::host::RecordEntry;

std::vector<uint8_t> fromHex(const char *hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; hex[i] != '\0' && hex[i + 1] != '\0'; i += 2) {
    char b[3] = {hex[i], hex[i + 1], 0};
    out.push_back(static_cast<uint8_t>(strtoul(b, nullptr, 16)));
  }
  return out;
}

// The simulated controller's four reports, in turn, as the line carries them,
// with the JSON roverd makes of each (and the scan of the sonar ring).
struct Kind {
  const char *topic;
  std::vector<uint8_t> frame;
  std::string json;
};

std::vector<Kind> kinds() {
  return {
      {"/motion/systemRpt",
       fromHex("1b020100211900000000000000010100005dc00000013b0000000000000007991b03"),
       R"({"device":"motion","fields":{"first":24000,"fourth":7,"retval":0,"second":315,"third":0,"timeStamp":1,"value":1},"name":"systemRpt","tag":0,"time":1798259238.589582})"},
      {"/sonar/sonarRpt",
       fromHex("1b020300023800000000000000020001900102260202bc030352040" "3e805047e0605140705aa080640090"
               "6d60a076c0b08020c08980d092e0e09c40fffffc31b03"),
       R"({"device":"sonar","fields":{"readings":[{"id":0,"value":400},{"id":1,"value":550},{"id":2,"value":700},{"id":3,"value":850},{"id":4,"value":1000},{"id":5,"value":1150},{"id":6,"value":1300},{"id":7,"value":1450},{"id":8,"value":1600},{"id":9,"value":1750},{"id":10,"value":1900},{"id":11,"value":2050},{"id":12,"value":2200},{"id":13,"value":2350},{"id":14,"value":2500},{"id":15,"value":65535}],"retval":0,"timeStamp":2},"name":"sonarRpt","tag":0,"time":1798259238.589644})"},
      {"/dio/rpt", fromHex("1b0204000107000000035a01ffa51b03"),
       R"({"device":"dio","fields":{"first":90,"second":1,"third":255,"timeStamp":3},"name":"rpt","tag":0,"time":1798259238.589714})"},
      {"/dio/update", fromHex("1b020400030700000004000000041b03"),
       R"({"device":"dio","fields":{"first":0,"second":0,"third":0,"timeStamp":4},"name":"update","tag":0,"time":1798259238.589725})"},
  };
}

const char *kScan =
    R"({"end_angle":5.890486225480862,"frame_id":"base_link","intensities":[],"pose":{"orientation":{"w":1.0,"x":0.0,"y":0.0,"z":0.0},"position":{"x":0.0,"y":0.0,"z":0.25}},"ranges":[0.4,0.55,0.7000000000000001,0.85,1.0,1.1500000000000001,1.3,1.45,1.6,1.75,1.9000000000000001,2.05,2.2,2.35,2.5,0.0],"start_angle":0.0,"timestamp":{"nsec":589644032,"sec":1798259238}})";

double cpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

long fileSize(const std::string &path) {
  struct stat st{};
  return stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

enum Format { kText, kMcapRaw, kMcapTyped };

// One round: N packets written; CPU seconds, file bytes.
std::pair<double, long> round(Format format, long packets) {
  std::string path = std::string("/tmp/recording-bench-") + std::to_string(getpid()) +
                     (format == kText ? ".txt" : ".mcap");
  std::vector<Kind> ks = kinds();
  double t0 = cpuSeconds();
  {
    roverlink::host::RecordingWriter w;
    std::string error;
    if (!w.open(path, &error)) {
      fprintf(stderr, "recording_bench: %s\n", error.c_str());
      exit(1);
    }
    std::vector<uint16_t> typed;
    uint16_t scan = 0;
    if (format == kMcapTyped) {
      for (const Kind &k : ks) typed.push_back(w.addJsonChannel(k.topic, k.topic, "{\"type\":\"object\"}"));
      scan = w.addJsonChannel("/sonar/scan", "foxglove.LaserScan", "{\"type\":\"object\"}");
    }
    for (long i = 0; i < packets; ++i) {
      size_t k = static_cast<size_t>(i) % ks.size();
      w.bytes(RecordEntry::kRx, ks[k].frame.data(), ks[k].frame.size());
      if (format == kMcapTyped) {
        w.json(typed[k], ks[k].json);
        if (k == 1) w.json(scan, kScan);
      }
    }
    w.close();
  }
  double cpu = cpuSeconds() - t0;
  long size = fileSize(path);
  unlink(path.c_str());
  return {cpu, size};
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

int cost(long packets, int reps) {
  const char *names[] = {"text", "MCAP, raw channel", "MCAP, raw and typed channels"};
  double nsText = 0;
  long bytesText = 0;
  for (Format f : {kText, kMcapRaw, kMcapTyped}) {
    std::vector<double> cpu;
    long size = 0;
    for (int r = 0; r < reps; ++r) {
      auto [c, s] = round(f, packets);
      cpu.push_back(c);
      size = s;
    }
    double ns = median(cpu) / static_cast<double>(packets) * 1e9;
    double bytes = static_cast<double>(size) / static_cast<double>(packets);
    if (f == kText) {
      nsText = ns;
      bytesText = size;
    }
    printf("row\trecording, %s: CPU per packet\t%.0f ns%s\t\t\n", names[f], ns,
           f == kText ? "" : (" (" + std::to_string(ns / nsText).substr(0, 4) + "x text)").c_str());
    printf("row\trecording, %s: bytes per packet\t%.1f%s\t\t\n", names[f], bytes,
           f == kText ? "" : (" (" + std::to_string(static_cast<double>(size) / static_cast<double>(bytesText)).substr(0, 4) + "x text)").c_str());
  }
  return 0;
}

// An hour of reports at 390 a second, with synthetic times.
int hour(const std::string &path, long packets) {
  namespace mcap = roverlink::host::mcap;
  mcap::Writer w;
  mcap::WriterOptions o;
  o.library = "recording_bench";
  std::string error;
  if (!w.open(path, o, &error)) {
    fprintf(stderr, "recording_bench: %s\n", error.c_str());
    return 1;
  }
  const uint64_t start = 1798257600ull * 1000000000ull;
  w.addMetadata("recording", {{"start_time", std::to_string(start)}, {"started", "bench"}});
  uint16_t rx = w.addChannel(0, roverlink::host::kRxTopic, roverlink::host::kLineEncoding);
  w.addChannel(0, roverlink::host::kTxTopic, roverlink::host::kLineEncoding);
  std::vector<Kind> ks = kinds();
  std::vector<uint16_t> typed;
  for (const Kind &k : ks)
    typed.push_back(w.addChannel(w.addSchema(k.topic, "jsonschema", "{\"type\":\"object\"}"), k.topic, "json"));
  uint16_t scan = w.addChannel(w.addSchema("foxglove.LaserScan", "jsonschema", "{\"type\":\"object\"}"),
                               "/sonar/scan", "json");
  for (long i = 0; i < packets; ++i) {
    uint64_t t = start + static_cast<uint64_t>(i) * 1000000000ull / 390;
    size_t k = static_cast<size_t>(i) % ks.size();
    w.message(rx, t, ks[k].frame.data(), ks[k].frame.size());
    w.message(typed[k], t, ks[k].json.data(), ks[k].json.size());
    if (k == 1) w.message(scan, t, kScan, strlen(kScan));
  }
  if (!w.close()) {
    fprintf(stderr, "recording_bench: %s: a write failed\n", path.c_str());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  long packets = -1;
  int reps = 5;
  std::string hourPath;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--packets=", 0) == 0) {
      packets = atol(a.c_str() + 10);
    } else if (a.rfind("--reps=", 0) == 0) {
      reps = atoi(a.c_str() + 7);
    } else if (a.rfind("--hour=", 0) == 0) {
      hourPath = a.substr(7);
    } else {
      fprintf(stderr, "usage: recording_bench [--packets=N] [--reps=R] | --hour=FILE [--packets=N]\n");
      return a == "--help" ? 0 : 2;
    }
  }
  if (!hourPath.empty()) return hour(hourPath, packets > 0 ? packets : 1400000);
  return cost(packets > 0 ? packets : 200000, reps > 0 ? reps : 1);
}
