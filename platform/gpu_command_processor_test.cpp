/*
 * Drives the processor through the driver's gfxq calls: packets are written by hand into a ring in
 * GPU memory, a doorbell is rung, and the tests look at memory, the read pointer, the counters and
 * the fault text. Except where a test asks for asynchronous mode, execution is inline, so results
 * can be checked as soon as the doorbell call returns. The mode, shader table and event delivery
 * are global to the process, so the tests put back what they change.
 */
#include "platform/gpu_command_processor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <vector>

#include "platform/gpu_driver.h"
#include "platform/gpu_memory.h"
#include "platform/gpu_packet_format.h"
#include "platform/kernel_services.h"

namespace platform {
namespace {

using namespace gpu_format;

// A power of two, since put and ring wrap their position with kRingDwords - 1.
constexpr uint32_t kRingDwords = 1024;
constexpr uint64_t kHostShaderCode = 0x7700;  // never dereferenced: host shaders are looked up

// Atomic because a delivery runs on whichever thread executes the queue.
struct EventLog {
  std::atomic<int> events{0};
  std::atomic<uint64_t> lastQueue{0};
};
EventLog g_events;

// Runs with the processor's mutex held, so it records the call and must not use the gpuSim
// functions.
void recordEvent(uint64_t eventQueue, uint32_t, void*) {
  g_events.lastQueue = eventQueue;
  g_events.events.fetch_add(1);
}

// The plain fields are written by the shader without a lock, which works here because inline
// execution stays on the test's thread.
struct GroupLog {
  std::atomic<int> calls{0};
  uint32_t groups[3] = {};
  uint32_t userData0 = 0;
};

// The sizes and user data are overwritten by every group, so after a run they describe the last
// dispatch, while calls adds up over all of them.
void countGroups(void* context, const GpuDispatchInfo& info) {
  GroupLog* log = static_cast<GroupLog*>(context);
  log->calls.fetch_add(1);
  std::memcpy(log->groups, info.groups, sizeof(log->groups));
  log->userData0 = info.userData[0];
}

// A mapped queue over GPU memory with a scratch area for labels and buffers.
class QueueFixture : public ::testing::Test {
 protected:
  // The registration is for pipe 2, the pipe of the queue mapped below, as events are matched by
  // pipe. Pipe 2 and queue 3 give id 2 * 8 + 3 = 19.
  void SetUp() override {
    // 8192 bytes: the ring takes dwords 0 to 1023, the read pointer is dword 1024 and the scratch
    // area starts at dword 1040.
    memory_ = static_cast<uint32_t*>(gpuMemoryMap(kRingDwords * 4 + 4096));
    ASSERT_NE(memory_, nullptr);
    ring_ = memory_;
    readPointer_ = memory_ + kRingDwords;
    scratch_ = memory_ + kRingDwords + 16;
    gpuSimClearFault();
    g_events.events = 0;
    gpuSimSetEventDelivery(recordEvent);
    ASSERT_EQ(gfxqAddComputeEndOfPipeEvent(0x55, 2, nullptr), 0);
    id_ = gfxqMapComputeQueue(2, 3, ring_, kRingDwords, readPointer_);
    ASSERT_GE(id_, 0);
  }
  // The queue goes first and the memory last, because a mapped queue still refers to the ring and
  // the read pointer.
  void TearDown() override {
    if (id_ >= 0) gfxqUnmapComputeQueue(static_cast<uint32_t>(id_));
    EXPECT_EQ(gfxqDeleteComputeEndOfPipeEvent(0x55, 2), 0);
    gpuSimSetEventDelivery(nullptr);
    gpuSimRegisterShader(kHostShaderCode, nullptr, nullptr);
    gpuMemoryUnmap(memory_);
  }

