#include "mien/attribute_module.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "mien/testing/face_scene.h"

namespace mien {
namespace {

using mien_testing::faceAt;
using mien_testing::FaceFrame;
using mien_testing::ModuleSet;

class AttributeModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mienbaseStandInReset();
    frame_.draw(face_);
    ASSERT_TRUE(set_.ok);
    ASSERT_TRUE(mien_testing::trackFace(&set_, frame_, face_, 0, 1));
  }
  void TearDown() override { mienbaseStandInReset(); }

  FaceFrame frame_;
  platform::RenderedFace face_ = faceAt(150, 120);
  // Built from frame_, so it must stay declared after it: members are constructed in declaration
  // order.
  ModuleSet set_{frame_, 2, mien_testing::defaultConfig()};
};

TEST_F(AttributeModuleTest, ReadsTheRenderedAttributesIntoTheirSlots) {
  for (float s : set_.attributes.slots) EXPECT_EQ(s, -1.0f);  // before any estimate
  ASSERT_EQ(estimateAttributes(&set_.attributes, frame_.pixels.data(), set_.tracks[0]), 0);
  // Cell k carries id k + 1, stored at that id's slot.
  for (int32_t k = 0; k < 8; ++k) {
    EXPECT_NEAR(set_.attributes.slots[attributeSlot(k + 1)], face_.attributes[k], 1e-6f) << k;
  }
}

TEST_F(AttributeModuleTest, StoresPairsByIdAndIgnoresOtherIds) {
  // Listed in slot order and not by id, so the value at position k must end up in slot k.
  const AttributePair pairs[8] = {{1, 0.1f}, {4, 0.2f}, {6, 0.3f}, {5, 0.4f},
                                  {7, 0.5f}, {3, 0.6f}, {2, 0.7f}, {8, 0.8f}};
  mienbaseStandInSetAttributes(pairs, 8);
  ASSERT_EQ(estimateAttributes(&set_.attributes, frame_.pixels.data(), set_.tracks[0]), 0);
  for (int32_t k = 0; k < 8; ++k) EXPECT_EQ(set_.attributes.slots[k], pairs[k].value) << k;
  FaceTrack& t = set_.tracks[0];
  // Stores the estimate in the track, because the next call starts from the track's values. With
  // only ids 9, 0 and -1 returned, those values must come back unchanged.
  for (int32_t k = 0; k < 8; ++k) t.attributes[k] = set_.attributes.slots[k];
  const AttributePair other[3] = {{9, 0.9f}, {0, 0.9f}, {-1, 0.9f}};
  mienbaseStandInSetAttributes(other, 3);
  ASSERT_EQ(estimateAttributes(&set_.attributes, frame_.pixels.data(), t), 0);
  for (int32_t k = 0; k < 8; ++k) EXPECT_EQ(set_.attributes.slots[k], pairs[k].value) << k;
}

TEST_F(AttributeModuleTest, UnnamedSlotsKeepTheFacesOwnValues) {
  const AttributePair all[8] = {{1, 0.1f}, {2, 0.1f}, {3, 0.1f}, {4, 0.1f},
                                {5, 0.1f}, {6, 0.1f}, {7, 0.1f}, {8, 0.1f}};
  mienbaseStandInSetAttributes(all, 8);
  ASSERT_EQ(estimateAttributes(&set_.attributes, frame_.pixels.data(), set_.tracks[0]), 0);
  // Another face whose estimate names only id 1: its other slots are its own
  // (-1.0, never estimated), not the first face's.
  FaceTrack other = set_.tracks[0];
  // The slots still hold the first face's 0.1 at this point, so any 0.1 left after the next
  // estimate would have leaked between faces.
  for (float& a : other.attributes) a = -1.0f;
  const AttributePair one[1] = {{1, 0.9f}};
  mienbaseStandInSetAttributes(one, 1);
  ASSERT_EQ(estimateAttributes(&set_.attributes, frame_.pixels.data(), other), 0);
  EXPECT_EQ(set_.attributes.slots[0], 0.9f);
  for (int32_t k = 1; k < 8; ++k) EXPECT_EQ(set_.attributes.slots[k], -1.0f) << k;
}

TEST_F(AttributeModuleTest, RefusesShapesThatAreNotFiniteAndClampsCounts) {
  FaceTrack t = set_.tracks[0];
  const float bad[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()};
  for (int32_t word : {140, 148, 150, 155}) {
    for (float v : bad) {
      FaceTrack broken = t;
      broken.shape.word[word] = v;
      // An unchanged call count shows that the shape was refused before the library was reached.
      uint64_t calls = mienbaseStandInCallCount(MIENBASE_CALL_ATTRIBUTES);
      EXPECT_EQ(estimateAttributes(&set_.attributes, frame_.pixels.data(), broken), -1) << word;
      EXPECT_EQ(mienbaseStandInCallCount(MIENBASE_CALL_ATTRIBUTES), calls);
    }
  }
  FaceTrack flat = t;
  // A finite value can be refused too: zero in this word makes the face input fail.
  flat.shape.word[150] = 0.0f;
  EXPECT_EQ(estimateAttributes(&set_.attributes, frame_.pixels.data(), flat), -1);
  // Claims far more pairs than the array of 8 can hold; the call must still succeed.
  mienbaseStandInSetReportedCount(MIENBASE_CALL_ATTRIBUTES, 1000);
  EXPECT_EQ(estimateAttributes(&set_.attributes, frame_.pixels.data(), t), 0);
  mienbaseStandInFailAfter(MIENBASE_CALL_ATTRIBUTES, 0);
  EXPECT_EQ(estimateAttributes(&set_.attributes, frame_.pixels.data(), t), -1);
}

}  // namespace
}  // namespace mien
