/*
 * Checks the tracking-point selection from its small parts up to the two functions that fill a
 * model. The early tests feed hand-placed candidates to the ordering, scoring, spreading and grid
 * helpers, so each expected count follows from distances and scores. The later ones put a
 * synthetic picture into a TargetModel with makeModel, run a whole selection, and read the result
 * back through the level counts and positionsOf. The views and random candidates draw on the
 * shared crtRand state, so tests whose outcome rests on particular draws call crtSrand first. The
 * failure loops rerun a body with allocations failing and expect an error result and, for a model,
 * untouched tracking arrays.
 */
#include "vizar/targets/tracking_points.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <set>
#include <vector>

#include "platform/crt_random.h"
#include "testing/counting_allocator.h"
#include "testing/output_capture.h"
#include "testing/synthetic_image.h"
#include "vizar/core/allocator_hooks.h"
#include "vizar/features/corner_detector.h"

namespace vizar {
namespace {

using testing_support::CountingAllocator;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
// The candidate scoring without views reads no pixels.
const uint8_t kAnyPixel = 0;
// Has to be non-null, because a missing image makes the scoring return 0, which would look like a
// list without survivors. One byte is enough as long as viewCount is 0.
const uint8_t* const kAnyImage = &kAnyPixel;

// A TargetModel holding only what the tracking-point selection reads.
// False when an allocation fails (the failure loops plan that).
bool makeModel(TargetModel& model, const testing_support::Pixels& pixels, int w, int h,
               int levels) {
  // Lets one model be filled several times in a test. Pointers taken from its arrays before this
  // call must not be used afterwards.
  model.release();
  model.header = hookNew<ModelHeader>();
  if (!model.header) return false;
  ModelHeader::init(*model.header);
  model.header->modelWidth_ = static_cast<uint32_t>(w);
  model.header->modelHeight_ = static_cast<uint32_t>(h);
  model.header->gridLevelCount_ = levels;
  // The model gets its own copy from the hooked allocator instead of pointing into the caller's
  // pixel vector, which is often a temporary. The copy length is pixels.size(), so the caller has
  // to pass w * h bytes.
  model.modelImage = allocZeroedArray<uint8_t>(pixels.size());
  if (!model.modelImage) return false;
  std::copy(pixels.begin(), pixels.end(), model.modelImage);
  return true;
}

// Grid cell of a level point: the corner search of a cell starts at its
// origin and keeps the 5-pixel selection border inside the searched patch.
int cellOf(float v, int margin, int cell) {
  // With margin 10, cell 54 and the border of 5, x = 68 gives 53 / 54 = 0 and x = 69 gives 54 / 54
  // = 1. Integer division truncates toward zero, so a point slightly left of the first cell also
  // lands in cell 0; a lower bound on the position has to be tested separately.
  return (static_cast<int>(v) - margin - kCornerBorder) / cell;
}

// Positions are stored as interleaved x, y pairs, level after level, so the returned index matches
// the running sum of the level counts. Scores are not stored in the model and come back as 0.
std::vector<CornerPoint> positionsOf(const TargetModel& model) {
  std::vector<CornerPoint> points;
  for (int i = 0; i < model.header->trackingPositionCount_; ++i)
    points.push_back({static_cast<float>(model.trackingPositions[2 * i]),
                      static_cast<float>(model.trackingPositions[2 * i + 1]), 0.0f});
  return points;
}

// NaN has to rank after minus infinity too, and two NaNs have to compare equal. Without a
// consistent answer for NaN, qsort would have no valid order to work with and could leave numbers
// behind the NaNs.
TEST(TrackingCandidateOrder, SortsDescendingWithNaNLast) {
  struct Row {
    float a, b;
    int expected;
  };
  const Row rows[] = {{2, 1, -1}, {1, 2, 1}, {1, 1, 0}, {kNaN, 1, 1}, {1, kNaN, -1},
                      {kNaN, kNaN, 0}, {-INFINITY, kNaN, -1}, {1e38f, INFINITY, 1}};
  for (const Row& r : rows) {
    const CornerPoint a{0, 0, r.a}, b{0, 0, r.b};
    EXPECT_EQ(compareCandidatesByScore(&a, &b), r.expected) << r.a << " vs " << r.b;
  }
  std::vector<CornerPoint> list = {{0, 0, kNaN}, {0, 0, 1}, {0, 0, kNaN}, {0, 0, 3}, {0, 0, 2}};
  // The lambda turns the int32_t result into the int that qsort's comparator type demands, so the
  // call does not depend on the two being the same type.
  std::qsort(list.data(), list.size(), sizeof(CornerPoint),
             [](const void* a, const void* b) { return compareCandidatesByScore(a, b); });
  EXPECT_EQ(list[0].score, 3);
  EXPECT_EQ(list[1].score, 2);
  EXPECT_EQ(list[2].score, 1);
  EXPECT_TRUE(std::isnan(list[3].score) && std::isnan(list[4].score));
}

// The margin interval is half open: with w = 100, h = 80 and margin 10, x = 10 and y = 10 stay
// while x = 90 and y = 70 go. The NaN corner drops out because a comparison with NaN is false.
TEST(TrackingCandidates, WithoutViewsKeepDetectorOrderInsideTheMargin) {
  const int w = 100, h = 80, margin = 10;
  const std::vector<CornerPoint> corners = {
      {50, 40, 9}, {10, 40, 8},  {90, 40, 7}, {89.5f, 40, 6}, {50, 10, 5},
      {50, 70, 4}, {9.9f, 40, 3}, {kNaN, 40, 2}, {50, 20, 1}};
  std::vector<CornerPoint> out(16);
  const int n = scoreTrackingCandidates(kAnyImage, w, h, corners.data(),
                                        static_cast<int>(corners.size()), margin, nullptr,
                                        out.data(), 16, 0);
  // x = margin stays, x = w - margin goes; NaN positions are outside.
  const std::vector<std::pair<float, float>> expected = {
      {50, 40}, {10, 40}, {89.5f, 40}, {50, 10}, {50, 20}};
  ASSERT_EQ(n, static_cast<int>(expected.size()));
  for (int i = 0; i < n; ++i) {
    EXPECT_EQ(out[i].x, expected[i].first) << i;
    EXPECT_EQ(out[i].y, expected[i].second) << i;
    // The detector scores 9 to 1 must not leak through; without views each survivor gets the same
    // 1.0.
    EXPECT_EQ(out[i].score, 1.0f);
  }
  // maxOut clamps; margin 0 keeps everything but the mask decides.
  EXPECT_EQ(scoreTrackingCandidates(kAnyImage, w, h, corners.data(), 9, margin, nullptr,
                                    out.data(), 2, 0),
            2);
  // Two corners have a nonzero mask byte, (50, 40) with 255 and (50, 10) with 254. The expected
  // count of 1 shows that 254 does not count as on the mask.
  std::vector<uint8_t> maskBytes(w * h, 0);
  maskBytes[40 * w + 50] = 255;
  maskBytes[10 * w + 50] = 254;
  Image mask;
  mask.init();
  mask.wrap(maskBytes.data(), w, h, 1);
  EXPECT_EQ(scoreTrackingCandidates(kAnyImage, w, h, corners.data(), 9, 0, &mask, out.data(),
                                    16, 0),
            1);
  EXPECT_EQ(out[0].x, 50);
  EXPECT_EQ(scoreTrackingCandidates(kAnyImage, w, h, corners.data(), 9, margin, nullptr,
                                    out.data(), 16, -1),
            0);
}

// A bright rectangle on a dark ground: the views re-find its corners, slide
// along its edges (a template there matches all along the edge) and find
// nothing on the flat inside or outside.
testing_support::Pixels rectanglePicture(int w, int h) {
  // At 160 x 120 the bright part covers x 40 to 119 and y 30 to 89. The points at x = 120 or y =
  // 90 used below therefore sit just past its last bright pixel.
  testing_support::Pixels pixels(static_cast<size_t>(w) * h, 40);
  for (int y = h / 4; y < 3 * h / 4; ++y)
    for (int x = w / 4; x < 3 * w / 4; ++x) pixels[y * w + x] = 200;
  return pixels;
}

// The input mixes the three kinds so that the expected order can only come from the view scores.
// Of the 12 points, (2, 2) falls to the margin of 5, which leaves 11. Within each kind the
// expected points stand in input order, the rule for equal scores.
TEST(TrackingCandidates, ViewsRankCornersBeforeEdgesBeforeFlatGround) {
  const int w = 160, h = 120;
  const auto pixels = rectanglePicture(w, h);
  // Flat, edge and corner points in mixed order (one outside the margin);
  // the score field is ignored.
  const std::vector<CornerPoint> points = {
      {20, 20, 0},  {80, 30, 0}, {40, 30, 0},   {80, 60, 0}, {120, 60, 0}, {120, 90, 0},
      {40, 60, 0},  {2, 2, 0},   {140, 100, 0}, {40, 90, 0}, {80, 90, 0},  {120, 30, 0}};
  const int n = static_cast<int>(points.size());
  // Corners, then edge points, then flat ground; equal scores in input order.
  const std::vector<std::pair<float, float>> expected = {
      {40, 30}, {120, 90}, {40, 90}, {120, 30}, {80, 30}, {120, 60},
      {40, 60}, {80, 90},  {20, 20}, {80, 60},  {140, 100}};
  std::vector<CornerPoint> out(n);
  platform::crtSrand(3);
  ASSERT_EQ(scoreTrackingCandidates(pixels.data(), w, h, points.data(), n, 5, nullptr, out.data(),
                                    n, 20),
            static_cast<int>(expected.size()));
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(out[i].x, expected[i].first);
    EXPECT_EQ(out[i].y, expected[i].second);
    // A score is k / 20 for k successful views, so multiplying by 20 must give a whole number. The
    // limits below then mean at least 18 views for corners, at most 4 for edge points and none for
    // flat ground.
    const float views = out[i].score * 20.0f;
    EXPECT_EQ(views, std::round(views));  // a share of the 20 views
    if (i < 4) {
      EXPECT_GE(out[i].score, 0.9f);
    } else if (i < 8) {
      EXPECT_LE(out[i].score, 0.2f);
    } else {
      EXPECT_EQ(out[i].score, 0.0f);
    }
  }
  // The same draws give the same ranking; maxOut keeps its best.
  std::vector<CornerPoint> best(3);
  // Reseeding replays the same views; otherwise the scores of the two calls could differ. The
  // short output must equal the start of the long one, which proves that maxOut cuts after the
  // sort: cutting before it would keep (20, 20), the first input point.
  platform::crtSrand(3);
  ASSERT_EQ(scoreTrackingCandidates(pixels.data(), w, h, points.data(), n, 5, nullptr,
                                    best.data(), 3, 20),
            3);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(best[i].x, out[i].x);
    EXPECT_EQ(best[i].y, out[i].y);
    EXPECT_EQ(best[i].score, out[i].score);
  }
}

