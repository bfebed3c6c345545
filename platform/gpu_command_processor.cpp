/*
 * Runs the packets that a driver writes into compute queue rings. A doorbell stores the new end of
 * the ring and then either runs the queue on the calling thread or wakes the queue's own thread;
 * both paths meet in runLocked, which lets PacketExecutor decode one packet at a time and
 * publishes the read pointer after it. One mutex guards the queue, shader and registration tables,
 * the latch and the fault text. It is released while a packet executes, so host shaders run
 * without it, while event deliveries run with it held. A queue has to be mapped before its
 * doorbell is accepted, and unmapping waits until its executor has left.
 */
#include "platform/gpu_command_processor.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <pthread.h>

#include "platform/gpu_driver.h"
#include "platform/gpu_memory.h"
#include "platform/gpu_packet_format.h"
#include "platform/kernel_services.h"

namespace platform {

using namespace gpu_format;

namespace {

// A queue's slot is pipe * kGfxqQueuesPerPipe + queue, so with 8 queues per pipe, pipe 6 and queue
// 7 share slot 55. That number is also the queue id handed to callers.
constexpr uint32_t kQueueSlots = kGfxqComputePipes * kGfxqQueuesPerPipe;

// kDone moves the read pointer past the packet. kStalled leaves it in place, so a retry decodes
// the same packet again from its header. kFault also leaves it in place, but the queue then runs
// nothing more until it is mapped anew.
enum class Step { kDone, kStalled, kFault };

// rptr and doorbell are dword offsets into the ring, and equal offsets mean there is nothing to
// run. A ring therefore holds at most dwords - 1 pending dwords. Wrapping is done with dwords - 1
// as a mask, which needs a power of two.
struct Queue {
  bool mapped = false;
  uint32_t pipe = 0;
  uint32_t* ring = nullptr;
  uint32_t dwords = 0;
  uint32_t* readPointer = nullptr;
  uint32_t rptr = 0;      // advanced only by the executing thread, read under the mutex
  uint32_t doorbell = 0;  // guarded by the mutex
  uint32_t doorbells = 0;
  uint32_t dispatches = 0;
  uint32_t events = 0;
  // Set while a thread is inside runLocked, where the mutex is dropped between steps. It keeps a
  // second inline caller from decoding the same packets and tells unmapQueue when the ring is no
  // longer in use.
  bool executing = false;
  bool stalled = false;
  // Stays set until the slot is mapped again; gpuSimClearFault does not touch it.
  bool faulted = false;
  bool stop = false;
  // Register values outlive the packet and the doorbell that set them, so several dispatches can
  // share one program setup. Mapping zeroes them.
  uint32_t sh[kShRegisterCount] = {};
  pthread_t thread{};
  bool hasThread = false;  // an asynchronous executor runs or awaits its join
  std::condition_variable wake;
};

// code is the full byte address, compared for equality with the address rebuilt from the program
// registers.
struct Shader {
  uint64_t code;
  GpuHostShader function;
  void* context;
};

// Matched by pipe and not by queue, so a release on any queue of the pipe reaches it. The pair of
// eventQueue and pipe is unique in the table.
struct Registration {
  uint64_t eventQueue;
  uint32_t pipe;
  void* userData;
};

// Not recursive: an event delivery runs with it held and must not call functions here that lock
// it, and fault() must be entered without it.
std::mutex g_mutex;
// Notified when an executor leaves and when a slot is unmapped, the two changes that
// gpuSimWaitIdle and unmapQueue wait for.
std::condition_variable g_idle;
Queue g_queues[kQueueSlots];
// Fixed tables: a full one is reported as the call's failure, never as an
// allocation that ends the process.
constexpr uint32_t kMaxShaders = 64;
constexpr uint32_t kMaxRegistrations = 64;
Shader g_shaders[kMaxShaders];
uint32_t g_shaderCount = 0;
Registration g_registrations[kMaxRegistrations];
uint32_t g_registrationCount = 0;
// End-of-pipe events go to the kernel's event queues unless a test listens.
void postToKernel(uint64_t eventQueue, uint32_t pipe, void* userData) {
  kernelStandInPostEvent(eventQueue, kGfxqEventFilterEndOfPipe, pipe,
                         reinterpret_cast<uint64_t>(userData));
}

GpuEventDelivery g_delivery = postToKernel;
// doorbell and gpuSimRelease look at the current mode, not at the one the queue was mapped under.
// Changing it under a mapped queue would wake a thread that does not exist or run a threaded queue
// inline.
GpuExecutionMode g_mode = GpuExecutionMode::kInline;
bool g_held = false;
char g_fault[256];
bool g_hasFault = false;

// Sequentially consistent, as the hardware's own accesses are seen by the
// host: a store of the processor (a barrier passed) and its later read of a
// packet dword can never be reordered against a host exchange on that dword.
uint32_t loadDword(const uint32_t* p) { return __atomic_load_n(p, __ATOMIC_SEQ_CST); }
void storeDword(uint32_t* p, uint32_t v) { __atomic_store_n(p, v, __ATOMIC_SEQ_CST); }

// Needs the mutex. Pending packets behind a closed latch count as not idle, while a stalled or
// faulted queue counts as idle because waiting would not move it on.
bool idleLocked(const Queue& q) {
  return !q.mapped || (!q.executing && (q.faulted || q.stalled || q.rptr == q.doorbell));
}

// Decodes one packet at the read pointer; `available` dwords lie before the
// doorbell.
class PacketExecutor {
 public:
  PacketExecutor(Queue& q, uint32_t queueId) : q_(q), id_(queueId) {}

