// gripscanTrack on 640 x 480 YUYV frames with 1 and 4 moving hands, beside
// OpenCV on the same frames: Lucas-Kanade flow (window 11, one level) on the
// same grid of points per hand plus CamShift per hand on a skin back-
// projection. Counter: hands reported per frame (ours) or tracked (peer).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "gripscan/gripscan.h"
#include "gripscan/testing/yuyv_scene.h"

#ifdef VL_HAVE_OPENCV
#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>
#endif

namespace {

using gripscan_testing::SkinPatch;

// YUYV takes two bytes per pixel, so the pitch of 1280 is 2 x 640 with no padding.
constexpr int32_t kW = 640, kH = 480, kPitch = 1280, kFrames = 64;

// kFrames frames of hands moving out and back, so the sequence loops without
// a jump.
struct Sequence {
  // hands may be at most 4, the number of start patches and moves. The offset t climbs from 0 to
  // 32 and falls back to 1 at frame 63, so the step from there to frame 0 is as small as the
  // others.
  explicit Sequence(int32_t hands) {
    const std::vector<SkinPatch> start = {{80, 70, 70, 90}, {380, 70, 70, 90}, {80, 300, 70, 90}, {380, 300, 70, 90}};
    const int32_t moves[4][2] = {{2, 1}, {-1, 2}, {1, -1}, {-2, 0}};
    for (int32_t f = 0; f < kFrames; ++f) {
      const int32_t t = f < kFrames / 2 ? f : kFrames - f;
      std::vector<SkinPatch> patches;
      for (int32_t i = 0; i < hands; ++i) {
        SkinPatch p = start[static_cast<size_t>(i)];
        p.x += moves[i][0] * t;
        p.y += moves[i][1] * t;
        patches.push_back(p);
      }
      if (f == 0) first = patches;
      frames.push_back(gripscan_testing::yuyvFrame(kW, kH, kPitch, patches));
    }
  }
  // Turns the corner and size in pixels into a normalised centre and size: a patch at x = 80 of
  // width 70 has its centre at 115 / 640, about 0.18.
  std::vector<std::array<float, 4>> hints() const {
    std::vector<std::array<float, 4>> out;
    for (const SkinPatch& p : first) {
      out.push_back({(static_cast<float>(p.x) + 0.5f * static_cast<float>(p.width)) / kW,
                     (static_cast<float>(p.y) + 0.5f * static_cast<float>(p.height)) / kH,
                     static_cast<float>(p.width) / kW, static_cast<float>(p.height) / kH});
    }
    return out;
  }
  std::vector<SkinPatch> first;
  std::vector<std::vector<uint8_t>> frames;
};

// Both sequences are built on the first call and then kept, so rendering frames stays out of the
// timed loops. A count other than 1 gives the four-hand sequence.
const Sequence& sequence(int32_t hands) {
  static const Sequence one(1), four(4);
  return hands == 1 ? one : four;
}

void BM_GripscanTrack(benchmark::State& state) {
  const int32_t hands = static_cast<int32_t>(state.range(0));
  const Sequence& s = sequence(hands);
  const auto hints = s.hints();
  const uint32_t size = gripscanGetWorkMemorySize(4);
  // 64-bit elements give the 8-byte alignment init requires, and the extra one covers the
  // remainder: 150164 bytes for 4 hands need 18771 elements. Init gets the exact byte size, not
  // the vector's.
  std::vector<uint64_t> work(size / 8 + 1);
  HandTrackParams params;
  gripscanGetDefaultParams(&params);
  HandResult out[8];
  int32_t count = 0;
  int64_t reported = 0, frames = 0;
  size_t f = 0;
  for (auto _ : state) {
    // f runs from 1 to 63 between resets. The reset is timed too, so one iteration in 63 also
    // carries an init and the tracking of frame 0, which the frame counter leaves out.
    if (f % kFrames == 0) {
      // Each pass over the sequence starts afresh from the first frame's hints.
      gripscanInit(kW, kH, kPitch, 4, work.data(), size);
      gripscanTrack(s.frames[0].data(), &params, reinterpret_cast<const float(*)[4]>(hints.data()), hands, out, 8,
                    &count, work.data());
      f = 1;
    }
    // Without hints no new hand can start, so a hand that is dropped lowers the count until the
    // next reset.
    gripscanTrack(s.frames[f].data(), &params, nullptr, 0, out, 8, &count, work.data());
    reported += count;
    ++frames;
    ++f;
  }
  state.counters["hands"] = static_cast<double>(reported) / static_cast<double>(frames);
}
BENCHMARK(BM_GripscanTrack)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond);

