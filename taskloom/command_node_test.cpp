/*
 * Checks the node pool and the run queue, first on one thread for exact order, then on six or
 * eight threads for lost or doubled nodes and pieces. The run queue tests take job nodes from a
 * pool and push them to a queue over the same array, so an index names the same node in both.
 * Worker threads only count what they receive; the counts are checked after the joins.
 */
#include "taskloom/command_node.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "testing/stress_scale.h"
#include "testing/deadline.h"

namespace taskloom {
namespace {

using testing_support::stressCount;

using namespace std::chrono_literals;
using testing_support::Deadline;

// Owns the array. Pool and queue keep only a raw pointer to its start, so it is declared before
// them and outlives them.
struct Nodes {
  explicit Nodes(uint16_t n) : nodes(new CommandNode[n]), count(n) {}
  std::unique_ptr<CommandNode[]> nodes;
  uint16_t count;
};

std::vector<uint16_t> drain(NodePool& pool) {
  std::vector<uint16_t> out;
  CommandNode* n = nullptr;
  while (pool.pop(&n)) out.push_back(pool.indexOf(n));
  return out;
}

// A job node of count pieces, as recording fills it.
CommandNode* job(NodePool& pool, uint32_t count, uint64_t argument = 0) {
  CommandNode* n = nullptr;
  EXPECT_TRUE(pool.pop(&n));
  n->type = kCommandJob;
  n->word1 = argument;
  n->pieceCount = count;
  n->finishedRef().store(0);
  refillRemaining(n, count);
  return n;
}

TEST(NodePool, HandsOutNodesInOrderAndRecyclesThem) {
  // count includes the sentinel, so 1 means an empty pool and 4 means nodes 1 to 3. secondPops
  // equals pushBack because the pool is a FIFO.
  struct Row {
    uint16_t count;
    std::vector<uint16_t> pushBack;
    std::vector<uint16_t> firstPops, secondPops;
  };
  const Row rows[] = {
      {1, {}, {}, {}},
      {2, {1}, {1}, {1}},
      {4, {3, 1, 2}, {1, 2, 3}, {3, 1, 2}},
      {6, {5, 4, 3, 2, 1}, {1, 2, 3, 4, 5}, {5, 4, 3, 2, 1}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.count);
    Nodes nodes(row.count);
    NodePool pool;
    pool.init(nodes.nodes.get(), row.count);
    EXPECT_EQ(drain(pool), row.firstPops);
    for (uint16_t i : row.pushBack) pool.push(pool.at(i));
    EXPECT_EQ(drain(pool), row.secondPops);
    CommandNode* n = nullptr;
    EXPECT_FALSE(pool.pop(&n));
  }
}

TEST(NodePool, NodeThatLeftAsLastElementDoesNotDiscardTheQueue) {
  Nodes nodes(4);
  NodePool pool;
  pool.init(nodes.nodes.get(), 2);  // only node 1
  CommandNode* n = nullptr;
  ASSERT_TRUE(pool.pop(&n));
  EXPECT_EQ(pool.indexOf(n), 1);
  pool.push(n);                   // it still carried the removed bit
  nodes.nodes[2].reset();
  pool.push(pool.at(2));          // must be appended, not replace the queue
  // If node 1 came back with its removed bit set, the push of node 2 would take the queue for
  // empty and set head and tail to 2, and the drain would give only 2.
  EXPECT_EQ(drain(pool), (std::vector<uint16_t>{1, 2}));
}

TEST(NodePool, PushesAChainInChainOrder) {
  Nodes nodes(8);
  NodePool pool;
  pool.init(nodes.nodes.get(), 8);
  std::vector<CommandNode*> taken;
  CommandNode* n = nullptr;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(pool.pop(&n));
    taken.push_back(n);
  }
  chainQueueLink(taken[2], pool.indexOf(taken[0]));
  chainQueueLink(taken[0], pool.indexOf(taken[1]));
  pool.push(taken[2], taken[1]);  // 3 -> 1 -> 2, behind 4..7
  // push leaves the tail at node 3, the first of the chain. When the head gets there too, pop
  // finds next 1 in the link, moves the tail on to 1 and only then takes node 3.
  EXPECT_EQ(drain(pool), (std::vector<uint16_t>{4, 5, 6, 7, 3, 1, 2}));
}

TEST(RunQueue, HandsOutPiecesInAscendingOrder) {
  Nodes nodes(8);
  NodePool pool;
  pool.init(nodes.nodes.get(), 8);
  RunQueue queue;
  queue.init(nodes.nodes.get());
  CommandNode* out = nullptr;
  uint32_t left = 0;
  EXPECT_FALSE(queue.popPiece(&out, &left));

  CommandNode* five = job(pool, 5);
  queue.push(five);
  // left still counts the piece being taken, so the values 5 down to 1 stand for the piece indices
  // 0 to 4.
  for (uint32_t expected = 5; expected >= 1; --expected) {
    ASSERT_TRUE(queue.popPiece(&out, &left));
    EXPECT_EQ(out, five);
    EXPECT_EQ(left, expected);
  }
  EXPECT_FALSE(queue.popPiece(&out, &left));

  CommandNode* one = job(pool, 1);
  CommandNode* three = job(pool, 3);
  queue.push(one);
  queue.push(three);
  std::vector<std::pair<CommandNode*, uint32_t>> got;
  while (queue.popPiece(&out, &left)) got.push_back({out, left});
  EXPECT_EQ(got, (std::vector<std::pair<CommandNode*, uint32_t>>{
                     {one, 1}, {three, 3}, {three, 2}, {three, 1}}));

  // A batch linked through the queue links, pushed at once.
  CommandNode* a = job(pool, 2);
  CommandNode* b = job(pool, 1);
  chainQueueLink(a, pool.indexOf(b));
  queue.push(a, b);
  got.clear();
  while (queue.popPiece(&out, &left)) got.push_back({out, left});
  EXPECT_EQ(got, (std::vector<std::pair<CommandNode*, uint32_t>>{{a, 2}, {a, 1}, {b, 1}}));
}

TEST(NodePoolStress, ConcurrentPopPushKeepsEveryNodeExactlyOnce) {
  Deadline deadline(120s, "pool stress");
  constexpr uint16_t kNodes = 64;
  const uint32_t pairs = stressCount(1000000) / 8;  // 10^6 pairs over all threads
  Nodes nodes(kNodes + 1);
  NodePool pool;
  pool.init(nodes.nodes.get(), kNodes + 1);
  std::vector<std::thread> threads;
  std::atomic<uint64_t> emptyPops{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      CommandNode* n = nullptr;
      for (uint32_t i = 0; i < pairs; ++i) {
        if (!pool.pop(&n)) {
          emptyPops.fetch_add(1);
          continue;
        }
        pool.push(n);
      }
    });
  }
  for (auto& t : threads) t.join();
  // 8 threads hold at most 8 of 64 nodes, so the pool is never empty.
  EXPECT_EQ(emptyPops.load(), 0u);
  // A count of 0 is a lost node, 2 or more a doubled one; a hit at index 0 would mean the sentinel
  // was handed out.
  std::vector<int> seen(kNodes + 1, 0);
  for (uint16_t i : drain(pool)) ++seen[i];
  EXPECT_EQ(seen[0], 0);
  for (uint16_t i = 1; i <= kNodes; ++i) EXPECT_EQ(seen[i], 1) << "node " << i;
}

