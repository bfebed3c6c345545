/*
 * Checks the homography functions against known transforms, a full-decomposition reference,
 * projectPoints and small cases worked by hand. The estimator tests mostly draw their pairs with
 * makePairs, which maps points through a known H and adds noise, and judge the result by transfer
 * error or, after scaledToUnit, entry by entry. Tests that draw random numbers seed the generator
 * first, so their scenes depend on the order of the draws. Where a refused call must leave its
 * output alone, the output is filled with a marker value beforehand and looked at afterwards.
 */
#include "vizar/geometry/homography_dlt.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "platform/crt_random.h"
#include "testing/counting_allocator.h"
#include "testing/deadline.h"
#include "testing/float_bits.h"
#include "testing/guard_buffer.h"
#include "testing/homography_dlt_reference.h"
#include "testing/random_geometry.h"
#include "vizar/geometry/camera_projection.h"
#include "vizar/geometry/planar_view_synthesizer.h"
#include "vizar/geometry/quaternion.h"

namespace vizar {
namespace {

using testing_support::randomUniform;

// A homography is defined only up to scale, and de-normalising leaves h8 at an arbitrary value, so
// entries can be compared only after this division. H.h[8] must not be zero.
Homography scaledToUnit(const Homography& H) {
  Homography r;
  for (int i = 0; i < 9; ++i) r.h[i] = H.h[i] / H.h[8];
  return r;
}

struct KnownHomography {
  const char* name;
  Homography H;
};

// Over the 200 x 150 region that makePairs uses, the denominator of the perspective case runs from
// 0.85 to 1.3, so no point comes near infinity.
const KnownHomography kKnown[] = {
    {"translation", {{1, 0, 12.5f, 0, 1, -7.25f, 0, 0, 1}}},
    {"similarity", {{0.8f, -0.6f, 30, 0.6f, 0.8f, 10, 0, 0, 1}}},
    {"perspective", {{1.2f, 0.3f, 20, -0.1f, 0.9f, 40, 0.0015f, -0.001f, 1}}},
};

void makePairs(const Homography& H, int n, float noise, std::vector<Point2f>* src,
               std::vector<Point2f>* dst) {
  src->resize(n);
  dst->resize(n);
  for (int i = 0; i < n; ++i) (*src)[i] = {randomUniform(0, 200), randomUniform(0, 150)};
  if (n >= 4) {  // a well-spread quadrilateral first
    (*src)[0] = {0, 0};
    (*src)[1] = {200, 10};
    (*src)[2] = {190, 150};
    (*src)[3] = {5, 140};
  }
  // The targets are mapped exactly first; the noise then moves each target coordinate by up to the
  // given number of pixels, while the sources stay exact.
  applyHomography(src->data(), n, &H, dst->data());
  for (int i = 0; i < n; ++i) {
    (*dst)[i].x += randomUniform(-noise, noise);
    (*dst)[i].y += randomUniform(-noise, noise);
  }
}

// Mean distance, in target pixels, between the images of the region's four corners under H and
// under truth. The scale of either matrix cancels in the division by w, so H needs no scaledToUnit
// first.
float meanTransferError(const Homography& H, const Homography& truth) {
  const Point2f grid[4] = {{0, 0}, {200, 0}, {200, 150}, {0, 150}};
  Point2f a[4], b[4];
  applyHomography(grid, 4, &H, a);
  applyHomography(grid, 4, &truth, b);
  float e = 0.0f;
  for (int i = 0; i < 4; ++i) e += std::hypot(a[i].x - b[i].x, a[i].y - b[i].y);
  return e / 4;
}

TEST(EstimateHomographyDlt, RecoversKnownHomographies) {
  platform::crtSrand(101);
  for (const KnownHomography& k : kKnown)
    for (uint8_t normalize : {0, 1}) {
      SCOPED_TRACE(::testing::Message() << k.name << " normalize " << int(normalize));
      std::vector<Point2f> src, dst;
      makePairs(k.H, 4, 0.0f, &src, &dst);
      Homography H;
      ASSERT_TRUE(estimateHomographyDlt(src.data(), dst.data(), 4, &H, nullptr, normalize));
      const Homography u = scaledToUnit(H);
      // The tolerance has an absolute part of 2e-3, larger than a perspective entry such as
      // 0.0015; the transfer error below is the check that responds to those entries.
      for (int i = 0; i < 9; ++i) EXPECT_NEAR(u.h[i], k.H.h[i], 2e-3f * (1 + std::fabs(k.H.h[i]))) << i;
      // Unnormalised pixel coordinates cost precision in single precision.
      EXPECT_LT(meanTransferError(H, k.H), normalize ? 1e-2f : 5e-2f);

      std::vector<float> work(homographyDltWorkFloats(4));
      EXPECT_EQ(work.size(), 112u);  // 72 for the system, 40 for LAPACK; the RANSAC's stack buffer
      Homography Hw;
      ASSERT_TRUE(estimateHomographyDlt(src.data(), dst.data(), 4, &Hw, work.data(), normalize));
      // Bitwise equality: where the system and the LAPACK work are stored must not alter the
      // arithmetic.
      EXPECT_EQ(std::memcmp(&H, &Hw, sizeof H), 0);
    }
}

// Without the left factor the decomposition takes another LAPACK path; the
// homography agrees with the full decomposition's to 1e-5 relative, on seeded
// scenes from 4 to 300 pairs, with and without normalisation (coordinates in
// [0, 2) without it, where single precision keeps the system well posed).
TEST(EstimateHomographyDlt, AgreesWithTheFullDecomposition) {
  platform::crtSrand(4141);
  const int counts[] = {4, 5, 8, 20, 100, 300};
  for (const KnownHomography& k : kKnown)
    for (int n : counts)
      for (uint8_t normalize : {0, 1})
        for (int trial = 0; trial < 5; ++trial) {
          SCOPED_TRACE(::testing::Message() << k.name << " n " << n << " normalize "
                                            << int(normalize) << " trial " << trial);
          std::vector<Point2f> src, dst;
          makePairs(k.H, n, 0.5f, &src, &dst);
          if (!normalize)
            for (int i = 0; i < n; ++i) {
              // Both sides shrink by the same factor, so this is still a homography scene, with
              // its noise down from 0.5 to 0.005.
              src[i] = {src[i].x / 100, src[i].y / 100};
              dst[i] = {dst[i].x / 100, dst[i].y / 100};
            }
          Homography H, reference;
          ASSERT_TRUE(estimateHomographyDlt(src.data(), dst.data(), n, &H, nullptr, normalize));
          ASSERT_TRUE(testing_support::referenceHomographyDlt(src.data(), dst.data(), n, &reference,
                                                              normalize));
          const Homography u = scaledToUnit(H);
          float scale = 0.0f;
          // The tolerance is relative to the largest entry, not to each one. With a largest entry
          // near 40, as in the perspective case, every entry may differ by about 4e-4.
          for (float v : reference.h) scale = std::fmax(scale, std::fabs(v));
          for (int i = 0; i < 9; ++i) EXPECT_NEAR(u.h[i], reference.h[i], 1e-5f * scale) << i;
        }
}

// The RANSAC loops call the DLT per sample: with a caller buffer and no
// normalisation it allocates nothing, and the buffer is only what it needs.
TEST(EstimateHomographyDlt, CallerBufferMeansNoAllocation) {
  platform::crtSrand(7);
  for (int n : {4, 100}) {
    std::vector<Point2f> src, dst;
    makePairs(kKnown[2].H, n, 0.0f, &src, &dst);
    for (int i = 0; i < n; ++i) {
      src[i] = {src[i].x / 100, src[i].y / 100};
      dst[i] = {dst[i].x / 100, dst[i].y / 100};
    }
    // The guard buffer is sized in bytes, hence the sizeof, and holds exactly the number of floats
    // the library asks for.
    testing_support::GuardBuffer work(homographyDltWorkFloats(n) * sizeof(float));
    // Created after the pairs and the buffer, so that their setup stays out of the count.
    testing_support::CountingAllocator counter;
    Homography H;
    ASSERT_TRUE(estimateHomographyDlt(src.data(), dst.data(), n, &H, work.as<float>(), 0)) << n;
    EXPECT_EQ(counter.allocations(), 0) << n;
  }
}

TEST(EstimateHomographyDlt, FiftyNoisyPairsWithNormalisation) {
  platform::crtSrand(102);
  for (const KnownHomography& k : kKnown) {
    SCOPED_TRACE(k.name);
    std::vector<Point2f> src, dst;
    makePairs(k.H, 50, 1.0f, &src, &dst);
    Homography H;
    ASSERT_TRUE(estimateHomographyDlt(src.data(), dst.data(), 50, &H, nullptr, 1));
    // Each target coordinate is off by up to 1 px; over 50 pairs the fit has to average this down
    // to a mean corner error below 1 px.
    EXPECT_LT(meanTransferError(H, k.H), 1.0f);
  }
}

TEST(EstimateHomographyDlt, TranslationWithoutNormalisationHasUnitH8) {
  const Point2f src[4] = {{0, 0}, {10, 0}, {10, 10}, {0, 10}};
  Point2f dst[4];
  for (int i = 0; i < 4; ++i) dst[i] = {src[i].x + 3, src[i].y - 2};
  Homography H;
  ASSERT_TRUE(estimateHomographyDlt(src, dst, 4, &H, nullptr, 0));
  // Without normalisation the last step is the division by v8, and v8 / v8 is exactly 1, so
  // equality is right here. The shift (3, -2) appears in h2 and h5.
  EXPECT_EQ(H.h[8], 1.0f);
  EXPECT_NEAR(H.h[2], 3.0f, 1e-4f);
  EXPECT_NEAR(H.h[5], -2.0f, 1e-4f);
  EXPECT_NEAR(H.h[0], 1.0f, 1e-5f);
}

TEST(EstimateHomographyDlt, DegenerateInputNeverSucceedsWithNaN) {
  Homography H;
  // Filled once for the three refused calls below; the single check of h[0] after them covers all
  // three.
  for (float& v : H.h) v = 42.0f;
  const Point2f three[3] = {{0, 0}, {1, 0}, {0, 1}};
  EXPECT_FALSE(estimateHomographyDlt(three, three, 3, &H, nullptr, 1));
  const Point2f same[4] = {{5, 5}, {5, 5}, {5, 5}, {5, 5}};
  const Point2f square[4] = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
  // Four equal points have a mean distance of zero to their centroid, so normalizePointSet refuses
  // them, first as source and then as target.
  EXPECT_FALSE(estimateHomographyDlt(same, square, 4, &H, nullptr, 1));
  EXPECT_FALSE(estimateHomographyDlt(square, same, 4, &H, nullptr, 1));
  EXPECT_EQ(H.h[0], 42.0f);
  // Collinear points do not determine H. Either outcome is accepted, but a success must carry
  // finite numbers.
  const Point2f line[4] = {{0, 0}, {1, 1}, {2, 2}, {3, 3}};
  for (uint8_t normalize : {0, 1}) {
    Homography G;
    if (estimateHomographyDlt(line, square, 4, &G, nullptr, normalize)) {
      for (float v : G.h) EXPECT_TRUE(std::isfinite(v));
    }
    // With normalize 0 the spread test does not run, so equal points get as far as the
    // decomposition.
    if (estimateHomographyDlt(same, square, 4, &G, nullptr, normalize)) {
      for (float v : G.h) EXPECT_TRUE(std::isfinite(v));
    }
  }
}

// A coordinate that is infinite, NaN or so large that its product with the
// other point's coordinate overflows (every coordinate here is at least 25)
// makes a non-finite system, on which LAPACK may never return: each DLT
// refuses it at once and leaves H as it was. Normalised, a huge finite value
// gives a finite, degenerate system: then only a finite H may come back.
TEST(EstimateHomographyDlt, RefusesNonFiniteSystemsAtOnce) {
  testing_support::Deadline deadline(std::chrono::seconds(30), "DLT on hostile coordinates");
  const float hostile[] = {std::numeric_limits<float>::infinity(),
                           -std::numeric_limits<float>::infinity(),
                           std::numeric_limits<float>::quiet_NaN(), 1e38f, -1e38f, FLT_MAX};
  const Point2f square[4] = {{25, 25}, {50, 25}, {50, 50}, {25, 50}};
  // More than the 112 floats that four pairs need.
  float work[176];
  PlanarViewSynthesizer synth;
  for (float bad : hostile)
    for (int position = 0; position < 16; ++position)
      for (uint8_t normalize : {0, 1}) {
        Point2f src[4], dst[4];
        std::memcpy(src, square, sizeof src);
        for (int i = 0; i < 4; ++i) dst[i] = {square[i].x + 3, square[i].y * 1.5f};
        // Positions 0 to 7 hit the source and 8 to 15 the target; within a set, half the remainder
        // picks the point and the parity picks x or y. Position 13 is target point 2, coordinate
        // y.
        Point2f* set = position < 8 ? src : dst;
        float* coordinate = &set[(position % 8) / 2].x + position % 2;
        *coordinate = bad;
        SCOPED_TRACE(::testing::Message() << "value " << bad << " position " << position
                                          << " normalize " << int(normalize));
        // Unnormalised, even 1e38 must fail: times a coordinate of at least 25 it is 2.5e39,
        // beyond the float range of about 3.4e38.
        const bool mustFail = !std::isfinite(bad) || !normalize;
        for (int estimator = 0; estimator < 3; ++estimator) {
          // A fresh marked H for each estimator: the DLT with its own storage, the DLT with a
          // caller buffer, and the synthesizer's member function. One call's result cannot hide
          // what the next one wrote.
          Homography H;
          for (float& v : H.h) v = 42.0f;
          const bool ok = estimator == 0   ? estimateHomographyDlt(src, dst, 4, &H, nullptr, normalize)
                          : estimator == 1 ? estimateHomographyDlt(src, dst, 4, &H, work, normalize)
                                           : synth.estimateHomographyDlt(src, dst, 4, &H, normalize);
          if (mustFail) {
            EXPECT_FALSE(ok) << "estimator " << estimator;
          }
          for (float v : H.h) {
            if (ok) {
              EXPECT_TRUE(std::isfinite(v)) << "estimator " << estimator;
            } else {
              EXPECT_EQ(v, 42.0f) << "estimator " << estimator;
            }
          }
        }
      }
}

TEST(EstimateHomographyDlt, ReportsFailedAllocations) {
  const Point2f src[4] = {{0, 0}, {10, 0}, {10, 10}, {0, 10}};
  const Point2f dst[4] = {{1, 1}, {12, 0}, {11, 13}, {-1, 9}};
  testing_support::runWithEachAllocationFailing([&](testing_support::CountingAllocator& counter) {
    // The count is taken before each run, so a false return has to be matched by a failure that
    // happened during this very call. These pairs are well spread, which leaves no geometric
    // reason to refuse them.
    const int64_t before = counter.failures();
    Homography H;
    const bool ok = estimateHomographyDlt(src, dst, 4, &H, nullptr, 1);
    // Only the LAPACK work block may fail quietly (computeSvd then takes its own).
    if (!ok) {
      EXPECT_GT(counter.failures(), before);
    }
  });
}

TEST(ApplyHomography, MarksPointsAtInfinity) {
  // For this H the denominator is x itself: (0, 5) has w = 0 and gets the marker, while (2, 0) has
  // w = 2 and maps to (1, 0). Passing p twice also exercises the in-place use.
  const Homography H = {{1, 0, 0, 0, 1, 0, 1, 0, 0}};
  Point2f p[2] = {{0, 5}, {2, 0}};
  applyHomography(p, 2, &H, p);
  EXPECT_EQ(testing_support::floatBits(p[0].x), 0x7FA00000u);
  EXPECT_EQ(testing_support::floatBits(p[0].y), 0x7FA00000u);
  EXPECT_EQ(p[1].x, 1.0f);
  EXPECT_EQ(p[1].y, 0.0f);

  const double Hd[9] = {1, 0, 0, 0, 1, 0, 1, 0, 0};
  double pd[4] = {0, 5, 2, 0}, out[4];
  applyHomographyDouble(pd, 2, Hd, out);
  uint64_t b;
  std::memcpy(&b, &out[0], 8);
  EXPECT_EQ(b, 0x7FF4000000000000ull);
  EXPECT_EQ(out[2], 1.0);

  float u, v;
  const Homography T = {{1, 0, 2, 0, 1, 3, 0, 0, 1}};
  // The denominator is 2, so u = (2 + 2 * 2) / 2 = 3 and v = (4 + 2 * 3) / 2 = 5.
  mapHomogeneousPoint(&T, &u, &v, 2, 4, 2);
  EXPECT_EQ(u, 3.0f);
  EXPECT_EQ(v, 5.0f);
}

TEST(RescaleHomography, ScalesTranslationAndPerspectiveInPlace) {
  Homography H = {{1, 2, 3, 4, 5, 6, 0.5f, 0.25f, 1}};
  const float s = 2.0f;
  // H is both input and output here. A factor of 2 is exact in binary, which is why the results
  // can be compared for equality.
  rescaleHomography(&H, &s, &H);
  EXPECT_EQ(H.h[2], 6.0f);
  EXPECT_EQ(H.h[5], 12.0f);
  EXPECT_EQ(H.h[6], 0.25f);
  EXPECT_EQ(H.h[7], 0.125f);
  EXPECT_EQ(H.h[0], 1.0f);
}

TEST(Inverses, ThreeByThreeForms) {
  // Its determinant is 25, far from zero, so the different inverses can be compared closely.
  const float a[9] = {2, 1, 0, 0, 3, 1, 1, 0, 4};
  float inv[9];
  invertMatrix3x3(a, inv);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) {
      float s = 0.0f;
      for (int k = 0; k < 3; ++k) s += a[3 * i + k] * inv[3 * k + j];
      EXPECT_NEAR(s, i == j ? 1.0f : 0.0f, 1e-6f);
    }
  RowMatrix M(3, 3);
  std::memcpy(M.block(), a, sizeof a);
  ASSERT_TRUE(invertRowMatrix3x3(&M));
  for (int i = 0; i < 9; ++i) EXPECT_NEAR(M.block()[i], inv[i], 1e-6f);
  RowMatrix S(3, 3);
  // The rows 0 1 2, 3 4 5, 6 7 8 are linearly dependent, and with such small integers the
  // determinant comes out as exactly zero. The last entry must survive the refusal.
  for (int i = 0; i < 9; ++i) S.block()[i] = float(i);
  EXPECT_FALSE(invertRowMatrix3x3(&S));
  EXPECT_EQ(S.at(2, 2), 8.0f);

