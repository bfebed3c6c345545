/*
 * Computes pixel statistics, a signed squared correlation and sums of absolute differences for
 * square byte patches with SSE intrinsics. The public entries forward to a kernel that picks one
 * of three bodies by patch size, and the body runs walkPatch with a visitor. walkPatch owns the
 * row and column loops and the bounded loads, while the visitor holds the accumulators of one call
 * and may stop the walk at a row end. The accumulators are integers, and correlation turns to
 * float only once the sums are complete, so the choice of body does not affect the result.
 */
#include "vizar/core/patch_similarity.h"

#include <immintrin.h>

#include <cfloat>
#include <cmath>
#include <cstring>

namespace vizar {
namespace {

// Body widths: kWidth8 reads one 8-byte lane per row, kWidth16 one 16-byte
// load per row, kGeneral walks each row in 16-byte chunks.
enum BodyWidth { kWidth8 = 8, kWidth16 = 16, kGeneral = 0 };

// Offset one past the furthest byte of s rows of s bytes at the given stride;
// a full-width load is allowed only where it ends inside that extent, so a
// patch at the bottom-right corner of an image never reads past the image.
inline int64_t patchExtent(int32_t s, int32_t stride) {
  // For s = 3 and stride 5 the extent is 2 * 5 + 3 = 13. With a negative stride the later rows lie
  // before the first one, so the furthest byte is the end of row 0 and the extent is s.
  return stride >= 0 ? static_cast<int64_t>(s - 1) * stride + s : s;
}

// Sets byte i to 0xFF where i < count, so a count of 5 keeps bytes 0 to 4 and 16 keeps the whole
// vector.
inline __m128i byteMask(int count) {
  return _mm_cmpgt_epi8(_mm_set1_epi8(static_cast<char>(count)),
                        _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
}

// `count` bytes at p with the rest of the vector zero.
template <int kLoad>
inline __m128i loadMasked(const uint8_t* p, int count, int64_t readable, __m128i mask) {
  __m128i v;
  // readable is the distance from p to the end of the extent. With s = 3 and stride 5 an 8-byte
  // load has 13 and 8 bytes left in rows 0 and 1, but only 3 in row 2, which therefore takes the
  // copy.
  if (readable >= kLoad) {
    // _mm_loadl_epi64 clears the upper eight bytes, which lets the 8-wide visitors ignore the high
    // half.
    v = kLoad == 8 ? _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))
                   : _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  } else {
    alignas(16) uint8_t tmp[16] = {};
    std::memcpy(tmp, p, static_cast<size_t>(count));
    v = _mm_load_si128(reinterpret_cast<const __m128i*>(tmp));
  }
  // A full-width load can pick up row padding or pixels of the next row after the count wanted
  // bytes, and those must not reach the sums.
  return _mm_and_si128(v, mask);
}

// Walks an image patch (and, when templ is not null, the contiguous template
// beside it) chunk by chunk: visit.chunk(image bytes, template bytes, byte
// mask) for every chunk, visit.endRow() after every row; endRow returning
// false stops the walk.
template <BodyWidth kBody, typename Visitor>
inline void walkPatch(const uint8_t* image, int32_t stride, const uint8_t* templ, int32_t s,
                      Visitor& visit) {
  constexpr int kChunk = kBody == kWidth8 ? 8 : 16;
  const int64_t imageExtent = patchExtent(s, stride);
  const int64_t templExtent = static_cast<int64_t>(s) * s;
  // Bytes in the last chunk of a row: 16 for s = 32, and 5 for s = 21, where the chunks start at
  // columns 0 and 16. A full last chunk must give kChunk rather than 0, or its mask would drop the
  // whole chunk.
  const int tail = s % kChunk == 0 ? kChunk : s % kChunk;
  const __m128i fullMask = byteMask(kChunk);
  const __m128i tailMask = byteMask(tail);
  for (int32_t r = 0; r < s; ++r) {
    // The offset is 64-bit because r * stride can exceed the int32_t range in a large image.
    const int64_t imageRow = static_cast<int64_t>(r) * stride;
    const int64_t templRow = static_cast<int64_t>(r) * s;
    for (int32_t c = 0; c < s; c += kChunk) {
      const bool last = c + kChunk >= s;
      const int count = last ? tail : kChunk;
      const __m128i mask = last ? tailMask : fullMask;
      const __m128i img =
          loadMasked<kChunk>(image + imageRow + c, count, imageExtent - imageRow - c, mask);
      __m128i tpl = _mm_setzero_si128();
      if (templ) tpl = loadMasked<kChunk>(templ + templRow + c, count, templExtent - templRow - c, mask);
      visit.chunk(img, tpl, mask);
      // The fixed-width bodies cover a row with one chunk, so they need s <= 8 or s <= 16; a
      // larger s would lose the columns past that chunk.
      if (kBody != kGeneral) break;
    }
    if (!visit.endRow()) return;
  }
}

inline uint64_t addU64Lanes(__m128i v) {
  return static_cast<uint64_t>(_mm_cvtsi128_si64(v)) + static_cast<uint64_t>(_mm_extract_epi64(v, 1));
}

// Widens four unsigned 32-bit lanes into two 64-bit lanes.
inline __m128i widenU32(__m128i v) {
  // The shift brings lanes 2 and 3 down, so the result holds v0 + v2 and v1 + v3. Zero extension
  // keeps lanes of 2^31 and above positive.
  return _mm_add_epi64(_mm_cvtepu32_epi64(v), _mm_cvtepu32_epi64(_mm_srli_si128(v, 8)));
}

// Sums of pixels, squares and (optionally) template statistics and cross
// products. Squares go through 16-bit multiply-add into 32-bit lanes; the
// general body moves them to 64-bit lanes after every row so that no lane can
// overflow whatever s is.
template <BodyWidth kBody, bool kTemplateStats, bool kCross>
struct SumVisitor {
  // si and st are 64-bit from the start because _mm_sad_epu8 yields 64-bit lanes. Squares and
  // products collect in the fields ending in 32 until flush moves them to sii, stt and sit.
  __m128i si = _mm_setzero_si128(), st = _mm_setzero_si128();
  __m128i sii32 = _mm_setzero_si128(), stt32 = _mm_setzero_si128(), sit32 = _mm_setzero_si128();
  __m128i sii = _mm_setzero_si128(), stt = _mm_setzero_si128(), sit = _mm_setzero_si128();

