// The camera watcher's logic on a scripted line with a clock that moves only
// by the watcher's own pauses: lines that die in each way, come back after
// a while, stall; what is said on standard error, what is sent after the
// return, when donePTZ may say 1; the waits and the second start.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "internal/cam_client.h"
#include "support/capture.h"
#include "support/devns.h"
#include "support/fake_line.h"

namespace {

using roverlink::camhead::CameraClient;
using testsupport::captureStderr;
using testsupport::FakeLine;
using testsupport::hexBytes;

const std::string kInit1 = "FF 30 30 00 90 30 EF";
const std::string kInit2 = "FF 30 30 00 A5 33 EF";
const std::string kQuery = "FF 30 30 00 63 EF";
const std::string kPanTilt = "FF 30 30 00 62 37 46 43 45 38 30 33 32 EF";  // 100, 1671
const std::string kPath = "/dev/ttyS3";

std::string okReply() {
  return std::string("\xFE\x30\x30\x30\x30\xEF", 6);
}
std::string errorReply() {
  return std::string("\xFE\x30\x30\x31\x30\xEF", 6);
}
std::string positionReply(int16_t pan, int16_t tilt) {
  uint8_t f[8];
  roverlink::camhead::encodeField(pan, f);
  roverlink::camhead::encodeField(tilt, f + 4);
  return "\xFE\x30\x30\x30\x30" + std::string(reinterpret_cast<char *>(f), 8) + "\xEF";
}

std::vector<std::string> hexAll(const std::vector<std::string> &frames) {
  std::vector<std::string> out;
  for (const std::string &f : frames) out.push_back(hexBytes(f));
  return out;
}

// A camera behind the scripted line: answers each frame at once (position
// for a query, success for the rest) unless the test planned otherwise.
struct CameraModel {
  int16_t pan = 0, tilt = 0;
  // Replies for the next frames, one each; "" means no answer at all, and
  // "hangup" that the line hangs up instead of answering.
  std::deque<std::string> planned;

  void answer(FakeLine &line, const std::string &frame) {
    if (!planned.empty()) {
      std::string r = planned.front();
      planned.pop_front();
      if (r == "hangup") {
        line.hangUpLocked();
      } else if (!r.empty()) {
        line.pushLocked(r);
      }
      return;
    }
    bool query = hexBytes(frame) == kQuery;
    line.pushLocked(query ? positionReply(pan, tilt) : okReply());
  }
};

class CameraOnScriptedLine : public ::testing::Test {
 protected:
  CameraOnScriptedLine() {
    line.setResponder([this](FakeLine &l, const std::string &f) { model.answer(l, f); });
    cam.openLine(kPath.c_str());
  }
  // Runs cycles, returning what they wrote on standard error.
  std::string cycles(int n) {
    return captureStderr([&] {
      for (int i = 0; i < n; ++i) cam.cycle();
    });
  }
  // Runs cycles until cond holds (at most max); standard error goes to err.
  bool cyclesUntil(const std::function<bool()> &cond, std::string &err, int max = 200) {
    bool held = false;
    err += captureStderr([&] {
      for (int i = 0; i < max && !(held = cond()); ++i) cam.cycle();
    });
    return held || cond();
  }
  PTZStats stats() {
    PTZStats s;
    cam.stats(&s);
    return s;
  }

