#include "mien/face_config.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>

#include "mien/detection_exchange.h"

namespace mien {
namespace {

uint32_t bitsOf(float value) {
  uint32_t bits = 0;
  std::memcpy(&bits, &value, 4);
  return bits;
}

// EXPECT_EQ does not stop the test, so after a failed fill the caller would go on with an
// uninitialised record; call this before arming a library failure.
MienConfig defaults() {
  MienConfig config;
  EXPECT_EQ(fillDefaultConfig(&config), 0);
  return config;
}

// Resetting afterwards as well keeps a failure armed by one test from reaching whatever runs next.
class FaceConfigTest : public ::testing::Test {
 protected:
  void SetUp() override { mienbaseStandInReset(); }
  void TearDown() override { mienbaseStandInReset(); }
};

// Exact float comparison is right here, since the same literals are stored and compared with no
// arithmetic between. The closing check ties the table to the validator: a new default outside its
// range fails here.
TEST_F(FaceConfigTest, DefaultsFollowTheTable) {
  MienConfig c = defaults();
  EXPECT_EQ(c.maxDetections, 32);
  EXPECT_EQ(c.detectDictionary, 4);
  EXPECT_EQ(c.landmarkSearch.p0, 0.841f);
  EXPECT_EQ(c.landmarkSearch.p1, 2.0f);
  EXPECT_EQ(c.landmarkSearch.p2, 0.0f);
  EXPECT_EQ(c.landmarkSearch.p3, 2);
  EXPECT_EQ(c.landmarkSearch.p4, 2);
  EXPECT_EQ(c.landmarkSearch.p5, 0.3f);
  EXPECT_EQ(c.landmarkDictionary, 4);
  EXPECT_EQ(c.confirmScore, 90.0f);
  EXPECT_EQ(c.confirmFrames, 5);
  EXPECT_EQ(c.rejectScore, 50.0f);
  EXPECT_EQ(c.rejectFrames, 10);
  EXPECT_EQ(c.sampleUpdate, 1);
  EXPECT_EQ(c.lostLimit, 15);
  EXPECT_EQ(c.shapeParam, 52.0f);
  EXPECT_EQ(c.fullUpdatePeriod, 30);
  EXPECT_EQ(c.identifyPeriod, 15);
  EXPECT_EQ(c.attributePeriod, 5);
  EXPECT_EQ(c.identifyEnabled, 1);
  EXPECT_EQ(c.attributesEnabled, 1);
  EXPECT_EQ(checkConfig(c), 0);
}

TEST_F(FaceConfigTest, DetectWordsComeFromTheLibraryDefaultsAtTheirOffsets) {
  MienbaseDetectParams library;
  ASSERT_EQ(mienbaseGetDefaultDetectParams(&library), 0);
  MienConfig c = defaults();
  const int32_t offsets[12] = {0x08, 0x10, 0x0C, 0x14, 0x18, 0x1C, 0x20, 0x24, 0x28, 0x2C, 0x30, 0x34};
  for (int32_t k = 0; k < 12; ++k) {
    EXPECT_EQ(detectWordOffset(k), offsets[k]) << k;
    // Has to match the list in fillDefaultConfig; the other five words are expected to be zero
    // even though the library has its own values there.
    bool fromLibrary = k == 0 || k == 1 || k == 2 || k == 5 || k == 6 || k == 9 || k == 10;
    EXPECT_EQ(c.detectWord[k], fromLibrary ? library.word[offsets[k] / 4] : 0u) << k;
  }
  // The library's defaults at the offsets of words 3, 4, 7, 8, 11 and at 0x38
  // are not zero, so the checks below see the configuration's own words.
  EXPECT_NE(library.word[0x14 / 4], 0u);
  EXPECT_NE(library.word[0x34 / 4], 0u);
  EXPECT_NE(library.word[0x38 / 4], 0u);

  // A different value in each word makes a swapped or shifted offset visible: word 1 is 0xA1 and
  // must land at 0x10, word 2 is 0xA2 and must land at 0x0C. Several of these values would fail
  // checkConfig, which does not matter because buildDetectParams copies words unchecked.
  for (int32_t k = 0; k < 12; ++k) c.detectWord[k] = 0xA0 + k;
  c.detectWord[7] = bitsOf(0.25f);
  MienbaseDetectParams block;
  ASSERT_EQ(buildDetectParams(c, &block), 0);
  for (int32_t k = 0; k < 12; ++k) EXPECT_EQ(block.word[offsets[k] / 4], c.detectWord[k]) << k;
  // The library's own word here was shown to be nonzero above, so a zero proves that it was
  // cleared.
  EXPECT_EQ(block.word[0x38 / 4], 0u);
  EXPECT_EQ(block.word[0], library.word[0]);  // words no configuration names stay
  EXPECT_EQ(block.word[0x3C / 4], library.word[0x3C / 4]);
}

TEST_F(FaceConfigTest, LibraryFailureLeavesTheRecord) {
  // Taken before the failure is armed, because the defaults come from the same library call.
  MienConfig good = defaults();
  // One arming covers both calls below, which each ask the library for its default block and are
  // each expected to fail.
  mienbaseStandInFailAfter(MIENBASE_CALL_DEFAULT_PARAMS, 0);
  MienConfig c;
  // A fill pattern that no default produces, so a partial write to the record would show: four
  // bytes of 0x5A read back as 0x5A5A5A5A.
  std::memset(&c, 0x5A, sizeof(c));
  EXPECT_EQ(fillDefaultConfig(&c), -1);
  EXPECT_EQ(c.maxDetections, 0x5A5A5A5A);
  MienbaseDetectParams block;
  EXPECT_EQ(buildDetectParams(good, &block), -1);
}

// One row of the table: the change is applied to a fresh default record, and accepted says whether
// checkConfig should return 0.
struct ConfigCase {
  const char* name;
  std::function<void(MienConfig&)> change;
  bool accepted;
};

TEST_F(FaceConfigTest, AcceptsAndRejects) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Limits are inclusive, so rows sit on a limit and just past it: 600 passes and 601 fails. The
  // NaN rows guard the form of the comparisons; a test written as "reject if below or above" would
  // let NaN through, because both comparisons are false. The last row records that checkConfig
  // does not look at landmarkSearch, so even a NaN there is accepted.
  const ConfigCase cases[] = {
      {"defaults", [](MienConfig&) {}, true},
      {"detectWord[7] 0.5", [](MienConfig& c) { c.detectWord[7] = bitsOf(0.5f); }, true},
      {"detectWord[7] 0.6", [](MienConfig& c) { c.detectWord[7] = bitsOf(0.6f); }, false},
      {"detectWord[8] -0.01", [](MienConfig& c) { c.detectWord[8] = bitsOf(-0.01f); }, false},
      {"detectWord[9] 1", [](MienConfig& c) { c.detectWord[9] = bitsOf(1.0f); }, true},
      {"detectWord[9] -0.1", [](MienConfig& c) { c.detectWord[9] = bitsOf(-0.1f); }, false},
      {"detectWord[7] NaN", [=](MienConfig& c) { c.detectWord[7] = bitsOf(nan); }, false},
      {"detectWord[8] NaN", [=](MienConfig& c) { c.detectWord[8] = bitsOf(nan); }, false},
      {"detectWord[9] NaN", [=](MienConfig& c) { c.detectWord[9] = bitsOf(nan); }, false},
      {"detectWord[11] 1", [](MienConfig& c) { c.detectWord[11] = 1; }, true},
      {"detectWord[11] 2", [](MienConfig& c) { c.detectWord[11] = 2; }, false},
      {"shapeParam 40", [](MienConfig& c) { c.shapeParam = 40.0f; }, true},
      {"shapeParam 100", [](MienConfig& c) { c.shapeParam = 100.0f; }, true},
      {"shapeParam 39.9", [](MienConfig& c) { c.shapeParam = 39.9f; }, false},
      {"shapeParam 100.01", [](MienConfig& c) { c.shapeParam = 100.01f; }, false},
      {"shapeParam NaN", [=](MienConfig& c) { c.shapeParam = nan; }, false},
      {"fullUpdatePeriod 600", [](MienConfig& c) { c.fullUpdatePeriod = 600; }, true},
      {"fullUpdatePeriod 601", [](MienConfig& c) { c.fullUpdatePeriod = 601; }, false},
      {"fullUpdatePeriod 0", [](MienConfig& c) { c.fullUpdatePeriod = 0; }, false},
      {"identifyPeriod 0", [](MienConfig& c) { c.identifyPeriod = 0; }, false},
      {"attributePeriod 0", [](MienConfig& c) { c.attributePeriod = 0; }, false},
      {"maxDetections 0", [](MienConfig& c) { c.maxDetections = 0; }, false},
      {"maxDetections 1", [](MienConfig& c) { c.maxDetections = 1; }, true},
      {"confirmFrames 0", [](MienConfig& c) { c.confirmFrames = 0; }, false},
      {"rejectFrames 0", [](MienConfig& c) { c.rejectFrames = 0; }, false},
      {"rejectScore -1", [](MienConfig& c) { c.rejectScore = -1.0f; }, false},
      {"rejectScore 0", [](MienConfig& c) { c.rejectScore = 0.0f; }, true},
      {"confirmScore -0.5", [](MienConfig& c) { c.confirmScore = -0.5f; }, false},
      {"confirmScore NaN", [=](MienConfig& c) { c.confirmScore = nan; }, false},
      {"rejectScore NaN", [=](MienConfig& c) { c.rejectScore = nan; }, false},
      {"detectDictionary 6", [](MienConfig& c) { c.detectDictionary = 6; }, false},
      {"detectDictionary -1", [](MienConfig& c) { c.detectDictionary = -1; }, false},
      {"detectDictionary 0", [](MienConfig& c) { c.detectDictionary = 0; }, true},
      {"landmarkDictionary 6", [](MienConfig& c) { c.landmarkDictionary = 6; }, false},
      {"landmarkSearch anything", [=](MienConfig& c) { c.landmarkSearch.p0 = nan; }, true},
  };
  for (const ConfigCase& row : cases) {
    // Starting over for each row keeps a rejected value from spilling into the next, so a failure
    // points to the single change named in the row.
    MienConfig c = defaults();
    row.change(c);
    EXPECT_EQ(checkConfig(c), row.accepted ? 0 : MIEN_ERROR_INVALID_ARGUMENT) << row.name;
  }
}

// Sizing and starting must agree on a dictionary that cannot be selected: the size is 0 and the
// start fails. checkConfig would refuse this record, but it is not called here.
TEST_F(FaceConfigTest, NullDictionaryContributesNothingAndCannotStart) {
  MienConfig c = defaults();
  c.detectDictionary = 6;
  EXPECT_EQ(detectionAreaSize(640, 480, 640, 10, c), 0);
  DetectionExchange exchange;
  resetDetectionExchange(&exchange);
  PxMutex mutex;
  // Far too small for a real start at this size, which needs more than 640 * 480 = 307200 bytes;
  // it serves only because the start is expected to fail without taking any of it.
  uint8_t block[64];
  WorkCursor cursor{block};
  EXPECT_EQ(startDetection(&exchange, &cursor, 640, 480, 640, 10, c, &mutex), -1);
  // The failed start must leave the cursor where it was, so no work memory is used up.
  EXPECT_EQ(cursor.next, block);
  c.detectDictionary = 4;
  // With a valid dictionary the same arguments give a real size, so the 0 above came from the
  // dictionary and not from the dimensions.
  EXPECT_GT(detectionAreaSize(640, 480, 640, 10, c), 640 * 480);
}

}  // namespace
}  // namespace mien
