/*
 * Builds randomly or explicitly posed views of a one-channel source image: a pose becomes a 3x3
 * homography, the source is warped through it, and gain, bias and noise are applied on top.
 * setSource must succeed first, since views are computed from the source and written into the view
 * image. computeViewCorners finds where the source corners land, buildHomography fits a matrix to
 * them, and the generate functions render into a view sized from the warped bounds or into a fixed
 * size, optionally over a background. The current matrix and its inverse are members, which
 * mapPoint and mapPointInverse use by default.
 */
#include "vizar/targets/training_view_generator.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>

#include "platform/crt_math.h"
#include "vizar/core/allocator_hooks.h"
#include "vizar/core/noise_gain.h"
#include "vizar/core/warp.h"
#include "vizar/geometry/homography_dlt.h"
#include "vizar/geometry/planar_view_synthesizer.h"

namespace vizar {

namespace {

constexpr float kIdentity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};

inline float radians(float degrees) { return (degrees * 3.141593f) / 180.0f; }
inline float sinf32(float x) { return platform::crtSinCosf(x, 0); }
inline float cosf32(float x) { return platform::crtSinCosf(x, 1); }
inline bool finite(float v) { return std::isfinite(v); }

// (x, y) -> (c x + s y, -s x + c y).
inline Point2f rotate(const Point2f& p, float c, float s) {
  // With c = 0 and s = 1, a quarter turn, (1, 0) goes to (0, -1).
  return {c * p.x + s * p.y, -s * p.x + c * p.y};
}

// Four-pair DLT without normalisation on a stack work buffer, so a view
// allocates nothing for its homographies.
bool fourPointHomography(const Point2f src[4], const Point2f dst[4], float H[9]) {
  float work[256];
  float* w = homographyDltWorkFloats(4) <= 256 ? work : nullptr;
  Homography out;
  if (!estimateHomographyDlt(src, dst, 4, &out, w, 0)) return false;
  std::memcpy(H, out.h, sizeof out.h);
  return true;
}

// Takes the pointer by reference and nulls it, so releasing twice, or releasing an image that was
// never made, does nothing the second time.
void deleteImage(Image*& image) {
  if (!image) return;
  image->release();
  hookDelete(image);
  image = nullptr;
}

// A new one-channel image holding a copy of the pixels, or null.
Image* copyImage(const uint8_t* data, int32_t width, int32_t height) {
  // The byte count is worked out before anything is allocated; a size that imageByteCount refuses
  // costs no allocation.
  uint64_t bytes = 0;
  if (!data || width < 1 || height < 1 || !imageByteCount(width, height, 1, &bytes)) return nullptr;
  Image* image = hookNew<Image>();
  if (!image) return nullptr;
  if (!image->create(static_cast<uint32_t>(width), static_cast<uint32_t>(height), 1)) {
    hookDelete(image);
    return nullptr;
  }
  std::memcpy(image->data, data, bytes);
  return image;
}

// A view side from float bounds: refused when they are not finite or the
// extent (plus both borders) leaves 1 .. kMaxViewSide, before any conversion.
bool viewSide(float minV, float maxV, int32_t border, uint32_t* side) {
  const float extent = maxV - minV;
  // Comparisons with NaN are false, and the negated range test turns that into a refusal. The test
  // has to come before the cast below, because converting an out-of-range float to int is
  // undefined.
  if (!finite(minV) || !finite(maxV) || !(extent >= 0.0f && extent <= kMaxViewSide)) return false;
  // The fraction is dropped and the border counted on both sides: an extent of 99.7 with border 2
  // gives 99 + 4 = 103. With border 0 an extent of 0.4 gives 0, which is refused next. The 64-bit
  // sum cannot overflow for any 32-bit border.
  const int64_t s = static_cast<int64_t>(static_cast<int32_t>(extent)) + 2 * int64_t{border};
  if (s < 1 || s > static_cast<int64_t>(kMaxViewSide)) return false;
  *side = static_cast<uint32_t>(s);
  return true;
}

bool outputSizeOk(int32_t width, int32_t height) {
  return width >= 1 && height >= 1 && width <= static_cast<int32_t>(kMaxViewSide) &&
         height <= static_cast<int32_t>(kMaxViewSide);
}

}  // namespace

