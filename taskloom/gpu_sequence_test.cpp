// GPU sequences end to end: a manager created with GPU sequences in GPU
// memory, dispatches executed by the command processor, completions
// delivered by the event thread.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#include "platform/crt_random.h"
#include "platform/gpu_command_processor.h"
#include "platform/gpu_driver.h"
#include "platform/gpu_memory.h"
#include "platform/kernel_services.h"
#include "taskloom/compute_event_monitor.h"
#include "taskloom/job_sequence.h"
#include "taskloom/manager_core.h"
#include "taskloom/taskloom.h"
#include "testing/deadline.h"
#include "testing/stand_in_failures.h"

namespace taskloom {
namespace {

using std::chrono::milliseconds;

constexpr uint64_t kShaderCode = 0x6600;  // a host shader, looked up by address

// Counts the workgroups of every dispatch by its user data (an id).
struct DispatchLog {
  // Ids are reduced modulo this size, so ids used together must stay below 4096 to keep their
  // counters apart; the stress test's largest is below 2600.
  static constexpr uint32_t kIds = 4096;
  std::atomic<uint32_t> groups[kIds] = {};
  std::atomic<uint32_t> lastGroups[3] = {};
  std::atomic<uint32_t> order[kIds] = {};
  std::atomic<uint32_t> sequence{0};
};

// Called once per workgroup, so a 3 x 1 x 1 dispatch adds 3 to its id's counter. The context is
// the log registered with the shader.
void logDispatch(void* context, const platform::GpuDispatchInfo& info) {
  DispatchLog* log = static_cast<DispatchLog*>(context);
  const uint32_t id = info.userData[0] % DispatchLog::kIds;
  // The first workgroup of an id stamps its place in the run order. Stamps start at 1, which
  // leaves 0 to mean that the id has not run.
  if (log->groups[id].fetch_add(1) == 0) log->order[id] = log->sequence.fetch_add(1) + 1;
  for (int i = 0; i < 3; ++i) log->lastGroups[i] = info.groups[i];
}

// The first word holds the code address shifted right by 8, so 0x6600 is stored as 0x66 and a
// shader address has to be a multiple of 256.
const uint32_t kShader[7] = {static_cast<uint32_t>(kShaderCode >> 8), 0, 0, 0, 1, 1, 1};

// A manager in GPU memory of exactly the queried size.
class GpuManager {
 public:
  // Prepares the simulator and the block but creates no manager, so a test can call create()
  // itself, see it fail and try again on the same block.
  GpuManager(uint32_t threads, uint32_t cpu, uint32_t gpu, uint64_t mask,
             platform::GpuExecutionMode mode, uint32_t commands = 256)
      : threads_(threads), cpu_(cpu), gpu_(gpu), mask_(mask) {
    platform::gpuSimSetMode(mode);
    // A fault left by an earlier test would otherwise be reported by this object's destructor.
    platform::gpuSimClearFault();
    platform::gpuSimRegisterShader(kShaderCode, logDispatch, &log);
    ManagerParams p{1, threads, cpu, 0, commands, 64, 32, gpu, mask};
    size_ = Taskloom::getRequiredMemorySize(&p);
    block_ = platform::gpuMemoryMap(size_);
  }
  // The order matters. destroy() lets the GPU finish its work, so a GPU still held, for instance
  // after a failed assertion, is released first. The shader is unregistered while the log it
  // writes to still exists, and the block is unmapped after the manager inside it is gone. The
  // fault check comes last so that it covers the teardown too.
  ~GpuManager() {
    platform::gpuSimRelease();
    handle.destroy();
    platform::gpuSimRegisterShader(kShaderCode, nullptr, nullptr);
    platform::gpuMemoryUnmap(block_);
    platform::gpuSimSetMode(platform::GpuExecutionMode::kInline);
    EXPECT_EQ(platform::gpuSimFault(), nullptr);
  }
  uint32_t create() {
    return handle.createWithGpu(block_, size_, threads_, cpu_, gpu_, mask_, nullptr);
  }
  JobSequence* gpuSequence(uint32_t commands = 1023) {
    JobSequenceBase* s = nullptr;
    if (handle.getDispatcher(0)->createGpuSequence(&s, 32767, commands, 255, 63, 0) != 0) {
      return nullptr;
    }
    return static_cast<JobSequence*>(s);
  }
  JobSequence* cpuSequence() {
    JobSequenceBase* s = nullptr;
    if (handle.getDispatcher(0)->createSequence(&s, 32767, 1023, 255, 63, 0) != 0) return nullptr;
    return static_cast<JobSequence*>(s);
  }
  // Looks the queue up by the id in the sequence's record, so the sequence must still exist; after
  // a destroy, use an id saved beforehand.
  platform::GpuQueueStats stats(JobSequence* s) {
    return platform::gpuSimQueueStats(s->computeQueue().queueId());
  }

