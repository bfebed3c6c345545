/*
 * Tests the detector on drawn images with known answers and compares its vector scan with the
 * scalar reference. darkDisc paints one blob, and run wraps detectBlobs with a border of 2 and
 * returns only the records written. Other tests call the Hessian helpers, the candidate test and
 * the masked form directly, or pass arguments that must be refused.
 */
#include "vizar/features/blob_detector.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "testing/guard_buffer.h"
#include "testing/simd_paths.h"
#include "testing/synthetic_image.h"
#include "vizar/core/laplacian.h"

namespace vizar {
namespace {

using testing_support::GuardBuffer;
using testing_support::Pixels;

// The detector writes only x, y and score; extra matters through the stride, since sizeof(Blob) is
// passed as recordStride.
struct Blob {
  float x, y, score;
  int32_t extra[2];  // the 20-byte records of the tracker
};
static_assert(sizeof(Blob) == 20);

// A smooth dark disc (radius r, centre cx, cy) on a bright ground.
Pixels darkDisc(int w, int h, float cx, float cy, float r) {
  Pixels p(static_cast<size_t>(w) * h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const float d = std::hypot(x - cx, y - cy);
      // Ramps from 0 to 1 over three pixels centred on the rim: the grey value is 40 up to r -
      // 1.5, 130 at r and 220 from r + 1.5 on.
      const float t = std::fmin(1.0f, std::fmax(0.0f, (d - r) / 3.0f + 0.5f));
      p[y * w + x] = static_cast<uint8_t>(40 + 180 * t);
    }
  }
  return p;
}

std::vector<Blob> run(const Pixels& img, int w, int h, int d, int lapThr, int minScore,
                      const float* region = nullptr, int maxCount = 256) {
  std::vector<int16_t> lap(static_cast<size_t>(w) * h);
  std::vector<Blob> out(maxCount);
  const int n = detectBlobs(img.data(), w, h, 2, d, lapThr, minScore, lap.data(), out.data(),
                            sizeof(Blob), maxCount, region);
  out.resize(n);
  return out;
}

TEST(BlobDetector, DarkDiscGivesOneBlobAtItsCentre) {
  const int w = 64, h = 48;
  const Pixels img = darkDisc(w, h, 30.0f, 22.0f, 4.0f);
  // At distance 5 (about the disc's radius) the centre is the one strong
  // extremum; the bright rim around the disc gives weak ones.
  const auto blobs = run(img, w, h, 5, 20, 100);
  ASSERT_EQ(blobs.size(), 1u);
  EXPECT_LE(std::fabs(blobs[0].x - 30.0f), 1.0f);
  EXPECT_LE(std::fabs(blobs[0].y - 22.0f), 1.0f);
  EXPECT_GT(blobs[0].score, 100.0f);
  // A high enough minScore rejects it, a region away from it finds nothing.
  EXPECT_TRUE(run(img, w, h, 5, 20, static_cast<int>(blobs[0].score)).empty());
  // With m = 5 the x bounds become -4 + 5 = 1, raised to 5, and 10 + 5 = 15, so columns 5 to 14
  // are scanned and the disc at 30 is missed.
  const float away[4] = {-5.0f, 10.0f, -5.0f, 40.0f};
  EXPECT_TRUE(run(img, w, h, 5, 20, 100, away).empty());
  // Scans columns 25 to 34 and rows 15 to 29, which hold the centre (30, 22).
  const float around[4] = {20.0f, 30.0f, 10.0f, 25.0f};  // shifted by m = 5
  EXPECT_EQ(run(img, w, h, 5, 20, 100, around).size(), 1u);
}

TEST(BlobDetector, RidgeFailsTheEdgeRatio) {
  const int w = 48, h = 48;
  Pixels img(static_cast<size_t>(w) * h, 200);
  for (int y = 0; y < h; ++y) {
    for (int x = 22; x <= 25; ++x) img[y * w + x] = 40;  // a long vertical dark line
  }
  std::vector<int16_t> lap(w * h);
  laplacianS16(img.data(), lap.data(), w, h, 3);
  const int a = 3 / 2 + 1;
  const int32_t o[4] = {3, 3 * w, a * w + a, a - a * w};
  // Column 23 lies within the dark line, and this is also the centre of the disc drawn below.
  const int at = 24 * w + 23;
  int32_t score = -1;
  // minScore -1 lets every score through, as scores here are never negative, so the result rests
  // on the edge ratio alone.
  EXPECT_FALSE(testBlobCandidate(img.data() + at, lap.data() + at, lap[at], &score, o, o, -1,
                                 kBlobEdgeLimit));
  EXPECT_GE(score, 0);
  int32_t trace = 0, det = 0;
  hessianTraceDetS16(lap.data() + at, o, &trace, &det);
  EXPECT_TRUE(det <= 0 || static_cast<float>(trace) * trace / det >= kBlobEdgeLimit);

  // The disc passes the same test at its centre.
  const Pixels disc = darkDisc(w, h, 23.0f, 24.0f, 3.0f);
  laplacianS16(disc.data(), lap.data(), w, h, 3);
  EXPECT_TRUE(testBlobCandidate(disc.data() + at, lap.data() + at, lap[at], &score, o, o, -1,
                                kBlobEdgeLimit));
}

TEST(BlobDetector, EdgeLimitIsTheExactFloat) {
  uint32_t bits;
  // Compares bits, so a changed literal that rounds to a neighbouring float is caught.
  std::memcpy(&bits, &kBlobEdgeLimit, 4);
  EXPECT_EQ(bits, 0x41200012u);
}

TEST(BlobDetector, HessianHelpers) {
  // 3 x 3 image around the centre: Dxx = 10 - 2*5 + 20, Dyy = 0 - 10 + 0.
  const uint8_t p[9] = {8, 0, 4, 10, 5, 20, 0, 0, 0};
  // For a plane 3 wide, from the centre: right, down, down-right and up-right; the negated offsets
  // reach the opposite neighbours.
  const int32_t o[4] = {1, 3, 4, -2};
  int32_t e = -1;
  EXPECT_TRUE(hessianEigenSpreadU8(p + 4, o, &e));
  EXPECT_EQ(e, 0);  // Dxx Dyy < 0
  const uint8_t q[9] = {0, 10, 0, 10, 0, 20, 0, 10, 0};
  EXPECT_TRUE(hessianEigenSpreadU8(q + 4, o, &e));
  EXPECT_EQ(e, 10);  // Dxx 30, Dyy 20, Dxy 0
  const int16_t l[9] = {4, 1, 0, 2, -3, 2, 0, 1, 0};
  int32_t trace, det;
  EXPECT_TRUE(hessianTraceDetS16(l + 4, o, &trace, &det));
  EXPECT_EQ(trace, 10 + 8);
  EXPECT_EQ(det, 80 - 1);  // Lxy = (0 + 4 - 0 - 0) / 4
}

TEST(BlobDetector, VectorScanMatchesReference) {
  testing_support::forEachSimdPath([] {
    // The widths mix full vector blocks with scalar tails: at width 17 and d = 1 the 13 columns
    // from 2 to 14 are one block of 8 and a tail of 5 for SSE, and all tail for AVX2.
    for (int w : {17, 40, 63, 100}) {
      const int h = 37;
      const Pixels img = testing_support::makeTexturedPicture(w, h, w);
      const auto guarded = testing_support::guardedCopy(img);
      GuardBuffer lapA(w * h * 2), lapB(w * h * 2);
      for (int d : {1, 2, 3}) {
        // 40000 and -40000 do not fit 16 bits, so they exercise the lane clamp: the first admits
        // no extremum, the second admits every strict one.
        for (int thr : {-40000, -5, 0, 8, 40000}) {
          // A cap of 3 can stop the scan inside a vector block, with candidate bits still unread.
          for (int maxCount : {3, 500}) {
            std::vector<Blob> a(maxCount), b(maxCount);
            const int na = detectBlobsReference(img.data(), w, h, 2, d, thr, 0, lapA.as<int16_t>(),
                                                a.data(), sizeof(Blob), maxCount, nullptr);
            const int nb = detectBlobs(guarded->data(), w, h, 2, d, thr, 0, lapB.as<int16_t>(),
                                       b.data(), sizeof(Blob), maxCount, nullptr);
            ASSERT_EQ(na, nb) << w << " d " << d << " thr " << thr;
            for (int i = 0; i < na; ++i) {
              EXPECT_EQ(a[i].x, b[i].x);
              EXPECT_EQ(a[i].y, b[i].y);
              EXPECT_EQ(a[i].score, b[i].score);
              // The pixel right of a recorded blob is never recorded.
              if (i > 0) {
                EXPECT_FALSE(a[i].y == a[i - 1].y && a[i].x == a[i - 1].x + 1);
              }
            }
          }
        }
      }
    }
  });
}

TEST(BlobDetector, MaskSkipsPixels) {
  const int w = 64, h = 48;
  const Pixels img = darkDisc(w, h, 30.0f, 22.0f, 4.0f);
  std::vector<int16_t> lap(w * h);
  std::vector<Blob> out(8);
  Pixels maskPixels(w * h, 0);
  Image mask;
  mask.wrap(maskPixels.data(), w, h, 1);
  EXPECT_EQ(detectBlobsMasked(img.data(), w, h, 2, 5, 20, 100, lap.data(), out.data(), sizeof(Blob),
                              8, &mask),
            1);
  // The same mask object now blocks every pixel, which relies on wrap referring to maskPixels
  // rather than copying it.
  std::fill(maskPixels.begin(), maskPixels.end(), 1);
  EXPECT_EQ(detectBlobsMasked(img.data(), w, h, 2, 5, 20, 100, lap.data(), out.data(), sizeof(Blob),
                              8, &mask),
            0);
  Image small;
  small.wrap(maskPixels.data(), w, h - 1, 1);
  // Cleared again, so the 0 below comes from the missing mask row and not from masked pixels.
  std::fill(maskPixels.begin(), maskPixels.end(), 0);
  EXPECT_EQ(detectBlobsMasked(img.data(), w, h, 2, 5, 20, 100, lap.data(), out.data(), sizeof(Blob),
                              8, &small),
            0);
}

TEST(BlobDetector, RefusesUnsafeArguments) {
  const int w = 32, h = 32;
  const Pixels img = darkDisc(w, h, 16.0f, 16.0f, 3.0f);
  std::vector<int16_t> lap(w * h);
  std::vector<Blob> out(8);
  // d = 0 with border 0 would read the row before the image.
  EXPECT_EQ(
      detectBlobs(img.data(), w, h, 0, 0, 0, 0, lap.data(), out.data(), sizeof(Blob), 8, nullptr),
      0);
  EXPECT_EQ(detectBlobs(img.data(), w, h, 2, 3, 10, 0, lap.data(), out.data(), 8, 8, nullptr), 0);
  EXPECT_EQ(
      detectBlobs(img.data(), w, h, 2, 3, 10, 0, lap.data(), out.data(), sizeof(Blob), 0, nullptr),
      0);
  // Here m = 40 on a 32-pixel image, so the range [40, -8) is empty.
  EXPECT_EQ(
      detectBlobs(img.data(), w, h, 2, 40, 10, 0, lap.data(), out.data(), sizeof(Blob), 8, nullptr),
      0);
  // Non-finite and huge region bounds saturate: this region is the whole image.
  const float wild[4] = {NAN, 1e30f, -1e30f, INFINITY};
  EXPECT_EQ(
      detectBlobs(img.data(), w, h, 2, 3, 10, 0, lap.data(), out.data(), sizeof(Blob), 8, wild),
      detectBlobs(img.data(), w, h, 2, 3, 10, 0, lap.data(), out.data(), sizeof(Blob), 8, nullptr));
}

}  // namespace
}  // namespace vizar
