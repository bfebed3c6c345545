/*
 * Exercises the target registry through the public register, unregister and physical-size calls,
 * and through LibraryContext or the entry list where a state cannot be reached that way. Model
 * files are built in memory and read through a MemorySource. A freshly initialised library already
 * holds two entries, the first tracker slot's handle and the detector, so a count of 2 means that
 * no target is registered. The identifier tests reseed the C random generator first, because the
 * identifiers follow from its draws. Targets have to be gone before vizarTerm, which the fixture
 * sees to for its own tests.
 */
#include "vizar/targets/target_registry.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <set>
#include <thread>
#include <vector>

#include "platform/crt_random.h"
#include "testing/counting_allocator.h"
#include "testing/memory_stream.h"
#include "vizar/targets/detector_context.h"
#include "vizar/targets/image_target_model.h"
#include "vizar/targets/library_context.h"
#include "vizar/targets/testing/detector_fixture.h"
#include "vizar/targets/testing/test_target_model.h"
#include "vizar/targets/tracker_manager.h"
#include "vizar/vizar.h"

namespace vizar {
namespace {

using testing_support::CountingAllocator;
using testing_support::MemorySource;
using testing_support::publicSource;
using Bytes = std::vector<uint8_t>;

// The source and its public view live on this stack frame, so registration has to finish reading
// before it returns.
int32_t registerBytes(const Bytes& file, uint32_t* id) {
  MemorySource bytes(file);
  const ::ReadSource source = publicSource(bytes);
  return vizarTargetRegisterFromModel(id, &source);
}

class Registry : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(vizarInit(nullptr), VIZAR_OK); }
  // Every target found here must unregister cleanly, so a test has to drop its pins and in-flight
  // counts before it ends.
  void TearDown() override {
    LibraryContext* library = libraryContext();
    if (!library) return;
    // Whatever a test left registered goes, so that term completes.
    std::vector<uint32_t> targets;
    // The identifiers are collected before anything is removed, because unregistering takes away
    // the node the walk would step from. The tracker and detector entries have other kinds and are
    // left to vizarTerm.
    for (auto* n = library->registry.sentinel->next; n != library->registry.sentinel; n = n->next)
      if (n->entry->kind == EntryKind::ModelTarget || n->entry->kind == EntryKind::ImageTarget)
        targets.push_back(n->entry->id);
    for (uint32_t id : targets)
      EXPECT_EQ(vizarTargetUnregister(static_cast<int32_t>(id)), VIZAR_OK);
    EXPECT_EQ(vizarTerm(), VIZAR_OK);
  }
  static uint32_t trackerHandle() { return trackerManager()->slots[0].handle; }
  static uint32_t detectorId() { return detectorContext()->entryId; }
};

// The ring, written out once more from its definition.
std::vector<uint32_t> expectedIds(uint32_t seed, int count) {
  platform::crtSrand(seed);
  uint32_t r[32];
  for (uint32_t& w : r) {
    // A zero draw is replaced on the spot, so filling the 32 words can use more than 32 draws.
    int32_t v = 0;
    while (v == 0) v = platform::crtRand();
    w = static_cast<uint32_t>(v);
  }
  std::vector<uint32_t> ids;
  uint32_t i = 0;
  std::set<uint32_t> seen;
  while (static_cast<int>(ids.size()) < count) {
    // The index runs downwards and wraps through the mask. The first round stores
    // r[0]^r[1]^r[2]^r[22] in r[0]; i then becomes 0xFFFFFFFF, so the second stores
    // r[31]^r[0]^r[1]^r[21] in r[31] and already uses the new r[0].
    const uint32_t v = r[i & 31] ^ r[(i + 1) & 31] ^ r[(i + 2) & 31] ^ r[(i + 22) & 31];
    r[i & 31] = v;
    i -= 1;
    // Thirty bits keep an identifier positive when the exports take it as int32_t. The ring keeps
    // the full 32-bit word.
    const uint32_t id = v & 0x3FFFFFFF;
    // A zero or repeated identifier is dropped after the ring has moved on, so a skip still uses
    // up one step.
    if (id != 0 && seen.insert(id).second) ids.push_back(id);
  }
  return ids;
}