void TrainingViewGenerator::init() {
  // release() reads the three image pointers, so they must already be null or own an image when
  // init runs.
  release();
  angleRange[0] = 0.0f;
  angleRange[1] = 360.0f;
  scaleRange[0] = 0.5f;
  scaleRange[1] = 1.5f;
  tiltRange[0] = 30.0f;
  tiltRange[1] = 90.0f;
  rollRange[0] = 0.0f;
  rollRange[1] = 360.0f;
  std::memcpy(homography, kIdentity, sizeof homography);
  std::memcpy(inverseHomography, kIdentity, sizeof inverseHomography);
  angle = tilt = roll = scale = 0.0f;
  gainBiasEnabled = 1;
  noiseEnabled = 0;
  noiseAmplitude = 20;
  useBackground = 0;
  offsetX = offsetY = 0;
  backgroundFailed_ = false;
}

void TrainingViewGenerator::release() {
  deleteImage(source);
  deleteImage(view);
  deleteImage(background);
}

// Keeps two separate copies of the pixels, the untouched source and a view to be overwritten by
// rendering. It is all or nothing: if either copy fails, both pointers end up null. The old images
// go before the data is read, so data must not point into them.
bool TrainingViewGenerator::setSource(const uint8_t* data, int32_t width, int32_t height) {
  deleteImage(source);
  deleteImage(view);
  source = copyImage(data, width, height);
  view = source ? copyImage(data, width, height) : nullptr;
  if (!view) {
    deleteImage(source);
    return false;
  }
  backgroundFailed_ = false;
  return true;
}

bool TrainingViewGenerator::setBackground(const uint8_t* data, int32_t width, int32_t height) {
  uint64_t bytes = 0;
  bool ok = data && width >= 1 && height >= 1 && imageByteCount(width, height, 1, &bytes);
  // An existing background object is kept and only resized by ensure; a new one is made just for
  // the first call or after a failure.
  if (ok && !background) {
    background = hookNew<Image>();
    ok = background != nullptr;
  }
  ok = ok && background->ensure(static_cast<uint32_t>(width), static_cast<uint32_t>(height), 1);
  if (!ok) {
    // Views over a background that is not there would be silently wrong.
    deleteImage(background);
    useBackground = 0;
    // Stays set until a later setBackground or setSource succeeds, or init runs.
    backgroundFailed_ = true;
    return false;
  }
  std::memcpy(background->data, data, bytes);
  useBackground = 1;
  backgroundFailed_ = false;
  return true;
}

// Puts the undistorted source back into the view and makes both matrices identity, so point
// mapping matches the pixels again.
bool TrainingViewGenerator::resetView() {
  if (!usable() || !view->clone(*source)) return false;
  std::memcpy(homography, kIdentity, sizeof homography);
  std::memcpy(inverseHomography, kIdentity, sizeof inverseHomography);
  return true;
}

// The draws go into members, so the pose of the last random view can be read afterwards. The
// functions that take explicit parameters leave these members alone.
void TrainingViewGenerator::drawParameters() {
  angle = randomFloat(angleRange[0], angleRange[1]);
  tilt = randomFloat(tiltRange[0], tiltRange[1]);
  roll = randomFloat(rollRange[0], rollRange[1]);
  scale = randomFloat(scaleRange[0], scaleRange[1]);
}

