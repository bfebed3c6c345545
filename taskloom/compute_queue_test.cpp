/*
 * Drives a ComputeQueue on the simulated GPU and checks both the dwords it leaves in the ring and
 * what executing them does: workgroups run, label values, events raised. Each test starts with
 * mapWith, which allocates the memory, registers the recording shader and maps the queue; TearDown
 * undoes this and checks for a simulator fault. In inline mode the effects can be checked right
 * after a submitting call returns, unless the test holds the GPU to look at a half-way state.
 * Offsets are in dwords, and 14 is the size of the placeholder pair.
 */
#include "taskloom/compute_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "platform/gpu_command_processor.h"
#include "platform/gpu_driver.h"
#include "platform/gpu_memory.h"
#include "platform/gpu_packet_format.h"
#include "taskloom/copy_shader.h"
#include "taskloom/gpu_driver_calls.h"

namespace taskloom {
namespace {

// The low eight bits must be zero, because the register block stores the address shifted right by
// 8: 0x5500 becomes 0x55 in shader_.
constexpr uint64_t kShaderCode = 0x5500;  // a host shader: looked up, never read
constexpr uint32_t kEventQueue = 0x77;

std::atomic<int> g_events{0};
void countEvent(uint64_t eventQueue, uint32_t, void*) {
  if (eventQueue == kEventQueue) g_events.fetch_add(1);
}

// Records the user data of every workgroup it runs, in order.
struct Recorder {
  std::atomic<int> groups{0};
  // A plain vector without a lock, so read it only when no dispatch can still be running.
  std::vector<uint32_t> userData;
  // Pause count spun through for each workgroup, to make the GPU slower than the writer.
  std::atomic<int> delayIterations{0};
};

void record(void* context, const platform::GpuDispatchInfo& info) {
  Recorder* r = static_cast<Recorder*>(context);
  for (int i = r->delayIterations.load(); i > 0; --i) __builtin_ia32_pause();
  // Only the first workgroup adds an entry, so userData has one per dispatch while groups counts
  // them all: a 2x1x1 dispatch gives one entry and a count of 2.
  if (info.group[0] == 0 && info.group[1] == 0 && info.group[2] == 0) {
    r->userData.push_back(info.userData[0]);
  }
  r->groups.fetch_add(1);
}

// GPU memory holding the ring, its read pointer, the label and a scratch
// area; a host shader registered at kShaderCode.
class ComputeQueueTest : public ::testing::Test {
 protected:
  void mapWith(uint32_t ringBytes, platform::GpuExecutionMode mode) {
    platform::gpuSimSetMode(mode);
    platform::gpuSimClearFault();
    platform::gpuSimSetEventDelivery(countEvent);
    ASSERT_EQ(platform::gfxqAddComputeEndOfPipeEvent(kEventQueue, 3, nullptr), 0);
    g_events = 0;
    ringBytes_ = ringBytes;
    // One block holds everything: the ring first, then the read pointer at +0, the label at +8 and
    // the scratch area at +256 of the 8192 extra bytes. With a 4096-byte ring these are byte
    // offsets 4096, 4104 and 4352.
    memory_ = static_cast<uint8_t*>(platform::gpuMemoryMap(ringBytes + 8192));
    ASSERT_NE(memory_, nullptr);
    readPointer_ = reinterpret_cast<uint32_t*>(memory_ + ringBytes);
    label_ = reinterpret_cast<uint64_t*>(memory_ + ringBytes + 8);
    scratch_ = reinterpret_cast<uint32_t*>(memory_ + ringBytes + 256);
    platform::gpuSimRegisterShader(kShaderCode, record, &recorder_);
    ASSERT_EQ(queue_.map(3, 1, memory_, ringBytes, readPointer_, label_, kEventQueue), 0u);
  }
  void SetUp() override {}
  // The hold is lifted before the queue is unmapped, and the memory goes only after the queue that
  // uses it. The fault check comes last, so it also covers the teardown itself.
  void TearDown() override {
    platform::gpuSimRelease();
    queue_.unmap();
    platform::gpuSimRegisterShader(kShaderCode, nullptr, nullptr);
    platform::gfxqDeleteComputeEndOfPipeEvent(kEventQueue, 3);
    platform::gpuSimSetEventDelivery(nullptr);
    platform::gpuSimSetMode(platform::GpuExecutionMode::kInline);
    platform::gpuMemoryUnmap(memory_);
    EXPECT_EQ(platform::gpuSimFault(), nullptr);
  }