  // Multiplies matching 16-bit lanes and adds neighbours into 32-bit lanes; two different inputs
  // give cross products instead of squares. The 8-wide body skips the high half because its loads
  // leave it zero. One call adds at most 4 * 255 * 255 = 260100 to a lane.
  static inline __m128i squares(__m128i lo, __m128i hi, __m128i lo2, __m128i hi2) {
    __m128i v = _mm_madd_epi16(lo, lo2);
    if (kBody != kWidth8) v = _mm_add_epi32(v, _mm_madd_epi16(hi, hi2));
    return v;
  }

  // The mask goes unused because the masked-out bytes are already zero and add nothing to a sum,
  // square or product.
  inline void chunk(__m128i img, __m128i tpl, __m128i) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i ilo = _mm_unpacklo_epi8(img, zero), ihi = _mm_unpackhi_epi8(img, zero);
    si = _mm_add_epi64(si, _mm_sad_epu8(img, zero));
    sii32 = _mm_add_epi32(sii32, squares(ilo, ihi, ilo, ihi));
    if (kTemplateStats || kCross) {
      const __m128i tlo = _mm_unpacklo_epi8(tpl, zero), thi = _mm_unpackhi_epi8(tpl, zero);
      if (kTemplateStats) {
        st = _mm_add_epi64(st, _mm_sad_epu8(tpl, zero));
        stt32 = _mm_add_epi32(stt32, squares(tlo, thi, tlo, thi));
      }
      if (kCross) sit32 = _mm_add_epi32(sit32, squares(ilo, ihi, tlo, thi));
    }
  }

