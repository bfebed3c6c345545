// The job manager beside oneTBB on the same workloads, 1..6 workers:
// per-job overhead (K empty one-piece jobs recorded, run and waited for),
// throughput of one 32767-piece job, the latency of 255 (job, barrier)
// pairs, and the wake-up latency from recording a job to its first piece.
// TBB runs in a task_arena of the same concurrency (its calling thread takes
// part in the work; the job manager's caller only records and waits).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <vector>

#include "platform/kernel_services.h"
#include "taskloom/manager_core.h"
#include "taskloom/taskloom.h"

#ifdef VL_HAVE_TBB
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>
#include <tbb/task_group.h>
#endif

namespace {

using namespace taskloom;
using Clock = std::chrono::steady_clock;

// spinMicroseconds: how long idle workers and blocked waiters poll before
// they sleep (0, the default, or the largest accepted, 50).
struct Manager {
  // The block size is queried with the same capacities that createSequence is given below (32767,
  // 1023, 255, 63), so the one sequence fits. A failure leaves ok false, which the benchmarks
  // check before they touch the sequence.
  explicit Manager(uint32_t workers, uint32_t spinMicroseconds = 0) {
    ManagerParams p{0, workers, 1, 32767, 1023, 255, 63, 0, 0};
    size = Taskloom::getRequiredMemorySize(&p);
    // aligned_alloc wants a size that is a multiple of the alignment, so the size is rounded up:
    // 1000 bytes become (1000 + 255) & ~255 = 1024. create is still given the exact size.
    block = std::aligned_alloc(256, (size + 255) & ~uint64_t{255});
    ThreadConfig config;
    config.spinMicroseconds = spinMicroseconds;
    // The && stops at a failed create, so no dispatcher is asked for then and sequence stays null
    // for the destructor.
    ok = handle.create(block, size, workers, 1, &config) == 0 &&
         handle.getDispatcher(0)->createSequence(&sequence, 32767, 1023, 255, 63, 0) == 0;
  }
  // The sequence goes first, then the manager, and the block last because the manager lives in it.
  // The explicit destroy is needed: members are destroyed after this body, when the block is
  // already freed.
  ~Manager() {
    if (sequence) handle.getDispatcher(0)->destroySequence(sequence);
    handle.destroy();
    std::free(block);
  }
  Taskloom handle;
  void* block = nullptr;
  uint64_t size = 0;
  JobSequenceBase* sequence = nullptr;
  bool ok = false;
};

void emptyJob(uint64_t, uint32_t) {}
// The argument is the address of an array with one element per piece. No two pieces of a job share
// an element, so plain additions do: piece 5 adds 5 to element 5.
void touchPiece(uint64_t arg, uint32_t piece) {
  reinterpret_cast<uint32_t*>(arg)[piece] += piece;
}

// Gives 6 * 4 = 24 runs, with K in range(0) and the workers in range(1). The largest K, 1023,
// equals the command capacity of Manager's sequence.
void jobArgs(benchmark::internal::Benchmark* b) {
  for (int workers = 1; workers <= 6; ++workers) {
    for (int k : {1, 16, 256, 1023}) b->Args({k, workers});
  }
  // Real time, because the pieces run on other threads and the caller's CPU time would miss them.
  b->UseRealTime();
}

void workerArgs(benchmark::internal::Benchmark* b) {
  b->DenseRange(1, 6)->UseRealTime();
}

// The job manager's runs also take the spin time: {K, workers, spin}.
void spinJobArgs(benchmark::internal::Benchmark* b) {
  for (int spin : {0, 50}) {
    for (int workers = 1; workers <= 6; ++workers) {
      for (int k : {1, 16, 256, 1023}) b->Args({k, workers, spin});
    }
  }
  b->UseRealTime();
}

void spinWorkerArgs(benchmark::internal::Benchmark* b) {
  // Here the workers come first, in range(0), and the spin time is range(1), unlike the runs that
  // also take K.
  for (int spin : {0, 50}) {
    for (int workers = 1; workers <= 6; ++workers) b->Args({workers, spin});
  }
  b->UseRealTime();
}

void BM_Taskloom_EmptyJobs(benchmark::State& state) {
  const auto k = uint32_t(state.range(0));
  Manager m(uint32_t(state.range(1)), uint32_t(state.range(2)));
  if (!m.ok) return state.SkipWithError("create failed");
  for (auto _ : state) {
    // The jobs are recorded without waiting in between, so the single wait below is shared by K
    // jobs.
    for (uint32_t i = 0; i < k; ++i) m.sequence->addJob(emptyJob, 0, 1, 0);
    m.sequence->wait();
  }
  // Counts jobs rather than iterations, so runs with different K compare per job.
  state.SetItemsProcessed(state.iterations() * k);
}
BENCHMARK(BM_Taskloom_EmptyJobs)->Apply(spinJobArgs);

// The same with every worker active (polling instead of sleeping), the
// configuration for callers that feed work continuously.
void BM_Taskloom_EmptyJobsActive(benchmark::State& state) {
  const auto k = uint32_t(state.range(0));
  const auto workers = uint32_t(state.range(1));
  Manager m(workers);
  if (!m.ok) return state.SkipWithError("create failed");
  // With the active count equal to the worker count, permits plus sleepers is 0. A worker already
  // asleep stays there until a signal wakes it, and polls from then on.
  m.handle.setActiveWorkerCount(workers);
  for (auto _ : state) {
    for (uint32_t i = 0; i < k; ++i) m.sequence->addJob(emptyJob, 0, 1, 0);
    m.sequence->wait();
  }
  m.handle.setActiveWorkerCount(0);
  state.SetItemsProcessed(state.iterations() * k);
}
BENCHMARK(BM_Taskloom_EmptyJobsActive)->Apply(jobArgs);

void BM_Taskloom_OneLargeJob(benchmark::State& state) {
  Manager m(uint32_t(state.range(0)), uint32_t(state.range(1)));
  if (!m.ok) return state.SkipWithError("create failed");
  std::vector<uint32_t> out(32767);
  for (auto _ : state) {
    m.sequence->addJob(touchPiece, reinterpret_cast<uint64_t>(out.data()), 32767, 0);
    m.sequence->wait();
  }
  // Makes the array count as used, so the compiler cannot drop the work on it.
  benchmark::DoNotOptimize(out.data());
  state.SetItemsProcessed(state.iterations() * 32767);
}
BENCHMARK(BM_Taskloom_OneLargeJob)->Apply(spinWorkerArgs);

void BM_Taskloom_JobBarrierPairs(benchmark::State& state) {
  Manager m(uint32_t(state.range(0)), uint32_t(state.range(1)));
  if (!m.ok) return state.SkipWithError("create failed");
  for (auto _ : state) {
    // 255 pairs use up the barrier capacity the sequence was created with, so the wait has to come
    // before the next round.
    for (int i = 0; i < 255; ++i) {
      m.sequence->addJob(emptyJob, 0, 1, 0);
      m.sequence->addBarrier();
    }
    m.sequence->wait();
  }
  state.SetItemsProcessed(state.iterations() * 255);
}
BENCHMARK(BM_Taskloom_JobBarrierPairs)->Apply(spinWorkerArgs);

// Written by a worker and read by the caller, hence atomic. It holds a raw steady_clock tick
// count, on the same scale as the t0 it is compared with.
struct WakeStamp {
  std::atomic<int64_t> at{0};
};
void stampNow(uint64_t arg, uint32_t) {
  reinterpret_cast<WakeStamp*>(arg)->at.store(Clock::now().time_since_epoch().count());
}

// Sorts the caller's vector in place and picks by index: 200 samples give indexes 100 and 198, a
// single sample gives index 0 for both. With no samples no counter is set.
void reportPercentiles(benchmark::State& state, std::vector<int64_t>& samples) {
  if (samples.empty()) return;
  std::sort(samples.begin(), samples.end());
  state.counters["p50_ns"] = double(samples[samples.size() / 2]);
  state.counters["p99_ns"] = double(samples[samples.size() * 99 / 100]);
}

// The number is a running total, so callers read it before and after and use the difference.
uint64_t blockingWaits(const CountingSemaphore& s) {
  platform::KernelSemaphoreStats stats{};
  platform::kernelStandInSemaphoreStats(s.handle(), &stats);
  return stats.blockingWaits;
}

// Also counts, per job, the workers that went to sleep in the kernel (each
// such sleep costs a kernel wake later) and the caller's sleeps.
void BM_Taskloom_WakeUpLatency(benchmark::State& state) {
  Manager m(uint32_t(state.range(0)), uint32_t(state.range(1)));
  if (!m.ok) return state.SkipWithError("create failed");
  const ManagerCore* core = m.handle.attachedCore();
  // The manager has room for one sequence, so index 0 is the semaphore its waiting caller uses.
  const CountingSemaphore& callerSemaphore = core->sequenceSemaphores[0];
  std::vector<int64_t> samples;
  WakeStamp stamp;
  // Both baselines are taken after creation, so sleeps that happened before this point are not
  // charged to the jobs.
  const uint64_t workerSleeps = blockingWaits(core->workerSemaphore);
  const uint64_t callerSleeps = blockingWaits(callerSemaphore);
  for (auto _ : state) {
    // Taken before addJob, so a sample includes the cost of recording the job.
    const int64_t t0 = Clock::now().time_since_epoch().count();
    m.sequence->addJob(stampNow, reinterpret_cast<uint64_t>(&stamp), 1, 0);
    m.sequence->wait();
    // Read after the wait, when the job has stored its stamp; an earlier read could return the
    // previous iteration's.
    samples.push_back(stamp.at.load() - t0);
  }
  reportPercentiles(state, samples);
  // At least 1, so the divisions below are defined even if no iteration ran.
  const double jobs = double(std::max<int64_t>(state.iterations(), 1));
  state.counters["worker_sleeps"] = double(blockingWaits(core->workerSemaphore) - workerSleeps) / jobs;
  state.counters["caller_sleeps"] = double(blockingWaits(callerSemaphore) - callerSleeps) / jobs;
}
BENCHMARK(BM_Taskloom_WakeUpLatency)->Apply(spinWorkerArgs);

#ifdef VL_HAVE_TBB
void BM_Tbb_EmptyJobs(benchmark::State& state) {
  const auto k = int(state.range(0));
  // Built outside the timed loop, so the cost of setting up the arena is not measured per
  // iteration.
  tbb::task_arena arena(int(state.range(1)));
  tbb::task_group group;
  for (auto _ : state) {
    // Running and waiting inside execute keeps the tasks within the arena's concurrency limit
    // instead of the default arena's.
    arena.execute([&] {
      for (int i = 0; i < k; ++i) group.run([] {});
      group.wait();
    });
  }
  state.SetItemsProcessed(state.iterations() * k);
}
BENCHMARK(BM_Tbb_EmptyJobs)->Apply(jobArgs);

void BM_Tbb_OneLargeJob(benchmark::State& state) {
  tbb::task_arena arena(int(state.range(0)));
  std::vector<uint32_t> out(32767);
  for (auto _ : state) {
    arena.execute([&] {
      // A grain size of 1 permits splitting down to single pieces, but the partitioner may hand
      // out longer ranges, so the body loops over its range.
      tbb::parallel_for(tbb::blocked_range<uint32_t>(0, 32767, 1),
                        [&](const tbb::blocked_range<uint32_t>& r) {
                          for (uint32_t i = r.begin(); i != r.end(); ++i) {
                            touchPiece(reinterpret_cast<uint64_t>(out.data()), i);
                          }
                        });
    });
  }
  benchmark::DoNotOptimize(out.data());
  state.SetItemsProcessed(state.iterations() * 32767);
}
BENCHMARK(BM_Tbb_OneLargeJob)->Apply(workerArgs);

void BM_Tbb_JobBarrierPairs(benchmark::State& state) {
  tbb::task_arena arena(int(state.range(0)));
  tbb::task_group group;
  for (auto _ : state) {
    arena.execute([&] {
      for (int i = 0; i < 255; ++i) {
        group.run([] {});
        // The caller waits here 255 times per iteration, whereas the job manager's version records
        // its barriers ahead and waits once.
        group.wait();  // the barrier
      }
    });
  }
  state.SetItemsProcessed(state.iterations() * 255);
}
BENCHMARK(BM_Tbb_JobBarrierPairs)->Apply(workerArgs);

void BM_Tbb_WakeUpLatency(benchmark::State& state) {
  tbb::task_arena arena(int(state.range(0)));
  tbb::task_group group;
  std::vector<int64_t> samples;
  WakeStamp stamp;
  for (auto _ : state) {
    const int64_t t0 = Clock::now().time_since_epoch().count();
    arena.execute([&] {
      // Uses the same stamp function as the job manager's run, so both latencies end at the same
      // point.
      group.run([&] { stampNow(reinterpret_cast<uint64_t>(&stamp), 0); });
      group.wait();
    });
    samples.push_back(stamp.at.load() - t0);
  }
  reportPercentiles(state, samples);
}
BENCHMARK(BM_Tbb_WakeUpLatency)->Apply(workerArgs);
#endif

}  // namespace
