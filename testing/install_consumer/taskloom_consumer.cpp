// Uses the installed libtaskloom from C++: one manager, one sequence, two
// jobs on either side of a barrier, and every piece accounted for.
#include <taskloom/taskloom.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

std::atomic<uint32_t> g_firstRan{0};
// Counts the runs of second that found all runs of first finished.
std::atomic<uint32_t> g_secondSawFirst{0};

void first(uint64_t, uint32_t) { g_firstRan.fetch_add(1); }

// The first parameter carries the value given to addJob, here the 5 runs expected of first.
void second(uint64_t expected, uint32_t) {
  if (g_firstRan.load() == expected) g_secondSawFirst.fetch_add(1);
}

}  // namespace

int main() {
  using namespace taskloom;
  const uint32_t threads = 2;
  ManagerParams params{0, threads, 1, 16, 8, 2, 2, 0, 0};
  const uint64_t size = Taskloom::getRequiredMemorySize(&params);
  if (size == 0) return 1;
  // aligned_alloc wants a size that is a multiple of the alignment, so 1000 bytes would become
  // 1024.
  void* block = std::aligned_alloc(256, (size + 255) & ~uint64_t{255});
  if (!block) return 1;
  int result = 1;
  {
    // The manager lives in an inner scope so that it is gone before its block is freed.
    Taskloom manager;
    if (manager.create(block, size, threads, 1, nullptr) == 0) {
      JobSequenceBase* sequence = nullptr;
      if (manager.getDispatcher(0)->createSequence(&sequence, 16, 8, 2, 2, 1) == 0) {
        sequence->addJob(first, 0, 5, 1);
        sequence->addBarrier();
        sequence->addJob(second, 5, 3, 2);
        // The counters are judged only after this wait, when the jobs have had their chance to
        // run.
        const uint32_t waited = sequence->wait();
        manager.getDispatcher(0)->destroySequence(sequence);
        if (waited == 0 && g_firstRan.load() == 5 && g_secondSawFirst.load() == 3) result = 0;
      }
      // Runs even if no sequence was created, and a failure here overrides an earlier success.
      if (manager.destroy() != 0) result = 1;
    }
  }
  std::free(block);
  std::printf("taskloom consumer: %s\n", result == 0 ? "ok" : "FAILED");
  return result;
}
