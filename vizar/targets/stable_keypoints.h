// The keypoint stage of model building: blob keypoints of a picture that are
// found again in many random views of it (each detection mapped back into
// the picture and merged with the detections of earlier views nearby), kept
// under a per-level quota, then reordered by how well the trained ferns
// recognise them and how often they were found.
#pragma once

#include <cstdint>

#include "vizar/core/image.h"
#include "vizar/targets/blob_keypoint_detector.h"

namespace vizar {

// Pyramid levels a quota is kept for; model building uses at most 3.
inline constexpr int32_t kMaxStableKeypointLevels = 16;

// One point of the picture as seen over the views: running mean position at
// its level, and the number of views it was detected in.
struct KeypointCluster {
  float x;
  float y;
  float unused;  // 0
  float level;
  int32_t index;  // -1
  int32_t count;
};

// A candidate with its two measures: product = recognitionRate x
// repeatability.
struct RankedKeypoint {
  BlobKeypoint* record;
  float product;
  float repeatability;
  float recognitionRate;
};

// Descending score for qsort: -1 when a's score is greater, 1 when b's is,
// else 0; a NaN score sorts after every number.
int compareBlobKeypointsByScore(const void* a, const void* b);
// a before b for the larger count.
bool compareClustersByCount(const KeypointCluster& a, const KeypointCluster& b);
// a before b for the larger product; a NaN product sorts last.
bool compareRankedByProduct(const RankedKeypoint& a, const RankedKeypoint& b);

// The stable blob keypoints of a w x h grey picture: viewCount views (the
// picture itself, then random views without border), a levels-level blurred
// pyramid of each, at most 2 maxCount blob detections per view with the
// detector's ladder reset to its top. A detection mapped back inside the
// picture's 10-pixel margin (and on a 255 pixel of mask, when given) joins
// the first cluster of its level within 2 pixels, or starts one. Clusters
// seen in fewer than a tenth of the views are dropped, the rest selected by
// selectKeypointClusters. While no more than 80 % of maxCount are selected
// the blob threshold is lowered by a fifth (from the ladder's top, 50, 40,
// 32, 25, 20 by default) for at most five attempts; *threshold receives the
// last attempt's. Writes to out (maxCount records) the selected records
// inside the picture, score = the share of views (repeatability), fernClass
// = position in out, and returns their number. 0 for bad arguments (a null
// image, out or threshold, a size, maxCount or viewCount below 1, levels
// outside 1 .. kMaxStableKeypointLevels, a mask that is not a one-channel w x
// h image); -1, out untouched, when a buffer cannot be allocated.
int32_t detectStableKeypoints(const uint8_t* image, int32_t w, int32_t h, int32_t maxCount,
                              int32_t viewCount, int32_t levels, BlobKeypoint* out,
                              int32_t* threshold, const Image* mask);

// Up to maxCount of the n clusters (sorted by descending count) into out,
// stopping at the first one seen fewer than minCount times: a first pass
// takes a cluster while its level holds at most maxCount / levels of them (a
// level may end with one more), a second pass the rest in order. Records are
// {x, y, score = count, level, index = position}. A cluster whose level lies
// outside 0 .. levels - 1 only enters in the second pass. 0 for levels
// outside 1 .. kMaxStableKeypointLevels or missing arrays.
int32_t selectKeypointClusters(BlobKeypoint* out, const KeypointCluster* clusters, int32_t n,
                               int32_t maxCount, int32_t levels, int32_t minCount);

// Reorders the n records in place by their measures: in descending order of
// rate x repeatability, first those with rate >= minRate or repeatability >=
// minRepeatability while their level holds at most maxCount / levels of them
// (score = best product + own product, above every other), then all others
// (score = own product). False, records untouched, for missing arrays, levels
// outside 1 .. kMaxStableKeypointLevels or a failed allocation.
bool rankKeypointCandidates(BlobKeypoint* records, int32_t n, int32_t maxCount,
                            const float* recognitionRates, const float* repeatabilities,
                            int32_t levels, float minRate, float minRepeatability);

}  // namespace vizar
