// Creates a job manager with three workers in a block of its own, records
// two jobs, a barrier and a third job into one sequence, waits, and prints
// what ran and in which order.
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "taskloom/taskloom.h"

namespace {

// Pieces update the three atomics from worker threads; main reads them for its report after the
// wait.
struct Job {
  const char* name;
  uint32_t pieces;
  std::atomic<uint32_t> ran{0};
  // Starts at the largest value so the first tick is smaller; lastEnd starts at 0 because ticks
  // begin at 1.
  std::atomic<uint64_t> firstStart{~uint64_t{0}};
  std::atomic<uint64_t> lastEnd{0};
};

// A logical clock: fetch_add gives no tick twice, so starts and ends can be ordered strictly.
std::atomic<uint64_t> g_clock{0};

void runPiece(uint64_t argument, uint32_t) {
  auto* job = reinterpret_cast<Job*>(argument);
  const uint64_t start = g_clock.fetch_add(1) + 1;
  uint64_t seen = job->firstStart.load();
  // Keeps the minimum. A failed exchange reloads seen, so with start 3 the loop retries against 7
  // but stops once another piece has stored 2.
  while (start < seen && !job->firstStart.compare_exchange_weak(seen, start)) {
  }
  // volatile keeps the compiler from removing the loop.
  volatile uint64_t sink = 0;
  for (uint32_t i = 0; i < 100000; ++i) sink = sink + i;  // a little work
  job->ran.fetch_add(1);
  const uint64_t end = g_clock.fetch_add(1) + 1;
  seen = job->lastEnd.load();
  // The mirror image of the loop above: keeps the maximum.
  while (end > seen && !job->lastEnd.compare_exchange_weak(seen, end)) {
  }
}

int fail(const char* what, uint32_t status) {
  std::printf("%s failed: 0x%08X\n", what, status);
  return 1;
}

}  // namespace

int main() {
  using namespace taskloom;
  const uint32_t threads = 3;
  ManagerParams params{0, threads, 1, 16, 8, 2, 2, 0, 0};
  const uint64_t size = Taskloom::getRequiredMemorySize(&params);
  void* block = std::aligned_alloc(256, (size + 255) & ~uint64_t{255});
  if (!block) return 1;
  std::printf("taskloom: %u workers, one sequence, block of %llu bytes\n", threads,
              static_cast<unsigned long long>(size));

  int result = 0;
  {
    Taskloom manager;
    if (uint32_t status = manager.create(block, size, threads, 1, nullptr)) {
      std::free(block);
      return fail("create", status);
    }
    JobSequenceBase* sequence = nullptr;
    if (uint32_t status =
            manager.getDispatcher(0)->createSequence(&sequence, 16, 8, 2, 2, 0x44454D4F)) {
      return fail("createSequence", status);
    }
    Job a{"A", 4}, b{"B", 3}, c{"C", 2};
    sequence->addJob(runPiece, reinterpret_cast<uint64_t>(&a), a.pieces, 1);
    sequence->addJob(runPiece, reinterpret_cast<uint64_t>(&b), b.pieces, 2);
    sequence->addBarrier();
    sequence->addJob(runPiece, reinterpret_cast<uint64_t>(&c), c.pieces, 3);
    // The pieces hold the addresses of a, b and c on this stack, so the wait has to come before
    // they are read or go out of scope.
    const uint32_t waited = sequence->wait();
    std::printf("recorded: job A (%u pieces), job B (%u pieces), barrier, job C (%u pieces), "
                "wait -> 0x%08X\n",
                a.pieces, b.pieces, c.pieces, waited);
    for (Job* job : {&a, &b, &c}) {
      std::printf("job %s: %u of %u pieces ran\n", job->name, job->ran.load(), job->pieces);
    }
    // A and B have 7 pieces and use ticks 1 to 14, so C's first start is 15 when the barrier
    // holds.
    const bool ordered = c.firstStart.load() > a.lastEnd.load() &&
                         c.firstStart.load() > b.lastEnd.load();
    // Two intervals overlap if each starts before the other ends. This is printed but does not
    // affect the result, since scheduling may run the jobs one after the other.
    const bool overlapped = a.firstStart.load() < b.lastEnd.load() &&
                            b.firstStart.load() < a.lastEnd.load();
    std::printf("A and B ran side by side: %s\n", overlapped ? "yes" : "no (one after the other)");
    std::printf("C started only after A and B had finished: %s\n", ordered ? "yes" : "NO");
    manager.getDispatcher(0)->destroySequence(sequence);
    const uint32_t destroyed = manager.destroy();
    std::printf("manager destroyed: 0x%08X\n", destroyed);
    result = (waited == 0 && ordered && destroyed == 0 && a.ran == a.pieces &&
              b.ran == b.pieces && c.ran == c.pieces)
                 ? 0
                 : 1;
  }
  std::free(block);
  return result;
}
