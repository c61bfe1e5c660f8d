// Pan-tilt camera client: the free functions work on the process's one
// camera (internal/cam_client.h), on the fixed line or the path given.
#include "camhead.h"

#include "internal/cam_client.h"

namespace {

using roverlink::camhead::theCamera;

constexpr const char *kCameraPath = "/dev/ttyS3";

}  // namespace

extern "C" {

int readyPTZ(void) {
  return theCamera().ready();
}

int waitPTZ(int timeoutMs) {
  return theCamera().wait(timeoutMs);
}

void homePTZ(void) {
  theCamera().home();
}

void setPanTilt(int16_t pan, int16_t tilt) {
  theCamera().setPanTilt(pan, tilt);
}

void initPTZ(void) {
  theCamera().init();
}

void setZoom(void) {}

// The scan stops after kReplyBufferSize (256) bytes, the size of the
// watcher's reply buffer, when no end byte comes first.
void hexPrint(const uint8_t *bytes, uint8_t endByte) {
  roverlink::camhead::hexPrintN(bytes, roverlink::camhead::kReplyBufferSize, endByte);
}

void *watchPTZ(void *) {
  theCamera().run();
}

int startPTZOn(const char *path) {
  return theCamera().start(path);
}

int startPTZ(void) {
  return startPTZOn(kCameraPath);
}

int donePTZ(void) {
  return theCamera().done();
}

void getPTZ(int *panTilt) {
  theCamera().get(panTilt);
}

void ptzAnglesOf(const int cameraPanTilt[2], int anglesPanTilt[2]) {
  anglesPanTilt[0] = -cameraPanTilt[0];
  anglesPanTilt[1] = cameraPanTilt[1] + PTZ_TILT_LEVEL;
}

void ptzCameraOf(const int anglesPanTilt[2], int cameraPanTilt[2]) {
  roverlink::camhead::PanTilt t = roverlink::camhead::panTiltFor(
      static_cast<int16_t>(anglesPanTilt[0]), static_cast<int16_t>(anglesPanTilt[1]));
  cameraPanTilt[0] = 2 * t.pan;
  cameraPanTilt[1] = 2 * t.tilt;
}

void ptzReachOf(PTZReach *reach) {
  using namespace roverlink::camhead;
  reach->panMin = -2 * kPanLimit;
  reach->panMax = 2 * kPanLimit;
  reach->tiltMin = 2 * kTiltLow;
  reach->tiltMax = 2 * kTiltHigh;
}

void statsPTZ(PTZStats *stats) {
  theCamera().stats(stats);
}

}  // extern "C"
