/*
 * Checks which pyramid levels a scan visits, and which hits a sink keeps. Level sizes come through
 * an observer that appends each one to a vector, so the pyramid tests compare whole lists of
 * sizes. Some tests go through the full detection call; the others call the scan directly, and
 * these first validate the model, size and lay out the work memory, and give its pool part to the
 * list behind the sink. The sink tests need no image and feed scores by hand.
 */
#include "grip/window_scan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "grip/detector.h"
#include "grip/testing/cascade_blob_builder.h"
#include "platform/crt_random.h"
#include "testing/guard_buffer.h"

namespace {

using grip::CascadeModelView;
using grip::DetectionList;
using grip::DetectionNode;
using grip::DetectionPool;
using grip::HitPayload;
using grip::HitSink;
using testing_support::GuardBuffer;

using Sizes = std::vector<std::pair<int32_t, int32_t>>;

void record(void* user, int32_t w, int32_t h) { static_cast<Sizes*>(user)->emplace_back(w, h); }

struct Detector {
  explicit Detector(int32_t window = 64)
      : blob(grip_testing::buildCascadeBlob(grip_testing::centreSurroundModel(window, 1e9f))) {}

  // Level sizes that a whole-image detection scans.
  Sizes levels(int32_t width, int32_t height, DetectorParams params) {
    // The image is all zero and its pitch equals its width, since only the level sizes matter
    // here.
    std::vector<uint8_t> image(static_cast<size_t>(width) * height, 0);
    const int32_t size = grip::getWorkMemorySize(width, height, width, blob.data());
    std::vector<uint8_t> work(static_cast<size_t>(size));
    Sizes sizes;
    // The observer keeps a bare pointer to sizes, so the vector must outlive the detect call.
    const grip::LevelObserver observer{record, &sizes};
    DetectedBox out[4];
    int32_t count = -1;
    EXPECT_EQ(grip::detect(image.data(), width, height, width, blob.data(), &params, out, 4, &count, work.data(),
                           size, &observer),
              0);
    return sizes;
  }
  DetectorParams defaults() {
    DetectorParams p;
    EXPECT_EQ(grip::getDefaultParams(&p, blob.data()), 0);
    return p;
  }
  std::vector<uint8_t> blob;
};

TEST(WindowScan, DefaultPyramidOf640x480) {
  Detector d;
  const Sizes sizes = d.levels(640, 480, d.defaults());
  ASSERT_EQ(sizes.size(), 12u);
  // The sizes fit a step of about 0.841 with fractions dropped: 640 x 0.841 = 538.2 and 480 x
  // 0.841 = 403.7 give 538 x 403. The twelfth level is about 71 high; a thirteenth would be about
  // 60, less than the 64 window.
  const Sizes first = {{640, 480}, {538, 403}, {452, 339}, {380, 285}, {320, 240}, {269, 201}};
  EXPECT_EQ(Sizes(sizes.begin(), sizes.begin() + 6), first);
  EXPECT_GE(sizes.back().second, 64);
}

TEST(WindowScan, SizeBoundsSelectTheLevels) {
  Detector d;
  DetectorParams p = d.defaults();
  // Both ends of the scale range are 64 / 64 = 1, which leaves the image itself as the one level.
  p.minSize = p.maxSize = 64;
  EXPECT_EQ(d.levels(640, 480, p), (Sizes{{640, 480}}));
  // minSize 2W: the first level is resampled from the full image to half
  // its size; only the next, smaller scale comes from the halved image.
  p.minSize = 128;
  // Scales run from 64 / 128 = 0.5 to 64 / 160 = 0.4, so 0.5 and 0.42 fit and the next, about
  // 0.35, does not.
  p.maxSize = 160;
  EXPECT_EQ(d.levels(640, 480, p), (Sizes{{320, 240}, {269, 201}}));
}

TEST(WindowScan, ScaleStepJustBelowOneScansEachSizeOnce) {
  Detector d;
  DetectorParams p = d.defaults();
  // This is the largest float below 1, so very many steps in a row round to the same level size.
  p.scaleStep = 0.99999994f;
  const Sizes sizes = d.levels(160, 120, p);
  ASSERT_FALSE(sizes.empty());
  EXPECT_LE(sizes.size(), static_cast<size_t>(grip::kMaxPyramidLevels));
  // Scales only fall, so a repeated size could only follow its twin directly.
  for (size_t i = 1; i < sizes.size(); ++i) EXPECT_NE(sizes[i], sizes[i - 1]);
}

TEST(WindowScan, ImagesSmallerThanTheWindowReadNothingOutside) {
  Detector d;
  CascadeModelView model;
  ASSERT_EQ(grip::validateModel(d.blob.data(), &model), 0);
  for (auto [w, h] : Sizes{{63, 200}, {200, 63}, {1, 1}}) {
    // The buffer holds exactly w x h bytes, with no slack after the last row.
    GuardBuffer image(static_cast<size_t>(w) * h);
    image.fill(255);
    const int32_t size = grip::getWorkMemorySize(w, h, w, d.blob.data());
    GuardBuffer work(static_cast<size_t>(size));
    const grip::WorkLayout layout = grip::layoutWork(work.data(), size, w, h, w, 64);
    DetectionPool pool;
    pool.init(layout.poolStart, layout.poolBytes);
    DetectionList hits(&pool);
    HitSink sink(&hits, 100);
    // A maxSize of 1 << 30 puts the smallest scale at 64 / 2^30, so the size band does not end the
    // walk early.
    grip::scanPyramid(image.data(), w, h, w, model, {64, 1 << 30, 0.841f, 4, 4}, layout.scan, grip::BoxMap{}, &sink);
    EXPECT_EQ(sink.count(), 0);
  }
}

TEST(WindowScan, RegionNarrowerThanAPixelScansItsNeighbourhoodOnce) {
  Detector d;
  CascadeModelView model;
  ASSERT_EQ(grip::validateModel(d.blob.data(), &model), 0);
  std::vector<uint8_t> image(640 * 480, 0);
  const int32_t size = grip::getWorkMemorySize(640, 480, 640, d.blob.data());
  std::vector<uint8_t> work(static_cast<size_t>(size));
  const grip::WorkLayout layout = grip::layoutWork(work.data(), size, 640, 480, 640, 64);
  DetectionPool pool;
  pool.init(layout.poolStart, layout.poolBytes);
  DetectionList hits(&pool);
  HitSink sink(&hits, 100);
  Sizes sizes;
  const grip::LevelObserver observer{record, &sizes};
  // The box is half a pixel wide and 96 high; expanded by 300 and 2 it becomes 150 x 192.
  HitPayload box = grip::makeHit(0.5f, 0.5f, 0.5f / 640, 0.2f, 0, 0, 0);
  // Size band 0: one level, the 150 x 192 pixel neighbourhood itself.
  grip::scanRegion(image.data(), 640, 480, 640, model, box, 300.0f, 2.0f, 0.841f, 2, 2, layout.scan, &sink, &observer);
  EXPECT_EQ(sizes, (Sizes{{150, 192}}));
  // Far outside the image: nothing to scan.
  sizes.clear();
  // In pixels this lies at x 3200 and y -3360, while the neighbourhood is just 128 x 96.
  box = grip::makeHit(5.0f, -7.0f, 0.1f, 0.1f, 0, 0, 0);
  grip::scanRegion(image.data(), 640, 480, 640, model, box, 2.0f, 2.0f, 0.841f, 2, 2, layout.scan, &sink, &observer);
  EXPECT_TRUE(sizes.empty());
}

TEST(HitSink, KeepsTheBestHitsInArrivalOrder) {
  platform::crtSrand(8);
  // There are more nodes than the sink's capacity of 10, so the capacity is the limit tested.
  std::vector<DetectionNode> memory(64);
  DetectionPool pool;
  pool.init(memory.data(), 64 * 64);
  DetectionList list(&pool);
  HitSink sink(&list, 10);
  std::vector<float> scores;
  for (int32_t i = 0; i < 500; ++i) {
    // Rising scores on average, so that replacements happen all along.
    const float s = static_cast<float>(platform::crtRand() % 1000) + static_cast<float>(i);
    scores.push_back(s);
    // x carries the arrival index, which lets the loop below check the order by x alone.
    sink.add(grip::makeHit(static_cast<float>(i), 0, 1, 1, 0, s, 0));
  }
  std::vector<float> sorted = scores;
  std::sort(sorted.rbegin(), sorted.rend());
  std::vector<float> kept;
  float lastX = -1.0f;
  for (const DetectionNode* n = list.head(); n; n = list.next(n)) {
    kept.push_back(n->hit.score);
    EXPECT_GT(n->hit.x, lastX);
    lastX = n->hit.x;
  }
  ASSERT_EQ(kept.size(), 10u);
  std::sort(kept.rbegin(), kept.rend());
  EXPECT_EQ(kept, std::vector<float>(sorted.begin(), sorted.begin() + 10));
}

TEST(HitSink, StopsAtAnEmptyPoolAndStillKeepsTheBest) {
  std::vector<DetectionNode> memory(3);
  DetectionPool pool;
  pool.init(memory.data(), 3 * 64);
  DetectionList list(&pool);
  HitSink sink(&list, 100);
  // 1, 5 and 2 use up the three nodes; then 4 replaces 1 and 3 replaces 2, leaving 5, 4, 3 in
  // arrival order.
  for (float s : {1.0f, 5.0f, 2.0f, 4.0f, 3.0f}) sink.add(grip::makeHit(s, 0, 1, 1, 0, s, 0));
  std::vector<float> kept;
  for (const DetectionNode* n = list.head(); n; n = list.next(n)) kept.push_back(n->hit.score);
  EXPECT_EQ(kept, (std::vector<float>{5.0f, 4.0f, 3.0f}));
}

}  // namespace
