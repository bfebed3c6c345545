#include "vizar/core/resize.h"

#include <immintrin.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace vizar {
namespace {

uint8_t* g_scratch = nullptr;
uint64_t g_scratchSize = 0;

inline size_t imageBytes(int32_t width, int32_t height, int32_t channels) {
  return static_cast<size_t>(width) * static_cast<size_t>(height) * static_cast<size_t>(channels);
}

// Exact halving of one channel, 16 destination pixels per step: pairs are
// added in 16-bit lanes, so (a + b + c + d + 2) >> 2 comes out exactly.
void halveGrayRow(uint8_t* dst, int32_t dstWidth, const uint8_t* top, const uint8_t* bottom) {
  int32_t x = 0;
  const __m128i ones = _mm_set1_epi8(1);
  const __m128i two = _mm_set1_epi16(2);
  for (; x + 16 <= dstWidth; x += 16) {
    const __m128i* t = reinterpret_cast<const __m128i*>(top + 2 * x);
    const __m128i* b = reinterpret_cast<const __m128i*>(bottom + 2 * x);
    const __m128i lo = _mm_add_epi16(_mm_maddubs_epi16(_mm_loadu_si128(t), ones),
                                     _mm_maddubs_epi16(_mm_loadu_si128(b), ones));
    const __m128i hi = _mm_add_epi16(_mm_maddubs_epi16(_mm_loadu_si128(t + 1), ones),
                                     _mm_maddubs_epi16(_mm_loadu_si128(b + 1), ones));
    const __m128i mean = _mm_packus_epi16(_mm_srli_epi16(_mm_add_epi16(lo, two), 2),
                                          _mm_srli_epi16(_mm_add_epi16(hi, two), 2));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + x), mean);
  }
  for (; x < dstWidth; ++x)
    dst[x] = static_cast<uint8_t>((top[2 * x] + top[2 * x + 1] + bottom[2 * x] + bottom[2 * x + 1] + 2) >> 2);
}

void halve(uint8_t* dst, int32_t dstWidth, int32_t dstHeight, int32_t dstStride, const uint8_t* src,
           int32_t srcStride, int32_t channels) {
  for (int32_t y = 0; y < dstHeight; ++y) {
    uint8_t* out = dst + static_cast<int64_t>(y) * dstStride;
    const uint8_t* top = src + static_cast<int64_t>(2 * y) * srcStride;
    const uint8_t* bottom = top + srcStride;
    if (channels == 1) {
      halveGrayRow(out, dstWidth, top, bottom);
      continue;
    }
    for (int32_t x = 0; x < dstWidth; ++x) {
      const int64_t left = static_cast<int64_t>(2 * x) * channels;
      for (int32_t c = 0; c < channels; ++c) {
        const int64_t i = left + c;
        out[static_cast<int64_t>(x) * channels + c] =
            static_cast<uint8_t>((top[i] + top[i + channels] + bottom[i] + bottom[i + channels] + 2) >> 2);
      }
    }
  }
}

// Sampling position of destination index i in 10-bit fixed point: the
// centre (i + 0.5) src / dst - 0.5 rounded to the nearest 1/1024 pixel,
// computed from the sizes themselves (a truncated per-pixel step drifts up
// to half a pixel across a row), clamped so that index + 1 stays inside a
// source of two or more pixels (and to 0 for a single pixel).
inline int64_t samplePosition(int64_t i, int32_t srcSize, int32_t dstSize) {
  const int64_t twiceDst = 2 * static_cast<int64_t>(dstSize);
  const int64_t f = ((2 * i + 1) * srcSize * 1024 + dstSize) / twiceDst;
  if (f < 512) return 0;
  return std::max<int64_t>(0, std::min<int64_t>(f - 512, static_cast<int64_t>(srcSize) * 1024 - 1025));
}

struct BilinearWeights {
  int32_t w00, w10, w01, w11;
};

// Each weight truncated on its own; together they sum to 1022..1024.
inline BilinearWeights bilinearWeights(int32_t wx, int32_t wy) {
  return {((1024 - wx) * (1024 - wy)) >> 10, (wx * (1024 - wy)) >> 10, ((1024 - wx) * wy) >> 10, (wx * wy) >> 10};
}

// The two source rows and the vertical fraction of destination row y.
struct SourceRows {
  const uint8_t* row0;
  const uint8_t* row1;  // row0 again for a one-row source
  int32_t wy;
};

inline SourceRows sourceRows(const uint8_t* src, int32_t y, int32_t dstHeight, int32_t srcHeight, int32_t srcStride) {
  const int64_t py = samplePosition(y, srcHeight, dstHeight);
  const int64_t iy = py >> 10;
  const uint8_t* row0 = src + iy * srcStride;
  return {row0, iy + 1 < srcHeight ? row0 + srcStride : row0, static_cast<int32_t>(py & 1023)};
}