TEST(IdGenerator, KnownAnswerForASeed) {
  const std::vector<uint32_t> expected = expectedIds(2024, 6);
  // expectedIds has consumed draws from the same generator, so it is seeded again before the real
  // one fills its ring.
  platform::crtSrand(2024);
  IdGenerator ids;
  ids.seed();
  // Nothing is in use in an empty list, so no candidate is refused on that account and the
  // sequence number counts from 0 to 5.
  EntryList none;
  ASSERT_TRUE(none.init());
  for (uint32_t k = 0; k < 6; ++k) {
    uint32_t id = 0, sequence = 0;
    ids.next(none, &id, &sequence);
    EXPECT_EQ(id, expected[k]) << k;
    EXPECT_EQ(sequence, k);
  }
  none.destroy();
  // The library's first two entries take the first two identifiers.
  platform::crtSrand(2024);
  // This holds only while initialisation draws nothing before it seeds the identifiers, and adds
  // the tracker slot before the detector.
  ASSERT_EQ(vizarInit(nullptr), VIZAR_OK);
  EXPECT_EQ(trackerManager()->slots[0].handle, expected[0]);
  EXPECT_EQ(detectorContext()->entryId, expected[1]);
  EXPECT_EQ(vizarTerm(), VIZAR_OK);
}

// Both generators start from the same seed and so offer the same first identifier. The one a
// returns is put in the list, which forces b to pass over its own first candidate.
TEST(IdGenerator, SkipsIdentifiersInUse) {
  platform::crtSrand(9);
  IdGenerator a, b;
  a.seed();
  platform::crtSrand(9);
  b.seed();
  EntryList used;
  ASSERT_TRUE(used.init());
  uint32_t first = 0, sequence = 0;
  a.next(used, &first, &sequence);
  RegistryEntry entry;
  entry.id = first;
  ASSERT_TRUE(used.append(&entry));
  uint32_t again = 0;
  b.next(used, &again, &sequence);
  EXPECT_NE(again, first);
  used.destroy();
}