  DispatchLog log;
  Taskloom handle;

 private:
  uint32_t threads_, cpu_, gpu_;
  uint64_t mask_;
  uint64_t size_ = 0;
  void* block_ = nullptr;
};

// The set-up the GPU sequence tests share: a watchdog, a created manager and
// its first GPU sequence. start() fails the test when either cannot be made.
class GpuSequence : public ::testing::Test {
 protected:
  struct Config {
    uint32_t threads = 2;
    uint32_t cpu = 0;
    uint32_t gpu = 1;
    // Each set bit offers one compute queue, bit 8 * pipe + queue. There must be at least as many
    // bits as GPU sequences, or creation is refused.
    uint64_t mask = 0x1;
    platform::GpuExecutionMode mode = platform::GpuExecutionMode::kInline;
    uint32_t commands = 256;
    milliseconds limit = milliseconds(20000);
  };

  // A failed ASSERT leaves just this function, not the test, which is why callers wrap the call in
  // ASSERT_NO_FATAL_FAILURE.
  void start(const Config& c) {
    deadline_.emplace(c.limit);
    m.emplace(c.threads, c.cpu, c.gpu, c.mask, c.mode, c.commands);
    ASSERT_EQ(m->create(), 0u);
    s = m->gpuSequence();
    ASSERT_NE(s, nullptr);
  }

