/*
 * Checks the gradient-histogram descriptor on small synthetic images, partly through the results
 * it returns and partly through the public fields it leaves behind. The tests run from the tables
 * and window geometry through single steps (table gradient, smoothing, peak search) to whole
 * descriptors of edges, flat areas and texture. Several depend on state kept in the object between
 * calls: the histogram is read after describe, and a second description reuses the window of the
 * first. Refused points, bad angles and failed setups are also covered, with preset outputs
 * showing whether a refusing call wrote anything.
 */
#include "vizar/features/gradient_histogram_descriptor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "testing/counting_allocator.h"
#include "testing/synthetic_image.h"

namespace vizar {
namespace {

using testing_support::Pixels;
using Descriptor = GradientHistogramDescriptor;

constexpr float kPiF = 3.1415927f;

// The object is large (two 256 KiB tables): keep it off the stack.
std::unique_ptr<Descriptor> make() { return std::make_unique<Descriptor>(); }

Image wrap(Pixels& p, int w, int h) {
  Image img;
  img.wrap(p.data(), w, h, 1);
  return img;
}

// Dark left half, bright right half.
Pixels verticalEdge(int w, int h) {
  Pixels p(static_cast<size_t>(w) * h);
  for (int y = 0; y < h; ++y) {
    // For w = 40, columns 0..19 hold 40 and 20..39 hold 200, so the central difference is 160 at
    // columns 19 and 20 and zero elsewhere inside the image.
    for (int x = 0; x < w; ++x) p[y * w + x] = x < w / 2 ? 40 : 200;
  }
  return p;
}

TEST(GradientHistogramDescriptor, SetupGivesRadiiAndBinCoordinates) {
  auto d = make();
  EXPECT_EQ(d->sigma, 1.6f);
  EXPECT_EQ(d->descriptorRadius, 10);
  EXPECT_EQ(d->orientationRadius, 8);
  EXPECT_EQ(d->maxRadius, 10);
  EXPECT_EQ(d->binWidth, 4.8f);
  EXPECT_EQ(d->rowStride, 16);
  // Entry i stands for k = i - 10, so entry 0 is -10 / 4.8 + 0.5 = -1.5833, entry 10 is the bare
  // offset 0.5 and entry 20 is 10 / 4.8 + 0.5 = 2.5833.
  EXPECT_FLOAT_EQ(d->binCoordinates[0], -1.5833333f);
  EXPECT_EQ(d->binCoordinates[10], 0.5f);
  EXPECT_FLOAT_EQ(d->binCoordinates[20], 2.5833333f);
  EXPECT_EQ(d->magnitudeTable[3 * 256 + 4], 5.0f);
  // The full float value is expected here, unlike the shared table of gradient_kernels, which is
  // rounded to 1.570796.
  EXPECT_EQ(d->angleTable[1 * 256 + 0], 1.5707964f);
  EXPECT_EQ(d->angleTable[0], 0.0f);
}

TEST(GradientHistogramDescriptor, BorderOfAHundredPixelImage) {
  auto d = make();
  Pixels p = testing_support::makeNoise(100, 100, 1, 5);
  const Image img = wrap(p, 100, 100);
  float out[32];
  struct Row {
    int x, y;
    bool ok;
  };
  // With maxRadius 10 and a side of 100 the accepted range is 10 < x <= 88, so 11 and 88 are the
  // outermost accepted values and 10 and 89 the first refused ones. describeUpright has to draw
  // the same line.
  for (const Row& r :
       {Row{11, 50, true}, Row{88, 50, true}, Row{10, 50, false}, Row{89, 50, false},
        Row{50, 11, true}, Row{50, 88, true}, Row{50, 10, false}, Row{50, 89, false}}) {
    EXPECT_EQ(d->describe(img, r.x, r.y, out, 0), r.ok) << r.x << "," << r.y;
    EXPECT_EQ(d->describeUpright(img, r.x, r.y), r.ok) << r.x << "," << r.y;
  }
}

TEST(GradientHistogramDescriptor, TableGradientQuadrants) {
  auto d = make();
  for (int dx : {-255, -7, -1, 0, 1, 3, 255}) {
    for (int dy : {-255, -4, -1, 0, 1, 9, 255}) {
      // Both presets lie outside the valid results, so an output left unwritten fails the checks
      // below.
      float m = -1.0f, a = -9.0f;
      ASSERT_TRUE(d->gradientFromDifferences(dx, dy, &m, &a));
      EXPECT_NEAR(m, std::hypot(dx, dy), 1e-4 * (1 + m));
      EXPECT_GT(a, -kPiF);
      EXPECT_LE(a, kPiF);
      // For a zero gradient the angle has no direction to compare, so just its range is checked.
      if (dx != 0 || dy != 0) {
        EXPECT_NEAR(a, std::atan2(static_cast<double>(dy), dx), 2e-6) << dx << "," << dy;
      }
    }
  }
  float m = 7.0f, a = 7.0f;
  EXPECT_FALSE(d->gradientFromDifferences(256, 0, &m, &a));
  EXPECT_FALSE(d->gradientFromDifferences(0, -256, &m, &a));
  EXPECT_EQ(m, 7.0f);
  // gx < 0, gy = 0 points at +pi, not -pi.
  ASSERT_TRUE(d->gradientFromDifferences(-5, 0, &m, &a));
  EXPECT_EQ(a, kPiF);
}

TEST(GradientHistogramDescriptor, PeakOrientation) {
  auto d = make();
  std::fill(std::begin(d->histogram), std::end(d->histogram), 0.0f);
  // Bin 0 has bins 35 and 1 as neighbours because the histogram is circular. Equal neighbours put
  // the vertex of the parabola on the bin centre, which makes the exact comparison possible.
  d->histogram[0] = 4.0f;
  d->histogram[35] = d->histogram[1] = 1.0f;
  EXPECT_EQ(d->peakOrientation(), -kPiF);
  // A flat histogram: a defined orientation on the first bin.
  std::fill(std::begin(d->histogram), std::end(d->histogram), 0.0f);
  // Three equal values have no curvature, so the vertex formula would divide zero by zero; the
  // result has to be the bin centre instead of NaN.
  EXPECT_EQ(d->peakOrientation(), -kPiF);
  // The parabola moves the peak toward the larger neighbour.
  d->histogram[18] = 4.0f;
  d->histogram[19] = 2.0f;
  d->histogram[17] = 1.0f;
  // The parabola through 1, 4, 2 has its vertex 0.1 bin past the centre of bin 18, which is angle
  // 0, so theta is about 1 degree. The upper bound of 5 degrees is half a bin.
  const float theta = d->peakOrientation();
  EXPECT_GT(theta, 0.0f);
  EXPECT_LT(theta, 5.0f * kPiF / 180.0f);
  // Smoothing keeps the total and spreads one bin into its neighbours.
  std::fill(std::begin(d->histogram), std::end(d->histogram), 0.0f);
  d->histogram[0] = 1.0f;
  d->smoothHistogram();
  EXPECT_EQ(d->histogram[0], 0.5f);
  EXPECT_EQ(d->histogram[35], 0.25f);
  EXPECT_EQ(d->histogram[1], 0.25f);
}

TEST(GradientHistogramDescriptor, VerticalEdgeConcentratesOnAngleZero) {
  auto d = make();
  const int w = 40, h = 40;
  Pixels p = verticalEdge(w, h);
  const Image img = wrap(p, w, h);
  float out[32];
  ASSERT_TRUE(d->describe(img, 20, 20, out, 0));
  int best = 0;
  // The histogram is the one describe left in the object, so this search must come before another
  // describe. On a tie the lower bin wins.
  for (int k = 1; k < 36; ++k) {
    if (d->histogram[k] > d->histogram[best]) best = k;
  }
  EXPECT_EQ(best, 18);  // angle 0: trunc(pi x 5.729578 + 0.5)
  // Upright, every sample has angle 0: orientation bin 4 of each cell.
  ASSERT_TRUE(d->describeUpright(img, 20, 20));
  float total = 0.0f;
  for (int i = 0; i < 32; ++i) {
    // The index is row x 16 + column x 8 + orientation, so i % 8 is the orientation bin and just
    // entries 4, 12, 20 and 28 may be non-zero.
    if (i % 8 != 4) {
      EXPECT_EQ(d->descriptorBins[i], 0.0f) << i;
    }
    total += d->descriptorBins[i];
  }
  // Without this an all-zero result would pass the loop above.
  EXPECT_GT(total, 0.0f);
}

TEST(GradientHistogramDescriptor, FlatWindowGivesDefinedZeros) {
  auto d = make();
  Pixels p = testing_support::makeConstant(40, 40, 1, 77);
  const Image img = wrap(p, 40, 40);
  for (uint8_t l1 : {0, 1}) {
    float out[32];
    ASSERT_TRUE(d->describe(img, 20, 20, out, l1));
    // The sum and norm are zero here, so dividing by either would give NaN, which fails this
    // comparison.
    for (float v : out) EXPECT_EQ(v, 0.0f);
  }
}

TEST(GradientHistogramDescriptor, NormalisedAndClamped) {
  auto d = make();
  Pixels p = testing_support::makeTexturedPicture(64, 64, 4);
  const Image img = wrap(p, 64, 64);
  for (uint8_t l1 : {0, 1}) {
    float out[32];
    ASSERT_TRUE(d->describe(img, 30, 33, out, l1));
    double sq = 0.0;
    for (float v : out) {
      EXPECT_GE(v, 0.0f);
      sq += static_cast<double>(v) * v;
    }
    // L2 directly; L1 then square roots, whose squares sum to 1.
    EXPECT_NEAR(sq, 1.0, 1e-5) << int(l1);
  }
}

TEST(GradientHistogramDescriptor, RotatedImageGivesAlikeDescriptor) {
  auto d = make();
  // An odd side gives the image a centre pixel that the quarter turn maps onto itself, so both
  // descriptions are taken at (30, 30).
  const int n = 61;
  Pixels p = testing_support::makeTexturedPicture(n, n, 8);
  Pixels r(p.size());
  // Quarter turn: (x, y) -> (y, n - 1 - x), about the centre pixel (30, 30).
  for (int y = 0; y < n; ++y) {
    for (int x = 0; x < n; ++x) r[(n - 1 - x) * n + y] = p[y * n + x];
  }
  const Image a = wrap(p, n, n), b = wrap(r, n, n);
  float da[32], db[32];
  ASSERT_TRUE(d->describe(a, 30, 30, da, 0));
  ASSERT_TRUE(d->describe(b, 30, 30, db, 0));
  double dist = 0.0, norm = 0.0;
  for (int i = 0; i < 32; ++i) {
    dist += (da[i] - db[i]) * (da[i] - db[i]);
    norm += da[i] * da[i];
  }
  // Both sides are squared: with a norm near 1 the limit allows a Euclidean distance of about
  // 0.22.
  EXPECT_LT(dist, 0.05 * norm);
}

TEST(GradientHistogramDescriptor, DescribeWithOrientationReusesTheWindow) {
  auto d = make();
  Pixels p = testing_support::makeTexturedPicture(64, 64, 2);
  const Image img = wrap(p, 64, 64);
  float out[32], again[32];
  ASSERT_TRUE(d->describe(img, 32, 32, out, 0));
  // The histogram of the last describe is still in the object, so this gives the orientation that
  // call used, and the second descriptor has to match bit for bit.
  const float theta = d->peakOrientation();
  ASSERT_TRUE(d->describeWithOrientation(again, 0, theta));
  for (int i = 0; i < 32; ++i) EXPECT_EQ(out[i], again[i]) << i;
  // Two extra full turns stay within +-1024, so the angle is reduced rather than refused.
  ASSERT_TRUE(d->describeWithOrientation(again, 0, theta + 4.0f * kPiF));
  for (float bad : {NAN, INFINITY, 1e20f}) {
    // The marker is set again for each bad angle, so a write by one call cannot hide behind
    // another; 1e20 is finite but far beyond the limit.
    again[0] = 42.0f;
    EXPECT_FALSE(d->describeWithOrientation(again, 0, bad));
    EXPECT_EQ(again[0], 42.0f);
  }
}

TEST(GradientHistogramDescriptor, NormalizeHelpers) {
  float v[3] = {1.0f, 3.0f, 4.0f};
  normalizeL1InPlace(v, 3);
  // The expected value multiplies by the reciprocal of the sum 8, as the helper does, so exact
  // equality can be asked for.
  EXPECT_EQ(v[0], 1.0f * (1.0f / 8.0f));
  float w[2] = {3.0f, 4.0f};
  normalizeL2InPlace(w, 2);
  EXPECT_FLOAT_EQ(w[0], 0.6f);
  EXPECT_FLOAT_EQ(w[1], 0.8f);
  float z[2] = {0.0f, 0.0f};
  normalizeL2InPlace(z, 2);
  normalizeL1InPlace(z, 2);
  EXPECT_EQ(z[0], 0.0f);
  // A length of zero has to return without touching w.
  normalizeL1InPlace(w, 0);
}

TEST(GradientHistogramDescriptor, FailedOrRefusedSetupLeavesNoBuffers) {
  Pixels p = testing_support::makeNoise(64, 64, 1, 5);
  const Image img = wrap(p, 64, 64);
  float out[32];
  testing_support::CountingAllocator alloc;
  // Three rounds for the three buffers binCoordinates, windowMagnitudes and windowAngles. After
  // the failure the same object has to recover through a plain setup.
  for (int k = 0; k < 3; ++k) {
    alloc.reset();
    alloc.failAt(k);
    auto d = make();
    EXPECT_FALSE(d->describe(img, 32, 32, out, 0));
    d->setup(1.6f);
    EXPECT_TRUE(d->describe(img, 32, 32, out, 0));
  }
  auto d = make();
  for (float s : {0.0f, -1.0f, NAN, INFINITY, 100.0f}) {
    // The object starts with working buffers from its constructor, so a refused sigma must also
    // drop the old ones rather than leave them in use.
    d->setup(s);
    EXPECT_FALSE(d->describe(img, 32, 32, out, 0)) << s;
    EXPECT_FALSE(d->describeUpright(img, 32, 32)) << s;
  }
  // The destructor has to run before the blocks are counted; the objects of the first loop are
  // already gone with their scope.
  d.reset();
  EXPECT_EQ(alloc.liveBlocks(), 0);
}

}  // namespace
}  // namespace vizar
