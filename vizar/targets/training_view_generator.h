// Random perspective views of a grey model image for fern training and
// model building: an in-plane angle, an out-of-plane tilt, a second in-plane
// angle (roll) and a scale give the homography that maps the model image into
// the view; the image is warped and its brightness and contrast varied. Model
// points map into the current view and back.
//
// Every draw comes from platform::crtRand (randomFloat for the parameters), so
// the views of a run are fixed by the seed. Not thread-safe.
#pragma once

#include <cstdint>

#include "vizar/core/image.h"

namespace vizar {

// Attempts of generateFixedSize at a view that is not mirrored. A mirrored
// view needs a tilt beyond the quarter turn, which the default ranges never
// draw, so the bound only ends loops over ranges that cannot succeed.
inline constexpr int32_t kMaxViewAttempts = 1000;

class TrainingViewGenerator {
 public:
  TrainingViewGenerator() = default;
  ~TrainingViewGenerator() { release(); }
  TrainingViewGenerator(const TrainingViewGenerator&) = delete;
  TrainingViewGenerator& operator=(const TrainingViewGenerator&) = delete;

  // Releases the images and restores every default.
  void init();
  // Releases and frees source, view and background.
  void release();

  // Source and view become copies of the width x height grey pixels. False,
  // and the generator unusable until a later source succeeds, for missing
  // pixels, a non-positive size or a failed allocation.
  bool setSource(const uint8_t* data, int32_t width, int32_t height);
  // Copies the pixels into the background (created or resized) and draws
  // views over it. False, and the generator unusable until a later background
  // or source succeeds, on the same failures as setSource.
  bool setBackground(const uint8_t* data, int32_t width, int32_t height);
  void clearBackground() { useBackground = 0; }
  // A source is set and no background failed.
  bool usable() const { return source && view && !backgroundFailed_; }
  // The last view failed for want of memory rather than being degenerate:
  // callers that skip degenerate views must not skip this one.
  bool outOfMemory() const { return outOfMemory_; }

  // View := a copy of the source; both homographies identity. False when the
  // generator is unusable or the copy cannot be allocated.
  bool resetView();
  // angle, tilt, roll, scale, one draw each in that order.
  void drawParameters();

  // The view positions of the source corners (0, 0), (0, H1), (W1, H1),
  // (W1, 0) (W1 = width - 1, H1 = height - 1) under the four parameters,
  // normalised so the view starts at (0, 0) and its longer side is scale x
  // the longer source side. `homography` holds the tilt as scratch. False,
  // nothing written, without a source, when the tilt cannot be solved, or for
  // corners that are not finite.
  bool computeViewCorners(float angleDegrees, float tiltDegrees, float rollDegrees,
                          float scaleFactor, float corners[8]);
  // `homography` (source to view) and `inverseHomography` for the parameters,
  // centred in an outWidth x outHeight output unless both offsets are given
  // (see the .cpp). False for a mirrored view (negative determinant; the
  // inverse is then kept), for corners that cannot be computed, and for a
  // view too large to centre.
  bool computeHomography(int32_t outWidth, int32_t outHeight, int32_t offsetXIn, int32_t offsetYIn,
                         float angleDegrees, float tiltDegrees, float rollDegrees,
                         float scaleFactor);

  // A random view sized to the warped source plus `border` on every side,
  // then gain, bias and noise. False, nothing rendered, when unusable, when no
  // homography results, or when the warped bounds are not finite or a side
  // exceeds kMaxViewSide (a degenerate view); callers skip such views.
  bool generate(int32_t border);
  // As generate(0) with the given parameters; the stored ones stay.
  bool generateWithParameters(float angleDegrees, float tiltDegrees, float rollDegrees,
                              float scaleFactor);
  // The source under H, shifted so the whole warped image starts at (0, 0).
  // False when H maps a corner to a non-finite point or as generate.
  bool generateWithHomography(const float H[9]);
  // A random view of a fixed size; draws until a view is not mirrored, at
  // most kMaxViewAttempts times. False when none is found or the size is
  // not in 1 .. kMaxViewSide.
  bool generateFixedSize(int32_t outWidth, int32_t outHeight, int32_t offsetXIn, int32_t offsetYIn);
  // `homography` := H, rendered at outWidth x outHeight, then gain, bias and
  // noise; `inverseHomography` is kept.
  bool generateFixedSizeWithHomography(const float H[9], int32_t outWidth, int32_t outHeight);

  // view := outWidth x outHeight; the source warped through H over a 128
  // ground, or over the background when one is used (nothing is drawn when the
  // background is switched on but absent). False for a failed allocation or a
  // size not in 1 .. kMaxViewSide.
  bool renderIntoView(const Image& src, Image& dst, const float H[9], int32_t outWidth,
                      int32_t outHeight);
  // Sizes dst to the warped src plus `border`, adds the border to H's
  // translation and warps (steps of generate without gain, bias and noise).
  // False, nothing changed, for non-finite or oversized bounds, a negative or
  // oversized border, or a failed allocation.
  bool warpWithBorder(const Image& src, Image& dst, float H[9], int32_t border);
  static void warpedBounds(int32_t width, int32_t height, const float H[9], float& minX,
                           float& maxX, float& minY, float& maxY);

  // (u, v) = H (x, y), through `homography` when H is null.
  void mapPoint(float& u, float& v, float x, float y, const float* H) const;
  // (u, v) = H^-1 (x, y), through `inverseHomography` when H is null.
  void mapPointInverse(float& u, float& v, float x, float y, const float* H) const;
  void getOffsets(int32_t& x, int32_t& y) const {
    x = offsetX;
    y = offsetY;
  }
  // Corners as computeViewCorners, each shifted by (dx, dy); `homography`
  // from the source corners to them and its inverse. False, both kept, when
  // either step fails.
  bool setViewWithOffset(float angleDegrees, float tiltDegrees, float rollDegrees,
                         float scaleFactor, float dx, float dy);
  static bool hasNonNegativeDeterminant(const float H[9]);
  static void minMax4(float a, float b, float c, float d, float& min, float& max);

  float angleRange[2] = {0.0f, 360.0f};
  float scaleRange[2] = {0.5f, 1.5f};
  float tiltRange[2] = {30.0f, 90.0f};
  float rollRange[2] = {0.0f, 360.0f};
  Image* source = nullptr;
  Image* view = nullptr;
  Image* background = nullptr;
  float homography[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  float inverseHomography[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  float angle = 0.0f;
  float tilt = 0.0f;
  float roll = 0.0f;
  float scale = 0.0f;
  uint8_t gainBiasEnabled = 1;
  uint8_t noiseEnabled = 0;
  int32_t noiseAmplitude = 20;
  uint8_t useBackground = 0;
  int32_t offsetX = 0;
  int32_t offsetY = 0;

 private:
  // The homography of computeHomography; *mirrored reports a negative
  // determinant. False when no homography could be computed.
  bool buildHomography(int32_t outWidth, int32_t outHeight, int32_t offsetXIn, int32_t offsetYIn,
                       float angleDegrees, float tiltDegrees, float rollDegrees, float scaleFactor,
                       bool* mirrored);
  // Steps shared by every view after its homography: the warp at border,
  // the inverse, gain, bias and noise.
  bool renderWithBorder(int32_t border);
  void applyPhotometry();

  bool backgroundFailed_ = false;
  bool outOfMemory_ = false;
};

}  // namespace vizar
