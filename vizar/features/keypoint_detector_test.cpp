#include "vizar/features/keypoint_detector.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "testing/counting_allocator.h"
#include "testing/guard_buffer.h"
#include "testing/guard_page_allocator.h"
#include "testing/synthetic_image.h"
#include "vizar/features/pyramid_kernels.h"

namespace vizar {
namespace {

struct Size {
  uint32_t w, h;
};

std::vector<Size> levelSizes(const KeypointDetector& d) {
  std::vector<Size> s;
  for (int i = 0; i < d.levelCount; ++i) s.push_back({d.pyramid[i].width, d.pyramid[i].height});
  return s;
}

TEST(KeypointDetector, BuildsTheSevenLevels) {
  KeypointDetector d;
  ASSERT_TRUE(d.valid());
  std::vector<KeypointRecord> out(16);
  int32_t n = -1;
  auto frame = testing_support::makeTexturedPicture(640, 480, 1);
  ASSERT_TRUE(d.detect(frame.data(), 640, 480, 1, out.data(), &n, 16));
  const std::vector<Size> expected = {{853, 640}, {640, 480}, {426, 320}, {320, 240},
                                      {213, 160}, {160, 120}, {106, 80}};
  const std::vector<Size> got = levelSizes(d);
  ASSERT_EQ(got.size(), expected.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].w, expected[i].w) << i;
    EXPECT_EQ(got[i].h, expected[i].h) << i;
  }
  auto big = testing_support::makeConstant(1280, 800, 1, 90);
  ASSERT_TRUE(d.detect(big.data(), 1280, 800, 1, out.data(), &n, 16));
  EXPECT_EQ(d.pyramid[0].width, 1706u);
  EXPECT_EQ(d.pyramid[0].height, 1066u);
  EXPECT_EQ(n, 0);  // a flat frame has no corners
}

TEST(KeypointDetector, HandlesEveryTinyImage) {
  KeypointDetector d;
  std::vector<KeypointRecord> out(64);
  for (bool grid : {false, true}) {
    if (grid) {
      ASSERT_TRUE(d.setGrid(100, 100));
    } else {
      d.clearGrid();
    }
    for (int h = 1; h <= 40; ++h) {
      for (int w = 1; w <= 40; ++w) {
        auto img = testing_support::makeCheckerboard(w, h, 5);
        int32_t n = -1;
        ASSERT_TRUE(d.detect(img.data(), w, h, 1, out.data(), &n, 64)) << w << "x" << h;
        ASSERT_GE(n, 0);
        ASSERT_LE(n, 64);
      }
    }
  }
}

TEST(KeypointDetector, RefusesBadArguments) {
  KeypointDetector d;
  std::vector<KeypointRecord> out(4);
  uint8_t pixel = 0;
  int32_t n = 7;
  EXPECT_FALSE(d.detect(nullptr, 10, 10, 1, out.data(), &n, 4));
  EXPECT_EQ(n, 0);
  EXPECT_FALSE(d.detect(&pixel, 0, 1, 1, out.data(), &n, 4));
  EXPECT_FALSE(d.detect(&pixel, 1, -1, 1, out.data(), &n, 4));
  EXPECT_FALSE(d.detect(&pixel, 1, 1, 1, out.data(), nullptr, 4));
  EXPECT_FALSE(d.setGrid(0, 100));
  EXPECT_FALSE(d.setGrid(100, -1));
  EXPECT_EQ(d.gridEnabled, 0);
  EXPECT_TRUE(d.detect(&pixel, 1, 1, 1, out.data(), &n, 0));
  EXPECT_EQ(n, 0);
}

// Bright squares on a dark ground, their edges softened by one 3 x 3 mean as
// a camera shows them; the corners of each square are where keypoints
// belong. (Perfectly sharp edges score higher on the unsmoothed enlarged
// level 0, so their level-1 corners give way to coarser levels.)
struct SquaresFrame {
  static constexpr int kW = 1280, kH = 800, kSide = 25, kStep = 96;
  std::vector<uint8_t> pixels;
  std::vector<std::pair<float, float>> corners;
  std::vector<std::pair<int, int>> origins;  // top-left pixel of each square

