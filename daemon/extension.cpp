// The extensions roverd has: each registers itself from its own .cpp.
#include "extension.h"

namespace roverd {

std::vector<Extension *> &extensions() {
  static std::vector<Extension *> all;
  return all;
}

}  // namespace roverd
