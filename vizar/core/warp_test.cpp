/*
 * Checks the warps against hand-worked pixels and against a scalar reference that repeats the
 * float arithmetic in the same order, which allows byte-for-byte comparison. Tests that loop over
 * random trials reseed the shared generator first, so a reported trial number can be reproduced by
 * running from the start. Guard buffers hold the images in the tests most likely to stray past an
 * end. Changing the order of evaluation in the warp code means changing the reference alike.
 */
#include "vizar/core/warp.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "platform/crt_random.h"
#include "testing/guard_buffer.h"

namespace vizar {
namespace {

using testing_support::GuardBuffer;

constexpr float kIdentity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};

// The per-pixel definition, one destination pixel at a time.
void referenceWarpRect(const uint8_t* src, int sw, int sh, const float* H, uint8_t* dst, int dw, int dh,
                       int x0, int y0, int x1, int y1, bool clear) {
  if (clear) std::memset(dst, 128, static_cast<size_t>(dw) * dh);
  const float* h = H;
  // The terms stand in the same order as in invertHomography. Regrouping them would alter the
  // rounding and could change output bytes.
  const float det = h[0] * h[4] * h[8] + h[3] * h[7] * h[2] + h[6] * h[1] * h[5] - h[5] * h[0] * h[7] -
                    h[4] * h[2] * h[6] - h[8] * h[3] * h[1];
  if (det == 0.0f) return;
  const float adj[9] = {h[4] * h[8] - h[5] * h[7], h[2] * h[7] - h[1] * h[8], h[1] * h[5] - h[2] * h[4],
                        h[5] * h[6] - h[3] * h[8], h[0] * h[8] - h[2] * h[6], h[2] * h[3] - h[0] * h[5],
                        h[3] * h[7] - h[4] * h[6], h[1] * h[6] - h[0] * h[7], h[0] * h[4] - h[1] * h[3]};
  float inv[9];
  for (int i = 0; i < 9; ++i) inv[i] = adj[i] / det;
  // Clipping happens in the loop limits: y0 = -5 starts at row 0, and an end beyond the
  // destination stops at dh.
  for (int y = std::max(y0, 0); y < std::min(y1, dh); ++y) {
    for (int x = std::max(x0, 0); x < std::min(x1, dw); ++x) {
      const float fx = static_cast<float>(x), fy = static_cast<float>(y);
      const float w = inv[6] * fx + inv[7] * fy + inv[8];
      if (w == 0.0f) continue;
      const float sx = (inv[0] * fx + inv[1] * fy + inv[2]) / w;
      const float sy = (inv[3] * fx + inv[4] * fy + inv[5]) / w;
      // The range test comes before the integer conversions, so NaN, infinities and huge positions
      // do not reach them.
      if (!(sx >= 0.0f && sy >= 0.0f && sx < static_cast<float>(sw - 1) && sy < static_cast<float>(sh - 1)))
        continue;
      const int ix = static_cast<int>(sx), iy = static_cast<int>(sy);
      const float ax = sx - static_cast<float>(ix), ay = sy - static_cast<float>(iy);
      const uint8_t* p = src + iy * sw + ix;
      const float value = (1 - ax) * (1 - ay) * p[0] + ax * (1 - ay) * p[1] + (1 - ax) * ay * p[sw] +
                          ax * ay * p[sw + 1];
      // The value is truncated, not rounded: 127.5 is stored as 127.
      dst[y * dw + x] = static_cast<uint8_t>(static_cast<int>(value));
    }
  }
}

void fillRandom(uint8_t* p, size_t n) {
  // Shifting by 22 and narrowing keeps bits 22 to 29 of the draw as the byte.
  for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(platform::crtRand() >> 22);
}

float randomIn(float lo, float hi) {
  return lo + (hi - lo) * static_cast<float>(platform::crtRand()) * 0x1p-30f;
}

// Near-identity homographies with a random shift, scale, shear and
// perspective, so that parts of the destination fall outside the source.
void randomHomography(float* H) {
  H[0] = randomIn(0.7f, 1.3f);
  H[1] = randomIn(-0.3f, 0.3f);
  H[2] = randomIn(-10.0f, 10.0f);
  H[3] = randomIn(-0.3f, 0.3f);
  H[4] = randomIn(0.7f, 1.3f);
  H[5] = randomIn(-10.0f, 10.0f);
  // For source corners up to (40, 30) these two terms move the denominator by at most 0.004 * 70 =
  // 0.28, so with H[8] = 1 it stays positive there.
  H[6] = randomIn(-0.004f, 0.004f);
  H[7] = randomIn(-0.004f, 0.004f);
  H[8] = 1.0f;
}

TEST(WarpPatchHomography, IdentityCopiesAndEdgesGiveOutsideValue) {
  std::vector<uint8_t> src(20 * 20);
  // Horizontal neighbours differ by 7 and vertical ones by 140 modulo 256, so a sample taken one
  // pixel off gives a wrong value.
  for (int i = 0; i < 400; ++i) src[i] = static_cast<uint8_t>(i * 7 + 3);
  uint8_t patch[9];
  // Centre 10 with width 3 covers columns and rows 9..11, hence the 9 in the expected index.
  warpPatchHomography(src.data(), 20, 20, kIdentity, patch, 3, 3, 0, 0, 10.0f, 10.0f);
  for (int v = 0; v < 3; ++v)
    for (int u = 0; u < 3; ++u) EXPECT_EQ(patch[v * 3 + u], src[(9 + v) * 20 + 9 + u]) << u << "," << v;

  // Centre 18: the patch covers columns 17..19, and column 19 has no right neighbour.
  warpPatchHomography(src.data(), 20, 20, kIdentity, patch, 3, 3, 0, 0, 18.0f, 10.0f);
  EXPECT_EQ(patch[0], src[9 * 20 + 17]);
  EXPECT_EQ(patch[1], src[9 * 20 + 18]);
  EXPECT_EQ(patch[2], 128);

  // An even width spans -(w-1)/2 .. +w/2 around the centre.
  uint8_t wide[8];
  warpPatchHomography(src.data(), 20, 20, kIdentity, wide, 8, 1, 0, 0, 8.0f, 5.0f);
  // Centre 8 with left = 3 and right = 4 covers columns 5..12.
  for (int u = 0; u < 8; ++u) EXPECT_EQ(wide[u], src[5 * 20 + 5 + u]) << u;

  // The offset moves the source pixel, not the homography's input.
  warpPatchHomography(src.data(), 20, 20, kIdentity, patch, 3, 3, 2, 1, 10.0f, 10.0f);
  // patch[4] is the centre, u = v = 0, so it reads column 10 + 2 and row 10 + 1.
  EXPECT_EQ(patch[4], src[11 * 20 + 12]);

  // Half a pixel left of a 255/0 edge: no extrapolated (wrapped) value.
  const uint8_t edge[4] = {255, 0, 255, 0};
  uint8_t one = 0;
  // Truncating -0.5 to column 0 would leave the fraction -0.5 and the value 1.5 * 255 = 382.5,
  // which wraps to 126 as a byte. Rounding down gives column -1, which has no sample.
  warpPatchHomography(edge, 2, 2, kIdentity, &one, 1, 1, 0, 0, -0.5f, 0.0f);
  EXPECT_EQ(one, 128);
  warpPatchHomography(edge, 2, 2, kIdentity, &one, 1, 1, 0, 0, 0.0f, -0.5f);
  EXPECT_EQ(one, 128);
  warpPatchHomography(edge, 2, 2, kIdentity, &one, 1, 1, 0, 0, 0.5f, 0.0f);
  // Half way between 255 and 0 is 127.5, truncated to 127.
  EXPECT_EQ(one, 127);
  // With an offset, x = -0.5 lies half way between offset - 1 and offset.
  const uint8_t ramp[8] = {0, 100, 200, 250, 0, 100, 200, 250};
  warpPatchHomography(ramp, 4, 2, kIdentity, &one, 1, 1, 2, 0, -0.5f, 0.0f);
  // Column 2 - 1 = 1 with fraction 0.5 gives (100 + 200) / 2.
  EXPECT_EQ(one, 150);
  // The floor of -2.5 is -3, so the column is 2 - 3 = -1 and lies outside.
  warpPatchHomography(ramp, 4, 2, kIdentity, &one, 1, 1, 2, 0, -2.5f, 0.0f);
  EXPECT_EQ(one, 128);
}

TEST(WarpPerspective, IdentityCopiesAllButLastRowAndColumn) {
  // A width of 13 sends twelve columns of each row through the vector loop and one through the
  // scalar loop.
  const int w = 13, h = 9;
  std::vector<uint8_t> src(w * h), dst(w * h, 0);
  fillRandom(src.data(), src.size());
  warpPerspective(src.data(), w, h, kIdentity, dst.data(), w, h, 1);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      EXPECT_EQ(dst[y * w + x], (x == w - 1 || y == h - 1) ? 128 : src[y * w + x]) << x << "," << y;

  // An all-zero matrix has determinant 0, so after the optional clear nothing is rendered.
  const float zero[9] = {};
  std::vector<uint8_t> cleared(w * h, 7);
  warpPerspective(src.data(), w, h, zero, cleared.data(), w, h, 1);
  for (uint8_t v : cleared) EXPECT_EQ(v, 128);
  std::vector<uint8_t> kept(w * h, 7);
  warpPerspective(src.data(), w, h, zero, kept.data(), w, h, 0);
  // Here the corners map to 0 / 0, so the bounded warp returns on its NaN test before it reaches
  // the inversion.
  warpPerspectiveBounded(src.data(), w, h, zero, kept.data(), w, h, 0);
  for (uint8_t v : kept) EXPECT_EQ(v, 7);
}

TEST(WarpPerspective, VectorRowsMatchPerPixelDefinition) {
  platform::crtSrand(17);
  for (int trial = 0; trial < 60; ++trial) {
    // Source sides start at 2, the smallest size that has a bilinear sample. Destination widths
    // run from 1 to 45, which covers rows shorter than one vector and all leftover counts from 0
    // to 3.
    const int sw = 2 + static_cast<int>(platform::crtRand() % 40);
    const int sh = 2 + static_cast<int>(platform::crtRand() % 30);
    const int dw = 1 + static_cast<int>(platform::crtRand() % 45);
    const int dh = 1 + static_cast<int>(platform::crtRand() % 30);
    GuardBuffer src(static_cast<size_t>(sw) * sh), dst(static_cast<size_t>(dw) * dh);
    fillRandom(src.data(), src.size());
    std::vector<uint8_t> expected(static_cast<size_t>(dw) * dh);
    fillRandom(expected.data(), expected.size());
    // Both destinations start with the same random bytes, so on the odd trials, which do not
    // clear, a write to a pixel without a sample would show.
    std::memcpy(dst.data(), expected.data(), expected.size());
    float H[9];
    randomHomography(H);
    const bool clear = trial % 2 == 0;
    referenceWarpRect(src.data(), sw, sh, H, expected.data(), dw, dh, 0, 0, dw, dh, clear);
    warpPerspective(src.data(), sw, sh, H, dst.data(), dw, dh, clear);
    ASSERT_EQ(std::memcmp(dst.data(), expected.data(), expected.size()), 0) << "trial " << trial;

    // Starts lie in -5..44 for x and ends in 0..49, so some rectangles begin before the
    // destination, end beyond it or are empty.
    const int x0 = static_cast<int>(platform::crtRand() % 50) - 5, x1 = static_cast<int>(platform::crtRand() % 50);
    const int y0 = static_cast<int>(platform::crtRand() % 35) - 5, y1 = static_cast<int>(platform::crtRand() % 35);
    // The rectangle is rendered over the result of the first warp. The two buffers are equal at
    // this point because the assertion above ends the test on a mismatch.
    referenceWarpRect(src.data(), sw, sh, H, expected.data(), dw, dh, x0, y0, x1, y1, false);
    warpPerspectiveRect(src.data(), sw, sh, H, dst.data(), dw, dh, x0, y0, x1, y1, 0);
    ASSERT_EQ(std::memcmp(dst.data(), expected.data(), expected.size()), 0) << "rect trial " << trial;
  }
}

TEST(WarpPerspective, BoundedRendersTheRoundedCornerBox) {
  platform::crtSrand(23);
  const int sw = 30, sh = 20, dw = 64, dh = 48;
  std::vector<uint8_t> src(sw * sh), expected(dw * dh), bounded(dw * dh), full(dw * dh);
  fillRandom(src.data(), src.size());
  for (int trial = 0; trial < 20; ++trial) {
    float H[9];
    randomHomography(H);
    // The extra shift brings H[2] to 5..25 and H[5] to 0..20, which places the mapped box mostly
    // inside the 64 x 48 destination.
    H[2] += 15.0f;
    H[5] += 10.0f;
    const float corners[8] = {0, 0, 0, sh - 1.0f, sw - 1.0f, sh - 1.0f, sw - 1.0f, 0};
    float m[8];
    transformQuad(corners, H, m);
    float xmin = m[0], xmax = m[0], ymin = m[1], ymax = m[1];
    for (int i = 1; i < 4; ++i) {
      xmin = std::min(xmin, m[2 * i]);
      xmax = std::max(xmax, m[2 * i]);
      ymin = std::min(ymin, m[2 * i + 1]);
      ymax = std::max(ymax, m[2 * i + 1]);
    }
    // Follows the rounding of warpPerspectiveBounded: a left edge at 10.4 starts at column 10, one
    // at 10.6 at column 11. The ranges in randomHomography keep the corners finite, so the clamps
    // for distant points are not needed here.
    const int x0 = static_cast<int>(std::max(0.0f, xmin) + 0.5f), y0 = static_cast<int>(std::max(0.0f, ymin) + 0.5f);
    const int x1 = static_cast<int>(std::min(float(dw), xmax) + 0.5f);
    const int y1 = static_cast<int>(std::min(float(dh), ymax) + 0.5f);
    referenceWarpRect(src.data(), sw, sh, H, expected.data(), dw, dh, x0, y0, x1, y1, true);
    warpPerspectiveBounded(src.data(), sw, sh, H, bounded.data(), dw, dh, 1);
    EXPECT_EQ(bounded, expected) << trial;
    // Outside the box the full warp finds (almost) nothing: at most the
    // column and row that rounding the far edges down leaves out.
    warpPerspective(src.data(), sw, sh, H, full.data(), dw, dh, 1);
    for (int y = 0; y < dh; ++y)
      for (int x = 0; x < dw; ++x)
        if (full[y * dw + x] != bounded[y * dw + x]) {
          // With a right edge at 20.4, x1 is 20: the full warp may find samples in column 20 while
          // the bounded one leaves it at 128.
          EXPECT_TRUE(x == x1 || y == y1) << x << "," << y;
        }
  }
}

TEST(WarpPerspective, NonFiniteAndHugeHomographiesStayDefined) {
  // Run under UBSan, this checks that no float-to-int conversion overflows.
  platform::crtSrand(29);
  const float specials[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                            -std::numeric_limits<float>::infinity(), 1e30f, -1e30f, 0.0f, FLT_MAX};
  const int sw = 17, sh = 11, dw = 19, dh = 13;
  GuardBuffer src(sw * sh), dst(dw * dh);
  fillRandom(src.data(), src.size());
  std::vector<uint8_t> expected(dw * dh);
  for (int trial = 0; trial < 300; ++trial) {
    float H[9];
    randomHomography(H);
    // One to three draws replace entries of H; the same entry may be drawn twice.
    for (int k = 0; k < 1 + trial % 3; ++k)
      H[platform::crtRand() % 9] = specials[platform::crtRand() % (sizeof specials / sizeof specials[0])];
    // The clear overwrites whatever earlier trials left in expected, and the warp below clears dst
    // likewise, so trials are independent.
    referenceWarpRect(src.data(), sw, sh, H, expected.data(), dw, dh, 0, 0, dw, dh, true);
    warpPerspective(src.data(), sw, sh, H, dst.data(), dw, dh, 1);
    ASSERT_EQ(std::memcmp(dst.data(), expected.data(), expected.size()), 0) << trial;
    // From here to the end of the loop no result is compared. The calls are made for their
    // conversions and memory accesses, with the guard buffers catching a stray read or write past
    // the end.
    warpPerspectiveBounded(src.data(), sw, sh, H, dst.data(), dw, dh, 1);
    uint8_t patch[25];
    warpPatchHomography(src.data(), sw, sh, H, patch, 5, 5, 1, 1, 8.0f, 5.0f);
    // The affine map takes the first two rows of H, so special values reach its determinant and
    // shifts as well.
    const float A[6] = {H[0], H[1], H[2], H[3], H[4], H[5]};
    warpPatchAffine(src.data(), sw, sh, A, dst.data(), dw, dh);
  }
}

TEST(WarpPatchAffine, IdentityAndShift) {
  const int w = 9, h = 7;
  std::vector<uint8_t> src(w * h), dst(w * h);
  fillRandom(src.data(), src.size());
  const float identity[6] = {1, 0, 0, 0, 1, 0};
  warpPatchAffine(src.data(), w, h, identity, dst.data(), w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      EXPECT_EQ(dst[y * w + x], (x == w - 1 || y == h - 1) ? 128 : src[y * w + x]);
  // Destination = source + (2, 1): destination (x, y) reads source (x - 2, y - 1).
  const float shift[6] = {1, 0, 2, 0, 1, 1};
  warpPatchAffine(src.data(), w, h, shift, dst.data(), w, h);
  EXPECT_EQ(dst[1 * w + 2], src[0]);
  // Destination (0, 0) would read source (-2, -1), so the fill value remains.
  EXPECT_EQ(dst[0], 128);
  // Destination (5, 3) reads source (3, 2).
  EXPECT_EQ(dst[3 * w + 5], src[2 * w + 3]);
}

TEST(HomographyScale, HalfThenDoubleRestores) {
  const float H[9] = {1.2f, 0.1f, 30.0f, -0.05f, 0.9f, -12.0f, 0.001f, 0.0005f, 1.0f};
  float half[9], back[9];
  homographyHalfScale(H, half);
  EXPECT_FLOAT_EQ(half[0], 0.5f * 1.2f - 0.25f * 0.001f);
  // In numbers, -6 - 0.25 = -6.25.
  EXPECT_FLOAT_EQ(half[5], 0.5f * -12.0f - 0.25f * 1.0f);
  EXPECT_EQ(half[7], H[7]);
  homographyDoubleScale(half, back);
  // Halving and doubling both round, so the round trip is checked with a relative tolerance plus a
  // small absolute one. Row 2 is copied, which is why it was compared exactly above.
  for (int i = 0; i < 9; ++i) EXPECT_NEAR(back[i], H[i], 1e-5f * std::fabs(H[i]) + 1e-7f) << i;

  const float quad[8] = {0, 0, 10, 0, 10, 10, 0, 10};
  // The matrix sends (x, y) to (x + 3, 2y - 1), for example (10, 10) to (13, 19). Small integers
  // are exact in float, so the comparison can be exact too.
  const float shift[9] = {1, 0, 3, 0, 2, -1, 0, 0, 1};
  float out[8];
  transformQuad(quad, shift, out);
  const float expected[8] = {3, -1, 13, -1, 13, 19, 3, 19};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(out[i], expected[i]);
}

}  // namespace
}  // namespace vizar
