#include "internal/cam_frame.h"

#include <algorithm>

#include "camhead.h"

namespace roverlink::camhead {

namespace {

// A full turn is 2 * 3141 thousandths of a radian, not 6283: the camera's
// counts were laid out around that rounded pi.
constexpr int kHalfTurn = 3141;
constexpr int kFullTurn = 6282;
constexpr int kTiltLevel = PTZ_TILT_LEVEL;

int16_t wrap16(int v) {
  return static_cast<int16_t>(v);
}

}  // namespace

void encodeField(int16_t position, uint8_t *out4) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  auto v = static_cast<uint16_t>(static_cast<uint16_t>(position) + 0x8000u);
  for (int i = 3; i >= 0; --i) {
    out4[i] = static_cast<uint8_t>(kDigits[v & 15u]);
    v = static_cast<uint16_t>(v >> 4);
  }
}

PanTilt panTiltFor(int16_t a, int16_t b) {
  // The camera's pan counts the other way from the angle; one wrap only.
  int16_t p = wrap16(kFullTurn - a);
  if (p > kHalfTurn) p = wrap16(p - kFullTurn);
  int16_t t = wrap16(b - kTiltLevel);
  if (t > kHalfTurn) t = wrap16(t - kFullTurn);
  // An arithmetic shift: the floor of the half, also for negative values.
  p = static_cast<int16_t>(p >> 1);
  t = static_cast<int16_t>(t >> 1);

  PanTilt out{p, t, {}};
  auto it = std::copy(kFrameHead.begin(), kFrameHead.end(), out.frame.begin());
  *it = kCodePanTilt;
  encodeField(std::clamp<int16_t>(p, -kPanLimit, kPanLimit), out.frame.data() + 5);
  encodeField(std::clamp<int16_t>(t, kTiltLow, kTiltHigh), out.frame.data() + 9);
  out.frame[13] = kFrameEnd;
  return out;
}

}  // namespace roverlink::camhead
