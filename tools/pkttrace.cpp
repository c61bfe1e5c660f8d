// pkttrace: prints a captured controller byte stream one event a line, in
// the order the frames were on the wire.
//
//   pkttrace [PORTS] [FILE | -]                  a capture file, or standard input
//                                                (or a line recording of roverd --record,
//                                                MCAP or text)
//   pkttrace [PORTS] --line PATH [--baud N] [--seconds S]
//   PORTS: --motion N --joystick N --sonar N --dio N --system N
//
// The stream is framed by the library's own pktReadEvent; each packet for a
// device whose port number was given is decoded through the message
// description, so what is printed is what a host would receive. The link's
// counters are printed at the end.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <string>

#include "cli.h"
#include "framer.h"
#include "messages.h"
#include "pkttrace_recording.h"
#include "robot_host.h"

namespace {

volatile sig_atomic_t stopRequested = 0;

void onStopSignal(int) {
  stopRequested = 1;
}

using Clock = std::chrono::steady_clock;

// Which device, if any, each address (a port's low byte) belongs to.
struct Decoders {
  std::array<int, 256> device;
  Decoders() { device.fill(-1); }
};

const char *refusalText(PktRefusal r) {
  switch (r) {
    case PKT_REFUSED_SHORT:
      return "fewer than 5 bytes";
    case PKT_REFUSED_CHECKSUM:
      return "checksum";
    case PKT_REFUSED_LENGTH:
      return "length does not match";
    case PKT_REFUSED_OVERSIZE:
      return "more than 300 bytes";
    case PKT_REFUSED_NONE:
      break;
  }
  return "unknown reason";
}

std::string packetLine(const Decoders &d, const PktEvent &ev, const uint8_t *payload) {
  char head[96];
  snprintf(head, sizeof head, "packet address=%u tag=%u opcode=%u length=%d payload=[", ev.address,
           ev.tag, ev.opcode, ev.length);
  std::string line = head;
  for (int i = 0; i < ev.length; ++i) {
    snprintf(head, sizeof head, i ? " %02X" : "%02X", payload[i]);
    line += head;
  }
  line += ']';
  int dev = d.device[ev.address];
  if (dev < 0) return line;
  RlMessage msg;
  if (rlDecode(static_cast<RlDevice>(dev), ev.opcode, ev.tag, payload, ev.length, &msg)) {
    line += ' ' + roverlink::format(msg);
  } else {
    line += std::string(" ") + rlDeviceInfo(static_cast<RlDevice>(dev))->name + " (not decoded)";
  }
  return line;
}

std::string linePrefix;  // a recording's time and direction, before each line

void emit(const std::string &line, bool live) {
  fwrite(linePrefix.data(), 1, linePrefix.size(), stdout);
  fwrite(line.data(), 1, line.size(), stdout);
  fputc('\n', stdout);
  if (live) fflush(stdout);
}

// Prints every event the input holds now.
void drain(PktPort *port, const Decoders &d, bool live) {
  for (;;) {
    uint8_t payload[PKT_MAX_PAYLOAD];
    PktEvent ev{};
    switch (pktReadEvent(port, payload, &ev)) {
      case PKT_EVENT_PACKET:
        emit(packetLine(d, ev, payload), live);
        break;
      case PKT_EVENT_RAW: {
        char text[32];
        unsigned b = payload[0];
        if (b >= 0x20 && b < 0x7f) {
          snprintf(text, sizeof text, "raw byte=0x%02X '%c'", b, b);
        } else {
          snprintf(text, sizeof text, "raw byte=0x%02X", b);
        }
        emit(text, live);
        break;
      }
      case PKT_EVENT_REFUSED:
        emit(std::string("refused ") + refusalText(ev.refusal), live);
        break;
      default:
        return;
    }
  }
}

void emitCounters(const PktStats &s) {
  auto u = [](uint64_t v) { return static_cast<unsigned long long>(v); };
  printf(
      "counters bytesRead=%llu packetsAccepted=%llu rawBytes=%llu refusedShort=%llu "
      "refusedChecksum=%llu refusedLength=%llu refusedOversize=%llu markersIgnored=%llu "
      "readErrors=%llu\n",
      u(s.bytesRead), u(s.packetsAccepted), u(s.rawBytes), u(s.refusedShort), u(s.refusedChecksum),
      u(s.refusedLength), u(s.refusedOversize), u(s.markersIgnored), u(s.readErrors));
}

// A line recording (roverd --record): every record through the printers,
// its lines opened by its time and direction; the host's requests (tx) are
// shown as packets, not decoded as replies.
int traceRecordingFile(const std::string &file, const Decoders &decoders) {
  int rx[2], tx[2];
  if (pipe2(rx, O_CLOEXEC | O_NONBLOCK) != 0 || pipe2(tx, O_CLOEXEC | O_NONBLOCK) != 0) {
    perror("pkttrace: pipe");
    return 1;
  }
  PktPort *rxPort = pktInitPort(rx[0]);
  PktPort *txPort = pktInitPort(tx[0]);
  int status = 1;
  std::string error;
  if (rxPort != nullptr && txPort != nullptr) {
    Decoders none;
    status = pkttrace::traceRecording(
        file, rx[1], tx[1], &linePrefix, [&] { drain(rxPort, decoders, false); },
        [&] { drain(txPort, none, false); }, [](const std::string &l) { emit(l, false); }, &error);
    if (status != 0) fprintf(stderr, "pkttrace: %s\n", error.c_str());
    PktStats stats;
    pktGetStats(rxPort, &stats);
    emitCounters(stats);
  }
  free(rxPort);
  free(txPort);
  for (int fd : {rx[0], rx[1], tx[0], tx[1]}) close(fd);
  return status;
}

}  // namespace

