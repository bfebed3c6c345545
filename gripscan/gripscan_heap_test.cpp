// No exported path touches the heap: every call below runs with the heap
// calls of the whole binary counted (the library is linked in statically,
// so the counter sees its calls too).
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "gripscan/gripscan.h"
#include "gripscan/hand_inspection.h"
#include "gripscan/testing/yuyv_scene.h"
#include "testing/heap_counter.h"

namespace {

using gripscan_testing::SkinPatch;

// Renders the frames and fills the buffers first, then counts heap calls over two stretches: init
// with all tracked frames, and after a reset the remaining calls. Hints start four hands on frame
// 0, and the work block carries them through to the last frame. Counts are saved before they are
// checked, because the test's own code shares the counted heap.
constexpr int32_t kW = 640, kH = 480, kPitch = 1280, kFrames = 100;

// Four patches drifting in different directions, one frame each, rendered
// before anything is counted.
std::vector<std::vector<uint8_t>> fourHandFrames(std::vector<SkinPatch>* start) {
  std::vector<SkinPatch> patches = {{60, 60, 70, 90}, {360, 60, 70, 90}, {60, 300, 70, 90}, {360, 300, 70, 90}};
  // After the last rendered step the left patches end at x = 159 + 70 = 229 and the fourth starts
  // at 360 - 99 = 261, so left and right never meet.
  const int32_t moves[4][2] = {{1, 0}, {0, 1}, {1, -1}, {-1, 0}};  // all stay in the frame
  *start = patches;
  std::vector<std::vector<uint8_t>> frames;
  for (int32_t f = 0; f < kFrames; ++f) {
    // Rendering comes before the step, so frame 0 shows the patches exactly where start, and the
    // hints made from it, place them.
    frames.push_back(gripscan_testing::yuyvFrame(kW, kH, kPitch, patches));
    for (size_t i = 0; i < 4; ++i) {
      patches[i].x += moves[i][0];
      patches[i].y += moves[i][1];
    }
  }
  return frames;
}

TEST(GripscanHeap, NoExportedCallUsesTheHeap) {
  // If the calls were not wrapped, a count of 0 would prove nothing, so the test stops here.
  ASSERT_TRUE(testing_support::heapCallsAreWrapped());
  std::vector<SkinPatch> start;
  const auto frames = fourHandFrames(&start);
  float hints[4][4];
  for (size_t i = 0; i < 4; ++i) {
    hints[i][0] = (static_cast<float>(start[i].x) + 35.0f) / kW;
    hints[i][1] = (static_cast<float>(start[i].y) + 45.0f) / kH;
    hints[i][2] = 70.0f / kW;
    hints[i][3] = 90.0f / kH;
  }
  const uint32_t size = gripscanGetWorkMemorySize(4);
  std::vector<uint64_t> work(size / 8 + 1);
  std::vector<int16_t> depth(160 * 120, 900);
  const HandDepthImage depthImage{depth.data(), 160, 120, 160, 0, 0, 1, 1};
  const HandReference reference{0.3f, 0.3f, 0.1f, 0.1f, 1800.0f};
  std::vector<float> maskData(16, 0.5f);
  const gripscan::HandMaskImage mask{maskData.data(), 4, 4, 0.0f, 0.0f, 0.5f, 0.5f};
  std::vector<float> xs(1200), ys(1200), values(1200);
  std::vector<int32_t> indices(1200);
  HandResult out[8];
  int32_t count = 0;

  testing_support::HeapCallCounter counter;
  HandTrackParams params;
  ASSERT_EQ(gripscanGetDefaultParams(&params), 0);
  const int32_t initStatus = gripscanInit(kW, kH, kPitch, 4, work.data(), size);
  const int64_t initCalls = counter.calls();
  ASSERT_EQ(initStatus, 0);
  EXPECT_EQ(initCalls, 0) << "init";
  int32_t reported = 0;
  for (int32_t f = 0; f < kFrames; ++f) {
    ASSERT_EQ(gripscanTrack(frames[static_cast<size_t>(f)].data(), &params, f == 0 ? hints : nullptr, 4, out, 8,
                            &count, work.data()),
              0);
    // The count of frame 0 is kept so that both the first and the last frame can be checked for
    // four hands.
    if (f == 0) reported = count;
    // Setting these at frame 10 leaves 89 later frames that run with a depth image, a reference
    // and a mask in place.
    if (f == 10) {
      EXPECT_EQ(gripscanSetDepthImage(0, &depthImage, work.data()), 0);
      EXPECT_EQ(gripscanSetHandReference(0, &reference, work.data()), 0);
      EXPECT_EQ(gripscan::setHandMask(1, &mask, work.data()), 0);
    }
  }
  // Read before any assertion: a failing one allocates.
  const int64_t framesCalls = counter.calls();
  // There was no reset after init, so this total includes init's calls.
  EXPECT_EQ(framesCalls, 0) << "100 frames with four hands";
  EXPECT_EQ(reported, 4);
  EXPECT_EQ(count, 4);
  counter.reset();
  float x0, y0, x1, y1;
  EXPECT_EQ(gripscanGetHandRegion(0, 10, 10, &x0, &y0, &x1, &y1, work.data()), 0);
  int32_t points = 0;
  // The four value outputs share one array because only the number of points and the heap calls
  // are checked.
  EXPECT_EQ(gripscan::getHandPoints(2, 1200, &points, xs.data(), ys.data(), indices.data(), values.data(),
                                    values.data(), values.data(), values.data(), work.data()),
            0);
  EXPECT_GT(points, 0);
  uint8_t c[3];
  gripscan::weightToColour(&c[0], &c[1], &c[2], 0.3f, 1.0f);
  EXPECT_EQ(gripscan::handCount(work.data()), 4);
  EXPECT_EQ(gripscanRemoveHand(3, out, 8, &count, work.data()), 0);
  EXPECT_EQ(gripscanGetWorkMemorySize(4), size);
  EXPECT_EQ(counter.calls(), 0) << "the other calls";
}

}  // namespace