  // The caller may use *consumed only after kDone. On a stall it may already hold the packet's
  // length, yet the read pointer has to stay.
  Step step(uint32_t available, uint32_t* consumed) {
    const uint32_t h = at(0);
    // Tested first because its length is fixed at one dword instead of being taken from the
    // header.
    if (h == kSingleDwordNop) {
      *consumed = 1;
      return Step::kDone;
    }
    if (!isType3(h)) return fault("packet header 0x%08X is not type 3", h);
    const uint32_t length = headerDwords(h);
    // Checked before the body is read, since dwords behind the doorbell may not be written yet. A
    // NOP of 5 dwords with the doorbell at 3 faults here.
    if (length > available) return fault("packet of %u dwords reaches past the doorbell", length);
    *consumed = length;
    switch (headerOpcode(h)) {
      case kOpNop:
        return Step::kDone;
      case kOpAcquireMem:
        if (length != 7) return fault("ACQUIRE_MEM of %u dwords", length);
        // Every simulated memory access is already coherent.
        return Step::kDone;
      case kOpReleaseMem:
        return releaseMem(length);
      case kOpWaitRegMem:
        return waitRegMem(length);
      case kOpRewind:
        if (length < 2) return fault("REWIND of %u dwords", length);
        // Bit 31 of the second dword opens the gate. It is read from the ring at every attempt, so
        // the host can patch the packet in place while the queue is stalled on it.
        return (at(1) & 0x80000000u) != 0 ? Step::kDone : Step::kStalled;
      case kOpWriteData:
        return writeData(length);
      case kOpSetShReg:
        return setShReg(length);
      case kOpDispatchDirect:
        if (length != kDispatchDirectDwords) return fault("DISPATCH_DIRECT of %u dwords", length);
        return dispatch(at(1), at(2), at(3));
      case kOpDispatchIndirect:
        return dispatchIndirect(length);
      default:
        return fault("unknown opcode 0x%02X", headerOpcode(h));
    }
  }

 private:
  // The mask lets a packet wrap around the end: with 1024 dwords and the read pointer at 1022,
  // at(3) reads index 1. Reading rptr without the mutex works because this thread is the one that
  // advances it.
  uint32_t at(uint32_t k) const { return loadDword(&q_.ring[(q_.rptr + k) & (q_.dwords - 1)]); }

  // The attribute counts the implicit this as argument 1, hence 2 and 3. The text is formatted
  // before the mutex is taken.
  __attribute__((format(printf, 2, 3))) Step fault(const char* format, ...) {
    char text[160];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    std::lock_guard<std::mutex> lock(g_mutex);
    std::fprintf(stderr, "gpu queue %u: %s at dword %u\n", id_, text, q_.rptr);
    // Later faults go to stderr but do not replace the first one, which is usually the cause of
    // the rest.
    if (!g_hasFault) {
      std::snprintf(g_fault, sizeof(g_fault), "queue %u: %s at dword %u", id_, text, q_.rptr);
      g_hasFault = true;
    }
    q_.faulted = true;
    return Step::kFault;
  }