// Without a failure all three points come back whatever their scores, because a low score sorts a
// point down but does not remove it. With a failure the result is -1, which callers can tell from
// an empty list.
TEST(TrackingCandidates, EachFailedAllocationOfTheViewScoringIsReported) {
  const int w = 80, h = 60;
  const auto pixels = testing_support::makeTexturedPicture(w, h, 4);
  const std::vector<CornerPoint> points = {{20, 20, 0}, {40, 30, 0}, {60, 45, 0}};
  testing_support::runWithEachAllocationFailing([&](CountingAllocator& allocator) {
    std::vector<CornerPoint> out(3);
    // Seeding inside the body gives each run the same views, so the sequence of allocations does
    // not shift from run to run.
    platform::crtSrand(8);
    const int32_t n =
        scoreTrackingCandidates(pixels.data(), w, h, points.data(), 3, 5, nullptr, out.data(), 3, 3);
    EXPECT_EQ(n, allocator.failures() == 0 ? 3 : -1);
  });
}

TEST(SpreadPoints, FirstSweepRadiusIsHalfTheSideOfTheShareOfArea) {
  // 400 x 300 with 25 points: r0 = 0.5 sqrt(4800) = 34.64.
  std::vector<CornerPoint> out(25);
  // A gap of 34.6 is below the first radius, so the sweep takes x = 100 and x = 250, and the
  // neighbour follows in the second sweep at 0.8 * 34.64 = 27.7. A gap of 34.7 clears the first
  // radius and the points come out in list order. Equal scores of 1 keep the threshold out of the
  // result.
  for (const float gap : {34.6f, 34.7f}) {
    const CornerPoint c[3] = {{100, 100, 1}, {100 + gap, 100, 1}, {250, 100, 1}};
    ASSERT_EQ(selectSpreadPoints(3, c, 400, 300, 25, out.data()), 3);
    // Below the radius the neighbour waits for the second sweep.
    EXPECT_EQ(out[1].x, gap < 34.64f ? 250.0f : 100 + gap) << gap;
  }
}