// Computes where the four source corners land for a pose, as x, y pairs in the order (0, 0), (0,
// H1), (W1, H1), (W1, 0). The corners are rotated, sent through a tilt homography fitted to their
// bounding box, rolled, then shifted and scaled. The caller must pair them with source corners in
// that same order. It overwrites the homography member on the way, even when it later fails, while
// corners is written only on success.
bool TrainingViewGenerator::computeViewCorners(float angleDegrees, float tiltDegrees,
                                               float rollDegrees, float scaleFactor,
                                               float corners[8]) {
  if (!source) return false;
  const float w = static_cast<float>(source->width), h = static_cast<float>(source->height);
  const float W1 = w - 1.0f, H1 = h - 1.0f;
  const Point2f sourceCorners[4] = {{0, 0}, {0, H1}, {W1, H1}, {W1, 0}};

  // In-plane rotation and the box around it.
  const float a = radians(angleDegrees);
  const float c = cosf32(a), s = sinf32(a);
  Point2f p[4];
  for (int i = 0; i < 4; ++i) p[i] = rotate(sourceCorners[i], c, s);
  float minX, maxX, minY, maxY;
  minMax4(p[0].x, p[1].x, p[2].x, p[3].x, minX, maxX);
  minMax4(p[0].y, p[1].y, p[2].y, p[3].y, minY, maxY);
  const float wR = maxX - minX, hR = maxY - minY;

  // The tilt: the box's edge midpoints as seen from 1.5 wR away.
  const float t = radians(tiltDegrees);
  const float ct = cosf32(t), st = sinf32(t);
  const float D = 1.5f * wR;
  const float half = wR / 2.0f;
  // D is 1.5 wR, so the denominators equal wR * (3 + ct) and wR * (3 - ct) and cannot vanish while
  // wR is positive. At 90 degrees ct is 0 and L1 and L2 both come to wR / 6, a view without
  // foreshortening. At 0 degrees both lengths shrink to 0 and the plane is seen edge-on. Between
  // these they differ, which gives the perspective.
  const float A = half * (wR + 2.0f * D * ct) / (ct * wR + 2.0f * D);
  const float B = half * (2.0f * D * ct - wR) / (2.0f * D - ct * wR);
  const float E = half * 2.0f * D * st / (ct * wR + 2.0f * D);
  const float F = half * 2.0f * D * st / (2.0f * D - ct * wR);
  const float l1x = ct * D - A - ct * (D - half), l1y = st * D - E - st * (D - half);
  const float l2x = ct * D - B - ct * (D - half), l2y = st * D - F - st * (D - half);
  const float L1 = std::sqrt(l1x * l1x + l1y * l1y);
  const float L2 = std::sqrt(l2x * l2x + l2y * l2y);
  const float K = hR * half / (2.0f * D);
  // The left and right midpoints go to the vertical axis and the other two to the horizontal one,
  // so the tilted view is also a quarter turn from the box. At 90 degrees wR becomes L1 + L2 = wR
  // / 3 and hR becomes 2K = hR / 3; the final scaling takes out that common factor.
  const Point2f mids[4] = {{minX, minY + hR / 2.0f},
                           {minX + half, minY + hR},
                           {minX + wR, minY + hR / 2.0f},
                           {minX + half, minY}};
  const Point2f tilted[4] = {{0, -L1}, {-K, 0}, {0, L2}, {K, 0}};
  float T[9];
  if (!fourPointHomography(mids, tilted, T)) return false;
  // Only a scratch value here: buildHomography and setViewWithOffset replace it with the full
  // source-to-view matrix.
  std::memcpy(homography, T, sizeof T);
  for (Point2f& q : p) {
    Homography TH;
    std::memcpy(TH.h, T, sizeof T);
    float u, v;
    mapHomogeneousPoint(&TH, &u, &v, q.x, q.y, 1.0f);
    q = {u, v};
  }

  // Roll, then the view moved to (0, 0) with its longer side scale x the
  // longer source side.
  const float r = radians(rollDegrees);
  const float cr = cosf32(r), sr = sinf32(r);
  for (Point2f& q : p) q = rotate(q, cr, sr);
  float mnX, mxX, mnY, mxY;
  minMax4(p[0].x, p[1].x, p[2].x, p[3].x, mnX, mxX);
  minMax4(p[0].y, p[1].y, p[2].y, p[3].y, mnY, mxY);
  // A 101 x 51 source at angle 0, tilt 90, roll 0 and scale 1 spans about 16.7 by 33.3 at this
  // point. That makes k about 101 / 33.3 = 3.03 and the view about 50.5 wide and 101 high.
  const float k = scaleFactor * std::max(w, h) / std::max(mxX - mnX, mxY - mnY);
  float out[8];
  for (int i = 0; i < 4; ++i) {
    out[2 * i] = (p[i].x - mnX) * k;
    out[2 * i + 1] = (p[i].y - mnY) * k;
  }
  // Catches degenerate poses too: if all corners coincide, k is infinite and 0 times infinity is
  // NaN.
  for (float v : out) {
    if (!finite(v)) return false;
  }
  std::memcpy(corners, out, sizeof out);
  return true;
}

