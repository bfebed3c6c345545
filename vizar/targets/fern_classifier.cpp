/*
 * Turns the pixels around each detected keypoint into a class index and a score, then picks the
 * strongest keypoint for each class. The overloads taking a model only build a FernTables view of
 * it and forward to the ones taking tables. Those validate the tables first, because the fixed
 * stack buffers and unchecked indexing further on rely on the ranges tested there. Each keypoint
 * then goes through patch extraction, one code per fern, summing of the selected histograms and a
 * margin test. Results travel in the keypoints themselves, so recognition reads the fernClass and
 * score that classification has just written.
 */
#include "vizar/targets/fern_classifier.h"

#include <algorithm>
#include <cfloat>
#include <cstring>

#include "vizar/core/image_copy.h"

namespace vizar {

namespace {

// The keypoint's level image and patch origin, or false when the patch does
// not fit. Every float is range-checked before it becomes an int.
bool placePatch(const FramePyramid& pyramid, const BlobKeypoint& keypoint, int32_t r,
                const Image** level, int32_t* x0, int32_t* y0) {
  // Written as a negated range test so that a NaN level fails too. A fractional level is
  // truncated, so 1.7 reads level 1.
  if (!pyramid.levels || !(keypoint.level >= 0.0f && keypoint.level < pyramid.levelCount))
    return false;
  const Image* image = pyramid.levels[static_cast<int32_t>(keypoint.level)];
  if (!image || !image->data) return false;
  const float fx = keypoint.x + 0.5f, fy = keypoint.y + 0.5f;
  // Truncation toward zero of anything above -1 gives at least 0.
  constexpr float kLimit = 2147483520.0f;  // the largest float below 2^31
  if (!(fx > -1.0f && fx < kLimit && fy > -1.0f && fy < kLimit)) return false;
  const int64_t ix = static_cast<int32_t>(fx), iy = static_cast<int32_t>(fy);
  // The 64-bit subtraction goes negative when the image is smaller than the radius, so the patch
  // is refused instead of the bound wrapping. With r = 12 and a width of 25, only ix = 12 passes.
  if (ix < r || ix >= int64_t{image->width} - r || iy < r || iy >= int64_t{image->height} - r)
    return false;
  *level = image;
  *x0 = static_cast<int32_t>(ix - r);
  *y0 = static_cast<int32_t>(iy - r);
  return true;
}

// Both values matter later: the negative class makes recognition skip the keypoint, and the score
// ranks below any real one.
void reject(BlobKeypoint& keypoint) {
  keypoint.score = -FLT_MAX;
  keypoint.fernClass = -1;
}

}  // namespace

FernTables fernTablesOf(const TargetModel& model) {
  FernTables t;
  // The default counts are zero, which fernTablesClassifiable refuses, so a missing header ends as
  // a failed classification.
  if (!model.header) return t;
  t.classCount = model.header->keypointCount_;
  t.fernCount = model.header->fernCount_;
  t.testsPerFern = model.header->testsPerFern_;
  t.patchRadius = model.header->patchRadius_;
  t.comparisonFirst = model.comparisonFirst;
  t.comparisonSecond = model.comparisonSecond;
  t.histograms = model.histograms;
  return t;
}

bool classifyFernKeypoints(const TargetModel* model, const FramePyramid* pyramid,
                           BlobKeypoint* keypoints, int32_t n) {
  return model && classifyFernKeypoints(fernTablesOf(*model), pyramid, keypoints, n);
}

int32_t recognizeModelKeypoints(const TargetModel* model, const FramePyramid* pyramid,
                                BlobKeypoint* keypoints, int32_t n, FernMatch* matches, int32_t K) {
  if (!model) return 0;
  return recognizeModelKeypoints(fernTablesOf(*model), pyramid, keypoints, n, matches, K);
}

bool fernTablesClassifiable(const FernTables& t) {
  if (t.classCount < 1 || t.classCount > kMaxFernClasses || t.fernCount < 1 ||
      t.fernCount > kMaxFerns || t.testsPerFern < 1 || t.testsPerFern > kMaxFernTests ||
      t.patchRadius < 0 || t.patchRadius > kMaxFernPatchRadius)
    return false;
  if (!t.comparisonFirst || !t.comparisonSecond || !t.histograms) return false;
  // The limits checked above keep side at 25 or less and tests at 768 or less, so neither product
  // can overflow.
  const uint32_t side = static_cast<uint32_t>(2 * t.patchRadius + 1);
  const int32_t tests = t.fernCount * t.testsPerFern;
  for (int32_t i = 0; i < tests; ++i) {
    if (t.comparisonFirst[i] >= side * side || t.comparisonSecond[i] >= side * side) return false;
  }
  return true;
}

uint32_t computeFernCode(const uint8_t* patch, const uint32_t* first, const uint32_t* second,
                         int32_t S) {
  uint32_t code = 0;
  // Equal pixels give a 0 bit. With S = 3 and outcomes true, false, true the code grows 1, 2, 5.
  for (int32_t t = 0; t < S; ++t) code = 2 * code + (patch[first[t]] < patch[second[t]] ? 1u : 0u);
  return code;
}

bool extractFernPatch(const FramePyramid& pyramid, const BlobKeypoint& keypoint, uint8_t* patch,
                      int32_t r) {
  const Image* level = nullptr;
  int32_t x0 = 0, y0 = 0;
  if (!patch || r < 0 || r > kMaxFernPatchRadius ||
      !placePatch(pyramid, keypoint, r, &level, &x0, &y0))
    return false;
  return copyRect(level->data, patch, static_cast<int32_t>(level->width),
                  static_cast<int32_t>(level->height), 1, x0, y0, 2 * r + 1, 2 * r + 1);
}

bool classifyFernKeypoints(const FernTables& t, const FramePyramid* pyramid,
                           BlobKeypoint* keypoints, int32_t n) {
  if (!pyramid || !keypoints || !fernTablesClassifiable(t)) return false;
  const int32_t K = t.classCount, F = t.fernCount, S = t.testsPerFern, r = t.patchRadius;
  const uint32_t codes = 1u << S;
  uint8_t patch[kMaxFernPatchBytes];
  uint32_t scores[kMaxFernClasses];

  for (int32_t i = 0; i < n; ++i) {
    BlobKeypoint& kp = keypoints[i];
    if (!extractFernPatch(*pyramid, kp, patch, r)) {
      reject(kp);
      continue;
    }
    // All records first: their loads are independent and overlap, while the
    // sums below depend on one another.
    const SparseHistogram* records[kMaxFerns];
    for (int32_t f = 0; f < F; ++f) {
      const uint32_t code =
          computeFernCode(patch, t.comparisonFirst + f * S, t.comparisonSecond + f * S, S);
      // Each fern owns a block of 2^S pointers. With S = 3, fern 2 and code 5 select 2 * 8 + 5 =
      // 21.
      records[f] = t.histograms[static_cast<uint32_t>(f) * codes + code];
      __builtin_prefetch(records[f]);
    }
    std::fill(scores, scores + K, 0u);
    uint32_t penalty = 0;
    for (int32_t f = 0; f < F; ++f) {
      const SparseHistogram* record = records[f];
      if (!record) continue;
      // The offset applies to every class alike, so it is kept out of the per-class sums and
      // cannot change the winner.
      penalty += record->offset;
      const SparseHistogramEntry* entry = record->entries();
      for (uint32_t e = 0; e < record->num; ++e) {
        if (entry[e].classIndex < K) scores[entry[e].classIndex] += entry[e].weight;
      }
    }

    uint32_t best = scores[0], second = 0;
    int32_t bestIndex = 0;
    for (int32_t k = 1; k < K; ++k) {
      if (scores[k] > best) {
        second = best;
        best = scores[k];
        bestIndex = k;
      } else {
        // A tie with the leader lands in second, leaving a margin of zero, which is rejected
        // below.
        second = std::max(second, scores[k]);
      }
    }
    // The lead must exceed a tenth of the best sum. With best 200, a second of 170 passes (30 >
    // 20) and 185 fails (15 < 20). An accepted 200 with penalty 32 scores 200 - 2 = 198.
    if (best != 0 && static_cast<float>(best - second) > 0.1f * static_cast<float>(best)) {
      kp.fernClass = bestIndex;
      kp.score = static_cast<float>(best) + static_cast<float>(penalty) * -0.0625f;
    } else {
      reject(kp);
    }
  }
  return true;
}

int32_t recognizeModelKeypoints(const FernTables& t, const FramePyramid* pyramid,
                                BlobKeypoint* keypoints, int32_t n, FernMatch* matches, int32_t K) {
  if (!pyramid || !keypoints || !matches || K != t.classCount) return 0;
  if (!classifyFernKeypoints(t, pyramid, keypoints, n)) return 0;
  for (int32_t k = 0; k < K; ++k) matches[k] = {k, -1, -FLT_MAX};
  for (int32_t i = 0; i < n; ++i) {
    const int32_t c = keypoints[i].fernClass;
    // An accepted class is always below K, so it indexes matches directly; this holds only until
    // the sort reorders them.
    if (c >= 0 && keypoints[i].score > matches[c].score) {
      matches[c].score = keypoints[i].score;
      matches[c].detection = i;
    }
  }
  std::sort(matches, matches + K, compareScoreDescending);
  int32_t found = 0;
  while (found < K && matches[found].score != -FLT_MAX) ++found;
  return found;
}

}  // namespace vizar