TEST(SpreadPoints, ThresholdComesFromTheRankAfterTwiceTheCount) {
  struct Row {
    std::vector<float> scores;
    int maxCount;
    int expected;
  };
  // In the second row the last score 0.3 is raised to 0.5, which only 1.0 reaches. The later
  // sweeps use 0.8 * 0.5 = 0.4, and this is raised to 0.5 again; without that second floor the
  // candidate at 0.4 would be taken and the count would be 2.
  const Row rows[] = {
      // Fewer than 2K + 1: the last score, raised to 0.5.
      {{0.9f, 0.8f, 0.7f}, 25, 3},
      {{1.0f, 0.4f, 0.3f}, 25, 1},
      {{0.45f, 0.4f}, 25, 0},
      // K = 2: the threshold is the fifth score (0.6), the second pass 0.48 -> 0.5.
      {{1.0f, 0.9f, 0.55f, 0.52f, 0.6f, 0.1f}, 3, 3},
      {{1.0f, 0.55f, 0.5f, 0.52f, 0.7f, 0.1f}, 2, 2},
      // A NaN threshold becomes 0.5; NaN scores are never taken.
      {{kNaN, 0.8f, kNaN}, 25, 1},
  };
  for (const Row& r : rows) {
    std::vector<CornerPoint> c;
    // Neighbours stand 60 pixels apart so that the distance rule cannot decide the count. Even
    // with maxCount 2 the first radius of 0.5 * sqrt(60000) = 122.5 shrinks to 50.2 by the fifth
    // sweep, which lets neighbours in.
    for (size_t i = 0; i < r.scores.size(); ++i)
      c.push_back({20.0f + 60.0f * static_cast<float>(i), 150.0f, r.scores[i]});
    std::vector<CornerPoint> out(r.maxCount);
    const int n = selectSpreadPoints(static_cast<int>(c.size()), c.data(), 400, 300, r.maxCount,
                                     out.data());
    EXPECT_EQ(n, r.expected) << "K " << r.maxCount << " first " << r.scores[0];
  }
  // With no candidates the null buffers are acceptable and the result is 0.
  EXPECT_EQ(selectSpreadPoints(0, nullptr, 400, 300, 25, nullptr), 0);
}