// Fits the source-to-view homography for a pose and stores it with the offsets used. A return of
// true with mirrored set means the matrix exists but flips orientation; inverseHomography is then
// left unchanged, so the caller must either reject the result or compute the inverse itself, as
// renderWithBorder does.
bool TrainingViewGenerator::buildHomography(int32_t outWidth, int32_t outHeight, int32_t offsetXIn,
                                            int32_t offsetYIn, float angleDegrees,
                                            float tiltDegrees, float rollDegrees, float scaleFactor,
                                            bool* mirrored) {
  *mirrored = false;
  float corners[8];
  if (!computeViewCorners(angleDegrees, tiltDegrees, rollDegrees, scaleFactor, corners))
    return false;

  // Offsets count as given only when both are non-zero. Otherwise a non-zero output size centres
  // the view, and with no output size the corners stay where computeViewCorners put them, starting
  // at (0, 0).
  const bool given = offsetXIn != 0 && offsetYIn != 0;
  int32_t ox = offsetXIn, oy = offsetYIn;
  bool apply = given;
  if ((outWidth != 0 || outHeight != 0) && !given) {
    float minX, maxX, minY, maxY;
    minMax4(corners[0], corners[2], corners[4], corners[6], minX, maxX);
    minMax4(corners[1], corners[3], corners[5], corners[7], minY, maxY);
    // The extents become ints: only views that could be rendered are centred.
    if (!(maxX - minX <= kMaxViewSide && maxY - minY <= kMaxViewSide)) return false;
    // For a 640 x 480 output and a view spanning 300.7 by 200.2, the offsets are 320 - 150 = 170
    // and 240 - 100 = 140. A view larger than the output gets negative offsets and is cropped on
    // both sides.
    ox = outWidth / 2 - static_cast<int32_t>(maxX - minX) / 2;
    oy = outHeight / 2 - static_cast<int32_t>(maxY - minY) / 2;
    apply = true;
  }
  offsetX = ox;
  offsetY = oy;
  if (apply) {
    for (int i = 0; i < 4; ++i) {
      corners[2 * i] += static_cast<float>(ox);
      corners[2 * i + 1] += static_cast<float>(oy);
    }
  }

  // computeViewCorners has already refused a null source, so it can be dereferenced here.
  const float W1 = static_cast<float>(source->width) - 1.0f;
  const float H1 = static_cast<float>(source->height) - 1.0f;
  const Point2f from[4] = {{0, 0}, {0, H1}, {W1, H1}, {W1, 0}};
  const Point2f to[4] = {{corners[0], corners[1]},
                         {corners[2], corners[3]},
                         {corners[4], corners[5]},
                         {corners[6], corners[7]}};
  if (!fourPointHomography(from, to, homography)) return false;
  if (!hasNonNegativeDeterminant(homography)) {
    *mirrored = true;
    return true;
  }
  invertMatrix3x3(homography, inverseHomography);
  return true;
}

// Stricter than buildHomography: a mirrored result counts as failure, although homography and the
// offsets have been overwritten by then.
bool TrainingViewGenerator::computeHomography(int32_t outWidth, int32_t outHeight,
                                              int32_t offsetXIn, int32_t offsetYIn,
                                              float angleDegrees, float tiltDegrees,
                                              float rollDegrees, float scaleFactor) {
  bool mirrored = false;
  return buildHomography(outWidth, outHeight, offsetXIn, offsetYIn, angleDegrees, tiltDegrees,
                         rollDegrees, scaleFactor, &mirrored) &&
         !mirrored;
}

