/*
 * Records jobs, barriers, GPU dispatches and waits into a sequence as nodes drawn from a shared
 * pool. The add calls check that the sequence is live and free of errors, reserve room by adding
 * to m_recorded, then take a node, fill it and pass it to an append method. The first failure is
 * latched in m_error and stops further recording until init clears it, but a wait still blocks for
 * earlier work. init has to succeed before anything can be recorded.
 */
#include "taskloom/job_sequence.h"

#include <immintrin.h>

#include <cstring>

#include "platform/kernel_services.h"
#include "taskloom/workers.h"

namespace taskloom {

namespace {

// Packs a node index into bits 16-31 and a tag into bits 32-63, the places linkNext and linkTag
// read. Node 5 with tag 3 gives 0x300050000.
uint64_t sequenceWord(uint16_t node, uint32_t tag) {
  return (uint64_t{node} << 16) | (uint64_t{tag} << 32);
}

}  // namespace

JobSequence::JobSequence(uint16_t index)
    : m_queue{},
      m_core(nullptr),
      m_pool(nullptr),
      m_pieceLimit(0),
      m_commandLimit(0),
      m_barrierLimit(0),
      m_waitLimit(0),
      m_priority(0),
      m_index(int16_t(index)),
      m_hasHead(0),
      m_semaphore(nullptr),
      m_tag(0),
      m_failed{},
      m_nodeBase(nullptr) {
  // Index 0 means no spare. init leaves this field alone, so the spare has to come from
  // setSpareNode.
  m_spare.store(0);
  m_error.store(0);
  m_recorded.store(0);
  m_finished.store(0);
  m_headWord.store(0);
  m_tailWord.store(0);
  m_inFlight.store(0);
  m_slotState.store(kSlotFree);
}

JobSequence::~JobSequence() = default;

uint32_t JobSequence::init(ManagerCore* core, uint32_t pieces, uint32_t commands,
                           uint32_t barriers, uint32_t waits, uint16_t priority, uint64_t tag) {
  m_error.store(0);
  m_core = core;
  m_pool = core->pool;
  m_pieceLimit = pieces;
  m_commandLimit = commands;
  m_barrierLimit = barriers;
  m_waitLimit = waits;
  m_priority = priority;
  m_tag = tag;
  m_semaphore = &core->sequenceSemaphores[m_index];
  m_recorded.store(0);
  m_finished.store(0);
  m_failed = FailedCall{};
  m_inFlight.store(0);
  m_nodeBase = core->nodeBase;

  CommandNode* head = nullptr;
  // Failing here leaves the slot state untouched, so a free slot stays free and refuses recording.
  if (!m_pool->pop(&head)) return TASKLOOM_ERROR_OUT_OF_NODES;
  head->type = kCommandWait;
  head->sequenceIndex = -1;
  uint64_t q = head->queueLink.load();
  head->queueLink.store(relink(q, q & kLinkLowMask, 0));
  uint64_t c = head->commandLink.load();
  // The head stands for a wait that has already run: its not-started flag is clear and it has no
  // next command.
  head->commandLink.store(relink(c, 0, 0));
  const uint16_t h = indexOf(head);
  // The tag continues from the slot's last use instead of restarting, so a head or tail word kept
  // from before does not match the new one even if the same node comes back.
  m_headWord.store(sequenceWord(h, linkTag(m_headWord.load()) + 1));
  m_tailWord.store(sequenceWord(h, linkTag(m_tailWord.load()) + 1));
  m_hasHead = 1;
  // Stored last, because live() lets other threads record as soon as it sees this value.
  m_slotState.store(kSlotLive);
  return 0;
}

void JobSequence::releaseHeadNode() {
  if (!m_hasHead) return;
  m_pool->push(node(linkNext(m_headWord.load())));
  m_hasHead = 0;
}

uint32_t JobSequence::latch(uint32_t error, const FailedCall& call) {
  uint32_t none = 0;
  // Only the call that moves m_error from 0 stores its details, so m_failed describes the first
  // failure. Later callers still get their own error code back.
  if (m_error.compare_exchange_strong(none, error)) m_failed = call;
  return error;
}

bool JobSequence::takeNode(CommandNode** out) { return m_pool->pop(out); }

void JobSequence::fillNode(CommandNode* n, uint16_t type) {
  n->type = type;
  n->sequenceIndex = m_index;
  uint64_t q = n->queueLink.load();
  n->queueLink.store(relink(q, q & kLinkLowMask, 0));
  uint64_t c = n->commandLink.load();
  // Sets the not-started flag and clears the next index in one store. This must precede the
  // append, since the node may be reached by a runner once linked.
  n->commandLink.store(relink(c, kLinkFlag, 0));
}

uint32_t JobSequence::addJob(JobFunction function, uint64_t argument, uint32_t pieces,
                             uint64_t tag) {
  // Bad arguments return before latch, so they leave the sequence usable.
  if (!function) return TASKLOOM_ERROR_NULL_POINTER;
  if (pieces < 1 || pieces > kMaxSequencePieces) return TASKLOOM_ERROR_INVALID_ARGUMENT;
  if (!recordable()) return TASKLOOM_ERROR_INVALID_SEQUENCE;
  const FailedCall call{kCommandJob, reinterpret_cast<uint64_t>(function), argument, tag,
                        pieces, 0, 0};
  // One atomic add reserves pieces and a command together, so racing callers each see a distinct
  // earlier total. Eight pieces add 0x100008. With a limit of 100 and 90 already recorded, 11 more
  // pieces fail. The add is not taken back on failure.
  const uint64_t before =
      m_recorded.fetch_add(uint64_t{pieces} | (uint64_t{1} << kCounterCommandShift));
  if (counterPieces(before) + pieces > m_pieceLimit ||
      counterCommands(before) >= m_commandLimit) {
    return latch(TASKLOOM_ERROR_SEQUENCE_FULL, call);
  }
  CommandNode* n = nullptr;
  if (!takeNode(&n)) return latch(TASKLOOM_ERROR_OUT_OF_NODES, call);
  fillNode(n, kCommandJob);
  n->word0 = reinterpret_cast<uint64_t>(function);
  n->word1 = argument;
  n->pieceCount = pieces;
  n->finishedRef().store(0);
  refillRemaining(n, pieces);
  // The tag sits in a side array under the node's index. It is written before appendJob because
  // linking can start the job at once.
  m_core->sideSlots[indexOf(n)] = tag;
  appendJob(n);
  return 0;
}

uint32_t JobSequence::addBarrier() {
  if (!recordable()) return TASKLOOM_ERROR_INVALID_SEQUENCE;
  const FailedCall call{kCommandBarrier, 0, 0, 0, 0, 0, 0};
  const uint64_t before = m_recorded.fetch_add(uint64_t{1} << kCounterBarrierShift);
  if (counterBarriers(before) >= m_barrierLimit) {
    return latch(TASKLOOM_ERROR_SEQUENCE_FULL, call);
  }
  CommandNode* n = nullptr;
  if (!takeNode(&n)) return latch(TASKLOOM_ERROR_OUT_OF_NODES, call);
  fillNode(n, kCommandBarrier);
  n->rendezvousRef().store(kRendezvousRecorded);
  appendBarrier(n);
  return 0;
}

uint32_t JobSequence::addDispatch(const void* shader, uint64_t userData, int32_t x, int32_t y,
                                  int32_t z, uint64_t tag) {
  if (!shader) return TASKLOOM_ERROR_NULL_POINTER;
  if (x <= 0 || y <= 0 || z <= 0) return TASKLOOM_ERROR_INVALID_ARGUMENT;
  // A CPU sequence has no compute queue to write the dispatch into.
  if (!recordable() || !m_queue.mapped()) return TASKLOOM_ERROR_INVALID_SEQUENCE;
  const FailedCall call{kCommandDispatch, reinterpret_cast<uint64_t>(shader), userData, tag,
                        uint32_t(x), uint32_t(y), uint32_t(z)};
  CommandNode* n = nullptr;
  if (uint32_t status = takeDispatchNode(call, tag, &n)) return status;
  // The three sizes reuse a job's piece fields: x in pieceCount, y in finishedPieces, z in the
  // remaining count. All were checked positive, so the casts keep their values.
  n->pieceCount = uint32_t(x);
  n->finishedPieces = uint32_t(y);
  n->remainingRef().store(uint32_t(z));
  appendDispatch(n);
  return 0;
}

uint32_t JobSequence::addDispatchIndirect(const void* shader, uint64_t userData,
                                          uint64_t argumentAddress, uint64_t tag) {
  // An address beyond the 44 bits of a buffer descriptor is as unusable as
  // a misaligned one.
  if (!shader || argumentAddress == 0 || (argumentAddress & 31) ||
      argumentAddress >= kGpuAddressLimit) {
    return TASKLOOM_ERROR_NULL_POINTER;
  }
  if (!recordable() || !m_queue.mapped()) return TASKLOOM_ERROR_INVALID_SEQUENCE;
  // The tag field carries the argument address here; the caller's tag goes only to the side slot.
  const FailedCall call{kCommandDispatchIndirect, reinterpret_cast<uint64_t>(shader), userData,
                        argumentAddress, 0, 0, 0};
  CommandNode* n = nullptr;
  if (uint32_t status = takeDispatchNode(call, tag, &n)) return status;
  // Copies the 64-bit address over the eight bytes starting at pieceCount, so readers must check
  // the node type before using that field.
  std::memcpy(&n->pieceCount, &argumentAddress, sizeof argumentAddress);
  n->remainingRef().store(0);
  n->spare = 0;
  appendIndirect(n);
  return 0;
}

uint32_t JobSequence::takeDispatchNode(const FailedCall& call, uint64_t marker,
                                       CommandNode** out) {
  // Dispatches share the command limit with jobs but add no pieces.
  const uint64_t before = m_recorded.fetch_add(uint64_t{1} << kCounterCommandShift);
  if (counterCommands(before) >= m_commandLimit) return latch(TASKLOOM_ERROR_SEQUENCE_FULL, call);
  CommandNode* n = nullptr;
  if (!takeNode(&n)) return latch(TASKLOOM_ERROR_OUT_OF_NODES, call);
  fillNode(n, call.type);
  n->word0 = call.first;
  n->word1 = call.second;
  // A dispatch's tag is its marker name (or null).
  m_core->sideSlots[indexOf(n)] = marker;
  *out = n;
  return 0;
}

uint32_t JobSequence::wait() {
  if (!live()) return TASKLOOM_ERROR_INVALID_SEQUENCE;
  return waitInternal();
}

// Omits the live() check so that a destroy can wait on a draining sequence. An error only sets the
// returned status: the wait node is still appended, so the caller still waits for work in flight.
uint32_t JobSequence::waitInternal() {
  const FailedCall call{kCommandWait, platform::osGetCurrentThreadId(), 0, 0, 0, 0, 0};
  uint32_t status = 0;
  if (m_error.load() == 0) {
    const uint64_t before = m_recorded.fetch_add(uint64_t{1} << kCounterWaitShift);
    if (counterWaits(before) >= m_waitLimit) status = latch(TASKLOOM_ERROR_SEQUENCE_FULL, call);
  } else {
    status = TASKLOOM_ERROR_INVALID_SEQUENCE;
  }

  // Must come before takeNode, because the single spare cannot serve several waiters at once.
  m_semaphore->wait();  // waits on one sequence are serialised
  CommandNode* n = nullptr;
  if (!takeNode(&n)) {
    // The spare is refilled by the run of the wait that used it, before its
    // caller is released, so a wait always finds it here when the pool is
    // empty; the loop only guards that rule.
    if (const uint16_t spare = m_spare.exchange(0)) {
      n = node(spare);
    } else {
      if (status == 0) status = latch(TASKLOOM_ERROR_OUT_OF_NODES, call);
      while (!takeNode(&n)) _mm_pause();
    }
  }
  fillNode(n, kCommandWait);
  n->rendezvousRef().store(kRendezvousRecorded);
  m_core->sideSlots[indexOf(n)] = uint32_t(call.first);

  if (appendWait(n)) {
    // Both sides add to this word, and the old value tells who came first. If it has moved past
    // recorded, the run got here already and the caller must not sleep.
    const uint64_t before = n->rendezvousRef().fetch_add(1);
    // The caller arrived first: the wait node's run wakes it, possibly while
    // it still spins for the configured time.
    if (uint16_t(before) == kRendezvousRecorded) m_semaphore->waitSpinning(spinTicksOf(m_core));
  }
  // Reached on error paths too; without it the next waiter would stay blocked.
  m_semaphore->signal();
  return status;
}

}  // namespace taskloom
