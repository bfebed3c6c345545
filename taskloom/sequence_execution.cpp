// The engine behind a job sequence: linking, starting runs, barriers, waits
// and completions (CPU side).
#include <immintrin.h>

#include <cstring>

#include "platform/cpu_profiler.h"
#include "platform/kernel_services.h"
#include "taskloom/job_sequence.h"
#include "taskloom/workers.h"

namespace taskloom {

namespace {

constexpr uint32_t kMarkCommandStarted = 3;
constexpr uint32_t kMarkBlockedRan = 4;
constexpr uint64_t kLowHalf = 0xFFFFFFFFu;
// Placeholder coherence flags: after a dispatch or before a barrier, and
// before a wait.
constexpr uint32_t kBarrierFlags = 0x08000000;
constexpr uint32_t kWaitFlags = 0x28000000;
// In the blocked half of the in-flight word: a CPU job behind a GPU barrier,
// with in bits 16-30 the dispatches that may still run when it starts.
constexpr uint32_t kBlockedJobBehindGpu = 0x80000000u;
// The user event that makes the event thread scan the labels.
constexpr uint64_t kScanEventId = 1;

uint32_t blockingFlags(uint16_t type) { return type == kCommandWait ? kWaitFlags : kBarrierFlags; }

bool isBlocking(uint16_t type) { return type == kCommandBarrier || type == kCommandWait; }
bool isDispatch(uint16_t type) {
  return type == kCommandDispatch || type == kCommandDispatchIndirect;
}
bool notStarted(uint64_t link) { return link & kLinkFlag; }
// Non-zero once a GPU chain has processed the node.
uint16_t visits(uint64_t link) { return uint16_t(link & kLinkLowMask); }

}  // namespace

void jobFinished(ManagerCore* core, int16_t index, uint32_t pieces) {
  if (index < 0) return;  // a job outside any sequence
  JobSequence* sequence =
      uint32_t(index) < core->cpuSequenceCount
          ? sequenceAt(core->cpuSequences, uint32_t(index))
          : sequenceAt(core->gpuSequences, uint32_t(index) - core->cpuSequenceCount);
  sequence->complete(pieces, 1);
}

void JobSequence::mark(uint32_t kind) {
  platform::cpumarkSequenceEvent(m_tag, m_core->managerId, uint32_t(m_index), kind);
}

void JobSequence::link(CommandNode* x, CommandNode** tail, uint64_t* replaced) {
  const uint16_t xi = indexOf(x);
  for (;;) {
    uint64_t tw = m_tailWord.load();
    CommandNode* t = node(linkNext(tw));
    uint64_t l = t->commandLink.load();
    if (m_tailWord.load() != tw) continue;
    if (uint16_t next = linkNext(l)) {
      // Help a lagging tail along.
      m_tailWord.compare_exchange_strong(tw, (uint64_t{next} << 16) |
                                                 (uint64_t{linkTag(tw) + 1} << 32));
      continue;
    }
    if (!t->commandLink.compare_exchange_strong(l, relink(l, l & 0xFFFF, xi))) continue;
    // A failure is left for later appends to repair.
    m_tailWord.compare_exchange_strong(tw, (uint64_t{xi} << 16) |
                                               (uint64_t{linkTag(tw) + 1} << 32));
    *tail = t;
    *replaced = l;
    return;
  }
}

uint16_t JobSequence::markStarted(CommandNode* n) {
  uint64_t l = n->commandLink.load();
  while (!n->commandLink.compare_exchange_weak(l, relink(l, l & ~kLinkFlag & 0xFFFF,
                                                         linkNext(l)))) {
  }
  return linkNext(l);
}

void JobSequence::block(uint16_t nodeIndex) {
  uint64_t w = m_inFlight.load();
  while (!m_inFlight.compare_exchange_weak(w, (uint64_t{nodeIndex} << 32) | (w & kLowHalf))) {
  }
}

void JobSequence::appendJob(CommandNode* x) {
  // Read before linking: once linked, the run before it may start, finish
  // and recycle the node.
  const uint32_t pieces = x->pieceCount;
  CommandNode* t = nullptr;
  uint64_t l = 0;
  link(x, &t, &l);
  m_core->pendingPieces.fetch_add(pieces);
  if (notStarted(l)) {
    // Started when the run before it reaches it, unless the node before it
    // was taken by a GPU chain (a non-zero visit count).
    if (visits(l)) advanceGpuChain(x);
    return;
  }
  if (isBlocking(t->type)) mark(kMarkCommandStarted);
  startJobRun(x);
}

void JobSequence::appendDispatch(CommandNode* x) {
  CommandNode* t = nullptr;
  uint64_t l = 0;
  link(x, &t, &l);
  if (notStarted(l)) {
    if (visits(l)) advanceGpuChain(x);
    return;
  }
  if (isBlocking(t->type)) mark(kMarkCommandStarted);
  startDispatchRun(x);
}

bool JobSequence::appendBlocking(CommandNode* x) {
  CommandNode* t = nullptr;
  uint64_t l = 0;
  link(x, &t, &l);
  if (notStarted(l)) {
    // Runs when the list reaches it, or now in a GPU chain.
    if (visits(l)) advanceGpuChain(x);
    return true;
  }
  if (isBlocking(t->type)) {
    runNode(x);
    return false;
  }
  const uint64_t before = m_inFlight.fetch_add(uint64_t{indexOf(x)} << 32);
  if ((before & kLowHalf) == 0) {
    // Everything before it has finished already.
    m_inFlight.fetch_and(kLowHalf);
    mark(kMarkBlockedRan);
    runNode(x);
    return false;
  }
  // Work in flight includes P dispatches without a label release: nothing
  // can complete them before the release written here, so the queue is
  // still this thread's.
  if (gpu()) {
    const uint32_t inFlight = uint32_t(before & kLowHalf);
    const uint32_t pending = m_queue.pending();
    if (x->type == kCommandBarrier) {
      if (pending == inFlight) {
        advanceGpuChain(x);
      } else if (pending != 0) {
        m_queue.submitEndOfPipe(kBarrierFlags);
      }
    } else if (pending != 0) {
      m_queue.submitEndOfPipe(kWaitFlags);
    }
  }
  return true;
}

void JobSequence::appendBarrier(CommandNode* x) { appendBlocking(x); }

uint32_t JobSequence::appendWait(CommandNode* x) { return appendBlocking(x) ? 1 : 0; }

void JobSequence::startJobRun(CommandNode* x) {
  m_inFlight.fetch_add(1);
  CommandNode* last = x;
  uint64_t pieces = x->pieceCount;
  uint16_t next = markStarted(x);
  while (next) {
    CommandNode* n = node(next);
    if (n->type == kCommandJob) {
      m_inFlight.fetch_add(1);
      next = markStarted(n);
      pieces += n->pieceCount;
      chainQueueLink(last, indexOf(n));
      last = n;
      continue;
    }
    if (isDispatch(n->type)) {
      next = startDispatch(n);
      continue;
    }
    if (isBlocking(n->type)) {
      block(indexOf(n));
      if (gpu() && m_queue.pending() != 0) m_queue.submitEndOfPipe(blockingFlags(n->type));
    }
    break;  // a barrier or a wait holds the rest back
  }
  // Once scheduled, the jobs may finish and the sequence be waited for,
  // destroyed and created again: nothing of it is read after this point.
  ManagerCore* core = m_core;
  scheduleBatch(core, x, last, pieces, m_priority);
  core->pendingPieces.fetch_sub(pieces);
}

void JobSequence::runNode(CommandNode* n) {
  for (;;) {
    uint16_t next = 0;
    switch (n->type) {
      case kCommandJob:
        mark(kMarkCommandStarted);
        startJobRun(n);
        return;
      case kCommandDispatch:
      case kCommandDispatchIndirect:
        mark(kMarkCommandStarted);
        startDispatchRun(n);
        return;
      case kCommandBarrier:
        next = runBarrierNode(n);
        break;
      case kCommandWait:
        next = runWaitNode(n);
        break;
      default:
        return;
    }
    if (!next) return;
    n = node(next);
  }
}

uint16_t JobSequence::runBarrierNode(CommandNode* b) {
  m_finished.fetch_add(uint64_t{1} << kCounterBarrierShift);
  b->rendezvousRef().store(0);
  return markStarted(b);
}

void JobSequence::complete(uint32_t pieces, uint32_t commands) {
  m_finished.fetch_add(uint64_t{pieces} + (uint64_t{commands} << kCounterCommandShift));
  const uint64_t before = m_inFlight.fetch_sub(commands);
  const uint32_t blocked = uint32_t(before >> 32);
  if (blocked == 0) return;
  if ((before & kLowHalf) == commands) {
    // Nothing is in flight any more: the blocked barrier or wait runs.
    m_inFlight.fetch_and(kLowHalf);
    mark(kMarkBlockedRan);
    runNode(node(uint16_t(blocked)));
  } else if ((blocked & kBlockedJobBehindGpu) &&
             ((blocked >> 16) & 0x7FFF) + commands == (before & kLowHalf)) {
    // Everything before the GPU barrier has finished: the job behind it
    // starts while the dispatches after the barrier may still run.
    m_inFlight.fetch_and(kLowHalf);
    startJobRun(node(uint16_t(blocked)));
  }
}

uint16_t JobSequence::runWaitNode(CommandNode* w) {
  const uint16_t wi = indexOf(w);
  uint64_t hw = m_headWord.load();
  while (!m_headWord.compare_exchange_weak(
      hw, (uint64_t{wi} << 16) | (uint64_t{linkTag(hw) + 1} << 32))) {
  }
  // Every node from the old head up to the one before the wait goes back to
  // the pool in one push, except that the old head refills the sequence's
  // spare when a wait has used it: the next wait then finds a node even if
  // the pool is empty, instead of spinning until another sequence frees one.
  uint16_t i = linkNext(hw);
  const uint16_t afterHead = linkNext(node(i)->commandLink.load());
  uint16_t none = 0;
  if (m_spare.load() == 0 && m_spare.compare_exchange_strong(none, i)) i = afterHead;
  if (i != wi) {
    CommandNode* first = node(i);
    CommandNode* last = first;
    for (i = linkNext(first->commandLink.load()); i != wi; i = linkNext(last->commandLink.load())) {
      chainQueueLink(last, i);
      last = node(i);
    }
    m_pool->push(first, last);
  }

  if (m_error.load() == 0) {
    const uint64_t finished = m_finished.exchange(0);
    m_recorded.fetch_sub(finished + (uint64_t{1} << kCounterWaitShift));
  }
  // Before the caller is released: afterwards the sequence may be reused.
  if (gpu()) m_queue.rewritePlaceholders(kWaitFlags);
  // The flag is cleared before the rendezvous, which is the last touch of the
  // node: once the caller is released it may destroy the sequence, and the
  // node goes back to the pool and to its next owner.
  const uint16_t next = markStarted(w);
  CountingSemaphore* semaphore = m_semaphore;
  const uint64_t before = w->rendezvousRef().fetch_add(1);
  if (uint16_t(before) == 0xFFFF) semaphore->signal();  // the caller is blocked
  return next;
}

// ---- GPU side ------------------------------------------------------------------

void JobSequence::writeGpuCommand(CommandNode* n) {
  const void* shader = reinterpret_cast<const void*>(n->word0);
  const char* marker = reinterpret_cast<const char*>(m_core->sideSlots[indexOf(n)]);
  bool written = false;
  uint64_t third = 0;
  if (n->type == kCommandDispatch) {
    const uint32_t z = uint32_t(n->remainingRef().load());
    written = m_queue.dispatch(shader, n->word1, n->pieceCount, n->finishedPieces, z, marker);
  } else {
    std::memcpy(&third, &n->pieceCount, sizeof third);
    written = m_queue.dispatchIndirectWithCopy(shader, n->word1, third, marker, m_core->copyShader,
                                               reinterpret_cast<uint64_t>(&n->remaining));
  }
  // An unwritten dispatch still counts towards the next label release, so
  // its command completes; the sequence reports the loss.
  if (!written) {
    latch(TASKLOOM_ERROR_SEQUENCE_FULL,
          FailedCall{n->type, n->word0, n->word1, third, n->pieceCount, n->finishedPieces, 0});
  }
}

uint16_t JobSequence::startDispatch(CommandNode* n) {
  m_inFlight.fetch_add(1);
  writeGpuCommand(n);
  return markStarted(n);
}

void JobSequence::startDispatchRun(CommandNode* x) {
  uint16_t next = startDispatch(x);
  CommandNode* firstJob = nullptr;
  CommandNode* last = nullptr;
  uint64_t pieces = 0;
  while (next) {
    CommandNode* n = node(next);
    if (n->type == kCommandJob) {
      m_inFlight.fetch_add(1);
      next = markStarted(n);
      pieces += n->pieceCount;
      if (last) chainQueueLink(last, indexOf(n));
      if (!firstJob) firstJob = n;
      last = n;
      continue;
    }
    if (isDispatch(n->type)) {
      next = startDispatch(n);
      continue;
    }
    if (isBlocking(n->type)) {
      const uint64_t before = m_inFlight.fetch_add(uint64_t{indexOf(n)} << 32);
      if (m_queue.pending() == uint32_t(before & kLowHalf)) {
        advanceGpuChain(n);
      } else {
        m_queue.submitEndOfPipe(blockingFlags(n->type));
      }
    }
    break;
  }
  if (pieces == 0) return;
  ManagerCore* core = m_core;
  scheduleBatch(core, firstJob, last, pieces, m_priority);
  core->pendingPieces.fetch_sub(pieces);
}

void JobSequence::advanceGpuChain(CommandNode* n) {
  for (;;) {
    uint16_t next = 0;
    switch (n->type) {
      case kCommandDispatch:
      case kCommandDispatchIndirect:
        m_inFlight.fetch_add(1);
        writeGpuCommand(n);
        next = linkNext(n->commandLink.fetch_add(1));  // one more visit
        break;
      case kCommandBarrier:
        block(indexOf(n));
        m_finished.fetch_add(uint64_t{1} << kCounterBarrierShift);
        if (m_queue.pending() != 0) {
          // The GPU clears the rendezvous word once it has passed.
          if (!m_queue.insertBarrier() ||
              !m_queue.writeDword(reinterpret_cast<uint64_t>(&n->word0), 0)) {
            latch(TASKLOOM_ERROR_SEQUENCE_FULL, FailedCall{kCommandBarrier, 0, 0, 0, 0, 0, 0});
          }
        }
        next = linkNext(n->commandLink.fetch_add(1));
        break;
      case kCommandWait:
        block(indexOf(n));
        if (m_queue.pending() != 0) {
          m_queue.submitEndOfPipe(kWaitFlags);
        } else {
          m_queue.reopenBarrier(kWaitFlags);
        }
        return;
      case kCommandJob:
        advanceGpuChainToJob(n);
        return;
      default:
        return;
    }
    if (!next) return;
    n = node(next);
  }
}

// A CPU job behind a GPU barrier: it starts once the GPU has passed the
// barrier, while the dispatches after it may still run.
void JobSequence::advanceGpuChainToJob(CommandNode* n) {
  const uint32_t pending = m_queue.pending();
  if (pending == 0) {
    // Nothing after the barrier: it becomes a plain label release and runs
    // (and is counted) again on the CPU.
    m_finished.fetch_sub(uint64_t{1} << kCounterBarrierShift);
    m_queue.reopenBarrier(kBarrierFlags);
    return;
  }
  if (m_queue.hasPassedBarrier()) {
    m_inFlight.fetch_and(kLowHalf);
    startJobRun(n);
    return;
  }
  // The request and the check below are ordered by the request's own
  // sequentially consistent exchange.
  m_queue.requestInterrupt();
  if (m_queue.hasPassedBarrier()) {
    // The barrier's release may have gone out before it was made to raise
    // an event: let the event thread scan the labels.
    platform::osEventQueueAddUserEvent(m_queue.eventQueue(), kScanEventId);
    platform::osEventQueueTriggerUserEvent(m_queue.eventQueue(), kScanEventId, nullptr);
  }
  const uint64_t blocked =
      uint64_t{kBlockedJobBehindGpu | (pending << 16) | indexOf(n)} << 32;
  uint64_t w = m_inFlight.load();
  while (!m_inFlight.compare_exchange_weak(w, blocked | (w & kLowHalf))) {
  }
  if (uint32_t(w & kLowHalf) == pending) {
    m_inFlight.fetch_and(kLowHalf);
    startJobRun(n);
  }
}

}  // namespace taskloom
