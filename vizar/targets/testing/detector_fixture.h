// What the database and detector tests share: database files made at run
// time, registration from bytes through the exports, and a fixture that
// starts the library and leaves nothing behind.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "testing/counting_allocator.h"
#include "testing/memory_stream.h"
#include "vizar/targets/detector.h"
#include "vizar/targets/library_context.h"
#include "vizar/vizar.h"

namespace testing_support {

using Bytes = std::vector<uint8_t>;

inline ::ReadSource publicSource(MemorySource& bytes) {
  const vizar::ReadSource inner = bytes.source();
  return {inner.userData, inner.read};
}

// vizarInit with the counting allocator's hooks.
inline int32_t initCounted(CountingAllocator& counter) {
  const vizar::AllocatorHooks own = counter.hooks();
  const ::AllocatorHooks hooks{own.userData, own.alloc, own.free};
  return vizarInit(&hooks);
}

inline int32_t registerDatabaseBytes(const Bytes& file, uint32_t* id) {
  MemorySource bytes(file);
  const ::ReadSource source = publicSource(bytes);
  return vizarDatabaseRegister(id, &source);
}

// Stops the detector, deactivates and unregisters what a test left, and
// ends the library.
inline void clearLibrary() {
  vizar::LibraryContext* library = vizar::libraryContext();
  if (!library) return;
  vizarDetectorStop();
  std::vector<uint32_t> databases, targets;
  for (auto* n = library->registry.sentinel->next; n != library->registry.sentinel; n = n->next) {
    if (n->entry->kind == vizar::EntryKind::Database) databases.push_back(n->entry->id);
    if (n->entry->kind == vizar::EntryKind::ModelTarget || n->entry->kind == vizar::EntryKind::ImageTarget) {
      targets.push_back(n->entry->id);
    }
  }
  for (uint32_t id : databases) {
    vizarDetectorDeactivateDatabase(static_cast<int32_t>(id));
    EXPECT_EQ(vizarDatabaseUnregister(static_cast<int32_t>(id)), VIZAR_OK);
  }
  for (uint32_t id : targets) EXPECT_EQ(vizarTargetUnregister(static_cast<int32_t>(id)), VIZAR_OK);
  EXPECT_EQ(vizarTerm(), VIZAR_OK);
}

class LibraryFixture : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(vizarInit(nullptr), VIZAR_OK); }
  void TearDown() override { clearLibrary(); }
};

}  // namespace testing_support
