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
    // 64 bits: a window wider than any grid must not overflow.
    const int64_t wt = static_cast<int64_t>(half - std::abs(centre - k)) * adt;
    const int64_t g = static_cast<int32_t>(prev[a]) + cur[a] - prev[b] - cur[b];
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

struct ValidRange {
  int32_t c0, c1, r0, r1;
};

// Zeroes the outputs and finds the columns and rows inside the frame; false
// when there are none.
bool clearAndFindRange(const GridMotionInput& in, const GridMotionOutput& out, ValidRange* v) {
  const int32_t cols = in.cols;
  const int32_t rows = in.rows;
  if (cols <= 0 || rows <= 0) return false;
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
  *v = ValidRange{c0, c1, r0, r1};
  return c0 < c1 && r0 < r1;
}

// Running sums of one line of pairs (a, a + stride) for a = first..last-1,
// all modulo 2^32: a window's sum taken as a difference of two running sums
// is exact whenever its true value fits in an int32, which the caller has
// made sure of.
struct LineSums {
  uint32_t* dt;   // sum of dt
  uint32_t* w;    // sum of min(|dt|, D)
  uint32_t* kw;   // sum of k min(|dt|, D)
  uint32_t* gw;   // sum of g min(|dt|, D)
  uint32_t* kgw;  // sum of k g min(|dt|, D)

  void build(const uint8_t* cur, const uint8_t* prev, int32_t stride, int32_t first, int32_t last,
             int32_t maxDiff) {
    uint32_t sdt = 0, sw = 0, skw = 0, sgw = 0, skgw = 0;
    dt[first] = w[first] = kw[first] = gw[first] = kgw[first] = 0;
    for (int32_t k = first; k < last; ++k) {
      const int32_t a = k * stride;
      const int32_t b = a + stride;
      const int32_t d = static_cast<int32_t>(cur[a]) - prev[a];
      const int32_t ad = std::abs(d) < maxDiff ? std::abs(d) : maxDiff;
      const int32_t g = static_cast<int32_t>(prev[a]) + cur[a] - prev[b] - cur[b];
      const uint32_t uk = static_cast<uint32_t>(k);
      sdt += static_cast<uint32_t>(d);
      sw += static_cast<uint32_t>(ad);
      skw += uk * static_cast<uint32_t>(ad);
      sgw += static_cast<uint32_t>(g * ad);
      skgw += uk * static_cast<uint32_t>(g * ad);
      dt[k + 1] = sdt;
      w[k + 1] = sw;
      kw[k + 1] = skw;
      gw[k + 1] = sgw;
      kgw[k + 1] = skgw;
    }
  }

  // The triangular window sums around centre over pairs lo..hi-1 (lo <=
  // centre <= hi): sum of (half - |centre - k|) x, from the running sums of x
  // and k x.
  static int32_t triangle(const uint32_t* x, const uint32_t* kx, int32_t lo, int32_t centre, int32_t hi,
                          int32_t half) {
    const uint32_t c = static_cast<uint32_t>(centre);
    const uint32_t left = x[centre] - x[lo], right = x[hi] - x[centre];
    const uint32_t kLeft = kx[centre] - kx[lo], kRight = kx[hi] - kx[centre];
    const uint32_t distance = (c * left - kLeft) + (kRight - c * right);
    return static_cast<int32_t>(static_cast<uint32_t>(half) * (left + right) - distance);
  }
};

// One line's contribution, from its window sums, exactly as poolLine adds it.
inline void addLine(int32_t sumDt, int32_t sumW, int32_t sumGW, int32_t pairs, float maxGradient,
                    int32_t lineWeight, Pooled& acc) {
  const float sw = static_cast<float>(sumW);
  if (sw > 0.0f) {
    const float grad = static_cast<float>(sumGW) / (2.0f * sw);
    if (grad != 0.0f) {
      const float w2 = std::fmin(maxGradient, std::fabs(grad)) * static_cast<float>(lineWeight);
      acc.accW += w2;
      acc.accM += ((static_cast<float>(sumDt) / static_cast<float>(pairs)) / grad) * w2;
    }
  }
}

// True when every partial sum the reference forms for a window of half
// width `half` is an integer of at most 2^24, so its float sums are exact:
// |g| <= 510, each weight <= half D, at most 2 half pairs.
bool sumsStayExact(int32_t half, int32_t maxDiff) {
  if (half < 0 || half > 4096 || maxDiff < 0 || maxDiff > 255) return false;
  const int64_t bound = 510LL * half * maxDiff * 2 * half;
  return bound <= (1LL << 24);
}

}  // namespace

