// Image targets registered from a region of a caller's picture through the
// export: the argument checks in their order, the build's failures and the
// registration under concurrent callers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include "testing/counting_allocator.h"
#include "testing/synthetic_image.h"
#include "vizar/targets/library_context.h"
#include "vizar/targets/testing/detector_fixture.h"
#include "vizar/vizar.h"

namespace vizar {
namespace {

using testing_support::CountingAllocator;

constexpr int32_t kWidth = 640;
constexpr int32_t kHeight = 480;

// The function-local static is built once even when two threads arrive together, and every test
// then reads the same pixels.
const testing_support::Pixels& picture() {
  static const testing_support::Pixels pixels = testing_support::makeTexturedPicture(kWidth, kHeight, 41);
  return pixels;
}

using ImageTargetRegistration = testing_support::LibraryFixture;

// One call of the registration export: the two flags replace a pointer by null, the other inputs
// are passed as they stand, and status is the result the call must give.
struct ArgumentCase {
  const char* what;
  bool nullId;
  bool nullImage;
  int32_t roiX, roiY, roiW, roiH;
  float physicalWidth;
  int32_t status;
};

// Rows that break two rules at once fix the order of the checks: width 159 with a null id must be
// refused for its size, and a null image with roiX -1 for its pointer.
TEST_F(ImageTargetRegistration, ArgumentsAreCheckedInTheirOrder) {
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  constexpr float kInf = std::numeric_limits<float>::infinity();
  constexpr int32_t kInvalid = VIZAR_ERROR_INVALID_ARGUMENT;
  constexpr int32_t kNull = VIZAR_ERROR_NULL_POINTER;
  // The edge rows sit on both sides of a limit: 440 + 200 = 640 just fits the picture, 441 + 200
  // does not. In the rows near INT32_MAX, 2147483547 + 160 is 60 above the largest 32-bit value,
  // so a sum that wrapped would turn negative and look as if it fitted.
  const ArgumentCase cases[] = {
      // The region size is tested before any pointer.
      {"width 159, null id", true, true, 0, 0, 159, 200, 0.2f, kInvalid},
      {"height 2561, null id", true, true, 0, 0, 200, 2561, 0.2f, kInvalid},
      {"width 2561", false, false, 0, 0, 2561, 200, 0.2f, kInvalid},
      {"height 159", false, false, 0, 0, 200, 159, 0.2f, kInvalid},
      {"null id", true, false, 0, 0, 200, 200, 0.2f, kNull},
      {"null image", false, true, 0, 0, 200, 200, 0.2f, kNull},
      {"null image before a bad origin", false, true, -1, 0, 200, 200, 0.2f, kNull},
      {"right and bottom edges", false, false, kWidth - 200, kHeight - 160, 200, 160, 0.2f, VIZAR_OK},
      {"one column past the right", false, false, kWidth - 199, 0, 200, 160, 0.2f, kInvalid},
      {"one row past the bottom", false, false, 0, kHeight - 159, 200, 160, 0.2f, kInvalid},
      {"roiX -1", false, false, -1, 0, 200, 200, 0.2f, kInvalid},
      {"roiY -1", false, false, 0, -1, 200, 200, 0.2f, kInvalid},
      {"roiX near INT32_MAX", false, false, 2147483547, 0, 160, 160, 0.2f, kInvalid},
      {"roiY near INT32_MAX", false, false, 0, 2147483547, 160, 160, 0.2f, kInvalid},
      {"width 0.001", false, false, 0, 0, 200, 200, 0.001f, VIZAR_OK},
      {"width 1000", false, false, 0, 0, 200, 200, 1000.0f, VIZAR_OK},
      {"width 0", false, false, 0, 0, 200, 200, 0.0f, kInvalid},
      {"width 1000.5", false, false, 0, 0, 200, 200, 1000.5f, kInvalid},
      {"width -0.2", false, false, 0, 0, 200, 200, -0.2f, kInvalid},
      {"width NaN", false, false, 0, 0, 200, 200, kNaN, kInvalid},
      {"width infinity", false, false, 0, 0, 200, 200, kInf, kInvalid},
  };
  // The library has entries of its own before the first case, so the final check compares a
  // difference.
  const uint32_t before = libraryContext()->registry.count;
  uint32_t registered = 0;
  for (const ArgumentCase& c : cases) {
    // The start value shows whether a refused call wrote to the identifier at all.
    uint32_t id = 7;
    const int32_t status =
        vizarTargetRegisterFromImage(c.nullId ? nullptr : &id, c.nullImage ? nullptr : picture().data(),
                                     kWidth, kHeight, c.roiX, c.roiY, c.roiW, c.roiH, c.physicalWidth);
    EXPECT_EQ(status, c.status) << c.what;
    if (status == VIZAR_OK) {
      ++registered;
      // Identifiers lie in 1 to 2^30 - 1, so they stay positive when cast to the int32_t that the
      // other exports take.
      EXPECT_GT(id, 0u) << c.what;
      EXPECT_LT(id, 1u << 30) << c.what;
    } else if (!c.nullId) {
      // A size refusal comes before *outId is touched.
      const bool sizeRefused = c.roiW < 160 || c.roiH < 160 || c.roiW > 2560 || c.roiH > 2560;
      EXPECT_EQ(id, sizeRefused ? 7u : 0xFFFFFFFFu) << c.what;
    }
  }
  EXPECT_EQ(libraryContext()->registry.count, before + registered);
}

TEST_F(ImageTargetRegistration, ReportsThePhysicalSizeOfTheRegion) {
  uint32_t id = 0;
  ASSERT_EQ(vizarTargetRegisterFromImage(&id, picture().data(), kWidth, kHeight, 100, 80, 320, 240, 0.4f),
            VIZAR_OK);
  float size[2] = {0, 0};
  ASSERT_EQ(vizarTargetGetPhysicalSize(static_cast<int32_t>(id), size), VIZAR_OK);
  // The height follows from the region's aspect: 0.4 x 240 / 320 = 0.3.
  EXPECT_FLOAT_EQ(size[0], 0.4f);
  EXPECT_FLOAT_EQ(size[1], 0.3f);
  EXPECT_TRUE(std::isfinite(size[1]));
  EXPECT_EQ(vizarTargetUnregister(static_cast<int32_t>(id)), VIZAR_OK);
  // The identifier dies with the target, so the same query now finds no entry.
  EXPECT_EQ(vizarTargetGetPhysicalSize(static_cast<int32_t>(id), size), VIZAR_ERROR_INVALID_ARGUMENT);
}

TEST_F(ImageTargetRegistration, TwoThreadsRegisterAtOnce) {
  constexpr int kEach = 3;
  // Each thread appends to its own vectors, so the test needs no lock of its own.
  std::vector<uint32_t> ids[2];
  std::vector<int32_t> statuses[2];
  auto run = [&](int t) {
    for (int i = 0; i < kEach; ++i) {
      uint32_t id = 0;
      // The regions differ by thread and by turn; the furthest starts at (60, 40) and ends at
      // (380, 280), inside the picture.
      statuses[t].push_back(vizarTargetRegisterFromImage(&id, picture().data(), kWidth, kHeight,
                                                         40 * t + 10 * i, 20 * i, 320, 240, 0.2f));
      ids[t].push_back(id);
    }
  };
  std::thread a(run, 0), b(run, 1);
  a.join();
  b.join();
  std::vector<uint32_t> all;
  for (int t = 0; t < 2; ++t) {
    for (int i = 0; i < kEach; ++i) {
      EXPECT_EQ(statuses[t][i], VIZAR_OK) << t << " " << i;
      all.push_back(ids[t][i]);
    }
  }
  // Sorting puts equal identifiers side by side, so adjacent_find reaching the end means that no
  // two calls were given the same one.
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
  EXPECT_EQ(libraryContext()->registry.count, 2u + 2 * kEach);  // the detector and tracker entries
}

// Without the fixture the library is not initialised, and that is decided before *outId is
// touched.
TEST(ImageTargetRegistrationExports, NeedTheLibrary) {
  uint32_t id = 7;
  EXPECT_EQ(vizarTargetRegisterFromImage(&id, picture().data(), kWidth, kHeight, 0, 0, 200, 200, 0.2f),
            VIZAR_ERROR_NOT_INITIALIZED);
  EXPECT_EQ(id, 7u);
}

// A region of one grey value gets as far as the build and is refused there, when the model and the
// builder already exist. Both must be given back, and no entry may appear.
TEST(ImageTargetRegistrationFailures, UniformRegionRegistersAndLeaksNothing) {
  const testing_support::Pixels grey = testing_support::makeConstant(kWidth, kHeight, 1, 128);
  CountingAllocator counter;
  ASSERT_EQ(testing_support::initCounted(counter), VIZAR_OK);
  // Taken after initialisation, because the library object and its own entries hold blocks until
  // vizarTerm().
  const int64_t baseline = counter.liveBlocks();
  const uint32_t entries = libraryContext()->registry.count;
  uint32_t id = 7;
  EXPECT_EQ(vizarTargetRegisterFromImage(&id, grey.data(), kWidth, kHeight, 0, 0, 320, 240, 0.2f),
            VIZAR_ERROR_TARGET_BUILD_FAILED);
  EXPECT_EQ(id, 0xFFFFFFFFu);
  EXPECT_EQ(libraryContext()->registry.count, entries);
  EXPECT_EQ(counter.liveBlocks(), baseline);
  EXPECT_EQ(vizarTerm(), VIZAR_OK);
  EXPECT_EQ(counter.liveBlocks(), 0);
}

// One undisturbed registration counts the allocations; the loop then repeats it with a different
// one failing each time.
TEST(ImageTargetRegistrationFailures, EachAllocationFailingRegistersNothing) {
  ASSERT_FALSE(picture().empty());  // made before anything is counted
  CountingAllocator counter;
  ASSERT_EQ(testing_support::initCounted(counter), VIZAR_OK);
  const int64_t baseline = counter.liveBlocks();
  const uint32_t entries = libraryContext()->registry.count;
  auto registerRegion = [](uint32_t* id) {
    return vizarTargetRegisterFromImage(id, picture().data(), kWidth, kHeight, 50, 50, 200, 160, 0.2f);
  };
  counter.reset();
  uint32_t id = 0;
  ASSERT_EQ(registerRegion(&id), VIZAR_OK);
  // Unregistering brings entries and live blocks back to the baseline, which each round of the
  // loop is compared with.
  ASSERT_EQ(vizarTargetUnregister(static_cast<int32_t>(id)), VIZAR_OK);
  const int64_t total = counter.allocations();
  // Two allocations come before the builder's and two after them, so more than 4 in all leaves at
  // least one k from 2 to total - 3 that fails inside the build.
  ASSERT_GT(total, 4);
  for (int64_t k = 0; k < total; ++k) {
    // Restarting the count makes k the index within this registration alone.
    counter.reset();
    counter.failAt(k);
    id = 7;
    const int32_t status = registerRegion(&id);
    // The model, the builder, the entry and its node are out of memory;
    // whatever the builder itself cannot allocate refuses the build.
    const bool ownAllocation = k <= 1 || k >= total - 2;
    EXPECT_EQ(status, ownAllocation ? VIZAR_ERROR_OUT_OF_MEMORY : VIZAR_ERROR_TARGET_BUILD_FAILED) << k;
    EXPECT_EQ(id, 0xFFFFFFFFu) << k;
    EXPECT_EQ(libraryContext()->registry.count, entries) << k;
    EXPECT_EQ(counter.liveBlocks(), baseline) << k;
  }
  EXPECT_EQ(vizarTerm(), VIZAR_OK);
  EXPECT_EQ(counter.liveBlocks(), 0);
}

}  // namespace
}  // namespace vizar
