// The host's own recording of its line: every packet it takes (re-framed),
// raw byte, refused frame, request sent and line loss lands in the
// recording, in line order, as the bytes crossed the line, in both formats.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "messages.h"
#include "recording.h"
#include "robot_host.h"
#include "support/capture.h"
#include "support/wire_frame.h"

namespace {

using roverlink::host::RecordEntry;

// Feeds a host, over a socket pair, one good frame, a stray byte, a frame with a spoiled checksum
// and a frame from an unassigned address, then has it send a request and hangs up. The finished
// recording is read back, each entry is turned into a short text by textOf(), and the list is
// compared with the expected one. The whole exchange runs once per recording format, with the same
// expected list for both.
std::string hexOf(const std::vector<uint8_t> &b) {
  return testsupport::hexBytes(std::string(b.begin(), b.end()));
}

std::string textOf(const RecordEntry &e) {
  switch (e.kind) {
    case RecordEntry::kRx:
      return "rx " + hexOf(e.bytes);
    case RecordEntry::kTx:
      return "tx " + hexOf(e.bytes);
    case RecordEntry::kNote:
      return "note " + e.note;
  }
  return "?";
}

// A short write fails as well as an error. ASSERT_EQ needs a void function and returns only from
// this helper, so the caller goes on after a failure.
void writeAll(int fd, const std::vector<uint8_t> &bytes) {
  ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

std::vector<uint8_t> frame(uint8_t address, uint8_t tag, uint8_t opcode,
                           const std::vector<uint8_t> &payload, uint8_t sumFix = 0) {
  return testsupport::wireFrame(address, tag, opcode, payload.data(), payload.size(), sumFix);
}

TEST(HostLineRecording, RecordsWhatCrossedTheLineInOrderInBothFormats) {
  // Motion on port 0x1b, so that its header bytes need escaping.
  roverlink::host::DevicePorts ports;
  ports[RL_DEVICE_MOTION] = 0x1b;
  const RlMessageInfo *getModel = rlFindRequest(RL_DEVICE_MOTION, "getModelReq");
  ASSERT_NE(getModel, nullptr);

  const std::vector<uint8_t> reply = frame(0x1b, 0x7c, 0x07, {0, 0, 0, 0, 0, 0, 0, 3, 0x1b});
  // The sumFix of 0x01 makes the checksum wrong, so this frame shows up below as a note and not as
  // an rx entry with its bytes.
  const std::vector<uint8_t> badSum = frame(0x1b, 1, 0x07, {0, 0, 0, 0}, 0x01);
  const std::vector<uint8_t> stranger = frame(99, 2, 3, {0x7c});
  const std::vector<uint8_t> request = frame(0x1b, 0x1b, getModel->opcode, {0x7c});
  const std::vector<std::string> want = {
      "rx " + hexOf(reply),
      "rx 41",
      "note refused frame: checksum",
      "rx " + hexOf(stranger),
      "tx " + hexOf(request),
      "note controller line lost: hung up (end of file)",
  };

  for (const char *suffix : {"", ".mcap"}) {
    SCOPED_TRACE(*suffix ? "MCAP" : "text");
    std::string pattern = std::string("/tmp/host-line-recording-XXXXXX") + suffix;
    std::vector<char> path(pattern.begin(), pattern.end());
    path.push_back('\0');
    // mkstemps fills in the X's in place, so it needs a writable, terminated buffer and the length
    // of what follows them: 0 for the first pass, 5 for ".mcap".
    int tmp = mkstemps(path.data(), static_cast<int>(strlen(suffix)));
    ASSERT_GE(tmp, 0);
    close(tmp);

    int sv[2];
    // Non-blocking ends let the read further down fail instead of hanging if the host sent
    // nothing.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv), 0);
    {
      // Declared before the host, so that a failed assertion destroys the host first and never
      // leaves it holding a dead writer.
      roverlink::host::RecordingWriter w;
      std::string error;
      ASSERT_TRUE(w.open(path.data(), &error)) << error;
      roverlink::host::RobotHost host(sv[0], ports);
      ASSERT_TRUE(host.ok());
      host.setQuietAfter(0);
      host.hooks().onRaw = [](uint8_t) {};
      host.hooks().onUnknown = [](const roverlink::host::Packet &) {};
      host.hooks().onLineLost = [](const std::string &) {};
      host.record(&w);

      std::vector<uint8_t> in = reply;
      in.push_back(0x41);
      in.insert(in.end(), badSum.begin(), badSum.end());
      in.insert(in.end(), stranger.begin(), stranger.end());
      writeAll(sv[1], in);
      // Four things to handle: the reply, the raw byte, the refusal, the stranger.
      int handled = 0;
      // One pump may handle fewer than four things, so the results are added up until this
      // deadline.
      auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (handled < 4 && std::chrono::steady_clock::now() < until) handled += host.pump(100);
      ASSERT_EQ(handled, 4);

      const RlNamedValue value = {"value", 0x7c};
      ASSERT_EQ(host.send(getModel, 0x1b, &value, 1, &error), 1) << error;
      // The recorded request is what went out; read it, so that closing the
      // far end is a plain end of file.
      std::vector<uint8_t> out(2 * request.size());
      // The buffer is twice the request's size, so surplus bytes would show in the comparison
      // instead of being cut off.
      ssize_t n = read(sv[1], out.data(), out.size());
      ASSERT_GT(n, 0);
      out.resize(static_cast<size_t>(n));
      EXPECT_EQ(hexOf(out), hexOf(request));
      close(sv[1]);
      int rc = 0;
      until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (rc >= 0 && std::chrono::steady_clock::now() < until) rc = host.pump(100);
      ASSERT_EQ(rc, -1);
      host.record(nullptr);
      w.close();
    }

    std::vector<RecordEntry> got;
    std::string error;
    ASSERT_TRUE(roverlink::host::readRecordingFile(path.data(), &got, &error)) << error;
    unlink(path.data());
    std::vector<std::string> texts;
    for (const RecordEntry &e : got) texts.push_back(textOf(e));
    EXPECT_EQ(texts, want);
    // Equal times are allowed; only a step backwards fails.
    for (size_t i = 1; i < got.size(); ++i) EXPECT_LE(got[i - 1].time, got[i].time);
  }
}

}  // namespace