  // Alignment must not be zero. It is tested along with the range so that the callers can cast the
  // address and use atomic accesses on it.
  bool checkMemory(uint64_t address, uint64_t bytes, uint64_t alignment) {
    return address % alignment == 0 && gpuMemoryContains(address, bytes);
  }

  Step releaseMem(uint32_t length) {
    if (length != 7) return fault("RELEASE_MEM of %u dwords", length);
    // For example 0x22000000 gives data selection 1, a 32-bit store, and interrupt selection 2, an
    // event. With data selection 0 nothing is stored and the address is not checked, but an event
    // can still be raised.
    const uint32_t control = at(2);
    const uint32_t dataSelect = control >> 29;
    const uint32_t interruptSelect = (control >> 24) & 3;
    const uint64_t address = at(3) | (uint64_t{at(4)} << 32);
    if (dataSelect == 1 || dataSelect == 2) {
      const uint64_t bytes = dataSelect == 1 ? 4 : 8;
      if (!checkMemory(address, bytes, bytes)) {
        return fault("RELEASE_MEM to 0x%llx outside GPU memory",
                     static_cast<unsigned long long>(address));
      }
      uint32_t* target = reinterpret_cast<uint32_t*>(address);
      // The 64-bit value goes out as one atomic store, so a reader cannot see one new half beside
      // one old half. The 8-byte alignment checked above is needed for that.
      if (dataSelect == 2) {
        __atomic_store_n(reinterpret_cast<uint64_t*>(address), at(5) | (uint64_t{at(6)} << 32),
                         __ATOMIC_SEQ_CST);
      } else {
        storeDword(target, at(5));
      }
    } else if (dataSelect != 0) {
      return fault("RELEASE_MEM data selection %u", dataSelect);
    }
    // Comes after the store so that a listener woken by the event finds the label already written.
    if (interruptSelect == 2) raiseEndOfPipe();
    return Step::kDone;
  }

  // Delivered under the lock, so that once a registration is deleted no
  // event reaches its (possibly deleted) event queue.
  void raiseEndOfPipe() {
    std::lock_guard<std::mutex> lock(g_mutex);
    // Counts the event once, even if no registration or several of them match the pipe.
    ++q_.events;
    for (uint32_t i = 0; i < g_registrationCount; ++i) {
      const Registration& r = g_registrations[i];
      if (r.pipe == q_.pipe) g_delivery(r.eventQueue, r.pipe, r.userData);
    }
  }

  Step waitRegMem(uint32_t length) {
    if (length != 7) return fault("WAIT_REG_MEM of %u dwords", length);
    // The low three bits choose the comparison and bit 4 selects memory: 0x13 means memory, equal.
    const uint32_t control = at(1);
    if ((control & 0x10) == 0) return fault("WAIT_REG_MEM on a register");
    const uint64_t address = (at(2) & 0xFFFFFFFCu) | (uint64_t{at(3) & 0xFFFF} << 32);
    if (!checkMemory(address, 4, 4)) {
      return fault("WAIT_REG_MEM on 0x%llx outside GPU memory",
                   static_cast<unsigned long long>(address));
    }
    // The mask applies to the memory value and not to the reference. With mask 0x80000000 a value
    // of 0x80000005 compares as 0x80000000, and a reference with bits outside the mask can never
    // be equal.
    const uint32_t value = loadDword(reinterpret_cast<uint32_t*>(address)) & at(5);
    const uint32_t reference = at(4);
    bool pass = false;
    switch (control & 7) {
      case 0:
        pass = true;
        break;
      case 1:
        pass = value < reference;
        break;
      case 2:
        pass = value <= reference;
        break;
      case 3:
        pass = value == reference;
        break;
      case 4:
        pass = value != reference;
        break;
      case 5:
        pass = value >= reference;
        break;
      case 6:
        pass = value > reference;
        break;
      default:
        return fault("WAIT_REG_MEM function 7");
    }
    // One look per attempt instead of spinning here, so that an inline caller gets control back
    // and can write the awaited value itself.
    return pass ? Step::kDone : Step::kStalled;
  }

