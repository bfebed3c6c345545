/*
 * Checks the empty state of an image target and what its two teardown depths give back. fill()
 * gives the model storage of every kind it owns. The counting allocator is set up before the model
 * exists, and its live blocks tell which storage reset() keeps and which release() frees.
 */
#include "vizar/targets/image_target_model.h"

#include <gtest/gtest.h>

#include <cfloat>

#include "testing/counting_allocator.h"
#include "testing/synthetic_image.h"
#include "vizar/targets/image_records.h"

namespace vizar {
namespace {

using testing_support::CountingAllocator;

TEST(ImageTargetModel, NewRecordIsEmpty) {
  const ImageTargetModel m;
  EXPECT_EQ(m.keypointTotal, -1);
  EXPECT_EQ(m.physicalWidth, -FLT_MAX);
  EXPECT_EQ(m.physicalHeight, -FLT_MAX);
  for (const ImageKeypointSet& set : m.keypointSets) {
    EXPECT_EQ(set.count, 0u);
    EXPECT_EQ(set.data, nullptr);
  }
  EXPECT_EQ(m.modelImage, nullptr);
  EXPECT_EQ(m.pyramid, nullptr);
  EXPECT_EQ(m.trackingPointCount, 0u);
  // Two coordinates, the third value and 32 descriptor floats make 35, so the record has no
  // padding.
  EXPECT_EQ(sizeof(ImageKeypoint), 35 * sizeof(float));
}

// A built record, as the builder leaves it.
void fill(ImageTargetModel& m, testing_support::Pixels& pixels) {
  m.keypointTotal = 30;
  m.physicalWidth = 1.0f;
  m.physicalHeight = 0.75f;
  m.roiWidth = 64;
  m.roiHeight = 48;
  // The sets get 10, 8, 6 and 4 keypoints, so each owns a block; set 1 has the 8 that the capacity
  // check expects.
  for (int s = 0; s < 4; ++s) ASSERT_TRUE(m.keypointSets[s].resize(10 - 2 * s));
  m.modelImage = newImageRecord();
  ASSERT_TRUE(m.modelImage->create(64, 48, 1));
  m.pyramid = hookNew<ModelPyramid>();
  ASSERT_TRUE(m.pyramid->build(pixels.data(), 64, 48, 4));
  m.gridLevelCounts = allocZeroedArray<uint32_t>(4);
  m.trackingPositions = allocZeroedArray<int32_t>(12);
  m.trackingPointCount = 6;
}

TEST(ImageTargetModel, ResetKeepsKeypointStorageAndRegionSize) {
  CountingAllocator counter;
  testing_support::Pixels pixels = testing_support::makeNoise(64, 48, 1, 1);
  {
    ImageTargetModel m;
    fill(m, pixels);
    const ImageKeypoint* storage = m.keypointSets[1].data;
    m.reset();
    EXPECT_EQ(m.keypointTotal, -1);
    EXPECT_EQ(m.physicalWidth, -FLT_MAX);
    EXPECT_EQ(m.physicalHeight, -FLT_MAX);
    EXPECT_EQ(m.roiWidth, 64u);
    EXPECT_EQ(m.roiHeight, 48u);
    EXPECT_EQ(m.modelImage, nullptr);
    EXPECT_EQ(m.pyramid, nullptr);
    EXPECT_EQ(m.gridLevelCounts, nullptr);
    EXPECT_EQ(m.trackingPositions, nullptr);
    EXPECT_EQ(m.trackingPointCount, 0u);
    EXPECT_EQ(m.keypointSets[1].count, 0u);
    EXPECT_EQ(m.keypointSets[1].data, storage);
    EXPECT_EQ(m.keypointSets[1].capacity, 8u);
    EXPECT_EQ(counter.liveBlocks(), 4);  // the four keypoint blocks
    m.release();
    EXPECT_EQ(m.keypointSets[1].data, nullptr);
    EXPECT_EQ(counter.liveBlocks(), 0);
  }
  // The destructor has run release() again by now, on a model already emptied, and the count must
  // still be zero.
  EXPECT_EQ(counter.liveBlocks(), 0);
}

}  // namespace
}  // namespace vizar
