// Multi-scale FAST keypoints: a seven-level pyramid (4/3, 1, 2/3, 1/2, 1/3,
// 1/4 and 1/6 of the input), the segment test on levels 1 to 6, suppression
// within a level, comparison with the neighbouring levels, a scale from the
// parabola through the three scores, and an optional per-cell selection.
#pragma once

#include <cstdint>

#include "vizar/core/planar_image.h"
#include "vizar/features/fast_corner.h"
#include "vizar/features/keypoint.h"

namespace vizar {

class KeypointDetector {
 public:
  static constexpr int32_t kRecordCapacity = 10000;
  static constexpr int32_t kLevelCount = 7;

  // Allocates the five record arrays and the work state. When that fails the
  // detector is unusable: valid() is false and detect reports false.
  KeypointDetector();
  virtual ~KeypointDetector();
  KeypointDetector(const KeypointDetector&) = delete;
  KeypointDetector& operator=(const KeypointDetector&) = delete;

  // Per-cell selection with cells of cellWidth x cellHeight base pixels;
  // false, nothing changed, unless both are at least 1.
  bool setGrid(int32_t cellWidth, int32_t cellHeight);
  bool clearGrid();

  // Keypoints of a w x h image of 1 or 3 planes (3: consecutive planes of
  // w x h bytes; any other count reads the first plane) into out, at most
  // min(maxCount, 10000), in descending score order. out holds maxCount
  // constructed records. The pyramid stays for the descriptor extractor.
  // False, *outCount 0, for a missing buffer, an empty or oversized image,
  // or when memory cannot be had.
  bool detect(const uint8_t* src, int32_t w, int32_t h, int32_t channels, KeypointRecord* out,
              int32_t* outCount, int32_t maxCount);

  void releaseLumaBuffers();
  void releaseWorkBuffer();

  // Checks the first n suppressed corners of level L against the levels
  // below and above and appends the survivors to refinedKeypoints at *count.
  void refineAcrossLevels(int32_t level, int32_t n, int32_t* count);

  bool valid() const { return valid_; }

  KeypointRecord* fastCandidates = nullptr;
  KeypointRecord* suppressedKeypoints = nullptr;
  KeypointRecord* refinedKeypoints = nullptr;
  KeypointRecord* cellKeypoints = nullptr;
  KeypointRecord* selectedKeypoints = nullptr;
  int32_t recordCapacity = 0;
  FastWorkState* fastState = nullptr;
  PlanarImage* pyramid = nullptr;  // kLevelCount single-plane images
  int32_t levelCount = 0;
  float fastThreshold = 10.0f;
  int32_t lumaCapacity = 0;
  int32_t workCapacity = 0;
  uint8_t* luma = nullptr;
  uint8_t* smoothed = nullptr;
  uint8_t* smoothWork = nullptr;
  uint8_t gridEnabled = 0;
  int32_t cellWidth = 0;
  int32_t cellHeight = 0;

 private:
  bool ensureBuffers(int32_t w, int32_t h, int32_t w0, int32_t h0);
  bool buildPyramid(const uint8_t* src, int32_t w, int32_t h, int32_t channels);
  bool selectWholeLevels(KeypointRecord* out, int32_t* outCount, int32_t maxCount);
  bool selectByGrid(int32_t w, int32_t h, KeypointRecord* out, int32_t* outCount,
                    int32_t maxCount);
  // Candidates and suppression of one rectangle of level L into
  // suppressedKeypoints; returns their number or -1 on failure.
  int32_t detectAndSuppress(int32_t level, int32_t x0, int32_t y0, int32_t cw, int32_t ch);

  bool valid_ = false;
};

}  // namespace vizar
