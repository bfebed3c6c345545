/*
 * Keeps one hand's scalars beside pointers into a slice of memory that the caller supplies, so
 * nothing here allocates or frees. init has to succeed before reset or copyFrom touch the arrays;
 * from then on the pointers stay put and only contents change. init and reset share resetScalars
 * for the start values, while copyFrom lets a list close a gap by overwriting one record with the
 * next.
 */
#include "gripscan/hand_candidate.h"

#include <cstddef>
#include <cstring>

namespace gripscan {

// The work-block formula budgets 232 bytes per record.
static_assert(sizeof(HandCandidate) == 232, "HandCandidate layout");
// Six 8-byte pointers fill bytes 0 to 47. copyFrom depends on id being the first field after them:
// its block copy starts at id and so leaves the pointers alone.
static_assert(offsetof(HandCandidate, id) == 48, "HandCandidate layout");
static_assert(offsetof(HandCandidate, score_) == 76, "HandCandidate layout");
static_assert(offsetof(HandCandidate, isStatic) == 124, "HandCandidate layout");
static_assert(offsetof(HandCandidate, depthSet) == 125, "HandCandidate layout");
static_assert(offsetof(HandCandidate, initialWindowWidth) == 128, "HandCandidate layout");
static_assert(offsetof(HandCandidate, motionWindowX) == 192, "HandCandidate layout");
static_assert(offsetof(HandCandidate, reference) == 212, "HandCandidate layout");

// Drops the pointers only; the slice belongs to whoever passed it to init.
HandCandidate::~HandCandidate() {
  accumulatedWeights_ = combinedWeights_ = foregroundMap_ = mask_ = depthSamples_ = nullptr;
  previousLuma_ = nullptr;
}

bool HandCandidate::init(int32_t points, void* buffer) {
  // Zero points is accepted and gives empty arrays.
  if (buffer == nullptr || points < 0) return false;
  pointCapacity_ = points;
  const size_t n = static_cast<size_t>(points);
  float* floats = static_cast<float*>(buffer);
  accumulatedWeights_ = floats;
  combinedWeights_ = floats + n;
  foregroundMap_ = floats + 2 * n;
  mask_ = floats + 3 * n;
  depthSamples_ = floats + 4 * n;
  // The byte array goes last so that the float arrays before it stay aligned for any count. With
  // 16 points it starts at byte 320 and ends at byte 336, which is 21 x 16.
  previousLuma_ = reinterpret_cast<uint8_t*>(floats + 5 * n);
  std::memset(accumulatedWeights_, 0, n * sizeof(float));
  std::memset(combinedWeights_, 0, n * sizeof(float));
  std::memset(foregroundMap_, 0, n * sizeof(float));
  std::memset(depthSamples_, 0, n * sizeof(float));
  std::memset(previousLuma_, 0, n);
  for (size_t i = 0; i < n; ++i) mask_[i] = 1.0f;
  resetScalars();
  return true;
}

void HandCandidate::reset() {
  const size_t n = static_cast<size_t>(pointCapacity_);
  std::memset(accumulatedWeights_, 0, n * sizeof(float));
  std::memset(combinedWeights_, 0, n * sizeof(float));
  std::memset(depthSamples_, 0, n * sizeof(float));
  for (size_t i = 0; i < n; ++i) mask_[i] = 1.0f;
  resetScalars();
}

// Leaves pointCapacity_ alone: it describes the slice, not the hand, and reset needs it to size
// its loops.
void HandCandidate::resetScalars() {
  id = 0;
  centreX = centreY = outputX = outputY = 0;
  boxWidth = boxHeight = 0;
  score_ = 1.0f;
  meanDepth = hintWidth = hintHeight = referenceDepth = depthCoverage = 0;
  pointCount = age_ = lowScoreRun_ = framesAnalysed_ = 0;
  // Starting at -1 makes the first addStaticRun give 0.
  staticRun_ = -1;
  isStatic = 1;
  depthSet = 0;
  initialWindowWidth = initialWindowHeight = windowWidth = windowHeight = 0;
  stepX = stepY = 1.0f;
  gridCols = gridRows = 0;
  referenceSpreadX = referenceSpreadY = spreadX = spreadY = 0;
  scaleX = scaleY = 1.0f;
  velocityX = velocityY = 0;
  motionWindowX = 0;
  motionWindowY = 5;
  referenceY_ = referenceU_ = referenceV_ = 0;
  reference = HandReference{};
}

void HandCandidate::copyFrom(const HandCandidate& other) {
  // memcpy is undefined for overlapping ranges, so copying a record onto itself has to stop here.
  if (&other == this) return;
  // Scalars: everything from id to the end of the record.
  std::memcpy(reinterpret_cast<char*>(this) + offsetof(HandCandidate, id),
              reinterpret_cast<const char*>(&other) + offsetof(HandCandidate, id),
              sizeof(HandCandidate) - offsetof(HandCandidate, id));
  // Both records of one list share the capacity; copy no more than either holds.
  const int32_t points = pointCapacity_ < other.pointCapacity_ ? pointCapacity_ : other.pointCapacity_;
  pointCapacity_ = points;
  const size_t n = static_cast<size_t>(points);
  std::memcpy(accumulatedWeights_, other.accumulatedWeights_, n * sizeof(float));
  std::memcpy(combinedWeights_, other.combinedWeights_, n * sizeof(float));
  std::memcpy(foregroundMap_, other.foregroundMap_, n * sizeof(float));
  std::memcpy(mask_, other.mask_, n * sizeof(float));
  std::memcpy(depthSamples_, other.depthSamples_, n * sizeof(float));
  std::memcpy(previousLuma_, other.previousLuma_, n);
}

void HandCandidate::setScore(float v) {
  if (v >= 0.0f && v <= 1.0f) {
    score_ = v;
  } else {
    // NaN fails both tests above and also v > 1, so it ends as 0.
    score_ = v > 1.0f ? 1.0f : 0.0f;
  }
}

}  // namespace gripscan