  inline void flush() {
    sii = _mm_add_epi64(sii, widenU32(sii32));
    stt = _mm_add_epi64(stt, widenU32(stt32));
    sit = _mm_add_epi64(sit, widenU32(sit32));
    // Without this reset the next flush would count the same rows again.
    sii32 = stt32 = sit32 = _mm_setzero_si128();
  }

  inline bool endRow() {
    // The fixed bodies wait for the flush in patchSums: 16 rows of at most 260100 come to 4161600
    // per lane, far below the 32-bit limit.
    if (kBody == kGeneral) flush();
    return true;
  }
};

struct PatchSums {
  uint64_t si = 0, sii = 0, st = 0, stt = 0, sit = 0;
};

// With both options off templ is replaced by null, so walkPatch loads no template bytes. A sum
// whose option is off comes back as 0, and the caller must supply it from elsewhere.
template <BodyWidth kBody, bool kTemplateStats, bool kCross>
PatchSums patchSums(const uint8_t* image, int32_t stride, const uint8_t* templ, int32_t s) {
  SumVisitor<kBody, kTemplateStats, kCross> v;
  walkPatch<kBody>(image, stride, (kTemplateStats || kCross) ? templ : nullptr, s, v);
  // Needed by the fixed bodies, which have not flushed yet; after the general body it only adds
  // zeros.
  v.flush();
  PatchSums out;
  out.si = addU64Lanes(v.si);
  out.sii = addU64Lanes(v.sii);
  out.st = addU64Lanes(v.st);
  out.stt = addU64Lanes(v.stt);
  out.sit = addU64Lanes(v.sit);
  return out;
}

// The correlation from integer sums. Every integer (and every integer product)
// is converted to float before the single-precision arithmetic.
float nccFromSums(uint64_t si, uint64_t sii, uint64_t st, uint64_t stt, uint64_t sit, int32_t s) {
  // vi, vt and cov are the variances and the covariance times s * s, a factor that cancels in the
  // quotient. For image 1 2 3 4 and template 1 3 2 4, si = st = 10, sii = stt = 30 and sit = 29,
  // so vi = vt = 30 - 25 = 5, cov = 29 - 25 = 4 and the result is 16 / 25 = 0.64.
  const float inv = 1.0f / static_cast<float>(static_cast<int64_t>(s) * s);
  // The square is formed in uint64_t before conversion, and fits for s up to 4104 even with every
  // pixel at 255.
  const float vi = static_cast<float>(sii) - inv * static_cast<float>(si * si);
  const float vt = static_cast<float>(stt) - inv * static_cast<float>(st * st);
  const float den = vi * vt;
  if (den < FLT_EPSILON) return 0.0f;
  const float cov = static_cast<float>(sit) - inv * static_cast<float>(si * st);
  // The product with |cov| keeps the sign that squaring would lose. No square root is taken, so a
  // limit of 0.8 on the coefficient corresponds to 0.64 here.
  return cov * std::fabs(cov) / den;
}

template <BodyWidth kBody>
void statsBody(const uint8_t* patch, int32_t s, uint64_t* sum, uint64_t* sumSq) {
  if (s < 1) {
    *sum = 0;
    *sumSq = 0;
    return;
  }
  // The patch is contiguous, so it is walked as an image with stride s and its results land in si
  // and sii.
  const PatchSums p = patchSums<kBody, false, false>(patch, s, nullptr, s);
  *sum = p.si;
  *sumSq = p.sii;
}

template <BodyWidth kBody>
float nccBody(const uint8_t* image, const uint8_t* templ, int32_t stride, int32_t s) {
  // With s = 0 the factor 1 / (s * s) would be infinite and the result NaN.
  if (s < 1) return 0.0f;
  const PatchSums p = patchSums<kBody, true, true>(image, stride, templ, s);
  return nccFromSums(p.si, p.sii, p.st, p.stt, p.sit, s);
}