TEST(SpreadPoints, RandomCandidatesKeepTheLastRadiusApart) {
  for (uint32_t seed = 1; seed <= 20; ++seed) {
    platform::crtSrand(seed);
    const int n = 50 + static_cast<int>(platform::crtRand() % 400);
    std::vector<CornerPoint> c(n);
    for (CornerPoint& p : c)
      p = {static_cast<float>(platform::crtRand() % 400), static_cast<float>(platform::crtRand() % 300),
           static_cast<float>(platform::crtRand() % 1000) / 1000.0f};
    // The selection reads its threshold at a fixed rank, so the list has to be in descending order
    // before the call.
    std::sort(c.begin(), c.end(), CornerScoreDescending());
    std::vector<CornerPoint> out(25);
    const int k = selectSpreadPoints(n, c.data(), 400, 300, 25, out.data());
    ASSERT_LE(k, 25);
    // Index 50 is the 51st candidate, 2 * 25 + 1, or the last one when the list is shorter. It
    // repeats the threshold rule on the test's side.
    const float threshold = std::max(c[std::min(n - 1, 50)].score, 0.5f);
    float last = 0.5f * std::sqrt(4800.0f);
    // Four shrinks lead from the first sweep to the fifth: 34.64 * 0.8^4 = 14.19 pixels. No sweep
    // uses a smaller radius, so this is the least distance between two taken points.
    for (int i = 0; i < 4; ++i) last *= 0.8f;
    for (int i = 0; i < k; ++i) {
      EXPECT_GE(out[i].score, std::max(0.8f * threshold, 0.5f));
      for (int j = 0; j < i; ++j)
        EXPECT_GE(std::hypot(out[i].x - out[j].x, out[i].y - out[j].y), last) << seed;
    }
  }
}

// Here both ends of the box are inclusive, so x = 90 = 100 - 10 is taken, unlike in
// scoreTrackingCandidates. The point at 91 has by far the best score and still stays out, while
// scores of 0 are accepted.
TEST(SpreadPointsInBox, TakesOnlyInsideTheBoxWithoutThreshold) {
  const CornerPoint c[4] = {{5, 50, 0.0f}, {10, 50, 0.0f}, {90, 50, 0.0f}, {91, 50, 9.0f}};
  std::vector<CornerPoint> out(4);
  ASSERT_EQ(selectSpreadPointsInBox(4, c, 100, 100, 4, out.data(), 10), 2);
  EXPECT_EQ(out[0].x, 10);
  EXPECT_EQ(out[1].x, 90);
  EXPECT_EQ(selectSpreadPointsInBox(4, c, 100, 100, 1, out.data(), 10), 1);
}