  Step writeData(uint32_t length) {
    if (length < 5) return fault("WRITE_DATA of %u dwords", length);
    if (((at(1) >> 8) & 0xF) != 5) return fault("WRITE_DATA to destination %u", (at(1) >> 8) & 0xF);
    const uint64_t address = (at(2) & 0xFFFFFFFCu) | (uint64_t{at(3)} << 32);
    // Four dwords come before the payload: a packet of 6 dwords stores 2. The whole range is
    // checked before the first store, so a refused packet writes nothing.
    const uint32_t n = length - 4;
    if (!checkMemory(address, uint64_t{n} * 4, 4)) {
      return fault("WRITE_DATA to 0x%llx outside GPU memory",
                   static_cast<unsigned long long>(address));
    }
    uint32_t* target = reinterpret_cast<uint32_t*>(address);
    for (uint32_t i = 0; i < n; ++i) storeDword(target + i, at(4 + i));
    return Step::kDone;
  }

  Step setShReg(uint32_t length) {
    if (length < 3) return fault("SET_SH_REG of %u dwords", length);
    const uint32_t offset = at(1) & 0xFFFF;
    const uint32_t n = length - 2;
    // Checked before the first write, so a refused packet leaves the registers as they were. A
    // packet of 4 dwords sets 2 consecutive registers.
    if (offset + n > kShRegisterCount) return fault("SET_SH_REG beyond register 0x%X", offset);
    for (uint32_t i = 0; i < n; ++i) q_.sh[offset + i] = at(2 + i);
    return Step::kDone;
  }

  Step dispatchIndirect(uint32_t length) {
    if (length != kDispatchIndirectDwords) return fault("DISPATCH_INDIRECT of %u dwords", length);
    const uint64_t address = at(1) | (uint64_t{at(2)} << 32);
    // The three counts are read when the packet executes, so earlier packets or the host can still
    // fill them in after this one was written.
    if (!checkMemory(address, 12, 4)) {
      return fault("indirect arguments at 0x%llx outside GPU memory",
                   static_cast<unsigned long long>(address));
    }
    const uint32_t* args = reinterpret_cast<const uint32_t*>(address);
    return dispatch(loadDword(args), loadDword(args + 1), loadDword(args + 2));
  }

  Step dispatch(uint32_t x, uint32_t y, uint32_t z) {
    // The registers hold the address shifted right by 8: 0x77 in the low one and 0 in the high one
    // give 0x7700. Code addresses are therefore multiples of 256.
    const uint64_t code =
        (uint64_t{q_.sh[kRegProgramLow + 1]} << 40) | (uint64_t{q_.sh[kRegProgramLow]} << 8);
    GpuDispatchInfo info{};
    info.queueId = id_;
    std::memcpy(info.userData, &q_.sh[kRegUserData0], sizeof(info.userData));
    info.groups[0] = x;
    info.groups[1] = y;
    info.groups[2] = z;
    GpuHostShader function = nullptr;
    void* context = nullptr;
    {
      // The function and its context are copied out under the mutex and called after it is
      // released, so a long shader does not block other queues. The context has to stay valid
      // until the queue is idle, as removing the entry does not wait for a running dispatch.
      std::lock_guard<std::mutex> lock(g_mutex);
      ++q_.dispatches;
      for (uint32_t i = 0; i < g_shaderCount; ++i) {
        const Shader& s = g_shaders[i];
        if (s.code == code) {
          function = s.function;
          context = s.context;
        }
      }
    }
    // Without a host function the code's first dword is examined, and only after its address is
    // known to be GPU memory. An unknown program faults even when the group counts are zero.
    if (function == nullptr) {
      if (!checkMemory(code, 4, 4) ||
          loadDword(reinterpret_cast<const uint32_t*>(code)) != kCodeTokenCopy3) {
        return fault("dispatch of an unknown shader at 0x%llx",
                     static_cast<unsigned long long>(code));
      }
    }
    // x runs fastest and z slowest. A zero in any dimension runs no group, and the packet still
    // completes.
    for (uint32_t gz = 0; gz < z; ++gz) {
      for (uint32_t gy = 0; gy < y; ++gy) {
        for (uint32_t gx = 0; gx < x; ++gx) {
          info.group[0] = gx;
          info.group[1] = gy;
          info.group[2] = gz;
          if (function != nullptr) {
            function(context, info);
          } else if (copy3(info) != Step::kDone) {
            return Step::kFault;
          }
        }
      }
    }
    return Step::kDone;
  }