  const uint32_t* ring() const { return reinterpret_cast<const uint32_t*>(memory_); }
  // Next write offset. After a submit the placeholders lie just before it, so position() - 14 is
  // where the next release or barrier will start.
  uint32_t position() { return static_cast<uint32_t>(queue_.writer()->position() - ring()); }
  platform::GpuQueueStats stats() { return platform::gpuSimQueueStats(queue_.queueId()); }

  // Laid out from the program address words on, as dispatch expects: address low and high, two
  // resource words, then threads per group x, y, z.
  const uint32_t shader_[7] = {static_cast<uint32_t>(kShaderCode >> 8), 0, 0, 0, 1, 1, 1};
  ComputeQueue queue_;
  Recorder recorder_;
  uint8_t* memory_ = nullptr;
  uint32_t ringBytes_ = 0;
  uint32_t* readPointer_ = nullptr;
  uint64_t* label_ = nullptr;
  uint32_t* scratch_ = nullptr;
};

// Both packets are seven dwords, which the header states as a count of 5 (length minus 2). The
// first is the fixed cache flush; only the second carries the flags given to submit or map.
void expectPlaceholders(const uint32_t* p, uint32_t secondCoherence) {
  const uint32_t expected[14] = {0xC0055800u, 0x00C40000u,     0, 0, 0, 0, 10,
                                 0xC0055800u, secondCoherence, 0, 0, 0, 0, 10};
  for (int i = 0; i < 14; ++i) EXPECT_EQ(p[i], expected[i]) << "dword " << i;
}

TEST_F(ComputeQueueTest, MapWritesOnlyThePlaceholders) {
  mapWith(computeRingSize, platform::GpuExecutionMode::kInline);
  EXPECT_EQ(position(), 14u);
  expectPlaceholders(ring(), 0x28000000u);
  // Nothing may follow the placeholders; this relies on fresh GPU memory reading as zero.
  EXPECT_EQ(ring()[14], 0u);
  EXPECT_EQ(stats().doorbells, 0u);
  EXPECT_EQ(*label_, 0u);
  EXPECT_EQ(ComputeQueue().mapped(), false);
}

TEST_F(ComputeQueueTest, DirectDispatchWritesItsPacketsAndRingsBehindThem) {
  mapWith(computeRingSize, platform::GpuExecutionMode::kInline);
  ASSERT_TRUE(queue_.dispatch(shader_, 0x1122334455667788ull, 2, 1, 1, nullptr));
  const uint32_t* r = ring();
  expectPlaceholders(r, 0x28000000u);  // kept: they run between the earlier and later work
  // The dispatch starts behind the old placeholders: 25 dwords of shader registers at 14, 4 of
  // user data at 39 and 9 of dispatch packet at 43. That is 38 in all, so the new placeholders and
  // the doorbell are at 52.
  EXPECT_EQ(r[14], platform::gpu_format::header(platform::gpu_format::kOpSetShReg, 3));
  const uint32_t userData[4] = {0xC0027602u, 0x240u, 0x55667788u, 0x11223344u};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(r[39 + i], userData[i]);
  EXPECT_EQ(platform::gpu_format::headerOpcode(r[43]), platform::gpu_format::kOpDispatchDirect);
  EXPECT_EQ(r[44], 2u);
  expectPlaceholders(r + 52, 0x08000000u);
  EXPECT_EQ(stats().doorbells, 1u);
  EXPECT_EQ(stats().lastDoorbell, 14u + 38);
  EXPECT_EQ(queue_.pending(), 1u);
  EXPECT_EQ(recorder_.groups.load(), 2);
  EXPECT_EQ(recorder_.userData[0], 0x55667788u);
}

TEST_F(ComputeQueueTest, MarkersWrapTheDispatchAndAreCapped) {
  mapWith(computeRingSize, platform::GpuExecutionMode::kInline);
  ASSERT_TRUE(queue_.dispatch(shader_, 1, 1, 1, 1, "abc"));
  // The push marker for "abc" takes (3 + 8) / 4 + 2 * ((3 + 12) / 8) + 2 = 6 dwords, and the pop
  // marker another 6.
  EXPECT_EQ(stats().lastDoorbell, 14u + 25 + 4 + 6 + 9 + 6);
  const std::string longName(1000, 'm');
  const uint32_t before = position();
  ASSERT_TRUE(queue_.dispatch(shader_, 2, 1, 1, 1, longName.c_str()));
  const std::string capped(kMaxMarkerNameLength, 'm');
  // For the 127 characters kept this is 33 + 34 + 2 = 69 dwords; the uncut name would need far
  // more, so the position shows where it was cut.
  const uint32_t markerDwords = (127 + 8) / 4 + 2 * ((127 + 12) / 8) + 2;
  EXPECT_EQ(position() - before, 25u + 4 + markerDwords + 9 + 6 + 14);
  EXPECT_EQ(recorder_.userData.size(), 2u);
}

TEST_F(ComputeQueueTest, EndOfPipeReleasesAdvanceTheLabelAndRaiseEvents) {
  mapWith(computeRingSize, platform::GpuExecutionMode::kInline);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(queue_.dispatch(shader_, i, 1, 1, 1, nullptr));
  // The release overwrites the last placeholders. Three dispatches of 52 dwords leave the position
  // at 170, so it starts at 156 and the doorbell moves to 163.
  const uint32_t release = position() - 14;
  ASSERT_TRUE(queue_.submitEndOfPipe(0x28000000));
  const uint32_t* r = ring();
  const uint64_t labelAddress = reinterpret_cast<uint64_t>(label_);
  const uint32_t expected[7] = {0xC0054902u,
                                0x0403862Fu,
                                0x22000000u,
                                static_cast<uint32_t>(labelAddress),
                                static_cast<uint32_t>(labelAddress >> 32),
                                3,
                                0};
  for (int i = 0; i < 7; ++i) EXPECT_EQ(r[release + i], expected[i]) << i;
  expectPlaceholders(r + release + 7, 0x28000000u);
  EXPECT_EQ(stats().lastDoorbell, release + 7);
  EXPECT_EQ(*label_, 3u);
  EXPECT_EQ(queue_.submitted(), 3u);
  EXPECT_EQ(queue_.pending(), 0u);
  EXPECT_EQ(g_events.load(), 1);
  // A second release without dispatches writes the same S again.
  ASSERT_TRUE(queue_.submitEndOfPipe(0));
  EXPECT_EQ(r[release + 7 + 5], 3u);
  EXPECT_EQ(g_events.load(), 2);
}

TEST_F(ComputeQueueTest, BarrierHoldsLaterDispatchesOnTheGpu) {
  mapWith(computeRingSize, platform::GpuExecutionMode::kInline);
  // Without the hold, inline execution would finish the work at the doorbell and the barrier could
  // not be seen unpassed.
  platform::gpuSimHold();
  ASSERT_TRUE(queue_.dispatch(shader_, 1, 1, 1, 1, nullptr));
  const uint32_t barrierAt = position() - 14;
  ASSERT_TRUE(queue_.insertBarrier());
  const uint32_t* r = ring();
  const uint64_t e = reinterpret_cast<uint64_t>(r + barrierAt + 23);
  EXPECT_EQ(r[barrierAt + 0], 0xC0054902u);
  EXPECT_EQ(r[barrierAt + 2], 0x23000000u);
  // The first release writes 0x80000000 into the barrier's own last dword, the body of the REWIND
  // at +22. hasPassedBarrier tests that same dword, so it is zero until the GPU gets there.
  EXPECT_EQ(r[barrierAt + 3], static_cast<uint32_t>(e - 4));
  EXPECT_EQ(r[barrierAt + 5], 0x80000000u);
  EXPECT_EQ(r[barrierAt + 7], 0xC0053C00u);
  EXPECT_EQ(r[barrierAt + 14], 0xC0055800u);
  EXPECT_EQ(r[barrierAt + 15], 0x08000000u);
  EXPECT_EQ(r[barrierAt + 21], 0xC0005902u);
  EXPECT_EQ(r[barrierAt + 22], 0u);
  EXPECT_EQ(r[barrierAt + 25], 0x23000000u);  // the trailing quiet label release
  EXPECT_EQ(r[barrierAt + 28], 1u);
  EXPECT_EQ(position(), barrierAt + 30);
  EXPECT_FALSE(queue_.hasPassedBarrier());
  ASSERT_TRUE(queue_.dispatch(shader_, 2, 1, 1, 1, nullptr));
  // insertBarrier leaves no placeholders and rings no doorbell, so this dispatch follows the
  // trailing release directly and its doorbell covers the barrier too.
  EXPECT_EQ(stats().lastDoorbell, barrierAt + 30 + 38);
  EXPECT_EQ(recorder_.groups.load(), 0);
  platform::gpuSimRelease();
  EXPECT_EQ(recorder_.groups.load(), 2);
  EXPECT_TRUE(queue_.hasPassedBarrier());
  // The barrier folded only the first dispatch into its count; the second stays pending until the
  // end-of-pipe release below.
  EXPECT_EQ(*label_, 1u);
  EXPECT_EQ(g_events.load(), 0);  // the barrier's release is quiet
  ASSERT_TRUE(queue_.submitEndOfPipe(0x28000000));
  EXPECT_EQ(*label_, 2u);
}

TEST_F(ComputeQueueTest, RequestInterruptMakesTheBarrierReleaseRaiseAnEvent) {
  mapWith(computeRingSize, platform::GpuExecutionMode::kInline);
  platform::gpuSimHold();
  ASSERT_TRUE(queue_.dispatch(shader_, 1, 1, 1, 1, nullptr));
  ASSERT_TRUE(queue_.insertBarrier());
  ASSERT_TRUE(queue_.dispatch(shader_, 2, 1, 1, 1, nullptr));
  const uint32_t before = position();
  // Patches the recorded release in place, which is why the position must not move. The GPU is
  // still held, so it is certain to read the new selection.
  queue_.requestInterrupt();
  EXPECT_EQ(position(), before);
  platform::gpuSimRelease();
  EXPECT_EQ(g_events.load(), 1);
  EXPECT_EQ(*label_, 1u);
}

TEST_F(ComputeQueueTest, ReopenBarrierTurnsItIntoAPlainRelease) {
  mapWith(computeRingSize, platform::GpuExecutionMode::kInline);
  ASSERT_TRUE(queue_.dispatch(shader_, 1, 1, 1, 1, nullptr));
  const uint32_t barrierAt = position() - 14;
  ASSERT_TRUE(queue_.insertBarrier());
  // Possible because the last doorbell stopped at barrierAt, so the GPU has read none of the
  // barrier. The release and placeholders need 7 + 14 = 21 of its 23 dwords, and the count was
  // already folded in, so the label still gets 1.
  ASSERT_TRUE(queue_.reopenBarrier(0x28000000));
  const uint32_t* r = ring();
  EXPECT_EQ(r[barrierAt + 2], 0x22000000u);
  EXPECT_EQ(r[barrierAt + 5], 1u);
  expectPlaceholders(r + barrierAt + 7, 0x28000000u);
  EXPECT_EQ(stats().lastDoorbell, barrierAt + 7);
  EXPECT_EQ(*label_, 1u);
  EXPECT_EQ(g_events.load(), 1);
}

TEST_F(ComputeQueueTest, IndirectDispatchRunsTheArgumentsAndCopiesThemBack) {
  mapWith(computeRingSize, platform::GpuExecutionMode::kInline);
  // The loader aligns the code to 256 bytes and puts the register block behind it, here 1024 bytes
  // into the scratch area, clear of the arguments and dimensions.
  uint8_t* cursor = reinterpret_cast<uint8_t*>(scratch_ + 256);
  uint8_t* copyBlock = loadCopyShader(copyShaderBlob(), &cursor, cursor + 2048);
  ASSERT_NE(copyBlock, nullptr);
  uint32_t* args = scratch_;  // 32-byte aligned
  args[0] = 7;
  args[1] = 3;
  args[2] = 1;
  uint32_t* dims = scratch_ + 16;
  ASSERT_TRUE(queue_.dispatchIndirectWithCopy(shader_, 9, reinterpret_cast<uint64_t>(args), nullptr,
                                              copyBlock, reinterpret_cast<uint64_t>(dims)));
  // 7 * 3 * 1 groups; the copy dispatch runs its own shader and is not recorded. It does show in
  // the dispatch statistics, but not in pending(), which counts commands.
  EXPECT_EQ(recorder_.groups.load(), 21);
  EXPECT_EQ(dims[0], 7u);
  EXPECT_EQ(dims[1], 3u);
  EXPECT_EQ(dims[2], 1u);
  EXPECT_EQ(queue_.pending(), 1u);
  EXPECT_EQ(stats().dispatches, 2u);
  // Addresses beyond the descriptor's 44 bits are refused, but still counted.
  EXPECT_FALSE(queue_.dispatchIndirectWithCopy(shader_, 9, kGpuAddressLimit, nullptr, copyBlock,
                                               reinterpret_cast<uint64_t>(dims)));
  EXPECT_EQ(queue_.pending(), 2u);
}

TEST_F(ComputeQueueTest, RingWrapsWithoutLosingOrRepeatingDispatches) {
  // A ring of 1024 dwords. An unmarked dispatch takes 52, so the 200 go round it more than ten
  // times, with varying packet sizes moving the wrap point.
  mapWith(4096, platform::GpuExecutionMode::kInline);
  for (uint32_t i = 0; i < 200; ++i) {
    ASSERT_TRUE(queue_.dispatch(shader_, i, 1, 1, 1, (i % 3) == 0 ? "wrap" : nullptr)) << i;
    if (i % 7 == 0) {
      ASSERT_TRUE(queue_.submitEndOfPipe(0));
    }
    // Kept last in the iteration: the next dispatch writes fresh placeholders, which the following
    // release or barrier needs in order to move back over them.
    if (i % 11 == 0) {
      ASSERT_TRUE(queue_.insertBarrier());
    }
  }
  ASSERT_TRUE(queue_.submitEndOfPipe(0));
  ASSERT_EQ(recorder_.userData.size(), 200u);
  for (uint32_t i = 0; i < 200; ++i) EXPECT_EQ(recorder_.userData[i], i);
  EXPECT_EQ(*label_, 200u);
}

TEST_F(ComputeQueueTest, WriterWaitsForTheGpuInsteadOfOverwritingUnreadCommands) {
  mapWith(4096, platform::GpuExecutionMode::kAsynchronous);
  // About 19 dispatches fill the ring, so with slow workgroups the writer must wait in
  // ringWrapCallback for the read pointer to advance.
  recorder_.delayIterations = 2000;
  for (uint32_t i = 0; i < 400; ++i) {
    ASSERT_TRUE(queue_.dispatch(shader_, i, 1, 1, 1, nullptr)) << i;
  }
  ASSERT_TRUE(queue_.submitEndOfPipe(0));
  // The recorder may be read only once the asynchronous GPU has finished.
  platform::gpuSimWaitIdle();
  ASSERT_EQ(recorder_.userData.size(), 400u);
  for (uint32_t i = 0; i < 400; ++i) ASSERT_EQ(recorder_.userData[i], i);
  EXPECT_EQ(*label_, 400u);
}

TEST_F(ComputeQueueTest, MapFailurePassesTheDriverStatus) {
  mapWith(computeRingSize, platform::GpuExecutionMode::kInline);
  ComputeQueue second;
  // Pipe 3, queue 1 is already taken by the fixture. map returns before setting a field, so the
  // second object stays unmapped.
  EXPECT_EQ(second.map(3, 1, memory_, computeRingSize, readPointer_, label_, kEventQueue),
            static_cast<uint32_t>(platform::kGfxqErrorQueueInUse));
  EXPECT_FALSE(second.mapped());
  EXPECT_EQ(mapComputeQueue(nullptr, 3, 2, memory_, computeRingSize / 4, readPointer_),
            kMapNullQueueRecord);
}

TEST_F(ComputeQueueTest, MapWithPriorityStoresTheIdOrPassesTheStatus) {
  mapWith(computeRingSize, platform::GpuExecutionMode::kInline);
  uint32_t record[2] = {0xFFFFFFFFu, 0xFFFFFFFFu};
  EXPECT_EQ(mapComputeQueueEx(nullptr, 3, 2, memory_, computeRingSize / 4, scratch_, 0),
            kMapNullQueueRecord);
  // Priority 16 is refused and 15 accepted below; a refusal must leave the record untouched.
  EXPECT_EQ(mapComputeQueueEx(record, 3, 2, memory_, computeRingSize / 4, scratch_, 16),
            static_cast<uint32_t>(platform::kGfxqErrorInvalidArgument));
  EXPECT_EQ(record[0], 0xFFFFFFFFu);
  *scratch_ = 77;
  ASSERT_EQ(mapComputeQueueEx(record, 3, 2, memory_, computeRingSize / 4, scratch_, 15), 0u);
  EXPECT_EQ(record[0], 3 * platform::kGfxqQueuesPerPipe + 2);
  // The 77 stored beforehand shows that mapping itself resets the read pointer.
  EXPECT_EQ(*scratch_, 0u);
  EXPECT_EQ(record[1], 0xFFFFFFFFu);
  // TearDown unmaps only queue_, so this extra queue has to be released here.
  unmapComputeQueue(record[0]);
}

}  // namespace
}  // namespace taskloom
