/*
 * Sizes the caller's memory block and divides it into the manager's regions. computeRequiredSize
 * adds up the regions while carveBlock moves a cursor over the real block in the same order, so a
 * change to a region's size, alignment or place has to be made in both. Whatever carveBlock has
 * left after the fixed regions becomes command nodes. The header and the manager id depend only on
 * the block's size and address.
 */
#include "taskloom/memory_block.h"

#include <cstring>

#include "taskloom/compute_event_monitor.h"
#include "taskloom/copy_shader.h"
#include "taskloom/job_sequence.h"

namespace taskloom {

namespace {

// Holds only for a power-of-two alignment: alignUp(808, 64) is 871 with its low six bits cleared,
// 832.
constexpr uint64_t alignUp(uint64_t x, uint64_t a) { return (x + a - 1) & ~(a - 1); }

constexpr uint32_t kWorkerBytes = 72;
constexpr uint32_t kRunQueuesBytes = 2 * 128;
constexpr uint32_t kPoolBytes = 128;
constexpr uint32_t kDispatcherArrayBytes = 2 * 64;
constexpr uint32_t kMonitorBytes = 360;
constexpr uint32_t kNodeSlack = 2048;

// Takes bytes at the next multiple of alignment; null when they do not fit.
struct Cursor {
  uint8_t* block;
  uint64_t size;
  uint64_t offset;