template <BodyWidth kBody>
float nccWithStatsBody(const uint8_t* image, const uint8_t* templ, int32_t stride, int32_t s,
                       uint64_t templateSum, uint64_t templateSumSq) {
  if (s < 1) return 0.0f;
  // The walk skips the template's own sums, so templateSum and templateSumSq must describe this
  // same templ and s.
  const PatchSums p = patchSums<kBody, false, true>(image, stride, templ, s);
  return nccFromSums(p.si, p.sii, templateSum, templateSumSq, p.sit, s);
}

// Adds up |image - templ| one row at a time. sadBody fills the leading fields by position in
// braces, so threshold and earlyExit must stay first and in this order.
template <BodyWidth kBody>
struct SadVisitor {
  int64_t threshold;
  bool earlyExit;
  int64_t total = 0;
  __m128i row = _mm_setzero_si128();

  inline void chunk(__m128i img, __m128i tpl, __m128i) { row = _mm_add_epi64(row, _mm_sad_epu8(img, tpl)); }
  inline bool endRow() {
    total += static_cast<int64_t>(addU64Lanes(row));
    row = _mm_setzero_si128();
    // The comparison is strict and made at row ends, so a total equal to threshold keeps going and
    // a stopped total covers whole rows.
    return !(earlyExit && total > threshold);
  }
};

// |image - templ + c| in 16-bit lanes (at most 510), masked to the patch.
template <BodyWidth kBody>
struct SadCentredVisitor {
  int64_t threshold;
  bool earlyExit;
  __m128i centre;
  int64_t total = 0;
  __m128i row = _mm_setzero_si128();

  inline void chunk(__m128i img, __m128i tpl, __m128i mask) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i ones = _mm_set1_epi16(1);
    // Zero-extended bytes with c in -255 to 255 give -510 to 510, so the 16-bit arithmetic cannot
    // wrap.
    __m128i lo = _mm_sub_epi16(_mm_add_epi16(_mm_unpacklo_epi8(img, zero), centre),
                               _mm_unpacklo_epi8(tpl, zero));
    // Past the patch both bytes are 0 but c remains, so each such lane would add |c|: with s = 5
    // and c = 7, the three spare lanes of an 8-byte chunk would add 21 per row. Interleaving the
    // mask with itself widens each 0xFF byte to 0xFFFF.
    lo = _mm_and_si128(_mm_abs_epi16(lo), _mm_unpacklo_epi8(mask, mask));
    // Multiplying by one sums neighbouring 16-bit lanes into 32-bit lanes, at most 1020 each.
    row = _mm_add_epi32(row, _mm_madd_epi16(lo, ones));
    if (kBody != kWidth8) {
      __m128i hi = _mm_sub_epi16(_mm_add_epi16(_mm_unpackhi_epi8(img, zero), centre),
                                 _mm_unpackhi_epi8(tpl, zero));
      hi = _mm_and_si128(_mm_abs_epi16(hi), _mm_unpackhi_epi8(mask, mask));
      row = _mm_add_epi32(row, _mm_madd_epi16(hi, ones));
    }
  }
  inline bool endRow() {
    // row holds 32-bit lanes here, unlike the 64-bit ones of SadVisitor, so it is widened before
    // the halves are added.
    total += static_cast<int64_t>(addU64Lanes(widenU32(row)));
    row = _mm_setzero_si128();
    return !(earlyExit && total > threshold);
  }
};

template <BodyWidth kBody>
int32_t sadBody(const uint8_t* image, const uint8_t* templ, int32_t stride, int32_t s,
                int32_t threshold, uint8_t earlyExit) {
  if (s < 1) return 0;
  SadVisitor<kBody> v{threshold, earlyExit != 0};
  walkPatch<kBody>(image, stride, templ, s, v);
  // At 255 per pixel a full sum fits int32_t for s up to 2901.
  return static_cast<int32_t>(v.total);
}

