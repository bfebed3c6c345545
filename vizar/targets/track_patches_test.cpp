/*
 * These tests check the buffer set sized by allocateTrackingPatches: one call sets up every
 * buffer, later calls whose counts still fit reuse them, and a larger count rebuilds. The
 * capacities hold the counts in force and read 0 after a release or a failed call, which is how
 * the next call knows to build again. The failure tests repeat the same body with one allocation
 * refused per run, so each half-built state has to clean up after itself.
 */
#include "vizar/targets/track_patches.h"

#include <gtest/gtest.h>

#include "testing/counting_allocator.h"
#include "vizar/geometry/planar_pose_epnp.h"

namespace vizar {
namespace {

using testing_support::CountingAllocator;

TEST(TrackPatches, SizesEveryBufferAndThenReusesThem) {
  CountingAllocator counter;
  {
    TrackPatches tp;
    ASSERT_TRUE(allocateTrackingPatches(174, 25, &tp));
    EXPECT_EQ(tp.pointCapacity, 174u);
    EXPECT_EQ(tp.selectCapacity, 25u);
    EXPECT_EQ(tp.inverseHomography.rows, 3u);
    for (int i = 0; i < 9; ++i) EXPECT_EQ(tp.inverseHomography.block()[i], 0.0f);
    EXPECT_EQ(tp.levelHomographies.rows, 4u);
    EXPECT_EQ(tp.levelHomographies.cols, 9u);
    EXPECT_EQ(tp.projectedPoints.rows, 174u);
    EXPECT_EQ(tp.motionOffsets.rows, 174u);
    for (const RowMatrix* m : {&tp.selectedModelPoints, &tp.acceptedModelPoints,
                               &tp.acceptedFramePoints, &tp.reprojectedPoints, &tp.matchedPoints}) {
      EXPECT_EQ(m->rows, 25u);
      EXPECT_EQ(m->cols, 2u);
    }
    EXPECT_EQ(tp.inlierObjectPoints.rows, 25u);
    EXPECT_EQ(tp.inlierObjectPoints.cols, 3u);
    EXPECT_EQ(tp.acceptedScores.size, 25u);
    EXPECT_EQ(tp.matchScores.count, 25u);
    // The count is what was asked for while the capacity may be larger: 25 entries sit in room for
    // 32, and the 174 below in room for 256.
    EXPECT_EQ(tp.matchScores.capacity, 32u);
    EXPECT_EQ(tp.matchLevels.capacity, 32u);
    EXPECT_EQ(tp.chosen.count, 174u);
    EXPECT_EQ(tp.visible.capacity, 256u);
    ASSERT_NE(tp.epnpWork, nullptr);
    // The pointer handed out lies just past a counted-block header, so the allocator knows the
    // block by the address kCountedBlockHeader bytes earlier.
    EXPECT_EQ(counter.blockSize(reinterpret_cast<uint8_t*>(tp.epnpWork) - kCountedBlockHeader),
              kCountedBlockHeader + planarPoseWorkFloats(25) * sizeof(float));
    ASSERT_NE(tp.poseWork, nullptr);
    ASSERT_NE(tp.homographyWork, nullptr);
    EXPECT_EQ(tp.homographyWork->n, 25u);
    ASSERT_NE(tp.templates, nullptr);
    EXPECT_EQ(tp.templates->count, 25);
    EXPECT_EQ(tp.templates->levelCount, 4);
    EXPECT_EQ(tp.templates->patchSize, 8);
    EXPECT_EQ(tp.templates->patches[24][3]->width, 8u);

    // Every frame after the first: the sizes fit, nothing is allocated.
    const int64_t before = counter.allocations();
    float* work = tp.epnpWork;
    ASSERT_TRUE(allocateTrackingPatches(174, 25, &tp));
    ASSERT_TRUE(allocateTrackingPatches(100, 20, &tp));
    EXPECT_EQ(counter.allocations(), before);
    EXPECT_EQ(tp.epnpWork, work);
    EXPECT_EQ(tp.pointCapacity, 174u);

    // A larger count rebuilds.
    ASSERT_TRUE(allocateTrackingPatches(200, 25, &tp));
    EXPECT_EQ(tp.pointCapacity, 200u);
    EXPECT_EQ(tp.projectedPoints.rows, 200u);

    // Releasing by hand before the scope ends means the destructor then meets an already empty
    // object; the live block count after the scope covers both.
    tp.releaseWorkspaces();
    EXPECT_EQ(tp.pointCapacity, 0u);
    EXPECT_EQ(tp.templates, nullptr);
    EXPECT_EQ(tp.epnpWork, nullptr);
  }
  EXPECT_EQ(counter.liveBlocks(), 0);
}

TEST(TrackPatches, EachFailedAllocationFailsAndTheNextCallRebuilds) {
  testing_support::runWithEachAllocationFailing([](CountingAllocator& counter) {
    TrackPatches tp;
    const bool done = allocateTrackingPatches(60, 25, &tp);
    // A run in which no allocation was refused must succeed; a single refusal must fail the call.
    EXPECT_EQ(done, counter.failures() == 0);
    if (!done) {
      EXPECT_EQ(tp.pointCapacity, 0u);
      // Turns the planned failure off, so the same object can be built a second time.
      counter.failAt(-1);
      ASSERT_TRUE(allocateTrackingPatches(60, 25, &tp));
      EXPECT_EQ(tp.templates->patches[24][3]->height, 8u);
    }
  });
}

TEST(PatchGrid, BuildsAndFreesHalfBuiltGrids) {
  testing_support::runWithEachAllocationFailing([](CountingAllocator& counter) {
    PatchGrid grid;
    const bool done = grid.allocate(3, 8, 4);
    EXPECT_EQ(done, counter.failures() == 0);
    if (done) {
      EXPECT_EQ(grid.count, 3);
      // The last patch at the last level still has 8 x 8 = 64 bytes: levels do not shrink the
      // patch.
      EXPECT_EQ(grid.patches[2][3]->byteCount(), 64u);
    } else {
      EXPECT_EQ(grid.count, 0);
    }
  });
  PatchGrid grid;
  EXPECT_FALSE(grid.allocate(-1, 8, 4));
  EXPECT_FALSE(grid.allocate(2, -8, 4));
  EXPECT_FALSE(grid.allocate(1, 0x10000, 1));  // 2^32 pixels per patch
  EXPECT_TRUE(grid.release());
  EXPECT_EQ(grid.patches, nullptr);
}

}  // namespace
}  // namespace vizar
