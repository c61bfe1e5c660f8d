// Heap in use: glibc's counters, or the sanitizer allocator's.
#include "host_heap.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define HOST_HEAP_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
// Nested because a preprocessor without __has_feature could not parse the call inside a joint
// condition.
#define HOST_HEAP_SANITIZER 1
#endif
#endif

#ifdef HOST_HEAP_SANITIZER
extern "C" size_t __sanitizer_get_current_allocated_bytes(void);
#else
#include <malloc.h>
#endif

namespace testsupport {

size_t liveHeapBytes() {
#ifdef HOST_HEAP_SANITIZER
  return __sanitizer_get_current_allocated_bytes();
#else
  struct mallinfo2 m = mallinfo2();
  // uordblks leaves out blocks that malloc maps separately with mmap; hblkhd adds them, so growth
  // in large buffers shows too.
  return m.uordblks + m.hblkhd;
#endif
}

}  // namespace testsupport
