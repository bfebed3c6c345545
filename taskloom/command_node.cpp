#include "taskloom/command_node.h"

#include <immintrin.h>

namespace taskloom {

namespace {

// After a lost compare-exchange a thread waits a little, twice as long after
// each further loss: the winners then finish on a cache line that stays put
// instead of every contender pulling it across for an exchange doomed to
// fail. Only the timing of the retries changes, never what they do. The cap
// bounds one wait (a pause is some 30 ns here, so about 30 us). The piece
// hand-out does without: its winners run a piece between exchanges, and
// losers that wait measured slower.
class Backoff {
 public:
  void pause() {
    for (uint32_t i = 0; i < m_pauses; ++i) _mm_pause();
    if (m_pauses < kMaxPauses) m_pauses *= 2;
  }

 private:
  static constexpr uint32_t kMaxPauses = 1024;
  uint32_t m_pauses = 1;
};

}  // namespace

void CommandNode::reset() {
  type = kCommandJob;
  sequenceIndex = -1;
  reserved = 0;
  queueLink.store(0);
  commandLink.store(0);
  word0 = 0;
  word1 = 0;
  pieceCount = 0;
  finishedRef().store(0);
  remainingRef().store(0);
  spare = 0;
}

void NodeFifo::initEmpty(CommandNode* base) {
  m_base = base;
  uint64_t old = m_head.load();
  m_head.store(makeHead(0, 0, linkTag(old) + 1));
}

void NodeFifo::push(CommandNode* first, CommandNode* last) {
  if (!last) last = first;
  const uint16_t x = indexOf(first);
  uint64_t lastLink = last->queueLink.load();
  last->queueLink.store(relink(lastLink, lastLink & kLinkLowMask, 0));

  Backoff backoff;
  for (;;) {
    uint64_t w = m_head.load();
    const uint16_t t = tailIndex(w);
    uint64_t link = at(t)->queueLink.load();
    if (m_head.load() != w) {
      backoff.pause();
      continue;
    }
    if (t != 0 && !(link & kLinkFlag)) {
      if (uint16_t next = linkNext(link)) {
        // The tail lags behind a chain pushed earlier: help it along.
        // Walking a lagging tail is progress, not contention.
        if (!m_head.compare_exchange_strong(w, makeHead(headIndex(w), next, linkTag(w) + 1))) {
          backoff.pause();
        }
        continue;
      }
      if (!at(t)->queueLink.compare_exchange_strong(link, relink(link, link & 0xFFFF, x))) {
        backoff.pause();
        continue;
      }
      // A failure leaves the lagging tail for later operations to repair.
      m_head.compare_exchange_strong(w, makeHead(headIndex(w), x, linkTag(w) + 1));
      return;
    }
    // Empty, or the tail node has been removed: the chain is the queue.
    if (m_head.compare_exchange_strong(w, makeHead(x, x, linkTag(w) + 1))) return;
    backoff.pause();
  }
}

int NodeFifo::detachHead(uint64_t w, uint64_t link) {
  const uint16_t h = headIndex(w);
  if (h != tailIndex(w)) {
    const uint16_t next = linkNext(link);
    if (next == 0) return 0;  // a link read in passing; the snapshot is stale
    return m_head.compare_exchange_strong(w, makeHead(next, tailIndex(w), linkTag(w) + 1)) ? 1
                                                                                            : 0;
  }
  if (link & kLinkFlag) return -1;
  if (uint16_t next = linkNext(link)) {
    return m_head.compare_exchange_strong(w, makeHead(h, next, linkTag(w) + 1)) ? 2 : 0;
  }
  const uint64_t removed = makeLink((link & kLinkLowMask) | kLinkFlag, 0, linkTag(link) + 1);
  if (!at(h)->queueLink.compare_exchange_strong(link, removed)) return 0;
  // A failure is harmless: a concurrent push has already replaced the
  // removed tail.
  m_head.compare_exchange_strong(w, makeHead(0, 0, linkTag(w) + 1));
  return 1;
}

bool NodeFifo::pop(CommandNode** node) {
  Backoff backoff;
  for (;;) {
    uint64_t w = m_head.load();
    const uint16_t h = headIndex(w);
    if (h == 0) return false;  // empty when read: no node lines touched
    uint64_t link = at(h)->queueLink.load();
    if (m_head.load() != w) {
      backoff.pause();
      continue;
    }
    int taken = detachHead(w, link);
    if (taken < 0) return false;
    if (taken == 1) {
      *node = at(h);
      return true;
    }
    if (taken == 0) backoff.pause();
  }
}

void NodePool::init(CommandNode* base, uint16_t count) {
  initEmpty(base);
  base[0].reset();
  base[0].queueLink.store(kLinkFlag);
  for (uint16_t i = 1; i < count; ++i) {
    base[i].reset();
    push(base + i);
  }
}

bool RunQueue::popPiece(CommandNode** node, uint32_t* remaining) {
  for (;;) {
    uint64_t w = m_head.load();
    const uint16_t h = headIndex(w);
    if (h == 0) return false;
    CommandNode* n = at(h);
    uint64_t link = n->queueLink.load();
    uint64_t r = n->remainingRef().load();
    if (m_head.load() != w) continue;
    if ((link & kLinkFlag) && h == tailIndex(w)) return false;
    const uint32_t left = static_cast<uint32_t>(r);
    if (left >= 2) {
      const uint64_t taken = uint64_t{left - 1} | (uint64_t{linkTag(r) + 1} << 32);
      if (n->remainingRef().compare_exchange_strong(r, taken)) {
        *node = n;
        *remaining = left;
        return true;
      }
      continue;
    }
    // The last piece: the node leaves the queue with it.
    int detached = detachHead(w, link);
    if (detached < 0) return false;
    if (detached != 1) continue;
    n->remainingRef().store(uint64_t{linkTag(r) + 1} << 32);
    *node = n;
    *remaining = 1;
    return true;
  }
}

}  // namespace taskloom
