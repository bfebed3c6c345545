/*
 * Checks the steps of coarse tracking one by one: template search, projected areas, level choice,
 * level homographies, template warping, point selection and motion prediction. Search tests cut a
 * template out of a picture with patchAt, so the right answer is known beforehand, and hold both
 * pictures in OwnedImage. nccAt, shoelace, expectedShuffle and MotionRig::project recompute
 * results by separate code to compare against. Randomised trials seed the shared crtRand generator
 * first, so the order of draws decides what each trial sees. SelectionRig and MotionRig allocate
 * the buffers a call needs and report success in ok, which tests assert before using them.
 */
#include "vizar/targets/track_coarse.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "platform/crt_random.h"
#include "testing/pose_scene.h"
#include "testing/synthetic_image.h"
#include "vizar/targets/image_records.h"

namespace vizar {
namespace {

// An owned image over a copy of pixels.
struct OwnedImage {
  // The copy length comes from the vector and not from the image, so pixels must hold exactly w *
  // h bytes. init comes before create so that create starts from an initialised record.
  OwnedImage(const std::vector<uint8_t>& pixels, uint32_t w, uint32_t h) {
    image.init();
    image.create(w, h, 1);
    std::memcpy(image.data, pixels.data(), pixels.size());
  }
  // Pairs with create in the constructor, so a test can leave early through a failed ASSERT and
  // still give the pixels back.
  ~OwnedImage() { image.release(); }
  Image image;
};

// Cuts the 8 x 8 block that covers cx - 3 .. cx + 4 and cy - 3 .. cy + 4, so centre (20, 20)
// copies columns and rows 17 to 24. Nothing is clipped: cx must lie in 3 .. w - 5, and cy likewise
// in 3 up to 5 less than the picture's height.
std::vector<uint8_t> patchAt(const std::vector<uint8_t>& img, int32_t w, int32_t cx, int32_t cy) {
  std::vector<uint8_t> p(64);
  for (int v = 0; v < 8; ++v)
    for (int u = 0; u < 8; ++u)
      p[8 * v + u] = img[static_cast<size_t>(cy - 3 + v) * w + (cx - 3 + u)];
  return p;
}

TEST(SearchPatchNcc, FindsAPlantedPatternExactly) {
  const int32_t w = 64, h = 48;
  // At 64 x 48 the centres (3, 3) and (59, 43) used below are the extreme usable ones: 59 + 4 = 63
  // and 43 + 4 = 47 are the last column and row. They catch a clipping bound that is off by one.
  const auto pixels = testing_support::makeTexturedPicture(w, h, 4);
  OwnedImage level(pixels, w, h);
  for (const auto& [cx, cy] :
       {std::pair{20, 20}, std::pair{3, 3}, std::pair{59, 43}, std::pair{33, 10}}) {
    OwnedImage patch(patchAt(pixels, w, cx, cy), 8, 8);
    float pos[2], score, second;
    const float centre[2] = {cx + 1.6f, cy - 1.4f};  // rounds to 2 right and 1 up
    // Window 9 reaches 4 pixels either way from the rounded centre, so the planted centre, 2
    // columns left and 1 row down from it, is among the candidates.
    ASSERT_TRUE(searchPatchNcc(&level.image, &patch.image, centre, 8, 9, pos, &score, &second));
    EXPECT_EQ(pos[0], float(cx)) << cx << "," << cy;
    EXPECT_EQ(pos[1], float(cy));
    // A template compared with its own source pixels correlates perfectly, hence 1. The runner-up
    // must stay strictly lower, which also shows that the textured picture holds no second copy
    // inside the window.
    EXPECT_FLOAT_EQ(score, 1.0f);
    EXPECT_LT(second, score);
  }
}

TEST(SearchPatchNcc, TiesGoToTheMiddleRowThenBelowThenAbove) {
  // Images that repeat along one axis make candidates tie exactly.
  const int32_t w = 40, h = 40;
  // The value depends on x alone, so moving a patch up or down changes nothing. 37 and 200 share
  // no factor, so the pattern would repeat only after 200 columns and no two of the 40 columns are
  // alike.
  std::vector<uint8_t> pixels(w * h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) pixels[y * w + x] = static_cast<uint8_t>((x * 37) % 200);
  OwnedImage level(pixels, w, h);
  // Rows all equal: every row ties; the template matches column x = 20 only.
  OwnedImage patch(patchAt(pixels, w, 20, 20), 8, 8);
  float pos[2], score;
  const float centre[2] = {20.0f, 20.0f};
  ASSERT_TRUE(searchPatchNcc(&level.image, &patch.image, centre, 8, 9, pos, &score, nullptr));
  EXPECT_EQ(pos[0], 20.0f);
  EXPECT_EQ(pos[1], 20.0f) << "the middle row comes first";
  // Clipped at the bottom: rows 33..36 (middle 34) come before 32 and 31.
  const float low[2] = {20.0f, 35.0f};
  // Centre row 35 asks for rows 31 to 39, but a patch needs four rows below its centre, so the
  // last usable row is 40 - 5 = 35. The middle is taken from the clipped range 31 .. 35, giving
  // 33, and not from the requested centre.
  ASSERT_TRUE(searchPatchNcc(&level.image, &patch.image, low, 8, 9, pos, &score, nullptr));
  EXPECT_EQ(pos[1], 33.0f) << "rows 31..35: middle 33";
  // Columns tie when the image repeats in x: the leftmost wins.
  std::vector<uint8_t> stripes(w * h);
  // Now the value depends on y alone: within a row every candidate ties, while only row 20 matches
  // the template exactly. The expected column 16 is the left edge of the window, 20 - 9 / 2.
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) stripes[y * w + x] = static_cast<uint8_t>((y * 41) % 220);
  OwnedImage striped(stripes, w, h);
  OwnedImage rowPatch(patchAt(stripes, w, 20, 20), 8, 8);
  ASSERT_TRUE(searchPatchNcc(&striped.image, &rowPatch.image, centre, 8, 9, pos, &score, nullptr));
  EXPECT_EQ(pos[0], 16.0f);
  EXPECT_EQ(pos[1], 20.0f);
  // Period 2 in y: rows 18, 20, 22 and 24 all match around row 21; the rows
  // below the middle one are scanned before those above.
  std::vector<uint8_t> alternating(w * h);
  // The largest value is 199 + 40 = 239, so the sum still fits a byte. Correlation ignores a
  // constant offset, but a shift by one row swaps which rows carry the extra 40, so odd centres do
  // not match perfectly.
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      alternating[y * w + x] = static_cast<uint8_t>((x * 37) % 200 + (y % 2) * 40);
  OwnedImage twoRows(alternating, w, h);
  OwnedImage evenPatch(patchAt(alternating, w, 20, 20), 8, 8);
  const float odd[2] = {20.0f, 21.0f};
  // The window covers rows 17 to 25 with middle row 21, which does not match. Scanning down from
  // there meets 22 first; 24, 20 and 18 only tie with it later and so cannot replace it. A plain
  // top-to-bottom scan would return 18.
  ASSERT_TRUE(searchPatchNcc(&twoRows.image, &evenPatch.image, odd, 8, 9, pos, &score, nullptr));
  EXPECT_EQ(pos[0], 20.0f);
  EXPECT_EQ(pos[1], 22.0f);
}

TEST(SearchPatchNcc, WindowOutsideTheUsableAreaFindsNothing) {
  const int32_t w = 32, h = 32;
  const auto pixels = testing_support::makeTexturedPicture(w, h, 2);
  OwnedImage level(pixels, w, h);
  OwnedImage patch(patchAt(pixels, w, 10, 10), 8, 8);
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Column -20 gives candidates -24 .. -16, all left of the first usable column 3, and row 60
  // gives 56 .. 64, below the last usable row 27. NaN, infinity and 3e9 have no int32 value, and
  // INT32_MIN has one but would overflow once half the window is subtracted.
  const float centres[][2] = {
      {-20.0f, 10.0f}, {10.0f, 60.0f},          {nan, 10.0f}, {10.0f, inf}, {-1e38f, 1e38f},
      {3e9f, 5.0f},    {float(INT32_MIN), 0.0f}};
  for (const auto& c : centres) {
    // The starting values differ from the expected outputs, so the checks below prove that a
    // search without candidates writes all of them.
    float pos[2] = {0, 0}, score = 5, second = 5;
    EXPECT_FALSE(searchPatchNcc(&level.image, &patch.image, c, 8, 9, pos, &score, &second))
        << c[0] << "," << c[1];
    EXPECT_TRUE(std::isnan(pos[0]) && std::isnan(pos[1]));
    EXPECT_EQ(score, -1.0f);
    EXPECT_EQ(second, -1.0f);
  }
}

// Signed squared correlation of the 8 x 8 window centred on (x, y) with the
// template, in double precision.
double nccAt(const std::vector<uint8_t>& img, int32_t w, const std::vector<uint8_t>& patch,
             int32_t x, int32_t y) {
  // Two passes: the means must be known before the deviations can be summed. Doubles keep the
  // rounding far below the 1e-4 that the comparison with the single-precision search allows.
  double sa = 0, sb = 0;
  for (int v = 0; v < 8; ++v)
    for (int u = 0; u < 8; ++u) {
      sa += img[static_cast<size_t>(y - 3 + v) * w + (x - 3 + u)];
      sb += patch[8 * v + u];
    }
  const double ma = sa / 64, mb = sb / 64;
  double cov = 0, va = 0, vb = 0;
  for (int v = 0; v < 8; ++v)
    for (int u = 0; u < 8; ++u) {
      const double a = img[static_cast<size_t>(y - 3 + v) * w + (x - 3 + u)] - ma;
      const double b = patch[8 * v + u] - mb;
      cov += a * b;
      va += a * a;
      vb += b * b;
    }
  // cov * |cov| squares the correlation but keeps its sign, so no square root is needed: an
  // inverted template has cov = -va and vb = va and scores -1. A flat window or template makes va
  // * vb zero and scores 0 instead of dividing by zero.
  return va * vb > 0 ? cov * std::fabs(cov) / (va * vb) : 0.0;
}

TEST(SearchPatchNccRaster, FindsTheBestCandidateOfEveryRandomSearch) {
  const int32_t w = 72, h = 56;
  const auto pixels = testing_support::makeTexturedPicture(w, h, 9);
  OwnedImage level(pixels, w, h);
  platform::crtSrand(17);
  for (int trial = 0; trial < 60; ++trial) {
    // px runs over 3 .. 67 and py over 3 .. 51, exactly the centres whose 8 x 8 patch fits a 72 x
    // 56 picture, so patchAt never reads outside it.
    const int32_t px = 3 + platform::crtRand() % (w - 7), py = 3 + platform::crtRand() % (h - 7);
    const auto templ = patchAt(pixels, w, px, py);
    OwnedImage patch(templ, 8, 8);
    // Both offsets round back to the integer drawn: x - 0.3 + 0.5 and y + 0.2 + 0.5 truncate to x
    // and y. Centres may fall on the border, so with a small window some trials have no candidate
    // at all.
    const float centre[2] = {static_cast<float>(platform::crtRand() % w) - 0.3f,
                             static_cast<float>(platform::crtRand() % h) + 0.2f};
    // Odd sizes from 1 to 13, where 1 leaves the rounded centre as the only candidate.
    const int32_t window = 1 + 2 * (platform::crtRand() % 7);
    float pos[2] = {0, 0}, score = 0, second = 0, pos2[2], score2 = 0;
    const bool found =
        searchPatchNccRaster(pixels.data(), w, h, templ.data(), centre, 8, window, pos, &score, &second);
    // Both searches must agree on whether a candidate exists. Their positions are not compared,
    // because on a tie the two scan orders may keep different ones.
    ASSERT_EQ(found, searchPatchNcc(&level.image, &patch.image, centre, 8, window, pos2, &score2, nullptr));
    if (!found) continue;
    // The best of the two scan orders is the same candidate score.
    EXPECT_EQ(score, score2) << trial;
    EXPECT_LE(second, score);
    // Against an exhaustive double-precision scan of the same candidates.
    const int32_t cx = static_cast<int32_t>(centre[0] + 0.5f), cy = static_cast<int32_t>(centre[1] + 0.5f);
    // No score can be lower than -1, so the first candidate scanned always replaces it. The loop
    // limits repeat the clipping to 3 .. h - 5 and 3 .. w - 5 described for a patch that must lie
    // inside the image.
    double best = -1;
    for (int32_t y = std::max(cy - window / 2, 3); y <= std::min(cy + window / 2, h - 5); ++y)
      for (int32_t x = std::max(cx - window / 2, 3); x <= std::min(cx + window / 2, w - 5); ++x)
        best = std::max(best, nccAt(pixels, w, templ, x, y));
    EXPECT_NEAR(score, best, 1e-4) << trial;
    // Scoring the returned position again ties it to the returned score, without assuming that
    // only one candidate reaches the best value.
    EXPECT_NEAR(nccAt(pixels, w, templ, static_cast<int32_t>(pos[0]), static_cast<int32_t>(pos[1])), best,
                1e-4);
    // The template's true centre is a candidate only when it lies within half a window of the
    // rounded centre. Then it must win with a score of 1; otherwise the best is just some weaker
    // match.
    if (std::abs(px - cx) <= window / 2 && std::abs(py - cy) <= window / 2) {
      EXPECT_EQ(pos[0], float(px)) << trial;
      EXPECT_EQ(pos[1], float(py));
      EXPECT_FLOAT_EQ(score, 1.0f);
    }
  }
}

TEST(SearchPatchNccRaster, TiesGoToTheTopRowThenTheLeftColumn) {
  const int32_t w = 40, h = 40;
  std::vector<uint8_t> pixels(w * h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) pixels[y * w + x] = static_cast<uint8_t>((x * 37) % 200);
  const auto rowPatch = patchAt(pixels, w, 20, 20);
  float pos[2], score;
  const float centre[2] = {20.0f, 20.0f};
  // Every row ties; the middle-first search keeps row 20, this one row 16.
  ASSERT_TRUE(searchPatchNccRaster(pixels.data(), w, h, rowPatch.data(), centre, 8, 9, pos, &score, nullptr));
  EXPECT_EQ(pos[0], 20.0f);
  EXPECT_EQ(pos[1], 16.0f);
  // Row 4 with window 9 asks for rows 0 to 8, and clipping leaves 3 as the top one, which wins the
  // tie.
  const float top[2] = {20.0f, 4.0f};  // rows clipped to 3..8
  ASSERT_TRUE(searchPatchNccRaster(pixels.data(), w, h, rowPatch.data(), top, 8, 9, pos, &score, nullptr));
  EXPECT_EQ(pos[1], 3.0f);
  // Columns that repeat: the leftmost of the top row.
  std::vector<uint8_t> stripes(w * h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) stripes[y * w + x] = static_cast<uint8_t>((y * 41) % 220);
  const auto colPatch = patchAt(stripes, w, 20, 20);
  ASSERT_TRUE(searchPatchNccRaster(stripes.data(), w, h, colPatch.data(), centre, 8, 9, pos, &score, nullptr));
  // Only row 20 matches exactly, so the row is fixed by the score, and the tie among its columns
  // goes to the left edge, 16.
  EXPECT_EQ(pos[0], 16.0f);
  EXPECT_EQ(pos[1], 20.0f);
}

TEST(SearchPatchNccRaster, NoCandidateLeavesThePositionUnwritten) {
  const int32_t w = 32, h = 32;
  const auto pixels = testing_support::makeTexturedPicture(w, h, 2);
  const auto templ = patchAt(pixels, w, 10, 10);
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The arguments of one search that must be refused or find nothing; the entries start from a 32
  // x 32 picture with a valid template and spoil one or two values.
  struct Row {
    const uint8_t* pixels;
    int32_t width, height;
    const uint8_t* patch;
    float cx, cy;
    int32_t patchSize, window;
  };
  // INT32_MIN as a height would overflow when the patch margin is subtracted. In a 7 x 7 image the
  // usable centres would run from 3 to 7 - 5 = 2, an empty range, although the image itself is
  // valid.
  const Row rows[] = {
      {pixels.data(), w, h, templ.data(), -20.0f, 10.0f, 8, 9},
      {pixels.data(), w, h, templ.data(), 10.0f, 60.0f, 8, 9},
      {pixels.data(), w, h, templ.data(), nan, 10.0f, 8, 9},
      {pixels.data(), w, h, templ.data(), 10.0f, inf, 8, 9},
      {pixels.data(), w, h, templ.data(), -1e38f, 1e38f, 8, 9},
      {pixels.data(), w, h, templ.data(), float(INT32_MIN), 0.0f, 8, 9},
      {nullptr, w, h, templ.data(), 10.0f, 10.0f, 8, 9},
      {pixels.data(), w, h, nullptr, 10.0f, 10.0f, 8, 9},
      {pixels.data(), w, h, templ.data(), 10.0f, 10.0f, 0, 9},
      {pixels.data(), w, h, templ.data(), 10.0f, 10.0f, 8, -1},
      {pixels.data(), 0, h, templ.data(), 10.0f, 10.0f, 8, 9},
      {pixels.data(), w, INT32_MIN, templ.data(), 10.0f, 10.0f, 8, 9},
      {pixels.data(), 7, 7, templ.data(), 3.0f, 3.0f, 8, 9},  // smaller than the template
  };
  for (const Row& r : rows) {
    // The position is preset to 7 because this variant must leave it alone, unlike searchPatchNcc,
    // which writes NaN. The scores are preset to 5 to show that they are written.
    float pos[2] = {7, 7}, score = 5, second = 5;
    const float c[2] = {r.cx, r.cy};
    EXPECT_FALSE(searchPatchNccRaster(r.pixels, r.width, r.height, r.patch, c, r.patchSize, r.window, pos,
                                      &score, &second))
        << r.cx << "," << r.cy << " " << r.width << "x" << r.height;
    EXPECT_EQ(pos[0], 7.0f);
    EXPECT_EQ(pos[1], 7.0f);
    EXPECT_EQ(score, -1.0f);
    EXPECT_EQ(second, -1.0f);
  }
}

// Shoelace area in double precision.
double shoelace(const float* p, int n) {
  // Sums the cross product of each edge's end points, with j wrapping round to close the polygon;
  // the final fabs makes the winding direction irrelevant. The 3 x 2 rectangle sums to 0 + 6 + 6 +
  // 0 = 12, so its area is 6.
  double a = 0;
  for (int i = 0; i < n; ++i) {
    const int j = (i + 1) % n;
    a += double(p[2 * i]) * p[2 * j + 1] - double(p[2 * j]) * p[2 * i + 1];
  }
  return std::fabs(a) / 2;
}

// The rounding a single-precision cross product of these points may carry:
// a few ulps of the largest product of coordinate differences.
double crossTolerance(const float* p, int n) {
  // d is the largest coordinate distance from the first point. Rounding in an area grows with the
  // square of the size, so a fixed tolerance would not do: d = 1000 allows an error of 1.0, d = 10
  // only 0.0001.
  double d = 0;
  for (int i = 1; i < n; ++i)
    d = std::max({d, std::fabs(double(p[2 * i]) - p[0]), std::fabs(double(p[2 * i + 1]) - p[1])});
  return 1e-6 * d * d;
}

TEST(PolygonArea, TrianglesAndConvexQuadsMatchTheShoelaceArea) {
  platform::crtSrand(23);
  // Yields -1000.0 to 1000.0 in steps of 0.1.
  auto coord = [] { return static_cast<float>(platform::crtRand() % 20001) / 10.0f - 1000.0f; };
  for (int trial = 0; trial < 500; ++trial) {
    float tri[6];
    for (float& v : tri) v = coord();
    EXPECT_NEAR(polygonArea(tri, 3), shoelace(tri, 3), crossTolerance(tri, 3)) << trial;
    // A convex quad: four points on an ellipse in increasing angle.
    const float ox = coord(), oy = coord();
    const float rx = 1.0f + std::fabs(coord()), ry = 1.0f + std::fabs(coord());
    float angles[4];
    for (float& a : angles) a = static_cast<float>(platform::crtRand() % 6283) / 1000.0f;
    // Sorting by angle puts the corners in order round the ellipse. Without it the edges could
    // cross, and the two-triangle sum in polygonArea would no longer equal the shoelace area.
    std::sort(angles, angles + 4);
    float quad[8];
    for (int i = 0; i < 4; ++i) {
      quad[2 * i] = ox + rx * std::cos(angles[i]);
      quad[2 * i + 1] = oy + ry * std::sin(angles[i]);
    }
    // A quadrilateral is the sum of two triangles, each with its own rounding, hence twice the
    // tolerance.
    EXPECT_NEAR(polygonArea(quad, 4), shoelace(quad, 4), 2 * crossTolerance(quad, 4)) << trial;
  }
  const float square[8] = {0, 0, 3, 0, 3, 2, 0, 2};
  EXPECT_EQ(polygonArea(square, 4), 6.0f);
  EXPECT_EQ(polygonArea(square, 3), 3.0f);
  // The array holds only four points, so a count of 5 has to be refused before a fifth point is
  // read, and negative counts must not reach a loop or an index.
  for (int32_t n : {0, 1, 2, 5, -1, INT32_MIN}) EXPECT_EQ(polygonArea(square, n), 0.0f) << n;
  EXPECT_EQ(polygonArea(nullptr, 4), 0.0f);
}

TEST(ProjectRectCorners, CornersAndAreaFollowTheHomography) {
  platform::crtSrand(31);
  for (int trial = 0; trial < 200; ++trial) {
    const int32_t w = 1 + platform::crtRand() % 640, h = 1 + platform::crtRand() % 480;
    auto small = [] { return static_cast<float>(platform::crtRand() % 2001 - 1000) / 1000.0f; };
    // The ranges keep the map well behaved. The divisor stays at or above 1 - 0.0001 * (640 + 480)
    // = 0.888, so no corner nears infinity, and the linear part's determinant is at least 0.7 *
    // 0.7 - 0.3 * 0.3 = 0.4, so the rectangle does not collapse.
    const float H[9] = {1.0f + 0.3f * small(), 0.3f * small(), 50.0f * small(),
                        0.3f * small(), 1.0f + 0.3f * small(), 50.0f * small(),
                        1e-4f * small(), 1e-4f * small(), 1.0f};
    float out[8];
    projectRectCorners(w, h, H, out);
    const double cx[4] = {0, double(w), double(w), 0}, cy[4] = {0, 0, double(h), double(h)};
    for (int i = 0; i < 4; ++i) {
      const double d = H[6] * cx[i] + H[7] * cy[i] + H[8];
      EXPECT_NEAR(out[2 * i], (H[0] * cx[i] + H[1] * cy[i] + H[2]) / d, 1e-2) << trial << " " << i;
      EXPECT_NEAR(out[2 * i + 1], (H[3] * cx[i] + H[4] * cy[i] + H[5]) / d, 1e-2) << trial << " " << i;
    }
    // Exact equality is intended: the area must be the composition of the two functions and not a
    // formula of its own that rounds differently.
    EXPECT_EQ(projectedRectArea(w, h, H), polygonArea(out, 4));
    // An affine map scales every area by |det|.
    const float A[9] = {H[0], H[1], H[2], H[3], H[4], H[5], 0.0f, 0.0f, 1.0f};
    const double det = std::fabs(double(A[0]) * A[4] - double(A[1]) * A[3]);
    // The relative part covers large rectangles; the added 0.01 covers tiny ones, whose corners
    // carry the rounding of translations up to 50 that then cancel in the subtraction.
    EXPECT_NEAR(projectedRectArea(w, h, A), det * w * h, 1e-4 * det * w * h + 1e-2) << trial;
  }
  const float identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  float out[8];
  projectRectCorners(5, 3, identity, out);
  const float expected[8] = {0, 0, 5, 0, 5, 3, 0, 3};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(out[i], expected[i]) << i;
}

TEST(SelectFrameLevel, AreaRatioPicksTheLevelAndFallbackStandsForTheSmallest) {
  struct Row {
    int32_t levels, fallback;
    float modelArea, area;
    int32_t expected;
  };
  const float inf = std::numeric_limits<float>::infinity();
  // With a model area of 6400 the limits 1/64, 1/16 and 1/4 fall at areas 100, 400 and 1600, and a
  // value on a limit belongs to the higher level. Fallback 7 is capped to 3 and, with one level,
  // fallback 3 to 0. A zero model area makes the ratio infinite and picks the top level; a
  // negative area counts as below 1/64.
  for (const Row& r : {Row{4, 2, 6400.0f, 50.0f, 2}, Row{4, 0, 6400.0f, 99.9f, 0},
                       Row{4, 2, 6400.0f, 100.0f, 1}, Row{4, 2, 6400.0f, 399.0f, 1},
                       Row{4, 2, 6400.0f, 400.0f, 2}, Row{4, 2, 6400.0f, 1600.0f, 3},
                       Row{2, 2, 6400.0f, 3200.0f, 1}, Row{4, 7, 6400.0f, 1.0f, 3},
                       Row{1, 3, 6400.0f, 1.0f, 0}, Row{4, 1, 0.0f, 10.0f, 3},
                       Row{4, 1, 6400.0f, inf, 3}, Row{4, 1, 6400.0f, -5.0f, 1}})
    EXPECT_EQ(selectFrameLevel(r.levels, r.fallback, r.modelArea, r.area), r.expected)
        << r.levels << " " << r.fallback << " " << r.modelArea << " " << r.area;
  // Above 1/64 it is the start level of the tracker.
  platform::crtSrand(5);
  // Areas start at 100, which is exactly 1/64 of 6400, so the fallback never applies and the two
  // functions have to agree.
  for (int trial = 0; trial < 200; ++trial) {
    const float area = static_cast<float>(100 + platform::crtRand() % 20000);
    EXPECT_EQ(selectFrameLevel(4, 0, 6400.0f, area), selectStartLevel(area / 6400.0f, 4)) << area;
  }
}

TEST(SearchPatchCoarseToFine, RefusesStartLevelsTheFrameLacks) {
  const auto pixels = testing_support::makeTexturedPicture(32, 32, 2);
  OwnedImage level(pixels, 32, 32);
  OwnedImage patch(patchAt(pixels, 32, 10, 10), 8, 8);
  // One picture stands in for every level, since the refusals depend on the counts and the
  // successful call uses level 0 alone.
  Image* levels[4] = {&level.image, &level.image, &level.image, &level.image};
  Image* patches[4] = {&patch.image, &patch.image, &patch.image, &patch.image};
  const float thresholds[4] = {0.36f, 0.36f, 0.36f, 0.36f};
  float pos[2], score;
  int32_t found;
  EXPECT_FALSE(searchPatchCoarseToFine(2, levels, 2, patches, 8, 9, thresholds, pos, &score, &found,
                                       10, 10));
  // Start level 4 is below the count of 5, so only the limit of four levels rejects it; the arrays
  // have no fifth entry to read.
  EXPECT_FALSE(searchPatchCoarseToFine(4, levels, 5, patches, 8, 9, thresholds, pos, &score, &found,
                                       10, 10));
  EXPECT_FALSE(searchPatchCoarseToFine(-1, levels, 2, patches, 8, 9, thresholds, pos, &score,
                                       &found, 10, 10));
  // The start is one pixel off in both axes, so a correct result of 10 comes from the search and
  // not from the centre handed in.
  ASSERT_TRUE(
      searchPatchCoarseToFine(0, levels, 1, patches, 8, 9, thresholds, pos, &score, &found, 11, 9));
  EXPECT_EQ(pos[0], 10.0f);
  EXPECT_EQ(found, 0);
}

TEST(TrackCoarseLevels, StartAndModelLevelsFollowTheProjectedArea) {
  struct Row {
    float r;
    int32_t frameLevels;
    int32_t start;
  };
  // NaN fails every "below" comparison and so falls through to the top level. 0.25 sits on its
  // limit and also gives 3, while the rows with 2 and 1 frame levels show the cap.
  for (const Row& row : {Row{0.25f, 4, 3}, Row{1.0f, 2, 1}, Row{0.01f, 4, 0}, Row{0.03f, 4, 1},
                         Row{0.1f, 4, 2}, Row{std::nanf(""), 4, 3}, Row{0.5f, 1, 0}})
    EXPECT_EQ(selectStartLevel(row.r, row.frameLevels), row.start)
        << row.r << " " << row.frameLevels;

  const float scales[4] = {1.0f, 0.25f, 0.0625f, 0.015625f};
  float ratio[4], levelScale[4];
  int32_t modelLevel[4];
  // The ratio is 0.03 on frame level 0: scales 0.25 and 0.0625 are at least that, 0.015625 is not,
  // so model level 2 and scale 2^(0 - 2). On level 1 the ratio drops to 0.0075 and level 3 fits,
  // with scale 2^(1 - 3).
  ASSERT_TRUE(selectModelLevels(4, scales, ratio, modelLevel, levelScale, 1.0f, 0.03f));
  EXPECT_EQ(modelLevel[0], 2);
  EXPECT_EQ(levelScale[0], 0.25f);
  EXPECT_EQ(modelLevel[1], 3);
  EXPECT_EQ(levelScale[1], 0.25f);
  EXPECT_EQ(modelLevel[2], 3);
  EXPECT_EQ(levelScale[2], 0.5f);
  // A model of one level: its unused scales are 0 and no level above 0 fits.
  const float single[4] = {1.0f, 0.0f, 0.0f, 0.0f};
  // The ratios 0.5, 0.125 and so on all exceed the zero scales, so every frame level uses model
  // level 0 and frame level 3 gets the scale 2^3 = 8.
  ASSERT_TRUE(selectModelLevels(4, single, ratio, modelLevel, levelScale, 2.0f, 1.0f));
  EXPECT_EQ(modelLevel[0], 0);
  EXPECT_EQ(levelScale[3], 8.0f);
}

TEST(TrackCoarseLevels, ModelLevelsSearchOnlyTheLevelsAsked) {
  platform::crtSrand(13);
  for (int trial = 0; trial < 300; ++trial) {
    const int32_t levels = platform::crtRand() % 5;
    // Any scales, not only the decreasing ones a pyramid has.
    float scales[4];
    for (float& v : scales) v = static_cast<float>(platform::crtRand() % 1001) / 1000.0f;
    const float modelArea = static_cast<float>(1 + platform::crtRand() % 10000);
    const float area = static_cast<float>(platform::crtRand() % 20000);
    // Presetting -1 exposes any write beyond the requested count, which may also be 0: that is a
    // valid call that writes nothing.
    float ratio[4] = {-1, -1, -1, -1}, levelScale[4] = {-1, -1, -1, -1};
    int32_t modelLevel[4] = {-1, -1, -1, -1};
    ASSERT_TRUE(selectModelLevels(levels, scales, ratio, modelLevel, levelScale, modelArea, area));
    for (int32_t j = 0; j < 4; ++j) {
      if (j >= levels) {
        EXPECT_EQ(modelLevel[j], -1) << "frame level " << j << " of " << levels << " written";
        continue;
      }
      // Dividing by a power of four changes only the exponent, so the exact comparison holds
      // however the function orders its divisions.
      const float expectedRatio = area / modelArea / static_cast<float>(1 << (2 * j));
      EXPECT_EQ(ratio[j], expectedRatio);
      int32_t best = 0;
      for (int32_t k = 1; k < levels; ++k) {
        // The condition must hold for every scale up to k, not just for k itself. With scales 0.5,
        // 0.1, 0.9 on levels 1 to 3 and a ratio of 0.3, the answer is 1, because level 2 already
        // fails and hides level 3.
        bool all = true;
        for (int32_t m = 1; m <= k; ++m) all = all && scales[m] >= expectedRatio;
        if (all) best = k;
      }
      EXPECT_EQ(modelLevel[j], best) << trial << " level " << j;
      EXPECT_EQ(levelScale[j], std::ldexp(1.0f, j - best));
    }
  }
  const float scales[4] = {1.0f, 1.0f, 1.0f, 1.0f};
  float ratio[4] = {7, 7, 7, 7}, levelScale[4];
  int32_t modelLevel[4];
  for (int32_t levels : {5, -1, INT32_MIN}) {
    EXPECT_FALSE(selectModelLevels(levels, scales, ratio, modelLevel, levelScale, 1.0f, 1.0f)) << levels;
    EXPECT_EQ(ratio[0], 7.0f);
  }
}

TEST(BuildLevelHomographies, EachRowMapsItsFrameLevelToItsModelLevel) {
  const float H[9] = {0.9f, 0.1f, 12.0f, -0.05f, 1.1f, -7.0f, 1e-4f, 2e-4f, 1.0f};
  const float levelScale[4] = {0.25f, 0.5f, 1.0f, 2.0f};  // model levels 2, 2, 2, 2
  RowMatrix rows(4, 9);
  ASSERT_TRUE(buildLevelHomographies(H, 4, levelScale, &rows, 0.5f));
  const double x0 = 200, y0 = 150;
  const double w = H[6] * x0 + H[7] * y0 + H[8];
  // The expected model point is computed once at full resolution and divided by 4 for model level
  // 2. Every row must then send its own frame level's version of (200, 150), such as (25, 18.75)
  // on level 3, to this same point.
  const double mx = (H[0] * x0 + H[1] * y0 + H[2]) / w / 4,
               my = (H[3] * x0 + H[4] * y0 + H[5]) / w / 4;
  for (int j = 0; j < 4; ++j) {
    const float* r = rows.row(j);
    const double x = x0 / (1 << j), y = y0 / (1 << j);
    const double d = r[6] * x + r[7] * y + r[8];
    EXPECT_NEAR((r[0] * x + r[1] * y + r[2]) / d, mx, 1e-3) << j;
    EXPECT_NEAR((r[3] * x + r[4] * y + r[5]) / d, my, 1e-3) << j;
  }
  EXPECT_FALSE(buildLevelHomographies(H, 5, levelScale, &rows, 0.5f));
}

TEST(BuildLevelHomographies, UnscaledRowsMapEachFrameLevelToTheSameModelLevel) {
  const float H[9] = {0.9f, 0.1f, 12.0f, -0.05f, 1.1f, -7.0f, 1e-4f, 2e-4f, 1.0f};
  const float ones[4] = {1.0f, 1.0f, 1.0f, 1.0f};
  RowMatrix unscaled(4, 9), scaled(4, 9);
  ASSERT_TRUE(buildLevelHomographiesUnscaled(H, 4, &unscaled, 0.5f));
  ASSERT_TRUE(buildLevelHomographies(H, 4, ones, &scaled, 0.5f));
  // Multiplying by 1 changes no bits, so the two builders must agree byte for byte over the 4 x 9
  // block.
  EXPECT_EQ(std::memcmp(unscaled.block(), scaled.block(), 36 * sizeof(float)), 0);
  const double x0 = 200, y0 = 150;
  const double w = H[6] * x0 + H[7] * y0 + H[8];
  const double mx = (H[0] * x0 + H[1] * y0 + H[2]) / w, my = (H[3] * x0 + H[4] * y0 + H[5]) / w;
  for (int j = 0; j < 4; ++j) {
    const float* r = unscaled.row(j);
    const double s = 1 << j, x = x0 / s, y = y0 / s;
    const double d = r[6] * x + r[7] * y + r[8];
    EXPECT_NEAR((r[0] * x + r[1] * y + r[2]) / d, mx / s, 1e-3) << j;
    EXPECT_NEAR((r[3] * x + r[4] * y + r[5]) / d, my / s, 1e-3) << j;
  }
  EXPECT_FALSE(buildLevelHomographiesUnscaled(H, 5, &unscaled, 0.5f));
  // Three levels are within the limit of four but need three rows, so here the row count alone
  // causes the refusal.
  RowMatrix tooFew(2, 9);
  EXPECT_FALSE(buildLevelHomographiesUnscaled(H, 3, &tooFew, 0.5f));
}

TEST(WarpPointPatches, IdentityRowsCopyEachModelLevel) {
  ModelPyramid pyramid;
  const auto picture = testing_support::makeTexturedPicture(128, 96, 6);
  ASSERT_TRUE(pyramid.build(picture.data(), 128, 96, 4));
  const float identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  const float ones[4] = {1, 1, 1, 1};
  RowMatrix rows(4, 9);
  ASSERT_TRUE(buildLevelHomographies(identity, 4, ones, &rows, 0.5f));
  PatchGrid grid;
  ASSERT_TRUE(grid.allocate(1, 8, 4));
  // 48 and 40 are multiples of 8, so the centre stays on whole pixels down to (6, 5) on level 3.
  // Identity sampling then lands on pixel centres and bilinear weights return the stored bytes
  // unchanged.
  ASSERT_TRUE(warpPointPatchesSameLevel(pyramid.levels, 4, rows, grid.patches[0], 48.0f, 40.0f));
  for (int j = 0; j < 4; ++j) {
    const Image* level = pyramid.levels[j];
    const int cx = 48 >> j, cy = 40 >> j;
    for (int v = 0; v < 8; ++v)
      for (int u = 0; u < 8; ++u) {
        const int sx = cx - 3 + u, sy = cy - 3 + v;
        // The last row and column of a level have no bilinear sample.
        const bool inside =
            sx >= 0 && sy >= 0 && sx < int(level->width) - 1 && sy < int(level->height) - 1;
        const uint8_t expected = inside ? level->data[sy * level->width + sx] : 128;
        ASSERT_EQ(grid.patches[0][j]->data[8 * v + u], expected) << j << " " << u << "," << v;
      }
  }
  // A model level the pyramid lacks leaves that level's template grey.
  const int32_t tooDeep[4] = {0, 1, 4, 0};
  EXPECT_FALSE(
      warpPointPatches(pyramid.levels, 4, 4, rows, tooDeep, grid.patches[0], 48.0f, 40.0f));
  // The earlier successful call filled this patch with picture content, so finding 128 everywhere
  // shows that the failing call resets the patch and does not leave an old template behind.
  for (int i = 0; i < 64; ++i) ASSERT_EQ(grid.patches[0][2]->data[i], 128);
  EXPECT_FALSE(
      warpPointPatches(pyramid.levels, 4, 5, rows, tooDeep, grid.patches[0], 48.0f, 40.0f));
}

TEST(TrackCoarseLevels, WindowWidensAfterAFailure) {
  EXPECT_EQ(widenSearchWindow(0, 9), 9);
  // (9 - 1) * 0.5 * 1.5 * 2 + 1 = 13. The next check gives the same for 4 misses: the count only
  // switches the widening on and does not scale it.
  EXPECT_EQ(widenSearchWindow(1, 9), 13);
  EXPECT_EQ(widenSearchWindow(4, 9), 13);
}

// A cache of n points laid out in groups, with tracking buffers for them.
struct SelectionRig {
  SelectionRig(std::vector<uint32_t> groups, uint32_t maxPoints) {
    uint32_t n = 0;
    for (uint32_t g : groups) n += g;
    std::vector<int32_t> positions(2 * n);
    for (uint32_t i = 0; i < n; ++i) {
      // Point i sits at (i, 2i), so a model point read back from the selection reveals which index
      // it came from.
      positions[2 * i] = static_cast<int32_t>(i);
      positions[2 * i + 1] = static_cast<int32_t>(2 * i);
    }
    ModelPyramid pyramid;
    std::vector<uint8_t> image(64 * 64, 100);
    ok = pyramid.build(image.data(), 64, 64, 1) &&
         setupTrackingPoints(&pyramid, positions.data(), n, static_cast<int32_t>(groups.size()),
                             groups.data(), &cache, 1) &&
         allocateTrackingPatches(n, maxPoints, &tp) && flags.resize(n);
    if (ok) flags.clear();
  }
  // Points inside a 100 x 100 frame at (10 + i, 10) or outside at (-5, 10).
  void place(const std::vector<bool>& inside) {
    for (uint32_t i = 0; i < inside.size(); ++i) {
      tp.projectedPoints.at(i, 0) = inside[i] ? 10.0f + i : -5.0f;
      tp.projectedPoints.at(i, 1) = 10.0f;
    }
  }
  std::vector<uint32_t> selected() const {
    return std::vector<uint32_t>(tp.selected, tp.selected + tp.selectedCount);
  }
  bool ok = false;
  FrameCache cache;
  TrackPatches tp;
  GrowableArray<uint8_t> flags;
};

TEST(SelectTrackingPoints, NothingVisibleSelectsNothing) {
  SelectionRig rig({5, 5}, 4);
  ASSERT_TRUE(rig.ok);
  rig.place(std::vector<bool>(10, false));
  int32_t group = -1;
  // An empty selection is still a success. No group reaches 4 visible points, so the last one, 1,
  // is reported.
  ASSERT_TRUE(selectTrackingPoints(100, 100, &rig.cache, rig.flags, 4, &rig.tp, &group));
  EXPECT_EQ(rig.tp.selectedCount, 0);
  EXPECT_EQ(group, 1);
}

TEST(SelectTrackingPoints, FirstGroupWithMaxPointsVisibleIsUsed) {
  // Group 0: 4 points, 3 visible; group 1: exactly 4 visible of 5; group 2 all 6.
  SelectionRig rig({4, 5, 6}, 4);
  ASSERT_TRUE(rig.ok);
  rig.place(
      {true, true, false, true, true, false, true, true, true, true, true, true, true, true, true});
  int32_t group = -1;
  platform::crtSrand(1);
  ASSERT_TRUE(selectTrackingPoints(100, 100, &rig.cache, rig.flags, 4, &rig.tp, &group));
  EXPECT_EQ(group, 1);
  // Group 1 holds points 4 to 8 with 5 hidden. Exactly maxPoints are visible, so all are taken
  // whatever the shuffle does, and they come out in index order. Group 2 has more visible points
  // but is not reached.
  EXPECT_EQ(rig.selected(), (std::vector<uint32_t>{4, 6, 7, 8}));
  EXPECT_EQ(rig.tp.selectedModelPoints.at(1, 0), 6.0f);
  EXPECT_EQ(rig.tp.selectedModelPoints.at(1, 1), 12.0f);
}

TEST(SelectTrackingPoints, PreviousInliersComeFirst) {
  SelectionRig rig({10}, 3);
  ASSERT_TRUE(rig.ok);
  rig.place(std::vector<bool>(10, true));
  rig.flags[8] = 1;
  rig.flags[2] = 1;
  // Two inliers fill two of the three slots and the last goes to a random point. Trying many seeds
  // shows that no draw can push an inlier out.
  for (uint32_t seed = 1; seed < 40; ++seed) {
    platform::crtSrand(seed);
    int32_t group = -1;
    ASSERT_TRUE(selectTrackingPoints(100, 100, &rig.cache, rig.flags, 3, &rig.tp, &group));
    const auto s = rig.selected();
    ASSERT_EQ(s.size(), 3u);
    EXPECT_TRUE(std::count(s.begin(), s.end(), 2u) && std::count(s.begin(), s.end(), 8u)) << seed;
  }
}

// The shuffle written out independently: swap i with a uniform j in 0..i,
// drawn by rejecting the incomplete top bucket of one 30-bit draw.
std::vector<uint32_t> expectedShuffle(std::vector<uint32_t> v, uint32_t seed) {
  platform::crtSrand(seed);
  for (uint32_t i = 1; i < v.size(); ++i) {
    // limit is the largest multiple of span within the 2^30 possible draws; dropping draws from
    // there on makes r % span uniform. For span 3, 2^30 leaves remainder 1, so one value is
    // rejected. The loop starts at 1 because a lone element needs no draw, and an extra draw would
    // shift all later ones.
    const uint32_t span = i + 1, limit = (1u << 30) - (1u << 30) % span;
    uint32_t r;
    do r = static_cast<uint32_t>(platform::crtRand());
    while (r >= limit);
    std::swap(v[i], v[r % span]);
  }
  return v;
}

TEST(SelectTrackingPoints, ShuffleTakesAUniformPermutationOfTheRest) {
  SelectionRig rig({12}, 5);
  ASSERT_TRUE(rig.ok);
  std::vector<bool> inside(12, true);
  inside[3] = false;
  rig.place(inside);
  rig.flags[0] = 1;
  for (uint32_t seed : {1u, 2u, 77u}) {
    // The other visible points in index order: 0 is the flagged inlier and 3 is hidden. The order
    // matters, since the same draws applied to another start order give another permutation.
    std::vector<uint32_t> rest = {1, 2, 4, 5, 6, 7, 8, 9, 10, 11};
    const auto shuffled = expectedShuffle(rest, seed);
    std::vector<uint32_t> expected = {0, shuffled[0], shuffled[1], shuffled[2], shuffled[3]};
    std::sort(expected.begin(), expected.end());
    // Seeding again is required, because expectedShuffle has already consumed draws from the same
    // generator.
    platform::crtSrand(seed);
    int32_t group = -1;
    ASSERT_TRUE(selectTrackingPoints(100, 100, &rig.cache, rig.flags, 5, &rig.tp, &group));
    EXPECT_EQ(rig.selected(), expected) << seed;
  }
}

TEST(SelectTrackingPoints, NeverSelectsMoreThanTwentyFive) {
  SelectionRig rig({40}, 40);
  ASSERT_TRUE(rig.ok);
  for (uint32_t i = 0; i < 40; ++i) {
    rig.tp.projectedPoints.at(i, 0) = 10.0f + i;
    rig.tp.projectedPoints.at(i, 1) = 10.0f;
  }
  int32_t group = -1;
  // All 40 points are visible and 40 are asked for, so only the fixed cap can bring the count to
  // 25. No seed is needed, as the count does not depend on which points are drawn.
  ASSERT_TRUE(selectTrackingPoints(100, 100, &rig.cache, rig.flags, 40, &rig.tp, &group));
  EXPECT_EQ(rig.tp.selectedCount, 25);
}

struct MotionRig {
  MotionRig() {
    K = testing_support::makeIntrinsics(800.0f, 320.0f, 240.0f);
    ok = X.resize(3, 3) && projected.resize(3, 2) && offsets.resize(3, 2) &&
         allocateTrackingPatches(3, 25, &tp);
    const float pts[3][3] = {{0.1f, 0.2f, 0.0f}, {-0.3f, 0.1f, 0.0f}, {0.0f, -0.2f, 0.0f}};
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) X.at(i, j) = pts[i][j];
    // Every current projection is (100, 100), so an expected offset is simply the predicted pixel
    // minus 100.
    for (int i = 0; i < 3; ++i) projected.at(i, 0) = projected.at(i, 1) = 100.0f;
  }
  // The pixel of target point i seen from C with R(q) = rotation by pi about x.
  void project(const float C[3], int i, double out[2]) const {
    // Half a turn about x keeps x and flips y and z, so a camera at z = 2 sees the plane z = 0 at
    // depth +2. Point 0 seen from (0, 0, 2) has camera coordinates (0.1, -0.2, 2) and lands on
    // pixel (360, 160).
    const double d[3] = {X.at(i, 0) - C[0], X.at(i, 1) - C[1], X.at(i, 2) - C[2]};
    const double cam[3] = {d[0], -d[1], -d[2]};
    out[0] = 800.0 * cam[0] / cam[2] + 320.0;
    out[1] = 800.0 * cam[1] / cam[2] + 240.0;
  }
  bool ok = false;
  CameraIntrinsics K;
  RowMatrix X, projected, offsets;
  TrackPatches tp;
  MotionHistory history;
};

