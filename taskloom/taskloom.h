// Public interface of libtaskloom, the job manager.
//
// A caller sizes a memory block for its configuration
// (Taskloom::getRequiredMemorySize), hands a 256-byte-aligned block of that
// size to Taskloom::create, takes a SequenceDispatcher for the priority it
// wants, and records jobs, barriers and waits into JobSequence objects that
// the dispatcher hands out. Everything lives inside the caller's block; the
// library allocates nothing. Every operation that can fail returns a 32-bit
// status, 0 on success.
#pragma once

#include <cstddef>
#include <cstdint>

#define TASKLOOM_EXPORT __attribute__((visibility("default")))

namespace taskloom {

// ---- Status codes ------------------------------------------------------------

inline constexpr uint32_t TASKLOOM_ERROR_INVALID_ARGUMENT = 0x81580000;
inline constexpr uint32_t TASKLOOM_ERROR_NULL_POINTER = 0x81580001;
inline constexpr uint32_t TASKLOOM_ERROR_OUT_OF_NODES = 0x81580002;
inline constexpr uint32_t TASKLOOM_ERROR_SEQUENCE_FULL = 0x81580003;
inline constexpr uint32_t TASKLOOM_ERROR_NO_FREE_SEQUENCE = 0x81580006;
inline constexpr uint32_t TASKLOOM_ERROR_INVALID_SEQUENCE = 0x81580007;
inline constexpr uint32_t TASKLOOM_ERROR_INVALID_CONFIG = 0x81581000;
inline constexpr uint32_t TASKLOOM_ERROR_NULL_MEMORY = 0x81581001;
inline constexpr uint32_t TASKLOOM_ERROR_MEMORY_TOO_SMALL = 0x81581002;
inline constexpr uint32_t TASKLOOM_ERROR_NOT_CREATED = 0x81581010;
inline constexpr uint32_t TASKLOOM_ERROR_ALREADY_CREATED = 0x81581020;
inline constexpr uint32_t TASKLOOM_ERROR_MEMORY_ALIGNMENT = 0x81581030;
inline constexpr uint32_t TASKLOOM_ERROR_MEMORY_TYPE = 0x81581040;
inline constexpr uint32_t TASKLOOM_ERROR_MEMORY_PROTECTION = 0x81581050;

// ---- Records -----------------------------------------------------------------

// Worker-thread settings; a null pointer means the defaults shown.
struct ThreadConfig {
  uint32_t flags = 0;               // bit 0: the GPU event thread uses the two gpu fields
  uint32_t coreMask = 0x2003F;      // bits 0-6 cores; bit 16 one worker per core, bit 17 shared
  uint32_t stackSize = 0x10000;     // at least 16384
  uint32_t priority = 700;          // 256 (highest) .. 767
  const char* name = nullptr;       // null: "TaskloomWorker%u"
  uint32_t spinMicroseconds = 0;    // at most 50
  uint32_t gpuThreadAffinity = 0x3F;
  uint32_t gpuThreadPriority = 256;
  uint32_t reserved = 0;
};
static_assert(sizeof(ThreadConfig) == 40);
static_assert(offsetof(ThreadConfig, name) == 16);
static_assert(offsetof(ThreadConfig, reserved) == 36);

// What a configuration needs, for the size query.
struct ManagerParams {
  uint32_t flags;         // bit 0: GPU sequences are configured
  uint32_t threads;       // 1..6
  uint32_t cpuSequences;  // at most 32
  uint32_t pieces;        // job pieces over all sequences
  uint32_t commands;      // job and dispatch commands over all sequences
  uint32_t barriers;
  uint32_t waits;
  uint32_t gpuSequences;  // read when bit 0 of flags is set
  uint64_t queueMask;     // bit 8p+q: queue q of compute pipe p
};
static_assert(sizeof(ManagerParams) == 40);
static_assert(offsetof(ManagerParams, queueMask) == 32);

// A job runs as `pieces` calls function(argument, piece index), possibly on
// several workers at once.
using JobFunction = void (*)(uint64_t argument, uint32_t piece);

// ---- Job sequences -----------------------------------------------------------

// An ordered stream of commands. Jobs that follow each other run
// concurrently; a barrier starts only after every earlier command has
// finished, and nothing after it starts before it; a wait blocks the caller
// until everything recorded before it has finished.
class JobSequenceBase {
 public:
  virtual uint32_t addJob(JobFunction function, uint64_t argument, uint32_t pieces,
                          uint64_t tag) = 0;
  virtual uint32_t addBarrier() = 0;
  virtual uint32_t wait() = 0;
  // Sequences live in the manager's block: destroying one frees nothing.
  virtual ~JobSequenceBase() = default;
  virtual uint32_t addDispatch(const void* shader, uint64_t userData, int32_t x, int32_t y,
                               int32_t z, uint64_t tag) = 0;
  virtual uint32_t addDispatchIndirect(const void* shader, uint64_t userData,
                                       uint64_t argumentAddress, uint64_t tag) = 0;
  static void operator delete(void*) {}
};

struct ManagerCore;
class JobSequence;

// Hands out and takes back the manager's sequences; every sequence created
// through a dispatcher sends its jobs to the run queue of its priority.
class SequenceDispatcher {
 public:
  SequenceDispatcher(ManagerCore* core, JobSequence* cpuSequences, JobSequence* gpuSequences,
                     uint16_t priority, uint32_t cpuCount, uint32_t gpuCount);

