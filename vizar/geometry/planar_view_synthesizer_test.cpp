/*
 * Checks the homography fit, point mapping, gain adjustment and warping of the synthesizer against
 * values worked out by hand or results from an independent estimator. The fit tests push point
 * pairs made with a known homography through one reused workspace, so they also cover growth,
 * reuse and failed allocations. The image tests warp small pictures with simple matrices and check
 * the pixels, the coverage mask and the output size. Random tests seed the shared generator first,
 * so a failing case repeats.
 */
#include "vizar/geometry/planar_view_synthesizer.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <vector>

#include "platform/crt_random.h"
#include "testing/counting_allocator.h"
#include "testing/float_bits.h"
#include "testing/random_geometry.h"
#include "vizar/geometry/homography_dlt.h"
#include "vizar/geometry/lapack_drivers.h"

namespace vizar {
namespace {

using testing_support::randomUniform;

// Row-major, with a denominator of 0.0015x - 0.001y + 1. Over the 200 x 150 area used below it
// runs from 0.85 at (0, 150) to 1.3 at (200, 0), so no point comes near w = 0.
const Homography kPerspective = {{1.2f, 0.3f, 20, -0.1f, 0.9f, 40, 0.0015f, -0.001f, 1}};

// Builds n exact correspondences under kPerspective; n must be at least 4. The first four random
// points are overwritten with the corners of a wide quadrilateral, so even n = 4 never gives a
// nearly collinear set.
void makePairs(int n, std::vector<Point2f>* src, std::vector<Point2f>* dst) {
  src->resize(n);
  dst->resize(n);
  for (int i = 0; i < n; ++i) (*src)[i] = {randomUniform(0, 200), randomUniform(0, 150)};
  (*src)[0] = {0, 0};
  (*src)[1] = {200, 10};
  (*src)[2] = {190, 150};
  (*src)[3] = {5, 140};
  applyHomography(src->data(), n, &kPerspective, dst->data());
}

TEST(SynthesizerDlt, MatchesTheGeneralEstimatorAcrossRegrowth) {
  platform::crtSrand(111);
  PlanarViewSynthesizer synth;
  // The order matters: 4 to 100 forces growth, and the later 4 and 25 reuse buffers larger than
  // they need, where stale data or a stale size would show.
  for (int n : {4, 100, 4, 25})
    for (uint8_t normalize : {0, 1}) {
      SCOPED_TRACE(::testing::Message() << "n " << n << " normalize " << int(normalize));
      std::vector<Point2f> src, dst;
      makePairs(n, &src, &dst);
      // Without normalisation, pixel coordinates make both systems so badly
      // conditioned in single precision that they agree only to ~1e-3; on
      // unit-scale coordinates they agree to 1e-5.
      if (!normalize)
        for (int i = 0; i < n; ++i) {
          src[i] = {src[i].x / 200, src[i].y / 200};
          dst[i] = {dst[i].x / 200, dst[i].y / 200};
        }
      Homography a, b;
      ASSERT_TRUE(synth.estimateHomographyDlt(src.data(), dst.data(), n, &a, normalize));
      ASSERT_TRUE(estimateHomographyDlt(src.data(), dst.data(), n, &b, nullptr, normalize));
      if (!normalize) {
        // Exact equality holds only without normalisation, because de-normalising changes the
        // scale of the matrix.
        EXPECT_EQ(a.h[8], 1.0f);
      }
      // A homography is defined only up to scale, so both are divided by their last element before
      // comparison.
      for (int i = 0; i < 9; ++i)
        EXPECT_NEAR(a.h[i] / a.h[8], b.h[i] / b.h[8], 1e-5f * (1 + std::fabs(b.h[i] / b.h[8]))) << i;
      EXPECT_EQ(synth.dlt->designMatrix->cols, uint32_t(2 * n));
      EXPECT_EQ(synth.dlt->leftVectors->rows, 16u);  // no left factor is formed
    }
  // The largest count, 100 pairs, gives 200 equations in 9 unknowns. The work buffer must keep at
  // least that size after the smaller fits that followed.
  EXPECT_GE(synth.dlt->lapackWorkSize, svdWorkSize(200, 9));

  // Once a point count has been seen, a fit of that count allocates nothing.
  std::vector<Point2f> src, dst;
  makePairs(25, &src, &dst);
  // Created after the pairs are built, so that only the fit falls within its count.
  testing_support::CountingAllocator counter;
  Homography H;
  ASSERT_TRUE(synth.estimateHomographyDlt(src.data(), dst.data(), 25, &H, 0));
  EXPECT_EQ(counter.allocations(), 0);
}

TEST(SynthesizerDlt, ThreePointsAndDegenerateSetsLeaveOutUntouched) {
  PlanarViewSynthesizer synth;
  Homography out;
  for (float& v : out.h) v = 3.0f;
  const Point2f p[4] = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
  const Point2f same[4] = {{2, 2}, {2, 2}, {2, 2}, {2, 2}};
  EXPECT_FALSE(synth.estimateHomographyDlt(p, p, 3, &out, 0));
  // Four coincident points have no spread, so normalisation has no finite scale to apply and the
  // fit must refuse them.
  EXPECT_FALSE(synth.estimateHomographyDlt(same, p, 4, &out, 1));
  EXPECT_EQ(out.h[0], 3.0f);
  ASSERT_TRUE(synth.estimateHomographyDlt(p, p, 4, &out, 0));
  EXPECT_EQ(out.h[8], 1.0f);
  EXPECT_NEAR(out.h[0], 1.0f, 1e-5f);
  EXPECT_NEAR(out.h[1], 0.0f, 1e-5f);
}

TEST(SynthesizerDlt, SurvivesEveryFailedAllocation) {
  const Point2f src[4] = {{0, 0}, {10, 0}, {10, 10}, {0, 10}};
  const Point2f dst[4] = {{1, 1}, {12, 0}, {11, 13}, {-1, 9}};
  testing_support::runWithEachAllocationFailing([&](testing_support::CountingAllocator& counter) {
    // Read before construction, so a failure inside the constructor also excuses a false result.
    // The fit has to succeed only when nothing failed in this pass. Deletion runs in both cases
    // and so exercises the release of a partly built workspace.
    const int64_t before = counter.failures();
    PlanarViewSynthesizer* synth = hookNew<PlanarViewSynthesizer>();
    if (!synth) return;
    Homography H;
    const bool ok = synth->estimateHomographyDlt(src, dst, 4, &H, 1);
    if (counter.failures() == before) {
      EXPECT_TRUE(ok);
    }
    hookDelete(synth);
  });
}

TEST(SynthesizerMapping, ProjectionSentinelsAndInverse) {
  const Homography I = {{1, 0, 0, 0, 1, 0, 0, 0, 1}};
  const Point2f pts[2] = {{3, 4}, {-1, 2}};
  Point2f out[2];
  EXPECT_TRUE(PlanarViewSynthesizer::projectPoints(pts, 2, &I, out));
  EXPECT_EQ(out[1].x, -1.0f);
  EXPECT_EQ(out[0].y, 4.0f);
  // The bottom row is all zero, so w = 0 for every point.
  const Homography Z = {{1, 0, 0, 0, 1, 0, 0, 0, 0}};
  EXPECT_FALSE(PlanarViewSynthesizer::projectPoints(pts, 2, &Z, out));
  // The pattern is a NaN, which compares unequal even to itself, so the test compares bits.
  EXPECT_EQ(testing_support::floatBits(out[0].x), 0x7FA00000u);
  EXPECT_EQ(testing_support::floatBits(out[1].y), 0x7FA00000u);
  // With no points there is no w = 0 to report, so even this matrix succeeds.
  EXPECT_TRUE(PlanarViewSynthesizer::projectPoints(pts, 0, &Z, out));

  PlanarViewSynthesizer synth;
  float u = 0, v = 0;
  EXPECT_TRUE(synth.mapPoint(&u, &v, 5, 6));
  EXPECT_EQ(u, 5.0f);
  EXPECT_EQ(v, 6.0f);
  EXPECT_TRUE(synth.mapPointInverse(&u, &v, 7, 8));
  EXPECT_EQ(u, 7.0f);
  // The single-point mappers mark failure with FLT_MAX, unlike projectPoints with its NaN pattern.
  EXPECT_FALSE(PlanarViewSynthesizer::mapPointWith(&u, &v, &Z, 0, 0));
  EXPECT_EQ(u, FLT_MAX);
  EXPECT_EQ(v, FLT_MAX);

  // Maps (1, 1) to (2 + 4, 2 + 6) = (6, 8), so going back through the inverse must give (1, 1).
  const Homography T = {{2, 0, 4, 0, 2, 6, 0, 0, 1}};
  EXPECT_TRUE(PlanarViewSynthesizer::mapPointThroughInverse(&u, &v, &T, 6, 8));
  EXPECT_FLOAT_EQ(u, 1.0f);
  EXPECT_FLOAT_EQ(v, 1.0f);
  Homography inv;
  PlanarViewSynthesizer::invert3x3(&I, &inv);
  for (int i = 0; i < 9; ++i) EXPECT_EQ(inv.h[i], I.h[i]);
  // The second row is twice the first, so the determinant is 0. invert3x3 has no return value; a
  // caller can recognise a singular input only by the non-finite elements.
  const Homography S = {{1, 2, 3, 2, 4, 6, 0, 0, 1}};
  PlanarViewSynthesizer::invert3x3(&S, &inv);
  EXPECT_FALSE(std::isfinite(inv.h[0]));

  Homography r;
  PlanarViewSynthesizer::rescaleHomography(&kPerspective, &r, 1.0f);
  EXPECT_EQ(std::memcmp(&r, &kPerspective, sizeof r), 0);
  // Scaling the coordinates of both images by s multiplies the translation by s and divides the
  // perspective terms by s: 20 becomes 40 and 0.0015 becomes 0.00075.
  PlanarViewSynthesizer::rescaleHomography(&kPerspective, &r, 2.0f);
  EXPECT_EQ(r.h[2], 40.0f);
  EXPECT_EQ(r.h[6], 0.00075f);
}

TEST(SynthesizerHelpers, RandomFloatsAndPoints) {
  platform::crtSrand(112);
  for (int i = 0; i < 1000; ++i) {
    const float f = randomFloat(-2.0f, 3.0f);
    ASSERT_GE(f, -2.0f);
    ASSERT_LE(f, 3.0f);
  }
  const Point2f a = {3, 4}, b = {1, 2};
  EXPECT_EQ(subtractPoints(&a, &b).x, 2.0f);
  EXPECT_EQ(addPoints(&a, &b).y, 6.0f);
  EXPECT_EQ(cross2D(&a, &b), 2.0f);
}

// Neighbours differ by 7 across and 13 down, modulo 256, so a sample taken one pixel off shows up.
// The caller owns the image and frees it with hookDelete.
PlanarImage* gradientImage(uint32_t w, uint32_t h) {
  PlanarImage* image = hookNew<PlanarImage>(w, h, 1u);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) image->plane(0)[y * w + x] = static_cast<uint8_t>((x * 7 + y * 13) & 255);
  return image;
}

TEST(ApplyGainBias, ClampsAndRounds) {
  PlanarImage image(4, 1, 1);
  const uint8_t values[4] = {200, 5, 100, 0};
  std::memcpy(image.plane(0), values, 4);
  PlanarViewSynthesizer::applyGainBias(&image, 1.0f, 0.0f);
  EXPECT_EQ(std::memcmp(image.plane(0), values, 4), 0);
  // 200 doubles to 400 and clamps to 255, while 100 becomes 200. The change is made in place, so
  // the values are restored before the next case.
  PlanarViewSynthesizer::applyGainBias(&image, 2.0f, 0.0f);
  EXPECT_EQ(image.plane(0)[0], 255);
  EXPECT_EQ(image.plane(0)[2], 200);
  std::memcpy(image.plane(0), values, 4);
  PlanarViewSynthesizer::applyGainBias(&image, 1.0f, -10.0f);
  EXPECT_EQ(image.plane(0)[1], 0);
  EXPECT_EQ(image.plane(0)[2], 90);
  // A NaN gain must give 0, since converting NaN to an integer is undefined.
  PlanarViewSynthesizer::applyGainBias(&image, NAN, 0.0f);
  EXPECT_EQ(image.plane(0)[2], 0);
}

TEST(WarpWithMask, IdentityCopiesAllButTheLastRowAndColumn) {
  PlanarViewSynthesizer synth;
  PlanarImage* src = gradientImage(9, 7);
  PlanarImage dst(9, 7, 1), mask(9, 7, 1);
  const Homography I = {{1, 0, 0, 0, 1, 0, 0, 0, 1}};
  ASSERT_TRUE(synth.warpWithMask(src, &dst, &mask, &I));
  for (uint32_t y = 0; y < 7; ++y)
    for (uint32_t x = 0; x < 9; ++x) {
      // Interpolation also reads the right and lower neighbours, so column 8 and row 6 have no
      // complete sample. They keep the grey fill 128 and mask 0.
      const bool inside = x < 8 && y < 6;
      EXPECT_EQ(dst.plane(0)[y * 9 + x], inside ? src->plane(0)[y * 9 + x] : 128) << x << "," << y;
      EXPECT_EQ(mask.plane(0)[y * 9 + x], inside ? 1 : 0);
    }
  // Corners are stored as x, y pairs, and the third one is (width, height) = (9, 7), not the last
  // pixel (8, 6).
  EXPECT_EQ(synth.sourceCorners[4], 9.0f);
  EXPECT_EQ(synth.viewCorners[5], 7.0f);
  hookDelete(src);
}

TEST(WarpWithMask, SamplesJustLeftOfTheImageAreOutside) {
  // The source's first column is 0 and the second 255: a sample at u = -0.5
  // would truncate into column 0 and extrapolate below 0.
  PlanarViewSynthesizer synth;
  PlanarImage src(4, 4, 1), dst(4, 4, 1), mask(4, 4, 1);
  for (uint32_t y = 0; y < 4; ++y)
    for (uint32_t x = 0; x < 4; ++x) src.plane(0)[y * 4 + x] = x == 0 ? 0 : 255;
  const Homography shift = {{1, 0, 0.5f, 0, 1, 0, 0, 0, 1}};  // dst x = src x + 0.5
  // Each destination pixel is sampled through the inverse: x = 0 reads u = -0.5, outside the
  // source, and x = 1 reads u = 0.5.
  ASSERT_TRUE(synth.warpWithMask(&src, &dst, &mask, &shift));
  EXPECT_EQ(dst.plane(0)[0], 128);
  EXPECT_EQ(mask.plane(0)[0], 0);
  EXPECT_EQ(dst.plane(0)[1], 127);  // halfway between 0 and 255, truncated
  EXPECT_EQ(mask.plane(0)[1], 1);
}

TEST(RenderView, RefusesDegenerateBoxesAndRendersRandomViews) {
  platform::crtSrand(113);
  PlanarViewSynthesizer synth;
  PlanarImage* src = gradientImage(40, 30);
  PlanarImage dst(2, 2, 1), mask(2, 2, 1);
  // The 40-pixel width would become 4e10, far beyond kMaxViewSide.
  const Homography huge = {{1e9f, 0, 0, 0, 1e9f, 0, 0, 0, 1}};
  EXPECT_FALSE(synth.renderView(src, &dst, &mask, &huge));
  const Homography nan = {{NAN, 0, 0, 0, 1, 0, 0, 0, 1}};
  EXPECT_FALSE(synth.renderView(src, &dst, &mask, &nan));
  EXPECT_EQ(dst.width, 2u);  // refused before any resize
  const Homography half = {{0.5f, 0, 0, 0, 0.5f, 0, 0, 0, 1}};
  ASSERT_TRUE(synth.renderView(src, &dst, &mask, &half));
  // The box is 20 x 15, and the view is one pixel smaller on each side.
  EXPECT_EQ(dst.width, 19u);
  EXPECT_EQ(dst.height, 14u);

  std::vector<uint8_t> pixels(40 * 30);
  std::memcpy(pixels.data(), src->plane(0), pixels.size());
  synth.setSource(pixels.data(), 40, 30, 1);
  ASSERT_NE(synth.source, nullptr);
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(synth.generateView()) << i;
    uint64_t covered = 0;
    // The mask holds 1 for a covered pixel and 0 elsewhere, so the sum counts covered pixels. An
    // empty view would fail here.
    for (uint64_t k = 0; k < uint64_t(synth.mask->width) * synth.mask->height; ++k) covered += synth.mask->plane(0)[k];
    EXPECT_GT(covered, 0u);
    Homography back;
    PlanarViewSynthesizer::invert3x3(&synth.homography, &back);
    // Checks that the stored pair stays in step: each view must leave inverseHomography equal to
    // the inverse of homography, up to scale.
    for (int k = 0; k < 9; ++k) EXPECT_NEAR(back.h[k] / back.h[8], synth.inverseHomography.h[k] / synth.inverseHomography.h[8], 1e-4f);
  }
  const Homography shift = {{1, 0, 5, 0, 1, -3, 0, 0, 1}};
  ASSERT_TRUE(synth.setSourceAndRenderView(pixels.data(), 40, 30, 1, &shift));
  // A pure translation leaves the box 40 wide, so the view is 39 wide whatever the shift.
  EXPECT_EQ(synth.view->width, 39u);
  std::vector<uint8_t> out(40 * 30);
  const Homography I = {{1, 0, 0, 0, 1, 0, 0, 0, 1}};
  // Unlike renderView, warpImage keeps the output size the caller gives, so pixel (31, 2) lands at
  // the same index in both buffers.
  ASSERT_TRUE(synth.warpImage(pixels.data(), 40, 30, 1, &I, out.data(), 40, 30));
  EXPECT_EQ(out[31 * 1 + 40 * 2], pixels[31 + 80]);
  EXPECT_FALSE(synth.warpImage(pixels.data(), 40, 30, 1, &I, out.data(), 0, 30));
  hookDelete(src);
}

}  // namespace
}  // namespace vizar