TEST(PredictPointMotion, FirstFrameIsStillThenConstantVelocity) {
  MotionRig rig;
  ASSERT_TRUE(rig.ok);
  const SmallFloatVector q(0.0f, 1.0f, 0.0f, 0.0f);
  const float C1[3] = {0.0f, 0.0f, 2.0f}, C2[3] = {0.05f, 0.0f, 2.0f};
  // There is no earlier pose to take a velocity from, so this call only records C1 and leaves the
  // offsets at zero. The second call depends on it: both must share the same history, in this
  // order.
  ASSERT_TRUE(predictPointMotion(&rig.K, C1, &q, rig.X, rig.projected, &rig.offsets, &rig.history,
                                 1.0f, &rig.tp));
  EXPECT_EQ(rig.history.frames, 1u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(rig.offsets.at(i, 0), 0.0f);
  ASSERT_TRUE(predictPointMotion(&rig.K, C2, &q, rig.X, rig.projected, &rig.offsets, &rig.history,
                                 1.0f, &rig.tp));
  const float guess[3] = {0.1f, 0.0f, 2.0f};  // 2 C2 - C1
  for (int i = 0; i < 3; ++i) {
    double px[2];
    rig.project(guess, i, px);
    EXPECT_NEAR(rig.offsets.at(i, 0), px[0] - 100.0, 1e-3) << i;
    EXPECT_NEAR(rig.offsets.at(i, 1), px[1] - 100.0, 1e-3) << i;
  }
  // The step from C1 to C2 is 0.05 in x, so one more step from C2 ends at 0.1, the position the
  // offsets above were computed from.
  EXPECT_NEAR(rig.history.extrapolatedPosition[0], 0.1f, 1e-6);
  EXPECT_NEAR(rig.history.predictedPosition[0], 0.05f, 1e-6);
}

TEST(PredictPointMotion, PointsBehindTheExtrapolatedCameraGetNoOffset) {
  MotionRig rig;
  ASSERT_TRUE(rig.ok);
  // The camera 0.15 in front of the plane moving towards it: the
  // extrapolated centre has passed the plane, so every point is behind it.
  const SmallFloatVector q(0.0f, 1.0f, 0.0f, 0.0f);
  const float C1[3] = {0.0f, 0.0f, 0.3f}, C2[3] = {0.0f, 0.0f, 0.1f};
  // NaN would spread through any subtraction that still used the stored projection of an unseen
  // point, and the comparisons with 0 below would then fail.
  for (int i = 0; i < 3; ++i) rig.tp.motionProjection.at(i, 0) = std::nanf("");
  ASSERT_TRUE(predictPointMotion(&rig.K, C1, &q, rig.X, rig.projected, &rig.offsets, &rig.history,
                                 1.0f, &rig.tp));
  // The extrapolated height is 2 * 0.1 - 0.3 = -0.1. From there the points at z = 0 have depth
  // -0.1 in camera coordinates, so none of them is visible.
  ASSERT_TRUE(predictPointMotion(&rig.K, C2, &q, rig.X, rig.projected, &rig.offsets, &rig.history,
                                 1.0f, &rig.tp));
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(rig.offsets.at(i, 0), 0.0f) << i;
    EXPECT_EQ(rig.offsets.at(i, 1), 0.0f) << i;
  }
}

}  // namespace
}  // namespace vizar
