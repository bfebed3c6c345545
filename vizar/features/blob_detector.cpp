/*
 * Finds blobs in an 8-bit image by filling the caller's lap plane with a Laplacian and scanning it
 * row by row for strict extrema. The public detectors end in runBlobs, which checks the arguments,
 * works out the scan range and packs the shared inputs into a BlobScan. scanRow then walks each
 * row; the vector kernels only nominate candidates, and testBlobCandidate decides on every path.
 * One count runs through all rows, so maxCount caps the whole image.
 */
#include "vizar/features/blob_detector.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>

#include "platform/cpu_features.h"
#include "vizar/core/laplacian.h"

namespace vizar {

namespace {

// Reads p at plus and minus all four offsets, so the caller must keep p far enough from every
// edge. The division truncates: a diagonal sum of -3 gives 0.
template <typename T>
void secondDerivatives(const T* p, const int32_t o[4], int32_t* dxx, int32_t* dyy, int32_t* dxy) {
  const int32_t c = 2 * static_cast<int32_t>(p[0]);
  *dxx = static_cast<int32_t>(p[o[0]]) - c + static_cast<int32_t>(p[-o[0]]);
  *dyy = static_cast<int32_t>(p[o[1]]) - c + static_cast<int32_t>(p[-o[1]]);
  *dxy = (static_cast<int32_t>(p[o[2]]) + static_cast<int32_t>(p[-o[2]]) -
          static_cast<int32_t>(p[o[3]]) - static_cast<int32_t>(p[-o[3]])) /
         4;
}

// Saturating float to int for the region bounds; NaN counts as 0.
int32_t regionBound(float v) {
  if (!(v == v)) return 0;
  // Converting an out-of-range float to int is undefined, hence the clamp; stopping at 2^30 also
  // leaves room to add a margin below 2^30 without overflow.
  if (v >= 1073741824.0f) return 1 << 30;
  if (v <= -1073741824.0f) return -(1 << 30);
  return static_cast<int32_t>(v);
}

struct ScanRange {
  int32_t x0, x1, y0, y1;
};

bool isLapExtremum(const int16_t* p, int32_t w, int32_t lapThreshold) {
  const int32_t L = p[0];
  const int16_t* above = p - w;
  const int16_t* below = p + w;
  const int16_t n[8] = {above[-1], above[0], above[1], p[-1], p[1], below[-1], below[0], below[1]};
  // Negated in 64 bits because -INT32_MIN does not fit in int32_t. Comparisons are strict, so with
  // threshold 20 a value of -21 can be a minimum but -20 cannot, and a flat plateau yields
  // nothing.
  bool minimum = L < -static_cast<int64_t>(lapThreshold);
  bool maximum = L > lapThreshold;
  for (int16_t v : n) {
    minimum = minimum && L < v;
    maximum = maximum && L > v;
  }
  return minimum || maximum;
}

// Laplacian values lie in [-1020, 1020], so thresholds clamped to a wider
// 16-bit range compare exactly as the 32-bit ones do.
int16_t laneThreshold(int64_t t) {
  // 40000 becomes 2047, which no Laplacian value exceeds; a plain cast would wrap it to -25536 and
  // let maxima through.
  return static_cast<int16_t>(std::clamp<int64_t>(t, -2048, 2047));
}

// Bit i set when lane i at p is a candidate: a strict 3 x 3 minimum below
// -lapThreshold or a strict maximum above lapThreshold, as isLapExtremum.
uint32_t extremaSse(const int16_t* p, int32_t w, int32_t lapThreshold) {
  auto ld = [](const int16_t* q) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(q)); };
  const __m128i c = ld(p);
  __m128i lo = ld(p - 1), hi = lo;
  const int16_t* rows[3] = {p - w, p, p + w};
  for (int r = 0; r < 3; ++r) {
    for (int dx = -1; dx <= 1; ++dx) {
      // lo and hi already hold the left neighbour, and the centre must stay out: with it included,
      // c < lo could never hold.
      if (r == 1 && dx <= 0) continue;
      const __m128i v = ld(rows[r] + dx);
      lo = _mm_min_epi16(lo, v);
      hi = _mm_max_epi16(hi, v);
    }
  }
  const __m128i below = _mm_set1_epi16(laneThreshold(-static_cast<int64_t>(lapThreshold)));
  const __m128i above = _mm_set1_epi16(laneThreshold(lapThreshold));
  const __m128i m = _mm_or_si128(_mm_and_si128(_mm_cmplt_epi16(c, lo), _mm_cmplt_epi16(c, below)),
                                 _mm_and_si128(_mm_cmpgt_epi16(c, hi), _mm_cmpgt_epi16(c, above)));
  // Matching lanes are all ones; the saturating pack turns each into one 0xFF byte, so movemask
  // yields one bit per lane in bits 0-7.
  return static_cast<uint32_t>(_mm_movemask_epi8(_mm_packs_epi16(m, _mm_setzero_si128())));
}