  // pos_ keeps counting and is masked at each use: position 1024 lands on ring dword 0. Nothing
  // executes until a doorbell is rung.
  void put(std::initializer_list<uint32_t> dwords) {
    for (uint32_t d : dwords) ring_[(pos_++) & (kRingDwords - 1)] = d;
  }
  void ring() {
    ASSERT_EQ(gfxqDingDoorbell(static_cast<uint32_t>(id_), pos_ & (kRingDwords - 1)), 0);
  }
  uint64_t scratchAddress(uint32_t dword) { return reinterpret_cast<uint64_t>(scratch_ + dword); }
  // Builds the seven dwords with data selection 1, a 32-bit store. Interrupt 2 raises an event and
  // 3 does not; the last dword would matter for a 64-bit value only.
  void releaseMem(uint64_t address, uint32_t value, uint32_t interrupt) {
    put({header(kOpReleaseMem, 6), 0x0403862F, (1u << 29) | (interrupt << 24),
         static_cast<uint32_t>(address), static_cast<uint32_t>(address >> 32), value, 0});
  }
  // Splits the address the way the registers hold it: 0x7700 becomes 0x77 and 0.
  void setProgram(uint64_t code) {
    put({header(kOpSetShReg, 3), kRegProgramLow, static_cast<uint32_t>(code >> 8),
         static_cast<uint32_t>(code >> 40)});
  }

