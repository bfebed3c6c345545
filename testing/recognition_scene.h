// A model picture seen by a camera: scaled, turned, slightly in perspective,
// on a textured background with noise. Shared by the recognition tests and
// benchmarks, which know where the model's corners must land.
#pragma once

#include <cmath>
#include <cstdint>

#include "platform/crt_random.h"
#include "testing/synthetic_image.h"
#include "testing/test_database.h"

namespace testing_support {

// A database of `models` procedural pictures of w x h, picture i drawn from
// seed x 7919 + i, with up to 128 records each.
inline TestDatabaseOptions sceneDatabaseOptions(int32_t models, int32_t w, int32_t h, uint32_t seed) {
  TestDatabaseOptions o;
  o.modelCount = models;
  o.width = w;
  o.height = h;
  o.seed = seed;
  o.maxRecordsPerModel = 128;
  o.branchFactor = 6;
  return o;
}

// Model to frame: scale, rotation about the model centre, a mild
// perspective term, then the centre placed at (cx, cy).
struct Warp {
  double h[9];
  void map(double x, double y, double* u, double* v) const {
    const double w = h[6] * x + h[7] * y + h[8];
    *u = (h[0] * x + h[1] * y + h[2]) / w;
    *v = (h[3] * x + h[4] * y + h[5]) / w;
  }
};

inline Warp makeWarp(double scale, double degrees, double cx, double cy, int32_t modelW, int32_t modelH) {
  const double a = degrees * M_PI / 180.0, c = std::cos(a) * scale, s = std::sin(a) * scale;
  const double px = 2e-4, py = 1e-4;  // perspective in model pixels
  const double mx = modelW / 2.0, my = modelH / 2.0;
  // [c -s cx; s c cy; px py 1] applied to (x - mx, y - my, 1).
  Warp w{{c, -s, cx, s, c, cy, px, py, 1.0}};
  Warp out;
  out.h[0] = w.h[0];
  out.h[1] = w.h[1];
  out.h[2] = w.h[2] - w.h[0] * mx - w.h[1] * my;
  out.h[3] = w.h[3];
  out.h[4] = w.h[4];
  out.h[5] = w.h[5] - w.h[3] * mx - w.h[4] * my;
  out.h[6] = w.h[6];
  out.h[7] = w.h[7];
  out.h[8] = w.h[8] - w.h[6] * mx - w.h[7] * my;
  return out;
}

// The model picture warped into a textured background, with noise.
inline Pixels makeFrame(const Pixels& model, int32_t modelW, int32_t modelH, const Warp& warp, int32_t fw,
                        int32_t fh) {
  Pixels frame = testing_support::makeGradient(fw, fh);
  // Inverse by the adjugate; the scale of the inverse does not matter.
  const double* m = warp.h;
  const double inv[9] = {m[4] * m[8] - m[5] * m[7], m[2] * m[7] - m[1] * m[8], m[1] * m[5] - m[2] * m[4],
                         m[5] * m[6] - m[3] * m[8], m[0] * m[8] - m[2] * m[6], m[2] * m[3] - m[0] * m[5],
                         m[3] * m[7] - m[4] * m[6], m[1] * m[6] - m[0] * m[7], m[0] * m[4] - m[1] * m[3]};
  platform::crtSrand(77);
  for (int32_t y = 0; y < fh; ++y) {
    for (int32_t x = 0; x < fw; ++x) {
      const double w = inv[6] * x + inv[7] * y + inv[8];
      const double sx = (inv[0] * x + inv[1] * y + inv[2]) / w, sy = (inv[3] * x + inv[4] * y + inv[5]) / w;
      int v = frame[static_cast<size_t>(y) * fw + x] / 2 + 60;
      if (sx >= 0 && sy >= 0 && sx < modelW - 1 && sy < modelH - 1) {
        const int x0 = static_cast<int>(sx), y0 = static_cast<int>(sy);
        const double ax = sx - x0, ay = sy - y0;
        const uint8_t* p = &model[static_cast<size_t>(y0) * modelW + x0];
        v = static_cast<int>((1 - ay) * ((1 - ax) * p[0] + ax * p[1]) + ay * ((1 - ax) * p[modelW] + ax * p[modelW + 1]) +
                             0.5);
      }
      v += static_cast<int>(platform::crtRand() % 7) - 3;
      frame[static_cast<size_t>(y) * fw + x] = static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
    }
  }
  return frame;
}

// The recognition-context fuzzer's seed database and frame: the frame shows
// model 0 of that database (turned and scaled, on a textured background), so
// a fuzzed database that still reads reaches matching and verification. The
// seed stays well below the fuzzer's input limit.
inline TestDatabaseOptions contextFuzzSeedOptions() { return {2, 128, 96, 2, 48, 4}; }
constexpr int32_t kContextFuzzFrameW = 240, kContextFuzzFrameH = 180;
inline Pixels contextFuzzFrame() {
  const TestDatabaseOptions o = contextFuzzSeedOptions();
  // The builder draws model i from seed x 7919 + i.
  const Pixels model = makeTexturedPicture(o.width, o.height, o.seed * 7919u);
  const Warp warp = makeWarp(1.2, 15.0, kContextFuzzFrameW / 2.0, kContextFuzzFrameH / 2.0, o.width, o.height);
  return makeFrame(model, o.width, o.height, warp, kContextFuzzFrameW, kContextFuzzFrameH);
}

}  // namespace testing_support
