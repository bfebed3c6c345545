/*
 * Runs the descriptor extractor on synthetic pictures and compares the results with known values
 * or with a slow, plain recomputation. TestPyramid turns a pixel function into level 1 of a
 * pyramid, keypointAt makes a record on that level, and extractAt runs the full pass for one
 * keypoint. Some tests go through extract; others call computeGradients, place a record in
 * oriented themselves and then call computeDescriptors, which lets them choose angles and
 * positions freely. referenceDescriptor reads the extractor's own gradient planes, so it must run
 * while those planes still hold the picture under test. Further tests watch memory through guard
 * pages, forced allocation failures and allocation counts.
 */
#include "vizar/features/descriptor_extractor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <vector>

#include "platform/cpu_features.h"
#include "platform/crt_math.h"
#include "platform/crt_random.h"
#include "testing/counting_allocator.h"
#include "testing/guard_page_allocator.h"
#include "testing/synthetic_image.h"
#include "vizar/features/keypoint_detector.h"
#include "vizar/features/counted_objects.h"

namespace vizar {
namespace {

// A two-level pyramid whose level 1 is the given picture (level 0 unused).
class TestPyramid {
 public:
  TestPyramid(int width, int height, const std::function<uint8_t(int, int)>& pixel)
      : levels_(newCountedArrayOf<PlanarImage>(2, 0u, 0u, 1u)), width_(width), height_(height) {
    // One channel and no row padding: the fill below and the lambdas in the tests both address a
    // pixel as y * width + x.
    levels_[1].resize(uint32_t(width), uint32_t(height), 1);
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) levels_[1].data[y * width + x] = pixel(x, y);
  }
  ~TestPyramid() { deleteCountedArray(levels_); }
  TestPyramid(const TestPyramid&) = delete;
  TestPyramid& operator=(const TestPyramid&) = delete;

  const PlanarImage* levels() const { return levels_; }
  int width() const { return width_; }
  int height() const { return height_; }