void estimateGridMotion(const GridMotionInput& in, const GridMotionOutput& out, uint32_t* scratch,
                        int32_t scratchWords) {
  const int32_t hx = in.windowX >> 1;
  const int32_t hy = in.windowY >> 1;
  const int32_t longest = in.cols > in.rows ? in.cols : in.rows;
  const bool fast = scratch != nullptr && in.cols > 0 && in.rows > 0 && hx >= 0 && hy >= 0 &&
                    static_cast<int64_t>(scratchWords) >= 5 * (static_cast<int64_t>(longest) + 1) &&
                    in.maxTemporalDiff >= 0 && sumsStayExact(hx, in.maxTemporalDiff) &&
                    sumsStayExact(hy, in.maxTemporalDiff);
  if (!fast) {
    estimateGridMotionReference(in, out);
    return;
  }
  ValidRange v;
  if (!clearAndFindRange(in, out, &v)) return;
  const int32_t cols = in.cols;
  const size_t line = static_cast<size_t>(longest) + 1;
  LineSums sums{scratch, scratch + line, scratch + 2 * line, scratch + 3 * line, scratch + 4 * line};
  const float nX = hx == 0 ? 1.0f : static_cast<float>(hx) * static_cast<float>(hx);
  const float nY = hy == 0 ? 1.0f : static_cast<float>(hy) * static_cast<float>(hy);
  const float maxGradient = in.maxGradient;

  // Horizontal: each row's pairs feed the points of the rows within hy of
  // it, rows taken in ascending order as the reference takes them. The
  // outputs hold the running accW (confidenceX) and accM (motionX).
  for (int32_t j = v.r0; j < v.r1; ++j) {
    const int32_t rowStart = j * cols;
    sums.build(in.current + rowStart, in.previous + rowStart, 1, v.c0, v.c1 - 1, in.maxTemporalDiff);
    const int32_t rFirst = j - hy > v.r0 ? j - hy : v.r0;
    const int32_t rLast = j + hy < v.r1 - 1 ? j + hy : v.r1 - 1;
    for (int32_t r = rFirst; r <= rLast; ++r) {
      const int32_t lineWeight = hy - std::abs(r - j);
      for (int32_t c = v.c0; c < v.c1; ++c) {
        const int32_t lo = c - hx > v.c0 ? c - hx : v.c0;
        const int32_t hi = c + hx < v.c1 - 1 ? c + hx : v.c1 - 1;
        if (lo >= hi) continue;
        const size_t index = static_cast<size_t>(r) * static_cast<size_t>(cols) + static_cast<size_t>(c);
        Pooled acc{out.confidenceX[index], out.motionX[index]};
        addLine(static_cast<int32_t>(sums.dt[hi] - sums.dt[lo]), LineSums::triangle(sums.w, sums.kw, lo, c, hi, hx),
                LineSums::triangle(sums.gw, sums.kgw, lo, c, hi, hx), hi - lo, maxGradient, lineWeight, acc);
        out.confidenceX[index] = acc.accW;
        out.motionX[index] = acc.accM;
      }
    }
  }
  // Vertical: the same by columns, into confidenceY and motionY.
  for (int32_t k = v.c0; k < v.c1; ++k) {
    sums.build(in.current + k, in.previous + k, cols, v.r0, v.r1 - 1, in.maxTemporalDiff);
    const int32_t cFirst = k - hx > v.c0 ? k - hx : v.c0;
    const int32_t cLast = k + hx < v.c1 - 1 ? k + hx : v.c1 - 1;
    for (int32_t r = v.r0; r < v.r1; ++r) {
      const int32_t rlo = r - hy > v.r0 ? r - hy : v.r0;
      const int32_t rhi = r + hy < v.r1 - 1 ? r + hy : v.r1 - 1;
      if (rlo >= rhi) continue;
      const int32_t sumDt = static_cast<int32_t>(sums.dt[rhi] - sums.dt[rlo]);
      const int32_t sumW = LineSums::triangle(sums.w, sums.kw, rlo, r, rhi, hy);
      const int32_t sumGW = LineSums::triangle(sums.gw, sums.kgw, rlo, r, rhi, hy);
      for (int32_t c = cFirst; c <= cLast; ++c) {
        const size_t index = static_cast<size_t>(r) * static_cast<size_t>(cols) + static_cast<size_t>(c);
        Pooled acc{out.confidenceY[index], out.motionY[index]};
        addLine(sumDt, sumW, sumGW, rhi - rlo, maxGradient, hx - std::abs(c - k), acc);
        out.confidenceY[index] = acc.accW;
        out.motionY[index] = acc.accM;
      }
    }
  }
  // Quotients and confidences, as the reference forms them.
  for (int32_t r = v.r0; r < v.r1; ++r) {
    for (int32_t c = v.c0; c < v.c1; ++c) {
      const size_t index = static_cast<size_t>(r) * static_cast<size_t>(cols) + static_cast<size_t>(c);
      const float weight = in.weights[index];
      const float accWX = out.confidenceX[index], accMX = out.motionX[index];
      out.motionX[index] = accWX > 0.0f ? accMX / accWX : 0.0f;
      out.confidenceX[index] = accWX > 0.0f ? std::fmin(1.0f, accWX / (nX * maxGradient)) * weight : 0.0f;
      const float accWY = out.confidenceY[index], accMY = out.motionY[index];
      out.motionY[index] = accWY > 0.0f ? accMY / accWY : 0.0f;
      out.confidenceY[index] = accWY > 0.0f ? std::fmin(1.0f, accWY / (nY * maxGradient)) * weight : 0.0f;
    }
  }
}

void estimateGridMotionReference(const GridMotionInput& in, const GridMotionOutput& out) {
  const int32_t cols = in.cols;
  ValidRange v;
  if (!clearAndFindRange(in, out, &v)) return;
  const int32_t c0 = v.c0, c1 = v.c1, r0 = v.r0, r1 = v.r1;

  const int32_t hx = in.windowX >> 1;
  const int32_t hy = in.windowY >> 1;
  const float nX = hx == 0 ? 1.0f : static_cast<float>(hx) * static_cast<float>(hx);
  const float nY = hy == 0 ? 1.0f : static_cast<float>(hy) * static_cast<float>(hy);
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
