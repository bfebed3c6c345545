#include "vizar/targets/frame_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "testing/counting_allocator.h"
#include "testing/deadline.h"
#include "testing/stress_scale.h"
#include "testing/synthetic_image.h"
#include "vizar/targets/counted_mutex.h"

namespace vizar {
namespace {

using testing_support::CountingAllocator;
using testing_support::Pixels;

// Stands in for the tracker lock in single-threaded tests.
struct NoLock {
  void lock() {}
  void unlock() {}
};

int32_t slotIndex(const FramePool& pool, const FrameSlotBase* slot) {
  return slot ? static_cast<int32_t>(static_cast<const FrameSlot*>(slot) - pool.slots) : -1;
}

// The recency list from current to oldest, checked in both directions.
std::vector<int32_t> recency(const FramePool& pool) {
  std::vector<int32_t> order;
  const FrameSlotBase* last = nullptr;
  for (const FrameSlotBase* s = pool.current; s; s = s->next) {
    EXPECT_EQ(s->prev, last);
    order.push_back(slotIndex(pool, s));
    last = s;
  }
  EXPECT_EQ(last, pool.oldest);
  return order;
}

TEST(FramePool, NewPoolLinksSlotZeroToTheLast) {
  FramePool pool;
  ASSERT_TRUE(pool.create(64, 48, 4, 4));
  EXPECT_EQ(pool.count, 4);
  EXPECT_EQ(slotIndex(pool, pool.current), 0);
  EXPECT_EQ(slotIndex(pool, pool.oldest), 3);
  EXPECT_EQ(recency(pool), (std::vector<int32_t>{0, 1, 2, 3}));
  for (int32_t i = 0; i < 4; ++i) {
    const FrameSlot& slot = pool.slots[i];
    EXPECT_EQ(slot.refCount, 0u);
    EXPECT_EQ(slot.pyramidValid, 0);
    ASSERT_NE(slot.pyramid(), nullptr);
    for (int32_t k = 0; k < 4; ++k) ASSERT_NE(slot.pyramid()[k], nullptr);
    for (int32_t p = 0; p < 64 * 48; ++p) ASSERT_EQ(slot.image()[p], 0);
  }
}

TEST(FramePool, CopiesIntoTheOldestFreeSlotAndDropsWhenNoneIsFree) {
  FramePool pool;
  NoLock lock;
  ASSERT_TRUE(pool.create(32, 24, 4, 2));
  const Pixels a = testing_support::makeNoise(32, 24, 1, 1);
  const Pixels b = testing_support::makeNoise(32, 24, 1, 2);

  ASSERT_TRUE(pool.copyFrame(lock, a.data(), 100));
  EXPECT_EQ(slotIndex(pool, pool.current), 3);
  EXPECT_EQ(recency(pool), (std::vector<int32_t>{3, 0, 1, 2}));
  EXPECT_EQ(pool.current->timestamp(), 100u);
  EXPECT_EQ(Pixels(pool.current->image(), pool.current->image() + a.size()), a);

  // The engine and its jobs hold every slot but current: frames are dropped
  // and current keeps its frame.
  for (int32_t i : {0, 1, 2}) pool.slots[i].acquire();
  for (int round = 0; round < 3; ++round) EXPECT_FALSE(pool.copyFrame(lock, b.data(), 200));
  EXPECT_EQ(slotIndex(pool, pool.current), 3);
  EXPECT_EQ(pool.current->timestamp(), 100u);
  EXPECT_EQ(Pixels(pool.current->image(), pool.current->image() + a.size()), a);

  // Released, the oldest of them takes the next frame.
  for (int32_t i : {0, 1, 2}) pool.slots[i].release();
  ASSERT_TRUE(pool.copyFrame(lock, b.data(), 200));
  EXPECT_EQ(slotIndex(pool, pool.current), 2);
  EXPECT_EQ(recency(pool), (std::vector<int32_t>{2, 3, 0, 1}));
  EXPECT_EQ(Pixels(pool.slots[3].image(), pool.slots[3].image() + a.size()), a);

  // A referenced slot in the middle is passed over.
  pool.slots[1].acquire();
  ASSERT_TRUE(pool.copyFrame(lock, a.data(), 300));
  EXPECT_EQ(slotIndex(pool, pool.current), 0);
  EXPECT_EQ(recency(pool), (std::vector<int32_t>{0, 2, 3, 1}));
  pool.slots[1].release();
}

// The tracker's own lock type drives the copy, and it ends unlocked.
TEST(FramePool, CopiesUnderACountedMutex) {
  CountedMutex lock;
  ASSERT_TRUE(lock.create());
  FramePool pool;
  ASSERT_TRUE(pool.create(16, 8, 3, 2));
  const Pixels frame = testing_support::makeConstant(16, 8, 1, 42);
  ASSERT_TRUE(pool.copyFrame(lock, frame.data(), 9));
  EXPECT_EQ(lock.depth, 0u);
  EXPECT_EQ(pool.current->timestamp(), 9u);
  EXPECT_EQ(pool.current->image()[127], 42);
  lock.destroy();
}

TEST(FramePool, CurrentIsNeverOverwritten) {
  FramePool pool;
  NoLock lock;
  ASSERT_TRUE(pool.create(8, 8, 2, 1));
  const Pixels frame = testing_support::makeConstant(8, 8, 1, 7);
  pool.slots[1].acquire();  // only current is left
  EXPECT_FALSE(pool.copyFrame(lock, frame.data(), 5));
  EXPECT_EQ(pool.current->timestamp(), 0u);
  EXPECT_EQ(pool.current->image()[0], 0);
  pool.slots[1].release();

  FramePool single;
  ASSERT_TRUE(single.create(8, 8, 1, 1));
  EXPECT_FALSE(single.copyFrame(lock, frame.data(), 5));
}

TEST(FramePool, BuildsAPyramidOncePerFrame) {
  CountingAllocator counter;
  FramePool pool;
  NoLock lock;
  ASSERT_TRUE(pool.create(64, 48, 4, 3));
  Pixels frame = testing_support::makeNoise(64, 48, 1, 3);
  ASSERT_TRUE(pool.copyFrame(lock, frame.data(), 1));
  FrameSlot* slot = pool.current;
  const int64_t before = counter.allocations();
  ASSERT_TRUE(slot->buildPyramid(3));
  EXPECT_EQ(slot->pyramidValid, 1);
  EXPECT_EQ(counter.allocations(), before);  // the levels were made at start
  const uint8_t first = slot->pyramid()[1]->data[0];
  EXPECT_EQ(first, static_cast<uint8_t>((frame[0] + frame[1] + frame[64] + frame[65] + 2) >> 2));

  // Built already: a second call leaves the levels alone even if the pixels
  // were touched behind its back.
  slot->pixels[0] ^= 0xFF;
  slot->pixels[1] ^= 0xFF;
  ASSERT_TRUE(slot->buildPyramid(3));
  EXPECT_EQ(slot->pyramid()[1]->data[0], first);

  // Another count frees the array and builds a new one.
  ASSERT_TRUE(slot->buildPyramid(2));
  EXPECT_EQ(slot->levels, 2u);
  EXPECT_EQ(countedBlockCount(slot->pyramid()), 2u);
  EXPECT_NE(slot->pyramid()[1]->data[0], first);

  // A copy invalidates the pyramid.
  ASSERT_TRUE(pool.copyFrame(lock, frame.data(), 2));
  EXPECT_EQ(pool.current->pyramidValid, 0);
}

TEST(FramePool, RefusesBadSizes) {
  FramePool pool;
  const struct {
    int32_t width, height, count;
    uint32_t levels;
  } rows[] = {{8, 8, 0, 2}, {8, 8, -1, 2}, {-8, 8, 4, 2}, {8, 8, 4, 0}, {0x10000, 0x10000, 4, 2}};
  for (const auto& row : rows) {
    EXPECT_FALSE(pool.create(row.width, row.height, row.count, row.levels))
        << row.width << " x " << row.height << " " << row.count << " " << row.levels;
    EXPECT_EQ(pool.slots, nullptr);
    EXPECT_EQ(pool.current, nullptr);
  }
}

// A failed pyramid build keeps pyramidValid 0 so that the frame fails
// instead of a job reading a null level.
TEST(FramePool, FailedPyramidBuildStaysInvalid) {
  CountingAllocator counter;
  FramePool pool;
  ASSERT_TRUE(pool.create(64, 48, 2, 3));
  FrameSlot* slot = pool.current;
  counter.failFrom(0);
  EXPECT_FALSE(slot->buildPyramid(4));
  EXPECT_EQ(slot->pyramidValid, 0);
  counter.failAt(-1);
  counter.reset();
  EXPECT_TRUE(slot->buildPyramid(4));
  EXPECT_EQ(slot->pyramidValid, 1);
}

TEST(FramePool, EachFailedAllocationFailsCreate) {
  testing_support::runWithEachAllocationFailing([](CountingAllocator& counter) {
    FramePool pool;
    const bool created = pool.create(40, 30, 4, 4);
    EXPECT_EQ(created, counter.failures() == 0);
    if (!created) {
      EXPECT_EQ(pool.slots, nullptr);
      EXPECT_EQ(pool.count, 0);
    }
  });
}

// One producer copies frames while three consumers adopt `current` and hold
// it for a while, under a mutex in the tracker lock's place. Every frame is
// one byte value derived from its time stamp, so a consumer sees a torn or
// overwritten frame as a wrong byte.
TEST(FramePool, ReferencedSlotsAreNeverWrittenUnderLoad) {
  testing_support::Deadline deadline(std::chrono::seconds(120), "frame pool stress");
  constexpr int32_t kWidth = 64, kHeight = 48;
  FramePool pool;
  ASSERT_TRUE(pool.create(kWidth, kHeight, 4, 2));
  std::mutex lock;
  const uint32_t frames = testing_support::stressCount(200000);
  auto value = [](uint64_t stamp) { return static_cast<uint8_t>(stamp * 7 + 3); };
  std::atomic<bool> done{false};
  std::atomic<uint32_t> copied{0}, checked{0}, faults{0};

  std::thread producer([&] {
    std::vector<uint8_t> frame(kWidth * kHeight);
    for (uint32_t f = 1; f <= frames; ++f) {
      std::fill(frame.begin(), frame.end(), value(f));
      if (pool.copyFrame(lock, frame.data(), f)) copied.fetch_add(1);
      if (f % 64 == 0) std::this_thread::yield();
    }
    done.store(true);
  });
  std::vector<std::thread> consumers;
  for (int t = 0; t < 3; ++t) {
    // Each consumer checks at least once: with the sanitizers' scaled count
    // the producer can be done before a consumer has started.
    consumers.emplace_back([&] {
      do {
        FrameSlot* slot;
        uint64_t stamp;
        {
          std::lock_guard<std::mutex> guard(lock);
          slot = pool.current;
          slot->acquire();
          stamp = slot->timestamp();
        }
        const uint8_t expected = stamp ? value(stamp) : 0;
        for (int round = 0; round < 3; ++round) {
          for (int32_t p = 0; p < kWidth * kHeight; ++p)
            if (slot->image()[p] != expected) {
              faults.fetch_add(1);
              break;
            }
        }
        {
          std::lock_guard<std::mutex> guard(lock);
          if (slot->timestamp() != stamp) faults.fetch_add(1);
          slot->release();
        }
        checked.fetch_add(1);
      } while (!done.load());
    });
  }
  producer.join();
  for (auto& c : consumers) c.join();
  EXPECT_EQ(faults.load(), 0u);
  EXPECT_GT(copied.load(), 0u);
  EXPECT_GT(checked.load(), 0u);
  for (int32_t i = 0; i < 4; ++i) EXPECT_EQ(pool.slots[i].refCount, 0u);
  (void)recency(pool);
}

}  // namespace
}  // namespace vizar