// AVX2 form of extremaSse over 16 lanes. The target attribute compiles this function for AVX2, so
// it may run only after cpuHasAvx2 has returned true.
__attribute__((target("avx2"))) uint32_t extremaAvx2(const int16_t* p, int32_t w,
                                                     int32_t lapThreshold) {
#define VL_LD(q) _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q))
  const __m256i c = VL_LD(p);
  __m256i lo = VL_LD(p - 1), hi = lo;
  const int16_t* rows[3] = {p - w, p, p + w};
  for (int r = 0; r < 3; ++r) {
    for (int dx = -1; dx <= 1; ++dx) {
      if (r == 1 && dx <= 0) continue;
      const __m256i v = VL_LD(rows[r] + dx);
      lo = _mm256_min_epi16(lo, v);
      hi = _mm256_max_epi16(hi, v);
    }
  }
#undef VL_LD
  const __m256i below = _mm256_set1_epi16(laneThreshold(-static_cast<int64_t>(lapThreshold)));
  const __m256i above = _mm256_set1_epi16(laneThreshold(lapThreshold));
  const __m256i m =
      _mm256_or_si256(_mm256_and_si256(_mm256_cmpgt_epi16(lo, c), _mm256_cmpgt_epi16(below, c)),
                      _mm256_and_si256(_mm256_cmpgt_epi16(c, hi), _mm256_cmpgt_epi16(c, above)));
  // One bit per 16-bit lane, in lane order: the in-lane pack leaves lanes 0-7
  // in bits 0-7 and lanes 8-15 in bits 16-23.
  const uint32_t b =
      static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_packs_epi16(m, _mm256_setzero_si256())));
  // Closes the gap: lane 9 arrives as bit 17 and moves to bit 9.
  return (b & 0xFFu) | ((b >> 8) & 0xFF00u);
}

struct BlobScan {
  const uint8_t* image;
  const int16_t* lap;
  int32_t width;
  int32_t lapThreshold;
  int32_t minScore;
  int32_t offsets[4];
  uint8_t* out;
  int32_t recordStride;
  int32_t maxCount;
  const Image* mask;
};

// Scans one row over [x0, x1): the vector lanes report the candidates, the
// tail tests each pixel; returns false once maxCount blobs are written.
template <typename Lanes>
bool scanRow(const BlobScan& s, int32_t y, int32_t x0, int32_t x1, int32_t* count, Lanes lanes) {
  const ptrdiff_t rowStart = static_cast<ptrdiff_t>(y) * s.width;
  const int16_t* lapRow = s.lap + rowStart;
  // -2 puts lastBlob + 1 at -1, a column that never occurs, so nothing is skipped before the first
  // blob.
  int32_t lastBlob = -2;
  auto consider = [&](int32_t x, bool isCandidate) {
    // A true result means carry on, not that a blob was found. Adjacent pixels cannot both be
    // strict maxima or both strict minima, so this skip drops a maximum right of a recorded
    // minimum, or the reverse.
    if (x == lastBlob + 1) return true;
    if (s.mask && s.mask->data[static_cast<uint64_t>(s.mask->channels) *
                               (static_cast<uint64_t>(s.mask->width) * y + x)] != 0) {
      return true;
    }
    if (!isCandidate && !isLapExtremum(lapRow + x, s.width, s.lapThreshold)) return true;
    int32_t score = 0;
    if (!testBlobCandidate(s.image + rowStart + x, lapRow + x, lapRow[x], &score, s.offsets,
                           s.offsets, s.minScore, kBlobEdgeLimit)) {
      return true;
    }
    const float rec[3] = {static_cast<float>(x), static_cast<float>(y), static_cast<float>(score)};
    // memcpy because recordStride need not keep records float-aligned; bytes past the first 12 are
    // left as they were.
    std::memcpy(s.out + static_cast<ptrdiff_t>(*count) * s.recordStride, rec, sizeof rec);
    lastBlob = x;
    return ++*count < s.maxCount;
  };
  int32_t x = x0;
  // Needed for ScalarLanes: with kWidth 0 the loop would never advance.
  if constexpr (Lanes::kWidth > 0) {
    for (; x + Lanes::kWidth <= x1; x += Lanes::kWidth) {
      uint32_t bits = lanes(lapRow + x, s.width, s.lapThreshold);
      while (bits) {
        // Lowest bit first keeps columns ascending, which both the lastBlob skip and the output
        // order depend on.
        const int32_t i = __builtin_ctz(bits);
        bits &= bits - 1;
        if (!consider(x + i, true)) return false;
      }
    }
  }
  for (; x < x1; ++x) {
    if (!consider(x, false)) return false;
  }
  return true;
}

