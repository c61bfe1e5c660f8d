// Command-byte link: the free functions work on the process's one link
// (internal/beacon_link.h), on the fixed line or the path given.
#include "beacon.h"

#include "internal/beacon_link.h"

namespace {

using roverlink::beacon::theLink;

constexpr const char *kLinePath = "/dev/ttyS2";

}  // namespace

extern "C" {

int startHB(void) {
  return startHBOn(kLinePath);
}

int startHBOn(const char *path) {
  return theLink().start(path);
}

int readyHB(void) {
  return theLink().ready();
}

int waitHB(int timeoutMs) {
  return theLink().wait(timeoutMs);
}

void setCmd(char cmd) {
  theLink().set(cmd);
}

void *watchHB(void *) {
  theLink().run();
}

int findCmdLength(void) {
  return theLink().findCmdLength();
}

void statsHB(HBStats *stats) {
  theLink().stats(stats);
}

}  // extern "C"
