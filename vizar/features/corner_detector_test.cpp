/*
 * Checks the corner detector from the inside out: response and maxima scan against their plain
 * reference loops, then the staged pipeline, then the grid. The vector comparisons run inside
 * forEachSimdPath and demand identical results, not close ones. The other tests use drawn squares
 * with known corners, hand-placed peaks or textured pictures, and several pre-fill the work
 * buffers with junk to show that results do not depend on old contents. runDetect and runGrid
 * supply buffers of the documented sizes and trim the output to the returned count.
 */
#include "vizar/features/corner_detector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/crt_random.h"
#include "testing/counting_allocator.h"
#include "testing/guard_buffer.h"
#include "testing/simd_paths.h"
#include "testing/synthetic_image.h"

namespace vizar {
namespace {

using testing_support::GuardBuffer;
using testing_support::Pixels;

// Bright w x w squares on a dark ground, their top-left corners at the given
// positions: each square gives four clean corners.
Pixels squares(int width, int height, const std::vector<std::pair<int, int>>& at, int w) {
  // Positions are not clipped, so each square must lie wholly inside the picture.
  Pixels p(static_cast<size_t>(width) * height, 20);
  for (auto [x0, y0] : at) {
    for (int y = y0; y < y0 + w; ++y) {
      for (int x = x0; x < x0 + w; ++x) p[static_cast<size_t>(y) * width + x] = 220;
    }
  }
  return p;
}

// Buffers for one detection on a w x h image: four i16 planes back to back and a separate float
// response, both starting at zero.
struct Work {
  explicit Work(int w, int h)
      : planes(static_cast<size_t>(4) * w * h), response(static_cast<size_t>(w) * h) {}
  std::vector<int16_t> planes;
  std::vector<float> response;
};

std::vector<CornerPoint> runDetect(const Pixels& img, int w, int h, float t, int maxCount) {
  Work work(w, h);
  // At least one element, so that data() is a usable pointer even for a maxCount of 0.
  std::vector<CornerPoint> out(std::max(maxCount, 1));
  const int n = detectCorners(img.data(), w, w, h, &t, out.data(), maxCount, work.planes.data(),
                              work.response.data());
  out.resize(std::max(n, 0));
  return out;
}

// Exact float equality is intended: the compared runs must perform the same arithmetic, so a
// tolerance would hide a difference between them.
bool samePoint(const CornerPoint& a, const CornerPoint& b) {
  return a.x == b.x && a.y == b.y && a.score == b.score;
}

TEST(CornerResponse, VectorPathMatchesReferenceBits) {
  testing_support::forEachSimdPath([] {
    platform::crtSrand(7);
    // Both forms run over all 3w values as one stretch, so the lengths are 3, 9, 12, 21, 24, 27,
    // 51 and 99. They cover a tail with no block, blocks with no tail, and 8-wide remainders of 1,
    // 3, 4 and 5.
    for (int w : {1, 3, 4, 7, 8, 9, 17, 33}) {
      const int h = 3;
      const size_t n = static_cast<size_t>(w) * h;
      GuardBuffer xx(n * 2), yy(n * 2), xy(n * 2), got(n * 4);
      for (size_t i = 0; i < n; ++i) {
        // Smoothed squares are below 2^14; products span the signed range.
        xx.as<int16_t>()[i] = static_cast<int16_t>(platform::crtRand() % 16385);
        yy.as<int16_t>()[i] = static_cast<int16_t>(platform::crtRand() % 16385);
        // Takes both signs, so a lost sign extension in the vector load would show. The magnitudes
        // stay within 2^14, which keeps each product within 2^28 and the determinant inside 32
        // bits.
        xy.as<int16_t>()[i] = static_cast<int16_t>(platform::crtRand() % 32769 - 16384);
      }
      xx.as<int16_t>()[0] = yy.as<int16_t>()[0] = xy.as<int16_t>()[0] = 0;  // flat: 0 / eps
      std::vector<float> want(n);
      computeCornerResponseReference(want.data(), xx.as<int16_t>(), yy.as<int16_t>(),
                                     xy.as<int16_t>(), w, h);
      computeCornerResponse(got.as<float>(), xx.as<int16_t>(), yy.as<int16_t>(), xy.as<int16_t>(),
                            w, h);
      // Comparing bytes is stricter than comparing floats: it tells 0 from -0.
      EXPECT_EQ(std::memcmp(want.data(), got.data(), n * 4), 0) << "width " << w;
      EXPECT_EQ(want[0], 0.0f);
    }
  });
}

TEST(CornerMaxima, VectorScanMatchesReference) {
  testing_support::forEachSimdPath([] {
    platform::crtSrand(11);
    // With a border of 5 these widths leave 1, 2, 3, 9, 30 and 61 columns to scan: too few for any
    // block, one block of 8 plus a single column, and longer runs with different tails.
    for (int w : {11, 12, 13, 19, 40, 71}) {
      const int h = 23;
      GuardBuffer plane(static_cast<size_t>(w) * h * 4);
      float* r = plane.as<float>();
      // Few levels, so ties and plateaus are common.
      for (int i = 0; i < w * h; ++i) r[i] = static_cast<float>(platform::crtRand() % 6);
      // Values run from 0 to 5, so -1 lets every value through the threshold while 4 leaves only
      // the fives.
      for (float t : {-1.0f, 0.0f, 2.0f, 4.0f}) {
        // 1 and 5 exercise the early return on a full buffer; 1000 exceeds the 61 x 13 positions
        // scanned, so nothing is cut off.
        for (int maxCount : {1, 5, 1000}) {
          std::vector<CornerPoint> a(maxCount), b(maxCount);
          const int na = selectCornerMaximaReference(a.data(), maxCount, r, w, h, &t);
          const int nb = selectCornerMaxima(b.data(), maxCount, r, w, h, &t);
          ASSERT_EQ(na, nb) << w << " t " << t;
          for (int i = 0; i < na; ++i) EXPECT_TRUE(samePoint(a[i], b[i])) << i;
        }
      }
    }
  });
}

TEST(CornerMaxima, StrictnessThresholdAndSkip) {
  const int w = 20, h = 20;
  struct Case {
    const char* name;
    // The index is y * w + x, and everything not listed is 0.
    std::vector<std::pair<int, float>> peaks;  // (index, value)
    float threshold;
    int expected;
  };
  // The pair 2 apart is diagonal, (10, 10) and (12, 12): each passes its own row test and is
  // rejected only by the tie in the full test. The pair 3 apart puts the second peak on the very
  // column where the scan resumes, 8 + 3 = 11. In the border case row 4 is one too early, and
  // column 15 is the excluded end, 20 - 5.
  const Case cases[] = {
      {"single peak", {{10 * w + 10, 5.0f}}, 1.0f, 1},
      {"equal to threshold", {{10 * w + 10, 5.0f}}, 5.0f, 0},
      {"equal neighbours 1 apart", {{10 * w + 10, 5.0f}, {10 * w + 11, 5.0f}}, 1.0f, 0},
      {"equal neighbours 2 apart", {{10 * w + 10, 5.0f}, {12 * w + 12, 5.0f}}, 1.0f, 0},
      {"3 apart both count", {{10 * w + 8, 5.0f}, {10 * w + 11, 5.0f}}, 1.0f, 2},
      {"inside border ignored", {{4 * w + 10, 5.0f}, {10 * w + 15, 5.0f}}, 1.0f, 0},
  };
  for (const Case& c : cases) {
    std::vector<float> r(w * h, 0.0f);
    for (auto [i, v] : c.peaks) r[i] = v;
    std::vector<CornerPoint> out(10);
    EXPECT_EQ(selectCornerMaxima(out.data(), 10, r.data(), w, h, &c.threshold), c.expected)
        << c.name;
  }
  // The row test passes at (10, 10) but a larger value two rows down wins the
  // full test; the skipped columns behind (10, 10) hold nothing.
  std::vector<float> r(w * h, 0.0f);
  r[10 * w + 10] = 5.0f;
  // Two rows below the 5, inside its neighbourhood, so (10, 10) is rejected while this point beats
  // everything around it and is the one corner expected.
  r[12 * w + 10] = 6.0f;
  // Above the threshold but lower than the 5 two columns to its left, so skipping it loses
  // nothing.
  r[10 * w + 12] = 4.0f;
  r[10 * w + 13] = 0.0f;
  std::vector<CornerPoint> out(10);
  const float t = 1.0f;
  ASSERT_EQ(selectCornerMaxima(out.data(), 10, r.data(), w, h, &t), 1);
  EXPECT_EQ(out[0].y, 12.0f);
  EXPECT_EQ(selectCornerMaximaReference(out.data(), 10, r.data(), w, h, &t), 1);
}

TEST(CornerDetector, FlatImageGivesNothing) {
  const Pixels flat = testing_support::makeConstant(64, 48, 1, 128);
  // Without gradients the response is 0 / epsilon = 0, which does not exceed 0.5.
  EXPECT_TRUE(runDetect(flat, 64, 48, 0.5f, 100).empty());
}

TEST(CornerDetector, FindsSquareCornersSortedByScore) {
  const int w = 96, h = 64;
  const Pixels img = squares(w, h, {{20, 20}, {60, 30}}, 12);
  const auto corners = runDetect(img, w, h, 10.0f, 100);
  // Two squares with four corners each.
  ASSERT_EQ(corners.size(), 8u);
  for (size_t i = 1; i < corners.size(); ++i) EXPECT_GE(corners[i - 1].score, corners[i].score);
  // Every corner sits within two pixels of a square corner.
  for (const CornerPoint& c : corners) {
    bool near = false;
    // A square 12 wide starting at 20 ends at pixel 31, and one starting at 60 ends at 71; the
    // rows follow in the same way from 20 and 30.
    for (int sx : {20, 31, 60, 71}) {
      for (int sy : {20, 31, 30, 41}) near |= std::abs(c.x - sx) <= 2 && std::abs(c.y - sy) <= 2;
    }
    EXPECT_TRUE(near) << c.x << "," << c.y;
  }
}

TEST(CornerDetector, MaxCountKeepsFirstInRasterOrder) {
  const int w = 160, h = 64;
  // Five squares in a row on two rows of corners each: ten corners on the
  // top edge row, found first in raster order.
  const Pixels img = squares(w, h, {{10, 20}, {40, 20}, {70, 20}, {100, 20}, {130, 20}}, 10);
  Work work(w, h);
  std::vector<CornerPoint> raster(100);
  const float t = 10.0f;
  const int all = detectCornersStaged(img.data(), w, w, h, &t, raster.data(), 100,
                                      work.planes.data(), work.response.data(), 0);
  ASSERT_GE(all, 10);
  // The limit takes effect before the sort, so these must be the first three raster corners in
  // score order, even if stronger ones come later.
  const auto three = runDetect(img, w, h, t, 3);
  ASSERT_EQ(three.size(), 3u);
  std::vector<CornerPoint> first(raster.begin(), raster.begin() + 3);
  std::sort(first.begin(), first.end(), CornerScoreDescending{});
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(three[i].score, first[i].score);
    // The squares are identical, so scores can tie, and std::sort may order ties either way.
    // Scores are therefore compared by position, points only by membership.
    EXPECT_TRUE(std::any_of(first.begin(), first.end(),
                            [&](const CornerPoint& c) { return samePoint(c, three[i]); }));
  }
}

TEST(CornerDetector, StagesSpreadOverCallsGiveTheSameCorners) {
  const int w = 80, h = 60;
  const Pixels img = testing_support::makeTexturedPicture(w, h, 3);
  const float t = 4.0f;
  Work once(w, h), spread(w, h);
  // Junk in every plane shows that each stage writes what later stages read, with no reliance on
  // zeroed memory.
  std::fill(spread.planes.begin(), spread.planes.end(), int16_t{-77});  // stale buffers
  std::fill(spread.response.begin(), spread.response.end(), 1e9f);
  std::vector<CornerPoint> a(500), b(500);
  const int na = detectCornersStaged(img.data(), w, w, h, &t, a.data(), 500, once.planes.data(),
                                     once.response.data(), 0);
  // Stages 1 to 4 must run in this order, since each reads planes the earlier ones left behind.
  for (int stage = 1; stage <= 4; ++stage) {
    EXPECT_EQ(detectCornersStaged(img.data(), w, w, h, &t, b.data(), 500, spread.planes.data(),
                                  spread.response.data(), stage),
              -1);
  }
  const int nb = detectCornersStaged(img.data(), w, w, h, &t, b.data(), 500, spread.planes.data(),
                                     spread.response.data(), 5);
  ASSERT_GT(na, 0);
  ASSERT_EQ(na, nb);
  for (int i = 0; i < na; ++i) EXPECT_TRUE(samePoint(a[i], b[i])) << i;
  // 6 is just past the last stage, and must give 0 rather than run the selection.
  EXPECT_EQ(detectCornersStaged(img.data(), w, w, h, &t, b.data(), 500, spread.planes.data(),
                                spread.response.data(), 6),
            0);
}

// The defaults lay 4 x 3 cells of 20 pixels exactly over the 80 x 60 test picture, with no limit
// per cell.
struct GridArgs {
  int cellW = 20, cellH = 20, cellsX = 4, cellsY = 3, perCell = 0, maxTotal = 1000, margin = 0;
};

// With ownWork set, null is passed as the work buffer and the detector allocates its own through
// the hooks.
std::vector<CornerPoint> runGrid(const Pixels& img, int w, int h, float t, const GridArgs& g,
                                 const Image* mask, const uint8_t* cellMask, bool ownWork) {
  std::vector<CornerPoint> out(std::max(g.maxTotal, 1));
  // Stale contents: the result must not depend on them.
  std::vector<int16_t> work(static_cast<size_t>(6) * (g.cellW + 10) * (g.cellH + 10), 0x5A5A);
  const int n = detectCornersGrid(img.data(), w, h, &t, g.cellW, g.cellH, g.cellsX, g.cellsY,
                                  g.perCell, out.data(), g.maxTotal,
                                  ownWork ? nullptr : work.data(), g.margin, mask, cellMask);
  out.resize(n);
  return out;
}

TEST(CornerGrid, CellsAreGroupedSortedAndCapped) {
  const int w = 80, h = 60;
  const Pixels img = testing_support::makeTexturedPicture(w, h, 5);
  const float t = 2.0f;
  GridArgs g;
  const auto all = runGrid(img, w, h, t, g, nullptr, nullptr, false);
  // More than 12 corners over 12 cells means that at least one cell holds several, so the order
  // within a cell is really tested.
  ASSERT_GT(all.size(), 12u);
  // Our own zero-filled planes and the caller's buffer give the same corners.
  const auto own = runGrid(img, w, h, t, g, nullptr, nullptr, true);
  ASSERT_EQ(all.size(), own.size());
  for (size_t i = 0; i < all.size(); ++i) EXPECT_TRUE(samePoint(all[i], own[i])) << i;
  // A cell's corners lie in its patch inside the 5-pixel selection border.
  auto cellOf = [&](const CornerPoint& c) {
    // Undoes the border shift: the first cell yields columns 5 .. 24 and the second 25 .. 44, so x
    // = 24 gives (24 - 5) / 20 = 0 and x = 25 gives 1.
    return (static_cast<int>(c.y) - 5) / g.cellH * g.cellsX + (static_cast<int>(c.x) - 5) / g.cellW;
  };
  for (size_t i = 1; i < all.size(); ++i) {
    // The cell number may not fall from one corner to the next, which is what grouping in raster
    // order means.
    ASSERT_LE(cellOf(all[i - 1]), cellOf(all[i]));
    if (cellOf(all[i - 1]) == cellOf(all[i])) {
      EXPECT_GE(all[i - 1].score, all[i].score);
    }
  }
  // perCell 1: the best corner of each cell.
  g.perCell = 1;
  const auto best = runGrid(img, w, h, t, g, nullptr, nullptr, false);
  ASSERT_LE(best.size(), 12u);
  for (const CornerPoint& c : best) {
    // Groups are sorted, so the first entry of a cell in the unlimited run is its best corner.
    const auto first = std::find_if(all.begin(), all.end(),
                                    [&](const CornerPoint& a) { return cellOf(a) == cellOf(c); });
    EXPECT_TRUE(samePoint(*first, c));
  }
  // maxTotal stops the search.
  g.perCell = 0;
  g.maxTotal = 5;
  EXPECT_EQ(runGrid(img, w, h, t, g, nullptr, nullptr, false).size(), 5u);
}

TEST(CornerGrid, MasksSelectCellsAndPixels) {
  const int w = 80, h = 60;
  const Pixels img = testing_support::makeTexturedPicture(w, h, 5);
  const float t = 2.0f;
  GridArgs g;
  // One zero byte for each of the 4 x 3 cells, so that no cell is searched.
  const std::vector<uint8_t> noCells(12, 0);
  EXPECT_TRUE(runGrid(img, w, h, t, g, nullptr, noCells.data(), false).empty());

  // A mask image that allows only the left half.
  Pixels maskPixels(static_cast<size_t>(w) * h, 0);
  // Columns 0 .. 39 are set to 255, the one value that lets a corner through.
  for (int y = 0; y < h; ++y) std::fill_n(maskPixels.begin() + y * w, w / 2, 255);
  Image mask;
  mask.wrap(maskPixels.data(), w, h, 1);
  g.perCell = 1;
  const auto left = runGrid(img, w, h, t, g, &mask, nullptr, false);
  ASSERT_FALSE(left.empty());
  for (const CornerPoint& c : left) EXPECT_LT(c.x, w / 2);
  // The best corner of each left cell that passes the mask.
  g.perCell = 0;
  const auto allLeft = runGrid(img, w, h, t, g, &mask, nullptr, false);
  // The first cell with a surviving corner is the same with or without the per-cell limit, and so
  // is its best corner.
  EXPECT_TRUE(samePoint(left[0], allLeft[0]));

  Image small;
  // One column too narrow. The pixels behind it would suffice, but the declared width alone must
  // cause the refusal.
  small.wrap(maskPixels.data(), w - 1, h, 1);
  EXPECT_TRUE(runGrid(img, w, h, t, g, &small, nullptr, false).empty());
}

TEST(CornerGrid, RefusesBadArgumentsAndFailedAllocation) {
  const int w = 40, h = 40;
  const Pixels img = testing_support::makeTexturedPicture(w, h, 2);
  GridArgs g;
  g.margin = -1;
  EXPECT_TRUE(runGrid(img, w, h, 1.0f, g, nullptr, nullptr, false).empty());
  g.margin = 0;
  g.cellW = 0;
  EXPECT_TRUE(runGrid(img, w, h, 1.0f, g, nullptr, nullptr, false).empty());
  g.cellW = 20;
  testing_support::CountingAllocator alloc;
  // Without a work buffer the grid makes two allocations, the planes and then the response.
  // Failing each in turn must give no corners.
  for (int k = 0; k < 2; ++k) {
    alloc.reset();
    alloc.failAt(k);
    EXPECT_TRUE(runGrid(img, w, h, 1.0f, g, nullptr, nullptr, true).empty());
    // Matters most when the second allocation fails: the planes obtained first have to be given
    // back.
    EXPECT_EQ(alloc.liveBlocks(), 0);
  }
}

}  // namespace
}  // namespace vizar