  FakeLine line{kPath};
  CameraModel model;
  CameraClient cam{line};
};

TEST_F(CameraOnScriptedLine, DoneIsZeroUntilAPositionHasArrived) {
  // Targets 0 and 0, position 0 and 0 from the start: equal, yet nothing has
  // said where the camera stands.
  EXPECT_EQ(cam.done(), 0);
  model.planned = {"", okReply()};  // silent, then a reply without a position
  std::string err = cycles(2);
  EXPECT_EQ(err, "PTZ error:  resending command.  No reply within 1000 ms\n");
  EXPECT_EQ(cam.done(), 0);
  EXPECT_EQ(stats().havePosition, 0);
  EXPECT_EQ(cycles(1), "");
  EXPECT_EQ(cam.done(), 1);
  EXPECT_EQ(stats().havePosition, 1);
  EXPECT_EQ(stats().positions, 1u);
}

// Each way a line dies gives its own cause, said once; the watcher reopens
// the same path 100 ms after the loss and then at doubling pauses, sends
// both initialisation frames again and goes on polling; donePTZ waits for a
// position from the new line.
struct Death {
  const char *name;
  std::function<void(FakeLine &, CameraModel &)> kill;
  const char *reason;
};

void PrintTo(const Death &d, std::ostream *os) {
  *os << d.name;
}

class CameraLineDeath : public CameraOnScriptedLine, public ::testing::WithParamInterface<Death> {};

TEST_P(CameraLineDeath, IsSaidOnceAndTheLineIsReopenedAndSetUpAgain) {
  std::string err = cycles(3);
  ASSERT_EQ(err, "");
  ASSERT_EQ(cam.done(), 1);
  ASSERT_EQ(stats().line, PTZ_LINE_UP);

  GetParam().kill(line, model);
  line.setReopenError(ENOENT);
  line.at(line.now() + 1000, [](FakeLine &l) { l.setReopenError(0); });
  ASSERT_TRUE(cyclesUntil([&] { return stats().line == PTZ_LINE_LOST; }, err, 1));
  size_t pausesFromLoss = line.pauses().size();
  PTZStats lost = stats();
  EXPECT_STREQ(lost.reason, GetParam().reason);
  EXPECT_EQ(lost.linesLost, 1u);
  EXPECT_EQ(line.openDescriptors(), 0) << "the dead descriptor is closed";

  ASSERT_TRUE(cyclesUntil([&] { return stats().reconnects == 1; }, err));
  EXPECT_EQ(cam.done(), 0) << "no position from the new line yet";
  ASSERT_TRUE(cyclesUntil([&] { return line.writtenSince(1).size() >= 4; }, err));
  EXPECT_EQ(err,
            std::string("camera line /dev/ttyS3 lost: ") + GetParam().reason +
                "\n"
                "camera line /dev/ttyS3 not reopened: No such file or directory; trying again\n"
                "camera line /dev/ttyS3 back after 1.5 s\n");
  std::vector<std::string> after = hexAll(line.writtenSince(1));
  EXPECT_EQ(after[0], kInit1);
  EXPECT_EQ(after[1], kInit2);
  EXPECT_EQ(after[2], kQuery);
  EXPECT_EQ(after[3], kQuery);
  EXPECT_EQ(cam.done(), 1);
  EXPECT_EQ(line.openDescriptors(), 1);

  // From the loss on: 100, 200, 400 and 800 ms between tries, then the
  // cycle's pauses again.
  std::vector<unsigned> p = line.pauses();
  ASSERT_GE(p.size(), pausesFromLoss + 6);
  EXPECT_EQ(std::vector<unsigned>(p.begin() + static_cast<long>(pausesFromLoss),
                                  p.begin() + static_cast<long>(pausesFromLoss + 6)),
            (std::vector<unsigned>{100000, 200000, 400000, 800000, 100000, 40000}));
  PTZStats back = stats();
  EXPECT_EQ(back.line, PTZ_LINE_UP);
  EXPECT_STREQ(back.reason, "");
  EXPECT_EQ(back.linesLost, 1u);
  EXPECT_EQ(back.reconnects, 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Ways, CameraLineDeath,
    ::testing::Values(
        Death{"WriteFailsWithEIO", [](FakeLine &l, CameraModel &) { l.queueWrites({EIO}); },
              "write failed: Input/output error"},
        Death{"WriteFailsWithENXIO", [](FakeLine &l, CameraModel &) { l.queueWrites({ENXIO}); },
              "write failed: No such device or address"},
        Death{"HangUpWhileWaitingForTheReply",
              [](FakeLine &, CameraModel &m) { m.planned = {"hangup"}; }, "hung up"},
        Death{"HangUpBeforeTheSend", [](FakeLine &l, CameraModel &) { l.hangUp(); },
              "write failed: Input/output error"},
        Death{"ReadFailsWithEIO", [](FakeLine &l, CameraModel &) { l.queueReadErrors({EIO}); },
              "read failed: Input/output error"},
        Death{"EndOfFile", [](FakeLine &l, CameraModel &) { l.endOfFile(); }, "end of file"}),
    [](const auto &p) { return std::string(p.param.name); });

TEST_F(CameraOnScriptedLine, PausesGrowToTwoSecondsAndEachNewReasonIsSaidOnce) {
  cycles(2);
  line.hangUp();
  line.setReopenError(ENOENT);
  line.at(line.now() + 4000, [](FakeLine &l) { l.setReopenError(EACCES); });
  line.at(line.now() + 9000, [](FakeLine &l) { l.setReopenError(0); });
  std::string err;
  ASSERT_TRUE(cyclesUntil([&] { return stats().line == PTZ_LINE_LOST; }, err, 1));
  size_t from = line.pauses().size();
  ASSERT_TRUE(cyclesUntil([&] { return stats().reconnects == 1; }, err));
  std::vector<unsigned> p = line.pauses();
  ASSERT_GE(p.size(), from + 8);
  std::vector<unsigned> got(p.begin() + static_cast<long>(from),
                            p.begin() + static_cast<long>(from + 8));
  EXPECT_EQ(got, (std::vector<unsigned>{100000, 200000, 400000, 800000, 1600000, 2000000, 2000000,
                                        2000000}));
  EXPECT_EQ(err,
            "camera line /dev/ttyS3 lost: write failed: Input/output error\n"
            "camera line /dev/ttyS3 not reopened: No such file or directory; trying again\n"
            "camera line /dev/ttyS3 not reopened: Permission denied; trying again\n"
            "camera line /dev/ttyS3 back after 9.1 s\n");
  EXPECT_EQ(line.reopenTries(), 8);
}

// A frame the watcher took but could not write waits in the slot and goes
// out right after the initialisation frames of the new line.
TEST_F(CameraOnScriptedLine, AFrameLostWithTheLineGoesOutAfterTheReturn) {
  cycles(2);
  cam.setPanTilt(100, 1671);
  line.queueWrites({EIO});
  line.setReopenError(ENOENT);
  line.at(line.now() + 500, [](FakeLine &l) { l.setReopenError(0); });
  std::string err = cycles(1);
  EXPECT_EQ(err, "camera line /dev/ttyS3 lost: write failed: Input/output error\n");
  EXPECT_EQ(cam.ready(), 0) << "the frame that did not go out waits again";
  ASSERT_TRUE(cyclesUntil([&] { return line.writtenSince(1).size() >= 4; }, err));
  std::vector<std::string> after = hexAll(line.writtenSince(1));
  EXPECT_EQ(after, (std::vector<std::string>{kInit1, kInit2, kPanTilt, kQuery}));
  EXPECT_EQ(cam.ready(), 1);
  EXPECT_EQ(stats().writesFailed, 1u);
}

// After a return the initialisation frames go out by the watcher itself: a
// refused one goes again, and the caller's last command is not resent.
TEST_F(CameraOnScriptedLine, ARefusedInitialisationFrameGoesAgainAlone) {
  cam.home();
  cycles(3);
  model.planned = {errorReply(), "", okReply()};  // for the first frames of the new line
  line.hangUp();
  std::string err;
  ASSERT_TRUE(cyclesUntil([&] { return line.writtenSince(1).size() >= 5; }, err));
  std::vector<std::string> after = hexAll(line.writtenSince(1));
  EXPECT_EQ(after, (std::vector<std::string>{kInit1, kInit1, kInit1, kInit2, kQuery}));
  EXPECT_EQ(err,
            "camera line /dev/ttyS3 lost: write failed: Input/output error\n"
            "camera line /dev/ttyS3 back after 0.1 s\n"
            "PTZ error:  resending command.  Error hexPrint:   FE 30 30 31 30 EF\n"
            "PTZ error:  resending command.  No reply within 1000 ms\n");
}

// A line that takes nothing for a while is not a dead line: said once, the
// frame waits, nothing is reopened, and the frame goes once it can.
struct Stall {
  const char *name;
  int result;
  const char *line;
};

void PrintTo(const Stall &st, std::ostream *os) {
  *os << st.name;
}

class CameraLineStall : public CameraOnScriptedLine, public ::testing::WithParamInterface<Stall> {};

TEST_P(CameraLineStall, IsSaidOnceAndTheFrameWaitsUntilTheLineTakesIt) {
  cycles(2);
  cam.setPanTilt(100, 1671);
  int r = GetParam().result;
  line.queueWrites({r, r, r});
  std::string err = cycles(3);
  EXPECT_EQ(err, std::string("camera line /dev/ttyS3 stalled: ") + GetParam().line + "\n");
  EXPECT_EQ(cam.ready(), 0);
  err = cycles(2);
  EXPECT_EQ(err, "");
  EXPECT_EQ(cam.ready(), 1);
  std::vector<std::string> all = hexAll(line.writtenSince(0));
  EXPECT_EQ(all[all.size() - 2], kPanTilt);
  PTZStats s = stats();
  EXPECT_EQ(s.writesFailed, 3u);
  EXPECT_EQ(s.linesLost, 0u);
  EXPECT_EQ(line.reopenTries(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, CameraLineStall,
    ::testing::Values(Stall{"Full", EAGAIN, "write failed: Resource temporarily unavailable"},
                      Stall{"Interrupted", EINTR, "write failed: Interrupted system call"},
                      Stall{"Short", FakeLine::kShort, "short write"}),
    [](const auto &p) { return std::string(p.param.name); });

// A caller sleeping in waitPTZ is woken by the watcher taking the frame; a
// wait that nothing ends returns 0 after its time.
// In a child: the waiting thread's stack is not left in this process's
// cache for the watchers that later children start.
TEST_F(CameraOnScriptedLine, WaitSleepsUntilTheFrameIsTakenOrTheTimeIsUp) {
  testsupport::ChildResult r = testsupport::runChild(
      [this] {
        EXPECT_EQ(cam.wait(0), 1);
        cam.home();
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(cam.wait(50), 0);
        EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(50));
        int woke = -1;
        std::thread waiter([&] { woke = cam.wait(30000); });
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        t0 = std::chrono::steady_clock::now();
        cycles(1);
        waiter.join();
        EXPECT_EQ(woke, 1);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
      },
      std::chrono::seconds(60));
  EXPECT_TRUE(r.exited && r.status == 0) << r.describe();
}

// The start is the watcher's own: with the starting thread held back for
// good after the line opens (here it never runs again), the first cycles
// still send both initialisation frames, then queries; a frame queued later
// goes out after both. A camera that refuses the second frame gets it again
// before anything else.
TEST_F(CameraOnScriptedLine, TheWatcherSetsTheCameraUpBeforeItPollsOrSendsCommands) {
  cam.setUpFirst();
  EXPECT_EQ(cycles(3), "");
  cam.setPanTilt(100, 1671);
  EXPECT_EQ(cycles(2), "");
  EXPECT_EQ(hexAll(line.writtenSince(0)),
            (std::vector<std::string>{kInit1, kInit2, kQuery, kPanTilt, kQuery}));

  FakeLine line2{kPath};
  CameraModel model2;
  model2.planned = {okReply(), errorReply()};
  line2.setResponder([&model2](FakeLine &l, const std::string &f) { model2.answer(l, f); });
  CameraClient cam2{line2};
  cam2.openLine(kPath.c_str());
  cam2.setUpFirst();
  std::string err = captureStderr([&] {
    for (int i = 0; i < 2; ++i) cam2.cycle();
    cam2.home();
    for (int i = 0; i < 3; ++i) cam2.cycle();
  });
  EXPECT_EQ(err, "PTZ error:  resending command.  Error hexPrint:   FE 30 30 31 30 EF\n");
  EXPECT_EQ(hexAll(line2.writtenSince(0)),
            (std::vector<std::string>{kInit1, kInit2, kInit2, "FF 30 30 00 57 EF", kQuery}));
}

// startPTZ returns once the watcher has taken the second initialisation
// frame (it may not be on the line yet), and by then nothing but the two
// frames has gone out; after them only queries, however the starting
// thread and the watcher are scheduled.
TEST(CameraStart, ReturnsAfterTheWatcherTookBothFramesAndNothingElse) {
  testsupport::ChildResult r = testsupport::runChild(
      [] {
        auto *line = new FakeLine(kPath);
        auto *model = new CameraModel;
        line->setResponder([model](FakeLine &l, const std::string &f) { model->answer(l, f); });
        line->setRealPauseDivisor(1000);  // the watcher races ahead of the starter
        auto *cam = new CameraClient(*line);
        EXPECT_EQ(cam->start(kPath.c_str()), 0);
        std::vector<std::string> atReturn = hexAll(line->writtenSince(0));
        ASSERT_GE(atReturn.size(), 1u);
        EXPECT_EQ(atReturn[0], kInit1);
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (line->writtenSince(0).size() < 4 && std::chrono::steady_clock::now() < end)
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::vector<std::string> f = hexAll(line->writtenSince(0));
        ASSERT_GE(f.size(), 4u);
        EXPECT_EQ(f[0], kInit1);
        EXPECT_EQ(f[1], kInit2);
        for (size_t i = 2; i < f.size(); ++i) EXPECT_EQ(f[i], kQuery) << i;
      },
      std::chrono::seconds(60));
  EXPECT_TRUE(r.exited && r.status == 0) << r.describe();
  EXPECT_EQ(r.err, "");
}

// Started on its own thread: one open, one watcher however many starts, and
// the initialisation frames once. The watcher never ends, so this runs in
// a child whose client is never destroyed.
TEST(CameraStart, ASecondStartDoesNothing) {
  testsupport::ChildResult r = testsupport::runChild(
      [] {
        auto *line = new FakeLine(kPath);
        auto *model = new CameraModel;
        line->setResponder([model](FakeLine &l, const std::string &f) { model->answer(l, f); });
        line->setRealPauseDivisor(100);
        auto *cam = new CameraClient(*line);
        EXPECT_EQ(cam->start(kPath.c_str()), 0);
        std::vector<std::thread> more;
        for (int i = 0; i < 3; ++i)
          more.emplace_back([cam] { EXPECT_EQ(cam->start("/dev/other"), 0); });
        for (std::thread &t : more) t.join();
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (line->writtenSince(0).size() < 6 && std::chrono::steady_clock::now() < end)
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::vector<std::string> f = hexAll(line->writtenSince(0));
        ASSERT_GE(f.size(), 6u);
        EXPECT_EQ(f[0], kInit1);
        EXPECT_EQ(f[1], kInit2);
        for (size_t i = 2; i < f.size(); ++i) EXPECT_EQ(f[i], kQuery) << i;
        EXPECT_EQ(line->firstOpens(), 1);
        EXPECT_EQ(line->openDescriptors(), 1);
        std::vector<std::thread::id> who = line->pausers();
        for (const std::thread::id &id : who) EXPECT_EQ(id, who[0]) << "a second watcher";
      },
      std::chrono::seconds(60));
  EXPECT_TRUE(r.exited && r.status == 0) << r.describe();
  EXPECT_EQ(r.err, "");
}

// A line that dies while startPTZ sets the camera up does not hold the
// caller for as long as the camera is away: the start returns, and the
// watcher sets the camera up itself once the line is back.
TEST(CameraStart, ALineThatDiesDuringTheStartDoesNotHoldIt) {
  testsupport::ChildResult r = testsupport::runChild(
      [] {
        auto *line = new FakeLine(kPath);
        auto *model = new CameraModel;
        model->planned = {"hangup"};  // the first frame's reply never comes
        line->setResponder([model](FakeLine &l, const std::string &f) { model->answer(l, f); });
        line->setRealPauseDivisor(100);
        line->setReopenError(ENOENT);
        auto *cam = new CameraClient(*line);
        EXPECT_EQ(cam->start(kPath.c_str()), 0);
        PTZStats s;
        cam->stats(&s);
        EXPECT_EQ(s.line, PTZ_LINE_LOST) << "the start returned while the line is away";
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (line->reopenTries() < 1 && std::chrono::steady_clock::now() < end)
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        line->setReopenError(0);
        while (line->writtenSince(1).size() < 4 && std::chrono::steady_clock::now() < end)
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_EQ(hexAll(line->written()[0]), (std::vector<std::string>{kInit1}));
        std::vector<std::string> after = hexAll(line->writtenSince(1));
        ASSERT_GE(after.size(), 4u);
        // The watcher sets the camera up again, then polls: nothing of the
        // interrupted start is left in the slot.
        EXPECT_EQ(std::vector<std::string>(after.begin(), after.begin() + 4),
                  (std::vector<std::string>{kInit1, kInit2, kQuery, kQuery}));
      },
      std::chrono::seconds(60));
  EXPECT_TRUE(r.exited && r.status == 0) << r.describe();
  const std::string said =
      "camera line /dev/ttyS3 lost: hung up\n"
      "camera line /dev/ttyS3 not reopened: No such file or directory; trying again\n"
      "camera line /dev/ttyS3 back after ";
  EXPECT_EQ(r.err.substr(0, said.size()), said) << r.err;
  EXPECT_TRUE(std::regex_match(r.err.substr(std::min(said.size(), r.err.size())),
                               std::regex("[0-9]+\\.[0-9] s\n")))
      << r.err;
}

}  // namespace
