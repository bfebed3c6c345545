/*
 * Checks that HeapCallCounter sees the different routes to the heap and that its counts and resets
 * are exact. The first test runs a table of small allocate-and-free actions, each under a fresh
 * counter. The second follows a single allocation through a reset and then through work without
 * the heap.
 */
#include "testing/heap_counter.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace testing_support {
namespace {

// Keeps the optimiser from dropping a new/delete pair.
template <typename T>
void keep(T* p) {
  // The empty asm takes the pointer as input and clobbers memory, so the compiler must assume that
  // the block is used.
  asm volatile("" : : "g"(p) : "memory");
}

TEST(HeapCallCounter, SeesEveryKindOfCall) {
  // Without the wrapping the counts below would stay 0, so the test stops here.
  ASSERT_TRUE(heapCallsAreWrapped());
  struct Row {
    const char* name;
    void (*call)();
  } rows[] = {
      {"malloc/free", [] {
         void* p = std::malloc(16);
         keep(p);
         std::free(p);
       }},
      {"calloc/realloc", [] {
         void* p = std::calloc(4, 4);
         keep(p);
         p = std::realloc(p, 64);
         keep(p);
         std::free(p);
       }},
      {"new/delete", [] {
         int* p = new int(3);
         keep(p);
         delete p;
       }},
      {"new[]/delete[]", [] {
         int* p = new int[7];
         keep(p);
         delete[] p;
       }},
      {"nothrow new", [] {
         int* p = new (std::nothrow) int(1);
         keep(p);
         delete p;
       }},
      {"aligned new", [] {
         // An alignment of 64 is above the usual default of operator new, which selects the
         // align_val_t overloads.
         struct alignas(64) Wide {
           char bytes[64];
         };
         Wide* p = new Wide;
         keep(p);
         delete p;
       }},
      {"vector", [] {
         std::vector<int> v(100, 1);
         keep(v.data());
       }},
      {"string", [] {
         // 200 characters are too many for the string's internal buffer, so it must allocate.
         std::string s(200, 'x');
         keep(s.data());
       }},
  };
  for (const Row& row : rows) {
    HeapCallCounter counter;
    row.call();
    // One allocation and one release make 2; the calloc/realloc row makes 3, hence a lower bound.
    EXPECT_GE(counter.calls(), 2) << row.name;
  }
}

TEST(HeapCallCounter, CountsOnlyWhileALiveCounterExists) {
  HeapCallCounter counter;
  EXPECT_EQ(counter.calls(), 0);
  auto p = std::make_unique<int>(5);
  keep(p.get());
  // Only the new has run: p deletes its int after the last check.
  EXPECT_EQ(counter.calls(), 1);
  counter.reset();
  EXPECT_EQ(counter.calls(), 0);
  int sum = 0;
  for (int i = 0; i < 100; ++i) sum += i;  // no heap
  keep(&sum);
  EXPECT_EQ(counter.calls(), 0);
}

}  // namespace
}  // namespace testing_support