  uint32_t* memory_ = nullptr;
  uint32_t* ring_ = nullptr;
  uint32_t* readPointer_ = nullptr;
  uint32_t* scratch_ = nullptr;
  uint32_t pos_ = 0;
  // Negative means that no queue is mapped, which TearDown checks after a failed SetUp.
  int32_t id_ = -1;
};

TEST_F(QueueFixture, ExecutesUpToTheDoorbellAndNeverBeyond) {
  releaseMem(scratchAddress(0), 7, 3);
  const uint32_t firstEnd = pos_;
  releaseMem(scratchAddress(1), 9, 3);
  // The second packet is already in the ring, but the doorbell stops at dword 7, so it must stay
  // unexecuted.
  ASSERT_EQ(gfxqDingDoorbell(static_cast<uint32_t>(id_), firstEnd), 0);
  EXPECT_EQ(scratch_[0], 7u);
  EXPECT_EQ(scratch_[1], 0u);
  EXPECT_EQ(*readPointer_, firstEnd);
  ring();
  EXPECT_EQ(scratch_[1], 9u);
  EXPECT_EQ(gpuSimFault(), nullptr);
  EXPECT_EQ(g_events.events.load(), 0);
}

TEST_F(QueueFixture, ReleaseWithInterruptSelectionTwoRaisesAnEndOfPipeEvent) {
  releaseMem(scratchAddress(0), 1, 2);
  // Writes the same dword as the first release, so the final 2 shows that the packets ran in
  // order. Selection 3 must leave the event count at 1.
  releaseMem(scratchAddress(0), 2, 3);
  ring();
  EXPECT_EQ(scratch_[0], 2u);
  EXPECT_EQ(g_events.events.load(), 1);
  EXPECT_EQ(g_events.lastQueue.load(), 0x55u);
  EXPECT_EQ(gpuSimQueueStats(static_cast<uint32_t>(id_)).endOfPipeEvents, 1u);
}

TEST_F(QueueFixture, WaitRegMemAndRewindStallUntilReleased) {
  // WAIT_REG_MEM: equal, memory space, on scratch[4] for bit 31.
  const uint64_t a = scratchAddress(4);
  // The reference and the mask are both bit 31, so the wait passes once that bit is set, whatever
  // the other bits hold.
  put({header(kOpWaitRegMem, 6), 0x13, static_cast<uint32_t>(a), static_cast<uint32_t>(a >> 32),
       0x80000000u, 0x80000000u, 10});
  const uint32_t rewindAt = pos_;
  // A REWIND of two dwords whose bit 31 is clear, so the queue has to stop here as well.
  put({0xC0005902u, 0});
  releaseMem(scratchAddress(5), 42, 3);
  ring();
  EXPECT_EQ(scratch_[5], 0u);
  // The stalled packet is not consumed, which keeps the read pointer at its header.
  EXPECT_EQ(*readPointer_, 0u);
  scratch_[4] = 0x80000000u;
  // The wait now passes and the queue moves on by its 7 dwords, to the REWIND and no further.
  gpuSimKick();
  EXPECT_EQ(*readPointer_, rewindAt);
  EXPECT_EQ(scratch_[5], 0u);
  // Opens the gate by changing the packet inside the ring. The store is atomic because the
  // processor reads the ring with atomic loads.
  __atomic_store_n(&ring_[rewindAt + 1], 0x80000000u, __ATOMIC_RELEASE);
  gpuSimKick();
  EXPECT_EQ(scratch_[5], 42u);
}

TEST_F(QueueFixture, WriteDataStoresItsDwords) {
  const uint64_t a = scratchAddress(8);
  // The count field of 4 makes a packet of 6 dwords, of which the last 2 are the payload. Bits 8
  // to 11 of the second dword hold 5, the destination the processor accepts.
  put({0xC0003700u | (4u << 16), 0x04000500u, static_cast<uint32_t>(a),
       static_cast<uint32_t>(a >> 32), 11, 12});
  ring();
  EXPECT_EQ(scratch_[8], 11u);
  EXPECT_EQ(scratch_[9], 12u);
}

TEST_F(QueueFixture, DirectAndIndirectDispatchesRunEveryWorkgroup) {
  GroupLog log;
  gpuSimRegisterShader(kHostShaderCode, countGroups, &log);
  setProgram(kHostShaderCode);
  put({header(kOpSetShReg, 3), kRegUserData0, 0xABCD, 0});
  uint32_t direct[kDispatchDirectDwords];
  ASSERT_EQ(gfxqWriteDispatchDirect(direct, kDispatchDirectDwords, 2, 3, 4, 0), 0);
  for (uint32_t d : direct) put({d});
  ring();
  // One call per workgroup: 2 * 3 * 4 = 24.
  EXPECT_EQ(log.calls.load(), 24);
  EXPECT_EQ(log.userData0, 0xABCDu);
  // Group counts for the indirect dispatch, adding 7 * 3 * 1 = 21 calls. The program is not set
  // again, so this also shows that registers survive from one doorbell to the next.
  scratch_[12] = 7;
  scratch_[13] = 3;
  scratch_[14] = 1;
  uint32_t indirect[kDispatchIndirectDwords];
  ASSERT_EQ(gfxqWriteDispatchIndirect(indirect, kDispatchIndirectDwords, scratchAddress(12), 0), 0);
  for (uint32_t d : indirect) put({d});
  ring();
  EXPECT_EQ(log.calls.load(), 24 + 21);
  EXPECT_EQ(log.groups[0], 7u);
  EXPECT_EQ(log.groups[1], 3u);
  EXPECT_EQ(gpuSimQueueStats(static_cast<uint32_t>(id_)).dispatches, 2u);
}

TEST_F(QueueFixture, CopyTokenCopiesThreeValuesBetweenDescriptors) {
  // Scratch dword 240 is dword 1280 of the mapping, byte 5120, which is 20 * 256. Another index
  // could lose its low address bits in setProgram.
  scratch_[240] = kCodeTokenCopy3;  // code addresses are 256-byte aligned
  scratch_[70] = 5;
  scratch_[71] = 6;
  scratch_[72] = 7;
  const uint64_t src = scratchAddress(70);
  const uint64_t dst = scratchAddress(80);
  // The stride sits in bits 16 to 29 of a descriptor's second dword, above the address bits it is
  // combined with.
  const uint32_t stride = 12u << 16;
  setProgram(scratchAddress(240));
  // Nine dwords follow the header: the register offset and two descriptors of four dwords. The 1
  // in each third dword is needed, as the processor refuses a buffer with 0 there.
  put({header(kOpSetShReg, 9), kRegUserData0, static_cast<uint32_t>(src),
       static_cast<uint32_t>(src >> 32) | stride, 1, 0, static_cast<uint32_t>(dst),
       static_cast<uint32_t>(dst >> 32) | stride, 1, 0});
  uint32_t direct[kDispatchDirectDwords];
  ASSERT_EQ(gfxqWriteDispatchDirect(direct, kDispatchDirectDwords, 1, 1, 1, 0), 0);
  for (uint32_t d : direct) put({d});
  ring();
  EXPECT_EQ(gpuSimFault(), nullptr);
  EXPECT_EQ(scratch_[80], 5u);
  EXPECT_EQ(scratch_[81], 6u);
  EXPECT_EQ(scratch_[82], 7u);
}

TEST_F(QueueFixture, DriverPacketsDecodeAsTheirSizes) {
  uint32_t regs[7] = {0x77, 0, 1, 2, 1, 1, 1};
  uint32_t shader[kSetShaderDwords];
  ASSERT_EQ(gfxqWriteSetComputeShader(shader, kSetShaderDwords, regs, 0), 0);
  // One dword short of the 25 that the packets need.
  EXPECT_EQ(gfxqWriteSetComputeShader(shader, 24, regs, 0), kGfxqErrorPacketSize);
  uint32_t marker[8];
  EXPECT_EQ(gfxqWritePushMarker(marker, 5, "abcdefgh"), kGfxqErrorPacketSize);
  ASSERT_EQ(gfxqWritePushMarker(marker, 8, "abcdefgh"), 0);
  uint32_t pop[kPopMarkerDwords];
  ASSERT_EQ(gfxqWritePopMarker(pop, kPopMarkerDwords), 0);
  for (uint32_t d : shader) put({d});
  for (uint32_t d : marker) put({d});
  for (uint32_t d : pop) put({d});
  put({kSingleDwordNop});
  ring();
  EXPECT_EQ(gpuSimFault(), nullptr);
  // Reaching exactly 25 + 8 + 6 + 1 = 40 shows that the lengths in the headers agree with the
  // sizes the driver asks for; a wrong one would make the decoder land inside a packet.
  EXPECT_EQ(*readPointer_, 25u + 8 + 6 + 1);
}

// The second marker family, the marker with a value and the thread-trace
// closing NOP are NOPs to the processor, laid out as the driver documents.
TEST_F(QueueFixture, MarkerPacketsOfBothFamiliesDecode) {
  uint32_t value[9];
  // "abcd" with its terminator takes 2 dwords, after the header, the tag, the length and the two
  // halves of the value: 7 in all, so 6 is too small.
  EXPECT_EQ(gfxqWriteMarkerWithValue(value, 6, "abcd", 1), kGfxqErrorPacketSize);
  ASSERT_EQ(gfxqWriteMarkerWithValue(value, 7, "abcd", 0x1122334455667788ull), 0);
  EXPECT_EQ(value[0], header(kOpNop, 6));
  EXPECT_EQ(value[1], kTagMarkerWithValue);
  EXPECT_EQ(value[2], 4u);
  EXPECT_EQ(value[3], 0x55667788u);
  EXPECT_EQ(value[4], 0x11223344u);
  // Compares 8 bytes to cover the zero padding behind the four characters too.
  EXPECT_EQ(std::memcmp(value + 5, "abcd\0\0\0\0", 8), 0);
  uint32_t alt[6];
  ASSERT_EQ(gfxqWritePushMarkerAlt(alt, 5, "abc"), 0);
  EXPECT_EQ(alt[1], kTagPushMarkerAlt);
  EXPECT_EQ(gfxqWritePushMarkerAlt(alt, 4, "abcd"), kGfxqErrorPacketSize);
  uint32_t altValue[8];
  ASSERT_EQ(gfxqWriteMarkerWithValueAlt(altValue, 8, "x", 7), 0);
  EXPECT_EQ(altValue[1], kTagMarkerWithValueAlt);
  EXPECT_EQ(altValue[3], 7u);
  uint32_t pop[kPopMarkerAltDwords];
  // 6 dwords are refused where 4 are needed: this size has to match, not merely suffice.
  EXPECT_EQ(gfxqWritePopMarkerAlt(pop, kPopMarkerDwords), kGfxqErrorPacketSize);
  ASSERT_EQ(gfxqWritePopMarkerAlt(pop, kPopMarkerAltDwords), 0);
  EXPECT_EQ(pop[0], header(kOpNop, 3));
  EXPECT_EQ(pop[1], kTagPopMarkerAlt);
  EXPECT_EQ(gfxqWritePushMarkerAlt(nullptr, 5, "abc"), kGfxqErrorInvalidArgument);
  // value has nine dwords, so this relies on the size being refused before anything is written.
  EXPECT_EQ(gfxqWriteMarkerWithValue(value, 0x4000, "abcd", 0), kGfxqErrorPacketSize);
  // The thread-trace NOP must lie in GPU memory: the scratch area does, a
  // host array does not.
  uint32_t host[kThreadTraceMarkerDwords];
  EXPECT_EQ(gfxqWriteThreadTraceMarker(host, kThreadTraceMarkerDwords), kGfxqErrorNotGpuMemory);
  EXPECT_EQ(gfxqWriteThreadTraceMarker(scratch_, 3), kGfxqErrorPacketSize);
  ASSERT_EQ(gfxqWriteThreadTraceMarker(scratch_, kThreadTraceMarkerDwords), 0);
  EXPECT_EQ(scratch_[0], header(kOpNop, 1));
  EXPECT_EQ(scratch_[1], kTagThreadTraceMarker);
  // Only the first 7 of the 9 dwords were written, and the first 5 of alt. Copying more would put
  // stray dwords where the next header belongs.
  for (uint32_t i = 0; i < 7; ++i) put({value[i]});
  for (uint32_t i = 0; i < 5; ++i) put({alt[i]});
  for (uint32_t d : altValue) put({d});
  for (uint32_t d : pop) put({d});
  put({scratch_[0], scratch_[1]});
  ring();
  EXPECT_EQ(gpuSimFault(), nullptr);
  // 26 dwords in all, so every marker was stepped over as one whole packet.
  EXPECT_EQ(*readPointer_, 7u + 5 + 8 + 4 + 2);
}

TEST(GpuDriver, MapWithPriorityChecksThePriority) {
  uint32_t* memory = static_cast<uint32_t*>(gpuMemoryMap(kRingDwords * 4 + 4096));
  ASSERT_NE(memory, nullptr);
  uint32_t* readPointer = memory + kRingDwords;
  // One above the highest priority is refused, and further down the highest itself is accepted,
  // which pins the limit from both sides.
  EXPECT_EQ(gfxqMapComputeQueueEx(1, 1, memory, kRingDwords, readPointer, kGfxqMaxQueuePriority + 1),
            kGfxqErrorInvalidArgument);
  EXPECT_EQ(gfxqMapComputeQueueEx(1, 1, memory, kRingDwords, readPointer, 0xFFFFFFFFu),
            kGfxqErrorInvalidArgument);
  EXPECT_EQ(gfxqMapComputeQueueEx(7, 1, memory, kRingDwords, readPointer, 0),
            kGfxqErrorInvalidArgument);
  const int32_t id = gfxqMapComputeQueueEx(1, 1, memory, kRingDwords, readPointer,
                                           kGfxqMaxQueuePriority);
  ASSERT_EQ(id, 1 * static_cast<int32_t>(kGfxqQueuesPerPipe) + 1);
  // The slot is still taken, so mapping it a second time fails even with otherwise good arguments.
  EXPECT_EQ(gfxqMapComputeQueueEx(1, 1, memory, kRingDwords, readPointer, 0), kGfxqErrorQueueInUse);
  EXPECT_EQ(gfxqUnmapComputeQueue(static_cast<uint32_t>(id)), 0);
  gpuMemoryUnmap(memory);
}

TEST_F(QueueFixture, FaultsLoudlyOnBadPackets) {
  struct Case {
    const char* name;
    std::vector<uint32_t> dwords;
    // How many dwords the doorbell stays short of the packet's end.
    uint32_t doorbellShort;
  };
  // The address of a static object, which lies outside GPU memory.
  const uint64_t heap = reinterpret_cast<uint64_t>(&g_events);
  const std::vector<Case> cases = {
      {"unknown opcode", {header(0x99, 1), 0}, 0},
      {"type-0 header", {0x00001234u}, 0},
      {"past the doorbell", {header(kOpNop, 4), 0, 0, 0, 0}, 2},
      {"release outside GPU memory",
       {header(kOpReleaseMem, 6), 0, 1u << 29, static_cast<uint32_t>(heap),
        static_cast<uint32_t>(heap >> 32), 1, 0},
       0},
      {"unknown shader", {header(kOpDispatchDirect, 8), 1, 1, 1, 1, 0, 0, 0, 0}, 0},
  };
  // Every case prints a diagnostic, so stderr is captured and searched after the loop.
  testing::internal::CaptureStderr();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A faulted queue stays stopped, and clearing the fault text does not revive it, so each case
    // needs a fresh map. The map also zeroes the registers, leaving the dispatch case without a
    // program.
    gfxqUnmapComputeQueue(static_cast<uint32_t>(id_));
    id_ = gfxqMapComputeQueue(2, 3, ring_, kRingDwords, readPointer_);
    ASSERT_GE(id_, 0);
    gpuSimClearFault();
    // The new queue reads from dword 0, so writing has to start there too.
    pos_ = 0;
    for (uint32_t d : c.dwords) put({d});
    // In the third case the NOP has 5 dwords and the doorbell is 3, so its length reaches past it.
    ASSERT_EQ(gfxqDingDoorbell(static_cast<uint32_t>(id_), pos_ - c.doorbellShort), 0);
    EXPECT_NE(gpuSimFault(), nullptr);
    EXPECT_EQ(*readPointer_, 0u);
  }
  EXPECT_NE(testing::internal::GetCapturedStderr().find("gpu queue"), std::string::npos);
}

TEST(GpuDriver, MapRefusesBadQueuesAndMemory) {
  uint32_t* gpu = static_cast<uint32_t*>(gpuMemoryMap(8192));
  // 8192 bytes, enough for a ring of 4096 bytes after moving its start up to a 256-byte boundary.
  std::vector<uint32_t> heap(2048);
  uint32_t* rp = gpu + 1024;
  EXPECT_EQ(gfxqMapComputeQueue(7, 0, gpu, 1024, rp), kGfxqErrorInvalidArgument);
  EXPECT_EQ(gfxqMapComputeQueue(0, 8, gpu, 1024, rp), kGfxqErrorInvalidArgument);
  // 1000 is not a power of two, which the ring's masking requires.
  EXPECT_EQ(gfxqMapComputeQueue(0, 0, gpu, 1000, rp), kGfxqErrorInvalidArgument);
  EXPECT_EQ(gfxqMapComputeQueue(0, 0, gpu, 1024, nullptr), kGfxqErrorInvalidArgument);
  // The pointer is moved up to a multiple of 256 so that the refusal comes from the kind of memory
  // and not from alignment. With a remainder of 16 it moves by 240 bytes, 60 dwords.
  EXPECT_EQ(
      gfxqMapComputeQueue(
          0, 0, heap.data() + (256 - reinterpret_cast<uint64_t>(heap.data()) % 256) / 4, 1024, rp),
      kGfxqErrorNotGpuMemory);
  const int32_t id = gfxqMapComputeQueue(6, 7, gpu, 1024, rp);
  ASSERT_EQ(id, 6 * 8 + 7);
  EXPECT_EQ(gfxqMapComputeQueue(6, 7, gpu, 1024, rp), kGfxqErrorQueueInUse);
  // Valid offsets end at 1023; the end of the ring is written as 0.
  EXPECT_EQ(gfxqDingDoorbell(static_cast<uint32_t>(id), 1024), kGfxqErrorInvalidArgument);
  EXPECT_EQ(gfxqUnmapComputeQueue(static_cast<uint32_t>(id)), 0);
  EXPECT_EQ(gfxqUnmapComputeQueue(static_cast<uint32_t>(id)), kGfxqErrorInvalidQueue);
  EXPECT_EQ(gfxqDingDoorbell(static_cast<uint32_t>(id), 0), kGfxqErrorInvalidQueue);
  gpuMemoryUnmap(gpu);
}

// Adds one to the counter and returns at once. The context must be a real counter whenever a
// dispatch reaches it.
void blockOnFlag(void* context, const GpuDispatchInfo&) {
  auto* flag = static_cast<std::atomic<int>*>(context);
  flag->fetch_add(1);
}

TEST(GpuDriver, ReportsFailedAllocationsAndThreadStartsAsItsError) {
  uint32_t* gpu = static_cast<uint32_t*>(gpuMemoryMap(8192));
  OsEventQueue events = 0;
  ASSERT_EQ(osEventQueueCreate(&events, "events"), 0);
  kernelStandInFailCall(KernelCall::Allocation, 0);
  EXPECT_EQ(gfxqAddComputeEndOfPipeEvent(events, 2, nullptr), kGfxqErrorOutOfResources);
  kernelStandInClearFailures();
  // The failed call must not have left an entry behind, so there is nothing to delete.
  EXPECT_EQ(gfxqDeleteComputeEndOfPipeEvent(events, 2), kGfxqErrorInvalidArgument);
  EXPECT_EQ(gfxqAddComputeEndOfPipeEvent(events, 2, nullptr), 0);
  EXPECT_EQ(gfxqDeleteComputeEndOfPipeEvent(events, 2), 0);
  osEventQueueDelete(events);

  // The asynchronous queue's thread: a failed start leaves the slot free.
  gpuSimSetMode(GpuExecutionMode::kAsynchronous);
  kernelStandInFailCall(KernelCall::ThreadCreate, 0);
  EXPECT_EQ(gfxqMapComputeQueue(3, 2, gpu, 1024, gpu + 1024), kGfxqErrorOutOfResources);
  kernelStandInClearFailures();
  // Maps the slot that just failed; a leftover of the failed attempt would give
  // kGfxqErrorQueueInUse.
  const int32_t id = gfxqMapComputeQueue(3, 2, gpu, 1024, gpu + 1024);
  EXPECT_EQ(id, 3 * 8 + 2);
  // Joins the queue's thread, which has to happen before the mode changes back and the memory goes
  // away.
  EXPECT_EQ(gfxqUnmapComputeQueue(static_cast<uint32_t>(id)), 0);
  gpuSimSetMode(GpuExecutionMode::kInline);
  gpuMemoryUnmap(gpu);

  // A full table of host shaders refuses the next one.
  uint32_t registered = 0;
  // Each address is new, so each call takes another entry until the table is full. The null
  // context does no harm, as nothing is dispatched to these addresses.
  while (gpuSimRegisterShader(kHostShaderCode + 256 * (registered + 1), blockOnFlag, nullptr)) {
    // Also advances the counter, and ends the test if the table never fills.
    ASSERT_LT(++registered, 10000u);
  }
  EXPECT_GT(registered, 0u);
  // Runs over the same addresses, 1 to registered. The refused one was not stored and needs no
  // removal, and later tests find the table free again.
  for (uint32_t i = 1; i <= registered; ++i) {
    EXPECT_TRUE(gpuSimRegisterShader(kHostShaderCode + 256 * i, nullptr, nullptr));
  }
}

TEST(GpuDriver, AsynchronousModeAndTheHoldLatch) {
  gpuSimSetMode(GpuExecutionMode::kAsynchronous);
  uint32_t* gpu = static_cast<uint32_t*>(gpuMemoryMap(8192));
  const int32_t id = gfxqMapComputeQueue(1, 1, gpu, 1024, gpu + 1024);
  ASSERT_GE(id, 0);
  std::atomic<int> runs{0};
  gpuSimRegisterShader(kHostShaderCode, blockOnFlag, &runs);
  uint32_t pos = 0;
  // The program is set once and serves all the dispatches that follow.
  gpu[pos++] = header(kOpSetShReg, 3);
  gpu[pos++] = kRegProgramLow;
  gpu[pos++] = static_cast<uint32_t>(kHostShaderCode >> 8);
  gpu[pos++] = 0;
  // Closed before the first doorbell, so the queue's thread cannot start early and the count of 0
  // below does not depend on timing.
  gpuSimHold();
  for (int i = 0; i < 50; ++i) {
    ASSERT_EQ(gfxqWriteDispatchDirect(gpu + pos, kDispatchDirectDwords, 1, 1, 1, 0), 0);
    // pos is not wrapped here, so all packets have to fit into the 1024 dwords.
    pos += kDispatchDirectDwords;
    // Each doorbell replaces the previous end, so after the release the thread can run the whole
    // ring in one batch.
    ASSERT_EQ(gfxqDingDoorbell(static_cast<uint32_t>(id), pos), 0);
  }
  EXPECT_EQ(runs.load(), 0);
  gpuSimRelease();
  // The packets run on another thread, so the counter and the read pointer are final only after
  // this wait.
  gpuSimWaitIdle();
  EXPECT_EQ(runs.load(), 50);
  EXPECT_EQ(gpu[1024], pos);
  // Ends the thread while runs, which the shader writes to, still exists, and before the mode is
  // switched back.
  EXPECT_EQ(gfxqUnmapComputeQueue(static_cast<uint32_t>(id)), 0);
  gpuSimRegisterShader(kHostShaderCode, nullptr, nullptr);
  gpuSimSetMode(GpuExecutionMode::kInline);
  gpuMemoryUnmap(gpu);
}

}  // namespace
}  // namespace platform
