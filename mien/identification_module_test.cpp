#include "mien/identification_module.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "mien/testing/face_scene.h"

namespace mien {
namespace {

using mien_testing::FaceFrame;
using mien_testing::ModuleSet;
using mien_testing::userAreaOfCode;

class IdentificationModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mienbaseStandInReset();
    ASSERT_TRUE(set_.ok);
  }
  // The next fixture builds its ModuleSet before its own SetUp runs, so a failure armed by one
  // test has to be cleared here.
  void TearDown() override { mienbaseStandInReset(); }

  IdentificationModule& m() { return set_.identification; }
  FaceFrame frame_;
  // Must stay declared after frame_, which its initialiser uses; members are built in declaration
  // order.
  ModuleSet set_{frame_, 10, mien_testing::defaultConfig()};
};

TEST_F(IdentificationModuleTest, RegisterRefusesBadArgumentsAndPartialSamples) {
  std::vector<uint8_t> area = userAreaOfCode(0x1234);
  // One byte more than 16 samples of 1040. The buffer really has that length and starts with good
  // samples, which leaves the size as the only fault.
  std::vector<uint8_t> big(16641);
  std::memcpy(big.data(), area.data(), area.size());
  struct Row {
    const char* name;
    int32_t userId;
    const void* data;
    int32_t size;
  };
  const Row rows[] = {
      {"userId 0", 0, area.data(), 16640},
      {"userId -3", -3, area.data(), 16640},
      {"null data", 1, nullptr, 16640},
      {"size 0", 1, area.data(), 0},
      {"size 16641", 1, big.data(), 16641},
      {"size 1024: a feature without its sample record", 1, area.data(), 1024},
      {"size 2000: not whole samples", 1, area.data(), 2000},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(registerUser(&m(), row.userId, row.data, row.size), MIEN_ERROR_INVALID_ARGUMENT) << row.name;
  }
  // Whole samples none of which can match.
  std::vector<uint8_t> empty = userAreaOfCode(0x1234, 0);
  EXPECT_EQ(registerUser(&m(), 1, empty.data(), 16640), MIEN_ERROR_INVALID_ARGUMENT);
  // Points into area itself, so the edits below change the very bytes handed to registerUser.
  auto* samples = reinterpret_cast<UserSample*>(area.data());
  samples[0].sampleFlags = 0;  // filled but not usable
  // A size of 1040 offers sample 0 alone, so no other sample in the area can make the call
  // succeed.
  EXPECT_EQ(registerUser(&m(), 1, area.data(), 1040), MIEN_ERROR_INVALID_ARGUMENT);
  // The flag is restored so that the negative count is the only reason left for refusal.
  samples[0].sampleFlags = 1;
  samples[0].useCount = -9;  // a negative count is an empty sample
  EXPECT_EQ(registerUser(&m(), 1, area.data(), 1040), MIEN_ERROR_INVALID_ARGUMENT);
  // Refused calls must not have claimed a slot.
  for (int32_t u = 0; u < 10; ++u) EXPECT_FALSE(m().users[u].used);
}

