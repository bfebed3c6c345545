/*
 * Checks the arguments of the tracker's calls and hands them on to the tracker that lives in the
 * caller's work block. initTracker builds it there and has to succeed first; the calls that take a
 * tracker find it again with trackerInBlock and treat null as an error. Hands are looked up by id,
 * and an unknown id is an error too. track and removeHand collect their results in a local array
 * and copy them to the caller only after the work succeeded.
 */
#include "gripscan/tracker_calls.h"

#include <cmath>
#include <cstring>

#include "gripscan/grid_walk.h"
#include "gripscan/pixel_math.h"
#include "gripscan/work_block.h"

namespace gripscan {

namespace {

constexpr int32_t kOk = 0;
constexpr int32_t kError = GRIPSCAN_ERROR_INVALID_ARGUMENT;

bool inUnit(float v) { return v >= 0.0f && v <= 1.0f; }  // NaN fails

// Clamps a computed index into [0, size - 1]: float rounding can reach size.
int32_t clampIndex(int32_t v, int32_t size) { return v < 0 ? 0 : (v >= size ? size - 1 : v); }

// A region side along one axis, moved inside [0, 1] where it fits.
void placeSide(float centre, float side, float* lo, float* hi) {
  // A centre of 0.1 with side 0.4 gives -0.1 to 0.3, shifted to 0 to 0.4. The upper test has to
  // see the shifted end: a side of 1.2 about 0.5 becomes 0 to 1.2 and then -0.2 to 1, so a side
  // above 1 keeps its length and lo goes below 0.
  float a = centre - side / 2.0f;
  float b = a + side;
  if (a < 0.0f) {
    b = b - a;
    a = 0.0f;
  }
  if (b > 1.0f) {
    a = a - (b - 1.0f);
    b = 1.0f;
  }
  *lo = a;
  *hi = b;
}

}  // namespace

int32_t getDefaultParams(HandTrackParams* out) {
  if (out == nullptr) return kError;
  *out = HandTrackParams{0.0f, 0.5f, 0.25f, 120, 1.1f};
  return kOk;
}

int32_t initTracker(int32_t width, int32_t height, int32_t pitch, int32_t maxHands, void* work, uint32_t workSize) {
  // The widest frame needs 4 * 640 = 2560 bytes a row, which is just the largest pitch allowed.
  // Bounding the width first also keeps the row size computed below from overflowing.
  if (width < 64 || width > 1280 || height < 64 || height > 800 || pitch < 128 || pitch > 2560) return kError;
  // Every row must hold the YUYV groups of its pixels.
  if (pitch < 4 * ((width + 1) / 2)) return kError;
  if (maxHands <= 0 || work == nullptr) return kError;
  if (reinterpret_cast<uintptr_t>(work) % 8 != 0) return kError;
  const uint32_t size = workMemorySize(maxHands);
  // The size must match exactly, so a larger block is refused as well.
  if (size == 0 || workSize != size) return kError;
  return buildTracker(work, width, height, pitch, maxHands, HandInitOptions{kExportedPointsPerHand, kLayoutYuyv})
             ? kOk
             : kError;
}

int32_t track(const uint8_t* image, const HandTrackParams* params, const float (*hints)[4], int32_t hintCount,
              HandResult* out, int32_t maxOut, int32_t* count, void* tracker) {
  // Cleared before any check, so a failed call reports 0 results wherever count is given.
  if (count != nullptr) *count = 0;
  GripscanTracker* t = trackerInBlock(tracker);
  // hintCount is bounded only from above, which keeps the copy below inside its array; a negative
  // count or a null array simply means no hints.
  if (params == nullptr || hintCount > GripscanTracker::kMaxHints || out == nullptr || t == nullptr ||
      image == nullptr || count == nullptr || maxOut <= 0) {
    return kError;
  }
  float copied[GripscanTracker::kMaxHints][4];
  const int32_t hintsGiven = (hints != nullptr && hintCount > 0) ? hintCount : 0;
  if (hintsGiven > 0) std::memcpy(copied, hints, sizeof(float) * 4 * static_cast<size_t>(hintsGiven));
  HandTrackOptions options;
  options.overlapThreshold = params->overlapThreshold;
  options.scoreThreshold = params->scoreThreshold;
  options.motionThreshold = params->motionThreshold;
  options.lifetime = params->lifetime;
  options.windowScale = params->windowScale;
  // One caller setting feeds both motionThreshold and minPointMotion.
  options.minPointMotion = params->motionThreshold;
  HandResult area[GripscanTracker::kMaxOutput];
  int32_t produced = 0;
  if (!t->trackFrame(image, &options, hintsGiven > 0 ? copied : nullptr, hintsGiven, area, maxOut, &produced)) {
    return kError;
  }
  // Reached only after a successful frame, so on an error the caller's array keeps its contents.
  std::memcpy(out, area, sizeof(HandResult) * static_cast<size_t>(produced));
  *count = produced;
  return kOk;
}

// Removes the hand and then lists the tracker's hands into out. Unlike track, it leaves count
// untouched when it fails.
int32_t removeHand(uint32_t id, HandResult* out, int32_t maxOut, int32_t* count, void* tracker) {
  GripscanTracker* t = trackerInBlock(tracker);
  if (maxOut <= 0 || out == nullptr || count == nullptr || t == nullptr) return kError;
  if (!t->removeCandidateById(id)) return kError;
  HandResult area[GripscanTracker::kMaxOutput];
  int32_t listed = 0;
  t->listHands(area, maxOut, &listed);
  std::memcpy(out, area, sizeof(HandResult) * static_cast<size_t>(listed));
  *count = listed;
  return kOk;
}

// Gives each grid point of the hand the depth value of the image cell it falls in. The corners x0,
// y0, x1, y1 are fractions of the frame and say which part of it the depth image covers, so the
// image may have a resolution of its own.
int32_t setDepthImage(uint32_t id, const HandDepthImage* image, void* tracker) {
  if (image == nullptr) return kError;
  if (image->width < 1 || image->width > 1280 || image->height < 1 || image->height > 800) return kError;
  // A stride below the width would read a row into the next one.
  if (image->stride < image->width || image->stride > 1280) return kError;
  GripscanTracker* t = trackerInBlock(tracker);
  if (image->depth == nullptr || t == nullptr) return kError;
  if (!inUnit(image->x0) || !inUnit(image->y0) || !inUnit(image->x1) || !inUnit(image->y1)) return kError;
  // These belong to the tracker and not to the hand, and are set before the id is looked up, so
  // they stay set when the id is unknown.
  t->setHorizontalFov(1.3211757f);
  t->setVerticalFov(0.9042110f);
  HandCandidate* hand = t->findCandidateById(id);
  if (hand == nullptr) return kError;
  const float width = static_cast<float>(t->imageWidth());
  const float height = static_cast<float>(t->imageHeight());
  const float fx0 = width * image->x0, fy0 = height * image->y0;
  const float fx1 = width * image->x1, fy1 = height * image->y1;
  // Frame pixels per depth cell. On a 640-pixel frame covered by 320 columns a cell is 2 wide, and
  // a point at 101 reads column 50.
  const float cellX = (fx1 - fx0) / static_cast<float>(image->width);
  const float cellY = (fy1 - fy0) / static_cast<float>(image->height);
  float* samples = hand->depthSamples();
  hand->depthSet = 1;
  const bool complete = walkGrid(*t, *hand, [&](const GridPoint& p) {
    const float px = static_cast<float>(p.x), py = static_cast<float>(p.y);
    float sample = 0.0f;
    // The upper edges are excluded, and points outside keep the sample 0. If x1 <= x0 or y1 <= y0
    // no point passes, so a zero or negative cell size is never divided by.
    if (fx0 <= px && px < fx1 && fy0 <= py && py < fy1) {
      const int32_t column = clampIndex(truncCoordinate((px - fx0) / cellX), image->width);
      const int32_t row = clampIndex(truncCoordinate((py - fy0) / cellY), image->height);
      // The stride counts depth values, not bytes.
      sample = static_cast<float>(image->depth[static_cast<size_t>(row) * static_cast<size_t>(image->stride) +
                                               static_cast<size_t>(column)]);
    }
    samples[p.index] = sample;
    return true;
  });
  return complete ? kOk : kError;
}

int32_t setHandReference(uint32_t id, const HandReference* reference, void* tracker) {
  GripscanTracker* t = trackerInBlock(tracker);
  if (reference == nullptr || t == nullptr) return kError;
  if (!inUnit(reference->x) || !inUnit(reference->y) || !inUnit(reference->width) || !inUnit(reference->height)) {
    return kError;
  }
  // The negated range test refuses NaN along with values out of range.
  if (!(reference->distance >= 0.0f && reference->distance <= 1000000.0f)) return kError;
  HandCandidate* hand = t->findCandidateById(id);
  if (hand == nullptr) return kError;
  // Stored after every check has passed, so a refused call leaves the earlier reference in place.
  hand->reference = *reference;
  return kOk;
}

int32_t getHandRegion(uint32_t id, int32_t minHalfWidth, int32_t minHalfHeight, float* x0, float* y0, float* x1,
                      float* y1, void* tracker) {
  GripscanTracker* t = trackerInBlock(tracker);
  if (x0 == nullptr || y0 == nullptr || x1 == nullptr || y1 == nullptr || t == nullptr) return kError;
  const HandCandidate* hand = t->findCandidateById(id);
  if (hand == nullptr) return kError;
  const float width = static_cast<float>(t->imageWidth());
  const float height = static_cast<float>(t->imageHeight());
  // The centre is a fraction of the frame but the window is in pixels, hence the division.
  const float left = hand->centreX - (hand->windowWidth * 0.5f) / width;
  const float right = hand->centreX + (hand->windowWidth * 0.5f) / width;
  const float top = hand->centreY - (hand->windowHeight * 0.5f) / height;
  const float bottom = hand->centreY + (hand->windowHeight * 0.5f) / height;
  float wn = right - left;
  float hn = bottom - top;
  // Doubling in 64 bits keeps a large minimum from overflowing. If either side is too small, both
  // are replaced: on 640 x 480, a 100 x 100 window with minimum halves 60 and 40 becomes 120 x 80
  // pixels, or 0.1875 and 0.167.
  if (2 * static_cast<int64_t>(minHalfWidth) > truncCoordinate(width * wn) ||
      2 * static_cast<int64_t>(minHalfHeight) > truncCoordinate(height * hn)) {
    wn = 2.0f * static_cast<float>(minHalfWidth) / width;
    hn = 2.0f * static_cast<float>(minHalfHeight) / height;
  }
  // The sides are made equal as fractions, not as pixels: 0.1875 is 120 pixels across but 90 down
  // on a 640 x 480 frame.
  const float side = std::fmax(wn, hn);
  placeSide((left + right) / 2.0f, side, x0, x1);
  placeSide((top + bottom) / 2.0f, side, y0, y1);
  return kOk;
}

}  // namespace gripscan