// Each thread appends to its own vector, and the vectors are read only after both joins, so the
// test needs no lock and any clash comes from the registry.
TEST_F(Registry, FiveHundredRegistrationsFromTwoThreadsGetDistinctIds) {
  const Bytes file = testing_support::writeTestModel({});
  std::vector<uint32_t> ids[2];
  std::thread threads[2];
  for (int t = 0; t < 2; ++t) {
    threads[t] = std::thread([&, t] {
      for (int i = 0; i < 250; ++i) {
        uint32_t id = 0;
        if (registerBytes(file, &id) == VIZAR_OK) ids[t].push_back(id);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // Starting with the library's two identifiers also catches a target that was given one of them.
  // The set reaches 2 + 2 * 250 = 502 only without duplicates.
  std::set<uint32_t> all{trackerHandle(), detectorId()};
  for (const auto& list : ids) {
    ASSERT_EQ(list.size(), 250u);
    for (uint32_t id : list) {
      EXPECT_NE(id, 0u);
      EXPECT_LT(id, 1u << 30);
      all.insert(id);
    }
  }
  EXPECT_EQ(all.size(), 502u);
  EXPECT_EQ(libraryContext()->registry.count, 502u);
}

// Apart from the null output pointer, each refusal overwrites the identifier with 0xFFFFFFFF. The
// 7 put there beforehand shows that the call wrote it.
TEST_F(Registry, RegistrationRefusals) {
  const Bytes file = testing_support::writeTestModel({});
  MemorySource bytes(file);
  const ::ReadSource source = publicSource(bytes);
  uint32_t id = 7;
  EXPECT_EQ(vizarTargetRegisterFromModel(nullptr, &source), VIZAR_ERROR_NULL_POINTER);
  // The output pointer is checked before the source is touched, so a refused call consumes no
  // input.
  EXPECT_EQ(bytes.calls(), 0);
  EXPECT_EQ(vizarTargetRegisterFromModel(&id, nullptr), VIZAR_ERROR_NULL_POINTER);
  EXPECT_EQ(id, 0xFFFFFFFFu);
  id = 7;
  const ::ReadSource noRead{source.userData, nullptr};
  EXPECT_EQ(vizarTargetRegisterFromModel(&id, &noRead), VIZAR_ERROR_NULL_POINTER);
  EXPECT_EQ(id, 0xFFFFFFFFu);

  MemorySource truncated(file);
  truncated.setShortAt(300);
  const ::ReadSource shortSource = publicSource(truncated);
  EXPECT_EQ(vizarTargetRegisterFromModel(&id, &shortSource), VIZAR_ERROR_INVALID_DATA);
  EXPECT_EQ(id, 0xFFFFFFFFu);

  Bytes unsupported = file;
  // One patched byte, at index 6 here and index 8 below, is refused with the out-of-memory status,
  // unlike the short read above, which gives invalid data.
  unsupported[2 + 4] = 7;
  EXPECT_EQ(registerBytes(unsupported, &id), VIZAR_ERROR_OUT_OF_MEMORY);
  Bytes compressed = file;
  compressed[2 + 6] = 1;
  EXPECT_EQ(registerBytes(compressed, &id), VIZAR_ERROR_OUT_OF_MEMORY);
  EXPECT_EQ(libraryContext()->registry.count, 2u);
}

// One successful register and unregister round counts the allocations; the round is then repeated
// with each of them failing in turn. The library is started on the counting allocator, so the
// fixture is not used.
TEST(RegistryFailures, EachRegistrationAllocationFailingRegistersNothing) {
  const Bytes file = testing_support::writeTestModel({});
  CountingAllocator counter;
  ASSERT_EQ(testing_support::initCounted(counter), VIZAR_OK);
  // Taken after initialisation, so it covers the library's own blocks. The later comparisons rely
  // on reset leaving the live count alone.
  const int64_t baseline = counter.liveBlocks();
  counter.reset();
  uint32_t id = 0;
  ASSERT_EQ(registerBytes(file, &id), VIZAR_OK);
  ASSERT_EQ(vizarTargetUnregister(static_cast<int32_t>(id)), VIZAR_OK);
  const int64_t total = counter.allocations();
  for (int64_t k = 0; k < total; ++k) {
    counter.reset();
    counter.failAt(k);
    const int32_t status = registerBytes(file, &id);
    // The header and the body buffer are out of memory; the model's members
    // and its pyramid are reported as a format error, as the reader flags them.
    EXPECT_TRUE(status == VIZAR_ERROR_OUT_OF_MEMORY || status == VIZAR_ERROR_INVALID_DATA) << k;
    EXPECT_EQ(id, 0xFFFFFFFFu);
    EXPECT_EQ(libraryContext()->registry.count, 2u);
    // A return to the baseline shows that everything allocated before the failing step was freed
    // again.
    EXPECT_EQ(counter.liveBlocks(), baseline) << k;
  }
  // The model object itself, and the entry and its node, are out of memory.
  for (int64_t k : {int64_t{0}, total - 2, total - 1}) {
    counter.reset();
    // The last two indices belong to the entry and its node only as long as unregistering
    // allocates nothing, since total covers both calls.
    counter.failAt(k);
    EXPECT_EQ(registerBytes(file, &id), VIZAR_ERROR_OUT_OF_MEMORY) << k;
  }
  EXPECT_EQ(vizarTerm(), VIZAR_OK);
}

TEST_F(Registry, UnregisterTable) {
  uint32_t target = 0, pinned = 0, busy = 0;
  const Bytes file = testing_support::writeTestModel({});
  ASSERT_EQ(registerBytes(file, &target), VIZAR_OK);
  ASSERT_EQ(registerBytes(file, &pinned), VIZAR_OK);
  ASSERT_EQ(registerBytes(file, &busy), VIZAR_OK);
  RegistryEntry* pin = nullptr;
  ASSERT_EQ(libraryContext()->pinEntry(static_cast<int32_t>(pinned), &pin), VIZAR_OK);
  // The count is raised by hand to stand for a call in progress, which gives a steady busy state
  // without a second thread.
  RegistryEntry* inFlight = libraryContext()->registry.find(busy)->entry;
  inFlight->inFlight.fetch_add(1);
  // Flipping bits makes the value differ from target, and the mask keeps it within the range of
  // real identifiers.
  const int32_t unknown = static_cast<int32_t>((target ^ 0x155) & 0x3FFFFFFF);
  const struct {
    const char* what;
    int32_t id;
    int32_t status;
  } rows[] = {
      {"zero", 0, VIZAR_ERROR_INVALID_ARGUMENT},
      {"negative", -5, VIZAR_ERROR_INVALID_ARGUMENT},
      {"unknown", unknown, VIZAR_ERROR_INVALID_ARGUMENT},
      {"tracker handle", static_cast<int32_t>(trackerHandle()), VIZAR_ERROR_INVALID_ARGUMENT},
      {"detector", static_cast<int32_t>(detectorId()), VIZAR_ERROR_INVALID_ARGUMENT},
      {"attached", static_cast<int32_t>(pinned), VIZAR_ERROR_ATTACHED},
      {"in flight", static_cast<int32_t>(busy), VIZAR_ERROR_BUSY},
      {"registered", static_cast<int32_t>(target), VIZAR_OK},
      {"registered twice", static_cast<int32_t>(target), VIZAR_ERROR_INVALID_ARGUMENT}};
  // The rows run in order, and the last one depends on the row before it having removed the
  // target.
  for (const auto& row : rows) EXPECT_EQ(vizarTargetUnregister(row.id), row.status) << row.what;
  // An in-flight entry is busy even while also attached.
  RegistryEntry* both = nullptr;
  ASSERT_EQ(libraryContext()->pinEntry(static_cast<int32_t>(busy), &both), VIZAR_OK);
  EXPECT_EQ(vizarTargetUnregister(static_cast<int32_t>(busy)), VIZAR_ERROR_BUSY);
  libraryContext()->unpinEntry(both);
  inFlight->inFlight.fetch_sub(1);
  // With the count and both pins given back, the two entries that were refused above can be
  // removed.
  libraryContext()->unpinEntry(pin);
  EXPECT_EQ(vizarTargetUnregister(static_cast<int32_t>(pinned)), VIZAR_OK);
  EXPECT_EQ(vizarTargetUnregister(static_cast<int32_t>(busy)), VIZAR_OK);
}

TEST_F(Registry, PhysicalSizes) {
  testing_support::TestModelOptions o;
  o.physicalWidth = 0.2f;
  o.detWidth = 400;
  o.detHeight = 300;
  uint32_t id = 0;
  ASSERT_EQ(registerBytes(testing_support::writeTestModel(o), &id), VIZAR_OK);
  float size[2] = {-1, -1};
  ASSERT_EQ(vizarTargetGetPhysicalSize(static_cast<int32_t>(id), size), VIZAR_OK);
  EXPECT_EQ(size[0], 0.2f);
  // The height follows from the detector's aspect ratio: 300 / 400 * 0.2 = 0.15. The exact
  // comparison repeats the order of the float operations, and the next line allows for rounding.
  EXPECT_EQ(size[1], 300.0f / 400.0f * 0.2f);
  EXPECT_FLOAT_EQ(size[1], 0.15f);

  EXPECT_EQ(vizarTargetGetPhysicalSize(static_cast<int32_t>(id), nullptr),
            VIZAR_ERROR_NULL_POINTER);
  for (int32_t bad :
       {0, -3, static_cast<int32_t>(trackerHandle()), static_cast<int32_t>(detectorId())}) {
    // Fives are written first, so zeros afterwards must come from the failing call.
    size[0] = size[1] = 5;
    EXPECT_EQ(vizarTargetGetPhysicalSize(bad, size), VIZAR_ERROR_INVALID_ARGUMENT) << bad;
    EXPECT_EQ(size[0], 0.0f);
    EXPECT_EQ(size[1], 0.0f);
  }

  // An image target answers with its stored sizes and is released on removal.
  auto* image = hookNew<ImageTargetModel>();
  ASSERT_NE(image, nullptr);
  image->physicalWidth = 2.0f;
  image->physicalHeight = 1.5f;
  // Gives the model a block of its own, so that removal has more than the bare object to release.
  ASSERT_TRUE(image->keypointSets[0].resize(10));
  uint32_t imageId = 0;
  ASSERT_EQ(libraryContext()->addEntry(&imageId, image, EntryKind::ImageTarget), VIZAR_OK);
  ASSERT_EQ(vizarTargetGetPhysicalSize(static_cast<int32_t>(imageId), size), VIZAR_OK);
  EXPECT_EQ(size[0], 2.0f);
  EXPECT_EQ(size[1], 1.5f);
  EXPECT_EQ(vizarTargetUnregister(static_cast<int32_t>(imageId)), VIZAR_OK);
}

// The source has a null read function, yet the answer is the missing library, so that check comes
// before the argument checks.
TEST(RegistryExports, NeedTheLibrary) {
  uint32_t id = 0;
  float size[2];
  ::ReadSource source{nullptr, nullptr};
  EXPECT_EQ(vizarTargetRegisterFromModel(&id, &source), VIZAR_ERROR_NOT_INITIALIZED);
  EXPECT_EQ(vizarTargetUnregister(1), VIZAR_ERROR_NOT_INITIALIZED);
  EXPECT_EQ(vizarTargetGetPhysicalSize(1, size), VIZAR_ERROR_NOT_INITIALIZED);
}

// The registered object is an int on the stack, so removing a Database entry must leave the object
// itself to the caller.
TEST(RegistryEntries, RemoveEntryChecksInOrder) {
  ASSERT_EQ(vizarInit(nullptr), VIZAR_OK);
  LibraryContext* library = libraryContext();
  int dummy = 0;
  uint32_t id = 0;
  EXPECT_EQ(library->addEntry(nullptr, &dummy, EntryKind::Database), VIZAR_ERROR_NULL_POINTER);
  ASSERT_EQ(library->addEntry(&id, &dummy, EntryKind::Database), VIZAR_OK);
  EXPECT_EQ(library->removeEntry(0, EntryKind::Database), VIZAR_ERROR_INVALID_ARGUMENT);
  // The identifier exists, but the kind does not match. The entry stays registered, as the pin
  // below needs.
  EXPECT_EQ(library->removeEntry(static_cast<int32_t>(id), EntryKind::Detector),
            VIZAR_ERROR_INVALID_ARGUMENT);
  // An attached database passed to the target removal is attached, a free
  // one of the wrong kind.
  RegistryEntry* pin = nullptr;
  ASSERT_EQ(library->pinEntry(static_cast<int32_t>(id), &pin), VIZAR_OK);
  EXPECT_EQ(vizarTargetUnregister(static_cast<int32_t>(id)), VIZAR_ERROR_ATTACHED);
  EXPECT_EQ(library->removeEntry(static_cast<int32_t>(id), EntryKind::Database),
            VIZAR_ERROR_ATTACHED);
  library->unpinEntry(pin);
  EXPECT_EQ(vizarTargetUnregister(static_cast<int32_t>(id)), VIZAR_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(library->removeEntry(static_cast<int32_t>(id), EntryKind::Database), VIZAR_OK);
  EXPECT_EQ(vizarTerm(), VIZAR_OK);
}

}  // namespace
}  // namespace vizar