  SquaresFrame() : pixels(size_t(kW * kH), 40) {
    for (int y0 = 36; y0 + kSide < kH - 20; y0 += kStep) {
      for (int x0 = 36; x0 + kSide < kW - 20; x0 += kStep) {
        for (int y = y0; y < y0 + kSide; ++y)
          for (int x = x0; x < x0 + kSide; ++x) pixels[size_t(y * kW + x)] = 200;
        origins.push_back({x0, y0});
        for (int cy : {y0, y0 + kSide - 1})
          for (int cx : {x0, x0 + kSide - 1}) corners.push_back({float(cx), float(cy)});
      }
    }
    const std::vector<uint8_t> sharp = pixels;
    for (int y = 1; y < kH - 1; ++y) {
      for (int x = 1; x < kW - 1; ++x) {
        int sum = 0;
        for (int dy = -1; dy <= 1; ++dy)
          for (int dx = -1; dx <= 1; ++dx) sum += sharp[size_t((y + dy) * kW + x + dx)];
        pixels[size_t(y * kW + x)] = uint8_t((sum + 4) / 9);
      }
    }
  }

  float distanceToNearestSquare(float x, float y) const {
    float best = 1e9f;
    for (const auto& o : origins) {
      const float dx = std::fmax(0.0f, std::fmax(float(o.first) - x, x - float(o.first + kSide - 1)));
      const float dy = std::fmax(0.0f, std::fmax(float(o.second) - y, y - float(o.second + kSide - 1)));
      best = std::fmin(best, std::hypot(dx, dy));
    }
    return best;
  }
};

TEST(KeypointDetector, FindsEverySquareCornerAndNothingElse) {
  SquaresFrame frame;
  KeypointDetector d;
  ASSERT_TRUE(d.setGrid(100, 100));
  d.fastThreshold = 6.0f;
  std::vector<KeypointRecord> out(4096);
  int32_t n = 0;
  ASSERT_TRUE(d.detect(frame.pixels.data(), SquaresFrame::kW, SquaresFrame::kH, 1, out.data(), &n,
                       4096));
  ASSERT_GT(n, 0);
  ASSERT_LE(n, 4096);
  std::vector<int> perLevel(7, 0);
  for (int i = 0; i < n; ++i) {
    const KeypointRecord& k = out[size_t(i)];
    if (i > 0) {
      EXPECT_GE(out[size_t(i - 1)].score, k.score);
    }
    ASSERT_GE(k.level, 1);
    ASSERT_LE(k.level, 6);
    ++perLevel[size_t(k.level)];
    // A keypoint sees its circle of 3 level pixels, widened by the smoothing:
    // something other than the flat ground must lie within that reach.
    const float f = 1.0f / k.scale / k.levelSigma;
    EXPECT_LE(frame.distanceToNearestSquare(k.x, k.y), 3.0f * f + 2.0f)
        << "flat-area keypoint at " << k.x << "," << k.y << " level " << k.level;
    EXPECT_EQ(k.reservedInt, 0);
    EXPECT_EQ(k.reservedFloat, 0.0f);
    EXPECT_GE(k.levelSigma, 0.81f);
    EXPECT_LE(k.levelSigma, 1.23f);
  }
  for (int count : perLevel) EXPECT_LE(count, 2048);
  for (const auto& c : frame.corners) {
    float best = 1e9f;
    for (int i = 0; i < n; ++i) {
      best = std::fmin(best, std::hypot(out[size_t(i)].x - c.first, out[size_t(i)].y - c.second));
    }
    EXPECT_LE(best, 1.5f) << "corner " << c.first << "," << c.second;
  }

  testing_support::CountingAllocator counter;
  int32_t again = 0;
  ASSERT_TRUE(d.detect(frame.pixels.data(), SquaresFrame::kW, SquaresFrame::kH, 1, out.data(),
                       &again, 4096));
  EXPECT_EQ(counter.allocations(), 0);
  EXPECT_EQ(again, n);
}

TEST(KeypointDetector, LevelRecordsCarryTheirScale) {
  auto frame = testing_support::makeTexturedPicture(320, 240, 9);
  KeypointDetector d;
  std::vector<KeypointRecord> out(10000);
  int32_t n = 0;
  ASSERT_TRUE(d.detect(frame.data(), 320, 240, 1, out.data(), &n, 10000));
  ASSERT_GT(n, 50);
  const float factor[7] = {0, 1, 1.5f, 2, 3, 4, 6};
  for (int i = 0; i < n; ++i) {
    const KeypointRecord& k = out[size_t(i)];
    const float f = factor[k.level];
    EXPECT_EQ(k.x, float(k.levelX) * f);
    EXPECT_EQ(k.y, float(k.levelY) * f);
    EXPECT_NEAR(k.scale * f * k.levelSigma, 1.0f, 1e-6f);
    if (i > 0) {
      EXPECT_GE(out[size_t(i - 1)].score, k.score);
    }
    EXPECT_EQ(k.orientation, -1.0f);  // left for the descriptor extractor
  }
  // maxCount limits the output to the best records.
  std::vector<KeypointRecord> few(5);
  int32_t m = 0;
  ASSERT_TRUE(d.detect(frame.data(), 320, 240, 1, few.data(), &m, 5));
  ASSERT_EQ(m, 5);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(few[size_t(i)].score, out[size_t(i)].score);
}