  PaddedMatrix3 P = {};
  for (int i = 0; i < 9; ++i) P.at(i / 3, i % 3) = a[i];
  Homography out;
  invertToHomography(&P, &out);
  EXPECT_EQ(out.h[8], 1.0f);
  for (int i = 0; i < 8; ++i) EXPECT_NEAR(out.h[i], inv[i] / inv[8], 1e-5f);
}

TEST(ComputePlaneHomography, ModelImageExampleAndProjection) {
  CameraIntrinsics K = {};
  K.K.at(0, 0) = K.K.at(1, 1) = K.K.at(2, 2) = 1.0f;
  PaddedMatrix3 R = {};
  R.at(0, 0) = R.at(1, 1) = R.at(2, 2) = 1.0f;
  const float t[3] = {0, 0, -1};
  PaddedMatrix3 H;
  computePlaneHomography(100, 50, &K, &R, t, &H);
  // The camera sits one unit in front of the target with K and R the identity, so the image is the
  // plane coordinate itself: x = (px - 50) / 100 and y = -(py - 25) / 100.
  const float want[9] = {0.01f, 0, -0.5f, 0, -0.01f, 0.25f, 0, 0, 1};
  for (int i = 0; i < 9; ++i) EXPECT_NEAR(H.at(i / 3, i % 3), want[i], 1e-7f) << i;

  // Against projectPoints for a tilted camera with real intrinsics.
  platform::crtSrand(103);
  K.K.at(0, 0) = K.K.at(1, 1) = 500.0f;
  K.K.at(0, 2) = 320.0f;
  K.K.at(1, 2) = 240.0f;
  float q[4], r[9];
  const float tilt[4] = {std::cos(0.2f), std::sin(0.2f), 0.0f, 0.0f};
  std::copy(tilt, tilt + 4, q);
  quaternionRotationElements(q, r);
  // Columns of R are the camera axes in target coordinates; look down -z.
  const float flip[9] = {1, 0, 0, 0, -1, 0, 0, 0, -1};
  // Multiplying by flip on the right negates the second and third columns of r, that is, the
  // camera's y and z axes, and leaves its x axis alone.
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) {
      float s = 0.0f;
      for (int k = 0; k < 3; ++k) s += r[3 * i + k] * flip[3 * k + j];
      R.at(i, j) = s;
    }
  const float centre[3] = {0.05f, -0.1f, 1.5f};
  computePlaneHomography(640, 480, &K, &R, centre, &H);
  for (int trial = 0; trial < 20; ++trial) {
    const float px = randomUniform(0, 640), py = randomUniform(0, 480);
    // The same pixel-to-plane rule that computePlaneHomography builds in, written out
    // independently: one unit per image width, y upwards, z = 0. Pixel (640, 0) is (0.5, 0.375,
    // 0).
    const Point3f X = {(px - 320.0f) / 640.0f, -(py - 240.0f) / 640.0f, 0.0f};
    Point2f proj;
    uint8_t visible = 0;
    projectPoints(&K, &R, centre, 1, &X, &proj, &visible);
    ASSERT_EQ(visible, 1);
    const float w = H.at(2, 0) * px + H.at(2, 1) * py + H.at(2, 2);
    EXPECT_NEAR((H.at(0, 0) * px + H.at(0, 1) * py + H.at(0, 2)) / w, proj.x, 1e-3f);
    EXPECT_NEAR((H.at(1, 0) * px + H.at(1, 1) * py + H.at(1, 2)) / w, proj.y, 1e-3f);
  }
  PaddedMatrix3 untouched;
  for (float& v : untouched.m) v = 9.0f;
  computePlaneHomography(0, 50, &K, &R, centre, &untouched);
  EXPECT_EQ(untouched.m[0], 9.0f);
}

