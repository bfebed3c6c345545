// The small records that the geometry code and the tracking engine pass
// between each other.
#pragma once

#include <cstdint>
#include <cstring>

namespace vizar {

struct Point2f {
  float x;
  float y;
};

struct Point3f {
  float x;
  float y;
  float z;
};

// Row-major {h0 h1 h2; h3 h4 h5; h6 h7 h8}: (x, y) maps to
// ((h0 x + h1 y + h2) / w, (h3 x + h4 y + h5) / w), w = h6 x + h7 y + h8.
struct Homography {
  float h[9];
};

// 3 x 3 matrix in rows of four floats; element (r, c) at m[4r + c]. The fourth
// float of a row is never read.
struct PaddedMatrix3 {
  float m[12];
  float& at(int r, int c) { return m[4 * r + c]; }
  float at(int r, int c) const { return m[4 * r + c]; }
};

// Pinhole matrix {fx, 0, cx; 0, fy, cy; 0, 0, 1}; all nine entries are used.
struct CameraIntrinsics {
  PaddedMatrix3 K;
};

struct IndexedValue {
  int32_t index;
  float value;
};

static_assert(sizeof(Point2f) == 8);
static_assert(sizeof(Point3f) == 12);
static_assert(sizeof(Homography) == 36);
static_assert(sizeof(PaddedMatrix3) == 48);
static_assert(sizeof(CameraIntrinsics) == 48);
static_assert(sizeof(IndexedValue) == 8);

// The f32 pattern that marks a point mapped to infinity (a signalling NaN).
inline constexpr uint32_t kInfinityMarkerBits = 0x7FA00000u;

inline float infinityMarker() {
  float f;
  std::memcpy(&f, &kInfinityMarkerBits, sizeof f);
  return f;
}

}  // namespace vizar
