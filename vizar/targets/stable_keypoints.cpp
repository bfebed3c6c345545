/*
 * Turns repeated blob detections into a short numbered list of keypoints, and later reorders such
 * a list by measured quality. detectStableKeypoints calls runAttempt at falling thresholds; an
 * attempt maps the detections of its views back into the picture, merges them in a ClusterList,
 * sorts the clusters by count and hands them to selectKeypointClusters. Cluster and record
 * positions are in pixels of their own level, so they are multiplied by 2^level before a test
 * against the picture's bounds. rankKeypointCandidates works separately, on finished records and
 * the two measures its caller supplies.
 */
#include "vizar/targets/stable_keypoints.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "vizar/core/allocator_hooks.h"
#include "vizar/targets/frame_pyramid.h"
#include "vizar/targets/training_view_generator.h"

namespace vizar {

namespace {

// Detections this close to the picture's edge are not kept: their patches
// would reach outside it.
constexpr float kEdgeMargin = 10.0f;
// Two pixels squared, on the level's own grid: at level 1 that spans 4 pixels of the picture.
constexpr float kMergeDistanceSq = 4.0f;
// The product with the view count is truncated: 30 views ask for 3 detections, while fewer than 10
// views give 0 and drop nothing.
constexpr float kMinViewShare = 0.1f;
constexpr float kEnoughShare = 0.8f;
constexpr float kThresholdFactor = 0.8f;
constexpr int32_t kMaxAttempts = 5;

// The quota slot of a level, or -1 for one outside 0 .. levels - 1 (NaN
// included), which no quota covers.
int32_t levelSlot(float level, int32_t levels) {
  // The negated test also catches NaN, whose cast to an integer would be undefined. With 2 levels,
  // 1.7 gives slot 1 and 2.0 gives -1.
  if (!(level >= 0.0f && level < static_cast<float>(levels))) return -1;
  return static_cast<int32_t>(level);
}

// An appending list that keeps its records when it grows (the growable
// arrays of the tracker drop them).
struct ClusterList {
  // The list owns its block; a copy would free it a second time, so it is passed by reference.
  ~ClusterList() { freeCountedBlock(data); }
  // c must not be a record of this list, because growth frees the old block before c is read.
  bool append(const KeypointCluster& c) {
    if (count == capacity) {
      const uint32_t grown = capacity ? 2 * capacity : 256;
      // Doubling 2^31 wraps to 0, which is caught here. On a false return the old block and its
      // records stay in place for the destructor.
      if (grown < capacity) return false;
      KeypointCluster* block = allocZeroedArray<KeypointCluster>(grown);
      if (!block) return false;
      if (count) std::memcpy(block, data, sizeof(KeypointCluster) * count);
      freeCountedBlock(data);
      data = block;
      capacity = grown;
    }
    data[count++] = c;
    return true;
  }
  KeypointCluster* data = nullptr;
  uint32_t count = 0;
  uint32_t capacity = 0;
};

// Joins (u, v) at level l to the first cluster of its level within the
// merge distance, or appends a new one. False on a failed allocation.
bool mergeDetection(ClusterList& clusters, float u, float v, float level) {
  const float slot = std::floor(level);
  for (uint32_t i = 0; i < clusters.count; ++i) {
    KeypointCluster& c = clusters.data[i];
    // Whole levels are compared, so 1.2 and 1.7 can meet; the cluster keeps the level of its first
    // detection.
    if (std::floor(c.level) != slot) continue;
    const float dx = c.x - u, dy = c.y - v;
    if (!(dx * dx + dy * dy < kMergeDistanceSq)) continue;
    const float n = static_cast<float>(c.count);
    // Running mean: a cluster at x = 10 with 3 detections that gains one at 12 moves to (30 + 12)
    // / 4 = 10.5. The count must be raised only after both coordinates are updated.
    c.x = (c.x * n + u) / (n + 1.0f);
    c.y = (c.y * n + v) / (n + 1.0f);
    ++c.count;
    return true;
  }
  return clusters.append({u, v, 0.0f, level, -1, 1});
}

// One attempt at one threshold: clusters over every view, then the
// selection into `selected`. -1 on a failed allocation, else the number
// selected.
int32_t runAttempt(const uint8_t* image, int32_t w, int32_t h, int32_t maxCount,
                   int32_t viewCount, int32_t levels, const Image* mask, int32_t minCount,
                   BlobKeypointDetector& detector, BlobKeypoint* detections,
                   BlobKeypoint* selected) {
  ClusterList clusters;
  FramePyramid pyramid;
  TrainingViewGenerator generator;
  generator.init();
  if (!generator.setSource(image, w, h)) return -1;
  const float fw = static_cast<float>(w), fh = static_cast<float>(h);
  for (int32_t view = 0; view < viewCount; ++view) {
    const bool rendered = view == 0 ? generator.resetView() : generator.generate(0);
    if (!rendered) {
      // A degenerate view is skipped; one that lacked memory ends the build.
      if (view == 0 || generator.outOfMemory()) return -1;
      continue;
    }
    const Image* v = generator.view;
    if (!pyramid.build(v->data, static_cast<int32_t>(v->width), static_cast<int32_t>(v->height),
                       levels, 7))
      return -1;
    // Each view starts from the same threshold, whatever index the view before it left behind.
    detector.thresholdIndex = detector.initialThresholdIndex;
    const int32_t m = detector.detect(&pyramid, detections, 2 * maxCount);
    // A detection buffer that could not grow finds nothing, silently.
    if (static_cast<uint64_t>(detector.workCapacity) < static_cast<uint64_t>(v->width) * v->height)
      return -1;
    for (int32_t i = 0; i < m; ++i) {
      const BlobKeypoint& d = detections[i];
      const int32_t l = levelSlot(d.level, levels);
      if (l < 0) continue;
      // Detections are in pixels of their pyramid level, the inverse mapping works on the
      // full-size view: x = 20 at level 2 becomes 80.
      const float scale = static_cast<float>(1 << l);
      float u = 0.0f, vv = 0.0f;
      generator.mapPointInverse(u, vv, d.x * scale, d.y * scale, nullptr);
      // Tested at level 0, where the mask lies; NaN fails every test.
      if (!(u >= kEdgeMargin && u < fw - kEdgeMargin && vv >= kEdgeMargin &&
            vv < fh - kEdgeMargin))
        continue;
      // The margin test above must come first: it keeps the truncated coordinates inside the mask
      // and rules out NaN before the casts.
      if (mask && mask->data[static_cast<uint64_t>(static_cast<int32_t>(vv)) * mask->width +
                             static_cast<uint32_t>(static_cast<int32_t>(u))] != 255)
        continue;
      if (!mergeDetection(clusters, u / scale, vv / scale, d.level)) return -1;
    }
  }
  // Selection relies on this order, as it stops at the first cluster below minCount. Clusters with
  // equal counts may end up in either order.
  std::sort(clusters.data, clusters.data + clusters.count, compareClustersByCount);
  const int32_t k = selectKeypointClusters(selected, clusters.data,
                                           static_cast<int32_t>(clusters.count), maxCount, levels,
                                           minCount);
  // Counts become shares of all requested views; a skipped degenerate view still counts in the
  // divisor.
  for (int32_t i = 0; i < k; ++i)
    selected[i].score /= static_cast<float>(viewCount);
  return k;
}

}  // namespace

int compareBlobKeypointsByScore(const void* a, const void* b) {
  const float x = static_cast<const BlobKeypoint*>(a)->score;
  const float y = static_cast<const BlobKeypoint*>(b)->score;
  const bool xn = std::isnan(x), yn = std::isnan(y);
  if (xn || yn) return xn == yn ? 0 : (xn ? 1 : -1);
  if (x > y) return -1;
  if (y > x) return 1;
  return 0;
}

bool compareClustersByCount(const KeypointCluster& a, const KeypointCluster& b) {
  return a.count > b.count;
}

bool compareRankedByProduct(const RankedKeypoint& a, const RankedKeypoint& b) {
  // A bare > would make NaN equivalent to every number, which is not the consistent ordering
  // std::sort requires.
  if (std::isnan(a.product)) return false;
  if (std::isnan(b.product)) return true;
  return a.product > b.product;
}

int32_t detectStableKeypoints(const uint8_t* image, int32_t w, int32_t h, int32_t maxCount,
                              int32_t viewCount, int32_t levels, BlobKeypoint* out,
                              int32_t* threshold, const Image* mask) {
  // The limit on maxCount keeps 2 * maxCount, the size of the detection buffer, within int32_t.
  if (!image || !out || !threshold || w < 1 || h < 1 || maxCount < 1 || viewCount < 1 ||
      levels < 1 || levels > kMaxStableKeypointLevels || maxCount > INT32_MAX / 2)
    return 0;
  if (mask && (!mask->data || mask->channels != 1 || mask->width != static_cast<uint32_t>(w) ||
               mask->height != static_cast<uint32_t>(h)))
    return 0;

  BlobKeypointDetector detector;
  if (!detector.valid()) return -1;
  int32_t high = 0, low = 0, steps = 0;
  detector.getThresholds(&high, &low, &steps);
  const int32_t minCount = static_cast<int32_t>(static_cast<float>(viewCount) * kMinViewShare);
  // A request for 40 gives 32, and the search stops only above that, at 33 or more.
  const int32_t target = static_cast<int32_t>(static_cast<float>(maxCount) * kEnoughShare);

  BlobKeypoint* detections = allocZeroedArray<BlobKeypoint>(2 * static_cast<uint64_t>(maxCount));
  BlobKeypoint* selected = allocZeroedArray<BlobKeypoint>(static_cast<uint64_t>(maxCount));
  // Stays -1 when either buffer is missing, since the loop is then never entered, and so leads to
  // the failure return.
  int32_t k = -1;
  int32_t t = high;
  for (int32_t attempt = 0; detections && selected && attempt < kMaxAttempts; ++attempt) {
    if (!detector.setThresholds(t, low, steps)) {
      k = -1;
      break;
    }
    // Every attempt starts again with no clusters and overwrites selected, so the records used
    // below belong to the last threshold tried.
    k = runAttempt(image, w, h, maxCount, viewCount, levels, mask, minCount, detector, detections,
                   selected);
    if (k < 0) break;
    *threshold = t;
    // Attempts count from 0, so the fifth one ends here even if it found too few.
    if (attempt > 3 || k > target) break;
    const int32_t lowered = static_cast<int32_t>(static_cast<float>(t) * kThresholdFactor);
    // Below the ladder's lower end there is nothing to try, so the current selection is kept,
    // however small.
    if (lowered < low) break;
    t = lowered;
  }
  freeCountedBlock(detections);
  if (k < 0) {
    freeCountedBlock(selected);
    return -1;
  }

  int32_t copied = 0;
  for (int32_t i = 0; i < k; ++i) {
    const BlobKeypoint& s = selected[i];
    const int32_t slot = levelSlot(s.level, levels);
    if (slot < 0) continue;
    const float scale = static_cast<float>(1 << slot);
    const float x = s.x * scale, y = s.y * scale;
    if (!(x > 0.0f && x < static_cast<float>(w) && y > 0.0f && y < static_cast<float>(h)))
      continue;
    out[copied] = s;
    // Numbered by copied rather than i, so the classes stay contiguous when a record is left out.
    // The position remains in level pixels.
    out[copied].fernClass = copied;
    ++copied;
  }
  freeCountedBlock(selected);
  return copied;
}

int32_t selectKeypointClusters(BlobKeypoint* out, const KeypointCluster* clusters, int32_t n,
                               int32_t maxCount, int32_t levels, int32_t minCount) {
  if (!out || (!clusters && n > 0) || levels < 1 || levels > kMaxStableKeypointLevels) return 0;
  const int32_t quota = maxCount / levels;
  // The first pass is replayed in the second to tell which clusters it took,
  // so no flag array is needed.
  auto firstPassTakes = [&](int32_t slot, int32_t* counts) {
    // Testing before counting admits one more than the quota: with quota 2 a level takes 3, and
    // with quota 0 it still takes 1.
    if (slot < 0 || counts[slot] > quota) return false;
    ++counts[slot];
    return true;
  };
  int32_t counts[kMaxStableKeypointLevels] = {};
  int32_t k = 0;
  for (int32_t i = 0; i < n && k < maxCount && clusters[i].count >= minCount; ++i) {
    const KeypointCluster& c = clusters[i];
    if (!firstPassTakes(levelSlot(c.level, levels), counts)) continue;
    out[k] = {c.x, c.y, static_cast<float>(c.count), c.level, k};
    ++k;
  }
  // A first pass that stopped at maxCount leaves nothing to the second, so
  // both passes see the same clusters and the replay matches.
  int32_t replay[kMaxStableKeypointLevels] = {};
  // Starting from zeroed counters, the same clusters in the same order get the same answers as
  // before; the ones taken are passed over and the rest appended.
  for (int32_t i = 0; i < n && k < maxCount && clusters[i].count >= minCount; ++i) {
    const KeypointCluster& c = clusters[i];
    if (firstPassTakes(levelSlot(c.level, levels), replay)) continue;
    out[k] = {c.x, c.y, static_cast<float>(c.count), c.level, k};
    ++k;
  }
  return k;
}

bool rankKeypointCandidates(BlobKeypoint* records, int32_t n, int32_t maxCount,
                            const float* recognitionRates, const float* repeatabilities,
                            int32_t levels, float minRate, float minRepeatability) {
  if (n < 1) return n == 0;
  if (!records || !recognitionRates || !repeatabilities || levels < 1 ||
      levels > kMaxStableKeypointLevels)
    return false;
  const uint64_t count = static_cast<uint64_t>(n);
  BlobKeypoint* copy = allocZeroedArray<BlobKeypoint>(count);
  RankedKeypoint* ranked = allocZeroedArray<RankedKeypoint>(count);
  uint8_t* taken = allocZeroedArray<uint8_t>(count);
  const bool ok = copy && ranked && taken;
  if (ok) {
    // The ranked entries point into this copy, because records is overwritten while they are still
    // being read.
    std::memcpy(copy, records, sizeof(BlobKeypoint) * count);
    for (int32_t i = 0; i < n; ++i)
      ranked[i] = {&copy[i], recognitionRates[i] * repeatabilities[i], repeatabilities[i],
                   recognitionRates[i]};
    std::sort(ranked, ranked + n, compareRankedByProduct);
    // Added to the score of qualified records to lift them over the others: with products 0.28 and
    // 0.09, a qualified 0.09 scores 0.37 and passes an unqualified 0.28.
    const float best = ranked[0].product;
    const int32_t quota = maxCount / levels;
    int32_t counts[kMaxStableKeypointLevels] = {};
    int32_t next = 0;
    for (int32_t i = 0; i < n; ++i) {
      const RankedKeypoint& r = ranked[i];
      // Either measure is enough. A NaN rate fails its own comparison, but the record can still
      // enter by its repeatability.
      if (!(r.recognitionRate >= minRate || r.repeatability >= minRepeatability)) continue;
      const int32_t slot = levelSlot(r.record->level, levels);
      if (slot < 0 || counts[slot] > quota) continue;
      ++counts[slot];
      // Flags follow the ranked order, not the order the records came in.
      taken[i] = 1;
      records[next] = *r.record;
      records[next++].score = best + r.product;
    }
    for (int32_t i = 0; i < n; ++i) {
      // Each record is written in exactly one of the two loops, so next ends at n and none is lost
      // or doubled.
      if (taken[i]) continue;
      records[next] = *ranked[i].record;
      records[next++].score = ranked[i].product;
    }
  }
  freeCountedBlock(copy);
  freeCountedBlock(ranked);
  freeCountedBlock(taken);
  return ok;
}

}  // namespace vizar