// A detector whose pyramid comes from a flat 640 x 480 frame, so that a test
// can paint single levels and call the level comparison directly.
struct FlatPyramid {
  KeypointDetector d;
  FlatPyramid() {
    auto flat = testing_support::makeConstant(640, 480, 1, 100);
    std::vector<KeypointRecord> out(4);
    int32_t n = 0;
    EXPECT_TRUE(d.detect(flat.data(), 640, 480, 1, out.data(), &n, 4));
    d.fastThreshold = 10.0f;
  }
  // A bright 8 x 8 block whose top-left pixel is a strong corner.
  void paintCorner(int level, int x, int y) {
    PlanarImage& p = d.pyramid[level];
    for (int yy = y; yy < y + 8; ++yy)
      for (int xx = x; xx < x + 8; ++xx) p.data[yy * int(p.width) + xx] = 250;
  }
  int refine(int level, int x, int y, float score) {
    d.suppressedKeypoints[0].x = float(x);
    d.suppressedKeypoints[0].y = float(y);
    d.suppressedKeypoints[0].score = score;
    int32_t count = 0;
    d.refineAcrossLevels(level, 1, &count);
    return count;
  }
};

TEST(KeypointDetector, LevelComparisonDropsCornersBeatenByANeighbourLevel) {
  {
    FlatPyramid f;  // nothing around: kept with the level's own scale
    ASSERT_EQ(f.refine(1, 100, 100, 1.0f), 1);
    const KeypointRecord& r = f.d.refinedKeypoints[0];
    EXPECT_EQ(r.levelSigma, 1.0f);
    EXPECT_EQ(r.scale, 1.0f);
    EXPECT_EQ(r.x, 100.0f);
    EXPECT_EQ(r.level, 1);
  }
  {
    FlatPyramid f;  // a stronger corner at the matching place of level 0
    f.paintCorner(0, 133, 133);
    EXPECT_EQ(f.refine(1, 100, 100, 1.0f), 0);
    EXPECT_EQ(f.refine(1, 100, 100, 1e6f), 1);
  }
  {
    FlatPyramid f;  // and one on the level above (100 / 1.5 = 66)
    f.paintCorner(2, 66, 66);
    EXPECT_EQ(f.refine(1, 100, 100, 1.0f), 0);
  }
  {
    FlatPyramid f;  // the top level has no level above to lose against
    ASSERT_EQ(f.refine(6, 50, 40, 1.0f), 1);
    const KeypointRecord& r = f.d.refinedKeypoints[0];
    EXPECT_EQ(r.x, 300.0f);
    EXPECT_NEAR(r.scale, 1.0f / 6.0f, 1e-7f);
    EXPECT_EQ(r.levelSigma, 1.0f);
  }
  {
    FlatPyramid f;  // level 4: three times its level coordinates
    ASSERT_EQ(f.refine(4, 60, 50, 1.0f), 1);
    EXPECT_EQ(f.d.refinedKeypoints[0].x, 180.0f);
    EXPECT_NEAR(f.d.refinedKeypoints[0].scale, 1.0f / 3.0f, 1e-7f);
  }
  {
    FlatPyramid f;  // too close to the level's border
    EXPECT_EQ(f.refine(1, 4, 100, 1.0f), 0);
    EXPECT_EQ(f.refine(6, 50, 76, 1.0f), 0);
  }
}

