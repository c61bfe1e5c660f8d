// Bytes of heap memory in use by the process right now, for tests that
// check a long run does not grow. Under the sanitizers this is their
// allocator's count (freed blocks held in quarantine are not in use).
#pragma once

#include <stddef.h>

namespace testsupport {

size_t liveHeapBytes();

}  // namespace testsupport
