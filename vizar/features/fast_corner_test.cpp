/*
 * Checks the segment test, the score, the scan and the suppression against hand-made rings and
 * slower reference code. Small fixtures build a plane, hold a work state from construction to
 * destruction, and turn one call into a count that a test can compare. The scan tests run the fast
 * path and the reference path over the same noise and demand equal corners. The suppression tests
 * place single bright spots, so that the expected survivors follow from the spot values.
 */
#include "vizar/features/fast_corner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/cpu_features.h"
#include "platform/crt_random.h"
#include "testing/counting_allocator.h"
#include "testing/guard_buffer.h"
#include "testing/simd_paths.h"

namespace vizar {
namespace {

// A 7 x 7 plane whose only testable pixel is the centre, with value v and the
// circle values ring[0..15].
struct RingFixture {
  uint8_t pixels[49];
  FastWorkState state;

  // The offsets are worked out for stride 7, so the centre sits at 3 * 7 + 3 = 24, the index the
  // tests add to pixels.
  RingFixture(int v, const int ring[16]) {
    std::memset(pixels, v, sizeof pixels);
    for (int i = 0; i < 16; ++i) {
      pixels[(3 + kFastCircleDy[i]) * 7 + 3 + kFastCircleDx[i]] = static_cast<uint8_t>(ring[i]);
    }
    state.init();
    computeFastCircleOffsets(state, 7);
  }
  ~RingFixture() { state.release(); }