TEST(RunQueueStress, EveryPieceOfALargeJobRunsOnce) {
  Deadline deadline(120s, "piece stress");
  constexpr uint32_t kPieces = 32767;
  Nodes nodes(4);
  NodePool pool;
  pool.init(nodes.nodes.get(), 4);
  RunQueue queue;
  queue.init(nodes.nodes.get());
  std::vector<std::atomic<uint32_t>> hits(kPieces);
  queue.push(job(pool, kPieces));
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&] {
      // pieceCount stays fixed while pieces go out, so the index below is 32767 - left: 0 for the
      // first piece and 32766 for the last, where left is 1.
      CommandNode* n = nullptr;
      uint32_t left = 0;
      while (queue.popPiece(&n, &left)) hits[n->pieceCount - left].fetch_add(1);
    });
  }
  for (auto& t : threads) t.join();
  for (uint32_t i = 0; i < kPieces; ++i) ASSERT_EQ(hits[i].load(), 1u) << "piece " << i;
}

// Six threads take pieces of the job in one node; whoever finishes a
// generation's last piece refills the node with the next generation
// (pieceCount(g) pieces, the generation number as the argument) and pushes it
// again. record(generation, piece, count) sees every piece handed out.
template <typename PieceCount, typename Record>
void refillGenerations(uint32_t generations, PieceCount pieceCount, Record record) {
  Nodes nodes(4);
  NodePool pool;
  pool.init(nodes.nodes.get(), 4);
  RunQueue queue;
  queue.init(nodes.nodes.get());
  std::atomic<uint32_t> finishedGenerations{0};
  queue.push(job(pool, pieceCount(0), 0));
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&] {
      CommandNode* n = nullptr;
      uint32_t left = 0;
      while (finishedGenerations.load() < generations) {
        // The queue is empty while a finished node is being refilled, so false means try again,
        // not stop.
        if (!queue.popPiece(&n, &left)) continue;
        // Both fields are read before this piece is counted as finished. Until then finishedPieces
        // cannot reach the count, so no other thread can refill the node and change them.
        const uint64_t g = n->word1;
        const uint32_t count = n->pieceCount;
        record(g, count - left, count);
        // fetch_add gives each thread a different value, so just one sees the count reached and
        // owns the node from here on.
        if (n->finishedRef().fetch_add(1) + 1 == count) {
          const uint32_t next = finishedGenerations.fetch_add(1) + 1;
          if (next < generations) {
            // The node is in no queue now, so plain stores do for these two fields. push has to
            // come last, as it shows the node to the other threads.
            n->word1 = next;
            n->pieceCount = pieceCount(next);
            n->finishedRef().store(0);
            refillRemaining(n, n->pieceCount);
            queue.push(n);
          }
        }
      }
    });
  }
  for (auto& t : threads) t.join();
}