void TrainingViewGenerator::applyPhotometry() {
  if (gainBiasEnabled) {
    // Gain lies between 0.8 and 1.2 and bias between -10 and 10. A draw of 0.25 for each gives
    // gain 0.9 and bias -5.
    const float gain = 0.8f + 0.4f * randomFloat(0.0f, 1.0f);
    const float bias = 20.0f * randomFloat(0.0f, 1.0f) - 10.0f;
    applyGainBias(view->data, static_cast<int32_t>(view->width), static_cast<int32_t>(view->height),
                  gain, bias);
  }
  // Noise needs both the switch and a positive amplitude; after init the amplitude is 20 but the
  // switch is off.
  if (noiseAmplitude > 0 && noiseEnabled) {
    addUniformNoise(view->data, static_cast<int32_t>(view->width),
                    static_cast<int32_t>(view->height), noiseAmplitude);
  }
}

bool TrainingViewGenerator::renderWithBorder(int32_t border) {
  if (!warpWithBorder(*source, *view, homography, border)) return false;
  // Has to follow the warp, because warpWithBorder adds the border to the translation terms of
  // homography in place. An inverse taken earlier would not match the stored matrix.
  invertMatrix3x3(homography, inverseHomography);
  applyPhotometry();
  return true;
}

bool TrainingViewGenerator::generate(int32_t border) {
  outOfMemory_ = false;
  if (!usable()) return false;
  drawParameters();
  // A mirrored view is still rendered; only a missing homography stops it.
  bool mirrored = false;
  // Zero sizes and offsets mean no centring: the view starts at the origin and its size comes from
  // the warped bounds.
  if (!buildHomography(0, 0, 0, 0, angle, tilt, roll, scale, &mirrored)) return false;
  return renderWithBorder(border);
}

bool TrainingViewGenerator::generateWithParameters(float angleDegrees, float tiltDegrees,
                                                   float rollDegrees, float scaleFactor) {
  outOfMemory_ = false;
  if (!usable()) return false;
  bool mirrored = false;
  if (!buildHomography(0, 0, 0, 0, angleDegrees, tiltDegrees, rollDegrees, scaleFactor, &mirrored))
    return false;
  return renderWithBorder(0);
}

// Renders with the caller's matrix after removing its translation. The warped corners are shifted
// so that their minimum is 0 on both axes, and the homography is refitted to them. A pure move by
// (-30, 12) therefore ends up as the identity, up to scale and rounding.
bool TrainingViewGenerator::generateWithHomography(const float H[9]) {
  outOfMemory_ = false;
  if (!usable() || !H) return false;
  std::memcpy(homography, H, sizeof homography);
  const float w = static_cast<float>(source->width), h = static_cast<float>(source->height);
  const Point2f from[4] = {{0, 0}, {0, h}, {w, h}, {w, 0}};
  Homography given;
  std::memcpy(given.h, H, sizeof given.h);
  Point2f to[4];
  applyHomography(from, 4, &given, to);
  for (const Point2f& p : to) {
    if (!finite(p.x) || !finite(p.y)) return false;
  }
  // Both axes move by their minimum, so the view holds all of the warped image.
  float minX, maxX, minY, maxY;
  minMax4(to[0].x, to[1].x, to[2].x, to[3].x, minX, maxX);
  minMax4(to[0].y, to[1].y, to[2].y, to[3].y, minY, maxY);
  for (Point2f& p : to) {
    p.x -= minX;
    p.y -= minY;
  }
  if (!fourPointHomography(from, to, homography)) return false;
  invertMatrix3x3(homography, inverseHomography);
  return renderWithBorder(0);
}