  // The copy instruction: three u32 from the "src" buffer to the "ddst" one.
  Step copy3(const GpuDispatchInfo& info) {
    // Each buffer is described by four user data dwords: 0 to 3 for the source, 4 to 7 for the
    // destination. The base has 44 bits, the low 12 bits of the second dword being its top; bits
    // 16 to 29 hold the stride, so 12 << 16 means 12 bytes. Both are checked before anything is
    // stored. The group index is not used, so every group copies the same element.
    uint64_t base[2];
    for (int b = 0; b < 2; ++b) {
      const uint32_t* d = info.userData + 4 * b;
      base[b] = d[0] | (uint64_t{d[1] & 0xFFF} << 32);
      const uint32_t stride = (d[1] >> 16) & 0x3FFF;
      if (d[2] == 0 || stride < 12 || !checkMemory(base[b], 12, 4)) {
        return fault("copy shader buffer %d at 0x%llx is not a 12-byte GPU buffer", b,
                     static_cast<unsigned long long>(base[b]));
      }
    }
    const uint32_t* src = reinterpret_cast<const uint32_t*>(base[0]);
    uint32_t* dst = reinterpret_cast<uint32_t*>(base[1]);
    for (int i = 0; i < 3; ++i) storeDword(dst + i, loadDword(src + i));
    return Step::kDone;
  }

  Queue& q_;
  uint32_t id_;
};

// Executes up to the doorbell; called with q.executing set and the mutex not
// held. Returns with the mutex held.
void runLocked(std::unique_lock<std::mutex>& lock, Queue& q, uint32_t id) {
  // This run is the retry, so the old stall no longer counts.
  q.stalled = false;
  // The latch is looked at here, between batches, so a hold lets the current batch run on to its
  // target. Doorbells rung during a batch are picked up by the next pass.
  while (!q.stop && !g_held && !q.faulted && q.rptr != q.doorbell) {
    const uint32_t target = q.doorbell;
    lock.unlock();
    PacketExecutor executor(q, id);
    Step result = Step::kDone;
    uint32_t rptr = q.rptr;
    while (rptr != target) {
      uint32_t consumed = 0;
      // The masked difference also works across the wrap: target 4 and read pointer 1020 in a ring
      // of 1024 leave 8 dwords. As no packet may be longer than that, rptr meets target exactly
      // and cannot jump over it.
      result = executor.step((target - rptr) & (q.dwords - 1), &consumed);
      if (result != Step::kDone) break;
      rptr = (rptr + consumed) & (q.dwords - 1);
      // Published after the packet's effects, because from here on the ring's owner may overwrite
      // its dwords.
      storeDword(q.readPointer, rptr);
      lock.lock();
      // Written under the mutex since the statistics and the idle check read it from other
      // threads.
      q.rptr = rptr;
      const bool stop = q.stop;
      lock.unlock();
      if (stop) break;
    }
    lock.lock();
    if (result == Step::kStalled) {
      q.stalled = true;
      break;
    }
  }
}

void runInline(std::unique_lock<std::mutex>& lock, Queue& q, uint32_t id) {
  // If a shader or another thread rings the queue while it executes, the call returns at once. The
  // running executor finds the new doorbell in its outer loop, unless it stalls or faults first.
  if (q.executing || !q.mapped) return;
  q.executing = true;
  runLocked(lock, q, id);
  q.executing = false;
  g_idle.notify_all();
}

void asyncLoop(uint32_t id);

// The slot number travels inside the pointer itself, so nothing has to be allocated or freed for
// the thread.
void* asyncEntry(void* id) {
  asyncLoop(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(id)));
  return nullptr;
}

void asyncLoop(uint32_t id) {
  Queue& q = g_queues[id];
  std::unique_lock<std::mutex> lock(g_mutex);
  while (!q.stop) {
    if (!g_held && !q.faulted && q.rptr != q.doorbell) {
      q.executing = true;
      runLocked(lock, q, id);
      q.executing = false;
      g_idle.notify_all();
      // A stalled queue polls the memory it waits on.
      if (q.stalled) q.wake.wait_for(lock, std::chrono::microseconds(50));
    } else {
      // Has no timeout, so whatever makes work available or sets stop must notify wake: doorbell,
      // gpuSimRelease and unmapQueue do.
      q.wake.wait(lock);
    }
  }
}

}  // namespace

