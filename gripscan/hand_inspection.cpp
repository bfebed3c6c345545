/*
 * Gives callers a view into the hands of a tracker that lives in a work block, and a way to write
 * their masks. Calls that take a block resolve it through trackerInBlock first and then look the
 * hand up by id. The two per-point calls hand a lambda to walkGrid, and use the point's index to
 * address the hand's arrays. weightToColour stands apart and needs no tracker.
 */
#include "gripscan/hand_inspection.h"

#include <cmath>

#include "gripscan/gripscan.h"
#include "gripscan/grid_walk.h"
#include "gripscan/work_block.h"

namespace gripscan {

namespace {

constexpr int32_t kOk = 0;
constexpr int32_t kError = GRIPSCAN_ERROR_INVALID_ARGUMENT;

float clampUnit(float v) { return v >= 0.0f ? (v <= 1.0f ? v : 1.0f) : 0.0f; }  // NaN gives 0

}  // namespace

int32_t getHandPoints(uint32_t id, int32_t maxPoints, int32_t* count, float* xs, float* ys, int32_t* indices,
                      float* combined, float* accumulated, float* foreground, float* depth, void* tracker) {
  GripscanTracker* t = trackerInBlock(tracker);
  // Refused arguments leave *count untouched; it is set to 0 only once they have passed.
  if (maxPoints <= 0 || count == nullptr || xs == nullptr || ys == nullptr || t == nullptr) return kError;
  *count = 0;
  const HandCandidate* hand = t->findCandidateById(id);
  if (hand == nullptr) return kOk;
  const int32_t width = t->imageWidth(), height = t->imageHeight();
  bool full = false;
  const bool complete = walkGrid(*t, *hand, [&](const GridPoint& p) {
    // Tested before the slot is taken, so k stays below maxPoints and the output arrays are never
    // overrun.
    if (*count >= maxPoints) {
      full = true;
      return false;
    }
    // Skipped points take no output slot, so from here on k can lag behind the grid index.
    if (p.x < 0 || p.x >= width || p.y < 0 || p.y >= height) return true;
    const int32_t k = (*count)++;
    xs[k] = static_cast<float>(p.x) / static_cast<float>(width);
    ys[k] = static_cast<float>(p.y) / static_cast<float>(height);
    // With 10 columns, row 2 and column 3 give index 23.
    if (indices != nullptr) indices[k] = p.row * hand->gridCols + p.column;
    if (combined != nullptr) combined[k] = hand->combinedWeights()[p.index];
    if (accumulated != nullptr) accumulated[k] = hand->accumulatedWeights()[p.index];
    if (foreground != nullptr) foreground[k] = hand->foregroundMap()[p.index];
    if (depth != nullptr) depth[k] = hand->depthSamples()[p.index];
    return true;
  });
  return complete && !full ? kOk : kError;
}

int32_t setHandMask(uint32_t id, const HandMaskImage* mask, void* tracker) {
  GripscanTracker* t = trackerInBlock(tracker);
  if (t == nullptr || mask == nullptr) return kError;
  // Without these checks a null image is read, sizes divide by zero and
  // infinite or NaN offsets are converted to int.
  if (mask->data == nullptr || mask->dataWidth <= 0 || mask->dataHeight <= 0) return kError;
  // The !(size > 0) form refuses NaN along with zero and negative sizes.
  if (!std::isfinite(mask->x) || !std::isfinite(mask->y) || !(mask->width > 0.0f) || !(mask->height > 0.0f) ||
      !std::isfinite(mask->width) || !std::isfinite(mask->height)) {
    return kError;
  }
  HandCandidate* hand = t->findCandidateById(id);
  if (hand == nullptr) return kError;
  const float px = static_cast<float>(t->imageWidth()) * mask->x;
  const float py = static_cast<float>(t->imageHeight()) * mask->y;
  const float pw = static_cast<float>(t->imageWidth()) * mask->width;
  const float ph = static_cast<float>(t->imageHeight()) * mask->height;
  // Frame pixels per image cell. A two-column image over the full width of a 640-pixel frame has
  // cells of 320, so x = 400 falls in column 1.
  const float cellX = pw / static_cast<float>(mask->dataWidth);
  const float cellY = ph / static_cast<float>(mask->dataHeight);
  float* values = hand->mask();
  const bool complete = walkGrid(*t, *hand, [&](const GridPoint& p) {
    const float gx = static_cast<float>(p.x), gy = static_cast<float>(p.y);
    float value = 1.0f;
    // Both ends are inclusive, hence the -1: a rectangle from 0 with width 640 covers pixels 0 to
    // 639.
    if (px <= gx && gx <= px + pw - 1.0f && py <= gy && gy <= py + ph - 1.0f) {
      // Inside the rectangle both quotients lie in [0, size); clamp against
      // rounding at the far edge.
      int32_t column = truncCoordinate((gx - px) / cellX);
      int32_t row = truncCoordinate((gy - py) / cellY);
      column = column < 0 ? 0 : (column >= mask->dataWidth ? mask->dataWidth - 1 : column);
      row = row < 0 ? 0 : (row >= mask->dataHeight ? mask->dataHeight - 1 : row);
      // Widened before multiplying, so a large image cannot overflow 32 bits.
      value = mask->data[static_cast<size_t>(mask->dataWidth) * static_cast<size_t>(row) +
                         static_cast<size_t>(column)];
    }
    values[p.index] = value;
    return true;
  });
  // Values written before an incomplete walk ended stay in the mask.
  return complete ? kOk : kError;
}

int32_t handCount(void* tracker) {
  const GripscanTracker* t = trackerInBlock(tracker);
  return t == nullptr ? 0 : t->candidateCount();
}

int32_t weightToColour(uint8_t* c0, uint8_t* c1, uint8_t* c2, float value, float saturation) {
  const float v = clampUnit(value);
  const float s = clampUnit(saturation);
  // Mixes t with full brightness: s = 1 gives t itself, s = 0 gives 255, and s = 0.5 with t = 0.5
  // gives 191. The level is clamped first because casting an out-of-range float to uint8_t is
  // undefined.
  const auto ramp = [s](float t) {
    const float level = ((1.0f - s) + s * t) * 255.0f;
    return static_cast<uint8_t>(level > 0.0f ? (level < 255.0f ? level : 255.0f) : 0.0f);
  };
  uint8_t a, b, c;
  // Each band ramps one level and holds the others at 0 or 255; the fourth band uses its level
  // twice. The divisor is the band's width, so t runs over 0..1 inside it. Value 0.2203921 at full
  // saturation is halfway through the first band and gives 127, 0, 0. Saturation acts on the
  // ramped level only.
  if (v < 0.4407842f) {
    a = ramp(v / 0.4407842f);
    b = 0;
    c = 0;
  } else if (v < 0.7027177f) {
    a = 255;
    b = ramp((v - 0.4407842f) / 0.2619336f);
    c = 0;
  } else if (v < 0.8735412f) {
    a = ramp(1.0f - (v - 0.7027177f) / 0.1708235f);
    b = 255;
    c = 0;
  } else if (v < 0.9405881f) {
    a = ramp((v - 0.8735412f) / 0.06704688f);
    b = 255;
    c = a;
  } else {
    a = ramp(1.0f - (v - 0.9405881f) / 0.05941194f);
    b = 255;
    c = 255;
  }
  // A null channel pointer is skipped.
  if (c0 != nullptr) *c0 = a;
  if (c1 != nullptr) *c1 = b;
  if (c2 != nullptr) *c2 = c;
  return kOk;
}

}  // namespace gripscan