  virtual uint32_t createSequence(JobSequenceBase** sequence, uint32_t pieces, uint32_t commands,
                                  uint32_t barriers, uint32_t waits, uint64_t tag);
  virtual uint32_t destroySequence(JobSequenceBase* sequence);
  // Dispatchers live in the manager's block: destroying one frees nothing.
  virtual ~SequenceDispatcher();
  virtual uint32_t createGpuSequence(JobSequenceBase** sequence, uint32_t pieces,
                                     uint32_t commands, uint32_t barriers, uint32_t waits,
                                     uint64_t tag);
  virtual uint32_t destroyGpuSequence(JobSequenceBase* sequence);
  static void operator delete(void*) {}

 private:
  uint32_t create(bool gpu, JobSequenceBase** sequence, uint32_t pieces, uint32_t commands,
                  uint32_t barriers, uint32_t waits, uint64_t tag);
  uint32_t destroy(bool gpu, JobSequenceBase* sequence);

  void* m_cpuFreeMask;  // std::atomic<uint32_t> inside the core
  void* m_gpuFreeMask;
  ManagerCore* m_core;
  JobSequence* m_cpuSequences;
  JobSequence* m_gpuSequences;
  uint16_t m_priority;
  uint32_t m_cpuCount;
  uint32_t m_gpuCount;
};
static_assert(sizeof(SequenceDispatcher) == 64);

// ---- The handle --------------------------------------------------------------

class TASKLOOM_EXPORT Taskloom {
 public:
  // Receives the core whenever the handle lets go of one.
  struct ReleaseCallback {
    void (*function)(void* userData, ManagerCore* core);
    void* userData;
  };

  Taskloom();
  // Stops and detaches a manager that is still attached.
  ~Taskloom();
  Taskloom(const Taskloom&) = delete;
  Taskloom& operator=(const Taskloom&) = delete;

  // Bytes a configuration needs; 0 when the parameters are invalid.
  static uint64_t getRequiredMemorySize(const ManagerParams* params);

  uint32_t create(void* block, uint64_t blockSize, uint32_t threads, uint32_t sequences,
                  const ThreadConfig* config);
  // As create, with gpuSequences GPU sequence slots as well, each with its
  // own compute queue: bit 8p+q of queueMask is queue q of compute pipe p.
  // The block must be GPU memory of type 0.
  uint32_t createWithGpu(void* block, uint64_t blockSize, uint32_t threads,
                         uint32_t cpuSequences, uint32_t gpuSequences, uint64_t queueMask,
                         const ThreadConfig* config);
  uint32_t destroy();
  // Priority 0 (normal) or 1 (high); null for another priority or without
  // a manager. The two families are configured identically.
  SequenceDispatcher* getDispatcher(uint16_t priority);
  SequenceDispatcher* getDispatcherB(uint16_t priority);
  // Number of workers that keep polling instead of sleeping.
  uint32_t setActiveWorkerCount(uint32_t count);

  // The attached manager, for the library's own tests.
  __attribute__((visibility("hidden"))) ManagerCore* attachedCore() const { return m_core; }

 private:
  // The part of create and createWithGpu after their own checks.
  __attribute__((visibility("hidden"))) uint32_t attach(void* block, uint64_t blockSize,
                                                       uint32_t threads, uint32_t cpuSequences,
                                                       uint32_t gpuSequences, uint64_t queueMask,
                                                       const ThreadConfig* config);

  ManagerCore* m_core;
  ReleaseCallback m_release;
};

}  // namespace taskloom
