// The operating-system calls the packet link makes, reached through one
// table. Normal builds call the system directly through it (an indirect call
// costs what the call through the dynamic linker's table costs); the fault
// tests swap entries to produce what a real descriptor cannot, such as EIO on
// write or a read that fails once and then works.
#pragma once

#include <poll.h>
#include <stddef.h>
#include <sys/types.h>

namespace roverlink::framer {

struct IoCalls {
  int (*poll)(struct pollfd *fds, nfds_t count, int timeoutMs);
  ssize_t (*read)(int fd, void *buf, size_t count);
  ssize_t (*write)(int fd, const void *buf, size_t count);
  void *(*calloc)(size_t count, size_t size);
};

// The calls in use; initially the system's own. Replace entries only while no
// packet link call runs on another thread.
extern IoCalls io;

// The system's own calls, to restore io or to forward to from a test.
extern const IoCalls kSystemIo;

}  // namespace roverlink::framer