void bilinear(uint8_t* dst, int32_t dstWidth, int32_t dstHeight, int32_t dstStride, const uint8_t* src,
              int32_t srcWidth, int32_t srcHeight, int32_t srcStride, int32_t channels) {
  for (int32_t y = 0; y < dstHeight; ++y) {
    const SourceRows rows = sourceRows(src, y, dstHeight, srcHeight, srcStride);
    const uint8_t* row0 = rows.row0;
    const uint8_t* row1 = rows.row1;
    uint8_t* out = dst + static_cast<int64_t>(y) * dstStride;
    for (int32_t x = 0; x < dstWidth; ++x) {
      const int64_t px = samplePosition(x, srcWidth, dstWidth);
      const int64_t ix = px >> 10;
      const BilinearWeights w = bilinearWeights(static_cast<int32_t>(px & 1023), rows.wy);
      const int64_t a = ix * channels;
      const int64_t b = (ix + 1 < srcWidth ? ix + 1 : ix) * channels;
      for (int32_t c = 0; c < channels; ++c) {
        const int32_t v = w.w00 * row0[a + c] + w.w10 * row0[b + c] + w.w01 * row1[a + c] + w.w11 * row1[b + c] + 512;
        out[static_cast<int64_t>(x) * channels + c] = static_cast<uint8_t>(v >> 10);
      }
    }
  }
}

// One channel, 8 destination pixels per step, with the per-pixel integer
// formula kept exact:
// - each weight ((1024 - wx)(1024 - wy)) >> 10 etc. is one unsigned 16-bit
//   high multiply of (factor << 5) by (factor << 1), since
//   (64 a b) >> 16 = (a b) >> 10 for factors up to 1024;
// - the neighbour pairs (p(ix), p(ix + 1)) of 8 pixels come from one 16-byte
//   window per source row and a byte shuffle whenever the 8 pixels' pairs lie
//   inside 16 bytes that end within the row (reductions up to about 2 and all
//   enlargements), and from 16-bit loads otherwise;
// - 16-bit multiply-add pairs every neighbour pair with its weights.
// Needs a source of at least two columns (the right neighbour is read).
void bilinearGray(uint8_t* dst, int32_t dstWidth, int32_t dstHeight, int32_t dstStride, const uint8_t* src,
                  int32_t srcWidth, int32_t srcHeight, int32_t srcStride) {
  constexpr int32_t kChunk = 512;
  constexpr int32_t kGroups = kChunk / 8;
  alignas(16) int32_t column[kChunk];
  alignas(16) int32_t fraction[kChunk];
  alignas(16) uint16_t leftFactor[kChunk];   // (1024 - wx) << 5
  alignas(16) uint16_t rightFactor[kChunk];  // wx << 5
  alignas(16) uint8_t shuffle[kGroups][16];
  int32_t windowStart[kGroups];
  bool windowed[kGroups];
  const __m128i half = _mm_set1_epi32(512);
  const __m128i zero = _mm_setzero_si128();
  for (int32_t c0 = 0; c0 < dstWidth; c0 += kChunk) {
    const int32_t n = std::min(kChunk, dstWidth - c0);
    for (int32_t i = 0; i < n; ++i) {
      const int64_t px = samplePosition(c0 + i, srcWidth, dstWidth);
      column[i] = static_cast<int32_t>(px >> 10);
      fraction[i] = static_cast<int32_t>(px & 1023);
      leftFactor[i] = static_cast<uint16_t>((1024 - fraction[i]) << 5);
      rightFactor[i] = static_cast<uint16_t>(fraction[i] << 5);
    }
    for (int32_t g = 0; g + 1 <= n / 8; ++g) {
      const int32_t first = column[8 * g];
      const int32_t last = column[8 * g + 7] + 1;
      windowStart[g] = first;
      windowed[g] = last - first < 16 && static_cast<int64_t>(first) + 16 <= srcWidth;
      for (int k = 0; k < 8 && windowed[g]; ++k) {
        shuffle[g][2 * k] = static_cast<uint8_t>(column[8 * g + k] - first);
        shuffle[g][2 * k + 1] = static_cast<uint8_t>(column[8 * g + k] + 1 - first);
      }
    }
    for (int32_t y = 0; y < dstHeight; ++y) {
      const SourceRows rows = sourceRows(src, y, dstHeight, srcHeight, srcStride);
      const uint8_t* row0 = rows.row0;
      const uint8_t* row1 = rows.row1;
      const int32_t wy = rows.wy;
      uint8_t* out = dst + static_cast<int64_t>(y) * dstStride + c0;
      const __m128i upper = _mm_set1_epi16(static_cast<short>((1024 - wy) << 1));
      const __m128i lower = _mm_set1_epi16(static_cast<short>(wy << 1));
      auto pair = [](const uint8_t* row, int32_t x) {
        uint16_t v;
        std::memcpy(&v, row + x, 2);
        return static_cast<short>(v);
      };
      int32_t i = 0;
      for (int32_t g = 0; i + 8 <= n; i += 8, ++g) {
        __m128i top, bottom;  // byte pairs (p(ix), p(ix + 1)) of the 8 pixels
        if (windowed[g]) {
          const __m128i order = _mm_load_si128(reinterpret_cast<const __m128i*>(shuffle[g]));
          top = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row0 + windowStart[g])), order);
          bottom = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row1 + windowStart[g])), order);
        } else {
          const int32_t* cx = column + i;
          top = _mm_setr_epi16(pair(row0, cx[0]), pair(row0, cx[1]), pair(row0, cx[2]), pair(row0, cx[3]),
                               pair(row0, cx[4]), pair(row0, cx[5]), pair(row0, cx[6]), pair(row0, cx[7]));
          bottom = _mm_setr_epi16(pair(row1, cx[0]), pair(row1, cx[1]), pair(row1, cx[2]), pair(row1, cx[3]),
                                  pair(row1, cx[4]), pair(row1, cx[5]), pair(row1, cx[6]), pair(row1, cx[7]));
        }
        const __m128i gx = _mm_load_si128(reinterpret_cast<const __m128i*>(leftFactor + i));
        const __m128i wx = _mm_load_si128(reinterpret_cast<const __m128i*>(rightFactor + i));
        const __m128i w00 = _mm_mulhi_epu16(gx, upper), w10 = _mm_mulhi_epu16(wx, upper);
        const __m128i w01 = _mm_mulhi_epu16(gx, lower), w11 = _mm_mulhi_epu16(wx, lower);
        __m128i a = _mm_add_epi32(_mm_madd_epi16(_mm_unpacklo_epi8(top, zero), _mm_unpacklo_epi16(w00, w10)),
                                  _mm_madd_epi16(_mm_unpacklo_epi8(bottom, zero), _mm_unpacklo_epi16(w01, w11)));
        __m128i b = _mm_add_epi32(_mm_madd_epi16(_mm_unpackhi_epi8(top, zero), _mm_unpackhi_epi16(w00, w10)),
                                  _mm_madd_epi16(_mm_unpackhi_epi8(bottom, zero), _mm_unpackhi_epi16(w01, w11)));
        a = _mm_srli_epi32(_mm_add_epi32(a, half), 10);
        b = _mm_srli_epi32(_mm_add_epi32(b, half), 10);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + i), _mm_packus_epi16(_mm_packs_epi32(a, b), zero));
      }
      for (; i < n; ++i) {
        const BilinearWeights w = bilinearWeights(fraction[i], wy);
        const int32_t x = column[i];
        out[i] = static_cast<uint8_t>(
            (w.w00 * row0[x] + w.w10 * row0[x + 1] + w.w01 * row1[x] + w.w11 * row1[x + 1] + 512) >> 10);
      }
    }
  }
}

