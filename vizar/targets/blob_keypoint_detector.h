// Blob keypoints on every level of a frame pyramid, strongest first, at most a
// requested number. The response threshold walks a ladder from frame to
// frame: one step up after a frame with more candidates than requested, one
// step down otherwise, so the candidate count follows the request as the scene
// changes.
#pragma once

#include <cstdint>

#include "vizar/core/image.h"
#include "vizar/targets/frame_pyramid.h"

namespace vizar {

// x, y in pixels of pyramid level `level` (an integer stored as a float);
// fernClass -1 until a fern classifier writes a class (and a new score).
struct BlobKeypoint {
  float x;
  float y;
  float score;
  float level;
  int32_t fernClass;
};
static_assert(sizeof(BlobKeypoint) == 20);

class BlobKeypointDetector {
 public:
  static constexpr int32_t kDefaultMaxCandidates = 10000;

  // The defaults, the candidate buffer and the ladder (50, 10, 9). When either
  // buffer cannot be allocated valid() is false and detect finds nothing.
  BlobKeypointDetector();
  ~BlobKeypointDetector();
  BlobKeypointDetector(const BlobKeypointDetector&) = delete;
  BlobKeypointDetector& operator=(const BlobKeypointDetector&) = delete;

  // A ladder of `steps` thresholds low + i step, step = (high - low) /
  // (steps - 1) rounded down (0 for one step), so the top entry can lie below
  // high; the index goes to the top. False, everything kept, for high < low,
  // steps <= 0, or a ladder that cannot be allocated.
  bool setThresholds(int32_t high, int32_t low, int32_t steps);
  void getThresholds(int32_t* high, int32_t* low, int32_t* steps) const;

  // Blobs of levels[0 .. levelCount) (one-channel images, each no larger than
  // level 0), level 0 first, until maxCandidates are found; the ladder moves
  // one step; the strongest min(found, max) go to out. 0, nothing changed, for
  // an invalid detector, missing levels, max < 0 or a null out with max > 0;
  // a level that is missing or larger than level 0 ends the level loop.
  int32_t detectLevels(const Image* const* levels, int32_t levelCount, BlobKeypoint* out,
                       int32_t max);

  // detectLevels over the pyramid's levels; 0 for a missing pyramid.
  int32_t detect(const FramePyramid* pyramid, BlobKeypoint* out, int32_t max);

  bool valid() const { return candidates != nullptr && thresholds != nullptr; }
  // The threshold the next detect uses.
  int32_t currentThreshold() const { return thresholds ? thresholds[thresholdIndex] : 0; }

  int32_t minResponse = 1;
  int32_t lowThreshold = 10;
  int32_t highThreshold = 50;
  int32_t thresholdSteps = 9;
  int32_t thresholdIndex = 8;
  int32_t initialThresholdIndex = 8;
  int32_t* thresholds = nullptr;
  int32_t maxCandidates = kDefaultMaxCandidates;
  int32_t laplacianDistance = 3;
  int16_t* work = nullptr;
  int32_t workCapacity = 0;
  BlobKeypoint* candidates = nullptr;
  int32_t candidateCount = 0;
};

// a before b when a's score is greater; NaN scores sort last.
bool compareBlobsByScore(const BlobKeypoint& a, const BlobKeypoint& b);

}  // namespace vizar