void gpuSimSetMode(GpuExecutionMode mode) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_mode = mode;
}

GpuExecutionMode gpuSimMode() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_mode;
}

// An old entry for the address is taken out first, so replacing a shader works even with a full
// table. Removing an address that is not registered also returns true.
bool gpuSimRegisterShader(uint64_t codeAddress, GpuHostShader shader, void* context) {
  std::lock_guard<std::mutex> lock(g_mutex);
  for (uint32_t i = 0; i < g_shaderCount; ++i) {
    if (g_shaders[i].code == codeAddress) {
      // The last entry fills the gap, so the order of the table is not kept.
      g_shaders[i] = g_shaders[--g_shaderCount];
      break;
    }
  }
  if (shader == nullptr) return true;
  if (g_shaderCount == kMaxShaders) return false;
  g_shaders[g_shaderCount++] = Shader{codeAddress, shader, context};
  return true;
}

// Does not wait for packets already executing.
void gpuSimHold() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_held = true;
}

// Inline queues run one after another in slot order. A queue waiting for a label that a higher
// slot writes stalls first and needs a further kick.
void gpuSimRelease() {
  std::unique_lock<std::mutex> lock(g_mutex);
  g_held = false;
  for (uint32_t id = 0; id < kQueueSlots; ++id) {
    Queue& q = g_queues[id];
    if (!q.mapped) continue;
    if (g_mode == GpuExecutionMode::kAsynchronous) {
      q.wake.notify_all();
    } else {
      runInline(lock, q, id);
    }
  }
}

// Being the same as a release, a kick also opens a closed latch.
void gpuSimKick() { gpuSimRelease(); }

// Blocks while the latch holds back pending packets, so release it first.
void gpuSimWaitIdle() {
  std::unique_lock<std::mutex> lock(g_mutex);
  g_idle.wait(lock, [] {
    for (const Queue& q : g_queues) {
      if (!idleLocked(q)) return false;
    }
    return true;
  });
}

// Deliveries run under the same mutex, so the previous function is no longer being called once
// this returns.
void gpuSimSetEventDelivery(GpuEventDelivery delivery) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_delivery = delivery != nullptr ? delivery : postToKernel;
}

// An id out of range or an unmapped slot yields all zeros with mapped false.
GpuQueueStats gpuSimQueueStats(uint32_t queueId) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (queueId >= kQueueSlots || !g_queues[queueId].mapped) return GpuQueueStats{};
  const Queue& q = g_queues[queueId];
  return GpuQueueStats{true, q.doorbells, q.doorbell, q.rptr, q.dispatches, q.events};
}

// Points into a static buffer, whose text is replaced by the first fault after a clear.
const char* gpuSimFault() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_hasFault ? g_fault : nullptr;
}

void gpuSimClearFault() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_hasFault = false;
}