// Each cell is 50 wide, so the points share the first cell and cellsX sets how many the top-up
// wants. The cell pass takes A and rejects the rest as closer than 16. Two cells let B in at
// radius 8, three let C in at radius 4 (5 pixels from A, 11.2 from B). With four cells D is still
// too close at 1 pixel, so the count stays at 3.
TEST(GridPoints, KeepsSixteenPixelsPerCellThenEightAndFourInTheTopUp) {
  struct Row {
    int cellsX;
    int expected;
  };
  // A, B 10 px and C 5 px from A, D 1 px from A; all in the first cell.
  const CornerPoint c[4] = {{20, 50, 1.0f}, {30, 50, 0.9f}, {20, 55, 0.8f}, {21, 50, 0.7f}};
  const Row rows[] = {{1, 1}, {2, 2}, {3, 3}, {4, 3}};
  for (const Row& r : rows) {
    std::vector<CornerPoint> out(r.cellsX * 2);
    const int k = selectGridPoints(c, 4, out.data(), 4, 50 * r.cellsX, 100, 0.0f, r.cellsX, 1, 2,
                                   0);
    ASSERT_EQ(k, r.expected) << r.cellsX;
    for (int i = 0; i < k; ++i) EXPECT_EQ(out[i].score, c[i].score);
  }
  std::vector<CornerPoint> out(8);
  EXPECT_EQ(selectGridPoints(c, 4, out.data(), 3, 100, 100, 0.0f, 2, 1, 2, 0), 0);  // flags < n
  // Two cells ask for two points, but only A at 1.0 is above 0.95. A result of 1 shows that the
  // top-up respects minScore as well; B would otherwise follow at radius 8.
  EXPECT_EQ(selectGridPoints(c, 4, out.data(), 4, 100, 100, 0.95f, 2, 1, 2, 0), 1);  // minScore
  EXPECT_EQ(selectGridPoints(c, 4, out.data(), 4, 100, 100, 0.0f, 0, 1, 2, 0), 0);
}

TEST(GridPoints, RandomCandidatesStaySixteenApartInTheirCells) {
  for (uint32_t seed = 1; seed <= 10; ++seed) {
    platform::crtSrand(seed);
    std::vector<CornerPoint> c(300);
    for (CornerPoint& p : c)
      p = {static_cast<float>(platform::crtRand() % 400), static_cast<float>(platform::crtRand() % 300),
           static_cast<float>(platform::crtRand() % 100)};
    std::sort(c.begin(), c.end(), CornerScoreDescending());
    std::vector<CornerPoint> out(25);
    // One point per cell of a 5 x 5 grid caps the result at 25. Sweeps may add points down to
    // radius 4, so 4 pixels is the distance that holds for any pair in the result, not 16.
    const int k = selectGridPoints(c.data(), 300, out.data(), 300, 400, 300, 0.0f, 5, 5, 1, 32);
    ASSERT_GE(k, 4);
    ASSERT_LE(k, 25);
    for (int i = 0; i < k; ++i) {
      // The limit minScore is strict, so candidates with score 0 must be absent even though the
      // random scores contain them.
      EXPECT_GT(out[i].score, 0.0f);
      for (int j = 0; j < i; ++j)
        EXPECT_GE(std::hypot(out[i].x - out[j].x, out[i].y - out[j].y), 4.0f);
    }
  }
}

TEST(PointWithin, IsStrictlyCloserThanTheRadius) {
  const CornerPoint p[2] = {{0, 0, 0}, {10, 0, 0}};
  EXPECT_TRUE(hasPointWithin(p, 2, 13, 0, 3.5f));
  EXPECT_FALSE(hasPointWithin(p, 2, 13, 0, 3.0f));
  EXPECT_FALSE(hasPointWithin(p, 0, 0, 0, 1.0f));
  EXPECT_FALSE(hasPointWithin(p, 2, kNaN, 0, 1.0f));
}

TEST(PatchLevels, CountsLevelsFromTheTopAndClearsTheFirstFailure) {
  const int w = 160, h = 120;
  const auto textured = testing_support::makeTexturedPicture(w, h, 3);
  const auto flat = testing_support::makeConstant(w, h, 1, 90);
  const CornerPoint points[2] = {{80, 60, 0}, {40, 30, 0}};
  // Starting values of 7 and -1 are results the function cannot produce, so a 0 found afterwards
  // was written by it.
  uint8_t valid[2] = {7, 7};
  float scores[2] = {-1, -1};
  ASSERT_TRUE(scorePatchLevels(flat.data(), w, h, 3, 8, 25, 0.64f, points, 2, valid, scores));
  EXPECT_EQ(valid[0], 0);
  EXPECT_EQ(scores[0], 0.0f);
  ASSERT_TRUE(scorePatchLevels(textured.data(), w, h, 3, 8, 25, 0.64f, points, 2, valid, scores));
  // Levels 3 down to 0 give at most 4 passes, and the flag survives only when all of them succeed.
  // The flags still hold the result of the flat image before this call, so the function has to set
  // them anew itself.
  for (int i = 0; i < 2; ++i) {
    EXPECT_GE(scores[i], 0.0f);
    EXPECT_LE(scores[i], 4.0f);
    EXPECT_EQ(valid[i] == 1, scores[i] == 4.0f);
  }
  EXPECT_FALSE(scorePatchLevels(textured.data(), w, h, 4, 8, 25, 0.64f, points, 2, valid, scores));
  // Over views: flags stay 1, scores are sums of squares (at most 16 per view).
  ASSERT_TRUE(scorePatchLevelsOverViews(textured.data(), w, h, 3, 8, 5, 0.64f, 25, points, 2,
                                        valid, scores));
  // Four levels squared give 16 per view, hence 80 for five views. These bounds hold for any draw,
  // so no seed is needed. Note that this function takes maxNcc before minVariance, the reverse of
  // scorePatchLevels, and that swapped numbers would still compile.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(valid[i], 1);
    EXPECT_LE(scores[i], 5 * 16.0f);
  }
}