template <BodyWidth kBody>
int32_t sadCentredBody(const uint8_t* image, const uint8_t* templ, int32_t stride, int32_t s,
                       int32_t threshold, uint8_t earlyExit) {
  // Must come before the centre pixels are read, since an empty patch has none.
  if (s < 1) return 0;
  // For s = 3 the centre is row 1, column 1; for an even size such as 4 it is row 2, column 2,
  // below and to the right of the middle.
  const int64_t mid = s / 2;
  const int c = templ[mid * s + mid] - image[mid * stride + mid];
  SadCentredVisitor<kBody> v{threshold, earlyExit != 0, _mm_set1_epi16(static_cast<int16_t>(c))};
  walkPatch<kBody>(image, stride, templ, s, v);
  return static_cast<int32_t>(v.total);
}

}  // namespace

void patchStats(const uint8_t* patch, int32_t s, uint64_t* sum, uint64_t* sumSq) {
  patchStatsKernel(patch, s, sum, sumSq);
}

void patchStatsKernel(const uint8_t* patch, int32_t s, uint64_t* sum, uint64_t* sumSq) {
  // Sizes below 1 take this branch too, and statsBody then writes the zeros.
  if (s <= 8) return statsBody<kWidth8>(patch, s, sum, sumSq);
  if (s <= 16) return statsBody<kWidth16>(patch, s, sum, sumSq);
  statsBody<kGeneral>(patch, s, sum, sumSq);
}

void patchStats8Kernel(const uint8_t* patch, int32_t s, uint64_t* sum, uint64_t* sumSq) {
  // The 8-wide body reads a single chunk per row, so a larger patch has to go back through the
  // size choice.
  if (s > 8) return patchStatsKernel(patch, s, sum, sumSq);
  statsBody<kWidth8>(patch, s, sum, sumSq);
}

void patchStats16Kernel(const uint8_t* patch, int32_t s, uint64_t* sum, uint64_t* sumSq) {
  if (s > 16) return patchStatsKernel(patch, s, sum, sumSq);
  // Smaller sizes work here as well: at s = 5 the mask keeps 5 of the 16 bytes, and the sums equal
  // those of the 8-wide body.
  statsBody<kWidth16>(patch, s, sum, sumSq);
}

float patchNcc(const uint8_t* image, const uint8_t* templ, int32_t imageStride, int32_t s) {
  return patchNccKernel(image, templ, imageStride, s);
}

float patchNccKernel(const uint8_t* image, const uint8_t* templ, int32_t imageStride, int32_t s) {
  if (s <= 8) return nccBody<kWidth8>(image, templ, imageStride, s);
  if (s <= 16) return nccBody<kWidth16>(image, templ, imageStride, s);
  return nccBody<kGeneral>(image, templ, imageStride, s);
}

float patchNcc8Kernel(const uint8_t* image, const uint8_t* templ, int32_t imageStride, int32_t s) {
  if (s > 8) return patchNccKernel(image, templ, imageStride, s);
  return nccBody<kWidth8>(image, templ, imageStride, s);
}

float patchNcc16Kernel(const uint8_t* image, const uint8_t* templ, int32_t imageStride, int32_t s) {
  if (s > 16) return patchNccKernel(image, templ, imageStride, s);
  return nccBody<kWidth16>(image, templ, imageStride, s);
}

// Saves summing the template again when it is compared at many positions. The sums are integers,
// so values from patchStats lead to the same float bits as patchNcc.
float patchNccWithStats(const uint8_t* image, const uint8_t* templ, int32_t imageStride, int32_t s,
                        uint64_t templateSum, uint64_t templateSumSq) {
  return patchNccWithStatsKernel(image, templ, imageStride, s, templateSum, templateSumSq);
}

float patchNccWithStatsKernel(const uint8_t* image, const uint8_t* templ, int32_t imageStride,
                              int32_t s, uint64_t templateSum, uint64_t templateSumSq) {
  if (s <= 8) return nccWithStatsBody<kWidth8>(image, templ, imageStride, s, templateSum, templateSumSq);
  if (s <= 16) return nccWithStatsBody<kWidth16>(image, templ, imageStride, s, templateSum, templateSumSq);
  return nccWithStatsBody<kGeneral>(image, templ, imageStride, s, templateSum, templateSumSq);
}

