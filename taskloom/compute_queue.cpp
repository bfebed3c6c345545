#include "taskloom/compute_queue.h"

#include <atomic>
#include <cstring>
#include <thread>

#include "taskloom/buffer_descriptor.h"
#include "taskloom/compute_packets.h"
#include "taskloom/gpu_data_format.h"
#include "taskloom/gpu_driver_calls.h"

namespace taskloom {
namespace {

constexpr uint32_t kEndOfPipeEvent = 0x2F;
constexpr uint32_t kCacheFlush = 0x38;
constexpr uint32_t kDestination = 2;
constexpr uint32_t kDataSelect32 = 1;
constexpr uint32_t kPlaceholderDwords = 2 * kAcquireMemDwords;
// RELEASE_MEM to the REWIND, WAIT_REG_MEM, ACQUIRE_MEM, REWIND.
constexpr uint32_t kBarrierDwords = 23;
constexpr uint32_t kCopyCoherence = 0x08000000;
constexpr uint32_t kSourceMemoryType = 0x10;
constexpr uint32_t kDestinationMemoryType = 0x6F;

uint32_t markerDwords(const char* marker) {
  return marker != nullptr ? pushMarkerDwords(marker) + kPopMarkerDwords : 0;
}

// Cuts a marker name to the longest one written.
const char* cappedMarker(const char* marker, char (&buffer)[kMaxMarkerNameLength + 1]) {
  if (marker == nullptr) return nullptr;
  const size_t length = strnlen(marker, kMaxMarkerNameLength + 1);
  if (length <= kMaxMarkerNameLength) return marker;
  std::memcpy(buffer, marker, kMaxMarkerNameLength);
  buffer[kMaxMarkerNameLength] = 0;
  return buffer;
}

}  // namespace

ComputeQueue::ComputeQueue() { std::memset(static_cast<void*>(this), 0, sizeof(*this)); }

uint32_t ComputeQueue::map(uint32_t pipe, uint32_t queueIndex, void* ringBase, uint32_t ringBytes,
                           uint32_t* readPointer, uint64_t* label, uint64_t eventQueue) {
  const uint32_t status =
      mapComputeQueue(&queueId_, pipe, queueIndex, ringBase, ringBytes / 4, readPointer);
  if (status != 0) return status;
  ringBase_ = static_cast<uint32_t*>(ringBase);
  writer_.init(ringBase_, ringBytes, ringWrapCallback, this);
  pending_ = 0;
  submitted_ = 0;
  lastDoorbell_ = 0;
  label_ = label;
  ringBytes_ = ringBytes;
  readPointer_ = readPointer;
  eventQueue_ = eventQueue;
  barrierRelease_ = nullptr;
  barrierEnd_ = nullptr;
  __atomic_store_n(label_, uint64_t{0}, __ATOMIC_RELEASE);
  writeAcquireMem(&writer_, kCacheFlush, 0);
  writeAcquireMem(&writer_, 0, 0x28000000);
  return 0;
}

void ComputeQueue::unmap() {
  if (!mapped()) return;
  unmapComputeQueue(queueId_);
  ringBase_ = nullptr;
  eventQueue_ = 0;
}

uint64_t ComputeQueue::label() const { return __atomic_load_n(label_, __ATOMIC_ACQUIRE); }

bool ComputeQueue::writePlaceholders(uint32_t flags) {
  if (writer_.reserve(kPlaceholderDwords) == nullptr) return false;
  writeAcquireMem(&writer_, kCacheFlush, 0);
  writeAcquireMem(&writer_, 0, flags);
  return true;
}

void ComputeQueue::ringDoorbellAt(const uint32_t* position) {
  lastDoorbell_ = static_cast<uint32_t>(position - ringBase_) & (ringDwords() - 1);
  dingDoorbell(queueId_, lastDoorbell_);
}

// One user dispatch: shader, user data and the dispatch packet, inside its
// marker when it has one. `indirect` selects the packet reading its group
// counts from argumentAddress. `extra` dwords of room are reserved with it, so
// that what follows is written all or nothing as well.
bool ComputeQueue::writeUserDispatch(const void* shader, uint64_t userData, const char* marker,
                                     bool indirect, const uint32_t (&groups)[3],
                                     uint64_t argumentAddress, uint32_t extra) {
  char buffer[kMaxMarkerNameLength + 1];
  marker = cappedMarker(marker, buffer);
  const uint32_t dwords = kSetComputeShaderDwords + kSetUserData64Dwords + markerDwords(marker) +
                          (indirect ? kDispatchIndirectDwords : kDispatchDirectDwords) + extra;
  if (writer_.reserve(dwords) == nullptr) return false;
  uint32_t* start = writer_.position();
  bool ok = writeSetComputeShader(&writer_, shader, 0) && writeSetUserData64(&writer_, 0, userData);
  if (ok && marker != nullptr) ok = writePushMarker(&writer_, marker);
  if (ok) {
    ok = indirect ? writeDispatchIndirect(&writer_, argumentAddress)
                  : writeDispatchDirect(&writer_, groups[0], groups[1], groups[2]);
  }
  if (ok && marker != nullptr) ok = writePopMarker(&writer_);
  if (!ok) writer_.setPosition(start);
  return ok;
}

bool ComputeQueue::dispatch(const void* shader, uint64_t userData, uint32_t x, uint32_t y,
                            uint32_t z, const char* marker) {
  // Counted even when it cannot be written, so that it completes.
  ++pending_;
  const uint32_t groups[3] = {x, y, z};
  if (!writeUserDispatch(shader, userData, marker, false, groups, 0, kPlaceholderDwords)) {
    return false;
  }
  return submit(kCopyCoherence);
}

bool ComputeQueue::dispatchIndirectWithCopy(const void* shader, uint64_t userData,
                                            uint64_t argumentAddress, const char* marker,
                                            const void* copyShaderBlock,
                                            uint64_t dimensionsAddress) {
  ++pending_;
  if (argumentAddress >= kGpuAddressLimit || dimensionsAddress >= kGpuAddressLimit) return false;
  constexpr uint32_t kCopyDwords = kSetComputeShaderDwords + 2 * kSetUserDataBufferDwords +
                                   kDispatchDirectDwords + kPlaceholderDwords;
  const uint32_t none[3] = {0, 0, 0};
  uint32_t* start = writer_.position();
  if (!writeUserDispatch(shader, userData, marker, true, none, argumentAddress, kCopyDwords)) {
    return false;
  }
  BufferDescriptor source;
  makeBufferDescriptor(&source, argumentAddress, kFormatThreeU32, 1);
  setDescriptorMemoryType(&source, kSourceMemoryType);
  BufferDescriptor destination;
  makeBufferDescriptor(&destination, dimensionsAddress, kFormatThreeU32, 1);
  setDescriptorMemoryType(&destination, kDestinationMemoryType);
  // The copy shader's register block, from its program address words on.
  const bool ok =
      writeSetComputeShader(&writer_, static_cast<const uint8_t*>(copyShaderBlock) + 8, 0) &&
      writeSetUserDataBuffer(&writer_, 0, source) &&
      writeSetUserDataBuffer(&writer_, 4, destination) && writeDispatchDirect(&writer_, 1, 1, 1);
  if (!ok) {
    writer_.setPosition(start);
    return false;
  }
  return submit(kCopyCoherence);
}

bool ComputeQueue::submit(uint32_t flags) {
  uint32_t* noted = writer_.position();
  if (!writePlaceholders(flags)) return false;
  ringDoorbellAt(noted);
  return true;
}

bool ComputeQueue::foldOverPlaceholders(uint32_t dwords) {
  uint32_t* placeholders = writer_.position() - kPlaceholderDwords;
  writer_.setPosition(placeholders);
  if (writer_.reserve(dwords) == nullptr) {
    writer_.setPosition(placeholders + kPlaceholderDwords);
    return false;
  }
  submitted_ += pending_;
  pending_ = 0;
  return true;
}

void ComputeQueue::writeLabelRelease() {
  writeReleaseMem(&writer_, kEndOfPipeEvent, 0, reinterpret_cast<uint64_t>(label_), kDataSelect32,
                  submitted_, kCacheFlush, kDestination);
}

bool ComputeQueue::submitEndOfPipe(uint32_t flags) {
  if (!foldOverPlaceholders(kReleaseMemDwords + kPlaceholderDwords)) return false;
  writeLabelRelease();
  return submit(flags);
}

bool ComputeQueue::insertBarrier() {
  // The barrier and its trailing label release in one piece: a later
  // requestInterrupt rewrites that release where it was recorded.
  if (!foldOverPlaceholders(kBarrierDwords + kReleaseMemDwords)) return false;
  uint32_t* end = writer_.position() + kBarrierDwords;
  const uint64_t e = reinterpret_cast<uint64_t>(end);
  writeReleaseToRewind(&writer_, kEndOfPipeEvent, e, kCacheFlush, kDestination);
  writeWaitForRewind(&writer_, e);
  writeAcquireMem(&writer_, 0, kCopyCoherence);
  writeRewind(&writer_, 0);
  barrierEnd_ = end;
  barrierRelease_ = writer_.position();
  writeReleaseMemQuiet(&writer_, kEndOfPipeEvent, 0, reinterpret_cast<uint64_t>(label_),
                       kDataSelect32, submitted_, 0, kDestination);
  return true;
}

void ComputeQueue::requestInterrupt() {
  if (barrierRelease_ == nullptr) return;
  // Only the interrupt selection changes: selection 2 instead of 3. A
  // sequentially consistent exchange, so that a later hasPassedBarrier cannot
  // be ordered before it: either the GPU reads the new selection or the
  // caller sees the barrier passed.
  __atomic_exchange_n(barrierRelease_ + 2, (kDataSelect32 << 29) + 0x2000000u, __ATOMIC_SEQ_CST);
}

bool ComputeQueue::hasPassedBarrier() const {
  return barrierEnd_ != nullptr && __atomic_load_n(barrierEnd_ - 1, __ATOMIC_SEQ_CST) != 0;
}

bool ComputeQueue::reopenBarrier(uint32_t flags) {
  if (barrierEnd_ == nullptr) return false;
  // The barrier's reserved room holds the release and the placeholders.
  writer_.setPosition(barrierEnd_ - kBarrierDwords);
  writeLabelRelease();
  return submit(flags);
}

void ComputeQueue::rewritePlaceholders(uint32_t flags) {
  writer_.setPosition(writer_.position() - kPlaceholderDwords);
  writePlaceholders(flags);
}

bool ComputeQueue::writeDword(uint64_t address, uint32_t value) {
  return writeWriteData(&writer_, address, &value, 1, 1);
}

bool ringWrapCallback(CommandWriter* writer, uint32_t dwords, void* argument) {
  ComputeQueue* queue = static_cast<ComputeQueue*>(argument);
  uint32_t* base = queue->ringBase_;
  const uint32_t n = queue->ringDwords();
  // One dword always stays free, so that a read pointer equal to the write
  // position means an empty ring.
  if (dwords + 1 >= n) return false;
  for (;;) {
    const uint32_t r = __atomic_load_n(queue->readPointer_, __ATOMIC_ACQUIRE) & (n - 1);
    const uint32_t p = static_cast<uint32_t>(writer->position() - base);
    const uint32_t limit = r > p ? r - 1 : (r == 0 ? n - 1 : n);
    if (limit - p >= dwords) {
      writer->setEnd(base + limit);
      return true;
    }
    if (r <= p && r != 0) {
      // Fill the rest of the ring, already read by the GPU, and go round.
      uint32_t* fill = writer->position();
      uint32_t left = n - p;
      while (left > 0) {
        const uint32_t chunk = left > kMaxNopDwords ? kMaxNopDwords : left;
        storeCommandDword(fill, chunk == 1 ? 0xFFFF1000u : 0xC0001000u | ((chunk - 2) << 16));
        if (chunk > 1) storeCommandDword(fill + 1, 0);
        fill += chunk;
        left -= chunk;
      }
      writer->setPosition(base);
      writer->setEnd(base + n);
      continue;
    }
    // The GPU still reads where the packet must go; once it has consumed
    // everything rung so far, no more room can appear.
    if (r == queue->lastDoorbell_) return false;
    __builtin_ia32_pause();
    std::this_thread::yield();
  }
}

}  // namespace taskloom
