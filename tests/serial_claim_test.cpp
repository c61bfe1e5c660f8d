// The lines the library opens: claimed so that a second opener is refused
// (and the claim ends with its holder), never the controlling terminal of a
// session leader (a hang-up must not kill it), closed on exec; and the
// opener that reports instead of exiting, with its messages byte for byte.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>

#include "pty.h"
#include "serial.h"
#include "support/capture.h"
#include "support/devns.h"

namespace {

using namespace std::chrono_literals;
using testsupport::captureStderr;
using testsupport::hexBytes;
using testsupport::runChild;

TEST(SerialClaim, SecondOpenerIsRefusedNamingTheLine) {
  sim::Pty pty;
  const std::string path = pty.slavePath();
  int first = openSerialPort(path.c_str(), 9600);
  ASSERT_GE(first, 0);

  // Another program: openSerialPort ends it, saying why before its own line.
  auto r = runChild(
      [&] {
        openSerialPort(path.c_str(), 9600);
        printf("returned");
      },
      30s);
  ASSERT_EQ(r.setupError, "");
  EXPECT_TRUE(r.exited && r.status == 1) << r.describe();
  EXPECT_EQ(r.err, path + ": in use by another program\nunable to open port\n") << hexBytes(r.err);
  EXPECT_EQ(r.out, "");

  // In this process too: a second open of the line is a second claim.
  char why[256];
  errno = 0;
  std::string err = captureStderr([&] { EXPECT_EQ(openSerialLine(path.c_str(), 9600, why, sizeof why), -1); });
  EXPECT_EQ(errno, EBUSY);
  EXPECT_EQ(std::string(why), path + ": in use by another program");
  EXPECT_EQ(err, "");

  // Closed, the line can be opened again, again and again (a reconnecting host).
  close(first);
  for (int i = 0; i < 3; ++i) {
    int again = openSerialLine(path.c_str(), 115200, why, sizeof why);
    ASSERT_GE(again, 0) << why;
    close(again);
  }
}

TEST(SerialClaim, ClaimEndsWithItsHolder) {
  sim::Pty pty;
  const std::string path = pty.slavePath();
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t holder = fork();
  if (holder == 0) {
    close(ready[0]);
    int fd = openSerialLine(path.c_str(), 9600, nullptr, 0);
    char ok = fd >= 0 ? 'y' : 'n';
    (void)!write(ready[1], &ok, 1);
    pause();
    _exit(0);
  }
  close(ready[1]);
  char ok = 0;
  ASSERT_EQ(read(ready[0], &ok, 1), 1);
  close(ready[0]);
  ASSERT_EQ(ok, 'y');
  EXPECT_EQ(openSerialLine(path.c_str(), 9600, nullptr, 0), -1);
  EXPECT_EQ(errno, EBUSY);
  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);
  int fd = openSerialLine(path.c_str(), 9600, nullptr, 0);
  EXPECT_GE(fd, 0) << "the claim of a killed holder is gone";
  if (fd >= 0) close(fd);
}

// A session leader (as a service manager starts a host) opens a line; then
// the line hangs up. Had the line become its controlling terminal, the
// hang-up would kill it with SIGHUP.
TEST(SerialClaim, SessionLeaderGetsNoControllingTerminal) {
  struct Opener {
    const char *name;
    std::function<int(const char *)> open;
    bool controlling;  // what the kernel makes of this open
  };
  const Opener openers[] = {
      {"openSerialPort", [](const char *p) { return openSerialPort(p, 9600); }, false},
      {"openSerialLine", [](const char *p) { return openSerialLine(p, 115200, nullptr, 0); }, false},
      {"plain open without O_NOCTTY (the fault the check must see)",
       [](const char *p) { return open(p, O_RDWR | O_NONBLOCK); }, true},
  };
  for (const Opener &o : openers) {
    SCOPED_TRACE(o.name);
    auto r = runChild(
        [&] {
          if (setsid() < 0) {
            printf("setsid failed: %s", strerror(errno));
            return;
          }
          auto *pty = new sim::Pty();
          int fd = o.open(pty->slavePath().c_str());
          if (fd < 0) {
            printf("open failed");
            return;
          }
          pid_t sid = 0;
          bool ctty = ioctl(fd, TIOCGSID, &sid) == 0 && sid == getsid(0);
          int tty = open("/dev/tty", O_RDWR | O_NOCTTY);
          printf("controlling=%d devtty=%d ", ctty ? 1 : 0, tty >= 0 ? 1 : 0);
          fflush(stdout);
          delete pty;  // the master goes: the line hangs up
          usleep(200000);
          printf("survived");
          fflush(stdout);
        },
        30s);
    ASSERT_EQ(r.setupError, "");
    if (o.controlling) {
      EXPECT_EQ(r.out.substr(0, 24), "controlling=1 devtty=1 ");
      EXPECT_EQ(r.signal, SIGHUP) << r.describe();
    } else {
      EXPECT_EQ(r.out, "controlling=0 devtty=0 survived");
      EXPECT_TRUE(r.exited && r.status == 0) << r.describe();
    }
  }
}

TEST(SerialClaim, LinesAreClosedOnExec) {
  sim::Pty pty;
  for (int which = 0; which < 2; ++which) {
    SCOPED_TRACE(which == 0 ? "openSerialPort" : "openSerialLine");
    int fd = which == 0 ? openSerialPort(pty.slavePath().c_str(), 9600)
                        : openSerialLine(pty.slavePath().c_str(), 9600, nullptr, 0);
    ASSERT_GE(fd, 0);
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    // A program run from here does not hold the line.
    std::string cmd = "test -e /proc/self/fd/" + std::to_string(fd);
    EXPECT_NE(system(cmd.c_str()), 0);
    close(fd);
  }
}

TEST(SerialClaim, OpenSerialLineSaysWhyAndPrintsNothing) {
  sim::Pty pty;
  char file[] = "/tmp/serial_claim_XXXXXX";
  int f = mkstemp(file);
  ASSERT_GE(f, 0);
  close(f);
  const struct {
    const char *what;
    std::string path;
    int baud;
    int err;
    std::string why;
  } cases[] = {
      {"missing path", "/nonexistent/ttyUSB7", 115200, ENOENT,
       std::string("/nonexistent/ttyUSB7: ") + strerror(ENOENT)},
      {"regular file", file, 115200, ENOTTY,
       std::string(file) + ": not a serial line (" + strerror(ENOTTY) + ")"},
      {"rate without a constant", pty.slavePath(), 12345, EINVAL,
       pty.slavePath() + ": no speed constant for 12345 baud"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    char why[256] = "untouched";
    int fd = 0;
    errno = 0;
    std::string err = captureStderr([&] { fd = openSerialLine(c.path.c_str(), c.baud, why, sizeof why); });
    int saved = errno;
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(saved, c.err);
    EXPECT_EQ(std::string(why), c.why);
    EXPECT_EQ(err, "");
  }
  // A short buffer gets a terminated prefix; none at all is fine.
  char tiny[8];
  EXPECT_EQ(openSerialLine("/nonexistent/ttyUSB7", 9600, tiny, sizeof tiny), -1);
  EXPECT_EQ(std::string(tiny), "/nonexi");
  EXPECT_EQ(openSerialLine("/nonexistent/ttyUSB7", 9600, nullptr, 0), -1);
  unlink(file);
}

}  // namespace
