/*
 * Runs the pieces of queued jobs on worker threads and puts idle workers to sleep. scheduleBatch
 * pushes nodes and wakes sleepers; workerLoop pops pieces through runOnePiece and reports finished
 * ones in batches. Both sides meet in workerWord, whose upper half counts the permits to sleep and
 * whose lower half has one bit per worker holding one. Taking a permit and setting the bit is a
 * single atomic step, and the worker looks at the queues again afterwards, so a batch pushed in
 * between is not missed.
 */
#include "taskloom/workers.h"

#include <immintrin.h>

#include <algorithm>
#include <cstdio>

#include "platform/cpu_profiler.h"
#include "platform/kernel_services.h"

namespace taskloom {

namespace {

constexpr uint32_t kCoreBits = 0x7F;
constexpr uint32_t kModeBits = 0x30000;
constexpr uint32_t kModePinned = 0x10000;
constexpr uint32_t kModeShared = 0x20000;
// A mask with this core needs one core more than there are threads: 0x43 has three cores and is
// accepted for two threads but refused for three.
constexpr uint32_t kLastCoreBit = 0x40;
constexpr uint32_t kMaxSpinMicroseconds = 50;
// One permit, in the upper half, so adding or subtracting it leaves the sleeper bits alone.
constexpr uint64_t kPermit = uint64_t{1} << 32;

// Signed, because permits can fall below zero: an upper half of 0xFFFFFFFE reads as -2.
int32_t permitsOf(uint64_t word) { return static_cast<int32_t>(word >> 32); }

uint32_t validateConfig(uint32_t threads, const ThreadConfig& c) {
  const uint32_t cores = static_cast<uint32_t>(__builtin_popcount(c.coreMask & kCoreBits));
  const uint32_t mode = c.coreMask & kModeBits;
  if (c.reserved != 0 || c.priority < 256 || c.priority > 767 || c.stackSize < 16384 ||
      (c.coreMask & ~(kCoreBits | kModeBits)) || cores < threads ||
      (mode != kModePinned && mode != kModeShared) || c.spinMicroseconds > kMaxSpinMicroseconds ||
      ((c.coreMask & kLastCoreBit) && cores < threads + 1)) {
    return TASKLOOM_ERROR_INVALID_CONFIG;
  }
  return 0;
}

void joinWorkers(ManagerCore* core, uint32_t started) {
  // The state changes first, so that a woken worker sees it and leaves its loop. started can be
  // below threadCount when a thread failed to start.
  core->state.store(kManagerStopping);
  // No worker may take a permit again; then wake every sleeper.
  core->workerWord.fetch_sub(uint64_t(uint32_t(core->threadCount)) * kPermit);
  core->workerSemaphore.signalMany(core->threadCount);
  for (uint32_t i = 0; i < started; ++i) core->workers[i].join();
  // Destroyed after the joins, since a worker may still be using the semaphore until then.
  core->workerSemaphore.destroy();
}

}  // namespace

uint32_t startWorkers(ManagerCore* core, uint32_t threads, const ThreadConfig* config) {
  const ThreadConfig defaults;
  const ThreadConfig& c = config ? *config : defaults;
  if (threads < 1 || threads > kMaxThreads) return TASKLOOM_ERROR_INVALID_CONFIG;
  if (uint32_t status = validateConfig(threads, c)) return status;

  if (int32_t status = core->workerSemaphore.create(0, int32_t(threads),
                                                    "TaskloomWorkerThreadSema")) {
    return static_cast<uint32_t>(status);
  }
  core->threadCount = int32_t(threads);
  // Grants each worker a permit: three threads give 3 permits and no sleeper bits. This has to be
  // stored before the first thread starts, because workers read it at once.
  core->workerWord.store(uint64_t{threads} << 32);
  core->spinMicroseconds = c.spinMicroseconds;

  uint32_t coresLeft = c.coreMask & kCoreBits;
  for (uint32_t i = 0; i < threads; ++i) {
    char generated[32];
    const char* name = c.name;
    if (!name) {
      std::snprintf(generated, sizeof generated, "TaskloomWorker%u", i);
      name = generated;
    }
    uint32_t affinity = c.coreMask & kCoreBits;
    if ((c.coreMask & kModeBits) == kModePinned) {
      // Isolates the lowest remaining core: 0b0110 gives 0b0010 and leaves 0b0100. As a mask with
      // the last core has one to spare, a pinned worker does not get that core.
      affinity = coresLeft & (0u - coresLeft);
      coresLeft &= ~affinity;
    }
    int32_t status = core->workers[i].start(workerEntry, core, int32_t(c.priority),
                                            int32_t(c.stackSize), int32_t(affinity), name);
    if (status != 0) {
      // Worker i did not start, so the i workers before it are joined.
      joinWorkers(core, i);
      return static_cast<uint32_t>(status);
    }
  }
  return 0;
}

void stopWorkers(ManagerCore* core) { joinWorkers(core, uint32_t(core->threadCount)); }

void* workerEntry(void* core) {
  workerLoop(static_cast<ManagerCore*>(core));
  return nullptr;
}

void workerLoop(ManagerCore* core) {
  // The position in the workers array gives the bit, so this may run only on a thread started from
  // that array.
  const uint32_t index = uint32_t(currentWorkerThread() - core->workers);
  const uint64_t bit = uint64_t{1} << index;
  const uint64_t spinTicks = spinTicksOf(core);
  // The time of the last piece, read only when the spin needs it: by the
  // first look that finds no piece after a run of pieces (a few nanoseconds
  // after the piece), so a long run of pieces reads no clock at all.
  uint64_t lastWork = platform::osReadTimeCounter();
  bool lastWorkStale = false;
  FinishedPieces carried;

  while (core->state.load() == kManagerRunning) {
    if (runOnePiece(core, &carried)) {
      lastWorkStale = true;
      continue;
    }
    if (spinTicks) {
      // Read as signed, so a count below zero means nothing is pending.
      const int64_t pending = static_cast<int64_t>(core->pendingPieces.load());
      if (lastWorkStale || pending > 0) {
        const uint64_t now = platform::osReadTimeCounter();
        if (lastWorkStale) {
          lastWork = now;
          lastWorkStale = false;
        }
        // Polls for the spin time after the last work, and only while pieces are pending
        // somewhere, since they may release more work.
        if (pending > 0 && now < lastWork + spinTicks) {
          _mm_pause();
          continue;
        }
      }
    }
    uint64_t word = core->workerWord.load();
    bool permit = false;
    while (permitsOf(word) > 0) {
      if (core->workerWord.compare_exchange_weak(word, (word - kPermit) | bit)) {
        permit = true;
        break;
      }
    }
    if (!permit) continue;  // an active worker keeps polling
    // A batch pushed before the permit became visible finds no sleeper to
    // wake, so look once more before sleeping. The configured spin also
    // comes before sleeping: a wake that finds the worker still polling
    // costs no kernel call.
    if (runOnePiece(core, &carried)) {
      lastWorkStale = true;
    } else {
      core->workerSemaphore.waitSpinning(spinTicks);
    }
    // Returns the permit and clears the bit in one step: for worker 1, 2 permits with bits 0b10
    // become 3 permits with no bits.
    core->workerWord.fetch_add(kPermit - bit);
  }
  // The loop can end right after a piece, with finished pieces not yet counted.
  countFinishedPieces(core, &carried);
}

uint64_t spinTicksOf(const ManagerCore* core) {
  // Divides first: 2,999,999,999 ticks per second give 2999 per microsecond, and 50 microseconds
  // give 149,950.
  return platform::osGetTimeCounterFrequency() / 1000000 * core->spinMicroseconds;
}

void countFinishedPieces(ManagerCore* core, FinishedPieces* carried) {
  CommandNode* node = carried->node;
  const uint32_t n = carried->count;
  // Emptied before counting, so the same pieces cannot be counted twice.
  carried->node = nullptr;
  carried->count = 0;
  if (!node) return;
  // Read before the add: once every piece is counted the node may be
  // recycled by the wait that follows the job.
  const uint32_t count = node->pieceCount;
  const auto function = reinterpret_cast<JobFunction>(node->word0);
  const uint64_t argument = node->word1;
  const int16_t sequence = node->sequenceIndex;
  // One add covers a run of pieces. If two workers bring 6 and 4 of 10, only the add that reaches
  // 10 reports the job, so it is reported once.
  if (node->finishedRef().fetch_add(n) + n == count) {
    const uint32_t index = core->nodeIndex(node);
    platform::cpumarkJobFinished(core->sideSlots ? core->sideSlots[index] : 0, core->managerId,
                                 sequence, index, count, reinterpret_cast<const void*>(function),
                                 argument);
    jobFinished(core, sequence, count);
  }
}

bool runOnePiece(ManagerCore* core, FinishedPieces* carried) {
  CommandNode* node = nullptr;
  uint32_t remaining = 0;
  if (!core->highQueue->popPiece(&node, &remaining) &&
      !core->normalQueue->popPiece(&node, &remaining)) {
    // With no piece to run, the carried ones are counted now; otherwise an idle worker would hold
    // back the end of a job.
    countFinishedPieces(core, carried);
    return false;
  }
  if (carried->node != node) countFinishedPieces(core, carried);
  const auto function = reinterpret_cast<JobFunction>(node->word0);
  const uint64_t argument = node->word1;
  const uint32_t count = node->pieceCount;
  // Remaining includes this piece: of five, 5 left means piece 0 and 1 left means piece 4.
  const uint32_t piece = count - remaining;
  const uint32_t n = core->nodeIndex(node);
  platform::cpumarkJobScope(core->managerId, n, piece, 16);
  function(argument, piece);
  platform::cpumarkJobScope(core->managerId, n, piece, 32);
  carried->node = node;
  ++carried->count;
  // No more pieces of this job will come this way.
  if (remaining == 1) countFinishedPieces(core, carried);
  return true;
}

bool onWorkerOf(const ManagerCore* core) {
  const WorkerThread* self = currentWorkerThread();
  return self && core->workers && self >= core->workers &&
         self < core->workers + core->threadCount;
}

void scheduleBatch(ManagerCore* core, CommandNode* first, CommandNode* last, uint64_t pieces,
                   uint16_t priority) {
  RunQueue* queue = core->queueFor(priority);
  // Pushed before the sleeper bits are read; in the other order a worker could go to sleep unseen
  // with work queued.
  queue->push(first, last);
  if (queue->looksEmpty()) return;  // the workers took everything already
  const uint32_t holders = static_cast<uint32_t>(core->workerWord.load());
  if (holders == 0) return;
  // A worker that schedules runs one of the pieces itself.
  const uint64_t toWake = onWorkerOf(core) ? pieces - 1 : pieces;
  if (toWake == 0) return;
  core->workerSemaphore.signalMany(
      int32_t(std::min<uint64_t>(toWake, uint32_t(__builtin_popcount(holders)))));
}

uint32_t setActiveWorkerCount(ManagerCore* core, uint32_t count) {
  const int64_t threads = core->threadCount;
  if (count > threads) return TASKLOOM_ERROR_INVALID_CONFIG;
  uint64_t word = core->workerWord.load();
  for (;;) {
    const int64_t sleepers = __builtin_popcount(static_cast<uint32_t>(word));
    // Sleepers hold their permits, so they are subtracted: four threads, three active and two
    // asleep give -1. Nobody is woken here; as the sleepers wake and return permits, the count
    // rises to 1.
    const int32_t permits = int32_t(threads - int64_t{count} - sleepers);
    if (permits == permitsOf(word)) return 0;
    const uint64_t next = (uint64_t{uint32_t(permits)} << 32) | (word & 0xFFFFFFFFu);
    // A failed exchange reloads word, and the permits are worked out again because the sleepers
    // may have changed.
    if (core->workerWord.compare_exchange_weak(word, next)) return 0;
  }
}

}  // namespace taskloom
