#include "vizar/targets/training_view_generator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "platform/crt_random.h"
#include "testing/counting_allocator.h"
#include "testing/synthetic_image.h"
#include "vizar/geometry/planar_view_synthesizer.h"

namespace vizar {
namespace {

using testing_support::CountingAllocator;
using testing_support::Pixels;

struct Source {
  Source(int w, int h, uint32_t seed = 4)
      : width(w), height(h), pixels(testing_support::makeTexturedPicture(w, h, seed)) {}
  int width, height;
  Pixels pixels;
};

void expectNear(float u, float v, float x, float y, float tol) {
  EXPECT_NEAR(u, x, tol);
  EXPECT_NEAR(v, y, tol);
}

TEST(TrainingViewGenerator, FacingTheCameraIsAQuarterTurnWithTheLongerSideKept) {
  const struct { int w, h; } sizes[] = {{40, 30}, {64, 64}, {101, 7}, {320, 240}};
  for (const auto& size : sizes) {
    SCOPED_TRACE(testing::Message() << size.w << " x " << size.h);
    const Source src(size.w, size.h);
    TrainingViewGenerator g;
    ASSERT_TRUE(g.setSource(src.pixels.data(), src.width, src.height));
    float c[8];
    ASSERT_TRUE(g.computeViewCorners(0.0f, 90.0f, 0.0f, 1.0f, c));
    const float W1 = size.w - 1.0f, H1 = size.h - 1.0f, q = size.w / W1;
    const float tol = 1e-3f * size.w;
    expectNear(c[0], c[1], q * H1, 0.0f, tol);
    expectNear(c[2], c[3], 0.0f, 0.0f, tol);
    expectNear(c[4], c[5], 0.0f, q * W1, tol);
    expectNear(c[6], c[7], q * H1, q * W1, tol);
  }
}

TEST(TrainingViewGenerator, BorderAddsTwiceItselfToEachSide) {
  const Source src(96, 64);
  TrainingViewGenerator g;
  ASSERT_TRUE(g.setSource(src.pixels.data(), src.width, src.height));
  for (uint32_t seed = 1; seed < 20; ++seed) {
    platform::crtSrand(seed);
    ASSERT_TRUE(g.generate(0));
    const uint32_t w0 = g.view->width, h0 = g.view->height;
    float minX, maxX, minY, maxY;
    TrainingViewGenerator::warpedBounds(src.width, src.height, g.homography, minX, maxX, minY,
                                        maxY);
    EXPECT_EQ(w0, static_cast<uint32_t>(static_cast<int>(maxX - minX)));
    EXPECT_EQ(h0, static_cast<uint32_t>(static_cast<int>(maxY - minY)));
    platform::crtSrand(seed);
    ASSERT_TRUE(g.generate(64));
    EXPECT_EQ(g.view->width, w0 + 128);
    EXPECT_EQ(g.view->height, h0 + 128);
  }
}

TEST(TrainingViewGenerator, DefaultViewTakesSixDrawsAndNoNoise) {
  const Source src(48, 40);
  for (uint32_t seed : {1u, 77u, 123456u}) {
    platform::crtSrand(seed);
    for (int i = 0; i < 6; ++i) platform::crtRand();
    const int32_t seventh = platform::crtRand();

    TrainingViewGenerator g;
    ASSERT_TRUE(g.setSource(src.pixels.data(), src.width, src.height));
    platform::crtSrand(seed);
    ASSERT_TRUE(g.generate(0));
    EXPECT_EQ(platform::crtRand(), seventh);

    // The same view without gain and bias draws four times.
    platform::crtSrand(seed);
    for (int i = 0; i < 4; ++i) platform::crtRand();
    const int32_t fifth = platform::crtRand();
    g.gainBiasEnabled = 0;
    platform::crtSrand(seed);
    ASSERT_TRUE(g.generate(0));
    EXPECT_EQ(platform::crtRand(), fifth);
  }
}

TEST(TrainingViewGenerator, PointsMappedForthAndBackReturn) {
  const Source src(160, 120);
  TrainingViewGenerator g;
  ASSERT_TRUE(g.setSource(src.pixels.data(), src.width, src.height));
  platform::crtSrand(5);
  for (int view = 0; view < 50; ++view) {
    ASSERT_TRUE(g.generate(view % 3 == 0 ? 16 : 0));
    for (int i = 0; i < 20; ++i) {
      const float x = randomFloat(0.0f, 159.0f), y = randomFloat(0.0f, 119.0f);
      float u, v, bx, by;
      g.mapPoint(u, v, x, y, nullptr);
      g.mapPointInverse(bx, by, u, v, nullptr);
      EXPECT_NEAR(bx, x, 1e-3f);
      EXPECT_NEAR(by, y, 1e-3f);
      // The explicit matrix gives the same as the stored pair.
      float u2, v2, bx2, by2;
      g.mapPoint(u2, v2, x, y, g.homography);
      g.mapPointInverse(bx2, by2, u2, v2, g.homography);
      EXPECT_EQ(u2, u);
      EXPECT_NEAR(bx2, x, 1e-3f);
      EXPECT_NEAR(by2, y, 1e-3f);
    }
    // Every source corner lands inside the view (its sides are truncated
    // and the unnormalised four-point fit is good to a fraction of a pixel).
    const float corners[4][2] = {{0, 0}, {159, 0}, {0, 119}, {159, 119}};
    for (const auto& c : corners) {
      float u, v;
      g.mapPoint(u, v, c[0], c[1], nullptr);
      EXPECT_GE(u, -0.5f);
      EXPECT_GE(v, -0.5f);
      EXPECT_LT(u, g.view->width + 1.5f);
      EXPECT_LT(v, g.view->height + 1.5f);
    }
  }
}

TEST(TrainingViewGenerator, CentredFixedSizeViewsHaveTheRequestedSize) {
  const Source src(96, 64);
  TrainingViewGenerator g;
  ASSERT_TRUE(g.setSource(src.pixels.data(), src.width, src.height));
  platform::crtSrand(9);
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(g.generateFixedSize(320, 240, 0, 0));
    EXPECT_EQ(g.view->width, 320u);
    EXPECT_EQ(g.view->height, 240u);
    // The source centre lands near the output centre.
    float u, v;
    g.mapPoint(u, v, 47.5f, 31.5f, nullptr);
    EXPECT_NEAR(u, 160.0f, 60.0f);
    EXPECT_NEAR(v, 120.0f, 60.0f);
    int32_t ox = 0, oy = 0;
    g.getOffsets(ox, oy);
    EXPECT_GT(ox, 0);
    EXPECT_GT(oy, 0);
  }
  // Given offsets are used as they are.
  ASSERT_TRUE(g.computeHomography(320, 240, 10, 20, 0.0f, 90.0f, 0.0f, 1.0f));
  float u, v;
  g.mapPoint(u, v, 0.0f, 63.0f, nullptr);  // the corner that lands on (0, 0)
  expectNear(u, v, 10.0f, 20.0f, 0.05f);
}

TEST(TrainingViewGenerator, FixedSizeStopsDrawingWhenNoViewCanBeMade) {
  const Source src(32, 32);
  TrainingViewGenerator g;
  ASSERT_TRUE(g.setSource(src.pixels.data(), src.width, src.height));
  g.scaleRange[0] = g.scaleRange[1] = NAN;  // no view has corners
  platform::crtSrand(3);
  EXPECT_FALSE(g.generateFixedSize(64, 64, 0, 0));
  platform::crtSrand(3);
  for (int i = 0; i < 4 * kMaxViewAttempts; ++i) platform::crtRand();
  const int32_t next = platform::crtRand();
  platform::crtSrand(3);
  EXPECT_FALSE(g.generateFixedSize(64, 64, 0, 0));
  EXPECT_EQ(platform::crtRand(), next) << "exactly kMaxViewAttempts draws of four";
  EXPECT_FALSE(g.generate(0));
  g.scaleRange[0] = g.scaleRange[1] = 1.0f;
  EXPECT_FALSE(g.generateFixedSize(0, 64, 0, 0));
  EXPECT_FALSE(g.generateFixedSize(64, 20000, 0, 0));
}

TEST(TrainingViewGenerator, BackgroundSwitchedOnWithoutBackgroundDrawsNothing) {
  const Source src(64, 48);
  TrainingViewGenerator g;
  ASSERT_TRUE(g.setSource(src.pixels.data(), src.width, src.height));
  const float H[9] = {1, 0, 8, 0, 1, 8, 0, 0, 1};
  ASSERT_TRUE(g.renderIntoView(*g.source, *g.view, H, 80, 60));
  std::memset(g.view->data, 77, 80 * 60);
  g.useBackground = 1;
  ASSERT_TRUE(g.renderIntoView(*g.source, *g.view, H, 80, 60));
  for (int i = 0; i < 80 * 60; ++i) ASSERT_EQ(g.view->data[i], 77) << i;

  // With a background its pixels show outside the warped source, not 128.
  const Pixels ground(100 * 30, 200);
  ASSERT_TRUE(g.setBackground(ground.data(), 100, 30));
  ASSERT_TRUE(g.renderIntoView(*g.source, *g.view, H, 80, 60));
  EXPECT_EQ(g.view->data[0], 200);           // background row, left of the source
  EXPECT_EQ(g.view->data[50 * 80 + 2], 77);  // below the background's 30 rows: kept
  EXPECT_EQ(g.view->data[10 * 80 + 10], src.pixels[2 * 64 + 2]);  // the source, moved by 8
  g.clearBackground();
  ASSERT_TRUE(g.renderIntoView(*g.source, *g.view, H, 80, 60));
  EXPECT_EQ(g.view->data[0], 128);
}

TEST(TrainingViewGenerator, TranslationKeepsTheWholeImageOnBothAxes) {
  const Source src(64, 48);
  TrainingViewGenerator g;
  g.gainBiasEnabled = 0;
  ASSERT_TRUE(g.setSource(src.pixels.data(), src.width, src.height));
  const float shifts[][2] = {{-30, 40}, {25, -17}, {-5, -9}, {12, 33}};
  for (const auto& s : shifts) {
    SCOPED_TRACE(testing::Message() << s[0] << ", " << s[1]);
    const float H[9] = {1, 0, s[0], 0, 1, s[1], 0, 0, 1};
    ASSERT_TRUE(g.generateWithHomography(H));
    ASSERT_EQ(g.view->width, 63u);
    ASSERT_EQ(g.view->height, 47u);
    // The fitted shift is the identity up to rounding: inside a one-pixel
    // frame every pixel is the source's, down to the bottom rows.
    for (int y = 1; y < 46; ++y) {
      for (int x = 1; x < 62; ++x) {
        ASSERT_NEAR(g.view->data[y * 63 + x], src.pixels[y * 64 + x], 1) << x << ", " << y;
      }
    }
  }
}

TEST(TrainingViewGenerator, DegenerateHomographiesAreRefusedCleanly) {
  const Source src(64, 48);
  TrainingViewGenerator g;
  ASSERT_TRUE(g.setSource(src.pixels.data(), src.width, src.height));
  const float nan = NAN, inf = INFINITY;
  const float refused[][9] = {
      {nan, 0, 0, 0, 1, 0, 0, 0, 1}, {0, 0, 0, 0, 0, 0, 0, 0, 0},
      {1, 0, 0, 0, 1, 0, 0, 0, 0},   {1e30f, 0, 0, 0, 1e30f, 0, 0, 0, 1},
      {inf, 0, 0, 0, 1, 0, 0, 0, 1},
  };
  for (const auto& H : refused) {
    EXPECT_FALSE(g.generateWithHomography(H));
    EXPECT_TRUE(g.generateFixedSizeWithHomography(H, 32, 32)) << "the bounded warp skips them";
  }
  // The image crosses the horizon between finite corners: rendered through
  // the fit to the corners, without a report.
  const float horizon[9] = {1, 0, 0, 0, 1, 0, 1.0f / 30.0f, 0, -1};
  g.generateWithHomography(horizon);
  // A mirror is a view like any other.
  const float mirror[9] = {-1, 0, 0, 0, 1, 0, 0, 0, 1};
  EXPECT_TRUE(g.generateWithHomography(mirror));
  EXPECT_FALSE(TrainingViewGenerator::hasNonNegativeDeterminant(mirror));
  const float nanH[9] = {nan, 0, 0, 0, 1, 0, 0, 0, 1};
  EXPECT_FALSE(TrainingViewGenerator::hasNonNegativeDeterminant(nanH));
  float minX, maxX, minY, maxY;
  TrainingViewGenerator::warpedBounds(64, 48, nanH, minX, maxX, minY, maxY);
  EXPECT_TRUE(std::isnan(minX) && std::isnan(maxY));
  float H[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  EXPECT_FALSE(g.warpWithBorder(*g.source, *g.view, H, -1));
  EXPECT_EQ(H[2], 0.0f);

  // Hostile parameters: no view, no undefined conversion.
  const float params[][4] = {{0, 90, 0, 1e38f}, {0, 90, 0, nan}, {nan, 90, 0, 1},
                             {0, 0, 0, 1},      {0, 90, 0, -1},  {1e38f, 1e38f, 0, 1},
                             {0, 90, 0, 0},     {0, inf, 0, 1}};
  for (const auto& p : params) {
    g.generateWithParameters(p[0], p[1], p[2], p[3]);
    g.computeHomography(320, 240, 0, 0, p[0], p[1], p[2], p[3]);
    g.setViewWithOffset(p[0], p[1], p[2], p[3], 3, 4);
  }
  EXPECT_FALSE(g.generateWithParameters(0, 90, 0, 1e38f));
  EXPECT_FALSE(g.generateWithParameters(0, 90, 0, nan));
  EXPECT_TRUE(g.generateWithParameters(0, 90, 0, 1));
  EXPECT_FALSE(g.computeHomography(320, 240, 0, 0, 0, 90, 0, 1e30f));
}

TEST(TrainingViewGenerator, FailedSourceOrBackgroundLeavesItUnusable) {
  const Source src(32, 24);
  TrainingViewGenerator g;
  EXPECT_FALSE(g.generate(0)) << "no source yet";
  EXPECT_FALSE(g.setSource(nullptr, 32, 24));
  EXPECT_FALSE(g.setSource(src.pixels.data(), 0, 24));
  EXPECT_FALSE(g.usable());
  EXPECT_FALSE(g.generate(0));
  EXPECT_FALSE(g.resetView());

  testing_support::runWithEachAllocationFailing([&](CountingAllocator& alloc) {
    TrainingViewGenerator local;
    const bool sourceOk = local.setSource(src.pixels.data(), src.width, src.height);
    const bool groundOk = sourceOk && local.setBackground(src.pixels.data(), 16, 16);
    const bool viewOk = groundOk && local.generateFixedSize(40, 40, 0, 0);
    EXPECT_EQ(local.usable(), groundOk);
    if (alloc.failures() == 0) {
      EXPECT_TRUE(viewOk);
    } else {
      EXPECT_FALSE(viewOk && sourceOk && groundOk && local.generate(8) && local.resetView() &&
                   alloc.failures() == 0);
    }
    if (!local.usable()) {
      EXPECT_FALSE(local.generate(0));
    }
    if (sourceOk && groundOk && !viewOk) {
      EXPECT_TRUE(local.outOfMemory()) << "a view without memory is no degenerate view";
    }
  });

  ASSERT_TRUE(g.setSource(src.pixels.data(), src.width, src.height));
  {
    CountingAllocator alloc;
    alloc.failFrom(0);
    EXPECT_FALSE(g.setBackground(src.pixels.data(), 16, 16));
  }
  EXPECT_FALSE(g.usable());
  EXPECT_FALSE(g.generate(0));
  EXPECT_FALSE(g.generateFixedSize(40, 40, 0, 0));
  ASSERT_TRUE(g.setBackground(src.pixels.data(), 16, 16));
  EXPECT_TRUE(g.generate(0));
  ASSERT_TRUE(g.resetView());
  EXPECT_EQ(g.view->width, 32u);
  EXPECT_EQ(std::memcmp(g.view->data, src.pixels.data(), 32 * 24), 0);
  EXPECT_EQ(g.homography[0], 1.0f);
  EXPECT_EQ(g.inverseHomography[2], 0.0f);
  g.init();
  EXPECT_EQ(g.source, nullptr);
  EXPECT_EQ(g.tiltRange[0], 30.0f);
}

}  // namespace
}  // namespace vizar