#ifdef VL_HAVE_OPENCV
// The points of a hand's 1.1 x hint window, spaced as our grid would be.
std::vector<cv::Point2f> windowGrid(const std::array<float, 4>& hint) {
  const float w = 1.1f * hint[2] * kW, h = 1.1f * hint[3] * kH;
  const float p = 1200;
  const float b = w + h;
  // Solves (w / s + 1)(h / s + 1) = p for the spacing s. As 1 - p is negative, the minus sign
  // before the root gives the positive solution: w = 77 and h = 99 give about 2.6 pixels. Small
  // windows stop at one point per pixel.
  const float step = std::max(1.0f, (-b - std::sqrt(b * b - 4 * (1 - p) * w * h)) / (2 * (1 - p)));
  std::vector<cv::Point2f> points;
  for (float y = hint[1] * kH - h / 2; y <= hint[1] * kH + h / 2 - 1; y += step) {
    for (float x = hint[0] * kW - w / 2; x <= hint[0] * kW + w / 2 - 1; x += step) points.emplace_back(x, y);
  }
  return points;
}

void BM_OpenCvFlowAndCamShift(benchmark::State& state) {
  const int32_t hands = static_cast<int32_t>(state.range(0));
  const Sequence& s = sequence(hands);
  const auto hints = s.hints();
  // Skin histogram over hue from the first frame's hint boxes.
  const auto toHue = [](const std::vector<uint8_t>& frame, cv::Mat& grey, cv::Mat& hue) {
    // Wraps the frame's bytes without copying; the const_cast only satisfies the constructor, as
    // the conversions below just read them.
    cv::Mat yuyv(kH, kW, CV_8UC2, const_cast<uint8_t*>(frame.data()), kPitch);
    cv::Mat bgr, hsv;
    cv::cvtColor(yuyv, grey, cv::COLOR_YUV2GRAY_YUYV);
    cv::cvtColor(yuyv, bgr, cv::COLOR_YUV2BGR_YUYV);
    cv::cvtColor(bgr, hsv, cv::COLOR_BGR2HSV);
    cv::extractChannel(hsv, hue, 0);
  };
  cv::Mat grey, previousGrey, hue, histogram, backProjection;
  toHue(s.frames[0], previousGrey, hue);
  const int bins = 30;
  // OpenCV stores 8-bit hue as 0 to 179 and the upper bound is exclusive, so each of the 30 bins
  // spans 6 hue values.
  const float range[] = {0, 180};
  const float* ranges[] = {range};
  const int channels[] = {0};
  std::vector<cv::Rect> start;
  for (const auto& hint : hints) {
    start.emplace_back(static_cast<int>((hint[0] - hint[2] / 2) * kW), static_cast<int>((hint[1] - hint[3] / 2) * kH),
                       static_cast<int>(hint[2] * kW), static_cast<int>(hint[3] * kH));
  }
  // Only the first hand's box feeds the histogram, which then serves the windows of all hands.
  cv::Mat roi = hue(start[0]);
  cv::calcHist(&roi, 1, channels, cv::Mat(), histogram, 1, &bins, ranges);
  cv::normalize(histogram, histogram, 0, 255, cv::NORM_MINMAX);
  std::vector<cv::Point2f> points;
  for (const auto& hint : hints) {
    const auto grid = windowGrid(hint);
    points.insert(points.end(), grid.begin(), grid.end());
  }
  std::vector<cv::Rect> windows = start;
  std::vector<cv::Point2f> next;
  std::vector<uint8_t> status;
  std::vector<float> error;
  int64_t tracked = 0, frames = 0;
  size_t f = 1;
  for (auto _ : state) {
    if (f == static_cast<size_t>(kFrames)) {
      f = 1;
      windows = start;
      toHue(s.frames[0], previousGrey, hue);
    }
    toHue(s.frames[f], grey, hue);
    // The points stay those of the starting grids and next is never fed back, so the flow work
    // covers the same number of points in each frame. Level 0 means the full-size image alone.
    cv::calcOpticalFlowPyrLK(previousGrey, grey, points, next, status, error, cv::Size(11, 11), 0);
    cv::calcBackProject(&hue, 1, channels, histogram, backProjection, ranges);
    // CamShift moves w in place, so the next frame's search starts where this one ended.
    for (cv::Rect& w : windows) {
      const cv::RotatedRect box =
          cv::CamShift(backProjection, w, cv::TermCriteria(cv::TermCriteria::EPS | cv::TermCriteria::COUNT, 10, 1));
      tracked += w.area() > 0 ? 1 : 0;
      benchmark::DoNotOptimize(box);
    }
    // Makes this frame the previous one without a copy; the old buffer is reused by the next
    // conversion.
    std::swap(previousGrey, grey);
    ++frames;
    ++f;
  }
  state.counters["hands"] = static_cast<double>(tracked) / static_cast<double>(frames);
  state.counters["points"] = static_cast<double>(points.size());
}
BENCHMARK(BM_OpenCvFlowAndCamShift)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond);
#endif

}  // namespace
