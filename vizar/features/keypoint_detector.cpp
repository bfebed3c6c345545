/*
 * Finds corners in an 8-bit image at several scales and returns them best score first. detect
 * fills the pyramid, then one of two selection paths runs the segment test and suppression on the
 * levels above 0. refineAcrossLevels drops corners beaten by a neighbouring level and converts the
 * rest to base-image coordinates. The pyramid, record arrays and scratch planes are members reused
 * between calls, so one object can run only one detect at a time.
 */
#include "vizar/features/keypoint_detector.h"

#include <cmath>
#include <cstring>

#include "vizar/core/allocator_hooks.h"
#include "vizar/core/image.h"
#include "vizar/core/image_smoother.h"
#include "vizar/features/counted_objects.h"
#include "vizar/features/image_resampler.h"
#include "vizar/features/pyramid_kernels.h"

namespace vizar {

namespace {

// Used once, on the input that becomes level 1; kLevelTaps serves both smoothing passes around
// each 2:1 decimation.
constexpr uint8_t kInputTaps[3] = {4, 30, 60};
constexpr uint8_t kLevelTaps[3] = {7, 32, 50};
// smoothU8 and the work-size query in ensureBuffers must get the same size, since the scratch
// block is sized from it.
constexpr int32_t kSmoothSize = 5;
// The segment test needs a 3-pixel border on both sides.
constexpr int32_t kMinDetectableSize = 7;

// Smooths src into dst; a plane too small for the kernel's border is copied
// as it is, so every level holds defined pixels.
void smoothOrCopy(const ImageSmoother& smoother, const uint8_t* src, int32_t w, int32_t h,
                  uint8_t* dst, const uint8_t* taps, uint8_t* work) {
  if (w <= 0 || h <= 0) return;
  if (smoother.smoothU8(src, w, h, dst, taps, kSmoothSize, work)) return;
  if (src != dst) std::memmove(dst, src, static_cast<size_t>(w) * static_cast<size_t>(h));
}

// FAST score of pixel (x, y) of a plane; the caller keeps the circle inside.
inline float scoreAt(const FastScorer& score, const PlanarImage& plane, const int32_t offsets[16],
                     int32_t x, int32_t y) {
  // Rows are addressed by the plane's width, so offsets must come from circleOffsets with that
  // same width.
  return score(plane.data + static_cast<size_t>(y) * plane.width + x, offsets);
}

// Turns row and column steps into distances from the centre byte: with stride 640, three rows up
// and one column right is -3 * 640 + 1 = -1919.
void circleOffsets(int32_t stride, int32_t offsets[16]) {
  for (int i = 0; i < 16; ++i) offsets[i] = kFastCircleDy[i] * stride + kFastCircleDx[i];
}

// Copies by assignment: the record's virtual destructor makes it not trivially copyable, which
// rules out memcpy.
void copyRecords(const KeypointRecord* from, int32_t n, KeypointRecord* to) {
  for (int32_t i = 0; i < n; ++i) to[i] = from[i];
}

}  // namespace

KeypointDetector::KeypointDetector() {
  fastCandidates = newCountedArray<KeypointRecord>(kRecordCapacity);
  suppressedKeypoints = newCountedArray<KeypointRecord>(kRecordCapacity);
  refinedKeypoints = newCountedArray<KeypointRecord>(kRecordCapacity);
  cellKeypoints = newCountedArray<KeypointRecord>(kRecordCapacity);
  selectedKeypoints = newCountedArray<KeypointRecord>(kRecordCapacity);
  fastState = hookNew<FastWorkState>();
  if (fastState) fastState->init();
  // One missing block makes the detector unusable, and recordCapacity 0 makes refineAcrossLevels
  // return before it touches an array. The pyramid is not tested here because buildPyramid creates
  // it on first use.
  valid_ = fastCandidates && suppressedKeypoints && refinedKeypoints && cellKeypoints &&
           selectedKeypoints && fastState;
  recordCapacity = valid_ ? kRecordCapacity : 0;
}

KeypointDetector::~KeypointDetector() {
  deleteCountedArray(fastCandidates);
  deleteCountedArray(suppressedKeypoints);
  deleteCountedArray(refinedKeypoints);
  deleteCountedArray(cellKeypoints);
  deleteCountedArray(selectedKeypoints);
  deleteCountedArray(pyramid);
  if (fastState) {
    // Must come before hookDelete, while the object still exists.
    fastState->release();
    hookDelete(fastState);
  }
  freeCountedBlock(luma);
  freeCountedBlock(smoothed);
  freeCountedBlock(smoothWork);
}

// Takes effect at the next detect; selectByGrid scales the cell to each level.
bool KeypointDetector::setGrid(int32_t cellW, int32_t cellH) {
  if (cellW < 1 || cellH < 1) return false;
  gridEnabled = 1;
  cellWidth = cellW;
  cellHeight = cellH;
  return true;
}

bool KeypointDetector::clearGrid() {
  gridEnabled = 0;
  return true;
}

// The capacity returns to 0 with the pointers, so the next ensureBuffers allocates again instead
// of using freed memory. The pyramid keeps its levels.
void KeypointDetector::releaseLumaBuffers() {
  freeCountedBlock(luma);
  freeCountedBlock(smoothed);
  luma = smoothed = nullptr;
  lumaCapacity = 0;
}

void KeypointDetector::releaseWorkBuffer() {
  freeCountedBlock(smoothWork);
  smoothWork = nullptr;
  workCapacity = 0;
}

// Replaces a block only when it is too small. For a 640 x 480 input, level 0 is 853 x 640, so luma
// and smoothed need 545920 bytes each.
bool KeypointDetector::ensureBuffers(int32_t w, int32_t h, int32_t w0, int32_t h0) {
  // The luma and smoothing buffers hold the input and level 0 (the larger);
  // sizes in 64-bit integers, since a float product of two level sides
  // rounds below the pixel count once it passes 2^24.
  const uint64_t input = static_cast<uint64_t>(w) * static_cast<uint64_t>(h);
  const uint64_t level0 = static_cast<uint64_t>(w0) * static_cast<uint64_t>(h0);
  const uint64_t need64 = input > level0 ? input : level0;
  // Capacities are int32_t, so a larger need is refused before the cast.
  if (need64 > 0x7FFFFFFFull) return false;
  const int32_t need = static_cast<int32_t>(need64);
  if (lumaCapacity < need) {
    releaseLumaBuffers();
    luma = allocZeroedArray<uint8_t>(need64);
    smoothed = allocZeroedArray<uint8_t>(need64);
    // If only one of the pair was allocated it is freed too, so lumaCapacity always describes
    // both.
    if (!luma || !smoothed) {
      releaseLumaBuffers();
      return false;
    }
    lumaCapacity = need;
  }
  // The work block's size in 64 bits: the 32-bit query wraps for sizes the
  // image limit still allows.
  const uint64_t workNeed64 = 6ull * (static_cast<uint64_t>(w0) + 4) * (static_cast<uint64_t>(h0) + 4);
  if (workNeed64 > 0x7FFFFFFFull) return false;
  const ImageSmoother smoother;
  uint64_t workNeed = smoother.smoothU8WorkSize(w0, h0, kSmoothSize);
  // Taking the larger figure keeps a wrapped query from shrinking the block. Level 0 at 853 x 640
  // gives 6 * 857 * 644 = 3311448 bytes.
  if (workNeed < workNeed64) workNeed = workNeed64;
  if (static_cast<uint64_t>(workCapacity) < workNeed) {
    releaseWorkBuffer();
    smoothWork = allocZeroedArray<uint8_t>(workNeed);
    if (!smoothWork) return false;
    workCapacity = static_cast<int32_t>(workNeed);
  }
  return true;
}

// Builds two interleaved chains. A 640 x 480 input gives 640 x 480, 320 x 240 and 160 x 120 for
// levels 1, 3 and 5, and 853 x 640, 426 x 320, 213 x 160 and 106 x 80 for levels 0, 2, 4 and 6. A
// failure part-way can leave old and new levels mixed.
bool KeypointDetector::buildPyramid(const uint8_t* src, int32_t w, int32_t h, int32_t channels) {
  const float w0f = 2.0f * static_cast<float>(w) / 1.5f, h0f = 2.0f * static_cast<float>(h) / 1.5f;
  // Converting a float outside the int32_t range is undefined, so this test precedes the casts.
  if (!(w0f < 2147483520.0f && h0f < 2147483520.0f)) return false;  // largest float below 2^31
  const int32_t w0 = static_cast<int32_t>(w0f);
  const int32_t h0 = static_cast<int32_t>(h0f);
  const int32_t w2 = static_cast<int32_t>(static_cast<float>(w) / 1.5f);
  const int32_t h2 = static_cast<int32_t>(static_cast<float>(h) / 1.5f);
  if (!ensureBuffers(w, h, w0, h0)) return false;

  const size_t planeBytes = static_cast<size_t>(w) * static_cast<size_t>(h);
  if (channels == 3) {
    convertPlanesToLuma(src, src + planeBytes, src + 2 * planeBytes, luma, planeBytes);
  } else {
    std::memcpy(luma, src, planeBytes);
  }
  const ImageSmoother smoother;
  const ImageResampler resampler;
  // smoothed must hold this result until it is copied to level 1. Level 0 is interpolated from the
  // unsmoothed luma, before reduceInto reuses both buffers as scratch.
  smoothOrCopy(smoother, luma, w, h, smoothed, kInputTaps, smoothWork);

  levelCount = kLevelCount;
  if (!pyramid) {
    pyramid = newCountedArrayOf<PlanarImage>(kLevelCount, 0u, 0u, 1u);
    if (!pyramid) {
      // Keeps loops over levelCount from indexing a null pyramid.
      levelCount = 0;
      return false;
    }
  }
  if (!pyramid[0].resize(static_cast<uint32_t>(w0), static_cast<uint32_t>(h0), 1)) return false;
  if (pyramid[0].data) resampler.resizeBilinear(pyramid[0].data, w0, h0, luma, w, h, 1);

  // Each level is smoothed, decimated 2:1 and smoothed again from the level
  // two steps finer: odd levels from the input, even ones from level 0.
  auto reduceInto = [&](int32_t target, int32_t tw, int32_t th) -> bool {
    if (!pyramid[target].resize(static_cast<uint32_t>(tw), static_cast<uint32_t>(th), 1)) {
      return false;
    }
    // Tiny inputs reach a zero side on coarse levels, for example level 2 of an image one pixel
    // wide; such a level stays empty.
    if (tw == 0 || th == 0) return true;
    const PlanarImage& from = pyramid[target - 2];
    const int32_t fw = static_cast<int32_t>(from.width), fh = static_cast<int32_t>(from.height);
    smoothOrCopy(smoother, from.data, fw, fh, smoothed, kLevelTaps, smoothWork);
    if (!decimateHalf(smoothed, fw, fh, luma, tw, th)) return false;
    smoothOrCopy(smoother, luma, tw, th, pyramid[target].data, kLevelTaps, smoothWork);
    return true;
  };
  int32_t a = w, b = h, c = w2, d = h2;
  for (int32_t i = 1; i <= 3; ++i, a /= 2, b /= 2, c /= 2, d /= 2) {
    if (i == 1) {
      if (!pyramid[1].resize(static_cast<uint32_t>(a), static_cast<uint32_t>(b), 1)) return false;
      // Must precede the reduceInto call for level 2, which overwrites smoothed.
      std::memcpy(pyramid[1].data, smoothed, planeBytes);
    } else if (!reduceInto(2 * i - 1, a, b)) {
      return false;
    }
    if (!reduceInto(2 * i, c, d)) return false;
  }
  return true;
}

bool KeypointDetector::detect(const uint8_t* src, int32_t w, int32_t h, int32_t channels,
                              KeypointRecord* out, int32_t* outCount, int32_t maxCount) {
  if (!outCount) return false;
  *outCount = 0;
  // A null out is accepted when maxCount is zero or less, because no record is written then.
  if (!valid_ || !src || (!out && maxCount > 0) || w <= 0 || h <= 0) return false;
  uint64_t bytes = 0;
  if (!imageByteCount(static_cast<uint64_t>(w), static_cast<uint64_t>(h), channels == 3 ? 3 : 1,
                      &bytes)) {
    return false;
  }
  if (!buildPyramid(src, w, h, channels)) return false;
  if (gridEnabled) return selectByGrid(w, h, out, outCount, maxCount);
  return selectWholeLevels(out, outCount, maxCount);
}

// A level that is too small yields 0 and the search goes on, while -1 aborts the whole detect.
// Each call refills suppressedKeypoints, so refine its result before the next call.
int32_t KeypointDetector::detectAndSuppress(int32_t level, int32_t x0, int32_t y0, int32_t cw,
                                            int32_t ch) {
  const PlanarImage& plane = pyramid[level];
  const int32_t w = static_cast<int32_t>(plane.width), h = static_cast<int32_t>(plane.height);
  if (w < kMinDetectableSize || h < kMinDetectableSize || !plane.data) return 0;
  int32_t candidates = 0, survivors = 0;
  detectFastCandidates(*fastState, plane.data, x0, y0, w, h, fastThreshold, cw, ch, fastCandidates,
                       &candidates, recordCapacity);
  if (!scoreAndSuppressFast(*fastState, plane.data, w, h, fastThreshold, fastCandidates,
                            candidates, suppressedKeypoints, &survivors, recordCapacity)) {
    return -1;
  }
  return survivors;
}

// Equal scores on a neighbouring level do not eliminate a corner. Appending at *count lets
// selectWholeLevels gather all levels in one list, while selectByGrid restarts at 0 for each cell.
void KeypointDetector::refineAcrossLevels(int32_t L, int32_t n, int32_t* count) {
  if (!pyramid || L < 0 || L >= levelCount || *count >= recordCapacity) return;
  const PlanarImage& level = pyramid[L];
  const int32_t wl = static_cast<int32_t>(level.width), hl = static_cast<int32_t>(level.height);
  const bool hasBelow = L > 0;
  const bool hasAbove = L < levelCount - 1;
  const PlanarImage* below = hasBelow ? &pyramid[L - 1] : nullptr;
  const PlanarImage* above = hasAbove ? &pyramid[L + 1] : nullptr;
  int32_t belowOffsets[16], aboveOffsets[16];
  if (below) circleOffsets(static_cast<int32_t>(below->width), belowOffsets);
  if (above) circleOffsets(static_cast<int32_t>(above->width), aboveOffsets);
  const float wb = below ? static_cast<float>(below->width) : 0.0f;
  const float hb = below ? static_cast<float>(below->height) : 0.0f;
  const int32_t wa = above ? static_cast<int32_t>(above->width) : 0;
  const int32_t ha = above ? static_cast<int32_t>(above->height) : 0;
  const bool odd = (L & 1) != 0;
  // Base pixels per level pixel, with a further factor of 1.5 on even levels: level 3 gives 2,
  // level 4 gives 2 * 1.5 = 3 and level 6 gives 4 * 1.5 = 6.
  const float power = std::ldexp(1.0f, (L - 1) / 2);
  const FastScorer score(fastThreshold);

  for (int32_t i = 0; i < n; ++i) {
    const KeypointRecord& kp = suppressedKeypoints[i];
    const float s = kp.score;
    const int32_t x = static_cast<int32_t>(kp.x), y = static_cast<int32_t>(kp.y);
    if (!(x >= 5 && x <= wl - 5 && y >= 5 && y <= hl - 5)) continue;

    float sBelow = 0.0f, sAbove = 0.0f;
    if (below) {
      // An odd level is 3/4 the size of the one below, an even level 2/3. So x = 100 maps to
      // 133.33 from level 1 and to 150 from level 2.
      const float xb = odd ? (2.0f * static_cast<float>(x)) / 1.5f : 1.5f * static_cast<float>(x);
      const float yb = odd ? (2.0f * static_cast<float>(y)) / 1.5f : 1.5f * static_cast<float>(y);
      // Leaves room for the circle and for the extra pixel at xi + 1 and yi + 1. A corner that
      // cannot be compared is dropped, not kept unchecked.
      if (!(xb > 5.0f && xb < wb - 5.0f && yb > 5.0f && yb < hb - 5.0f)) continue;
      const int32_t xi = static_cast<int32_t>(xb), yi = static_cast<int32_t>(yb);
      const float fx = xb - std::floor(xb), fy = yb - std::floor(yb);
      sBelow = (((1.0f - fx) * (1.0f - fy) * scoreAt(score, *below, belowOffsets, xi, yi) +
                 fx * (1.0f - fy) * scoreAt(score, *below, belowOffsets, xi + 1, yi)) +
                (1.0f - fx) * fy * scoreAt(score, *below, belowOffsets, xi, yi + 1)) +
               fx * fy * scoreAt(score, *below, belowOffsets, xi + 1, yi + 1);
      if (sBelow > s) continue;
    }
    if (above) {
      // No interpolation on this side: x = 100 on level 1 maps to 66.67 and is scored at pixel 66.
      const float xa = odd ? static_cast<float>(x) / 1.5f : 0.75f * static_cast<float>(x);
      const float ya = odd ? static_cast<float>(y) / 1.5f : 0.75f * static_cast<float>(y);
      const int32_t xi = static_cast<int32_t>(xa), yi = static_cast<int32_t>(ya);
      if (!(xi >= 6 && xi < wa - 5 && yi >= 6 && yi < ha - 5)) continue;
      sAbove = scoreAt(score, *above, aboveOffsets, xi, yi);
      if (sAbove > s) continue;
    }

    // Offset of the score parabola's vertex in level steps, negative
    // towards the finer level.
    float o = 0.0f;
    // With s = 20, sBelow = 16 and sAbove = 12, dd is -24 and o = 4 / -24 = -0.17. Neither
    // neighbour exceeds s here, so o stays within half a step. The last level has nothing above it
    // and keeps o = 0.
    if (below && above) {
      const float dd = (2.0f * sBelow + 2.0f * sAbove) - 4.0f * s;
      if (dd != 0.0f) o = (sBelow - sAbove) / dd;
    }
    const float a = std::pow(1.33f, o), b = std::pow(1.5f, o);
    // The base is the size ratio towards the side the vertex leans to: about 4/3 below and 1.5
    // above an odd level, the reverse for an even one. On an odd level, o = -0.17 gives 1.33^-0.17
    // = 0.95.
    const float r = odd ? (o < 0.0f ? a : b) : (o < 0.0f ? b : a);

    KeypointRecord& rec = refinedKeypoints[*count];
    rec.score = s;
    rec.levelX = x;
    rec.levelY = y;
    rec.x = power * static_cast<float>(x);
    rec.y = power * static_cast<float>(y);
    if (!odd) {
      rec.x *= 1.5f;
      rec.y *= 1.5f;
    }
    rec.level = L;
    rec.reservedInt = 0;
    rec.reservedFloat = 0.0f;
    rec.levelSigma = r;
    // With r = 1, level 3 gives 1/2 and level 4 gives 1/2 / 1.5 = 1/3, the level's size relative
    // to the input.
    float scale = 1.0f / (power * r);
    if (!odd) scale /= 1.5f;
    rec.scale = scale;
    if (++*count >= recordCapacity) return;
  }
}

// Level 0 is not searched and serves only as the finer neighbour of level 1. Levels are visited
// finest first, so if they fill the array, the coarser ones are not searched.
bool KeypointDetector::selectWholeLevels(KeypointRecord* out, int32_t* outCount,
                                         int32_t maxCount) {
  int32_t total = 0;
  for (int32_t L = 1; L < levelCount && total < recordCapacity; ++L) {
    const int32_t n = detectAndSuppress(L, 0, 0, static_cast<int32_t>(pyramid[L].width),
                                        static_cast<int32_t>(pyramid[L].height));
    if (n < 0) return false;
    refineAcrossLevels(L, n, &total);
  }
  sortKeypointsByScore(refinedKeypoints, total);
  const int32_t m = maxCount <= 0 ? 0 : (total < maxCount ? total : maxCount);
  copyRecords(refinedKeypoints, m, out);
  *outCount = m;
  return true;
}

bool KeypointDetector::selectByGrid(int32_t w, int32_t h, KeypointRecord* out, int32_t* outCount,
                                    int32_t maxCount) {
  // The cell share below relies on at most recordCapacity records in all.
  if (maxCount > recordCapacity) maxCount = recordCapacity;
  int32_t total = 0;
  for (int32_t L = 1; L < levelCount; ++L) {
    const int32_t wl = static_cast<int32_t>(pyramid[L].width);
    const int32_t hl = static_cast<int32_t>(pyramid[L].height);
    // Nothing is found on a level below the test's border, and its cells
    // could come to no pixels at all.
    if (wl < kMinDetectableSize || hl < kMinDetectableSize) continue;
    // Cells shrink with the level: for a 640-pixel input, level 4 is 213 wide and a 100-pixel cell
    // becomes 33.
    int32_t cw = static_cast<int32_t>(static_cast<float>(wl) / static_cast<float>(w) *
                                      static_cast<float>(cellWidth));
    int32_t ch = static_cast<int32_t>(static_cast<float>(hl) / static_cast<float>(h) *
                                      static_cast<float>(cellHeight));
    if (cw < 1) cw = 1;  // a cell never shrinks below one pixel
    if (ch < 1) ch = 1;
    // Rounding up covers the remainder with a partial cell. A 213 x 160 level with 33-pixel cells
    // has 7 x 5 cells, so a maxCount of 4096 allows 117 records per cell.
    const int64_t nx = (static_cast<int64_t>(wl) + cw - 1) / cw;
    const int64_t ny = (static_cast<int64_t>(hl) + ch - 1) / ch;
    const int64_t perCell = maxCount / (nx * ny);

    int32_t levelTotal = 0;
    // With more cells than maxCount the share is 0 and the level contributes nothing.
    if (perCell > 0) {
      for (int64_t cy = 0; cy < ny; ++cy) {
        for (int64_t cx = 0; cx < nx; ++cx) {
          const int32_t n = detectAndSuppress(L, static_cast<int32_t>(cx * cw),
                                              static_cast<int32_t>(cy * ch), cw, ch);
          if (n < 0) return false;
          int32_t m = 0;
          refineAcrossLevels(L, n, &m);
          sortKeypointsByScore(refinedKeypoints, m);
          if (m > 0) {
            const int32_t take = m < perCell ? m : static_cast<int32_t>(perCell);
            copyRecords(refinedKeypoints, take, cellKeypoints + levelTotal);
            levelTotal += take;
          }
        }
      }
    }
    sortKeypointsByScore(cellKeypoints, levelTotal);
    // The loop copies before it tests, so levelLimit must be at least 1, which maxCount > 1
    // ensures.
    if (levelTotal > 0 && maxCount > 1) {
      const int32_t levelLimit = maxCount / 2;  // no level takes more than half
      int32_t copied = 0;
      while (true) {
        selectedKeypoints[total] = cellKeypoints[copied];
        ++copied;
        ++total;
        if (total >= recordCapacity || copied == levelTotal || copied == levelLimit) break;
      }
    }
    if (total >= recordCapacity) break;
  }
  // Six levels at half of maxCount each can gather up to three times maxCount, within
  // recordCapacity, so this sort decides between levels.
  sortKeypointsByScore(selectedKeypoints, total);
  const int32_t m = maxCount <= 0 ? 0 : (total < maxCount ? total : maxCount);
  copyRecords(selectedKeypoints, m, out);
  *outCount = m;
  return true;
}

}  // namespace vizar
