/*
 * Lays a regular grid of points over a hand's window and decides from sampled colours which points
 * belong to the hand. Positions, samples and maps are parallel arrays stored row by row, so index
 * r * gridCols + c means the same point in each. setupCandidateGrid comes first, because it sets
 * the gridCols, gridRows and pointCount that the loops run over; buildSampleGrid chooses the step
 * again but keeps those counts.
 */
#include "gripscan/sample_grid.h"

#include <cmath>
#include <cstring>

#include "gripscan/pixel_math.h"

namespace gripscan {

namespace {

// Values start, start + s, start + 2s, ... (repeated addition) not above
// start + extent - 1; 0 when extent < 1; stops once the count passes cap.
int32_t countSteps(float start, float extent, float s, int32_t cap) {
  // Written as a negation so that a NaN extent also gives 0.
  if (!(extent >= 1.0f)) return 0;
  const float limit = start + extent - 1.0f;
  int32_t count = 0;
  // An extent of 10 from -5 has limit 4 and counts ten steps at s = 1. buildSampleGrid adds the
  // step the same way, so both round alike.
  for (float x = start; x <= limit; x += s) {
    ++count;
    if (count > cap) break;
  }
  return count;
}

float windowLeft(const GripscanParams& params, const HandCandidate& hand) {
  return static_cast<float>(params.imageWidth()) * hand.centreX - 0.5f * hand.windowWidth;
}

float windowTop(const GripscanParams& params, const HandCandidate& hand) {
  return static_cast<float>(params.imageHeight()) * hand.centreY - 0.5f * hand.windowHeight;
}

float colourDistance(float chromaWeight, float y0, float u0, float v0, float y1, float u1, float v1) {
  return std::fabs(y0 - y1) + chromaWeight * (std::fabs(u0 - u1) + std::fabs(v0 - v1));
}

}  // namespace

// Multiplying the equation by s^2 gives (1 - P) s^2 + (w + h) s + w h = 0. For P >= 2 the leading
// factor is negative, so the root with the minus sign is the positive one: a 100 x 100 window with
// P = 1200 gives (-200 - 6928.2) / -2398 = 2.973.
void chooseSampleStep(const GripscanParams& params, HandCandidate& hand) {
  const int32_t w = truncCoordinate(hand.windowWidth);
  const int32_t h = truncCoordinate(hand.windowHeight);
  const int32_t points = params.pointsPerHand();
  float s = 1.0f;
  if (!(h < 2 || w < 2 || points < 2)) {
    const float p = static_cast<float>(points);
    const float wf = static_cast<float>(w);
    const float hf = static_cast<float>(h);
    const float a = 1.0f - p;
    const float b = wf + hf;
    s = (-b - std::sqrt(b * b - 4.0f * a * wf * hf)) / (2.0f * a);
    s = std::fmax(1.0f, s);
  }
  hand.stepX = hand.stepY = s;
}

bool setupCandidateGrid(const GripscanParams& params, HandCandidate& hand) {
  chooseSampleStep(params, hand);
  const int32_t cap = hand.pointCapacity();
  // A NaN or infinite side would count 0 steps and pass as an empty grid, so it is refused before
  // counting; the negated tests catch NaN.
  if (!(hand.windowWidth <= kMaxWindowPixels) || !(hand.windowHeight <= kMaxWindowPixels)) {
    hand.gridCols = hand.gridRows = 0;
    return false;
  }
  hand.gridCols = countSteps(windowLeft(params, hand), hand.windowWidth, hand.stepX, cap);
  hand.gridRows = countSteps(windowTop(params, hand), hand.windowHeight, hand.stepY, cap);
  // Each side can reach cap + 1, so the product is taken in 64 bits.
  const int64_t points = static_cast<int64_t>(hand.gridCols) * hand.gridRows;
  if (points > cap) return false;
  hand.pointCount = static_cast<int32_t>(points);
  return true;
}

void buildSampleGrid(const GripscanParams& params, HandCandidate& hand, int32_t* xs, int32_t* ys) {
  chooseSampleStep(params, hand);
  const float left = windowLeft(params, hand);
  float y = windowTop(params, hand);
  int32_t index = 0;
  for (int32_t r = 0; r < hand.gridRows; ++r, y += hand.stepY) {
    // computeForegroundMap reads only the first ys of a row, so all points of a row must share
    // this value.
    const int32_t row = roundCoordinate(y);
    float x = left;
    for (int32_t c = 0; c < hand.gridCols; ++c, x += hand.stepX) {
      xs[index] = roundCoordinate(x);
      ys[index] = row;
      ++index;
    }
  }
}

// Each point is compared with the reference and with four border points, those at the ends of its
// own column and row: in a 5 x 5 grid, point 12 meets 2, 22, 10 and 14. Border samples are read
// even where they lie outside the frame, so luma, u and v must be filled for the whole grid.
void computeForegroundMap(const GripscanParams& params, const HandCandidate& hand, const int32_t* xs,
                          const int32_t* ys, const uint8_t* luma, const uint8_t* u, const uint8_t* v, float* out) {
  const float b = hand.age() < 1 ? 1.0f : params.foregroundBlend();
  if (b <= 0.0f) return;
  const int32_t cols = hand.gridCols;
  const int32_t rows = hand.gridRows;
  if (cols <= 0 || rows <= 0) return;
  const int32_t width = params.imageWidth();
  const int32_t height = params.imageHeight();
  const float cw = params.chromaWeight();
  float refY, refU, refV;
  hand.referenceColour(&refY, &refU, &refV);
  const int32_t last = (rows - 1) * cols;
  for (int32_t r = 0; r < rows; ++r) {
    const int32_t y = ys[r * cols];
    const int32_t rowStart = r * cols;
    const int32_t rowEnd = rowStart + cols - 1;
    for (int32_t c = 0; c < cols; ++c) {
      const int32_t x = xs[c];
      const int32_t i = rowStart + c;
      float decision = 0.0f;
      if (x >= 0 && x < width && y >= 0 && y < height) {
        const float py = luma[i], pu = u[i], pv = v[i];
        const float dRef = colourDistance(cw, py, pu, pv, refY, refU, refV);
        const int32_t border[4] = {c, last + c, rowStart, rowEnd};
        float dBorder = colourDistance(cw, py, pu, pv, luma[border[0]], u[border[0]], v[border[0]]);
        for (int32_t k = 1; k < 4; ++k) {
          const int32_t j = border[k];
          dBorder = std::fmin(dBorder, colourDistance(cw, py, pu, pv, luma[j], u[j], v[j]));
        }
        // A tie is background. With a chroma weight of 0 or more a border point therefore stays 0,
        // being at distance 0 from itself.
        decision = dRef < dBorder ? 1.0f : 0.0f;
      }
      out[i] = (1.0f - b) + b * decision;
    }
  }
}

void setReferenceFromCentre(HandCandidate& hand, const uint8_t* luma, const uint8_t* u, const uint8_t* v) {
  if (hand.gridCols <= 0 || hand.gridRows <= 0) return;
  const int32_t centre = (hand.gridRows >> 1) * hand.gridCols + (hand.gridCols >> 1);
  hand.setReferenceColour(luma[centre], u[centre], v[centre]);
}

void fillWithOnes(const HandCandidate& hand, float* map) {
  for (int32_t i = 0; i < hand.pointCount; ++i) map[i] = 1.0f;
}

void storePreviousLuma(HandCandidate& hand, const uint8_t* luma) {
  // The test also keeps a negative count from turning into a huge size_t.
  if (hand.pointCount > 0) std::memcpy(hand.previousLuma(), luma, static_cast<size_t>(hand.pointCount));
}

void loadPreviousLuma(const HandCandidate& hand, uint8_t* out) {
  if (hand.pointCount > 0) std::memcpy(out, hand.previousLuma(), static_cast<size_t>(hand.pointCount));
}

void applyHandMask(const HandCandidate& hand, float* map) {
  const float* mask = hand.mask();
  if (!mask) return;
  for (int32_t i = 0; i < hand.pointCount; ++i) map[i] *= mask[i];
}

}  // namespace gripscan
