// The recognition context's verifier: a RANSAC that samples progressively
// from the best-scored pairs, refuses samples that share a group id and
// accepts only hypotheses that map the model rectangle to a plausible view.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "vizar/core/allocator_hooks.h"
#include "vizar/geometry/planar_view_synthesizer.h"
#include "vizar/geometry/pose_samplers.h"

namespace vizar {

namespace {

// Four point pairs give the eight equations that fix a homography up to scale, the fewest that
// can.
constexpr int kSampleSize = 4;
// Tries allowed per iteration to find four pairs with four different group ids.
constexpr int kGroupedDraws = 10;

// Counts the pairs whose projection lies strictly within the limit and sets a flag for each of the
// n pairs. The limit is a squared distance: with 9, a pair exactly 3 away is an outlier. A NaN
// projection is an outlier too.
int32_t countInliers(const Point2f* dst, const Point2f* projections, int32_t n, float inlierDistSq,
                     int32_t* flags) {
  int32_t count = 0;
  for (int32_t i = 0; i < n; ++i) {
    const float dx = dst[i].x - projections[i].x, dy = dst[i].y - projections[i].y;
    const bool inlier = !std::isnan(dx) && !std::isnan(dy) && dx * dx + dy * dy < inlierDistSq;
    flags[i] = inlier ? 1 : 0;
    count += inlier;
  }
  return count;
}

// (a.x b.y - b.x a.y) + (b.x c.y - c.x b.y) + (c.x a.y - a.x c.y): twice the
// signed area of the triangle.
float triangleArea2(const Point2f& a, const Point2f& b, const Point2f& c) {
  return a.x * b.y - b.x * a.y + b.x * c.y - c.x * b.y + c.x * a.y - a.x * c.y;
}

float distance(const Point2f& a, const Point2f& b) { return std::hypot(a.x - b.x, a.y - b.y); }

// Both ends are excluded and a NaN fails, so a degenerate ratio such as 0 / 0 is refused without a
// test of its own.
bool strictlyBetween(float v, float lo, float hi) { return lo < v && v < hi; }

struct RectangleTest {
  float X, Y;              // the mapped rectangle
  float otherW, otherH;    // the rectangle its corners must stay inside
  float area;              // X x Y, from 64-bit integers
  float aspect;            // X / Y
  bool checkInside;
  bool forward;
  float maxAreaRatio, minAreaRatio;
};

// The view-plausibility tests of a hypothesis that beat the best count.
bool plausibleView(const Homography* H, const RectangleTest& r) {
  if (!PlanarViewSynthesizer::hasNonNegativeDeterminant(H)) return false;
  Homography M = *H;
  // H maps source to target, so the target rectangle needs the inverse to be carried back into the
  // source.
  if (!r.forward) PlanarViewSynthesizer::invert3x3(H, &M);
  // The corners run around the rectangle in the direction pointInQuad needs; the reverse order
  // would make it reject interior points.
  const Point2f corners[4] = {{0, 0}, {0, r.Y}, {r.X, r.Y}, {r.X, 0}};
  Point2f c[4];
  for (int i = 0; i < 4; ++i)
    if (!PlanarViewSynthesizer::mapPointWith(&c[i].x, &c[i].y, &M, corners[i].x, corners[i].y))
      return false;
  if (r.checkInside)
    for (const Point2f& p : c)
      if (p.x < 0.0f || p.x > r.otherW || p.y < 0.0f || p.y > r.otherH) return false;
  // The quad is split along the diagonal c[0] to c[2]. A 100 x 50 rectangle mapped onto itself
  // gives 2500 + 2500 = 5000, a ratio of 1 to r.area.
  const float A = std::fabs(triangleArea2(c[0], c[1], c[2])) / 2 +
                  std::fabs(triangleArea2(c[0], c[2], c[3])) / 2;
  if (!strictlyBetween(A, r.minAreaRatio * r.area, r.maxAreaRatio * r.area)) return false;
  const float d01 = distance(c[0], c[1]), d12 = distance(c[1], c[2]);
  const float d23 = distance(c[2], c[3]), d30 = distance(c[3], c[0]);
  // d01 and d23 are the images of the vertical sides, d12 and d30 those of the horizontal ones.
  // Each width-to-height ratio may be off by less than a factor of two: a 200 x 100 rectangle has
  // aspect 2, so the ratios must lie between 1 and 4.
  const float lo = 0.5f * r.aspect, hi = 2.0f * r.aspect;
  if (!strictlyBetween(d12 / d01, lo, hi) || !strictlyBetween(d30 / d01, lo, hi) ||
      !strictlyBetween(d12 / d23, lo, hi) || !strictlyBetween(d30 / d23, lo, hi))
    return false;
  Point2f centre;
  if (!PlanarViewSynthesizer::mapPointWith(&centre.x, &centre.y, &M, r.X / 2, r.Y / 2)) return false;
  // The mapped centre must fall inside the mapped corners taken in their original order, which
  // also refuses a view whose winding is reversed.
  return pointInQuad(&centre, &c[0], &c[1], &c[2], &c[3]);
}


// The loop both estimators share: progressive sampling over the score order,
// a DLT per sample, inlier counting, and acceptance of a strictly better count
// that passes accept(H). groupIds null: one draw per iteration, no group test.
template <typename Accept>
bool runRansac(PlanarViewSynthesizer* synth, const Point2f* src, const Point2f* dst, int32_t n,
               Homography* H, Point2f* projections, int32_t* inlierCount, float* inlierRatio,
               int32_t* inlierMask, int32_t iterations, const int32_t* groupIds,
               float inlierDistSq, Accept accept) {
  // Both arrays are scratch owned by the synthesizer. reserveIndices and orderByScore must have
  // run for this n before the loop reads them.
  const int32_t* order = synth->dlt->sampleOrder;
  int32_t* flags = synth->dlt->inlierFlags;
  // Starting at zero with a strict comparison means that a hypothesis without inliers is never
  // accepted.
  int32_t best = 0;
  bool accepted = false;
  // H is overwritten by later samples, so the best one is kept apart until the loop ends.
  Homography bestH = {};
  // Iteration it draws from the best min(4 + it, n) pairs. With n = 6 the pool sizes are 4, 5, 6,
  // 6 and so on, so the first sample is the four top-scored pairs in some order.
  int32_t pool = kSampleSize;
  for (int32_t it = 0; it < iterations; ++it) {
    const int32_t m = std::min(pool, n);
    pool = std::min(pool + 1, n);  // grows whether or not a hypothesis comes out
    int32_t pairs[kSampleSize];
    bool haveSample = false;
    const int draws = groupIds ? kGroupedDraws : 1;
    for (int draw = 0; draw < draws && !haveSample; ++draw) {
      int32_t pos[kSampleSize];
      drawFourDistinct(m, pos);
      // The draw gives ranks in the score order; this turns them into indices of the caller's
      // arrays.
      for (int k = 0; k < kSampleSize; ++k) pairs[k] = order[pos[k]];
      haveSample = true;
      if (groupIds)
        for (int a = 0; a < kSampleSize && haveSample; ++a)
          for (int b = a + 1; b < kSampleSize; ++b)
            if (groupIds[pairs[a]] == groupIds[pairs[b]]) haveSample = false;
    }
    // A failed search still uses up an iteration. If two of the top four pairs share a group, the
    // first iteration cannot succeed, and the growing pool is what lets later ones find a mix.
    if (!haveSample) continue;
    Point2f s4[kSampleSize], d4[kSampleSize];
    for (int k = 0; k < kSampleSize; ++k) {
      s4[k] = src[pairs[k]];
      d4[k] = dst[pairs[k]];
    }
    if (!synth->estimateHomographyDlt(s4, d4, kSampleSize, H, 0)) continue;
    PlanarViewSynthesizer::projectPoints(src, n, H, projections);
    const int32_t c = countInliers(dst, projections, n, inlierDistSq, flags);
    // The count is compared first, so the geometric tests run only on a hypothesis that would win;
    // on a tie the earlier one stays. A refused hypothesis does not raise best: after an
    // implausible one with 30 inliers, a plausible one with 20 can still be accepted.
    if (c <= best || !accept(H)) continue;
    best = c;
    bestH = *H;
    // The flags are rewritten for the next hypothesis, so the winner's must be copied out now.
    std::memcpy(inlierMask, flags, static_cast<size_t>(n) * sizeof(int32_t));
    accepted = true;
  }
  // On this path H and projections may hold values from a rejected sample. The mask is untouched
  // and the count and ratio keep the zeros set by the caller.
  if (!accepted) return false;
  *H = bestH;
  // The array still holds the points of the last hypothesis tried, which need not be the winner,
  // so they are projected again.
  PlanarViewSynthesizer::projectPoints(src, n, H, projections);
  *inlierRatio = static_cast<float>(best) / static_cast<float>(n);
  *inlierCount = best;
  return true;
}

}  // namespace

bool pointInQuad(const Point2f* p, const Point2f* q0, const Point2f* q1, const Point2f* q2,
                 const Point2f* q3) {
  // The first corner is repeated at the end so that the loop also covers the closing edge.
  const Point2f* q[5] = {q0, q1, q2, q3, q0};
  for (int i = 0; i < 4; ++i) {
    const Point2f& a = *q[i];
    const Point2f& b = *q[i + 1];
    // The cross product tells on which side of edge a-b the point lies. For the square (0, 0), (0,
    // 10), (10, 10), (10, 0) and the point (5, 5) the first edge gives 5 * 10 - 5 * 0 = 50. Zero
    // passes, so points on an edge count as inside.
    const float e = (p->x - a.x) * (b.y - a.y) - (p->y - a.y) * (b.x - a.x);
    if (e < 0.0f) return false;
  }
  return true;
}

// A negative determinant means a mirrored view when h[8] is positive. Negating the whole matrix
// flips the sign without changing the mapping, so the result depends on how H is scaled.
bool PlanarViewSynthesizer::hasNonNegativeDeterminant(const Homography* H) {
  const float* h = H->h;
  const float det = h[0] * h[4] * h[8] + h[1] * h[5] * h[6] + h[2] * h[3] * h[7] -
                    h[2] * h[4] * h[6] - h[1] * h[3] * h[8] - h[0] * h[5] * h[7];
  return !(det < 0.0f);
}

// The borders belong to the rectangle, so x equal to width is still inside.
bool PlanarViewSynthesizer::isInsideRect(int32_t width, int32_t height, float x, float y) {
  return 0.0f <= x && x <= static_cast<float>(width) && 0.0f <= y && y <= static_cast<float>(height);
}

bool PlanarViewSynthesizer::containsValue(int32_t value, const int32_t* array, int32_t count) {
  for (int32_t i = 0; i < count; ++i)
    if (array[i] == value) return true;
  return false;
}

// Makes room for n entries in both scratch arrays and keeps larger ones from earlier calls.
// Growing discards the old contents, so the order has to be filled in afterwards.
bool PlanarViewSynthesizer::reserveIndices(int32_t n) {
  if (!dlt) return false;
  if (dlt->indexCapacity >= n && dlt->sampleOrder && dlt->inlierFlags) return true;
  freeCountedBlock(dlt->sampleOrder);
  freeCountedBlock(dlt->inlierFlags);
  dlt->sampleOrder = allocZeroedArray<int32_t>(static_cast<uint64_t>(n));
  dlt->inlierFlags = allocZeroedArray<int32_t>(static_cast<uint64_t>(n));
  if (!dlt->sampleOrder || !dlt->inlierFlags) {
    // One of the two allocations may have succeeded; both are released so that the arrays exist
    // together or not at all.
    freeCountedBlock(dlt->sampleOrder);
    freeCountedBlock(dlt->inlierFlags);
    dlt->sampleOrder = nullptr;
    dlt->inlierFlags = nullptr;
    dlt->indexCapacity = 0;  // only a successful allocation sets the capacity
    return false;
  }
  dlt->indexCapacity = n;
  return true;
}

// Fills sampleOrder with pair indices, best score first: scores {0.2, NaN, 0.9} give 2, 0, 1. The
// array must already hold n entries.
void PlanarViewSynthesizer::orderByScore(const float* scores, int32_t n) {
  int32_t* order = dlt->sampleOrder;
  for (int32_t i = 0; i < n; ++i) order[i] = i;
  // Descending, NaN scores last: a strict weak order even with NaN present.
  std::sort(order, order + n, [scores](int32_t a, int32_t b) {
    const float sa = scores[a], sb = scores[b];
    if (std::isnan(sb)) return !std::isnan(sa);
    return sa > sb;
  });
}

bool PlanarViewSynthesizer::estimateHomographyRansac(
    const Point2f* src, const Point2f* dst, const float* scores, int32_t n, Homography* H,
    Point2f* projections, int32_t* inlierCount, float* inlierRatio, int32_t* inlierMask,
    int32_t iterations, int32_t sourceWidth, int32_t sourceHeight, int32_t targetWidth,
    int32_t targetHeight, uint8_t checkInside, uint8_t mapForward, const int32_t* groupIds,
    float inlierDistSq, float maxAreaRatio, float minAreaRatio) {
  // These two are cleared before the other checks, so a caller that passed them reads zeros after
  // any later failure.
  if (!inlierCount || !inlierRatio) return false;
  *inlierCount = 0;
  *inlierRatio = 0.0f;
  if (n < kSampleSize || !src || !dst || !scores || !H || !projections || !inlierMask) return false;
  if (!reserveIndices(n)) return false;
  orderByScore(scores, n);
  if (iterations <= 0) return false;

  // The mapped rectangle is the source one mapped forward, or the target one
  // mapped back; its corners must stay inside the other.
  const bool forward = mapForward != 0;
  // The area and aspect limits refer to the rectangle being mapped, so its size is chosen by
  // direction here and the other size serves only the inside test.
  const int32_t mappedW = forward ? sourceWidth : targetWidth;
  const int32_t mappedH = forward ? sourceHeight : targetHeight;
  RectangleTest rect;
  rect.forward = forward;
  rect.checkInside = checkInside != 0;
  rect.maxAreaRatio = maxAreaRatio;
  rect.minAreaRatio = minAreaRatio;
  rect.X = static_cast<float>(mappedW);
  rect.Y = static_cast<float>(mappedH);
  rect.otherW = static_cast<float>(forward ? targetWidth : sourceWidth);
  rect.otherH = static_cast<float>(forward ? targetHeight : sourceHeight);
  // In 64 bits: the product of two 32-bit sizes can overflow.
  rect.area = static_cast<float>(static_cast<int64_t>(mappedW) * mappedH);
  rect.aspect = static_cast<float>(mappedW) / static_cast<float>(mappedH);

  // The predicate holds rect by reference, which is enough because it is used only while this call
  // runs.
  return runRansac(this, src, dst, n, H, projections, inlierCount, inlierRatio, inlierMask,
                   iterations, groupIds, inlierDistSq,
                   [&rect](const Homography* h) { return plausibleView(h, rect); });
}

bool PlanarViewSynthesizer::estimateHomographyRansacBasic(const Point2f* src, const Point2f* dst,
                                                          const float* scores, int32_t n,
                                                          Homography* H, Point2f* projections,
                                                          int32_t* inlierCount, float* inlierRatio,
                                                          int32_t* inlierMask, int32_t iterations,
                                                          float inlierDistSq) {
  if (!inlierCount || !inlierRatio) return false;
  *inlierCount = 0;
  *inlierRatio = 0.0f;
  if (n < kSampleSize || !src || !dst || !scores || !H || !projections || !inlierMask) return false;
  if (!reserveIndices(n)) return false;
  orderByScore(scores, n);
  if (iterations <= 0) return false;
  // Null group ids mean one draw per iteration, and the determinant sign is the only condition on
  // a better hypothesis; area, aspect and corner positions are not looked at.
  return runRansac(this, src, dst, n, H, projections, inlierCount, inlierRatio, inlierMask,
                   iterations, nullptr, inlierDistSq,
                   [](const Homography* h) { return hasNonNegativeDeterminant(h); });
}

}  // namespace vizar