// The size after one halving step towards (dstWidth, dstHeight): an axis
// that still needs more than halving is halved (rounding up), the other goes
// straight to its destination size.
inline void halvingStep(int32_t w, int32_t h, int32_t dstWidth, int32_t dstHeight, int32_t* nextW,
                        int32_t* nextH) {
  *nextW = w > 2 * static_cast<int64_t>(dstWidth) ? w - w / 2 : dstWidth;
  *nextH = h > 2 * static_cast<int64_t>(dstHeight) ? h - h / 2 : dstHeight;
}

inline bool needsHalving(int32_t w, int32_t h, int32_t dstWidth, int32_t dstHeight) {
  return w > 2 * static_cast<int64_t>(dstWidth) || h > 2 * static_cast<int64_t>(dstHeight);
}

}  // namespace

void resizeStep(uint8_t* dst, int32_t dstWidth, int32_t dstHeight, int32_t dstStride, const uint8_t* src,
                int32_t srcWidth, int32_t srcHeight, int32_t srcStride, int32_t channels) {
  if (dstWidth <= 0 || dstHeight <= 0 || srcWidth <= 0 || srcHeight <= 0 || channels < 1) return;
  if (srcWidth == 2 * static_cast<int64_t>(dstWidth) && srcHeight == 2 * static_cast<int64_t>(dstHeight)) {
    halve(dst, dstWidth, dstHeight, dstStride, src, srcStride, channels);
    return;
  }
  if (channels == 1 && srcWidth >= 2) {
    bilinearGray(dst, dstWidth, dstHeight, dstStride, src, srcWidth, srcHeight, srcStride);
    return;
  }
  bilinear(dst, dstWidth, dstHeight, dstStride, src, srcWidth, srcHeight, srcStride, channels);
}

