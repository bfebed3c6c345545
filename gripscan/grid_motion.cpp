#include "gripscan/grid_motion.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

namespace gripscan {

namespace {

struct Pooled {
  float accW = 0.0f;
  float accM = 0.0f;
};

// One line of pairs (a, a + stride), ..., pooled with triangular weights
// around the centre index; adds its estimate into acc with line weight
// lineWeight. cur and prev point at the line's first sample.
inline void poolLine(const uint8_t* cur, const uint8_t* prev, int32_t stride, int32_t first, int32_t last,
                     int32_t centre, int32_t half, int32_t maxDiff, float maxGradient, int32_t lineWeight,
                     Pooled& acc) {
  int32_t sumDt = 0;
  float sumW = 0.0f;
  float sumGW = 0.0f;
  for (int32_t k = first; k < last; ++k) {
    const int32_t a = k * stride;
    const int32_t b = a + stride;
    const int32_t dt = static_cast<int32_t>(cur[a]) - prev[a];
    sumDt += dt;
    const int32_t adt = std::abs(dt) < maxDiff ? std::abs(dt) : maxDiff;
    const int32_t wt = (half - std::abs(centre - k)) * adt;
    const int32_t g = static_cast<int32_t>(prev[a]) + cur[a] - prev[b] - cur[b];
    sumW += static_cast<float>(wt);
    sumGW += static_cast<float>(g * wt);
  }
  if (sumW > 0.0f) {
    const float grad = sumGW / (2.0f * sumW);
    if (grad != 0.0f) {
      const float w2 = std::fmin(maxGradient, std::fabs(grad)) * static_cast<float>(lineWeight);
      acc.accW += w2;
      acc.accM += ((static_cast<float>(sumDt) / static_cast<float>(last - first)) / grad) * w2;
    }
  }
}

}  // namespace

void estimateGridMotion(const GridMotionInput& in, const GridMotionOutput& out) {
  const int32_t cols = in.cols;
  const int32_t rows = in.rows;
  if (cols <= 0 || rows <= 0) return;
  const size_t n = static_cast<size_t>(cols) * static_cast<size_t>(rows);
  std::memset(out.motionX, 0, n * sizeof(float));
  std::memset(out.motionY, 0, n * sizeof(float));
  std::memset(out.confidenceX, 0, n * sizeof(float));
  std::memset(out.confidenceY, 0, n * sizeof(float));

  int32_t c0 = 0;
  while (c0 < cols && in.xs[c0] < 0) ++c0;
  int32_t c1 = cols;
  while (c1 > 0 && in.xs[c1 - 1] >= in.width) --c1;
  int32_t r0 = 0;
  while (r0 < rows && in.ys[r0 * cols] < 0) ++r0;
  int32_t r1 = rows;
  while (r1 > 0 && in.ys[(r1 - 1) * cols] >= in.height) --r1;
  if (c0 >= c1 || r0 >= r1) return;

  const int32_t hx = in.windowX >> 1;
  const int32_t hy = in.windowY >> 1;
  const float nX = hx == 0 ? 1.0f : static_cast<float>(hx * hx);
  const float nY = hy == 0 ? 1.0f : static_cast<float>(hy * hy);
  const int32_t maxDiff = in.maxTemporalDiff;
  const float maxGradient = in.maxGradient;

  for (int32_t r = r0; r < r1; ++r) {
    const int32_t rlo = r - hy > r0 ? r - hy : r0;
    const int32_t rhi = r + hy < r1 - 1 ? r + hy : r1 - 1;
    for (int32_t c = c0; c < c1; ++c) {
      const int32_t lo = c - hx > c0 ? c - hx : c0;
      const int32_t hi = c + hx < c1 - 1 ? c + hx : c1 - 1;
      const int32_t index = r * cols + c;

      Pooled horizontal;
      if (lo < hi) {
        for (int32_t j = rlo; j <= rhi; ++j) {
          const int32_t rowStart = j * cols;
          poolLine(in.current + rowStart, in.previous + rowStart, 1, lo, hi, c, hx, maxDiff, maxGradient,
                   hy - std::abs(r - j), horizontal);
        }
      }
      if (horizontal.accW > 0.0f) {
        out.motionX[index] = horizontal.accM / horizontal.accW;
        out.confidenceX[index] = std::fmin(1.0f, horizontal.accW / (nX * maxGradient)) * in.weights[index];
      }

      Pooled vertical;
      if (rlo < rhi) {
        for (int32_t k = lo; k <= hi; ++k) {
          poolLine(in.current + k, in.previous + k, cols, rlo, rhi, r, hy, maxDiff, maxGradient,
                   hx - std::abs(c - k), vertical);
        }
      }
      if (vertical.accW > 0.0f) {
        out.motionY[index] = vertical.accM / vertical.accW;
        out.confidenceY[index] = std::fmin(1.0f, vertical.accW / (nY * maxGradient)) * in.weights[index];
      }
    }
  }
}

}  // namespace gripscan