  // Starts n at -1 so that an unwritten count shows up, and holds the scan against the reference
  // test on the same pixel. The 3-pixel border leaves one testable pixel, so the count is 0 or 1.
  int count(float t) {
    KeypointRecord out[2];
    int32_t n = -1;
    EXPECT_TRUE(detectFastCandidates(state, pixels, 0, 0, 7, 7, t, 7, 7, out, &n, 2));
    const bool reference = isFastCornerReference(pixels + 24, state.offsets, t);
    EXPECT_EQ(n == 1, reference);
    return n;
  }
};

// A ring of `arc` pixels at `value` starting at `start`, the rest at `rest`.
void makeArc(int ring[16], int start, int arc, int value, int rest) {
  for (int i = 0; i < 16; ++i) ring[i] = rest;
  // The mask wraps past the ring end: start 12 with arc 10 sets 12 to 15 and then 0 to 5.
  for (int k = 0; k < arc; ++k) ring[(start + k) & 15] = value;
}

TEST(FastSegmentTest, DecidesTheTableOfRings) {
  struct Row {
    const char* name;
    int v, start, arc, value, rest;
    float t;
    bool corner;
  };
  // Both comparisons are strict, so with v = 100 and t = 10 a ring of 110 fails and 111 passes.
  // With 9 bright against a dark rest, 7 dark pixels remain and neither side reaches 10. With t =
  // 6.5 the limit is 106.5, which 107 exceeds and 106 does not.
  const Row rows[] = {
      {"ring at v + t is no corner", 100, 0, 16, 110, 110, 10.0f, false},
      {"ring at v + t + 1 is a corner", 100, 0, 16, 111, 111, 10.0f, true},
      {"ring at v - t is no corner", 100, 0, 16, 90, 90, 10.0f, false},
      {"ring at v - t - 1 is a corner", 100, 0, 16, 89, 89, 10.0f, true},
      {"bright arc of 9", 100, 3, 9, 200, 100, 10.0f, false},
      {"bright arc of 10", 100, 3, 10, 200, 100, 10.0f, true},
      {"bright arc of 10 across the ring start", 100, 12, 10, 200, 100, 10.0f, true},
      {"dark arc of 9", 100, 14, 9, 0, 100, 10.0f, false},
      {"dark arc of 10", 100, 14, 10, 0, 100, 10.0f, true},
      {"bright arc of 16", 50, 0, 16, 255, 0, 6.0f, true},
      {"bright 10 against dark rest", 100, 5, 10, 255, 0, 6.0f, true},
      {"bright 9 against dark rest", 100, 5, 9, 255, 0, 6.0f, false},
      {"fractional threshold", 100, 0, 10, 107, 100, 6.5f, true},
      {"fractional threshold below", 100, 0, 10, 106, 100, 6.5f, false},
      {"negative threshold accepts equal ring", 100, 0, 16, 100, 100, -0.5f, true},
      {"threshold above the range", 0, 0, 16, 255, 255, 300.0f, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    int ring[16];
    makeArc(ring, row.start, row.arc, row.value, row.rest);
    RingFixture f(row.v, ring);
    EXPECT_EQ(f.count(row.t), row.corner ? 1 : 0);
  }
}

TEST(FastSegmentTest, ScoreSumsTheExcessOverTheBand) {
  int ring[16];
  makeArc(ring, 0, 16, 100, 100);
  ring[0] = 120;  // 10 above v + t
  ring[1] = 115;  // 5 above
  ring[8] = 70;   // 20 below v - t
  RingFixture f(100, ring);
  // The bright side sums 10 + 5 = 15 and the dark side 90 - 70 = 20; the score is the larger sum,
  // not their total.
  EXPECT_EQ(fastScore(f.pixels + 24, f.state.offsets, 10.0f), 20.0f);
  ring[2] = 130;
  RingFixture g(100, ring);
  EXPECT_EQ(fastScore(g.pixels + 24, g.state.offsets, 10.0f), 35.0f);
  makeArc(ring, 0, 16, 105, 105);
  RingFixture flat(100, ring);
  EXPECT_EQ(fastScore(flat.pixels + 24, flat.state.offsets, 10.0f), 0.0f);
}

TEST(FastSegmentTest, ScorerEqualsTheFloatScore) {
  platform::crtSrand(11);
  const int w = 64, h = 64;
  int32_t offsets[16];
  for (int i = 0; i < 16; ++i) offsets[i] = kFastCircleDy[i] * w + kFastCircleDx[i];
  // The first six are whole numbers in [0, 255] and suit the integer sums; 256, 6.5 and -3 need
  // the float score.
  const float thresholds[] = {0.0f, 1.0f, 6.0f, 10.0f, 200.0f, 255.0f, 256.0f, 6.5f, -3.0f};
  for (int round = 0; round < 4; ++round) {
    // Guard pages on either side catch a row window that leaves the plane.
    testing_support::GuardBuffer image(size_t(w * h), round % 2 == 1);
    for (size_t i = 0; i < image.size(); ++i) {
      // The last round uses 0 and 255 alone, which allows the largest sums: at t = 0 a full ring
      // gives 16 * 255 = 4080, far more than a byte holds.
      image.data()[i] = static_cast<uint8_t>(round == 3 ? (platform::crtRand() >> 10) % 2 * 255
                                                        : (platform::crtRand() >> 10) % 256);
    }
    for (float t : thresholds) {
      const FastScorer scorer(t);
      for (int y = 3; y < h - 3; ++y) {
        for (int x = 3; x < w - 3; ++x) {
          const uint8_t* p = image.data() + y * w + x;
          ASSERT_EQ(scorer(p, offsets), fastScore(p, offsets, t)) << x << "," << y << " t=" << t;
        }
      }
    }
  }
}

void fillNoise(uint8_t* p, size_t n, int levels) {
  for (size_t i = 0; i < n; ++i) {
    // Spreads the values over the byte range: 5 levels give 0, 63, 126, 189 and 252, and 2 levels
    // give 0 and 255. levels must be at least 2, since 1 would divide by zero.
    p[i] = static_cast<uint8_t>((platform::crtRand() >> 8) % static_cast<unsigned>(levels) *
                                (255 / (levels - 1)));
  }
}

TEST(FastSegmentTest, VectorScanEqualsReferenceOnOddSizes) {
  platform::crtSrand(7);
  const float thresholds[] = {6.0f, 10.0f, 1.0f, 0.5f, 5.9999995f, 40.0f, -2.0f};
  FastWorkState a, b;
  a.init();
  b.init();
  // 5000 exceeds the largest interior, (101 - 6) * (31 - 6) = 2375 pixels, so the capacity rule
  // stays out of this test.
  std::vector<KeypointRecord> outA(5000), outB(5000);
  for (bool allow : {false, true}) {
  platform::cpuSetAvx2Allowed(allow);
  // Size 6 leaves no pixel inside the 3-pixel border and size 7 leaves a single row or column.
  for (int w : {6, 7, 8, 19, 22, 23, 37, 38, 39, 64, 101}) {
    for (int h : {6, 7, 9, 31}) {
      testing_support::GuardBuffer image(static_cast<size_t>(w * h));
      fillNoise(image.data(), image.size(), w % 3 == 0 ? 2 : 5);
      for (float t : thresholds) {
        // Where 5 or 16 does not divide the plane, the last cells reach past its edge; 1000 covers
        // the whole plane with one cell.
        for (int cell : {5, 16, 1000}) {
          for (int y0 = 0; y0 < h; y0 += cell) {
            for (int x0 = 0; x0 < w; x0 += cell) {
              int32_t na = 0, nb = 0;
              ASSERT_TRUE(detectFastCandidates(a, image.data(), x0, y0, w, h, t, cell, cell,
                                               outA.data(), &na, 5000));
              ASSERT_TRUE(detectFastCandidatesReference(b, image.data(), x0, y0, w, h, t, cell,
                                                        cell, outB.data(), &nb, 5000));
              ASSERT_EQ(na, nb) << w << "x" << h << " t=" << t << " avx2 " << allow;
              for (int i = 0; i < na; ++i) {
                ASSERT_EQ(outA[size_t(i)].x, outB[size_t(i)].x);
                ASSERT_EQ(outA[size_t(i)].y, outB[size_t(i)].y);
              }
            }
          }
        }
      }
    }
  }
  }
  platform::cpuSetAvx2Allowed(true);
  a.release();
  b.release();
}

// Past capacity the scan keeps the strongest corners of the whole plane, not
// the first ones in raster order. The oracle takes every corner, scores it
// with the float score, and picks the best by (score, raster order).
TEST(FastSegmentTest, AtCapacityKeepsTheStrongestCornersOfThePlane) {
  platform::crtSrand(3);
  constexpr int kW = 160, kH = 120;
  testing_support::GuardBuffer image(size_t{kW} * kH);
  fillNoise(image.data(), image.size(), 5);
  FastWorkState s;
  s.init();
  computeFastCircleOffsets(s, kW);
  std::vector<KeypointRecord> all(kW * kH), out(kW * kH);
  for (float t : {6.0f, 5.5f, 20.0f}) {
    int32_t total = 0;
    ASSERT_TRUE(detectFastCandidatesReference(s, image.data(), 0, 0, kW, kH, t, kW, kH, all.data(), &total,
                                              kW * kH));
    ASSERT_GT(total, 40) << t;
    struct Scored {
      float score;
      int32_t raster;
    };
    std::vector<Scored> scored;
    for (int32_t i = 0; i < total; ++i) {
      const int x = static_cast<int>(all[size_t(i)].x), y = static_cast<int>(all[size_t(i)].y);
      scored.push_back({fastScore(image.data() + y * kW + x, s.offsets, t), y * kW + x});
    }
    for (int32_t cap : {1, 7, total / 3, total - 1, total, total + 5}) {
      std::vector<Scored> best = scored;
      // scored is in raster order and the sort is stable, so equal scores keep the earlier corner
      // first, as the scan must at the cut. The second sort brings the chosen ones back to raster
      // order for the comparison.
      std::stable_sort(best.begin(), best.end(), [](const Scored& a, const Scored& b) { return a.score > b.score; });
      best.resize(static_cast<size_t>(std::min(cap, total)));
      std::sort(best.begin(), best.end(), [](const Scored& a, const Scored& b) { return a.raster < b.raster; });
      auto check = [&](bool reference) {
        int32_t n = -1;
        ASSERT_TRUE(reference ? detectFastCandidatesReference(s, image.data(), 0, 0, kW, kH, t, kW, kH, out.data(),
                                                              &n, cap)
                              : detectFastCandidates(s, image.data(), 0, 0, kW, kH, t, kW, kH, out.data(), &n, cap));
        ASSERT_EQ(n, static_cast<int32_t>(best.size())) << "t " << t << " cap " << cap;
        for (int32_t i = 0; i < n; ++i) {
          const int32_t raster = static_cast<int32_t>(out[size_t(i)].y) * kW + static_cast<int32_t>(out[size_t(i)].x);
          ASSERT_EQ(raster, best[size_t(i)].raster) << "t " << t << " cap " << cap << " at " << i;
        }
      };
      testing_support::forEachSimdPath([&] { check(false); });
      check(true);
    }
    // A third of the room still reaches the bottom rows of the plane.
    int32_t n = 0;
    ASSERT_TRUE(detectFastCandidates(s, image.data(), 0, 0, kW, kH, t, kW, kH, out.data(), &n, total / 3));
    // Output is in raster order, so the last record is the lowest corner kept. Taking simply the
    // first third of the corners would be expected to stop well above row 96 of 120.
    EXPECT_GT(out[size_t(n - 1)].y, kH * 0.8f) << t;
  }
  // A plane of up to 6 x 6 has no pixel inside the border; the call still succeeds and sets the
  // count to 0.
  for (int size = 1; size <= 6; ++size) {
    int32_t n = -1;
    ASSERT_TRUE(detectFastCandidates(s, image.data(), 0, 0, size, size, 6.0f, size, size,
                                     out.data(), &n, 8));
    EXPECT_EQ(n, 0);
  }
  s.release();
}

// Candidates at the given points of a plane with an isolated bright spot of
// the given value under each (so each scores by its own spot).
struct SuppressionFixture {
  int width = 20, height = 20;
  std::vector<uint8_t> image;
  std::vector<KeypointRecord> candidates, out;
  FastWorkState state;

  SuppressionFixture() : image(size_t(20 * 20), 0), out(100) { state.init(); }
  ~SuppressionFixture() { state.release(); }

  // On the zero plane an isolated spot of value v scores 16 * (v - 10) at threshold 10, as each
  // circle pixel lies v - 10 below the band: 100 gives 1440. Add points in raster order, which the
  // suppression expects.
  void add(int x, int y, int value) {
    image[size_t(y * width + x)] = static_cast<uint8_t>(value);
    KeypointRecord r;
    r.x = float(x);
    r.y = float(y);
    candidates.push_back(r);
  }
  int run() {
    int32_t n = -1;
    EXPECT_TRUE(scoreAndSuppressFast(state, image.data(), width, height, 10.0f, candidates.data(),
                                     int32_t(candidates.size()), out.data(), &n, 100));
    return n;
  }
};

TEST(FastSuppression, KeepsLocalMaximaOnly) {
  {
    SuppressionFixture f;  // four candidates: nothing survives
    f.add(4, 4, 100);
    f.add(10, 4, 100);
    f.add(4, 10, 100);
    f.add(10, 10, 100);
    EXPECT_EQ(f.run(), 0);
  }
  {
    SuppressionFixture f;  // a 3 x 3 block minus one, best in the middle row
    f.add(5, 5, 60);
    f.add(6, 5, 80);
    f.add(5, 6, 70);
    // The other points here are all 8-neighbours of (6, 6), whose 16 * 190 = 3040 beats them.
    f.add(6, 6, 200);
    f.add(7, 6, 90);
    f.add(6, 7, 50);
    ASSERT_EQ(f.run(), 1);
    EXPECT_EQ(f.out[0].x, 6.0f);
    EXPECT_EQ(f.out[0].y, 6.0f);
    EXPECT_GT(f.out[0].score, 0.0f);
  }
  {
    SuppressionFixture f;  // two adjacent equal corners both survive
    f.add(8, 8, 150);
    f.add(9, 8, 150);
    f.add(3, 14, 40);
    f.add(14, 14, 40);
    f.add(16, 16, 40);
    EXPECT_EQ(f.run(), 5);
  }
  {
    SuppressionFixture f;  // a diagonal neighbour below, and one above, beats
    f.add(10, 9, 50);
    f.add(4, 10, 40);
    // (9, 10) loses to (10, 9), 480 against 640, although (10, 9) itself loses to (11, 10): a
    // candidate that is dropped still suppresses its weaker neighbours.
    f.add(9, 10, 40);
    f.add(11, 10, 200);
    f.add(15, 15, 30);
    ASSERT_EQ(f.run(), 3);
    EXPECT_EQ(f.out[0].x, 4.0f);
    EXPECT_EQ(f.out[1].x, 11.0f);
    EXPECT_EQ(f.out[2].x, 15.0f);
  }
}

TEST(FastSuppression, RefusesCandidatesOutsideThePlane) {
  SuppressionFixture f;
  for (int i = 0; i < 5; ++i) f.add(4 + 2 * i, 5, 100);
  // The circle reaches 3 rows down, so row 16 is the last that fits in a plane of height 20.
  f.candidates[4].y = 19.0f;
  int32_t n = -1;
  EXPECT_FALSE(scoreAndSuppressFast(f.state, f.image.data(), 20, 20, 10.0f, f.candidates.data(),
                                    5, f.out.data(), &n, 100));
  EXPECT_EQ(n, 0);
}

TEST(FastSuppression, RowIndexAllocationFailureIsReported) {
  testing_support::CountingAllocator counter;
  SuppressionFixture f;
  for (int i = 0; i < 5; ++i) f.add(4 + 2 * i, 5, 100);
  counter.failAt(0);
  int32_t n = -1;
  EXPECT_FALSE(scoreAndSuppressFast(f.state, f.image.data(), 20, 20, 10.0f, f.candidates.data(),
                                    5, f.out.data(), &n, 100));
  // The same state must work again after the failed call. The points are two pixels apart, so none
  // is another's neighbour and all five survive.
  EXPECT_EQ(f.run(), 5);
}

}  // namespace
}  // namespace vizar