TEST_F(IdentificationModuleTest, RegisterFillsTheFirstFreeEntry) {
  std::vector<uint8_t> area = userAreaOfCode(0x1234, 3);
  // Stale contents in the first entry's samples 1..15 stay when only one
  // sample is given.
  UserSample* stored = m().samples;
  // Sample 5 lies in the block of slot 0, which covers samples 0 to 15.
  stored[5].useCount = 42;
  ASSERT_EQ(registerUser(&m(), 7, area.data(), 1040), 0);
  EXPECT_EQ(std::memcmp(stored, area.data(), 1040), 0);
  // Still the reset value from start, since the 1040 bytes given end before sample 1.
  EXPECT_EQ(stored[1].useCount, -1);
  EXPECT_EQ(stored[5].useCount, 42);
  EXPECT_EQ(m().users[0].userId, 7);
  EXPECT_EQ(m().users[0].boundFaceId, -1);
  // Nine slots are free here, so the refusal can only come from the repeated id.
  EXPECT_EQ(registerUser(&m(), 7, area.data(), 16640), MIEN_ERROR_INVALID_ARGUMENT);  // duplicate
  // User 7 holds slot 0, and ids 8 to 16 fill slots 1 to 9.
  for (int32_t id = 8; id < 17; ++id) ASSERT_EQ(registerUser(&m(), id, area.data(), 16640), 0) << id;
  EXPECT_EQ(registerUser(&m(), 17, area.data(), 16640), MIEN_ERROR_NO_FREE_SLOT);  // the eleventh
  const void* data = nullptr;
  uint32_t size = 0;
  // User 9 sits in slot 2 and was registered with all 16 samples, so the full area can be
  // compared.
  ASSERT_EQ(getUserSamples(&m(), 9, &data, &size), 0);
  EXPECT_EQ(size, 16640u);
  EXPECT_EQ(std::memcmp(data, area.data(), 16640), 0);
  EXPECT_EQ(getUserSamples(&m(), 99, &data, &size), MIEN_ERROR_NOT_FOUND);
  // Ids below 1 are invalid arguments, while a well-formed id that nobody holds is not found.
  EXPECT_EQ(getUserSamples(&m(), 0, &data, &size), MIEN_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(getUserSamples(&m(), 9, nullptr, &size), MIEN_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(getUserSamples(&m(), 9, &data, nullptr), MIEN_ERROR_INVALID_ARGUMENT);
  // Unregistering frees the entry and resets its samples; the id is free again.
  EXPECT_EQ(unregisterUser(&m(), 99), MIEN_ERROR_NOT_FOUND);
  EXPECT_EQ(unregisterUser(&m(), 0), MIEN_ERROR_INVALID_ARGUMENT);
  ASSERT_EQ(unregisterUser(&m(), 7), 0);
  // The planted 42 is gone: unregistering resets the whole block, not just the samples that were
  // supplied.
  EXPECT_EQ(stored[5].useCount, -1);
  EXPECT_EQ(m().users[0].userId, -1);
  // The id refused while the table was full now succeeds and lands in the slot just freed.
  EXPECT_EQ(registerUser(&m(), 17, area.data(), 16640), 0);
  EXPECT_EQ(m().users[0].userId, 17);
}

TEST_F(IdentificationModuleTest, WithIdentificationOffThereAreNoSlots) {
  MienConfig c = mien_testing::defaultConfig();
  c.identifyEnabled = 0;
  ModuleSet off(frame_, 10, c);
  ASSERT_TRUE(off.ok);
  std::vector<uint8_t> area = userAreaOfCode(0x1234);
  // With no slots the three operations fail differently: registering finds no room, unregistering
  // finds no user, and adding a feature treats the unknown user as a bad argument.
  EXPECT_EQ(registerUser(&off.identification, 1, area.data(), 16640), MIEN_ERROR_NO_FREE_SLOT);
  EXPECT_EQ(unregisterUser(&off.identification, 1), MIEN_ERROR_NOT_FOUND);
  EXPECT_EQ(addUserFeature(&off.identification, 1, area.data(), 1040), MIEN_ERROR_INVALID_ARGUMENT);
}

TEST_F(IdentificationModuleTest, AddFeatureTeachesTheUserBetweenTheThresholds) {
  std::vector<uint8_t> area = userAreaOfCode(0x1234);
  ASSERT_EQ(registerUser(&m(), 3, area.data(), 16640), 0);
  // Three of 16 code bits differ, so 13/16 match and the score is 81.25, inside the learning range
  // of 70 to 99.
  std::vector<uint8_t> near = mien_testing::featureOfCode(platform::flipCodeBits(0x1234, 3));  // 81.25
  EXPECT_EQ(addUserFeature(&m(), 3, near.data(), 1039), MIEN_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(addUserFeature(&m(), 4, near.data(), 1040), MIEN_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(addUserFeature(&m(), 0, near.data(), 1040), MIEN_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(addUserFeature(&m(), 3, nullptr, 1040), MIEN_ERROR_INVALID_ARGUMENT);
  // Pads the feature to the 1040 bytes the call demands; the calls above are refused before any
  // data is read.
  near.resize(1040);
  ASSERT_EQ(addUserFeature(&m(), 3, near.data(), 1040), 0);
  const UserSample* samples = m().samples;
  EXPECT_EQ(samples[0].useCount, 1);  // the best sample counted a use
  EXPECT_EQ(samples[1].useCount, 0);  // the first empty one learned it
  EXPECT_EQ(std::memcmp(samples[1].feature, near.data(), 1024), 0);
  // An identical feature scores 100, above the learning range.
  std::vector<uint8_t> same(area.begin(), area.begin() + 1040);
  ASSERT_EQ(addUserFeature(&m(), 3, same.data(), 1040), 0);
  // Sample 2 is the next empty one and must stay empty.
  EXPECT_EQ(samples[2].useCount, -1);
  // Makes the next match call fail, to show that a library failure during scoring reaches the
  // caller as an update failure.
  mienbaseStandInFailAfter(MIENBASE_CALL_MATCH, 0);
  EXPECT_EQ(addUserFeature(&m(), 3, near.data(), 1040), MIEN_ERROR_FEATURE_UPDATE_FAILED);
}

TEST_F(IdentificationModuleTest, ClearBindingFreesEveryEntryBoundToTheFace) {
  std::vector<uint8_t> area = userAreaOfCode(0x1234);
  ASSERT_EQ(registerUser(&m(), 1, area.data(), 16640), 0);
  // The same samples under another id are accepted, because only ids have to be unique.
  ASSERT_EQ(registerUser(&m(), 2, area.data(), 16640), 0);
  // Registration leaves users unbound, so the bindings are written directly.
  m().users[0].boundFaceId = 5;
  m().users[1].boundFaceId = 6;
  clearUserBinding(&m(), 5);
  EXPECT_EQ(m().users[0].boundFaceId, -1);
  EXPECT_EQ(m().users[1].boundFaceId, 6);
}

}  // namespace
}  // namespace mien