namespace gpu_processor {

// Arguments are not checked here: pipe and queue must be within their limits, ringDwords a power
// of two, and both pointers valid until the unmap.
int32_t mapQueue(uint32_t pipe, uint32_t queue, uint32_t* ring, uint32_t ringDwords,
                 uint32_t* readPointer) {
  const uint32_t id = pipe * kGfxqQueuesPerPipe + queue;
  std::lock_guard<std::mutex> lock(g_mutex);
  Queue& q = g_queues[id];
  if (q.mapped || q.hasThread) return kGfxqErrorQueueInUse;
  q.mapped = true;
  q.pipe = pipe;
  q.ring = ring;
  q.dwords = ringDwords;
  q.readPointer = readPointer;
  q.rptr = 0;
  q.doorbell = 0;
  q.doorbells = 0;
  q.dispatches = 0;
  q.events = 0;
  q.executing = false;
  q.stalled = false;
  q.faulted = false;
  q.stop = false;
  std::memset(q.sh, 0, sizeof(q.sh));
  storeDword(readPointer, 0);
  if (g_mode == GpuExecutionMode::kAsynchronous) {
    // The thread starts with the mutex held here, so it sees the queue
    // mapped; a failed start leaves the slot free.
    const bool started = kernelStandInPlannedFailure(KernelCall::ThreadCreate) == 0 &&
                         pthread_create(&q.thread, nullptr, asyncEntry,
                                        reinterpret_cast<void*>(uintptr_t{id})) == 0;
    if (!started) {
      q.mapped = false;
      return kGfxqErrorOutOfResources;
    }
    // The new thread is still waiting for the mutex, so unmapQueue cannot see the queue mapped
    // without also seeing the thread to join.
    q.hasThread = true;
  }
  return static_cast<int32_t>(id);
}

// Stops the executor, waits for it and frees the slot last, so the ring may be released after this
// returns. It must not be called from a shader running on the same queue, since it waits for that
// very execution to end.
int32_t unmapQueue(uint32_t queueId) {
  if (queueId >= kQueueSlots) return kGfxqErrorInvalidQueue;
  Queue& q = g_queues[queueId];
  bool join = false;
  pthread_t thread{};
  {
    std::unique_lock<std::mutex> lock(g_mutex);
    if (!q.mapped) return kGfxqErrorInvalidQueue;
    // Makes doorbell refuse the queue and ends execution after the current packet, leaving later
    // packets unexecuted.
    q.stop = true;
    q.wake.notify_all();
    join = q.hasThread;
    thread = q.thread;
    // An inline executor on another thread finishes its packet first.
    g_idle.wait(lock, [&q] { return !q.executing; });
  }
  // Done without the mutex, which the thread needs in order to leave its loop.
  if (join) pthread_join(thread, nullptr);
  std::lock_guard<std::mutex> lock(g_mutex);
  q.hasThread = false;
  q.mapped = false;
  g_idle.notify_all();
  return 0;
}

// writeOffset is the absolute offset just behind the last written packet, wrapped to the ring, not
// a count of new dwords.
int32_t doorbell(uint32_t queueId, uint32_t writeOffset) {
  if (queueId >= kQueueSlots) return kGfxqErrorInvalidQueue;
  std::unique_lock<std::mutex> lock(g_mutex);
  Queue& q = g_queues[queueId];
  if (!q.mapped || q.stop) return kGfxqErrorInvalidQueue;
  if (writeOffset >= q.dwords) return kGfxqErrorInvalidArgument;
  q.doorbell = writeOffset;
  ++q.doorbells;
  // Makes the queue count as busy again, so an idle waiter does not return on the stall of the
  // previous run.
  q.stalled = false;
  if (g_held) return 0;
  if (g_mode == GpuExecutionMode::kAsynchronous) {
    q.wake.notify_all();
  } else {
    runInline(lock, q, queueId);
  }
  return 0;
}

int32_t addEndOfPipeEvent(uint64_t eventQueue, uint32_t pipe, void* userData) {
  std::lock_guard<std::mutex> lock(g_mutex);
  for (uint32_t i = 0; i < g_registrationCount; ++i) {
    const Registration& r = g_registrations[i];
    // Registering the pair again succeeds and keeps the first userData.
    if (r.eventQueue == eventQueue && r.pipe == pipe) return 0;
  }
  // A registration is a record the driver allocates.
  if (g_registrationCount == kMaxRegistrations ||
      kernelStandInPlannedFailure(KernelCall::Allocation) != 0) {
    return kGfxqErrorOutOfResources;
  }
  g_registrations[g_registrationCount++] = Registration{eventQueue, pipe, userData};
  return 0;
}

int32_t deleteEndOfPipeEvent(uint64_t eventQueue, uint32_t pipe) {
  std::lock_guard<std::mutex> lock(g_mutex);
  for (uint32_t i = 0; i < g_registrationCount; ++i) {
    if (g_registrations[i].eventQueue == eventQueue && g_registrations[i].pipe == pipe) {
      // Delivery order across registrations does not matter.
      g_registrations[i] = g_registrations[--g_registrationCount];
      return 0;
    }
  }
  return kGfxqErrorInvalidArgument;
}

}  // namespace gpu_processor

}  // namespace platform