struct ScalarLanes {
  static constexpr int32_t kWidth = 0;
  uint32_t operator()(const int16_t*, int32_t, int32_t) const { return 0; }
};
struct SseLanes {
  static constexpr int32_t kWidth = 8;
  uint32_t operator()(const int16_t* p, int32_t w, int32_t t) const { return extremaSse(p, w, t); }
};
struct Avx2Lanes {
  static constexpr int32_t kWidth = 16;
  uint32_t operator()(const int16_t* p, int32_t w, int32_t t) const { return extremaAvx2(p, w, t); }
};

enum class BlobPath { kReference, kFast };

int32_t runBlobs(const uint8_t* image, int32_t width, int32_t height, int32_t border, int32_t d,
                 int32_t lapThreshold, int32_t minScore, int16_t* lap, void* out,
                 int32_t recordStride, int32_t maxCount, const float* region, const Image* mask,
                 BlobPath path) {
  if (!image || !lap || !out || d < 1 || recordStride < kBlobRecordMinStride || width <= 0 ||
      height <= 0 || maxCount <= 0) {
    return 0;
  }
  // Runs before the range check, so lap is overwritten even when an empty range makes the result
  // 0.
  std::memset(lap, 0, static_cast<size_t>(width) * static_cast<size_t>(height) * sizeof(int16_t));
  laplacianS16(image, lap, width, height, d);

  // Derivatives reach d along the axes and d / 2 + 1 <= d on the diagonals, so a margin of at
  // least d keeps their reads inside both planes; d >= 1 also covers the 3 x 3 neighbourhood.
  const int32_t m = std::max(border, d);
  ScanRange r{m, width - m, m, height - m};
  if (region) {
    // Region coordinates are relative to the margin: with m = 5, xMin 20 and xMax 30 scan columns
    // 25 to 34.
    r.x0 = std::max(r.x0, regionBound(region[0] + 0.5f) + m);
    r.x1 = std::min(r.x1, regionBound(region[1] + 0.5f) + m);
    r.y0 = std::max(r.y0, regionBound(region[2] + 0.5f) + m);
    r.y1 = std::min(r.y1, regionBound(region[3] + 0.5f) + m);
  }
  if (r.x0 >= r.x1 || r.y0 >= r.y1) return 0;  // also keeps d x width below 2^31
  // For d = 5 and width 64, a is 3 and the offsets are {5, 320, 195, -189}.
  const int32_t a = d / 2 + 1;
  BlobScan s{image,
             lap,
             width,
             lapThreshold,
             minScore,
             {d, d * width, a * width + a, a - a * width},
             static_cast<uint8_t*>(out),
             recordStride,
             maxCount,
             mask};
  int32_t count = 0;
  const bool avx2 = platform::cpuHasAvx2();
  for (int32_t y = r.y0; y < r.y1; ++y) {
    bool more;
    if (path == BlobPath::kReference) {
      more = scanRow(s, y, r.x0, r.x1, &count, ScalarLanes{});
    } else if (avx2) {
      more = scanRow(s, y, r.x0, r.x1, &count, Avx2Lanes{});
    } else {
      more = scanRow(s, y, r.x0, r.x1, &count, SseLanes{});
    }
    if (!more) break;
  }
  return count;
}

}  // namespace

