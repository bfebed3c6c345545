/*
 * Checks when an image keeps its block and when it takes a new one, for byte and float elements
 * alike. Each test creates its CountingAllocator before the image, then compares data pointers,
 * allocation counts and plane offsets after resizing. Images made with hookNew are deleted before
 * the tests expect no live blocks.
 */
#include "vizar/core/planar_image.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "testing/counting_allocator.h"
#include "vizar/core/allocator_hooks.h"

namespace vizar {
namespace {

using testing_support::CountingAllocator;
using testing_support::runWithEachAllocationFailing;

// The byte planes and their float twin behave alike, counted in elements.
template <typename Image>
class PlanarImages : public ::testing::Test {};
using ImageTypes = ::testing::Types<PlanarImage, FloatPlaneImage>;
TYPED_TEST_SUITE(PlanarImages, ImageTypes);

// The plane count is signed in one image type and unsigned in the other, so expected values are
// cast to the member's own type.
template <typename Image>
auto planeCount(uint32_t n) {
  return static_cast<decltype(Image::planes)>(n);
}

TYPED_TEST(PlanarImages, ResizeKeepsBlockOfEqualElementCount) {
  using Element = std::remove_pointer_t<decltype(TypeParam::data)>;
  CountingAllocator counting;
  TypeParam* img = hookNew<TypeParam>(100u, 50u, 2u);
  ASSERT_NE(img, nullptr);
  ASSERT_NE(img->data, nullptr);
  EXPECT_EQ(img->planeOffsets, (std::vector<uint32_t>{0, 5000}));
  EXPECT_EQ(counting.blockSize(reinterpret_cast<const uint8_t*>(img->data) - 16),
            16u + 10000u * sizeof(Element));
  // The last element is a marker: 50 x 100 x 2 is 10000 elements again, so the value must survive
  // the next resize.
  img->data[9999] = 5;
  Element* block = img->data;

  ASSERT_TRUE(img->resize(50, 100, 2));
  EXPECT_EQ(img->data, block);
  EXPECT_EQ(img->data[9999], Element{5});
  EXPECT_EQ(img->width, 50u);
  EXPECT_EQ(img->planeOffsets, (std::vector<uint32_t>{0, 5000}));

  // Another shape of the same element count keeps the block too.
  ASSERT_TRUE(img->resize(100, 100, 1));
  EXPECT_EQ(img->data, block);
  EXPECT_EQ(img->planeOffsets, (std::vector<uint32_t>{0}));

  ASSERT_TRUE(img->resize(100, 50, 3));
  EXPECT_EQ(counting.blockSize(reinterpret_cast<const uint8_t*>(img->data) - 16),
            16u + 15000u * sizeof(Element));
  for (int i = 0; i < 15000; ++i) ASSERT_EQ(img->data[i], Element{0}) << i;
  EXPECT_EQ(img->planeOffsets, (std::vector<uint32_t>{0, 5000, 10000}));
  EXPECT_EQ(img->plane(2), img->data + 10000);
  EXPECT_EQ(img->planes, planeCount<TypeParam>(3));
  hookDelete(img);
  EXPECT_EQ(counting.liveBlocks(), 0);
}

TYPED_TEST(PlanarImages, SmallerShapesReuseTheBlockZeroFilled) {
  using Element = std::remove_pointer_t<decltype(TypeParam::data)>;
  CountingAllocator counting;
  TypeParam* img = hookNew<TypeParam>(100u, 50u, 1u);
  ASSERT_NE(img, nullptr);
  Element* block = img->data;
  std::fill(img->data, img->data + 5000, Element{9});
  counting.reset();
  ASSERT_TRUE(img->resize(40, 30, 1));
  EXPECT_EQ(img->data, block);
  for (int i = 0; i < 1200; ++i) ASSERT_EQ(img->data[i], Element{0}) << i;
  // The current shape counts only 1200 elements, so this keeps the block only if resize goes by
  // the block's capacity. Elements 1200 to 4999 still hold 9 until they are zero-filled here.
  ASSERT_TRUE(img->resize(100, 50, 1));  // back to the size of the block
  EXPECT_EQ(img->data, block);
  for (int i = 0; i < 5000; ++i) ASSERT_EQ(img->data[i], Element{0}) << i;
  EXPECT_EQ(counting.allocations(), 0);
  ASSERT_TRUE(img->resize(101, 50, 1));  // larger: a new block
  EXPECT_EQ(counting.allocations(), 1);
  hookDelete(img);
  EXPECT_EQ(counting.liveBlocks(), 0);
}

TYPED_TEST(PlanarImages, RefusesOversizedAndSurvivesFailedAllocation) {
  CountingAllocator counting;
  // 2^33 elements are refused before the allocator is asked. The constructor returns no status, so
  // null data and zero sizes are the only sign.
  TypeParam img(0x10000, 0x10000, 2);
  EXPECT_EQ(img.data, nullptr);
  EXPECT_EQ(img.planes, planeCount<TypeParam>(0));
  EXPECT_TRUE(img.planeOffsets.empty());
  EXPECT_EQ(counting.allocations(), 0);
  EXPECT_FALSE(img.resize(1, 1, 0x80000000u));
  EXPECT_TRUE(img.resize(0, 0, 1));             // empty planes are fine
  EXPECT_EQ(img.data, nullptr);
  EXPECT_EQ(img.planes, planeCount<TypeParam>(1));

  runWithEachAllocationFailing([](CountingAllocator&) {
    TypeParam p(8, 8, 3);
    if (p.data) {
      EXPECT_EQ(p.planes, planeCount<TypeParam>(3));
    } else {
      EXPECT_EQ(p.planes, planeCount<TypeParam>(0));
      EXPECT_TRUE(p.planeOffsets.empty());
    }
    // The 80 elements fit in the 192-element block if the constructor got one, and need a new
    // block otherwise. The count is not zero, so null data means failure here.
    const bool ok = p.resize(4, 4, 5);
    EXPECT_EQ(ok, p.data != nullptr);
  });
}

}  // namespace
}  // namespace vizar