  std::optional<testing_support::Deadline> deadline_;  // first: it guards the teardown too
  std::optional<GpuManager> m;
  JobSequence* s = nullptr;
};

// Exact byte counts, so a change to a structure's size, a ring's size or the padding between parts
// shows up here and must be matched on purpose.
TEST(GpuSizeFormula, CountsRingsLabelsAndTheCopyShader) {
  const ManagerParams one{1, 1, 1, 0, 1, 0, 0, 1, 0x1};
  EXPECT_EQ(Taskloom::getRequiredMemorySize(&one), 1054752u);
  const ManagerParams two{1, 2, 0, 0, 10, 2, 2, 2, 0x0101};
  EXPECT_EQ(Taskloom::getRequiredMemorySize(&two), 2104264u);
}

TEST(CreateWithGpu, RefusesBadConfigurationsAndMemory) {
  const ManagerParams p{1, 2, 1, 0, 16, 4, 4, 1, 0x1};
  const uint64_t size = Taskloom::getRequiredMemorySize(&p);
  void* gpu = platform::gpuMemoryMap(size);
  void* typed = platform::gpuMemoryMap(size, 3);
  // aligned_alloc wants a size that is a multiple of the alignment, hence the rounding up to 256.
  void* heap = std::aligned_alloc(256, (size + 255) & ~uint64_t{255});
  struct Row {
    const char* name;
    void* block;
    uint64_t size;
    uint32_t threads, cpu, gpu;
    uint64_t mask;
    uint32_t expected;
  };
  // Each row spoils one thing. In the first, 33 + 0xFFFFFFFF wraps to 32 in 32 bits, so a check of
  // the sum alone would accept it. The two rows after it offer enough queue bits (56 for 33
  // sequences, 3 for 3), which leaves the counts as the reason for refusal. Bit 56 is the first
  // beyond seven pipes of eight queues.
  const Row rows[] = {
      {"wrapping counts", gpu, size, 2, 33, 0xFFFFFFFFu, 0x1, TASKLOOM_ERROR_INVALID_CONFIG},
      {"gpu above 32", gpu, size, 2, 0, 33, ~uint64_t{0} >> 8, TASKLOOM_ERROR_INVALID_CONFIG},
      {"sum above 32", gpu, size, 2, 30, 3, 0x7, TASKLOOM_ERROR_INVALID_CONFIG},
      {"no sequences", gpu, size, 2, 0, 0, 0x1, TASKLOOM_ERROR_INVALID_CONFIG},
      {"mask bit 56", gpu, size, 2, 1, 1, uint64_t{1} << 56, TASKLOOM_ERROR_INVALID_CONFIG},
      {"too few queues", gpu, size, 2, 1, 2, 0x1, TASKLOOM_ERROR_INVALID_CONFIG},
      {"seven threads", gpu, size, 7, 1, 1, 0x1, TASKLOOM_ERROR_INVALID_CONFIG},
      {"heap memory", heap, size, 2, 1, 1, 0x1, TASKLOOM_ERROR_MEMORY_PROTECTION},
      {"typed memory", typed, size, 2, 1, 1, 0x1, TASKLOOM_ERROR_MEMORY_TYPE},
      {"too small", gpu, 700, 2, 1, 1, 0x1, TASKLOOM_ERROR_MEMORY_TOO_SMALL},
      {"no room for the ring", gpu, 64 * 1024, 2, 1, 1, 0x1, TASKLOOM_ERROR_MEMORY_TOO_SMALL},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Taskloom handle;
    EXPECT_EQ(handle.createWithGpu(r.block, r.size, r.threads, r.cpu, r.gpu, r.mask, nullptr),
              r.expected);
    EXPECT_EQ(handle.attachedCore(), nullptr);
  }
  ThreadConfig badAffinity;
  badAffinity.flags = 1;
  badAffinity.gpuThreadAffinity = 0;
  Taskloom handle;
  EXPECT_EQ(handle.createWithGpu(gpu, size, 2, 1, 1, 0x1, &badAffinity),
            TASKLOOM_ERROR_INVALID_CONFIG);
  // CPU-only managers in heap memory do not care about the region.
  EXPECT_EQ(handle.createWithGpu(heap, size, 2, 1, 0, 0, nullptr), 0u);
  // The manager lives in the heap block, so it has to be destroyed before the block is freed.
  EXPECT_EQ(handle.destroy(), 0u);
  std::free(heap);
  platform::gpuMemoryUnmap(gpu);
  platform::gpuMemoryUnmap(typed);
}

TEST_F(GpuSequence, MappedQueueHoldsThePlaceholdersAndDispatchRingsBehindThem) {
  ASSERT_NO_FATAL_FAILURE(start({.cpu = 1, .gpu = 2, .mask = 0x0401}));
  EXPECT_EQ(m->stats(s).doorbells, 0u);
  EXPECT_EQ(s->computeQueue().queueId(), 0u);  // bit 0: pipe 0, queue 0
  // The queue starts with 14 words already written but not announced. The dispatch adds 38, and
  // its single doorbell at 52 covers both.
  EXPECT_EQ(s->computeQueue().writer()->position() - s->computeQueue().ringBase(), 14);
  ASSERT_EQ(s->addDispatch(kShader, 5, 2, 1, 1, 0), 0u);
  EXPECT_EQ(m->stats(s).doorbells, 1u);
  EXPECT_EQ(m->stats(s).lastDoorbell, 14u + 38);
  // No wait is needed before this check: in inline mode the dispatch has run by the time
  // addDispatch returns.
  EXPECT_EQ(m->log.groups[5].load(), 2u);
  EXPECT_EQ(s->wait(), 0u);
  JobSequence* second = m->gpuSequence();
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->computeQueue().queueId(), 8u * 1 + 2);  // bit 10: pipe 1, queue 2
  // Recording dispatches needs a GPU sequence.
  JobSequence* cpu = m->cpuSequence();
  ASSERT_NE(cpu, nullptr);
  EXPECT_EQ(cpu->addDispatch(kShader, 1, 1, 1, 1, 0), TASKLOOM_ERROR_INVALID_SEQUENCE);
  EXPECT_EQ(s->addDispatch(kShader, 1, 1, 1, -1, 0), TASKLOOM_ERROR_INVALID_ARGUMENT);
  // Neither address is null, yet both are refused with the null pointer code.
  EXPECT_EQ(s->addDispatchIndirect(kShader, 1, 0x1010, 0), TASKLOOM_ERROR_NULL_POINTER);
  EXPECT_EQ(s->addDispatchIndirect(kShader, 1, uint64_t{1} << 44, 0), TASKLOOM_ERROR_NULL_POINTER);
}

TEST_F(GpuSequence, BarrierBetweenDispatchesIsResolvedOnTheGpu) {
  ASSERT_NO_FATAL_FAILURE(start({}));
  // Inline execution would finish the first dispatch before the barrier is recorded. Holding the
  // GPU keeps it pending, so the barrier has something to wait for.
  platform::gpuSimHold();
  ASSERT_EQ(s->addDispatch(kShader, 1, 1, 1, 1, 0), 0u);
  const uint32_t firstBell = m->stats(s).lastDoorbell;
  ASSERT_EQ(s->addBarrier(), 0u);
  ASSERT_EQ(s->addDispatch(kShader, 2, 1, 1, 1, 0), 0u);
  // Written before the first dispatch has run, behind the GPU barrier.
  EXPECT_EQ(m->stats(s).doorbells, 2u);
  EXPECT_GT(m->stats(s).lastDoorbell, firstBell + 23);
  EXPECT_EQ(m->log.groups[1].load() + m->log.groups[2].load(), 0u);
  platform::gpuSimRelease();
  EXPECT_EQ(s->wait(), 0u);
  EXPECT_EQ(m->log.groups[1].load(), 1u);
  EXPECT_EQ(m->log.groups[2].load(), 1u);
  // Both stamps are nonzero here, since the counts above show that each dispatch ran.
  EXPECT_LT(m->log.order[1].load(), m->log.order[2].load());
  EXPECT_EQ(s->error(), 0u);
}

std::atomic<uint32_t> g_jobSawDispatch{0};
std::atomic<uint32_t> g_jobRuns{0};
// A job function receives just a number and a piece index, so the log reaches it through this
// global. A test sets it before adding the job, and it is stale once that test's manager is gone.
DispatchLog* g_jobLog = nullptr;
// The job's argument is the id of the dispatch it should follow. It records how many of that
// dispatch's workgroups had finished when the job ran, so a job started too early leaves a number
// below the full count.
void checkDispatchRan(uint64_t id, uint32_t) {
  g_jobSawDispatch = g_jobLog->groups[id].load();
  g_jobRuns.fetch_add(1);
}

// The job comes directly after the barrier, with no dispatch in between, so it is the CPU side
// that has to hold the job back until the first dispatch completes.
TEST_F(GpuSequence, JobAfterABarrierWaitsForTheDispatchLabel) {
  ASSERT_NO_FATAL_FAILURE(start({}));
  g_jobLog = &m->log;
  g_jobRuns = 0;
  g_jobSawDispatch = 0;
  platform::gpuSimHold();
  ASSERT_EQ(s->addDispatch(kShader, 7, 3, 1, 1, 0), 0u);
  ASSERT_EQ(s->addBarrier(), 0u);
  ASSERT_EQ(s->addJob(checkDispatchRan, 7, 1, 0), 0u);
  // Recorded behind a job that cannot start yet; the call still has to return, as the GPU is
  // released further down by this same thread.
  ASSERT_EQ(s->addDispatch(kShader, 8, 1, 1, 1, 0), 0u);
  EXPECT_EQ(g_jobRuns.load(), 0u);
  platform::gpuSimRelease();
  EXPECT_EQ(s->wait(), 0u);
  EXPECT_EQ(g_jobRuns.load(), 1u);
  EXPECT_EQ(g_jobSawDispatch.load(), 3u);  // all three workgroups had run
  EXPECT_EQ(m->log.groups[8].load(), 1u);
}

// Unlike the test before, a second dispatch follows the barrier, so the barrier is already in the
// GPU's ring when the job is added. The job must wait for the GPU to pass that barrier, but need
// not wait for dispatch 21.
TEST_F(GpuSequence, JobBehindAGpuBarrierStartsWhileLaterDispatchesMayRun) {
  ASSERT_NO_FATAL_FAILURE(start({}));
  g_jobLog = &m->log;
  g_jobRuns = 0;
  g_jobSawDispatch = 0;
  platform::gpuSimHold();
  ASSERT_EQ(s->addDispatch(kShader, 20, 2, 1, 1, 0), 0u);
  ASSERT_EQ(s->addBarrier(), 0u);
  ASSERT_EQ(s->addDispatch(kShader, 21, 1, 1, 1, 0), 0u);
  // The GPU has not passed the barrier: the job waits for its interrupt.
  ASSERT_EQ(s->addJob(checkDispatchRan, 20, 1, 0), 0u);
  EXPECT_EQ(g_jobRuns.load(), 0u);
  EXPECT_EQ(s->inFlight() >> 63, 1u);  // blocked as a job behind the GPU
  platform::gpuSimRelease();
  EXPECT_EQ(s->wait(), 0u);
  EXPECT_EQ(g_jobRuns.load(), 1u);
  EXPECT_EQ(g_jobSawDispatch.load(), 2u);
  EXPECT_EQ(m->log.groups[21].load(), 1u);
  EXPECT_EQ(s->error(), 0u);
}

TEST_F(GpuSequence, IndirectDispatchRunsItsArgumentsAndWritesThemBack) {
  ASSERT_NO_FATAL_FAILURE(start({.threads = 1}));
  uint32_t* args = static_cast<uint32_t*>(platform::gpuMemoryMap(4096));
  args[0] = 7;
  args[1] = 3;
  args[2] = 1;
  ASSERT_EQ(s->addDispatchIndirect(kShader, 11, reinterpret_cast<uint64_t>(args), 0), 0u);
  // 7 * 3 * 1 = 21 workgroups, read from memory by the GPU and not passed in the call.
  EXPECT_EQ(m->log.groups[11].load(), 21u);
  EXPECT_EQ(m->log.lastGroups[0].load(), 7u);
  // The node of the dispatch received the dimensions.
  ManagerCore* core = m->handle.attachedCore();
  const CommandNode* found = nullptr;
  // The node is found by its type and by the argument address, which an indirect dispatch keeps in
  // the eight bytes starting at pieceCount. The copy through memcpy reads across the declared
  // fields without a misaligned or mistyped access.
  for (uint32_t i = 1; i < core->nodeCount; ++i) {
    const CommandNode& n = core->nodeBase[i];
    uint64_t address = 0;
    std::memcpy(&address, &n.pieceCount, 8);
    if (n.type == kCommandDispatchIndirect && address == reinterpret_cast<uint64_t>(args)) {
      found = &n;
    }
  }
  ASSERT_NE(found, nullptr);
  uint32_t dims[3];
  // The three counts lie in the twelve bytes from remaining onwards, put there by the copy shader
  // when the dispatch ran.
  std::memcpy(dims, &found->remaining, sizeof dims);
  EXPECT_EQ(dims[0], 7u);
  EXPECT_EQ(dims[1], 3u);
  EXPECT_EQ(dims[2], 1u);
  EXPECT_EQ(s->wait(), 0u);
  // The GPU reads the arguments from this memory, so it is unmapped after the wait.
  platform::gpuMemoryUnmap(args);
}

// Drives the monitor without a GPU: the test advances the label itself and wakes the event thread
// with a user event.
TEST(ComputeEventMonitor, OneLabelAdvanceIsOneCompletion) {
  testing_support::Deadline deadline(milliseconds(20000));
  alignas(64) static uint8_t storage[sizeof(JobSequence)];
  JobSequence* sequence = new (storage) JobSequence(0);
  // The nonzero start value shows that start() clears the labels.
  uint64_t labels[1] = {99};
  ComputeEventMonitor* monitor = new ComputeEventMonitor;
  ASSERT_EQ(monitor->start(sequence, 1, 0x0400, labels, 256, 0x7F), 0u);
  EXPECT_EQ(labels[0], 0u);
  // Stored before the event is triggered, so the thread that wakes finds the new value. Going from
  // 0 to 3 stands for three finished commands reported by one event.
  __atomic_store_n(&labels[0], uint64_t{3}, __ATOMIC_RELEASE);
  platform::osEventQueueAddUserEvent(monitor->eventQueue(), 1);
  platform::osEventQueueTriggerUserEvent(monitor->eventQueue(), 1, nullptr);
  // complete() counts the finished commands first and the in-flight word
  // second: wait for the second.
  while (sequence->inFlight() == 0) std::this_thread::yield();
  EXPECT_EQ(counterCommands(sequence->finishedCounters()), 3u);
  // Nothing was recorded, so the in-flight count starts at 0 and subtracting 3 wraps its low word
  // to 0xFFFFFFFD.
  EXPECT_EQ(uint32_t(sequence->inFlight()), uint32_t(-3));  // one subtraction of 3
  monitor->stop();
  EXPECT_EQ(monitor->state(), 0u);
  delete monitor;
}

// Every allocation and thread start of createWithGpu fails in turn: the
// kernel's or the driver's status, nothing left running or registered, and
// the same block works on the next try.
TEST(CreateWithGpu, EachFailedAllocationOrThreadStartIsReportedAndUndone) {
  testing_support::Deadline deadline(milliseconds(120000));
  // Mask 0x0102 has bits 1 and 8 set: queue 1 of the first pipe and queue 0 of the second. Two
  // different pipes mean two end-of-pipe registrations to fail.
  GpuManager m(2, 1, 2, 0x0102, platform::GpuExecutionMode::kAsynchronous);
  const uint64_t failed =
      testing_support::runWithEachStandInFailure([&](const testing_support::StandInRun& run) {
        SCOPED_TRACE(run.describe());
        const uint32_t status = m.create();
        if (run.failing) {
          EXPECT_TRUE(status == uint32_t(platform::kOsErrorNoMemory) ||
                      status == uint32_t(platform::kGfxqErrorOutOfResources))
              << std::hex << status;
          EXPECT_EQ(m.handle.attachedCore(), nullptr);
          EXPECT_TRUE(run.restored());
          // The injected failure is removed first, so the retry tests the state of the block and
          // not the injection.
          platform::kernelStandInClearFailures();
          ASSERT_EQ(m.create(), 0u);
        } else {
          ASSERT_EQ(status, 0u);
        }
        JobSequence* s = m.gpuSequence();
        ASSERT_NE(s, nullptr);
        ASSERT_EQ(s->addDispatch(kShader, 7, 3, 1, 1, 0), 0u);
        EXPECT_EQ(s->wait(), 0u);
        // The log outlives the single run, so the count is reset to 0 for the next one.
        EXPECT_EQ(m.log.groups[7].exchange(0), 3u);
        EXPECT_EQ(m.handle.getDispatcher(0)->destroyGpuSequence(s), 0u);
        EXPECT_EQ(m.handle.destroy(), 0u);
      });
  // Allocations: the event queue, two end-of-pipe registrations (pipes 1
  // and 2), the event thread, three sequence semaphores and the worker
  // semaphore, two workers; thread starts: the event thread, two queue
  // threads, two workers.
  EXPECT_EQ(failed, 15u);
}

TEST(CreateWithGpu, AFailedMapUndoesTheQueuesMappedBefore) {
  testing_support::Deadline deadline(milliseconds(20000));
  // Queue 0 of pipe 1 is taken by someone else.
  uint32_t* other = static_cast<uint32_t*>(platform::gpuMemoryMap(8192));
  // The 8192 bytes serve two purposes: 1024 words of ring fill the first half, and the read
  // pointer is the first word of the second.
  const int32_t taken = platform::gfxqMapComputeQueue(1, 0, other, 1024, other + 1024);
  ASSERT_GE(taken, 0);
  {
    // Mask 0x0101 names queue 0 of pipes 0 and 1. The first maps, the second collides with the one
    // taken above, and the driver's status has to come through unchanged. The scope ends this
    // manager before the next one registers the same shader address.
    GpuManager m(1, 0, 2, 0x0101, platform::GpuExecutionMode::kInline);
    EXPECT_EQ(m.create(), uint32_t(platform::kGfxqErrorQueueInUse));
    EXPECT_EQ(m.handle.attachedCore(), nullptr);
    EXPECT_FALSE(platform::gpuSimQueueStats(0).mapped);  // the first one is free again
  }
  platform::gfxqUnmapComputeQueue(uint32_t(taken));
  // Everything is free again: the same manager now starts.
  GpuManager again(1, 0, 2, 0x0101, platform::GpuExecutionMode::kInline);
  EXPECT_EQ(again.create(), 0u);
  platform::gpuMemoryUnmap(other);
}

void slowShader(void* context, const platform::GpuDispatchInfo&) {
  // The delay comes before the count, so a destroy() that did not wait would be seen with fewer
  // than 20 runs.
  for (int i = 0; i < 20000; ++i) __builtin_ia32_pause();
  static_cast<std::atomic<uint32_t>*>(context)->fetch_add(1);
}

TEST_F(GpuSequence, DestroyLetsTheGpuFinishAndStopsItBeforeReturning) {
  ASSERT_NO_FATAL_FAILURE(start({.mode = platform::GpuExecutionMode::kAsynchronous}));
  std::atomic<uint32_t> runs{0};
  constexpr uint64_t kSlowCode = 0x7700;
  const uint32_t slow[7] = {uint32_t(kSlowCode >> 8), 0, 0, 0, 1, 1, 1};
  platform::gpuSimRegisterShader(kSlowCode, slowShader, &runs);
  for (int i = 0; i < 20; ++i) ASSERT_EQ(s->addDispatch(slow, 0, 1, 1, 1, 0), 0u);
  ASSERT_EQ(s->addBarrier(), 0u);  // a label release covers the twenty
  // Read now because the sequence is gone with its manager after destroy().
  const uint32_t queueId = s->computeQueue().queueId();
  // There is no wait() before this call: draining the twenty dispatches is left to destroy()
  // itself.
  EXPECT_EQ(m->handle.destroy(), 0u);
  EXPECT_EQ(runs.load(), 20u);  // drained before the queue went away
  EXPECT_FALSE(platform::gpuSimQueueStats(queueId).mapped);
  // The counter is a local of this test, so the shader that points to it is unregistered before it
  // goes out of scope.
  platform::gpuSimRegisterShader(kSlowCode, nullptr, nullptr);
}

TEST(ComputeEventMonitor, RegistersExactlyThePipesOfTheMask) {
  testing_support::Deadline deadline(milliseconds(20000));
  alignas(64) static uint8_t storage[sizeof(JobSequence)];
  JobSequence* sequence = new (storage) JobSequence(0);
  uint64_t labels[1] = {0};
  ComputeEventMonitor monitor;
  // 0x00050000 sets bits 16 and 18, queues 0 and 2 of pipe 2, so two queues share one
  // registration.
  ASSERT_EQ(monitor.start(sequence, 1, 0x00050000, labels, 256, 0x7F), 0u);
  for (uint32_t pipe = 0; pipe < 7; ++pipe) {
    SCOPED_TRACE(pipe);
    // Deleting serves as the probe: it succeeds where a registration exists, which should be pipe
    // 2 alone.
    const int32_t deleted = platform::gfxqDeleteComputeEndOfPipeEvent(monitor.eventQueue(), pipe);
    EXPECT_EQ(deleted == 0, pipe == 2);
  }
  monitor.stop();
}

// The job's argument is the address of one row of four counters, and the piece index picks the
// counter.
void countPieces(uint64_t counters, uint32_t piece) {
  reinterpret_cast<std::atomic<uint32_t>*>(counters)[piece].fetch_add(1);
}

// Three threads each record 600 mixed commands into a sequence of their own, two GPU and one CPU.
// Afterwards each recorded dispatch and job piece must have been counted exactly as often as
// planned.
TEST_F(GpuSequence, MixedStressRunsEveryDispatchAndPieceOnce) {
  ASSERT_NO_FATAL_FAILURE(start({.threads = 3,
                                 .cpu = 1,
                                 .gpu = 2,
                                 .mask = 0x0101,
                                 .mode = platform::GpuExecutionMode::kAsynchronous,
                                 .commands = 3000,
                                 .limit = milliseconds(60000)}));
  constexpr uint32_t kPerSequence = 600;
  static std::atomic<uint32_t> pieces[3][kPerSequence][4];
  // Static counters keep their values when the test is repeated in one process, so they are
  // cleared here.
  std::memset(static_cast<void*>(pieces), 0, sizeof pieces);
  uint32_t* args = static_cast<uint32_t*>(platform::gpuMemoryMap(4096));
  args[0] = 2;
  args[1] = 1;
  args[2] = 1;
  std::vector<uint32_t> jobPieces[3];
  std::vector<uint32_t> dispatchIds[3];
  platform::crtSrand(7);
  JobSequence* seqs[3] = {s, m->gpuSequence(), m->cpuSequence()};
  for (JobSequence* sequence : seqs) ASSERT_NE(sequence, nullptr);
  // Decide the commands up front: crtRand is one shared sequence.
  std::vector<uint32_t> kinds[3];
  for (uint32_t q = 0; q < 3; ++q) {
    for (uint32_t i = 0; i < kPerSequence; ++i) kinds[q].push_back(platform::crtRand() % 10);
  }
  // Each thread uses its own q and touches just that sequence and those vectors, so the shared
  // arrays need no lock.
  auto record = [&](uint32_t q) {
    JobSequence* sequence = seqs[q];
    for (uint32_t i = 0; i < kPerSequence; ++i) {
      // The CPU sequence refuses dispatches, so its kinds are folded into 5 to 9: a 3 becomes 8, a
      // job, and a 4 becomes 9, a wait.
      const uint32_t kind = q == 2 ? kinds[q][i] % 5 + 5 : kinds[q][i];
      const uint32_t id = q * 1000 + i;
      if (kind < 3) {
        ASSERT_EQ(sequence->addDispatch(kShader, id, 1, 1, 1,
                                        (i % 5) ? 0 : uint64_t(reinterpret_cast<uintptr_t>("stress"))),
                  0u);
        dispatchIds[q].push_back(id);
      } else if (kind == 3) {
        ASSERT_EQ(sequence->addDispatchIndirect(kShader, id, reinterpret_cast<uint64_t>(args), 0), 0u);
        dispatchIds[q].push_back(id);
      } else if (kind < 6) {
        ASSERT_EQ(sequence->addBarrier(), 0u);
      } else if (kind < 9) {
        // One to four pieces, matching the four counters in a row.
        const uint32_t count = 1 + i % 4;
        ASSERT_EQ(sequence->addJob(countPieces, reinterpret_cast<uint64_t>(pieces[q][i]), count, 0), 0u);
        jobPieces[q].push_back(i);
      } else {
        ASSERT_EQ(sequence->wait(), 0u);
      }
    }
    // The counters are checked after the threads join, so the commands since the last random wait
    // must be finished as well.
    ASSERT_EQ(sequence->wait(), 0u);
  };
  std::thread a(record, 0), b(record, 1), c(record, 2);
  a.join();
  b.join();
  c.join();
  for (uint32_t q = 0; q < 3; ++q) {
    for (uint32_t id : dispatchIds[q]) {
      // An indirect dispatch, kind 3, runs the shared arguments 2 x 1 x 1 and counts 2; a direct
      // one counts 1. The sequence and command index come back out of the id: 1007 is command 7 of
      // sequence 1.
      const uint32_t expected = (id % 1000 < kPerSequence && kinds[q][id % 1000] == 3) ? 2 : 1;
      ASSERT_EQ(m->log.groups[id % DispatchLog::kIds].load(), expected) << id;
    }
    for (uint32_t i : jobPieces[q]) {
      for (uint32_t p = 0; p < 1 + i % 4; ++p)
        ASSERT_EQ(pieces[q][i][p].load(), 1u) << q << " " << i;
    }
    EXPECT_EQ(seqs[q]->error(), 0u);
  }
  platform::gpuMemoryUnmap(args);
}

}  // namespace
}  // namespace taskloom
