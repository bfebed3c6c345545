// The engine behind a job sequence: linking, starting runs, barriers, waits
// and completions (CPU side).
#include <immintrin.h>

#include "platform/cpu_profiler.h"
#include "taskloom/job_sequence.h"
#include "taskloom/workers.h"

namespace taskloom {

namespace {

constexpr uint32_t kMarkCommandStarted = 3;
constexpr uint32_t kMarkBlockedRan = 4;
constexpr uint64_t kLowHalf = 0xFFFFFFFFu;

bool isBlocking(uint16_t type) { return type == kCommandBarrier || type == kCommandWait; }
bool notStarted(uint64_t link) { return link & kLinkFlag; }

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
    // Started when the run before it reaches it. A non-zero visit count
    // would mean a GPU chain, which CPU sequences never form.
    return;
  }
  if (isBlocking(t->type)) mark(kMarkCommandStarted);
  startJobRun(x);
}

bool JobSequence::appendBlocking(CommandNode* x) {
  CommandNode* t = nullptr;
  uint64_t l = 0;
  link(x, &t, &l);
  if (notStarted(l)) return true;  // runs when the list reaches it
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
    if (isBlocking(n->type)) block(indexOf(n));
    break;  // a barrier or wait holds the rest back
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
  }
}

uint16_t JobSequence::runWaitNode(CommandNode* w) {
  const uint16_t wi = indexOf(w);
  uint64_t hw = m_headWord.load();
  while (!m_headWord.compare_exchange_weak(
      hw, (uint64_t{wi} << 16) | (uint64_t{linkTag(hw) + 1} << 32))) {
  }
  // Every node from the old head up to the one before the wait goes back to
  // the pool in one push.
  CommandNode* first = node(linkNext(hw));
  CommandNode* last = first;
  for (uint16_t i = linkNext(first->commandLink.load()); i != wi;
       i = linkNext(last->commandLink.load())) {
    chainQueueLink(last, i);
    last = node(i);
  }
  m_pool->push(first, last);

  if (m_error.load() == 0) {
    const uint64_t finished = m_finished.exchange(0);
    m_recorded.fetch_sub(finished + (uint64_t{1} << kCounterWaitShift));
  }
  const uint64_t before = w->rendezvousRef().fetch_add(1);
  if (uint16_t(before) == 0xFFFF) m_semaphore->signal();  // the caller is blocked
  return markStarted(w);
}

}  // namespace taskloom