  uint8_t* take(uint64_t bytes, uint64_t alignment) {
    // The address is aligned, not the offset, so regions are aligned even when the block itself is
    // not; the result is then turned back into an offset.
    const uint64_t at = alignUp(reinterpret_cast<uint64_t>(block) + offset, alignment) -
                        reinterpret_cast<uint64_t>(block);
    // Testing at first keeps size - at from wrapping, and comparing bytes with the remainder
    // avoids an overflow in at + bytes.
    if (at > size || bytes > size - at) return nullptr;
    offset = at + bytes;
    return block + at;
  }
};

}  // namespace

uint64_t computeRequiredSize(const ManagerParams* p) {
  if (!p || p->flags > 1 || p->threads < 1 || p->threads > kMaxThreads ||
      p->cpuSequences > kMaxSequences) {
    return 0;
  }
  const bool gpu = p->flags & 1;
  // Held in 64 bits so that neither the sum of sequences nor the limits multiplied by it below can
  // wrap.
  uint64_t n = p->cpuSequences;
  uint32_t queues = 0;
  if (!gpu) {
    if (n == 0) return 0;
  } else {
    queues = uint32_t(__builtin_popcountll(p->queueMask));
    // Mask bits 56 to 63 are refused. The mask may name more queues than gpuSequences, but not
    // fewer. Without the GPU flag both fields are ignored.
    if (p->gpuSequences > kMaxSequences || (p->queueMask >> 56) != 0 ||
        queues < p->gpuSequences) {
      return 0;
    }
    n += p->gpuSequences;
    if (n < 1 || n > kMaxSequences) return 0;
  }
  // The limits apply to the total over all sequences, not to each one. Pieces are checked here but
  // add nothing to the size.
  if (p->pieces > kMaxSequencePieces * n || p->commands > kMaxSequenceCommands * n ||
      p->barriers > kMaxSequenceBarriers * n || p->waits > kMaxSequenceWaits * n) {
    return 0;
  }
  // With one thread this is 16 + 720 + 72 = 808, rounded up to 832; c then comes to 1216 and s,
  // where the sequences start, to 1472.
  const uint64_t a = alignUp(kBlockHeaderBytes + kManagerCoreBytes + kWorkerBytes * p->threads, 64);
  const uint64_t c = alignUp(alignUp(a + kRunQueuesBytes, 64) + kPoolBytes, 64);
  const uint64_t s = c + 2 * kDispatcherArrayBytes;
  uint64_t e = 0;
  if (!gpu || p->gpuSequences == 0) {
    e = s + uint64_t{kSequenceBytes} * p->cpuSequences;
  } else {
    // Sequences, rings, read pointers and labels are counted by the queues in the mask, not by
    // gpuSequences.
    e = alignUp(s + uint64_t{kSequenceBytes} * (p->cpuSequences + queues) + kMonitorBytes, 256);
    e = alignUp(e + queues * kComputeRingBytes, 4);
    e = alignUp(e + 4 * queues, 8);
    e = alignUp(e + 8 * queues, 256);
    e += kCopyShaderBlobBytes;
  }
  // One node for each command, barrier and wait, one reserve per sequence, and the sentinel.
  const uint64_t nodes = uint64_t{p->commands} + n + p->barriers + p->waits + 1;
  return alignUp(e + kNodeSlack, 64) + uint64_t{kNodeBytes} * nodes;
}

void writeBlockHeader(void* block, uint64_t blockSize) {
  BlockHeader h{{'T', 'L'}, kBlockHeaderBytes, kBlockVersion, uint32_t(blockSize), 0};
  std::memcpy(block, &h, sizeof h);
}

uint32_t carveBlock(ManagerCore* core, uint8_t* block, uint64_t blockSize, uint32_t threads,
                    uint32_t cpuSequences, uint32_t gpuSequences, uint64_t queueMask) {
  // One GPU sequence per queue of the mask; only the first gpuSequences are
  // handed out.
  const uint32_t queueCount = gpuSequences ? uint32_t(__builtin_popcountll(queueMask)) : 0;
  Cursor cur{block, blockSize, kBlockHeaderBytes + kManagerCoreBytes};
  uint8_t* workers = cur.take(uint64_t{kWorkerBytes} * threads, 8);
  uint8_t* queues = cur.take(kRunQueuesBytes, 64);
  uint8_t* pool = cur.take(kPoolBytes, 64);
  uint8_t* first = cur.take(kDispatcherArrayBytes, 64);
  uint8_t* second = cur.take(kDispatcherArrayBytes, 64);
  uint8_t* sequences = cur.take(uint64_t{kSequenceBytes} * (cpuSequences + queueCount), 64);
  if (!workers || !queues || !pool || !first || !second || !sequences) {
    return TASKLOOM_ERROR_MEMORY_TOO_SMALL;
  }
  if (queueCount != 0) {
    uint8_t* monitor = cur.take(kMonitorBytes, 8);
    uint8_t* rings = cur.take(queueCount * kComputeRingBytes, 256);
    uint8_t* readPointers = cur.take(alignUp(4 * queueCount, 8), 4);
    uint8_t* labels = cur.take(8 * queueCount, 8);
    if (!monitor || !rings || !readPointers || !labels) return TASKLOOM_ERROR_MEMORY_TOO_SMALL;
    // The loader advances its own pointer through the block. The cursor has to take that position
    // over afterwards, or the nodes would overlap the shader.
    uint8_t* shaderCursor = block + cur.offset;
    uint8_t* copyShader = loadCopyShader(copyShaderBlob(), &shaderCursor, block + blockSize);
    if (!copyShader) return TASKLOOM_ERROR_MEMORY_TOO_SMALL;
    cur.offset = uint64_t(shaderCursor - block);
    core->eventMonitor = monitor;
    core->rings = rings;
    core->readPointers = reinterpret_cast<uint32_t*>(readPointers);
    core->labels = reinterpret_cast<uint64_t*>(labels);
    core->copyShader = copyShader;
    core->gpuSequences =
        reinterpret_cast<JobSequence*>(sequences + uint64_t{kSequenceBytes} * cpuSequences);
  }
  // Taking zero bytes only aligns the cursor, and fails if rounding up passes the end of the
  // block.
  uint8_t* nodes = cur.take(0, 64);
  if (!nodes) return TASKLOOM_ERROR_MEMORY_TOO_SMALL;
  // A node and its side slot are paid for together, 72 bytes a pair. In an aligned block of 4312
  // bytes whose nodes start at 2048, 2264 / 72 gives 31.
  uint64_t count = (blockSize - cur.offset) / kNodeBytes;
  if (count > kMaxNodes) count = kMaxNodes;
  // The sentinel, one reserve per sequence and at least one node to hand out.
  if (count < uint64_t{cpuSequences} + gpuSequences + 2) return TASKLOOM_ERROR_MEMORY_TOO_SMALL;

  core->workers = reinterpret_cast<WorkerThread*>(workers);
  core->normalQueue = reinterpret_cast<RunQueue*>(queues);
  core->highQueue = reinterpret_cast<RunQueue*>(queues + 128);
  core->pool = reinterpret_cast<NodePool*>(pool);
  core->dispatchers = reinterpret_cast<SequenceDispatcher*>(first);
  core->dispatchersB = reinterpret_cast<SequenceDispatcher*>(second);
  core->cpuSequences = reinterpret_cast<JobSequence*>(sequences);
  core->nodeBase = reinterpret_cast<CommandNode*>(nodes);
  core->nodeCount = uint32_t(count);
  // The side slots follow the last 64-byte node directly. They end inside the block because count
  // was divided by the combined size.
  core->sideSlots = reinterpret_cast<uint64_t*>(nodes + 64 * count);
  return 0;
}

uint16_t managerIdFor(const void* block) {
  uint64_t address = reinterpret_cast<uint64_t>(block);
  uint32_t crc = 0;
  for (int i = 0; i < 8; ++i) {
    crc ^= uint32_t(address & 0xFF);
    address >>= 8;
    // 0u - (crc & 1) is all ones when the low bit is set and zero otherwise, so the polynomial is
    // applied without a branch.
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0x82F63B78u & (0u - (crc & 1)));
  }
  return uint16_t(crc >> 16);
}

}  // namespace taskloom
