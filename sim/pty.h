// A pseudo-terminal pair standing in for a serial line. The simulator keeps
// the master side; the code under test opens the slave by its path, as it
// would open /dev/ttyS2 or /dev/ttyUSB0.
#pragma once

#include <string>

namespace sim {

class Pty {
 public:
  // Opens a new pair. The master is non-blocking; the slave's line
  // discipline is put in raw mode so bytes pass both ways unchanged, and one
  // slave descriptor is held open so the master never sees a hang-up while
  // the code under test reopens the line. Throws std::runtime_error.
  Pty();
  ~Pty();
  Pty(const Pty &) = delete;
  Pty &operator=(const Pty &) = delete;

  int master() const { return master_; }
  const std::string &slavePath() const { return slavePath_; }

  // Closes the held slave descriptor (to see a hang-up when the other side
  // closes too).
  void releaseSlave();

 private:
  int master_ = -1;
  int heldSlave_ = -1;
  std::string slavePath_;
};

// Reads whatever the master has within timeoutMs (polling), up to max bytes;
// returns early once at least `want` bytes have arrived.
std::string readFor(int fd, int timeoutMs, size_t want = static_cast<size_t>(-1));

// Writes all of data to fd, waiting for writability as needed. Returns false
// on a real error.
bool writeAll(int fd, const void *data, size_t len);

}  // namespace sim
