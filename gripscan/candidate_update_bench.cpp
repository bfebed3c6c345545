// The per-hand analysis of one frame (grid, samples, colour foreground, grid
// motion, cue weights and maps, their combination) for a 34 x 34 grid on a
// 640 x 480 YUYV frame, beside OpenCV's pyramidal Lucas-Kanade flow on the
// same 1156 points (window 11, one level) of the same two frames.
#include <benchmark/benchmark.h>

#include <vector>

#include "gripscan/cue_maps.h"
#include "gripscan/grid_motion.h"
#include "gripscan/sample_grid.h"
#include "gripscan/testing/tracker_block.h"
#include "gripscan/testing/yuyv_scene.h"
#include "gripscan/tracker_calls.h"

#ifdef VL_HAVE_OPENCV
#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>
#endif

namespace {

using gripscan_testing::SkinPatch;

// YUYV takes two bytes a pixel, so a pitch of 1280 is 640 pixels without padding.
constexpr int32_t kW = 640, kH = 480, kPitch = 1280;

// The shared input of both benchmarks: two frames and a tracker that has already processed the
// first one.
struct Scene {
  Scene() : block(1) {
    previous = gripscan_testing::yuyvFrame(kW, kH, kPitch, {{270, 190, 90, 90}});
    // The patch moves by 2 pixels right and 1 down, giving both methods a small real motion to
    // find.
    current = gripscan_testing::yuyvFrame(kW, kH, kPitch, {{272, 191, 90, 90}});
    // A hint whose window is 100 x 100 pixels: a 34 x 34 grid.
    const float hints[1][4] = {{0.5f, 0.5f, 100.0f / (1.1f * kW), 100.0f / (1.1f * kH)}};
    // The last value, 1.1, is the factor the hint divides by, so it cancels out and the window is
    // 100 pixels.
    const HandTrackParams params{0.0f, 0.5f, 0.25f, 120, 1.1f};
    HandResult out[1];
    int32_t n = 0;
    // The first frame has to be tracked before anything is timed, because the benchmark reads hand
    // 0 and its saved luma.
    gripscan::track(previous.data(), &params, hints, 1, out, 1, &n, block.data());
    // From here sampling reads the second frame, while the hand still holds the luma of the first.
    block.tracker->image = current.data();
  }
  // The frames are declared before the block, so they are destroyed after it and the tracker's
  // image pointer does not outlive its pixels.
  std::vector<uint8_t> previous, current;
  gripscan_testing::TrackerBlock block;
};

Scene& scene() {
  // Built on first use and then shared; both benchmarks fetch it before their loops, so the setup
  // is not timed.
  static Scene s;
  return s;
}

void BM_HandAnalysis(benchmark::State& state) {
  Scene& s = scene();
  gripscan::GripscanTracker& t = *s.block.tracker;
  gripscan::HandCandidate& h = s.block.hand(0);
  // Another grid size would make the time incomparable with the 1156 points of the optical flow.
  if (h.gridCols != 34 || h.gridRows != 34) {
    state.SkipWithError("grid is not 34 x 34");
    return;
  }
  std::vector<float> combined(static_cast<size_t>(h.pointCount));
  for (auto _ : state) {
    // The loop leaves out learning and moving, so the centre stays put and each pass samples the
    // same points.
    gripscan::buildSampleGrid(t, h, t.sampleX, t.sampleY);
    gripscan::sampleYuv(t.layout, t.image, kW, kH, t.lumaSamples, t.uSamples, t.vSamples, t.sampleX, t.sampleY,
                        h.pointCount);
    gripscan::computeForegroundMap(t, h, t.sampleX, t.sampleY, t.lumaSamples, t.uSamples, t.vSamples,
                                   h.foregroundMap());
    const gripscan::GridMotionInput in{h.foregroundMap(), t.sampleX,       t.sampleY,
                                       h.previousLuma(),  t.lumaSamples,   h.motionWindowX,
                                       h.motionWindowY,   h.gridCols,      h.gridRows,
                                       kW,                kH,              t.maxTemporalDiff(),
                                       t.maxGradient()};
    // The estimate uses the cue maps' memory for its sums, so it must run before the two cues are
    // written.
    gripscan::estimateGridMotion(in, gripscan::GridMotionOutput{t.motionX, t.motionY, t.confidenceX, t.confidenceY},
                                 t.cueScratch(), t.cueScratchWords());
    float w[4];
    // A fixed mean motion, here and in the direction cue, keeps the cue weights independent of the
    // estimate.
    gripscan::computeCueWeights(t, w, 0.4f, 0.2f);
    const gripscan::PointMotion motion{t.motionX, t.motionY, t.confidenceX, t.confidenceY};
    gripscan::motionMagnitudeCue(t, h, t.motionCue, motion);
    gripscan::motionDirectionCue(t, h, t.directionCue, motion, 0.4f, 0.2f);
    const float share =
        gripscan::combineCues(w, gripscan::CueMaps{t.motionCue, t.directionCue, nullptr}, combined.data(), h.pointCount);
    // Without these two calls the compiler could drop work whose result is not used.
    benchmark::DoNotOptimize(share);
    benchmark::DoNotOptimize(combined.data());
  }
  state.counters["points"] = h.pointCount;
}
BENCHMARK(BM_HandAnalysis)->Unit(benchmark::kMicrosecond);

#ifdef VL_HAVE_OPENCV
void BM_OpenCvLucasKanade(benchmark::State& state) {
  Scene& s = scene();
  gripscan::GripscanTracker& t = *s.block.tracker;
  gripscan::HandCandidate& h = s.block.hand(0);
  // The grid is rebuilt here, so this benchmark does not depend on the other one having run first.
  gripscan::buildSampleGrid(t, h, t.sampleX, t.sampleY);
  std::vector<cv::Point2f> points;
  for (int32_t i = 0; i < h.pointCount; ++i) {
    points.emplace_back(static_cast<float>(t.sampleX[i]), static_cast<float>(t.sampleY[i]));
  }
  // These matrices wrap the scene's frames without copying them, so the scene must stay alive.
  cv::Mat previousYuyv(kH, kW, CV_8UC2, s.previous.data(), kPitch);
  cv::Mat currentYuyv(kH, kW, CV_8UC2, s.current.data(), kPitch);
  cv::Mat previousGrey, currentGrey;
  // The grey conversion stays outside the loop, so only the flow is timed, whereas the hand
  // analysis includes its own sampling.
  cv::cvtColor(previousYuyv, previousGrey, cv::COLOR_YUV2GRAY_YUYV);
  cv::cvtColor(currentYuyv, currentGrey, cv::COLOR_YUV2GRAY_YUYV);
  std::vector<cv::Point2f> next;
  std::vector<uint8_t> status;
  std::vector<float> error;
  for (auto _ : state) {
    // The last argument is the highest pyramid level counted from 0, so 0 means the full-size
    // image alone.
    cv::calcOpticalFlowPyrLK(previousGrey, currentGrey, points, next, status, error, cv::Size(11, 11), 0);
    benchmark::DoNotOptimize(next.data());
  }
  state.counters["points"] = static_cast<double>(points.size());
}
BENCHMARK(BM_OpenCvLucasKanade)->Unit(benchmark::kMicrosecond);
#endif

}  // namespace
