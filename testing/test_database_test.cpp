/*
 * Checks the caller-supplied picture path of the recognition database builder by writing databases
 * to bytes: equal input must give equal bytes, a larger picture must keep its size after reading
 * back, and unusable options must give no bytes.
 */
#include "testing/test_database.h"

#include <gtest/gtest.h>

#include "testing/memory_stream.h"
#include "testing/synthetic_image.h"

namespace testing_support {
namespace {

TestDatabaseOptions threeModels() {
  TestDatabaseOptions o;
  o.modelCount = 3;
  o.seed = 4;
  return o;
}

// A given picture equal to the procedural one it replaces changes nothing:
// the caller's path is the procedural path with another source of pixels.
TEST(TestDatabaseGivenPicture, SameAsProceduralGivesTheSameBytes) {
  const TestDatabaseOptions plain = threeModels();
  const std::vector<uint8_t> expected = writeTestDatabase(plain);
  ASSERT_FALSE(expected.empty());
  for (int32_t index = 0; index < plain.modelCount; ++index) {
    // Repeats the builder's seed formula; if the two drift apart, this comparison fails. The
    // vector outlives the build below, which borrows its pixels.
    const Pixels same =
        makeTexturedPicture(plain.width, plain.height, plain.seed * 7919u + static_cast<uint32_t>(index));
    TestDatabaseOptions o = plain;
    o.givenPicture = same.data();
    o.givenWidth = plain.width;
    o.givenHeight = plain.height;
    o.givenIndex = index;
    EXPECT_EQ(writeTestDatabase(o), expected) << index;
  }
}

TEST(TestDatabaseGivenPicture, KeepsItsOwnSizeAmongTheDistractors) {
  const Pixels picture = makeTexturedPicture(240, 200, 99);
  TestDatabaseOptions o = threeModels();
  o.givenPicture = picture.data();
  o.givenWidth = 240;
  o.givenHeight = 200;
  o.givenIndex = 1;
  const std::vector<uint8_t> bytes = writeTestDatabase(o);
  ASSERT_FALSE(bytes.empty());
  // Different bytes show that the given picture was used instead of the procedural one.
  EXPECT_NE(bytes, writeTestDatabase(threeModels()));

  MemorySource source(bytes);
  vizar::StreamReader reader = source.reader();
  vizar::RecognitionDatabase db;
  ASSERT_TRUE(vizar::readRecognitionDatabase(&reader, &db));
  ASSERT_NE(db.treeIndex, nullptr);
  ASSERT_NE(db.treeIndex->store, nullptr);
  // Model 1 has the caller's size; its neighbours keep the default 160 x 120.
  const uint32_t sizes[3][2] = {{160, 120}, {240, 200}, {160, 120}};
  for (int32_t m = 0; m < 3; ++m) {
    uint32_t w = 0, h = 0;
    ASSERT_TRUE(db.treeIndex->store->modelSize(m, &w, &h)) << m;
    EXPECT_EQ(w, sizes[m][0]) << m;
    EXPECT_EQ(h, sizes[m][1]) << m;
  }
}

TEST(TestDatabaseGivenPicture, RefusesAnIndexOrSizeItCannotUse) {
  const Pixels picture = makeTexturedPicture(200, 200, 5);
  struct Row {
    int32_t index, width, height;
  };
  // Indices -1 and 3 lie just outside the three models, and 15 is one short of the smallest side;
  // the last row leaves the size at zero, as the options do by default.
  const Row rows[] = {{-1, 200, 200}, {3, 200, 200}, {0, 15, 200}, {0, 200, 15}, {2, 0, 0}};
  for (const Row& row : rows) {
    TestDatabaseOptions o = threeModels();
    o.givenPicture = picture.data();
    o.givenWidth = row.width;
    o.givenHeight = row.height;
    o.givenIndex = row.index;
    EXPECT_TRUE(writeTestDatabase(o).empty()) << row.index << " " << row.width << "x" << row.height;
  }
}

}  // namespace
}  // namespace testing_support
