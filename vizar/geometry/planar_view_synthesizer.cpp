/*
 * Makes synthetic views of a flat image by warping it through a homography, and records in a mask
 * which pixels the source covers. setSource must come first, as it copies the image and creates
 * the view and mask. generateView then draws a random homography, fitted by estimateHomographyDlt
 * to four moved corners, and renderView sizes the view from the mapped corners and hands over to
 * warpWithMask. Other entry points take the homography from the caller instead. Fits on one object
 * share the workspace made in the constructor, so they must not run at the same time, and they
 * fail after release().
 */
#include "vizar/geometry/planar_view_synthesizer.h"

#include <cfloat>
#include <cmath>
#include <cstring>

#include "platform/crt_math.h"
#include "platform/crt_random.h"
#include "vizar/core/allocator_hooks.h"
#include "vizar/core/finite_values.h"
#include "vizar/core/noise_gain.h"
#include "vizar/geometry/homography_dlt.h"
#include "vizar/geometry/lapack_drivers.h"
#include "vizar/geometry/matrix_products.h"
#include "vizar/geometry/scoped_array.h"

namespace vizar {

namespace {

constexpr float kDegreesToRadians = 3.14159265358979f / 180.0f;
// Starting length only: estimateHomographyDlt takes a larger block when svdWorkSize asks for one.
constexpr int32_t kInitialLapackWork = 45;

inline float sinf32(float x) { return platform::crtSinCosf(x, 0); }
inline float cosf32(float x) { return platform::crtSinCosf(x, 1); }

// (x, y) -> (c x + s y, -s x + c y).
inline Point2f rotate(const Point2f& p, float c, float s) {
  // At 90 degrees (1, 0) goes to (0, -1).
  return {c * p.x + s * p.y, -s * p.x + c * p.y};
}

struct Box {
  float minX, minY, maxX, maxY;
};

// start must exceed the size of any coordinate, or the box keeps the start value. A count of 0
// returns an inverted box, and NaN coordinates are passed over because their comparisons fail.
Box boundingBox(const Point2f* p, int count, float start) {
  Box b = {start, start, -start, -start};
  for (int i = 0; i < count; ++i) {
    if (p[i].x < b.minX) b.minX = p[i].x;
    if (p[i].y < b.minY) b.minY = p[i].y;
    if (p[i].x > b.maxX) b.maxX = p[i].x;
    if (p[i].y > b.maxY) b.maxY = p[i].y;
  }
  return b;
}

// A view side taken from a float box: refused when not finite or oversized,
// before any conversion to int.
bool viewSide(float extent, uint32_t* side) {
  // Written as a negated range so that NaN is refused too. The extent is then truncated and raised
  // to at least 1: 640.9 gives 640 and 0.3 gives 1.
  if (!(extent >= 0.0f && extent <= kMaxViewSide)) return false;
  const int32_t s = static_cast<int32_t>(extent);
  *side = s < 1 ? 1u : static_cast<uint32_t>(s);
  return true;
}

// Takes the pointer by reference so that the owner's copy is nulled along with the delete.
void destroyImage(PlanarImage*& image) {
  hookDelete(image);
  image = nullptr;
}

// A new image of the given shape, or null when it cannot be created.
PlanarImage* createImage(int32_t width, int32_t height, int32_t planes) {
  // Tested while still signed: a width of -1 would become 4294967295 in the casts below.
  if (width < 1 || height < 1 || planes < 1) return nullptr;
  PlanarImage* image = hookNew<PlanarImage>(static_cast<uint32_t>(width),
                                            static_cast<uint32_t>(height),
                                            static_cast<uint32_t>(planes));
  // An image whose pixel block could not be allocated is discarded here, so callers need to test
  // only the image pointer.
  if (image && !image->data) destroyImage(image);
  return image;
}

uint64_t imageBytes(const PlanarImage* image) {
  // Widened before the first multiplication so that the product is formed in 64 bits.
  return static_cast<uint64_t>(image->width) * image->height * static_cast<uint32_t>(image->planes);
}

}  // namespace

float randomFloat(float lo, float hi) {
  const float r = static_cast<float>(platform::crtRand());
  // A raw value of 2^29 scales to 0.5, so the range -10 to 30 yields 10.
  return lo + (hi - lo) * (r * 9.31322574615478515625e-10f);  // 2^-30
}

Point2f subtractPoints(const Point2f* a, const Point2f* b) { return {a->x - b->x, a->y - b->y}; }
Point2f addPoints(const Point2f* a, const Point2f* b) { return {a->x + b->x, a->y + b->y}; }
float cross2D(const Point2f* a, const Point2f* b) { return a->x * b->y - a->y * b->x; }

PlanarViewSynthesizer::PlanarViewSynthesizer() {
  // Any of these allocations may fail without a report from the constructor. estimateHomographyDlt
  // tests the workspace and its matrices on each call.
  dlt = hookNew<DltWorkspace>();
  if (!dlt) return;
  // 16 columns suit eight correspondences, two equations each. Another count resizes the matrix on
  // its first fit.
  dlt->designMatrix = hookNew<RowMatrix>(9u, 16u);
  dlt->rightVectors = hookNew<RowMatrix>(9u, 9u);
  dlt->leftVectors = hookNew<RowMatrix>(16u, 16u);
  dlt->singularValues = hookNew<FloatVector>(9u);
  dlt->lapackWork = allocZeroedArray<float>(kInitialLapackWork);
  // Size 0 after a failed allocation makes the next fit try again, because it is below any length
  // needed.
  dlt->lapackWorkSize = dlt->lapackWork ? kInitialLapackWork : 0;
}

// The parts are freed before the workspace that points to them. The homographies keep their
// values, but without a workspace further fits return false.
void PlanarViewSynthesizer::release() {
  if (dlt) {
    hookDelete(dlt->designMatrix);
    hookDelete(dlt->rightVectors);
    hookDelete(dlt->leftVectors);
    hookDelete(dlt->singularValues);
    freeCountedBlock(dlt->sampleOrder);
    freeCountedBlock(dlt->inlierFlags);
    freeCountedBlock(dlt->lapackWork);
    hookDelete(dlt);
    dlt = nullptr;
  }
  destroyImage(source);
  destroyImage(view);
  destroyImage(mask);
}

// Finds H with dst ~ H src. Each pair gives two linear equations in the nine entries, and the
// solution is the right singular vector of the smallest singular value, scaled to make the last
// entry 1. out is written only on success, so a refused fit leaves the caller's earlier homography
// in place.
bool PlanarViewSynthesizer::estimateHomographyDlt(const Point2f* src, const Point2f* dst,
                                                  int32_t n, Homography* out, uint8_t normalize) {
  if (n < 4 || !src || !dst || !out || !dlt || !dlt->designMatrix || !dlt->rightVectors ||
      !dlt->leftVectors || !dlt->singularValues)
    return false;
  const uint64_t m64 = 2ull * static_cast<uint64_t>(n);
  // The 9 * 2n elements must be countable in an int32, which allows n up to 119304647. Doing this
  // in 64 bits keeps the test itself from overflowing.
  if (9 * m64 > INT32_MAX) return false;
  const uint32_t m = static_cast<uint32_t>(m64);

  // One block for both sets: source points in the first n places, destination points in the next
  // n. Nothing is needed when normalize is 0.
  ScopedArray<Point2f> normalized(normalize ? m64 : 0);
  const Point2f* s = src;
  const Point2f* d = dst;
  float ss = 1.0f, smx = 0.0f, smy = 0.0f, ds = 1.0f, dmx = 0.0f, dmy = 0.0f;
  if (normalize) {
    Point2f* ns = normalized.get();
    if (!ns || !normalizePointSet(src, n, ns, &ss, &smx, &smy) ||
        !normalizePointSet(dst, n, ns + n, &ds, &dmx, &dmy))
      return false;
    s = ns;
    d = ns + n;
  }

  // The system is re-created only when the point count changes. Only the
  // right singular vectors are read, so no left factor is formed and
  // leftVectors keeps its size from construction.
  RowMatrix* A = dlt->designMatrix;
  // Nine rows of m stored row by row have the same layout as an m by 9 matrix stored by columns,
  // which is what LAPACK reads.
  if (A->rows != 9 || A->cols != m) {
    A->release();
    if (!A->resize(9, m)) return false;
  }
  if (!dlt->rightVectors->resize(9, 9) || !dlt->singularValues->resize(9)) return false;
  const LapackInt L = svdWorkSize(static_cast<LapackInt>(m), 9);
  // The block grows when a fit needs more and is otherwise reused.
  if (dlt->lapackWorkSize < L) {
    freeCountedBlock(dlt->lapackWork);
    dlt->lapackWork = allocZeroedArray<float>(static_cast<uint64_t>(L));
    dlt->lapackWorkSize = L;  // a null block makes computeSvd take its own
  }

  float* a = A->block();
  for (int32_t i = 0; i < n; ++i) {
    const float x = s[i].x, y = s[i].y, xp = d[i].x, yp = d[i].y;
    const uint32_t r0 = 2 * static_cast<uint32_t>(i), r1 = r0 + 1;
    // These are the y and x equations multiplied through by the denominator. For (1, 2) going to
    // (3, 4), row0 is 0 0 0 -1 -2 -1 4 8 4 and row1 is 1 2 1 0 0 0 -3 -6 -3.
    const float row0[9] = {0, 0, 0, -x, -y, -1, x * yp, y * yp, yp};
    const float row1[9] = {x, y, 1, 0, 0, 0, -x * xp, -y * xp, -xp};
    for (uint32_t j = 0; j < 9; ++j) {
      a[r0 + m * j] = row0[j];
      a[r1 + m * j] = row1[j];
    }
  }
  float* vt = dlt->rightVectors->block();
  if (!computeSvdRightVectors(a, static_cast<LapackInt>(m), 9, vt, dlt->singularValues->data,
                              dlt->lapackWork))
    return false;
  // vt is stored by columns, so entry j of its last row is at 8 + 9j. Singular values come in
  // descending order, which makes that row the best solution.
  const float v8 = vt[8 + 9 * 8];
  // A zero last entry means that H sends the origin to infinity, so it cannot be scaled to end in
  // 1.
  if (v8 == 0.0f) return false;
  float h[9];
  for (int j = 0; j < 9; ++j) h[j] = vt[8 + 9 * j] / v8;

  if (normalize) {
    RowMatrix T(3, 3), Hn(3, 3), Ts(3, 3);
    if (!T.block() || !Hn.block() || !Ts.block()) return false;
    // Each of these maps p to scale * (p - mean). The fit was made between normalized points, so
    // the result is inverse(Td) * Hn * Ts, built up in T from left to right.
    const float td[9] = {ds, 0, -ds * dmx, 0, ds, -ds * dmy, 0, 0, 1};
    const float tsv[9] = {ss, 0, -ss * smx, 0, ss, -ss * smy, 0, 0, 1};
    std::memcpy(T.block(), td, sizeof td);
    std::memcpy(Ts.block(), tsv, sizeof tsv);
    std::memcpy(Hn.block(), h, sizeof h);
    if (!invertRowMatrix3x3(&T) || !multiplyMatrixInPlace(&T, &Hn) ||
        !multiplyMatrixInPlace(&T, &Ts))
      return false;
    std::memcpy(h, T.block(), sizeof h);
  }
  if (!allFinite(h, 9)) return false;  // never a success full of NaN
  std::memcpy(out->h, h, sizeof h);
  return true;
}

// Adjugate over determinant. The input must be non-singular, since a zero determinant produces
// non-finite entries and no error return. The result is collected in r first, so in and out may be
// the same object.
void PlanarViewSynthesizer::invert3x3(const Homography* in, Homography* out) {
  const float* m = in->h;
  const float det = m[0] * m[4] * m[8] + m[2] * m[3] * m[7] + m[1] * m[5] * m[6] -
                    m[0] * m[5] * m[7] - m[2] * m[4] * m[6] - m[1] * m[3] * m[8];
  const float f = 1.0f / det;
  const float r[9] = {f * (m[4] * m[8] - m[5] * m[7]), f * (m[2] * m[7] - m[1] * m[8]),
                      f * (m[1] * m[5] - m[2] * m[4]), f * (m[5] * m[6] - m[3] * m[8]),
                      f * (m[0] * m[8] - m[2] * m[6]), f * (m[2] * m[3] - m[0] * m[5]),
                      f * (m[3] * m[7] - m[4] * m[6]), f * (m[1] * m[6] - m[0] * m[7]),
                      f * (m[0] * m[4] - m[1] * m[3])};
  std::memcpy(out->h, r, sizeof r);
}

// A point on the line at infinity gets the marker and turns the result false, but the rest are
// still projected. Coordinates are read before the write, so out may be the points array itself.
bool PlanarViewSynthesizer::projectPoints(const Point2f* points, int32_t n, const Homography* H,
                                          Point2f* out) {
  const float* h = H->h;
  bool ok = true;
  for (int32_t i = 0; i < n; ++i) {
    const float x = points[i].x, y = points[i].y;
    const float w = h[6] * x + h[7] * y + h[8];
    if (w == 0.0f) {
      out[i] = {infinityMarker(), infinityMarker()};
      ok = false;
      continue;
    }
    out[i] = {(h[0] * x + h[1] * y + h[2]) / w, (h[3] * x + h[4] * y + h[5]) / w};
  }
  return ok;
}

// Divides by w, and when w is exactly 0 stores FLT_MAX in both outputs. projectPoints uses
// infinityMarker() for the same case, so callers must not mix the two tests.
bool PlanarViewSynthesizer::mapPointWith(float* u, float* v, const Homography* H, float x, float y) {
  const float* h = H->h;
  const float w = h[6] * x + h[7] * y + h[8];
  if (w == 0.0f) {
    *u = FLT_MAX;
    *v = FLT_MAX;
    return false;
  }
  *u = (h[0] * x + h[1] * y + h[2]) / w;
  *v = (h[3] * x + h[4] * y + h[5]) / w;
  return true;
}

bool PlanarViewSynthesizer::mapPoint(float* u, float* v, float x, float y) const {
  return mapPointWith(u, v, &homography, x, y);
}

// Uses the stored inverse, which generateRandomHomography refreshes together with the homography.
bool PlanarViewSynthesizer::mapPointInverse(float* u, float* v, float x, float y) const {
  return mapPointWith(u, v, &inverseHomography, x, y);
}

bool PlanarViewSynthesizer::mapPointThroughInverse(float* u, float* v, const Homography* H, float x,
                                                   float y) {
  // Inverts H on each call; for many points it is cheaper to invert once and call mapPointWith, as
  // warpWithMask does.
  Homography inv;
  invert3x3(H, &inv);
  return mapPointWith(u, v, &inv, x, y);
}

void PlanarViewSynthesizer::rescaleHomography(const Homography* H, Homography* out, float s) {
  const float* h = H->h;
  // This is S H S^-1 with S = diag(s, s, 1): the same mapping when both images are scaled by s.
  // With s = 2 a shift of 5 pixels becomes 10. s must not be 0.
  const float r[9] = {h[0], h[1], s * h[2], h[3], h[4], s * h[5], h[6] / s, h[7] / s, h[8]};
  std::memcpy(out->h, r, sizeof r);
}

// data must hold width * height * planes bytes and must not point into the current source, which
// is freed before the copy. With null data the images get their shape but no pixels are copied.
// There is no return value, so callers test the source pointer.
void PlanarViewSynthesizer::setSource(const uint8_t* data, int32_t width, int32_t height,
                                      int32_t planes) {
  destroyImage(source);
  source = createImage(width, height, planes);
  if (!source) return;
  const uint64_t bytes = imageBytes(source);
  if (data) std::memcpy(source->plane(0), data, bytes);
  destroyImage(view);
  view = createImage(width, height, planes);
  if (!view) return;
  if (data) std::memcpy(view->plane(0), data, bytes);
  destroyImage(mask);
  // A placeholder: the render and warp paths resize the mask to the view before writing it.
  mask = createImage(1, 1, 1);
}

// Moves the source's corners through a turn, a tilt seen in perspective, a second turn and a
// scale, then fits one homography to the whole chain. A false result can still leave the
// homography changed.
bool PlanarViewSynthesizer::generateRandomHomography() {
  if (!source) return false;
  const float w = static_cast<float>(source->width), h = static_cast<float>(source->height);

  // The draws come in the order first turn, tilt, second turn, scale. Reordering them would change
  // the views that a given seed produces.
  const float a = randomFloat(rotationRange[0], rotationRange[1]) * kDegreesToRadians;
  const float ca = cosf32(a), sa = sinf32(a);
  // Corners are pixel centres, so they end at w - 1 and h - 1. The final fit pairs them by index
  // with mapped, so the order must be kept.
  const Point2f corners[4] = {{0, 0}, {0, h - 1}, {w - 1, h - 1}, {w - 1, 0}};
  Point2f rotated[4];
  for (int i = 0; i < 4; ++i) rotated[i] = rotate(corners[i], ca, sa);
  const Box box = boundingBox(rotated, 4, 1e11f);
  const float W = box.maxX - box.minX, Hb = box.maxY - box.minY;

  // The out-of-plane tilt as the images of the box's edge midpoints, seen
  // from 1.5 W.
  const float t = randomFloat(tiltRange[0], tiltRange[1]) * kDegreesToRadians;
  const double c = cosf32(t), s = sinf32(t), Wd = W, E = 3.0 * Wd;
  const float A1 = static_cast<float>(1.5 * c * Wd - 0.5 * Wd * (E * c + Wd) / (E + c * Wd) - c * Wd);
  const float B1 = static_cast<float>(1.5 * s * Wd - 0.5 * Wd * E * s / (E + c * Wd) - s * Wd);
  const float A2 = static_cast<float>(1.5 * c * Wd - 0.5 * Wd * (E * c - Wd) / (E - c * Wd) - c * Wd);
  const float B2 = static_cast<float>(1.5 * s * Wd - 0.5 * Wd * E * s / (E - c * Wd) - s * Wd);
  const float L1 = static_cast<float>(std::sqrt(double(A1) * A1 + double(B1) * B1));
  const float L2 = static_cast<float>(std::sqrt(double(A2) * A2 + double(B2) * B2));
  // Works out as Hb / 6, whatever the tilt: the midpoints of these two edges lie on the tilt axis.
  const float q = Hb * (W / 2) / (3 * W);
  const Point2f mids[4] = {{box.minX, box.minY + Hb / 2},
                           {box.minX + W / 2, box.minY + Hb},
                           {box.minX + W, box.minY + Hb / 2},
                           {box.minX + W / 2, box.minY}};
  const Point2f tilted[4] = {{0, -L1}, {-q, 0}, {0, L2}, {q, 0}};
  // The member serves as scratch for the tilt here, because mapPoint reads it below. The last fit
  // replaces it.
  bool ok = estimateHomographyDlt(mids, tilted, 4, &homography, 0);

  Point2f mapped[4];
  // The call stands to the left of && so that each corner is mapped even after one has failed.
  for (int i = 0; i < 4; ++i)
    ok = mapPoint(&mapped[i].x, &mapped[i].y, rotated[i].x, rotated[i].y) && ok;

  const float a2 = randomFloat(secondRotationRange[0], secondRotationRange[1]) * kDegreesToRadians;
  const float c2 = cosf32(a2), s2 = sinf32(a2);
  for (Point2f& p : mapped) p = rotate(p, c2, s2);
  const Box box2 = boundingBox(mapped, 4, 1e11f);
  // Moves the box to the origin, because the warp reads view pixel (0, 0) as the point (0, 0) of
  // the mapped plane.
  for (Point2f& p : mapped) {
    p.x -= box2.minX;
    p.y -= box2.minY;
  }
  const float bw = box2.maxX - box2.minX, bh = box2.maxY - box2.minY;
  const float S = bw > bh ? bw : bh;

  const float k = randomFloat(scaleRange[0], scaleRange[1]);
  // Makes the longer side of the mapped box k times the longer side of the source. For 640 x 480
  // and k = 0.5 it becomes 320.
  const float factor = k * (w > h ? w : h) / S;
  for (Point2f& p : mapped) {
    p.x *= factor;
    p.y *= factor;
  }
  // Fitting from the untouched corners folds the steps into one homography. The inverse has to be
  // taken after this, or it would belong to the tilt alone.
  const bool fitted = estimateHomographyDlt(corners, mapped, 4, &homography, 0);
  invert3x3(&homography, &inverseHomography);
  return ok && fitted;
}

// Sizes the view and mask to the box of the mapped corners, then warps. H should place that box at
// the origin, as both callers that build their own homography do: viewOffset is only recorded, and
// the warp does not add it.
bool PlanarViewSynthesizer::renderView(const PlanarImage* src, PlanarImage* dst, PlanarImage* maskImage,
                                       const Homography* H) {
  if (!src || !dst || !maskImage || !H || !src->data) return false;
  const float w = static_cast<float>(src->width), h = static_cast<float>(src->height);
  const Point2f corners[4] = {{0, 0}, {w - 1, 0}, {0, h - 1}, {w - 1, h - 1}};
  Point2f mapped[4];
  bool ok = true;
  for (int i = 0; i < 4; ++i)
    ok = mapPointWith(&mapped[i].x, &mapped[i].y, H, corners[i].x, corners[i].y) && ok;
  Box box = {100000.0f, 100000.0f, 0.0f, 0.0f};
  for (const Point2f& p : mapped) {
    if (p.x < box.minX) box.minX = p.x;
    if (p.y < box.minY) box.minY = p.y;
    if (p.x > box.maxX) box.maxX = p.x;
    if (p.y > box.maxY) box.maxY = p.y;
  }
  uint32_t vw = 0, vh = 0;
  // Both sides are checked before either image is resized, so a refused size leaves the view and
  // mask as they were.
  if (!viewSide(box.maxX - box.minX, &vw) || !viewSide(box.maxY - box.minY, &vh)) return false;
  const uint32_t planes = static_cast<uint32_t>(src->planes);
  if (!dst->resize(vw, vh, planes) || !maskImage->resize(vw, vh, planes)) return false;
  viewOffset[0] = box.minX;
  viewOffset[1] = box.minY;
  return warpWithMask(src, dst, maskImage, H) && ok;
}

bool PlanarViewSynthesizer::generateView() {
  const bool ok = generateRandomHomography();
  // Rendering goes ahead even when the homography step reported failure, so a false return can
  // come with a redrawn view.
  return renderView(source, view, mask, &homography) && ok;
}

bool PlanarViewSynthesizer::renderCurrentView() { return renderView(source, view, mask, &homography); }

// Renders with H followed by the shift that brings the mapped corners to the origin. The shifted
// homography is local: mapPoint and renderCurrentView still use the stored one.
bool PlanarViewSynthesizer::setSourceAndRenderView(const uint8_t* data, int32_t width,
                                                   int32_t height, int32_t planes,
                                                   const Homography* H) {
  setSource(data, width, height, planes);
  if (!source || !H) return false;
  const float w = static_cast<float>(width), h = static_cast<float>(height);
  const Point2f corners[4] = {{0, 0}, {0, h - 1}, {w - 1, h - 1}, {w - 1, 0}};
  Point2f mapped[4];
  bool ok = true;
  for (int i = 0; i < 4; ++i)
    ok = mapPointWith(&mapped[i].x, &mapped[i].y, H, corners[i].x, corners[i].y) && ok;
  float minX = 1e11f, minY = 1e11f;
  for (const Point2f& p : mapped) {
    if (p.x < minX) minX = p.x;
    if (p.y < minY) minY = p.y;
  }
  // Corners that H places at x from -30 to 610 end up at 0 to 640. The refit below then carries H
  // and the shift together.
  for (Point2f& p : mapped) {
    p.x -= minX;
    p.y -= minY;
  }
  Homography shifted;
  if (!estimateHomographyDlt(corners, mapped, 4, &shifted, 0)) return false;
  return renderView(source, view, mask, &shifted) && ok;
}

// Warps into a frame of fixed size, so parts of the mapped image outside it are cut off. out must
// hold outWidth * outHeight * planes bytes, and the source, view and mask of this object are
// replaced on the way.
bool PlanarViewSynthesizer::warpImage(const uint8_t* data, int32_t width, int32_t height,
                                      int32_t planes, const Homography* H, uint8_t* out,
                                      int32_t outWidth, int32_t outHeight) {
  if (!out || outWidth < 1 || outHeight < 1) return false;
  setSource(data, width, height, planes);
  if (!source || !view || !mask) return false;
  if (!view->resize(static_cast<uint32_t>(outWidth), static_cast<uint32_t>(outHeight),
                    static_cast<uint32_t>(planes)) ||
      !mask->resize(static_cast<uint32_t>(outWidth), static_cast<uint32_t>(outHeight), 1))
    return false;
  // The view is copied out even when ok is false, because one pixel with a zero denominator is
  // enough to clear it.
  const bool ok = warpWithMask(source, view, mask, H);
  std::memcpy(out, view->plane(0), imageBytes(view));
  return ok;
}

// Walks the destination and pulls each pixel from the source through the inverse of H, which
// leaves no holes where the view is magnified. Returns false when a destination pixel has no
// source position, though the other pixels are still filled.
bool PlanarViewSynthesizer::warpWithMask(const PlanarImage* src, PlanarImage* dst,
                                         PlanarImage* maskImage, const Homography* H) {
  if (!src || !dst || !maskImage || !H || !src->data || !dst->data || !maskImage->data)
    return false;
  const int32_t P = src->planes;
  const uint32_t W = src->width, Hs = src->height;
  const uint32_t Wd = dst->width, Hd = dst->height;
  // The destination must hold P planes and the mask one of the same size.
  if (dst->planes < P || maskImage->planes < 1 || maskImage->width != Wd || maskImage->height != Hd)
    return false;
  Homography Hi;
  invert3x3(H, &Hi);
  const size_t pixels = static_cast<size_t>(Wd) * Hd;
  uint8_t* maskPlane = maskImage->plane(0);
  // Pixels the source does not reach keep mask 0 and mid-grey 128.
  std::memset(maskPlane, 0, pixels);
  for (int32_t p = 0; p < P; ++p) std::memset(dst->plane(p), 128, pixels);

  // Each sample also reads the neighbours at ix + 1 and iy + 1. For W = 640, u < 639 keeps ix at
  // 638 or less and ix + 1 within the row. A source one pixel wide or high therefore yields no
  // samples.
  const float maxU = static_cast<float>(W) - 1.0f, maxV = static_cast<float>(Hs) - 1.0f;
  bool ok = true;
  for (uint32_t y = 0; y < Hd; ++y) {
    for (uint32_t x = 0; x < Wd; ++x) {
      float u, v;
      if (!mapPointWith(&u, &v, &Hi, static_cast<float>(x), static_cast<float>(y))) {
        ok = false;
        continue;
      }
      // Tested in float before any conversion: NaN and samples in (-1, 0)
      // are outside, where truncation would have let them in.
      if (!(u >= 0.0f && u < maxU && v >= 0.0f && v < maxV)) continue;
      // u and v are not negative here, so the casts round down and fx and fy lie in [0, 1).
      const uint32_t ix = static_cast<uint32_t>(u), iy = static_cast<uint32_t>(v);
      const float fx = u - static_cast<float>(ix), fy = v - static_cast<float>(iy);
      const size_t at = static_cast<size_t>(iy) * W + ix;
      const size_t out = static_cast<size_t>(y) * Wd + x;
      for (int32_t p = 0; p < P; ++p) {
        const uint8_t* s = src->plane(p);
        // Bilinear weights that add up to 1. With fx = 0.25, fy = 0 and neighbours 100 and 200 the
        // value is 125. The fraction is dropped, not rounded.
        const float value = (1 - fx) * (1 - fy) * s[at] + (1 - fx) * fy * s[at + W] +
                            fx * (1 - fy) * s[at + 1] + fx * fy * s[at + W + 1];
        const int32_t iv = static_cast<int32_t>(value);
        dst->plane(p)[out] = static_cast<uint8_t>(iv < 0 ? 0 : iv > 255 ? 255 : iv);
      }
      // Coverage is the same for each plane, so only the first mask plane is written.
      maskPlane[out] = 1;
    }
  }
  const float fw = static_cast<float>(W), fh = static_cast<float>(Hs);
  // The outer corners (0,0), (0,h), (w,h) and (w,0), using the full width and height where the
  // fits use w - 1 and h - 1.
  const float sc[8] = {0, 0, 0, fh, fw, fh, fw, 0};
  std::memcpy(sourceCorners, sc, sizeof sc);
  for (int i = 0; i < 4; ++i)
    if (!mapPointWith(&viewCorners[2 * i], &viewCorners[2 * i + 1], H, sc[2 * i], sc[2 * i + 1])) {
      // Replaces the FLT_MAX that mapPointWith stored. A corner at infinity does not affect the
      // return value.
      viewCorners[2 * i] = infinityMarker();
      viewCorners[2 * i + 1] = infinityMarker();
    }
  return ok;
}

// Adjusts the first plane only. The inner call is qualified because this member hides the free
// function of the same name.
void PlanarViewSynthesizer::applyGainBias(PlanarImage* image, float gain, float bias) {
  if (!image || !image->data || image->planes < 1) return;
  // The first plane is packed (stride = width), and its byte count fits an i32.
  vizar::applyGainBias(image->plane(0), static_cast<int32_t>(image->width),
                       static_cast<int32_t>(image->height), gain, bias);
}

}  // namespace vizar