TEST(TrackingData, ImageTargetCellsAndLevels) {
  const int w = 400, h = 300;
  const auto pixels = testing_support::makeTexturedPicture(w, h, 11);
  TargetModel model;
  ASSERT_TRUE(makeModel(model, pixels, w, h, 3));
  // The cell sizes tested below follow from this margin of 10: (400 - 20) / 7 = 54 and (300 - 20)
  // / 7 = 40 at level 1, 380 / 10 = 38 and 280 / 10 = 28 at level 2, each truncated.
  ASSERT_TRUE(buildTrackingData(model, 5, 10, nullptr, 1, 0, 10.0f));
  ASSERT_NE(model.gridLevelCounts, nullptr);
  const uint32_t* counts = model.gridLevelCounts;
  EXPECT_EQ(countedBlockCount(counts), 3u);
  EXPECT_GE(counts[0], 4u);
  EXPECT_LE(counts[0], 25u);
  EXPECT_LE(counts[1], 49u);
  EXPECT_LE(counts[2], 100u);
  EXPECT_GT(counts[1], 30u);
  EXPECT_GT(counts[2], 60u);
  ASSERT_EQ(model.header->trackingPositionCount_,
            static_cast<int32_t>(counts[0] + counts[1] + counts[2]));
  const auto points = positionsOf(model);
  // Level 1 has cells of 54 x 40 from (10, 10), level 2 of 38 x 28: one point per cell.
  struct Level {
    uint32_t first, count;
    int cw, ch, f;
  } levels[2] = {{counts[0], counts[1], 54, 40, 7}, {counts[0] + counts[1], counts[2], 38, 28, 10}};
  for (const Level& l : levels) {
    std::set<int> cells;
    for (uint32_t i = l.first; i < l.first + l.count; ++i) {
      const int cx = cellOf(points[i].x, 10, l.cw);
      const int cy = cellOf(points[i].y, 10, l.ch);
      EXPECT_GE(points[i].x, 10);
      EXPECT_LT(cx, l.f);
      EXPECT_LT(cy, l.f);
      // The row and column are folded into one index and duplicates vanish in the set. The set is
      // as large as the level only when no two of its points share a cell.
      cells.insert(cy * l.f + cx);
    }
    EXPECT_EQ(cells.size(), l.count);
  }
  // Level 0 points are spread: none closer than the fifth shrunk radius.
  for (uint32_t i = 0; i < counts[0]; ++i)
    for (uint32_t j = 0; j < i; ++j)
      EXPECT_GE(std::hypot(points[i].x - points[j].x, points[i].y - points[j].y), 13.0f);

  // One grid level: level 0 only.
  ASSERT_TRUE(makeModel(model, pixels, w, h, 1));
  ASSERT_TRUE(buildTrackingData(model, 5, 10, nullptr, 2, 0, 10.0f));
  EXPECT_EQ(countedBlockCount(model.gridLevelCounts), 1u);
  EXPECT_EQ(model.header->trackingPositionCount_, static_cast<int32_t>(model.gridLevelCounts[0]));
}

