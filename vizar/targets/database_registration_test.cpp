/*
 * Registers recognition databases through the exported functions, reading them from memory, and
 * checks the status, the returned identifier and the registry after success and after refusal.
 * Most tests run on an initialised library, whose registry already holds two entries, so a count
 * of 2 means that nothing was added. Separate tests call the exports without a library and repeat
 * a registration with one allocation after another failing, comparing live blocks with a baseline
 * to find leaks.
 */
#include <gtest/gtest.h>

#include <vector>

#include "testing/counting_allocator.h"
#include "testing/memory_stream.h"
#include "testing/test_database.h"
#include "vizar/targets/detector_context.h"
#include "vizar/targets/library_context.h"
#include "vizar/targets/testing/detector_fixture.h"
#include "vizar/targets/testing/test_target_model.h"
#include "vizar/targets/tracker_manager.h"
#include "vizar/vizar.h"

namespace vizar {
namespace {

using testing_support::Bytes;
using testing_support::CountingAllocator;
using testing_support::MemorySource;
using testing_support::registerDatabaseBytes;

// The bytes are built on the first call and shared afterwards, so the first caller also pays for
// their allocations.
const Bytes& threeModels() {
  static const Bytes bytes = [] {
    testing_support::TestDatabaseOptions o;
    o.modelCount = 3;
    return testing_support::writeTestDatabase(o);
  }();
  return bytes;
}

using DatabaseRegistration = testing_support::LibraryFixture;

TEST_F(DatabaseRegistration, ShortStreamThenCompleteOne) {
  ASSERT_FALSE(threeModels().empty());
  // Starts at 7 so that the invalid identifier 0xFFFFFFFF can be seen to have been written by the
  // failed call.
  uint32_t id = 7;
  MemorySource truncated(threeModels());
  truncated.setShortAt(threeModels().size() / 2);
  const ::ReadSource shortSource = testing_support::publicSource(truncated);
  EXPECT_EQ(vizarDatabaseRegister(&id, &shortSource), VIZAR_ERROR_INVALID_DATA);
  EXPECT_EQ(id, 0xFFFFFFFFu);
  EXPECT_EQ(libraryContext()->registry.count, 2u);
  ASSERT_EQ(registerDatabaseBytes(threeModels(), &id), VIZAR_OK);
  EXPECT_GT(id, 0u);
  // An identifier below 1 << 30 stays positive when cast to int32_t, as the other exports take it.
  EXPECT_LT(id, 1u << 30);
  // The nines show that both elements are written: the first gets the model count, the second 0.
  uint32_t info[2] = {9, 9};
  ASSERT_EQ(vizarDatabaseGetInfo(static_cast<int32_t>(id), info), VIZAR_OK);
  EXPECT_EQ(info[0], 3u);
  EXPECT_EQ(info[1], 0u);
}

TEST_F(DatabaseRegistration, RefusalsInTheirOrder) {
  uint32_t db = 0, target = 0;
  ASSERT_EQ(registerDatabaseBytes(threeModels(), &db), VIZAR_OK);
  const Bytes model = testing_support::writeTestModel({});
  MemorySource modelBytes(model);
  const ::ReadSource modelSource = testing_support::publicSource(modelBytes);
  ASSERT_EQ(vizarTargetRegisterFromModel(&target, &modelSource), VIZAR_OK);

  // Registration arguments.
  MemorySource bytes(threeModels());
  const ::ReadSource source = testing_support::publicSource(bytes);
  EXPECT_EQ(vizarDatabaseRegister(nullptr, &source), VIZAR_ERROR_NULL_POINTER);
  // The null output pointer is refused before the source is read at all.
  EXPECT_EQ(bytes.calls(), 0);
  uint32_t id = 7;
  EXPECT_EQ(vizarDatabaseRegister(&id, nullptr), VIZAR_ERROR_NULL_POINTER);
  EXPECT_EQ(id, 0xFFFFFFFFu);
  id = 7;
  const ::ReadSource noRead{source.userData, nullptr};
  EXPECT_EQ(vizarDatabaseRegister(&id, &noRead), VIZAR_ERROR_NULL_POINTER);
  EXPECT_EQ(id, 0xFFFFFFFFu);

  // Information: the identifier is tested before the pointer.
  uint32_t info[2] = {5, 5};
  // Both arguments are bad here, so the status tells which one is tested first.
  EXPECT_EQ(vizarDatabaseGetInfo(0, nullptr), VIZAR_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(vizarDatabaseGetInfo(static_cast<int32_t>(db), nullptr), VIZAR_ERROR_NULL_POINTER);
  // The target is a live entry of another kind. The output is cleared before the lookup, so the
  // fives become zeros although the call fails.
  EXPECT_EQ(vizarDatabaseGetInfo(static_cast<int32_t>(target), info), VIZAR_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(info[0], 0u);
  EXPECT_EQ(info[1], 0u);
  EXPECT_EQ(vizarDatabaseGetInfo(static_cast<int32_t>(detectorContext()->entryId), info),
            VIZAR_ERROR_INVALID_ARGUMENT);

  // Removal.
  struct Row {
    const char* name;
    int32_t id;
    int32_t status;
  };
  // The unknown identifier is positive, so it passes the test for values below 1 and has to be
  // refused by the lookup. The last three rows name live entries that are not databases.
  const Row rows[] = {
      {"zero", 0, VIZAR_ERROR_INVALID_ARGUMENT},
      {"negative", -5, VIZAR_ERROR_INVALID_ARGUMENT},
      {"unknown", static_cast<int32_t>((db ^ target) | 1u << 29), VIZAR_ERROR_INVALID_ARGUMENT},
      {"model target", static_cast<int32_t>(target), VIZAR_ERROR_INVALID_ARGUMENT},
      {"tracker", static_cast<int32_t>(trackerManager()->slots[0].handle), VIZAR_ERROR_INVALID_ARGUMENT},
      {"detector", static_cast<int32_t>(detectorContext()->entryId), VIZAR_ERROR_INVALID_ARGUMENT},
  };
  for (const Row& row : rows) EXPECT_EQ(vizarDatabaseUnregister(row.id), row.status) << row.name;
  float size[2];
  EXPECT_EQ(vizarTargetGetPhysicalSize(static_cast<int32_t>(target), size), VIZAR_OK);  // stays

  // A free database is no target; an active one is attached to both removals.
  EXPECT_EQ(vizarTargetUnregister(static_cast<int32_t>(db)), VIZAR_ERROR_INVALID_ARGUMENT);
  ASSERT_EQ(vizarDetectorActivateDatabase(static_cast<int32_t>(db)), VIZAR_OK);
  // Attachment is tested before the kind of entry, so removing an active database as a target also
  // reports it as attached, where the free one above was an invalid argument.
  EXPECT_EQ(vizarDatabaseUnregister(static_cast<int32_t>(db)), VIZAR_ERROR_ATTACHED);
  EXPECT_EQ(vizarTargetUnregister(static_cast<int32_t>(db)), VIZAR_ERROR_ATTACHED);
  ASSERT_EQ(vizarDetectorDeactivateDatabase(static_cast<int32_t>(db)), VIZAR_OK);
  EXPECT_EQ(vizarDatabaseUnregister(static_cast<int32_t>(db)), VIZAR_OK);
  EXPECT_EQ(vizarDatabaseUnregister(static_cast<int32_t>(db)), VIZAR_ERROR_INVALID_ARGUMENT);
}

TEST(DatabaseRegistrationExports, NeedTheLibrary) {
  uint32_t id = 7, info[2] = {1, 1};
  EXPECT_EQ(registerDatabaseBytes(threeModels(), &id), VIZAR_ERROR_NOT_INITIALIZED);
  // The missing library is reported before the output is touched, so id keeps its 7 instead of
  // becoming 0xFFFFFFFF.
  EXPECT_EQ(id, 7u);
  EXPECT_EQ(vizarDatabaseUnregister(1), VIZAR_ERROR_NOT_INITIALIZED);
  EXPECT_EQ(vizarDatabaseGetInfo(0, nullptr), VIZAR_ERROR_NOT_INITIALIZED);
  EXPECT_EQ(vizarDatabaseGetInfo(1, info), VIZAR_ERROR_NOT_INITIALIZED);
  EXPECT_EQ(info[0], 1u);
}

TEST(DatabaseRegistrationFailures, EachAllocationFailingRegistersNothing) {
  ASSERT_FALSE(threeModels().empty());  // made before anything is counted
  CountingAllocator counter;
  ASSERT_EQ(testing_support::initCounted(counter), VIZAR_OK);
  // Blocks the library itself holds after initialisation; a round that ends above this number has
  // leaked.
  const int64_t baseline = counter.liveBlocks();
  counter.reset();
  uint32_t id = 0;
  ASSERT_EQ(registerDatabaseBytes(threeModels(), &id), VIZAR_OK);
  ASSERT_EQ(vizarDatabaseUnregister(static_cast<int32_t>(id)), VIZAR_OK);
  // A successful run is counted first to learn how many allocations there are to fail, one per
  // round below.
  const int64_t total = counter.allocations();
  ASSERT_GT(total, 3);
  for (int64_t k = 0; k < total; ++k) {
    counter.reset();
    counter.failAt(k);
    const int32_t status = registerDatabaseBytes(threeModels(), &id);
    // The database object, the entry and its node are out of memory; the
    // reader flags its own failures, which makes them a format error. A few
    // of the reader's blocks are optional (it reads on without them): then
    // the database is registered and goes again.
    const bool ownAllocation = k == 0 || k >= total - 2;
    if (status == VIZAR_OK && !ownAllocation) {
      // The database has to go again before the next round, or the registry count and live blocks
      // would no longer match their starting values.
      EXPECT_EQ(vizarDatabaseUnregister(static_cast<int32_t>(id)), VIZAR_OK);
      EXPECT_EQ(counter.liveBlocks(), baseline) << k;
      continue;
    }
    EXPECT_EQ(status, ownAllocation ? VIZAR_ERROR_OUT_OF_MEMORY : VIZAR_ERROR_INVALID_DATA) << k;
    EXPECT_EQ(id, 0xFFFFFFFFu) << k;
    EXPECT_EQ(libraryContext()->registry.count, 2u) << k;
    EXPECT_EQ(counter.liveBlocks(), baseline) << k;
  }
  // Ends the library while counter still exists, since the library's blocks were allocated through
  // it.
  EXPECT_EQ(vizarTerm(), VIZAR_OK);
}

}  // namespace
}  // namespace vizar