int main(int argc, char **argv) {
  std::string file;
  std::string line;
  int baud = 115200;
  double seconds = 0;  // 0: until a signal or the end of the input
  std::array<int32_t, RL_DEVICE_COUNT> ports;
  ports.fill(-1);

  CLI::App app(
      "Prints a controller byte stream one event a line, in wire order: each packet\n"
      "(decoded by name for the devices whose port numbers are given), each refused\n"
      "frame with its reason, each raw byte between frames; then the link's counters.\n"
      "Reads a capture FILE, a line recording of roverd --record (MCAP or text,\n"
      "each record with its time), standard input (no FILE, or -), or a serial line.",
      "pkttrace");
  app.footer(cli::exitStatuses(
      "1 the capture or the line could not be opened or read, or the line was lost, "));
  for (const RlDeviceInfo *dev : roverlink::devices()) {
    app.add_option(std::string("--") + dev->name, ports[static_cast<size_t>(dev->device)],
                   std::string("decode packets for address N as the ") + dev->name + " device")
        ->type_name("N")
        ->check(cli::wholeNumber(0, 0x7fffffff));
  }
  CLI::Option *fileOpt =
      app.add_option("FILE", file, "capture to read (-: standard input)")->type_name("FILE");
  CLI::Option *lineOpt =
      app.add_option("--line", line, "serial line to listen on")->type_name("PATH");
  app.add_option("--baud", baud, "speed of --line")
      ->type_name("N")
      ->check(cli::wholeNumber(1, 4000000))
      ->capture_default_str();
  app.add_option("--seconds", seconds, "stop listening after S seconds (0: at Ctrl-C or hang-up)")
      ->type_name("S")
      ->check(cli::decimal(0, 86400));
  fileOpt->excludes(lineOpt);
  if (int status = cli::parse(app, argc, argv); status >= 0) return status;

  Decoders decoders;
  for (int dev = 0; dev < RL_DEVICE_COUNT; ++dev) {
    int32_t port = ports[static_cast<size_t>(dev)];
    if (port < 0) continue;
    auto low = static_cast<uint8_t>(port);
    if (int other = decoders.device[low]; other >= 0) {
      fprintf(stderr,
              "pkttrace: --%s and --%s: two devices given the same address %u\n"
              "Run 'pkttrace --help' for the options.\n",
              rlDeviceInfo(static_cast<RlDevice>(other))->name,
              rlDeviceInfo(static_cast<RlDevice>(dev))->name, low);
      return cli::kUsageStatus;
    }
    decoders.device[low] = dev;
  }

  int fd = STDIN_FILENO;
  bool live = !line.empty();
  std::string source = "standard input";
  if (live) {
    std::string error;
    fd = roverlink::host::openControllerLine(line, baud, &error);
    if (fd < 0) {
      fprintf(stderr, "pkttrace: %s\n", error.c_str());
      return 1;
    }
    source = line;
  } else if (!file.empty() && file != "-") {
    fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (fd >= 0 && fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
      close(fd);
      fd = -1;
      errno = EISDIR;
    }
    if (fd < 0) {
      fprintf(stderr, "pkttrace: cannot read %s: %s\n", file.c_str(), strerror(errno));
      return 1;
    }
    source = file;
    if (pkttrace::isRecording(file)) {
      close(fd);
      return traceRecordingFile(file, decoders);
    }
  }

  struct sigaction sa {};
  sa.sa_handler = onStopSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);

  PktPort *port = pktInitPort(fd);
  if (port == nullptr) {
    fprintf(stderr, "pkttrace: out of memory\n");
    return 1;
  }
  if (live) fprintf(stderr, "pkttrace: listening on %s at %d baud\n", line.c_str(), baud);

  auto deadline = seconds > 0 ? Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                   std::chrono::duration<double>(seconds))
                              : Clock::time_point::max();
  int status = 0;
  while (!stopRequested) {
    int timeoutMs = 200;
    if (seconds > 0) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) break;
      if (left < timeoutMs) timeoutMs = static_cast<int>(left);
    }
    struct pollfd p = {fd, POLLIN, 0};
    int n = poll(&p, 1, timeoutMs);
    if (n <= 0) continue;
    PktStats before;
    pktGetStats(port, &before);
    drain(port, decoders, live);
    int err = 0;
    PktLineState state = pktLineState(port, &err);
    PktStats after;
    pktGetStats(port, &after);
    bool stuck = (p.revents & (POLLHUP | POLLERR | POLLNVAL)) && after.bytesRead == before.bytesRead;
    if (state == PKT_LINE_OK && !stuck) continue;
    // The input is over. The end of a capture or a pipe is its normal end;
    // anything else is said, and the status tells it.
    if (state == PKT_LINE_HUNGUP && !live) break;
    fflush(stdout);
    if (live) {
      std::string why = state == PKT_LINE_ERROR ? strerror(err) : "hung up";
      fprintf(stderr, "pkttrace: %s: line lost: %s\n", source.c_str(), why.c_str());
    } else {
      fprintf(stderr, "pkttrace: cannot read %s: %s\n", source.c_str(),
              err != 0 ? strerror(err) : "read failed");
    }
    status = 1;
    break;
  }

  PktStats stats;
  pktGetStats(port, &stats);
  emitCounters(stats);
  free(port);
  if (fd != STDIN_FILENO) close(fd);
  return status;
}
