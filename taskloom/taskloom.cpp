/*
 * Ties a handle to a manager living in the caller's memory block, and detaches it again. create
 * and createWithGpu check their own arguments and then share attach, which writes the block
 * header, builds the core behind it, initializes it and registers the block. m_core is the one
 * sign of being attached: creating refuses while it is set, and destroy, setActiveWorkerCount and
 * the dispatcher getters give an error or null while it is clear. Wherever a set m_core is let go,
 * it is cleared first and the core is then passed to the release callback.
 */
#include "taskloom/taskloom.h"

#include <new>

#include "platform/kernel_services.h"
#include "platform/object_registry.h"
#include "taskloom/manager_core.h"
#include "taskloom/memory_block.h"

namespace taskloom {

namespace {

constexpr uint32_t kRegistryObjectType = 33;
// CPU write, GPU read and GPU write: what a block with GPU sequences needs.
constexpr int32_t kGpuProtection = 0x32;

// Stands in as the default callback, so the release paths can call m_release.function without a
// null test.
void releaseNothing(void*, ManagerCore*) {}

}  // namespace

Taskloom::Taskloom() : m_core(nullptr), m_release{releaseNothing, nullptr} {}

Taskloom::~Taskloom() {
  // A handle that goes away must not leave threads running in a block its
  // owner is about to free.
  if (m_core) destroy();
}

uint64_t Taskloom::getRequiredMemorySize(const ManagerParams* params) {
  return computeRequiredSize(params);
}

uint32_t Taskloom::create(void* block, uint64_t blockSize, uint32_t threads, uint32_t sequences,
                          const ThreadConfig* config) {
  if (m_core) return TASKLOOM_ERROR_ALREADY_CREATED;
  if (!block) return TASKLOOM_ERROR_NULL_MEMORY;
  // The low eight bits must be zero: an address ending in 0x1100 passes, one ending in 0x1080 does
  // not.
  if (reinterpret_cast<uintptr_t>(block) & 255) return TASKLOOM_ERROR_MEMORY_ALIGNMENT;
  if (sequences < 1 || sequences > kMaxSequences || blockSize == 0 || threads < 1 ||
      threads > kMaxThreads) {
    return TASKLOOM_ERROR_INVALID_CONFIG;
  }
  return attach(block, blockSize, threads, sequences, 0, 0, config);
}

// Either sequence count may be 0, but not both. queueMask has 56 usable bits, and each GPU
// sequence needs one of them: mask 0x5 has two bits set, so it serves two GPU sequences and a
// third is refused.
uint32_t Taskloom::createWithGpu(void* block, uint64_t blockSize, uint32_t threads,
                                 uint32_t cpuSequences, uint32_t gpuSequences, uint64_t queueMask,
                                 const ThreadConfig* config) {
  if (m_core) return TASKLOOM_ERROR_ALREADY_CREATED;
  if (!block) return TASKLOOM_ERROR_NULL_MEMORY;
  if (reinterpret_cast<uintptr_t>(block) & 255) return TASKLOOM_ERROR_MEMORY_ALIGNMENT;
  // Each count on its own: their u32 sum could wrap below the limit.
  if (blockSize == 0 || threads < 1 || threads > kMaxThreads || cpuSequences > kMaxSequences ||
      gpuSequences > kMaxSequences || cpuSequences + gpuSequences == 0 ||
      cpuSequences + gpuSequences > kMaxSequences || (queueMask >> 56) != 0 ||
      uint32_t(__builtin_popcountll(queueMask)) < gpuSequences) {
    return TASKLOOM_ERROR_INVALID_CONFIG;
  }
  if (gpuSequences != 0) {
    // Zeroed so that the tests below read defined values whatever the query fills in. The query's
    // own status is returned only once protection and type have both passed.
    platform::OsMemoryRegionInfo info{};
    const int32_t status = platform::osQueryMemoryRegion(block, 0, &info);
    // All three bits are required: a protection of 0x12 masks to 0x12, not 0x32, and is refused.
    if ((info.protection & kGpuProtection) != kGpuProtection) {
      return TASKLOOM_ERROR_MEMORY_PROTECTION;
    }
    if (info.type != 0) return TASKLOOM_ERROR_MEMORY_TYPE;
    if (status != 0) return uint32_t(status);
  }
  return attach(block, blockSize, threads, cpuSequences, gpuSequences, queueMask, config);
}

uint32_t Taskloom::attach(void* block, uint64_t blockSize, uint32_t threads,
                          uint32_t cpuSequences, uint32_t gpuSequences, uint64_t queueMask,
                          const ThreadConfig* config) {
  // Covers just the header and the core, which attach itself writes; blockSize is passed on to
  // initialize for the rest.
  if (blockSize < kBlockHeaderBytes + kManagerCoreBytes) return TASKLOOM_ERROR_MEMORY_TOO_SMALL;

  auto* bytes = static_cast<uint8_t*>(block);
  writeBlockHeader(bytes, blockSize);
  auto* core = new (bytes + kBlockHeaderBytes) ManagerCore;
  // Returning here leaves m_core null, so the handle stays unattached and the callback is not
  // called, although the header and core are already written.
  if (config && config->flags > 1) return TASKLOOM_ERROR_INVALID_CONFIG;
  // Known before any worker runs, so the workers' profiler markers read it
  // without a race.
  core->managerId = managerIdFor(block);

  m_core = core;
  if (uint32_t status = core->initialize(bytes, blockSize, threads, cpuSequences, config,
                                         gpuSequences, queueMask)) {
    m_core = nullptr;
    m_release.function(m_release.userData, core);
    return status;
  }
  uint32_t id = 0;
  const int32_t registered =
      platform::objdirRegisterObject(block, kRegistryObjectType, "Taskloom", &id);
  if (registered != 0) {
    // The caller sees a failure and will free the block: nothing may keep
    // running inside it.
    core->shutdown();
    m_core = nullptr;
    m_release.function(m_release.userData, core);
    return uint32_t(registered);
  }
  // destroy needs this id to unregister the block.
  core->objectId = id;
  return 0;
}

uint32_t Taskloom::destroy() {
  if (!m_core) return TASKLOOM_ERROR_NOT_CREATED;
  ManagerCore* core = m_core;
  core->shutdown();
  // The id is read from the core, so this has to come before the callback, after which the core is
  // not touched again.
  platform::objdirUnregisterObject(core->objectId);
  m_core = nullptr;
  m_release.function(m_release.userData, core);
  return 0;
}

SequenceDispatcher* Taskloom::getDispatcher(uint16_t priority) {
  return m_core ? m_core->getDispatcher(priority) : nullptr;
}

SequenceDispatcher* Taskloom::getDispatcherB(uint16_t priority) {
  return m_core ? m_core->getDispatcherB(priority) : nullptr;
}

uint32_t Taskloom::setActiveWorkerCount(uint32_t count) {
  if (!m_core) return TASKLOOM_ERROR_NOT_CREATED;
  return m_core->setActiveWorkerCount(count);
}

}  // namespace taskloom