bool TrainingViewGenerator::generateFixedSize(int32_t outWidth, int32_t outHeight,
                                              int32_t offsetXIn, int32_t offsetYIn) {
  outOfMemory_ = false;
  if (!usable() || !outputSizeOk(outWidth, outHeight)) return false;
  bool found = false;
  // Each attempt draws a fresh pose, since repeating a rejected one would fail again. Only the fit
  // is retried; rendering happens once, after a usable homography turns up. The size was checked
  // first so that a bad request consumes no draws.
  for (int32_t attempt = 0; attempt < kMaxViewAttempts && !found; ++attempt) {
    drawParameters();
    found = computeHomography(outWidth, outHeight, offsetXIn, offsetYIn, angle, tilt, roll, scale);
  }
  if (!found || !renderIntoView(*source, *view, homography, outWidth, outHeight)) return false;
  applyPhotometry();
  return true;
}

bool TrainingViewGenerator::generateFixedSizeWithHomography(const float H[9], int32_t outWidth,
                                                            int32_t outHeight) {
  outOfMemory_ = false;
  if (!usable() || !H) return false;
  std::memcpy(homography, H, sizeof homography);
  // The output size is validated inside renderIntoView, and the matrix is used as given, without
  // shifting or centring.
  if (!renderIntoView(*source, *view, homography, outWidth, outHeight)) return false;
  applyPhotometry();
  return true;
}

bool TrainingViewGenerator::renderIntoView(const Image& src, Image& dst, const float H[9],
                                           int32_t outWidth, int32_t outHeight) {
  if (!src.data || !H || !outputSizeOk(outWidth, outHeight)) return false;
  outOfMemory_ = false;
  // outOfMemory_ lets a caller tell a failed allocation from refused arguments, as both return
  // false.
  if (!dst.ensure(static_cast<uint32_t>(outWidth), static_cast<uint32_t>(outHeight), 1)) {
    outOfMemory_ = true;
    return false;
  }
  const int32_t sw = static_cast<int32_t>(src.width), sh = static_cast<int32_t>(src.height);
  if (!useBackground) {
    warpPerspectiveBounded(src.data, sw, sh, H, dst.data, outWidth, outHeight, 1);
  } else if (background && background->data) {
    // Copies the top-left overlap row by row because the two widths may differ: an 800 x 600
    // background in a 640 x 480 view gives 480 rows of 640 bytes. It must precede the warp, which
    // draws into the same pixels.
    const uint32_t rows = std::min(background->height, dst.height);
    const uint32_t bytes = std::min(background->width, dst.width);
    for (uint32_t y = 0; y < rows; ++y)
      std::memcpy(dst.data + uint64_t{y} * dst.width,
                  background->data + uint64_t{y} * background->width, bytes);
    warpPerspectiveBounded(src.data, sw, sh, H, dst.data, outWidth, outHeight, 0);
  }
  return true;
}

// Sizes dst from the warped corners of src plus the border, then warps. Only the extent of the
// bounds is used, so H should already place the image near the origin, as the callers here
// arrange. H is changed only once the size and the allocation have succeeded.
bool TrainingViewGenerator::warpWithBorder(const Image& src, Image& dst, float H[9],
                                           int32_t border) {
  outOfMemory_ = false;
  if (!src.data || !H || border < 0 || border > static_cast<int32_t>(kMaxViewSide)) return false;
  const int32_t sw = static_cast<int32_t>(src.width), sh = static_cast<int32_t>(src.height);
  float minX, maxX, minY, maxY;
  warpedBounds(sw, sh, H, minX, maxX, minY, maxY);
  uint32_t vw = 0, vh = 0;
  if (!viewSide(minX, maxX, border, &vw) || !viewSide(minY, maxY, border, &vh)) return false;
  if (!dst.ensure(vw, vh, 1)) {
    outOfMemory_ = true;
    return false;
  }
  H[2] += static_cast<float>(border);
  H[5] += static_cast<float>(border);
  warpPerspective(src.data, sw, sh, H, dst.data, static_cast<int32_t>(vw), static_cast<int32_t>(vh),
                  1);
  return true;
}

