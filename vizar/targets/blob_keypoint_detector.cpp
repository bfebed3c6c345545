#include "vizar/targets/blob_keypoint_detector.h"

#include <algorithm>

#include "vizar/core/allocator_hooks.h"
#include "vizar/features/blob_detector.h"

namespace vizar {

namespace {

// Pixels of a one-channel level that detectBlobs can scan, or 0 when the level
// is missing or its size does not fit the detector's i32 arithmetic.
uint64_t levelPixels(const Image* level) {
  if (!level || !level->data || level->width == 0 || level->height == 0) return 0;
  if (level->width > INT32_MAX || level->height > INT32_MAX) return 0;
  return static_cast<uint64_t>(level->width) * level->height;
}

}  // namespace

bool compareBlobsByScore(const BlobKeypoint& a, const BlobKeypoint& b) {
  if (a.score > b.score) return true;
  // A NaN is below every number, so the relation stays a strict weak order.
  return a.score == a.score && b.score != b.score;
}

BlobKeypointDetector::BlobKeypointDetector() {
  candidates = allocZeroedArray<BlobKeypoint>(static_cast<uint64_t>(maxCandidates));
  if (candidates) {
    for (int32_t i = 0; i < maxCandidates; ++i) candidates[i].fernClass = -1;
  }
  setThresholds(50, 10, 9);
}

BlobKeypointDetector::~BlobKeypointDetector() {
  freeCountedBlock(work);
  freeCountedBlock(candidates);
  freeCountedBlock(thresholds);
}

bool BlobKeypointDetector::setThresholds(int32_t high, int32_t low, int32_t steps) {
  if (high < low || steps <= 0) return false;
  int32_t* ladder = allocZeroedArray<int32_t>(static_cast<uint64_t>(steps));
  if (!ladder) return false;
  // In 64 bits: high - low can exceed INT32_MAX.
  const int64_t step = steps == 1 ? 0 : (static_cast<int64_t>(high) - low) / (steps - 1);
  for (int32_t i = 0; i < steps; ++i) ladder[i] = static_cast<int32_t>(low + i * step);
  freeCountedBlock(thresholds);
  thresholds = ladder;
  highThreshold = high;
  lowThreshold = low;
  thresholdSteps = steps;
  thresholdIndex = steps - 1;
  initialThresholdIndex = steps - 1;
  return true;
}

void BlobKeypointDetector::getThresholds(int32_t* high, int32_t* low, int32_t* steps) const {
  if (high) *high = highThreshold;
  if (low) *low = lowThreshold;
  if (steps) *steps = thresholdSteps;
}

int32_t BlobKeypointDetector::detect(const FramePyramid* pyramid, BlobKeypoint* out,
                                     int32_t max) {
  if (!pyramid) return 0;
  return detectLevels(pyramid->levels, pyramid->levelCount, out, max);
}

int32_t BlobKeypointDetector::detectLevels(const Image* const* levels, int32_t levelCount,
                                           BlobKeypoint* out, int32_t max) {
  if (!valid() || !levels || levelCount < 1 || max < 0 || (max > 0 && !out)) return 0;
  const uint64_t basePixels = levelPixels(levels[0]);
  if (basePixels == 0 || basePixels > INT32_MAX) return 0;
  if (static_cast<uint64_t>(workCapacity) < basePixels) {
    // The new buffer first, so a failure keeps the old one.
    int16_t* grown = allocZeroedArray<int16_t>(basePixels);
    if (!grown) return 0;
    freeCountedBlock(work);
    work = grown;
    workCapacity = static_cast<int32_t>(basePixels);
  }

  const int32_t threshold = thresholds[thresholdIndex];
  candidateCount = 0;
  for (int32_t L = 0; L < levelCount && candidateCount < maxCandidates; ++L) {
    const Image* level = levels[L];
    const uint64_t pixels = levelPixels(level);
    if (pixels == 0 || pixels > static_cast<uint64_t>(workCapacity)) break;
    BlobKeypoint* first = candidates + candidateCount;
    const int32_t found = detectBlobs(
        level->data, static_cast<int32_t>(level->width), static_cast<int32_t>(level->height), 0,
        laplacianDistance, minResponse, threshold, work, first,
        static_cast<int32_t>(sizeof(BlobKeypoint)), maxCandidates - candidateCount, nullptr);
    for (int32_t i = 0; i < found; ++i) {
      first[i].level = static_cast<float>(L);
      first[i].fernClass = -1;
    }
    candidateCount += found;
  }

  if (candidateCount > max) {
    if (thresholdIndex < thresholdSteps - 1) ++thresholdIndex;
  } else if (thresholdIndex > 0) {
    --thresholdIndex;
  }

  // Only the strongest n are handed out, so only they need their order
  // (the order of equal scores is not defined either way).
  const int32_t n = std::min(candidateCount, max);
  std::partial_sort(candidates, candidates + n, candidates + candidateCount, compareBlobsByScore);
  std::copy(candidates, candidates + n, out);
  return n;
}

}  // namespace vizar
