// Serial lines that come and go at fixed device paths while the program
// under test runs, as a USB adapter is pulled and plugged back: inside a
// child's private mount namespace whose /dev is a fresh tmpfs (see
// replugIsolation), a pseudo-terminal's slave is bound at a path and later
// taken away, and another one bound there.
#pragma once

#include <string>
#include <vector>

#include "devns.h"

namespace testsupport {

// Isolation for a child that binds lines itself: /dev is covered by a tmpfs
// holding the machine's entries, with `paths` absent at first.
Isolation replugIsolation(const std::vector<std::string> &paths);

// Lets the child make pseudo-terminals of its own: in the covered /dev the
// machine's /dev/ptmx (bound from outside) finds no pts directory beside
// it, so it is replaced by a link to the pts instance's own ptmx, as
// containers do. Empty on success, else what failed and why.
std::string allowNewPtys();

// Binds source at path (a file is made there first). Empty on success, else
// what failed and why. Refuses outside a /dev made by replugIsolation, so
// that nothing on the machine is touched.
std::string plugLine(const std::string &source, const std::string &path);

// Unmounts path and removes it: opening it fails with ENOENT.
std::string pullLine(const std::string &path);

}  // namespace testsupport