// A rectangle beside a fine checkerboard. Inside the checkerboard every
// crossing is a corner, but a template there matches a period away as well,
// so the views never re-find it; the rectangle's corners and the
// checkerboard's rim are re-found. Without views level 0 takes crossings
// inside the checkerboard; with views it takes none.
TEST(TrackingData, ViewsKeepOnlyRefoundPointsAtLevelZero) {
  const int w = 200, h = 120;
  testing_support::Pixels pixels(w * h, 40);
  for (int y = 30; y < 90; ++y)
    for (int x = 20; x < 80; ++x) pixels[y * w + x] = 200;
  for (int y = 20; y < 100; ++y)
    for (int x = 110; x < 190; ++x) pixels[y * w + x] = ((x / 3 + y / 3) % 2) ? 200 : 40;
  // The checkerboard covers x 110 to 189 and y 20 to 99 in 3-pixel squares, repeating every 6
  // pixels. The box stays 15 pixels away from its rim, because rim points have a distinct
  // surrounding and may be re-found.
  const auto insideTheCheckerboard = [](const CornerPoint& p) {
    return p.x >= 125 && p.x <= 175 && p.y >= 35 && p.y <= 85;
  };
  TargetModel model;
  for (const int views : {0, 20}) {
    SCOPED_TRACE(views);
    ASSERT_TRUE(makeModel(model, pixels, w, h, 2));
    platform::crtSrand(5);
    ASSERT_TRUE(buildTrackingData(model, 5, 10, nullptr, 1, views, 10.0f));
    const auto points = positionsOf(model);
    const uint32_t level0 = model.gridLevelCounts[0];
    ASSERT_GE(level0, 8u);
    // Level-0 points within 3 pixels of a rectangle corner are counted. Both runs must give 4, so
    // the ranking by views removes the ambiguous crossings without losing the corners; with 20
    // views a point needs at least 10 successes to be eligible.
    int inside = 0, rectangleCorners = 0;
    for (uint32_t i = 0; i < level0; ++i) {
      inside += insideTheCheckerboard(points[i]) ? 1 : 0;
      for (const float cx : {20.0f, 80.0f})
        for (const float cy : {30.0f, 90.0f})
          rectangleCorners += std::hypot(points[i].x - cx, points[i].y - cy) < 3.0f ? 1 : 0;
    }
    EXPECT_EQ(rectangleCorners, 4);
    if (views == 0) {
      EXPECT_GT(inside, 0);
    } else {
      EXPECT_EQ(inside, 0);
    }
    EXPECT_GT(model.gridLevelCounts[1], 0u);  // the grid level is not ranked
  }
}

TEST(TrackingData, RefusesWhatItCannotSelectOn) {
  const int w = 120, h = 90;
  const auto pixels = testing_support::makeTexturedPicture(w, h, 5);
  TargetModel model;
  ASSERT_TRUE(makeModel(model, pixels, w, h, 3));
  // The buffer is sized for the wider mask, so it can be wrapped again below with the correct
  // width.
  std::vector<uint8_t> maskBytes((w + 1) * h, 255);
  Image mask;
  mask.init();
  mask.wrap(maskBytes.data(), w + 1, h, 1);
  EXPECT_FALSE(buildTrackingData(model, 5, 10, &mask, 1, 0, 10.0f));
  EXPECT_FALSE(selectModelTrackingPoints(model, &mask));
  EXPECT_EQ(model.gridLevelCounts, nullptr);
  mask.wrap(maskBytes.data(), w, h, 1);
  EXPECT_TRUE(buildTrackingData(model, 5, 10, &mask, 1, 0, 10.0f));
  for (const int levels : {0, 4, -1}) {
    model.header->gridLevelCount_ = levels;
    EXPECT_FALSE(buildTrackingData(model, 5, 10, nullptr, 1, 0, 10.0f)) << levels;
  }
  // The level count has to be valid again, or the next refusal would come from it and not from the
  // negative view count.
  model.header->gridLevelCount_ = 3;
  EXPECT_FALSE(buildTrackingData(model, 5, 10, nullptr, 1, -1, 10.0f));
  // Tiny images: small or empty levels, never a fault.
  for (int side = 1; side <= 24; side += 3) {
    const auto tiny = testing_support::makeNoise(side, side, 1, side);
    ASSERT_TRUE(makeModel(model, tiny, side, side, 3));
    EXPECT_TRUE(buildTrackingData(model, 5, 10, nullptr, 1, 0, 10.0f)) << side;
  }
}

TEST(TrackingData, EachFailedAllocationFailsAndKeepsTheModel) {
  const int w = 120, h = 90;
  const auto pixels = testing_support::makeTexturedPicture(w, h, 5);
  for (const int views : {0, 2}) {
    SCOPED_TRACE(views);
    testing_support::runWithEachAllocationFailing([&](CountingAllocator& allocator) {
      TargetModel model;
      // The failure loop also reaches the allocations of makeModel. Such a run ends here, since
      // the model would lack its header or image and the selection would refuse it for that
      // reason.
      if (!makeModel(model, pixels, w, h, 3)) return;
      // From here every failed allocation is the selection's own.
      platform::crtSrand(2);
      const bool ok = buildTrackingData(model, 5, 10, nullptr, 1, views, 10.0f);
      if (allocator.failures() == 0) {
        EXPECT_TRUE(ok);
      } else {
        EXPECT_FALSE(ok);
        // Both arrays must still be null, so a failure halfway leaves no counts without matching
        // positions.
        EXPECT_EQ(model.gridLevelCounts, nullptr);
        EXPECT_EQ(model.trackingPositions, nullptr);
      }
    });
  }
}

TEST(ModelTrackingPoints, FlatImageFailsWithTheTwoLines) {
  const int w = 120, h = 90;
  TargetModel model;
  ASSERT_TRUE(makeModel(model, testing_support::makeConstant(w, h, 1, 128), w, h, 3));
  // Has to exist before the call to catch what it prints. The text is compared byte for byte, line
  // breaks included, and ends with the number of corners found.
  testing_support::OutputCapture capture;
  EXPECT_FALSE(selectModelTrackingPoints(model, nullptr));
  EXPECT_EQ(capture.text(),
            "### ERORR!!! ###\nThere are not enough tracking points in model image : 0.\n");
  EXPECT_EQ(model.gridLevelCounts, nullptr);
}