bool hessianEigenSpreadU8(const uint8_t* pixel, const int32_t offsets[4], int32_t* spread) {
  int32_t dxx, dyy, dxy;
  secondDerivatives(pixel, offsets, &dxx, &dyy, &dxy);
  int32_t e = 0;
  if (dxx * dyy > dxy * dxy) {
    const int32_t diff = dxx - dyy;
    // For a symmetric 2 x 2 matrix this root is the difference of the eigenvalues. With 8-bit
    // input the radicand is at most 1020^2 + 4 * 127^2 = 1104916, which float holds exactly.
    e = static_cast<int32_t>(std::sqrt(static_cast<float>(diff * diff + 4 * dxy * dxy)));
  }
  *spread = e;
  return true;
}

// int32_t suffices for Laplacian values within 1020: each second derivative stays within 4080, so
// the products stay far below 2^31. Arbitrary 16-bit data could overflow.
bool hessianTraceDetS16(const int16_t* lapPixel, const int32_t offsets[4], int32_t* trace,
                        int32_t* det) {
  int32_t lxx, lyy, lxy;
  secondDerivatives(lapPixel, offsets, &lxx, &lyy, &lxy);
  *trace = lxx + lyy;
  *det = lxx * lyy - lxy * lxy;
  return true;
}

bool testBlobCandidate(const uint8_t* pixel, const int16_t* lapPixel, int16_t L, int32_t* score,
                       const int32_t imageOffsets[4], const int32_t lapOffsets[4], int32_t minScore,
                       float edgeLimit) {
  int32_t e = 0;
  hessianEigenSpreadU8(pixel, imageOffsets, &e);
  // As e >= 0 this equals ||L| - e|: L = -100 and e = 30 give min(130, 70) = 70. The score is
  // stored even when the candidate is then rejected.
  const int32_t s = std::min(std::abs(e - L), std::abs(e + L));
  *score = s;
  if (!(s > minScore)) return false;
  // A non-positive determinant gets a ratio above the limit, which avoids dividing by zero. Under
  // kBlobEdgeLimit, curvatures 10 and 2 give 144 / 20 = 7.2 and pass; 10 and 1 give 121 / 10 =
  // 12.1 and fail.
  int32_t trace = 0, det = 0;
  hessianTraceDetS16(lapPixel, lapOffsets, &trace, &det);
  // Both roundings are of the exact square: |trace| < 2^24.
  const float ratio =
      det <= 0 ? edgeLimit + 1.0f : static_cast<float>(trace * trace) / static_cast<float>(det);
  return ratio < edgeLimit;
}

int32_t detectBlobs(const uint8_t* image, int32_t width, int32_t height, int32_t border, int32_t d,
                    int32_t lapThreshold, int32_t minScore, int16_t* lap, void* out,
                    int32_t recordStride, int32_t maxCount, const float* region) {
  return runBlobs(image, width, height, border, d, lapThreshold, minScore, lap, out, recordStride,
                  maxCount, region, nullptr, BlobPath::kFast);
}

int32_t detectBlobsReference(const uint8_t* image, int32_t width, int32_t height, int32_t border,
                             int32_t d, int32_t lapThreshold, int32_t minScore, int16_t* lap,
                             void* out, int32_t recordStride, int32_t maxCount,
                             const float* region) {
  return runBlobs(image, width, height, border, d, lapThreshold, minScore, lap, out, recordStride,
                  maxCount, region, nullptr, BlobPath::kReference);
}

int32_t detectBlobsMasked(const uint8_t* image, int32_t width, int32_t height, int32_t border,
                          int32_t d, int32_t lapThreshold, int32_t minScore, int16_t* lap,
                          void* out, int32_t recordStride, int32_t maxCount, const Image* mask) {
  // A mask smaller than the image would be read past its end.
  if (!mask || !mask->data || mask->channels == 0 || mask->width < static_cast<uint32_t>(width) ||
      mask->height < static_cast<uint32_t>(height) || width <= 0 || height <= 0) {
    return 0;
  }
  return runBlobs(image, width, height, border, d, lapThreshold, minScore, lap, out, recordStride,
                  maxCount, nullptr, mask, BlobPath::kFast);
}

}  // namespace vizar
