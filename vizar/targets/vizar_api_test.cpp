// The exported interface through libvizar.so: its own copies of the hooks
// and the kernel stand-in live inside the library, so these tests see only
// what a caller sees.
#include <gtest/gtest.h>

#include <vector>

#include "testing/counting_allocator.h"
#include "testing/memory_stream.h"
#include "vizar/targets/testing/test_target_model.h"
#include "vizar/vizar.h"

extern "C" int vizarHeaderCheckFromC(void);

namespace {

TEST(VizarApi, RegistersAndMeasuresATargetWithTheCallersHooks) {
  const std::vector<uint8_t> file = [] {
    testing_support::TestModelOptions o;
    o.physicalWidth = 0.2f;
    o.detWidth = 400;
    o.detHeight = 300;
    return testing_support::writeTestModel(o);
  }();
  ASSERT_EQ(file.size(), 639u);
  testing_support::CountingAllocator counter;
  const vizar::AllocatorHooks own = counter.hooks();
  const AllocatorHooks hooks{own.userData, own.alloc, own.free};
  counter.reset();
  ASSERT_EQ(vizarInit(&hooks), VIZAR_OK);
  EXPECT_GT(counter.allocations(), 0);  // the library allocates through them
  testing_support::MemorySource bytes(file);
  const vizar::ReadSource inner = bytes.source();
  const ReadSource source{inner.userData, inner.read};
  uint32_t id = 0;
  ASSERT_EQ(vizarTargetRegisterFromModel(&id, &source), VIZAR_OK);
  EXPECT_GT(id, 0u);
  float size[2] = {0, 0};
  ASSERT_EQ(vizarTargetGetPhysicalSize(static_cast<int32_t>(id), size), VIZAR_OK);
  EXPECT_FLOAT_EQ(size[0], 0.2f);
  EXPECT_FLOAT_EQ(size[1], 0.15f);
  EXPECT_EQ(vizarTerm(), VIZAR_ERROR_NOT_EMPTY);
  EXPECT_EQ(vizarTargetUnregister(static_cast<int32_t>(id)), VIZAR_OK);
  EXPECT_EQ(vizarTargetUnregister(static_cast<int32_t>(id)), VIZAR_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(vizarTerm(), VIZAR_OK);
  EXPECT_EQ(counter.liveBlocks(), 0);  // every block went back through the hooks
  EXPECT_EQ(vizarTerm(), VIZAR_ERROR_NOT_INITIALIZED);
}

TEST(VizarApi, HeaderCompilesAsC) { EXPECT_EQ(vizarHeaderCheckFromC(), 0); }

}  // namespace
