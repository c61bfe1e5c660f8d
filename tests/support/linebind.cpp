#include "linebind.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace testsupport {

namespace {

// A path that no machine has: asking for it makes the child's /dev a tmpfs
// (devns covers a directory when one of its paths must be made), and its
// presence tells that /dev is that tmpfs.
const char *const kMarker = "/dev/.roverlink-replug";

std::string failure(const std::string &what) {
  return what + ": " + strerror(errno);
}

bool insideCoveredDev() {
  struct stat st;
  return lstat(kMarker, &st) == 0;
}

}  // namespace

Isolation replugIsolation(const std::vector<std::string> &paths) {
  Isolation iso;
  iso.privateMounts = true;
  for (const std::string &p : paths) iso.devices.push_back({p, ""});
  iso.devices.push_back({kMarker, "/dev/null"});
  return iso;
}

std::string allowNewPtys() {
  if (!insideCoveredDev()) return "not inside a /dev made by replugIsolation";
  struct stat st;
  if (lstat("/dev/ptmx", &st) == 0 && S_ISLNK(st.st_mode)) return "";
  if (umount2("/dev/ptmx", MNT_DETACH) != 0 && errno != EINVAL && errno != ENOENT)
    return failure("unmount /dev/ptmx");
  if (unlink("/dev/ptmx") != 0 && errno != ENOENT) return failure("remove /dev/ptmx");
  if (symlink("pts/ptmx", "/dev/ptmx") != 0) return failure("link /dev/ptmx");
  return "";
}

std::string plugLine(const std::string &source, const std::string &path) {
  if (!insideCoveredDev()) return "not inside a /dev made by replugIsolation";
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return failure("create " + path);
  close(fd);
  // The type is ignored for a bind; named so that checkers need not read null.
  if (mount(source.c_str(), path.c_str(), "none", MS_BIND, nullptr) != 0)
    return failure("bind " + source + " onto " + path);
  return "";
}

std::string pullLine(const std::string &path) {
  if (!insideCoveredDev()) return "not inside a /dev made by replugIsolation";
  if (umount2(path.c_str(), MNT_DETACH) != 0 && errno != EINVAL) return failure("unmount " + path);
  if (unlink(path.c_str()) != 0 && errno != ENOENT) return failure("remove " + path);
  return "";
}

}  // namespace testsupport
