// Command nodes, the node pool and the run queues.
//
// Every recorded command occupies one 64-byte CommandNode from a fixed array
// in the manager's block; nodes are named by a 16-bit index (node i at
// base + 64 i, node 0 a sentinel that is never handed out). The pool of free
// nodes and the two run queues are the same lock-free FIFO over indices: a
// Michael-Scott queue without a permanent dummy node, in which every shared
// word carries a 32-bit tag bumped on each change so a stale compare-exchange
// always fails.
#pragma once

#include <atomic>
#include <cstdint>

namespace taskloom {

enum CommandType : uint16_t {
  kCommandJob = 0,
  kCommandDispatch = 2,
  kCommandDispatchIndirect = 3,
  kCommandBarrier = 4,
  kCommandWait = 5,
};

// ---- Link words ----------------------------------------------------------------
// Queue link: bits 0-14 carried along, bit 15 removed, bits 16-31 next node,
// bits 32-63 tag. Command link: bits 0-14 GPU-chain visit count, bit 15 not
// started, bits 16-31 next command, bits 32-63 tag. Head words of the FIFOs:
// bits 0-15 tail, bits 16-31 head, bits 32-63 tag.

inline constexpr uint64_t kLinkLowMask = 0x7FFF;
inline constexpr uint64_t kLinkFlag = 0x8000;  // removed / not started

inline uint16_t linkNext(uint64_t link) { return static_cast<uint16_t>(link >> 16); }
inline uint32_t linkTag(uint64_t link) { return static_cast<uint32_t>(link >> 32); }
inline uint64_t makeLink(uint64_t low16, uint16_t next, uint32_t tag) {
  return (low16 & 0xFFFF) | (uint64_t{next} << 16) | (uint64_t{tag} << 32);
}
// The same word with a new next index and the tag bumped.
inline uint64_t relink(uint64_t link, uint64_t low16, uint16_t next) {
  return makeLink(low16, next, linkTag(link) + 1);
}

inline uint16_t headIndex(uint64_t w) { return static_cast<uint16_t>(w >> 16); }
inline uint16_t tailIndex(uint64_t w) { return static_cast<uint16_t>(w); }
inline uint64_t makeHead(uint16_t head, uint16_t tail, uint32_t tag) {
  return uint64_t{tail} | (uint64_t{head} << 16) | (uint64_t{tag} << 32);
}

struct alignas(64) CommandNode {
  uint16_t type;
  int16_t sequenceIndex;
  uint32_t reserved;
  std::atomic<uint64_t> queueLink;
  std::atomic<uint64_t> commandLink;
  // Payload. Job: word0 function, word1 argument, pieceCount, finishedPieces,
  // remaining (bits 0-31 pieces not yet handed out, bits 32-63 tag).
  // Dispatch: word0 shader, word1 user data, x in pieceCount, y in
  // finishedPieces, z in the low half of remaining. Indirect dispatch: word0
  // shader, word1 user data, argument address in pieceCount/finishedPieces,
  // then x, y, z from the remaining word on (written back by the GPU).
  // Barrier and wait: the rendezvous counter in the low 16 bits of word0.
  uint64_t word0;
  uint64_t word1;
  uint32_t pieceCount;
  uint32_t finishedPieces;  // atomic through finishedRef()
  uint64_t remaining;       // atomic through remainingRef()
  uint64_t spare;

  std::atomic_ref<uint32_t> finishedRef() { return std::atomic_ref<uint32_t>(finishedPieces); }
  std::atomic_ref<uint64_t> remainingRef() { return std::atomic_ref<uint64_t>(remaining); }
  std::atomic_ref<uint64_t> rendezvousRef() { return std::atomic_ref<uint64_t>(word0); }

  void reset();
};
static_assert(sizeof(CommandNode) == 64);

inline constexpr uint16_t kRendezvousRecorded = 0xFFFE;

// The shared FIFO of the pool and the run queues.
class NodeFifo {
 public:
  // Appends a node, or a chain first..last already linked through their
  // queue links (chainQueueLink), at the tail. The last link is rewritten to
  // {next 0, not removed, tag + 1}: a node that left a queue as its last
  // element still carries the removed bit, and a tail showing it would make
  // the next push throw the whole queue away.
  void push(CommandNode* first, CommandNode* last = nullptr);
  bool pop(CommandNode** node);
  // True when the head word names no node (a snapshot).
  bool looksEmpty() const { return headIndex(m_head.load()) == 0; }

  CommandNode* base() const { return m_base; }
  CommandNode* at(uint16_t index) const { return m_base + index; }
  uint16_t indexOf(const CommandNode* node) const {
    return static_cast<uint16_t>(node - m_base);
  }

 protected:
  void initEmpty(CommandNode* base);
  // Takes the head node out of the queue, given a consistent snapshot
  // (head word w, the head node's queue link) with a non-zero head:
  // 1 taken, 2 a lagging tail was advanced (retry at once), 0 the snapshot
  // went stale or an exchange was lost (retry after a pause), -1 the queue
  // is empty.
  int detachHead(uint64_t w, uint64_t link);

  alignas(64) std::atomic<uint64_t> m_head;
  alignas(64) CommandNode* m_base;
};

class alignas(64) NodePool : public NodeFifo {
 public:
  // Resets every node and pushes 1..count-1 in ascending order.
  void init(CommandNode* base, uint16_t count);
};
static_assert(sizeof(NodePool) == 128);

class alignas(64) RunQueue : public NodeFifo {
 public:
  void init(CommandNode* base) { initEmpty(base); }
  // Hands out one piece of the head job: *remaining is the count before the
  // piece was taken, so the piece index is pieceCount - *remaining.
  bool popPiece(CommandNode** node, uint32_t* remaining);
};
static_assert(sizeof(RunQueue) == 128);

// Links b after a in a chain being built for one push: next = b, removed
// bit clear, tag bumped.
inline void chainQueueLink(CommandNode* a, uint16_t bIndex) {
  uint64_t link = a->queueLink.load();
  a->queueLink.store(relink(link, link & kLinkLowMask, bIndex));
}

// Sets a refilled job's remaining-piece word to count with the tag bumped, so
// that a thread still holding the node's previous job cannot take a piece.
inline void refillRemaining(CommandNode* node, uint32_t count) {
  uint64_t old = node->remainingRef().load();
  node->remainingRef().store(uint64_t{count} | (uint64_t{linkTag(old) + 1} << 32));
}

}  // namespace taskloom
