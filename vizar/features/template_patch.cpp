/*
 * Cuts a square patch out of a one-byte-per-pixel image and accepts it only if it is textured and
 * unlike its near neighbours. selectTemplatePatch checks the bounds, copies the rows into a packed
 * buffer, and runs the variance test before the ring test, so the correlations are computed only
 * for textured patches.
 */
#include "vizar/features/template_patch.h"

#include <cmath>
#include <cstddef>
#include <cstring>

#include "vizar/core/allocator_hooks.h"
#include "vizar/core/patch_similarity.h"

namespace vizar {

namespace {

// Positions far outside every image are refused before the truncating
// conversions, which have no value for them.
constexpr float kPositionLimit = 1073741824.0f;  // 2^30

bool positionUsable(float v) { return std::fabs(v) < kPositionLimit; }  // false for NaN

}  // namespace

bool patchVarianceAbove(int32_t s, uint64_t threshold, const uint8_t* patch) {
  if (s < 1 || !patch) return false;
  uint64_t sum = 0, sumSq = 0;
  patchStats(patch, s, &sum, &sumSq);
  // 128-bit products: sum^2 and threshold x s^2 overflow 64 bits for large
  // patches or thresholds.
  using U128 = unsigned __int128;
  const U128 n = static_cast<U128>(s) * static_cast<U128>(s);
  // The product is formed before the integer division, and sum^2 / n never exceeds sumSq, so the
  // unsigned difference cannot wrap. Pixels 10, 10, 10, 14 give sum 44 and sumSq 496, so the
  // spread is 496 - 484 = 12: above 2 x 4, but not above 3 x 4.
  const U128 spread = static_cast<U128>(sumSq) - static_cast<U128>(sum) * sum / n;
  return spread > static_cast<U128>(threshold) * n;
}

bool isPatchUnique(const uint8_t* image, int32_t width, int32_t height, const float* x,
                   const float* y, int32_t s, const uint8_t* templ, const float* nccThreshold) {
  if (!image || !x || !y || !templ || !nccThreshold || s < 1) return false;
  if (!positionUsable(*x) || !positionUsable(*y)) return true;  // no ring position in the image
  const float h1 = static_cast<float>(templateHalfBefore(s));
  const float h0 = static_cast<float>(templateHalfAfter(s));
  for (int32_t k = 0; k < kTemplateRingSize; ++k) {
    const float cx = *x + static_cast<float>(kTemplateRingDx[k]);
    const float cy = *y + static_cast<float>(kTemplateRingDy[k]);
    if (static_cast<int32_t>(cx - h1) < 0 || static_cast<int32_t>(h0 + cy) >= height ||
        static_cast<int32_t>(h0 + cx) >= width || static_cast<int32_t>(cy - h1) < 0) {
      continue;
    }
    const uint8_t* at = image + static_cast<ptrdiff_t>(static_cast<int32_t>(cy - h1)) * width +
                        static_cast<int32_t>(cx - h1);
    if (patchNccKernel(at, templ, width, s) >= *nccThreshold) return false;
  }
  return true;
}

bool selectTemplatePatch(const uint8_t* image, int32_t width, int32_t height, const float* x,
                         const float* y, int32_t s, const float* nccThreshold,
                         uint64_t varianceThreshold, uint8_t* templ) {
  if (!image || !x || !y || !nccThreshold || s < 1 || width <= 0 || height <= 0) return false;
  if (!positionUsable(*x) || !positionUsable(*y)) return false;
  const int32_t h1 = templateHalfBefore(s);
  // The conversion truncates toward zero: with s = 7 (h1 = 3), x = 2.9 gives column 0, while x =
  // 2.0 gives -1 and is refused. The 64-bit type keeps top + s and the later row offset from
  // overflowing.
  const int64_t top = static_cast<int32_t>(*y - static_cast<float>(h1));
  const int64_t left = static_cast<int32_t>(*x - static_cast<float>(h1));
  if (top + s > height || left + s > width || top < 0 || left < 0) return false;

  uint8_t* own = nullptr;
  // own stays null when the caller supplies templ, so the release at the end never touches the
  // caller's buffer.
  if (!templ) {
    own = allocZeroedArray<uint8_t>(static_cast<uint64_t>(s) * static_cast<uint64_t>(s));
    if (!own) return false;
    templ = own;
  }
  for (int32_t r = 0; r < s; ++r) {
    std::memcpy(templ + static_cast<ptrdiff_t>(r) * s, image + (top + r) * width + left,
                static_cast<size_t>(s));
  }
  // The copy is already done here, so a caller's templ holds the patch even when one of these
  // tests makes the result false.
  const bool ok = patchVarianceAbove(s, varianceThreshold, templ) &&
                  isPatchUnique(image, width, height, x, y, s, templ, nccThreshold);
  freeCountedBlock(own);
  return ok;
}

}  // namespace vizar