TEST(RunQueueStress, RefilledNodeNeverLeaksAPieceIntoItsNextJob) {
  Deadline deadline(120s, "refill stress");
  const uint32_t generations = stressCount(100000);
  constexpr uint32_t kMaxPieces = 7;
  std::vector<std::atomic<uint8_t>> hits(size_t{generations} * kMaxPieces);
  refillGenerations(
      generations, [](uint32_t g) { return 1 + g % kMaxPieces; },
      [&](uint64_t g, uint32_t piece, uint32_t) { hits[g * kMaxPieces + piece].fetch_add(1); });
  for (uint32_t g = 0; g < generations; ++g) {
    const uint32_t count = 1 + g % kMaxPieces;
    for (uint32_t p = 0; p < kMaxPieces; ++p) {
      // Generation 3 has 1 + 3 % 7 = 4 pieces: slots 0 to 3 must hold 1 and slots 4 to 6 must stay
      // 0.
      ASSERT_EQ(hits[size_t{g} * kMaxPieces + p].load(), p < count ? 1u : 0u)
          << "generation " << g << " piece " << p;
    }
  }
}

// A 64-bit mix of a piece index: the sum over a generation's pieces changes
// when a piece is missing or handed out twice.
uint64_t pieceHash(uint64_t piece) {
  // Adding 1 keeps piece 0 from mapping to 0, which would leave the sum unchanged if that piece
  // were missing.
  uint64_t x = (piece + 1) * 0x9E3779B97F4A7C15ull;
  x ^= x >> 31;
  x *= 0xBF58476D1CE4E5B9ull;
  return x ^ (x >> 29);
}

// The largest job, refilled into its own node 10^5 times between shorter
// ones: no thread still holding a word of an earlier generation takes a piece.
TEST(RunQueueStress, LargestJobRefilledManyTimesHandsOutEveryPieceOnce) {
  Deadline deadline(240s, "large refill stress");
  const uint32_t generations = stressCount(100000);
  // Generations 0, 250, 500 and so on get the large job, the rest 1 to 7 pieces: 251 gets 1 + 251
  // % 7 = 7.
  auto pieceCount = [](uint32_t g) { return g % 250 == 0 ? 32767u : 1 + g % 7; };
  // The number of pieces alone would miss one lost and another doubled: 0, 0, 2 instead of 0, 1, 2
  // still makes three, but the hash sum differs.
  struct Tally {
    std::atomic<uint32_t> pieces{0};
    std::atomic<uint64_t> hashSum{0};
    std::atomic<uint32_t> outOfRange{0};
  };
  std::vector<Tally> tally(generations);
  refillGenerations(generations, pieceCount, [&](uint64_t g, uint32_t piece, uint32_t count) {
    // The index count - left is unsigned: a left of 5 against a count of 2 wraps to 4294967293 and
    // is caught here.
    if (piece >= count) tally[g].outOfRange.fetch_add(1);
    tally[g].pieces.fetch_add(1);
    tally[g].hashSum.fetch_add(pieceHash(piece));
  });
  // Computed once, as the large generations share the same sum. Both sides wrap modulo 2^64, so
  // the order in which the threads add does not matter.
  uint64_t largeSum = 0;
  for (uint32_t p = 0; p < 32767; ++p) largeSum += pieceHash(p);
  for (uint32_t g = 0; g < generations; ++g) {
    const uint32_t count = pieceCount(g);
    uint64_t want = largeSum;
    if (count != 32767) {
      want = 0;
      for (uint32_t p = 0; p < count; ++p) want += pieceHash(p);
    }
    ASSERT_EQ(tally[g].outOfRange.load(), 0u) << "generation " << g;
    ASSERT_EQ(tally[g].pieces.load(), count) << "generation " << g;
    ASSERT_EQ(tally[g].hashSum.load(), want) << "generation " << g;
  }
}

}  // namespace
}  // namespace taskloom