bool resizeImage(uint8_t* dst, int32_t dstWidth, int32_t dstHeight, int32_t dstStride, const uint8_t* src,
                 int32_t srcWidth, int32_t srcHeight, int32_t srcStride, int32_t channels) {
  if (dstWidth < 0 || dstHeight < 0 || srcWidth < 0 || srcHeight < 0) return false;
  if (dstWidth == 0 || dstHeight == 0) return true;
  if (srcWidth == 0 || srcHeight == 0 || channels < 1) return false;

  if (srcWidth == dstWidth && srcHeight == dstHeight) {
    const size_t rowBytes = imageBytes(srcWidth, 1, channels);
    for (int32_t y = 0; y < srcHeight; ++y)
      std::memcpy(dst + static_cast<int64_t>(y) * dstStride, src + static_cast<int64_t>(y) * srcStride, rowBytes);
    return true;
  }
  if (!needsHalving(srcWidth, srcHeight, dstWidth, dstHeight)) {
    resizeStep(dst, dstWidth, dstHeight, dstStride, src, srcWidth, srcHeight, srcStride, channels);
    return true;
  }

  int32_t w1, h1, w2, h2;
  halvingStep(srcWidth, srcHeight, dstWidth, dstHeight, &w1, &h1);
  halvingStep(w1, h1, dstWidth, dstHeight, &w2, &h2);
  const bool secondHalving = needsHalving(w1, h1, dstWidth, dstHeight);
  const size_t bytesA = imageBytes(w1, h1, channels);
  const size_t bytesB = imageBytes(w2, h2, channels);
  const uint64_t needed = bytesA + (secondHalving ? bytesB : 0);

  uint8_t* a = nullptr;
  uint8_t* b = nullptr;
  // A held block is used only when it is large enough; otherwise this resize
  // takes its own scratch rather than overrunning it.
  const bool useHeld = g_scratch != nullptr && g_scratchSize >= needed;
  if (useHeld) {
    a = g_scratch;
    b = g_scratch + bytesA;
  } else {
    a = static_cast<uint8_t*>(std::malloc(bytesA));
    if (secondHalving) b = static_cast<uint8_t*>(std::malloc(bytesB));
    if (!a || (secondHalving && !b)) {
      std::free(a);
      std::free(b);
      return false;
    }
  }

  resizeStep(a, w1, h1, w1 * channels, src, srcWidth, srcHeight, srcStride, channels);
  uint8_t* current = a;
  uint8_t* other = b;
  int32_t w = w1, h = h1;
  while (needsHalving(w, h, dstWidth, dstHeight)) {
    int32_t nw, nh;
    halvingStep(w, h, dstWidth, dstHeight, &nw, &nh);
    resizeStep(other, nw, nh, nw * channels, current, w, h, w * channels, channels);
    std::swap(current, other);
    w = nw;
    h = nh;
  }
  resizeStep(dst, dstWidth, dstHeight, dstStride, current, w, h, w * channels, channels);

  if (!useHeld) {
    std::free(a);
    std::free(b);
  }
  return true;
}

bool resizeGray(const uint8_t* src, int32_t srcWidth, int32_t srcHeight, uint8_t* dst, int32_t dstWidth,
                int32_t dstHeight) {
  return resizeImage(dst, dstWidth, dstHeight, dstWidth, src, srcWidth, srcHeight, srcWidth, 1);
}

bool resizeRgb(const uint8_t* src, int32_t srcWidth, int32_t srcHeight, uint8_t* dst, int32_t dstWidth,
               int32_t dstHeight) {
  return resizeImage(dst, dstWidth, dstHeight, 3 * dstWidth, src, srcWidth, srcHeight, 3 * srcWidth, 3);
}

bool reserveResizeScratch(int32_t width, int32_t height, int32_t channels) {
  const uint32_t a = width > 0 ? static_cast<uint32_t>(width - width / 2) : 0;
  const uint32_t b = a - a / 2;
  const uint32_t c = height > 0 ? static_cast<uint32_t>(height - height / 2) : 0;
  const uint32_t d = c - c / 2;
  const uint32_t size = (a * c + b * d) * static_cast<uint32_t>(channels);
  releaseResizeScratch();
  g_scratch = static_cast<uint8_t*>(std::malloc(size));
  if (!g_scratch) return false;
  g_scratchSize = size;
  return true;
}

void releaseResizeScratch() {
  if (!g_scratch) return;
  std::free(g_scratch);
  g_scratch = nullptr;
  g_scratchSize = 0;
}

uint64_t resizeScratchSize() { return g_scratch ? g_scratchSize : 0; }

}  // namespace vizar