TEST(ModelTrackingPoints, PointsStayOnTheMask) {
  const int w = 240, h = 180;
  platform::crtSrand(9);
  TargetModel model;
  ASSERT_TRUE(makeModel(model, testing_support::makeTexturedPicture(w, h, 22), w, h, 3));
  // On the mask: the left half only.
  std::vector<uint8_t> maskBytes(w * h, 0);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w / 2; ++x) maskBytes[y * w + x] = 255;
  Image mask;
  mask.init();
  mask.wrap(maskBytes.data(), w, h, 1);
  // Success already implies at least 4 level-0 points, so the position check below cannot pass on
  // an empty list.
  ASSERT_TRUE(selectModelTrackingPoints(model, &mask));
  const auto points = positionsOf(model);
  ASSERT_GE(points.size(), 4u);
  // Positions are rounded: a corner at x < 120 may round to 120.
  for (const CornerPoint& p : points) EXPECT_LE(p.x, w / 2) << p.y;
  EXPECT_GE(model.gridLevelCounts[0], 4u);
}

// A 96 x 80 picture: the smallest textured size that still gives level-0
// points inside the 32-pixel margin, so the loop stays short (some 380
// allocations, most of them the views').
TEST(ModelTrackingPoints, EachFailedAllocationFailsAndKeepsTheModel) {
  // The 32-pixel margin leaves an area of 32 x 16 pixels in which the required 4 level-0 points
  // have to fit, so a smaller picture could make even the run without failures return false.
  const int w = 96, h = 80;
  const auto pixels = testing_support::makeTexturedPicture(w, h, 22);
  testing_support::runWithEachAllocationFailing([&](CountingAllocator& allocator) {
    TargetModel model;
    if (!makeModel(model, pixels, w, h, 3)) return;
    platform::crtSrand(9);
    testing_support::OutputCapture quiet;
    const bool ok = selectModelTrackingPoints(model, nullptr);
    if (allocator.failures() == 0) {
      EXPECT_TRUE(ok);
      EXPECT_GE(model.gridLevelCounts[0], 4u);
    } else {
      EXPECT_FALSE(ok);
      EXPECT_EQ(model.gridLevelCounts, nullptr);
      EXPECT_EQ(model.trackingPositions, nullptr);
    }
  });
}

TEST(ModelTrackingPoints, TexturedImageGetsGridLevelsWithTruncatedCells) {
  const int w = 400, h = 300;
  platform::crtSrand(7);
  TargetModel model;
  ASSERT_TRUE(makeModel(model, testing_support::makeTexturedPicture(w, h, 21), w, h, 3));
  testing_support::OutputCapture capture;
  ASSERT_TRUE(selectModelTrackingPoints(model, nullptr));
  // The two message lines belong to the failure for too few points; a successful selection prints
  // nothing.
  EXPECT_EQ(capture.text(), "");
  const uint32_t* counts = model.gridLevelCounts;
  EXPECT_GE(counts[0], 4u);
  EXPECT_LE(counts[0], 25u);
  const auto points = positionsOf(model);
  // Level 0 inside the 32-pixel margin; levels 1 and 2 one per cell of
  // 54 x 40 and 38 x 28 from (10, 10).
  for (uint32_t i = 0; i < counts[0]; ++i) {
    EXPECT_GE(points[i].x, 32);
    EXPECT_LE(points[i].x, w - 32);
  }
  // The grid levels start at a margin of 10 and not at the 32 of level 0, so they use the same
  // cell sizes as an image target of this size.
  struct Level {
    uint32_t first, count;
    int cw, ch, f;
  } levels[2] = {{counts[0], counts[1], 54, 40, 7}, {counts[0] + counts[1], counts[2], 38, 28, 10}};
  for (const Level& l : levels) {
    // An empty level would pass the comparison of cells and count as 0 == 0, so it is excluded
    // first.
    EXPECT_GT(l.count, 0u);
    std::set<int> cells;
    for (uint32_t i = l.first; i < l.first + l.count; ++i) {
      const int cx = cellOf(points[i].x, 10, l.cw);
      const int cy = cellOf(points[i].y, 10, l.ch);
      EXPECT_LT(cx, l.f);
      EXPECT_LT(cy, l.f);
      cells.insert(cy * l.f + cx);
    }
    EXPECT_EQ(cells.size(), l.count);
  }
}

}  // namespace
}  // namespace vizar
