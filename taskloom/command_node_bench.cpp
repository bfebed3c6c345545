// Node pool pop/push pairs on 1..8 threads, beside moodycamel's
// ConcurrentQueue and oneTBB's concurrent_queue holding the same 64 indices.
#include <benchmark/benchmark.h>

#include <memory>

#include "taskloom/command_node.h"

#if __has_include(<concurrentqueue/concurrentqueue.h>)
#include <concurrentqueue/concurrentqueue.h>
#define VL_HAVE_MOODYCAMEL 1
#endif
#ifdef VL_HAVE_TBB
#include <tbb/concurrent_queue.h>
#endif

namespace taskloom {
namespace {

// Node 0 is the sentinel, so 65 nodes leave indices 1 to 64 in circulation.
constexpr uint16_t kNodes = 65;

std::unique_ptr<CommandNode[]> g_nodes;
NodePool g_pool;

void BM_NodePoolPopPush(benchmark::State& state) {
  // Only thread 0 builds the pool. The others wait at the start barrier of the loop over state, so
  // none of them pops before init is done. Each run starts with a new array.
  if (state.thread_index() == 0) {
    g_nodes.reset(new CommandNode[kNodes]);
    g_pool.init(g_nodes.get(), kNodes);
  }
  for (auto _ : state) {
    CommandNode* n = nullptr;
    if (g_pool.pop(&n)) g_pool.push(n);
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NodePoolPopPush)->ThreadRange(1, 8)->UseRealTime();

void BM_RunQueuePopPiece(benchmark::State& state) {
  static RunQueue queue;
  static std::unique_ptr<CommandNode[]> nodes;
  if (state.thread_index() == 0) {
    nodes.reset(new CommandNode[2]);
    nodes[1].reset();
    queue.init(nodes.get());
    // With this count popPiece stays on its compare-exchange of the remaining word for as long as
    // left is at least 2, and the node stays at the head meanwhile.
    nodes[1].pieceCount = 0xFFFFFFFF;
    refillRemaining(&nodes[1], 0xFFFFFFFF);
    queue.push(&nodes[1]);
  }
  for (auto _ : state) {
    CommandNode* n = nullptr;
    uint32_t left = 0;
    benchmark::DoNotOptimize(queue.popPiece(&n, &left));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RunQueuePopPiece)->ThreadRange(1, 8)->UseRealTime();

#ifdef VL_HAVE_MOODYCAMEL
moodycamel::ConcurrentQueue<uint16_t> g_moody;

void BM_MoodycamelPopPush(benchmark::State& state) {
  if (state.thread_index() == 0) {
    uint16_t drop;
    // The queue outlives a run, so what the previous run left is drained first; otherwise the
    // indices would pile up beyond 64.
    while (g_moody.try_dequeue(drop)) {
    }
    for (uint16_t i = 1; i < kNodes; ++i) g_moody.enqueue(i);
  }
  for (auto _ : state) {
    uint16_t i = 0;
    if (g_moody.try_dequeue(i)) g_moody.enqueue(i);
    benchmark::DoNotOptimize(i);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MoodycamelPopPush)->ThreadRange(1, 8)->UseRealTime();
#endif

#ifdef VL_HAVE_TBB
tbb::concurrent_queue<uint16_t> g_tbb;

void BM_TbbQueuePopPush(benchmark::State& state) {
  if (state.thread_index() == 0) {
    // clear must not run beside other operations; here the other threads still wait at the loop's
    // start barrier.
    g_tbb.clear();
    for (uint16_t i = 1; i < kNodes; ++i) g_tbb.push(i);
  }
  for (auto _ : state) {
    uint16_t i = 0;
    if (g_tbb.try_pop(i)) g_tbb.push(i);
    benchmark::DoNotOptimize(i);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TbbQueuePopPush)->ThreadRange(1, 8)->UseRealTime();
#endif

}  // namespace
}  // namespace taskloom