void TrainingViewGenerator::warpedBounds(int32_t width, int32_t height, const float H[9],
                                         float& minX, float& maxX, float& minY, float& maxY) {
  Homography M;
  std::memcpy(M.h, H, sizeof M.h);
  const float r = static_cast<float>(width - 1), b = static_cast<float>(height - 1);
  const float cx[4] = {0, r, 0, r}, cy[4] = {0, 0, b, b};
  minX = minY = FLT_MAX;
  maxX = maxY = -FLT_MAX;
  bool nan = false;
  for (int i = 0; i < 4; ++i) {
    float u, v;
    mapHomogeneousPoint(&M, &u, &v, cx[i], cy[i], 1.0f);
    // std::min and std::max as called here keep the old extreme when the new value is NaN, so a
    // bad corner would vanish unnoticed without this flag. The NaN bounds reported instead make
    // viewSide refuse the view.
    nan = nan || std::isnan(u) || std::isnan(v);
    minX = std::min(minX, u);
    maxX = std::max(maxX, u);
    minY = std::min(minY, v);
    maxY = std::max(maxY, v);
  }
  // A corner without a position leaves no extremes to report.
  if (nan) minX = maxX = minY = maxY = NAN;
}

// A null H selects the stored homography.
void TrainingViewGenerator::mapPoint(float& u, float& v, float x, float y, const float* H) const {
  Homography M;
  std::memcpy(M.h, H ? H : homography, sizeof M.h);
  mapHomogeneousPoint(&M, &u, &v, x, y, 1.0f);
}

void TrainingViewGenerator::mapPointInverse(float& u, float& v, float x, float y,
                                            const float* H) const {
  Homography M;
  if (H) {
    // A caller's H is the forward source-to-view matrix and is inverted on each call; a null H
    // uses the stored inverse instead.
    invertMatrix3x3(H, M.h);
  } else {
    std::memcpy(M.h, inverseHomography, sizeof M.h);
  }
  mapHomogeneousPoint(&M, &u, &v, x, y, 1.0f);
}

// Sets the matrices for a pose moved by dx, dy without rendering anything. The offsets are
// fractional and go straight into the corners, leaving offsetX and offsetY as they were. The fit
// goes to a local matrix, so both members change together or not at all.
bool TrainingViewGenerator::setViewWithOffset(float angleDegrees, float tiltDegrees,
                                              float rollDegrees, float scaleFactor, float dx,
                                              float dy) {
  // The corners use `homography` as scratch: a failure restores it.
  float kept[9];
  std::memcpy(kept, homography, sizeof kept);
  float corners[8];
  float H[9];
  if (!computeViewCorners(angleDegrees, tiltDegrees, rollDegrees, scaleFactor, corners)) {
    std::memcpy(homography, kept, sizeof kept);
    return false;
  }
  const float W1 = static_cast<float>(source->width) - 1.0f;
  const float H1 = static_cast<float>(source->height) - 1.0f;
  const Point2f from[4] = {{0, 0}, {0, H1}, {W1, H1}, {W1, 0}};
  Point2f to[4];
  for (int i = 0; i < 4; ++i) to[i] = {corners[2 * i] + dx, corners[2 * i + 1] + dy};
  if (!fourPointHomography(from, to, H)) {
    std::memcpy(homography, kept, sizeof kept);
    return false;
  }
  std::memcpy(homography, H, sizeof H);
  invertMatrix3x3(homography, inverseHomography);
  return true;
}

// Expands the determinant along the first row. A flip such as diag(-1, 1, 1) gives -1 and is
// reported as mirrored, while exactly 0 passes.
bool TrainingViewGenerator::hasNonNegativeDeterminant(const float H[9]) {
  const float det = H[0] * (H[4] * H[8] - H[5] * H[7]) - H[1] * (H[3] * H[8] - H[5] * H[6]) +
                    H[2] * (H[3] * H[7] - H[4] * H[6]);
  return det >= 0.0f;  // a NaN determinant is no orientation at all
}

void TrainingViewGenerator::minMax4(float a, float b, float c, float d, float& min, float& max) {
  min = std::min(std::min(a, b), std::min(c, d));
  max = std::max(std::max(a, b), std::max(c, d));
}

}  // namespace vizar
