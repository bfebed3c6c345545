/*
 * Hands out and takes back slots in two fixed arrays of job sequences, one for the CPU and one for
 * the GPU. A mask in the manager's core holds one bit per slot, set while the slot is free, and
 * dispatchers built on the same core share it. Creation clears the lowest set bit, rebuilds the
 * object in place and initialises it. Destruction checks the address, claims the sequence, waits
 * for its work and sets the bit again last.
 */
#include <atomic>
#include <new>

#include "platform/cpu_profiler.h"
#include "taskloom/job_sequence.h"
#include "taskloom/taskloom.h"

namespace taskloom {

namespace {

constexpr uint32_t kMarkCreated = 1;
constexpr uint32_t kMarkDestroyed = 2;

std::atomic<uint32_t>* maskOf(void* p) { return static_cast<std::atomic<uint32_t>*>(p); }

}  // namespace

SequenceDispatcher::SequenceDispatcher(ManagerCore* core, JobSequence* cpuSequences,
                                       JobSequence* gpuSequences, uint16_t priority,
                                       uint32_t cpuCount, uint32_t gpuCount)
    : m_cpuFreeMask(&core->cpuFreeMask),
      m_gpuFreeMask(&core->gpuFreeMask),
      m_core(core),
      m_cpuSequences(cpuSequences),
      m_gpuSequences(gpuSequences),
      m_priority(priority),
      m_cpuCount(cpuCount),
      m_gpuCount(gpuCount) {}

SequenceDispatcher::~SequenceDispatcher() = default;

uint32_t SequenceDispatcher::createSequence(JobSequenceBase** sequence, uint32_t pieces,
                                            uint32_t commands, uint32_t barriers, uint32_t waits,
                                            uint64_t tag) {
  return create(false, sequence, pieces, commands, barriers, waits, tag);
}

uint32_t SequenceDispatcher::createGpuSequence(JobSequenceBase** sequence, uint32_t pieces,
                                               uint32_t commands, uint32_t barriers,
                                               uint32_t waits, uint64_t tag) {
  return create(true, sequence, pieces, commands, barriers, waits, tag);
}

uint32_t SequenceDispatcher::destroySequence(JobSequenceBase* sequence) {
  return destroy(false, sequence);
}

uint32_t SequenceDispatcher::destroyGpuSequence(JobSequenceBase* sequence) {
  return destroy(true, sequence);
}

uint32_t SequenceDispatcher::create(bool gpu, JobSequenceBase** sequence, uint32_t pieces,
                                    uint32_t commands, uint32_t barriers, uint32_t waits,
                                    uint64_t tag) {
  if (!sequence) return TASKLOOM_ERROR_NULL_POINTER;
  // Single counts may be zero, but not the four together: 0, 0, 0, 1 passes because the OR is then
  // 1.
  if (pieces > kMaxSequencePieces || commands > kMaxSequenceCommands ||
      barriers > kMaxSequenceBarriers || waits > kMaxSequenceWaits ||
      (pieces | commands | barriers | waits) == 0) {
    return TASKLOOM_ERROR_INVALID_ARGUMENT;
  }
  std::atomic<uint32_t>* mask = maskOf(gpu ? m_gpuFreeMask : m_cpuFreeMask);
  uint32_t free = mask->load();
  uint32_t slot = 0;
  for (;;) {
    // Tested on each turn: a failed exchange reloads the mask, which may have become empty, and
    // __builtin_ctz is undefined for 0.
    if (free == 0) return TASKLOOM_ERROR_NO_FREE_SEQUENCE;
    slot = uint32_t(__builtin_ctz(free));
    // With free at 0b0110 the slot is 1 and the new mask is 0b0100.
    if (mask->compare_exchange_weak(free, free & ~(1u << slot))) break;
  }
  JobSequence* s = sequenceAt(gpu ? m_gpuSequences : m_cpuSequences, slot);
  // Built afresh in its slot: a caller's delete of an earlier sequence ran
  // the destructors (and freed nothing), which leaves the object unusable.
  // A GPU sequence's compute queue stays mapped from creation to shutdown.
  const uint16_t spare = s->spareNode();
  const ComputeQueue queue = s->computeQueue();
  // GPU indices follow the CPU ones: with 3 CPU slots, GPU slot 1 gets index 4. jobFinished picks
  // the array from this number.
  s = new (s) JobSequence(uint16_t(gpu ? m_cpuCount + slot : slot));
  s->setSpareNode(spare);
  s->computeQueue() = queue;
  if (uint32_t status = s->init(m_core, pieces, commands, barriers, waits, m_priority, tag)) {
    // Gives the claimed bit back, so a failed init costs no slot. The caller's pointer stays
    // unwritten.
    mask->fetch_or(1u << slot);
    return status;
  }
  *sequence = s;
  platform::cpumarkSequenceEvent(tag, m_core->managerId, slot, kMarkCreated);
  return 0;
}

uint32_t SequenceDispatcher::destroy(bool gpu, JobSequenceBase* sequence) {
  JobSequence* array = gpu ? m_gpuSequences : m_cpuSequences;
  const uint32_t count = gpu ? m_gpuCount : m_cpuCount;
  const auto at = reinterpret_cast<uintptr_t>(sequence);
  const auto start = reinterpret_cast<uintptr_t>(array);
  // Judges the address before reading through it: null lies below the array, and a pointer into
  // the middle of a slot leaves a remainder.
  if (!array || at < start || at >= start + uintptr_t{count} * kSequenceBytes ||
      (at - start) % kSequenceBytes != 0) {
    return TASKLOOM_ERROR_INVALID_SEQUENCE;
  }
  const uint32_t slot = uint32_t((at - start) / kSequenceBytes);
  std::atomic<uint32_t>* mask = maskOf(gpu ? m_gpuFreeMask : m_cpuFreeMask);
  JobSequence* s = sequenceAt(array, slot);
  // The bit catches a slot that is already free; claimForDestroy settles a race between callers
  // that both find it in use.
  if ((mask->load() & (1u << slot)) || !s->claimForDestroy()) {
    return TASKLOOM_ERROR_INVALID_SEQUENCE;
  }
  s->waitInternal();  // every recorded command finishes first
  platform::cpumarkSequenceEvent(s->tag(), m_core->managerId, slot, kMarkDestroyed);
  s->releaseHeadNode();
  s->markFree();
  // Comes last, because another thread may rebuild the object in this slot as soon as the bit is
  // set.
  mask->fetch_or(1u << slot);
  return 0;
}

}  // namespace taskloom