TEST(KeypointDetector, ReleasedBuffersComeBackOnTheNextFrame) {
  auto frame = testing_support::makeTexturedPicture(160, 120, 6);
  KeypointDetector d;
  std::vector<KeypointRecord> first(64), second(64);
  int32_t n1 = 0, n2 = 0;
  ASSERT_TRUE(d.detect(frame.data(), 160, 120, 1, first.data(), &n1, 64));
  d.releaseLumaBuffers();
  d.releaseWorkBuffer();
  EXPECT_EQ(d.lumaCapacity, 0);
  EXPECT_EQ(d.workCapacity, 0);
  EXPECT_EQ(d.luma, nullptr);
  ASSERT_TRUE(d.detect(frame.data(), 160, 120, 1, second.data(), &n2, 64));
  ASSERT_EQ(n1, n2);
  for (int i = 0; i < n1; ++i) EXPECT_EQ(first[size_t(i)].score, second[size_t(i)].score);
  EXPECT_GT(d.lumaCapacity, 0);
}

TEST(KeypointDetector, ThreePlaneInputIsConvertedToGrey) {
  const int w = 96, h = 64;
  auto planes = testing_support::makeNoise(w, h * 3, 1, 4);
  std::vector<uint8_t> grey(size_t(w * h));
  convertPlanesToLumaReference(planes.data(), planes.data() + w * h, planes.data() + 2 * w * h,
                               grey.data(), uint64_t(w * h));
  KeypointDetector a, b;
  std::vector<KeypointRecord> outA(500), outB(500);
  int32_t na = 0, nb = 0;
  ASSERT_TRUE(a.detect(planes.data(), w, h, 3, outA.data(), &na, 500));
  ASSERT_TRUE(b.detect(grey.data(), w, h, 1, outB.data(), &nb, 500));
  EXPECT_EQ(na, nb);
  for (int L = 0; L < 7; ++L) {
    const size_t bytes = size_t(a.pyramid[L].width) * a.pyramid[L].height;
    EXPECT_EQ(std::memcmp(a.pyramid[L].data, b.pyramid[L].data, bytes), 0) << L;
  }
}

TEST(KeypointDetector, SurvivesEveryAllocationFailure) {
  auto frame = testing_support::makeTexturedPicture(64, 48, 2);
  testing_support::runWithEachAllocationFailing([&](testing_support::CountingAllocator&) {
    KeypointDetector d;
    std::vector<KeypointRecord> out(32);
    int32_t n = -1;
    d.setGrid(20, 20);
    if (!d.detect(frame.data(), 64, 48, 1, out.data(), &n, 32)) {
      EXPECT_EQ(n, 0);
    }
  });
}

// A level with more FAST corners than the candidate room keeps its strongest
// ones from the whole level: keypoints still come from the bottom rows.
TEST(KeypointDetector, CrowdedLevelsKeepKeypointsFromEveryRow) {
  constexpr int32_t kW = 1280, kH = 800;
  const auto frame = testing_support::makeNoise(kW, kH, 1, 5);
  KeypointDetector d;
  d.fastThreshold = 1.0f;
  std::vector<KeypointRecord> out(KeypointDetector::kRecordCapacity);
  int32_t n = 0;
  ASSERT_TRUE(d.detect(frame.data(), kW, kH, 1, out.data(), &n, KeypointDetector::kRecordCapacity));
  ASSERT_GT(n, 1000);
  int32_t lowestQuarter = 0;
  for (int32_t i = 0; i < n; ++i) lowestQuarter += out[size_t(i)].y >= 0.75f * kH;
  EXPECT_GT(lowestQuarter, n / 10);
}

// Frames whose level 0 passes 2^28 pixels: there a float product of the level
// sides rounds below the pixel count. Every block ends at a guard page, so a
// buffer that is even 16 bytes short faults. The flat input has no corners.
TEST(KeypointDetector, LargeFramesGetBuffersForTheirWholeLevelZero) {
  const Size sizes[] = {{12291, 12291}, {24579, 6147}};
  for (const Size& s : sizes) {
    testing_support::GuardBuffer frame(size_t{s.w} * s.h);  // zero pages, mapped on demand
    testing_support::GuardPageAllocator guard;
    {
      KeypointDetector d;
      ASSERT_TRUE(d.valid());
      std::vector<KeypointRecord> out(8);
      int32_t n = -1;
      ASSERT_TRUE(d.detect(frame.data(), static_cast<int32_t>(s.w), static_cast<int32_t>(s.h), 1, out.data(), &n,
                           8))
          << s.w << "x" << s.h;
      EXPECT_EQ(n, 0);
      const uint64_t level0 = uint64_t{d.pyramid[0].width} * d.pyramid[0].height;
      EXPECT_GE(static_cast<uint64_t>(d.lumaCapacity), level0);
    }
    EXPECT_EQ(guard.liveBlocks(), 0);
  }
}

}  // namespace
}  // namespace vizar