 private:
  PlanarImage* levels_;
  int width_, height_;
};

// Level and picture coordinates are the same here, although level is 1, because the tests pass the
// level's own size as the picture size. The scale is the inverse of sigma, so 1.2 gives about
// 0.833.
KeypointRecord keypointAt(int x, int y, float sigma = 1.0f) {
  KeypointRecord k;
  k.levelX = x;
  k.levelY = y;
  k.x = float(x);
  k.y = float(y);
  k.level = 1;
  k.scale = 1.0f / sigma;
  k.levelSigma = sigma;
  k.score = 10.0f;
  return k;
}

// The final 0 selects the L2 form of the descriptor (normalise, clamp, normalise). The check is
// not fatal, so a failed extract is reported and the count is still returned to the caller.
int extractAt(DescriptorExtractor& e, const TestPyramid& p, const KeypointRecord& k) {
  EXPECT_TRUE(e.extract(&k, 1, p.levels(), 2, p.width(), p.height(), 0));
  return e.featureCount;
}

TEST(DescriptorExtractor, FlatPatchGivesNoFeature) {
  DescriptorExtractor e(16);
  TestPyramid flat(40, 40, [](int, int) { return uint8_t(90); });
  EXPECT_EQ(extractAt(e, flat, keypointAt(20, 20)), 0);
}

// The slopes keep the pixels inside 8 bits over the 48 columns or rows: 200 - 3 * 47 is 59 and 20
// + 3 * 47 is 161. A value that wrapped would add a false edge with the opposite direction.
TEST(DescriptorExtractor, RampsGiveOneFeatureWithTheirDirection) {
  struct Row {
    const char* name;
    std::function<uint8_t(int, int)> pixel;
    float orientation;
  };
  // Angles are measured with y pointing up, while rows count downwards: brightness that grows
  // towards row 0 gives +pi/2.
  const Row rows[] = {
      // Falling to the right: every angle is pi, bin 36 wraps to 0, whose
      // neighbours are equal, so the orientation is exactly -pi.
      {"falling to the right", [](int x, int) { return uint8_t(200 - 3 * x); }, -3.14159274f},
      {"rising to the right", [](int x, int) { return uint8_t(20 + 3 * x); }, 8.742278e-08f},
      {"rising upwards", [](int, int y) { return uint8_t(200 - 3 * y); }, 1.5707964f},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    DescriptorExtractor e(16);
    TestPyramid ramp(48, 48, row.pixel);
    ASSERT_EQ(extractAt(e, ramp, keypointAt(24, 24)), 1);
    EXPECT_NEAR(e.features[0].keypoint.m_ori, row.orientation, 1e-6f);
    // Same formula as R in referenceDescriptor: 3 * 1.4142135 * 5 / 2 + 0.5 is about 11.1,
    // truncated to 11.
    EXPECT_EQ(e.features[0].windowRadius, 11.0f);  // levelSigma 1
    EXPECT_EQ(e.features[0].dim, 128);
    float sq = 0;
    for (int i = 0; i < 128; ++i) {
      ASSERT_FALSE(std::isnan(e.features[0].descriptor[i]));
      sq += e.features[0].descriptor[i] * e.features[0].descriptor[i];
    }
    EXPECT_NEAR(sq, 1.0f, 1e-4f);
  }
}

TEST(DescriptorExtractor, NinetyDegreeRotationGivesMatchingDescriptors) {
  // An odd side puts the centre on a pixel: 81 - 1 - 40 is 40, so the turn maps (40, 40) to itself
  // and both pictures can use the same keypoint.
  const int n = 81, c = 40;
  testing_support::Pixels tex = testing_support::makeTexturedPicture(n, n, 21);
  auto original = [&](int x, int y) { return tex[size_t(y * n + x)]; };
  // Pixel (x, y) of the rotated picture shows the original's (n-1-y, x):
  // a quarter turn about the centre pixel.
  auto rotated = [&](int x, int y) { return tex[size_t(x * n + (n - 1 - y))]; };
  TestPyramid a(n, n, original), b(n, n, rotated);
  for (float sigma : {1.0f, 1.2f}) {
    DescriptorExtractor ea(16), eb(16);
    const int na = extractAt(ea, a, keypointAt(c, c, sigma));
    const int nb = extractAt(eb, b, keypointAt(c, c, sigma));
    ASSERT_GT(na, 0);
    ASSERT_GT(nb, 0);
    // One keypoint may yield several orientations, and their order can differ between the two
    // pictures. The closest pair is therefore taken instead of pairing by index.
    float best = 1e9f;
    for (int i = 0; i < na; ++i) {
      for (int j = 0; j < nb; ++j) {
        float msd = 0;
        for (int k = 0; k < 128; ++k) {
          const float d = ea.features[i].descriptor[k] - eb.features[j].descriptor[k];
          msd += d * d;
        }
        best = std::fmin(best, msd / 128);
      }
    }
    // A mean of 0.003 over 128 entries is a squared distance of 0.384. For two vectors of length 1
    // that means a dot product above about 0.81.
    EXPECT_LT(best, 0.003f) << sigma;
  }
}

// The descriptor by its definition, sample by sample with every range test,
// from the extractor's own gradient planes, then L2-normalised, clamped and
// normalised again.
std::vector<float> referenceDescriptor(const DescriptorExtractor& e, int x, int y, int level,
                                       float theta, float size) {
  // The second argument picks the function: 1 gives the cosine, 0 the sine. Results are compared
  // as bytes, so replacing these calls by std::cos and std::sin could change the last bit.
  const float cosT = platform::crtSinCosf(theta, 1), sinT = platform::crtSinCosf(theta, 0);
  // One cell of the 4 x 4 grid is hw pixels wide. R covers half the diagonal of five cells,
  // because samples up to one cell beyond the grid centres still share weight with the outer
  // cells.
  const float hw = 3.0f * size;
  const int R = int(((hw * 1.4142135f) * 5.0f) * 0.5f + 0.5f);
  // Dividing by hw here makes the rotated offsets below come out in cells instead of pixels.
  const float c = cosT / hw, s = sinT / hw;
  const FloatPlaneImage& angles = e.gradientAngles[level];
  const FloatPlaneImage& mags = e.gradientMagnitudes[level];
  const int w = int(angles.width), h = int(angles.height);
  std::vector<float> raw(128, 0.0f);
  for (int dy = -R; dy <= R; ++dy) {
    for (int dx = -R; dx <= R; ++dx) {
      // Samples are taken from 2 to w - 3 and from 2 to h - 3. A 5 x 5 plane thus has a single
      // usable sample, at (2, 2).
      if (x + dx < 2 || x + dx > w - 3 || y + dy < 2 || y + dy > h - 3) continue;
      const float xr = float(dx) * c - float(dy) * s;
      const float yr = float(dy) * c + float(dx) * s;
      // The shift by 1.5 moves the keypoint to the middle of cells 0 to 3. A sample at -0.5 lies
      // half way between cell -1 and cell 0, so cell 0 gets half its weight and the other half is
      // dropped.
      const float cb = xr + 1.5f, rb = yr + 1.5f;
      if (!(cb > -1.0f && cb < 4.0f && rb > -1.0f && rb < 4.0f)) continue;
      const size_t at = size_t((y + dy) * w + x + dx);
      float d = angles.data[at] - theta;
      // This has to come before the wrapping loops: adding or subtracting a full turn leaves an
      // infinity unchanged, so they would not end, and a NaN could not be converted to a bin
      // number.
      if (!std::isfinite(d)) continue;
      while (d < 0.0f) d += 6.2831855f;
      while (d >= 6.2831855f) d -= 6.2831855f;
      // The factor is 8 / (2 pi), which turns an angle in radians into one of eight direction
      // bins; pi/2 lands on bin 2.
      const float ob = d * 1.2732395f;
      // Gaussian weight with a standard deviation of two cells: at a distance of two cells the
      // factor is exp(-0.5), about 0.61.
      const float m = std::exp((xr * xr + yr * yr) * -0.125f) * mags.data[at];
      const int r0 = int(std::floor(rb)), c0 = int(std::floor(cb)), o0 = int(std::floor(ob));
      const float fr = rb - float(r0), fc = cb - float(c0), fo = ob - float(o0);
      for (int dr = 0; dr < 2; ++dr) {
        const int row = r0 + dr;
        if (row < 0 || row > 3) continue;
        const float a = dr ? fr * m : (1.0f - fr) * m;
        for (int dc = 0; dc < 2; ++dc) {
          const int col = c0 + dc;
          if (col < 0 || col > 3) continue;
          const float b = dc ? fc * a : (1.0f - fc) * a;
          // The index is 4 rows of 32, 4 columns of 8 and 8 directions. Directions wrap with & 7,
          // so bin 7 shares with bin 0, whereas rows and columns outside the grid are skipped. The
          // form b - fo * b is not interchangeable with (1 - fo) * b, since the two can round
          // differently and the comparison is bit for bit.
          raw[size_t(row * 32 + col * 8 + (o0 & 7))] += b - fo * b;
          raw[size_t(row * 32 + col * 8 + ((o0 + 1) & 7))] += fo * b;
        }
      }
    }
  }
  auto normalizeL2 = [&] {
    float sq = 0.0f;
    for (float v : raw) sq += v * v;
    // An all-zero vector is left as it is; dividing by its length would fill it with NaN.
    if (sq == 0.0f) return;
    const float inv = 1.0f / std::sqrt(sq);
    for (float& v : raw) v *= inv;
  };
  normalizeL2();
  // The clamp limits the influence of a few strong gradients. The second normalisation scales up
  // again, so final entries may exceed 0.2.
  for (float& v : raw) v = v > 0.2f ? 0.2f : v;
  normalizeL2();
  return raw;
}

TEST(DescriptorExtractor, DescriptorsEqualTheirDefinitionBitForBit) {
  const int n = 96;
  testing_support::Pixels tex = testing_support::makeTexturedPicture(n, n, 5);
  TestPyramid p(n, n, [&](int x, int y) { return tex[size_t(y * n + x)]; });
  // The last two keypoints have windows cut by the edge. With sigma 0.9 the radius is 10, so the
  // window at (6, 7) starts left of and above the plane; at (90, 50) with radius 12 it ends beyond
  // column 95.
  std::vector<KeypointRecord> kps = {keypointAt(48, 48), keypointAt(30, 60, 1.2f),
                                     keypointAt(6, 7, 0.9f), keypointAt(90, 50, 1.1f)};
  DescriptorExtractor e(64);
  ASSERT_TRUE(e.extract(kps.data(), int32_t(kps.size()), p.levels(), 2, n, n, 0));
  ASSERT_GT(e.featureCount, 3);
  for (int i = 0; i < e.featureCount; ++i) {
    // Feature i belongs to oriented[i], not to the input keypoint i, because a keypoint may
    // produce several oriented records or none.
    const KeypointRecord& r = e.oriented[i];
    const std::vector<float> expected =
        referenceDescriptor(e, r.levelX, r.levelY, r.level, r.orientation, r.levelSigma);
    // Comparing bytes is stricter than ==: it also tells -0 from +0 and does not treat NaN as a
    // mismatch with an identical NaN.
    EXPECT_EQ(std::memcmp(expected.data(), e.features[i].descriptor, 128 * sizeof(float)), 0)
        << "feature " << i;
  }
}

// The same on the detector's own keypoints and pyramid over a seeded table
// of pictures: every level, size and orientation the frame path produces.
TEST(DescriptorExtractor, DetectedFramesEqualTheDefinitionBitForBit) {
  struct Picture {
    int w, h;
    uint32_t seed;
    bool noise;
  } pictures[] = {{320, 240, 1, false}, {321, 203, 7, false}, {256, 256, 3, true}, {640, 480, 11, false}};
  // Both exp paths (SSE and, where the processor has it, AVX2).
  for (const bool avx2 : {false, true}) {
  // The switch lies outside the extractor, so it is set again for each pass and put back to
  // allowed at the end of the test.
  platform::cpuSetAvx2Allowed(avx2);
  for (const Picture& pic : pictures) {
    const testing_support::Pixels pixels = pic.noise ? testing_support::makeNoise(pic.w, pic.h, 1, pic.seed)
                                                     : testing_support::makeTexturedPicture(pic.w, pic.h, pic.seed);
    KeypointDetector detector;
    detector.setGrid(100, 100);
    detector.fastThreshold = 6.0f;
    std::vector<KeypointRecord> kps(4096);
    int32_t n = 0;
    ASSERT_TRUE(detector.detect(pixels.data(), pic.w, pic.h, 1, kps.data(), &n, 4096));
    // Twice the keypoint capacity, to leave room for keypoints that yield more than one
    // orientation.
    DescriptorExtractor e(8192);
    ASSERT_TRUE(e.extract(kps.data(), n, detector.pyramid, detector.levelCount, pic.w, pic.h, 0));
    // Guards against a comparison loop that passes only because it has nothing to compare.
    ASSERT_GT(e.featureCount, 50) << pic.seed;
    for (int i = 0; i < e.featureCount; ++i) {
      const KeypointRecord& r = e.oriented[i];
      const std::vector<float> expected =
          referenceDescriptor(e, r.levelX, r.levelY, r.level, r.orientation, r.levelSigma);
      ASSERT_EQ(std::memcmp(expected.data(), e.features[i].descriptor, 128 * sizeof(float)), 0)
          << "picture " << pic.seed << " feature " << i << " avx2 " << avx2;
    }
  }
  }
  platform::cpuSetAvx2Allowed(true);
}

// Sizes from far below the detector's to the largest taken (the window and its
// tables grow and shrink between keypoints), windows cut by every edge, and
// angles that are not finite (those samples are skipped): each descriptor
// equals the definition bit for bit.
TEST(DescriptorExtractor, UnusualSizesEdgesAndAnglesEqualTheDefinition) {
  const int w = 160, h = 120;
  testing_support::Pixels tex = testing_support::makeTexturedPicture(w, h, 9);
  TestPyramid p(w, h, [&](int x, int y) { return tex[size_t(y * w + x)]; });
  DescriptorExtractor e(256);
  // The planes are computed once and then altered in place. computeDescriptors is called directly
  // below so that it works on the altered angles.
  ASSERT_TRUE(e.computeGradients(p.levels(), 2));
  float* angles = e.gradientAngles[1].data;
  const float poison[] = {std::nanf(""), INFINITY, -INFINITY};
  // Scatters bad values over the plane: i = 0 gives 40 * 160 / 7 = 914, which is row 5, column
  // 114. The final modulo keeps larger i inside the 160 x 120 plane.
  for (int i = 0; i < 60; ++i) angles[(17 * i + 40) * w / 7 % (w * h)] = poison[i % 3];
  // A run of 20 neighbouring bad samples through (80, 60), the position many cases use, so that
  // whole groups of adjacent samples are unusable as well as single ones.
  for (int x = 70; x < 90; ++x) angles[60 * w + x] = poison[x % 3];
  struct Case {
    int x, y;
    float sigma;
  } cases[] = {{80, 60, 1.0f}, {80, 60, 0.3f}, {80, 60, 3.0f}, {80, 60, 7.5f}, {2, 2, 1.3f},
               {157, 117, 1.1f}, {3, 100, 2.2f}, {150, 4, 0.8f}, {80, 60, 0.6f}, {40, 30, 1.7f},
               {80, 60, 64.0f}, {80, 60, 0.9f}};
  for (const bool avx2 : {false, true}) {
  platform::cpuSetAvx2Allowed(avx2);
  for (const Case& c : cases) {
    for (float theta : {-3.1415927f, -2.0f, -0.7f, 0.0f, 0.4f, 1.5707964f, 2.9f, 3.1415925f}) {
      KeypointRecord k = keypointAt(c.x, c.y, c.sigma);
      k.orientation = theta;
      e.oriented[0] = k;
      // Stands in for the orientation pass: one record with a chosen angle. featureCount must be 1
      // after each call, so computeDescriptors has to start its count afresh instead of adding to
      // the last result.
      e.orientedCount = 1;
      ASSERT_TRUE(e.computeDescriptors(0));
      ASSERT_EQ(e.featureCount, 1);
      const std::vector<float> expected = referenceDescriptor(e, c.x, c.y, 1, theta, c.sigma);
      EXPECT_EQ(std::memcmp(expected.data(), e.features[0].descriptor, 128 * sizeof(float)), 0)
          << c.x << "," << c.y << " sigma " << c.sigma << " theta " << theta << " avx2 " << avx2;
    }
  }
  }
  platform::cpuSetAvx2Allowed(true);
}

TEST(DescriptorExtractor, GradientPlanesKeepAZeroBorder) {
  DescriptorExtractor e(4);
  // The sides 23 and 17 are not multiples of 4 or 8, so rows do not divide evenly into vector
  // widths. The pattern jumps between neighbours to give strong gradients inside.
  TestPyramid noise(23, 17, [](int x, int y) { return uint8_t((x * 37 + y * 91) & 0xFF); });
  ASSERT_TRUE(e.computeGradients(noise.levels(), 2));
  const FloatPlaneImage& m = e.gradientMagnitudes[1];
  ASSERT_EQ(m.width, 23u);
  ASSERT_EQ(m.height, 17u);
  for (int x = 0; x < 23; ++x) {
    EXPECT_EQ(m.data[x], 0.0f);
    EXPECT_EQ(m.data[16 * 23 + x], 0.0f);
  }
  for (int y = 0; y < 17; ++y) {
    EXPECT_EQ(m.data[y * 23], 0.0f);
    EXPECT_EQ(m.data[y * 23 + 22], 0.0f);
  }
  // Without an interior value above zero, a plane that was never filled would pass the border
  // checks.
  EXPECT_GT(m.data[5 * 23 + 5], 0.0f);
}

// Each bin becomes half itself plus a quarter of each circular neighbour,
// summed in that order.
TEST(DescriptorExtractor, SmoothingWrapsAroundTheCircle) {
  DescriptorExtractor e(1);
  platform::crtSrand(5);
  for (int round = 0; round < 50; ++round) {
    float before[36];
    for (float& v : before) v = float(platform::crtRand() % 100000) * (round % 2 ? 1e-3f : 3.7f);
    // The copy in before keeps the unsmoothed values. Smoothing works in place, so a bin already
    // overwritten must not feed its neighbour; bin 0, for example, needs the old bins 35 and 1.
    std::memcpy(e.histogram, before, sizeof before);
    e.smoothOrientationHistogram();
    for (int k = 0; k < 36; ++k) {
      // Adding 35 modulo 36 steps back one bin without a negative index. The brackets fix the
      // order of the float sums, which the exact comparison depends on.
      const float expected = (0.5f * before[k] + 0.25f * before[(k + 35) % 36]) + 0.25f * before[(k + 1) % 36];
      ASSERT_EQ(e.histogram[k], expected) << k;
    }
  }
}

TEST(DescriptorExtractor, NormalisationOfZeroStaysZero) {
  DescriptorExtractor e(1);
  std::memset(e.normalizedDescriptor, 0, 128 * sizeof(float));
  e.normalizeL2();
  e.normalizeL1();
  for (int i = 0; i < 128; ++i) EXPECT_EQ(e.normalizedDescriptor[i], 0.0f);
  // Sixteen repeats of 1 to 8, whose squares sum to 3264 and whose plain sum is 576, so neither
  // normalisation starts from a vector that already satisfies it.
  for (int i = 0; i < 128; ++i) e.normalizedDescriptor[i] = float(i % 8 + 1);
  e.normalizeL2();
  float sq = 0;
  for (int i = 0; i < 128; ++i) sq += e.normalizedDescriptor[i] * e.normalizedDescriptor[i];
  EXPECT_NEAR(sq, 1.0f, 1e-5f);
  e.normalizeL1();
  float sum = 0;
  for (int i = 0; i < 128; ++i) sum += e.normalizedDescriptor[i];
  EXPECT_NEAR(sum, 1.0f, 1e-5f);
}

TEST(DescriptorExtractor, CentrePolarAndCapacity) {
  DescriptorExtractor e(2);
  TestPyramid ramp(60, 50, [](int x, int) { return uint8_t(20 + 3 * x); });
  std::vector<KeypointRecord> kps = {keypointAt(20, 25), keypointAt(30, 25), keypointAt(40, 25)};
  // Three keypoints meet room for two features: the call still succeeds and the surplus is
  // dropped. The final 1 selects the L1 form with square roots.
  ASSERT_TRUE(e.extract(kps.data(), 3, ramp.levels(), 2, 60, 50, 1));
  ASSERT_EQ(e.featureCount, 2);  // capacity reached
  // Seen from (20, 25) the centre (30, 25) lies 10 pixels to the right.
  EXPECT_NEAR(e.features[0].keypoint.m_center_ori, 0.0f, 1e-6f);
  // The centre is the middle of the 60 x 50 picture, so the second keypoint lies exactly on it and
  // its offset is 0.
  EXPECT_EQ(e.features[0].keypoint.m_center_offset, 10.0f);
  EXPECT_EQ(e.features[1].keypoint.m_center_offset, 0.0f);
  // L1 with square roots: the squares sum to 1.
  float sum = 0;
  for (int i = 0; i < 128; ++i) sum += e.features[0].descriptor[i] * e.features[0].descriptor[i];
  EXPECT_NEAR(sum, 1.0f, 1e-4f);
}

TEST(DescriptorExtractor, IgnoresKeypointsOfMissingLevelsOrSizes) {
  DescriptorExtractor e(8);
  TestPyramid ramp(40, 40, [](int x, int) { return uint8_t(20 + 3 * x); });
  // Four copies of a usable keypoint, each then spoilt in a single field, so that no other field
  // can be the reason for its rejection.
  std::vector<KeypointRecord> kps(4, keypointAt(20, 20));
  kps[0].level = 5;
  kps[1].level = -1;
  kps[2].levelSigma = std::nanf("");
  kps[3].levelSigma = 1e9f;
  ASSERT_TRUE(e.extract(kps.data(), 4, ramp.levels(), 2, 40, 40, 0));
  EXPECT_EQ(e.featureCount, 0);
  // Reuses the slot with a normal size again, leaving the position as the only unusual value.
  kps[3] = keypointAt(-100000, 20);  // far outside: no samples
  ASSERT_TRUE(e.extract(&kps[3], 1, ramp.levels(), 2, 40, 40, 0));
  EXPECT_EQ(e.featureCount, 0);
}

// Positions at and beyond the ends of 32 bits read nothing outside the
// gradient planes (each ends at a guard page): the orientation pass refuses
// them, and the descriptor pass given one directly clips its window to the
// plane (empty far away).
TEST(DescriptorExtractor, PositionsOutsideTheLevelReadNothing) {
  // Must exist before the extractor and the pyramid so that their blocks come from it. The inner
  // scope destroys both before liveBlocks is read.
  testing_support::GuardPageAllocator guard;
  {
    DescriptorExtractor e(8);
    TestPyramid ramp(40, 40, [](int x, int y) { return uint8_t(20 + 3 * x + (x * y) % 7); });
    // 40 is the first column or row past the plane. The values at and next to the 32-bit limits
    // would overflow if a radius were added to or subtracted from them in 32 bits.
    const int32_t bad[] = {INT32_MIN, INT32_MIN + 1, -1, 40, INT32_MAX - 1, INT32_MAX};
    for (int32_t v : bad) {
      for (int axis = 0; axis < 2; ++axis) {
        const KeypointRecord k = axis == 0 ? keypointAt(v, 20) : keypointAt(20, v);
        ASSERT_TRUE(e.extract(&k, 1, ramp.levels(), 2, 40, 40, 0)) << v;
        EXPECT_EQ(e.featureCount, 0) << v << " axis " << axis;
        // Puts the rejected position straight into the descriptor pass, which must then do its own
        // clipping.
        e.oriented[0] = k;
        e.oriented[0].orientation = 0.5f;
        e.orientedCount = 1;
        ASSERT_TRUE(e.computeDescriptors(0)) << v;
        // At -1 the window of radius 11 reaches column 10, so columns 2 to 10 are sampled and the
        // descriptor need not be zero.
        if (v == -1 || v == 40) continue;  // next to the plane: part of the window lies on it
        for (int i = 0; i < 128; ++i) ASSERT_EQ(e.features[0].descriptor[i], 0.0f) << v << " axis " << axis;
      }
    }
  }
  EXPECT_EQ(guard.liveBlocks(), 0);
}

// Lanes past a row's run read the plane's next pixels; at the last rows
// and columns of small planes that must stay inside the plane (every hooked
// block here ends at a guard page), and the result is still the definition.
TEST(DescriptorExtractor, WindowsAtTheLastPixelsStayInsideThePlanes) {
  testing_support::GuardPageAllocator guard;
  for (const bool avx2 : {false, true}) {
    platform::cpuSetAvx2Allowed(avx2);
    // Side 5 leaves one usable sample and 6 leaves four; 9 and 17 are one more than a multiple of
    // 8.
    for (const int n : {5, 6, 9, 17, 40}) {
      DescriptorExtractor e(8);
      TestPyramid p(n, n, [](int x, int y) { return uint8_t(20 + 7 * x + (x * y * 13) % 29); });
      ASSERT_TRUE(e.computeGradients(p.levels(), 2));
      // n - 3 is the last position that is sampled, while n - 1 puts the keypoint itself outside
      // the sampled area with only part of its window inside.
      const int corners[][2] = {{n - 3, n - 3}, {n - 1, n - 1}, {2, n - 3}, {n - 3, 2}, {n / 2, n - 1}};
      for (const auto& c : corners) {
        for (const float sigma : {0.8f, 1.2f, 5.0f}) {
          for (const float theta : {-2.5f, 0.3f, 1.9f}) {
            KeypointRecord k = keypointAt(c[0], c[1], sigma);
            k.orientation = theta;
            e.oriented[0] = k;
            e.orientedCount = 1;
            ASSERT_TRUE(e.computeDescriptors(0));
            const std::vector<float> expected = referenceDescriptor(e, c[0], c[1], 1, theta, sigma);
            EXPECT_EQ(std::memcmp(expected.data(), e.features[0].descriptor, 128 * sizeof(float)), 0)
                << n << " at " << c[0] << "," << c[1] << " sigma " << sigma << " avx2 " << avx2;
          }
        }
      }
    }
  }
  platform::cpuSetAvx2Allowed(true);
  EXPECT_EQ(guard.liveBlocks(), 0);
}

TEST(DescriptorExtractor, SurvivesEveryAllocationFailure) {
  TestPyramid ramp(40, 40, [](int x, int y) { return uint8_t(20 + 3 * x + y); });
  KeypointRecord k = keypointAt(20, 20);
  // The ramp is built outside the callback so that its own allocations are not made to fail. The
  // extractor is built inside, so each run starts without buffers and passes through the same
  // allocations.
  testing_support::runWithEachAllocationFailing([&](testing_support::CountingAllocator&) {
    DescriptorExtractor e(4);
    const bool ok = e.extract(&k, 1, ramp.levels(), 2, 40, 40, 0);
    if (ok) {
      // A call that reports success must have produced the feature, so a failed allocation cannot
      // be passed off as an empty result.
      EXPECT_EQ(e.featureCount, 1);
    } else {
      EXPECT_EQ(e.featureCount, 0);
    }
  });
}

TEST(DescriptorExtractor, SecondFrameAllocatesNothing) {
  TestPyramid ramp(40, 40, [](int x, int y) { return uint8_t(20 + 3 * x + y); });
  KeypointRecord k = keypointAt(20, 20);
  DescriptorExtractor e(4);
  ASSERT_TRUE(e.extract(&k, 1, ramp.levels(), 2, 40, 40, 0));
  // Created after the first frame, so only the second call is counted. Picture size and keypoint
  // are the same, and the buffers from the first frame must suffice.
  testing_support::CountingAllocator counter;
  ASSERT_TRUE(e.extract(&k, 1, ramp.levels(), 2, 40, 40, 0));
  EXPECT_EQ(counter.allocations(), 0);
}

}  // namespace
}  // namespace vizar