TEST(HomographyFromFourPoints, ExactAndSingular) {
  const Homography truth = kKnown[2].H;
  const Point2f src[4] = {{0, 0}, {200, 10}, {190, 150}, {5, 140}};
  Point2f dst[4];
  applyHomography(src, 4, &truth, dst);
  Homography H;
  ASSERT_TRUE(homographyFromFourPoints(src, dst, 4, &H));
  // h8 is assigned rather than computed by this solver, so it is exactly 1.
  EXPECT_EQ(H.h[8], 1.0f);
  EXPECT_LT(meanTransferError(H, truth), 1e-2f);
  for (float& v : H.h) v = 7.0f;
  EXPECT_FALSE(homographyFromFourPoints(src, dst, 3, &H));
  // The point (0,0) given twice produces two pairs of identical rows, since the terms with the
  // target coordinates vanish at the origin. Elimination then meets an exact zero pivot.
  const Point2f repeated[4] = {{0, 0}, {0, 0}, {1, 1}, {2, 0}};
  EXPECT_FALSE(homographyFromFourPoints(repeated, dst, 4, &H));
  EXPECT_EQ(H.h[0], 7.0f);
}

TEST(DecomposeLu, PivotsAndZeroRows) {
  RowMatrix A(2, 2);
  A.at(0, 1) = 1.0f;
  A.at(1, 0) = 1.0f;
  PivotVector pivots(2);
  float parity = 0.0f;
  // The first column has its only nonzero entry in row 1, so one exchange is made: pivots[0] is 1
  // and parity becomes -1.
  ASSERT_TRUE(decomposeLu(&A, &pivots, &parity));
  EXPECT_EQ(parity, -1.0f);
  EXPECT_EQ(pivots.data[0], 1);
  RowMatrix Z(2, 2);
  Z.at(0, 0) = 1.0f;
  // The second row of Z is entirely zero and has no scale factor, so the decomposition refuses it.
  EXPECT_FALSE(decomposeLu(&Z, &pivots, &parity));

  platform::crtSrand(104);
  RowMatrix M(5, 5), copy(5, 5), lu;
  // The inversion overwrites M, so an equal copy is kept for the check that copy times M is the
  // identity.
  for (uint32_t i = 0; i < 25; ++i) M.block()[i] = copy.block()[i] = randomUniform(-1, 1);
  ASSERT_TRUE(invertMatrixLu(&M, &lu));
  for (uint32_t i = 0; i < 5; ++i)
    for (uint32_t j = 0; j < 5; ++j) {
      float s = 0.0f;
      for (uint32_t k = 0; k < 5; ++k) s += copy.at(i, k) * M.at(k, j);
      EXPECT_NEAR(s, i == j ? 1.0f : 0.0f, 1e-4f);
    }
  RowMatrix wide(2, 3);
  EXPECT_FALSE(invertMatrixLu(&wide, &lu));
}

}  // namespace
}  // namespace vizar