float patchNccWithStats8Kernel(const uint8_t* image, const uint8_t* templ, int32_t imageStride,
                               int32_t s, uint64_t templateSum, uint64_t templateSumSq) {
  if (s > 8) return patchNccWithStatsKernel(image, templ, imageStride, s, templateSum, templateSumSq);
  return nccWithStatsBody<kWidth8>(image, templ, imageStride, s, templateSum, templateSumSq);
}

float patchNccWithStats16Kernel(const uint8_t* image, const uint8_t* templ, int32_t imageStride,
                                int32_t s, uint64_t templateSum, uint64_t templateSumSq) {
  if (s > 16) return patchNccWithStatsKernel(image, templ, imageStride, s, templateSum, templateSumSq);
  return nccWithStatsBody<kWidth16>(image, templ, imageStride, s, templateSum, templateSumSq);
}

int32_t patchSad(const uint8_t* image, const uint8_t* templ, int32_t imageStride, int32_t s,
                 int32_t threshold, uint8_t earlyExit) {
  return patchSadKernel(image, templ, imageStride, s, threshold, earlyExit);
}

// The 8-wide body is reached through this choice alone, as the plain difference has no separate
// 8-wide kernel.
int32_t patchSadKernel(const uint8_t* image, const uint8_t* templ, int32_t imageStride, int32_t s,
                       int32_t threshold, uint8_t earlyExit) {
  if (s <= 8) return sadBody<kWidth8>(image, templ, imageStride, s, threshold, earlyExit);
  if (s <= 16) return sadBody<kWidth16>(image, templ, imageStride, s, threshold, earlyExit);
  return sadBody<kGeneral>(image, templ, imageStride, s, threshold, earlyExit);
}

int32_t patchSad16Kernel(const uint8_t* image, const uint8_t* templ, int32_t imageStride, int32_t s,
                         int32_t threshold, uint8_t earlyExit) {
  if (s > 16) return patchSadKernel(image, templ, imageStride, s, threshold, earlyExit);
  return sadBody<kWidth16>(image, templ, imageStride, s, threshold, earlyExit);
}

// An image equal to the template plus a constant k gives 0 here, while patchSad gives |k| * s * s.
int32_t patchSadCentred(const uint8_t* image, const uint8_t* templ, int32_t imageStride, int32_t s,
                        int32_t threshold, uint8_t earlyExit) {
  return patchSadCentredKernel(image, templ, imageStride, s, threshold, earlyExit);
}

int32_t patchSadCentredKernel(const uint8_t* image, const uint8_t* templ, int32_t imageStride,
                              int32_t s, int32_t threshold, uint8_t earlyExit) {
  if (s <= 8) return sadCentredBody<kWidth8>(image, templ, imageStride, s, threshold, earlyExit);
  if (s <= 16) return sadCentredBody<kWidth16>(image, templ, imageStride, s, threshold, earlyExit);
  return sadCentredBody<kGeneral>(image, templ, imageStride, s, threshold, earlyExit);
}

int32_t patchSadCentred8Kernel(const uint8_t* image, const uint8_t* templ, int32_t imageStride,
                               int32_t s, int32_t threshold, uint8_t earlyExit) {
  if (s > 8) return patchSadCentredKernel(image, templ, imageStride, s, threshold, earlyExit);
  return sadCentredBody<kWidth8>(image, templ, imageStride, s, threshold, earlyExit);
}

int32_t patchSadCentred16Kernel(const uint8_t* image, const uint8_t* templ, int32_t imageStride,
                                int32_t s, int32_t threshold, uint8_t earlyExit) {
  if (s > 16) return patchSadCentredKernel(image, templ, imageStride, s, threshold, earlyExit);
  // For s <= 8 the upper eight lanes hold nothing but c, and the widened mask clears them.
  return sadCentredBody<kWidth16>(image, templ, imageStride, s, threshold, earlyExit);
}

}  // namespace vizar
