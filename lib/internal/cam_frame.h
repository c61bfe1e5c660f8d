// Command frames for the pan-tilt camera, built in memory. The client queues
// these bytes in its one-frame slot; nothing here touches the line.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <array>

namespace roverlink::camhead {

constexpr uint8_t kFrameStart = 0xFF;
constexpr uint8_t kFrameEnd = 0xEF;
constexpr uint8_t kCodeHome = 0x57;
constexpr uint8_t kCodePanTilt = 0x62;
constexpr uint8_t kCodeQuery = 0x63;

// Every frame opens with these four bytes and closes with kFrameEnd.
constexpr std::array<uint8_t, 4> kFrameHead = {kFrameStart, 0x30, 0x30, 0x00};

constexpr std::array<uint8_t, 6> kHomeFrame = {0xFF, 0x30, 0x30, 0x00, kCodeHome, kFrameEnd};
constexpr std::array<uint8_t, 7> kInitFrame1 = {0xFF, 0x30, 0x30, 0x00, 0x90, 0x30, kFrameEnd};
constexpr std::array<uint8_t, 7> kInitFrame2 = {0xFF, 0x30, 0x30, 0x00, 0xA5, 0x33, kFrameEnd};
constexpr std::array<uint8_t, 6> kQueryFrame = {0xFF, 0x30, 0x30, 0x00, kCodeQuery, kFrameEnd};

// Limits of the frame's fields, in camera units.
constexpr int16_t kPanLimit = 890;
constexpr int16_t kTiltLow = -267;
constexpr int16_t kTiltHigh = 800;

// A pan-tilt request as setPanTilt turns it into camera terms.
struct PanTilt {
  int16_t pan;                    // target in camera units, before the limits
  int16_t tilt;                   // likewise
  std::array<uint8_t, 14> frame;  // carries the targets clamped to the limits
};

// Writes position as its field: position + 0x8000 (16-bit) as four
// upper-case hexadecimal digit characters, most significant first.
void encodeField(int16_t position, uint8_t *out4);

// Converts angles in thousandths of a radian (pan a, tilt b) to the camera's
// targets and the 14-byte pan-tilt frame. All arithmetic wraps as 16-bit.
PanTilt panTiltFor(int16_t a, int16_t b);

}  // namespace roverlink::camhead
