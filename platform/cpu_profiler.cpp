/*
 * Markers from any thread end up in one heap array of records. Each marker function returns early
 * when no buffer is installed, otherwise fills a record and passes it to the shared append step,
 * which claims a slot with an atomic increment. The reading functions take no lock and wait for no
 * writer, so a count may include a slot still being filled.
 */
#include "platform/cpu_profiler.h"

#include <atomic>
#include <new>

namespace platform {
namespace {

// Null means recording is off.
std::atomic<CpumarkRecord*> g_records{nullptr};
std::atomic<uint32_t> g_capacity{0};
std::atomic<uint32_t> g_next{0};
std::atomic<uint32_t> g_dropped{0};

void record(const CpumarkRecord& r) {
  CpumarkRecord* records = g_records.load(std::memory_order_acquire);
  if (!records) return;
  // The increment gives each caller its own slot. It keeps rising past the capacity, which is why
  // the count is clamped when read.
  uint32_t slot = g_next.fetch_add(1);
  if (slot >= g_capacity.load(std::memory_order_relaxed)) {
    g_dropped.fetch_add(1);
    return;
  }
  records[slot] = r;
  records[slot].order = slot;
}

}  // namespace

void cpumarkSequenceEvent(uint64_t sequenceTag, uint16_t managerId, uint32_t sequenceIndex,
                          uint32_t kind) {
  if (!g_records.load(std::memory_order_relaxed)) return;
  CpumarkRecord r{};
  r.kind = CpumarkKind::Sequence;
  r.managerId = managerId;
  r.tag = sequenceTag;
  r.sequence = static_cast<int32_t>(sequenceIndex);
  r.value = kind;
  record(r);
}

void cpumarkJobScope(uint16_t managerId, uint32_t node, uint32_t piece, uint32_t phase) {
  if (!g_records.load(std::memory_order_relaxed)) return;
  CpumarkRecord r{};
  r.kind = CpumarkKind::JobScope;
  r.managerId = managerId;
  // A scope marker carries no sequence index; -1 keeps it apart from index 0.
  r.sequence = -1;
  r.node = node;
  r.piece = piece;
  r.value = phase;
  record(r);
}

void cpumarkJobFinished(uint64_t jobTag, uint16_t managerId, int32_t sequenceIndex,
                        uint32_t node, uint32_t pieceCount, const void* function,
                        uint64_t argument) {
  if (!g_records.load(std::memory_order_relaxed)) return;
  CpumarkRecord r{};
  r.kind = CpumarkKind::JobFinished;
  r.managerId = managerId;
  r.tag = jobTag;
  r.sequence = sequenceIndex;
  r.node = node;
  r.value = pieceCount;
  r.function = function;
  r.argument = argument;
  record(r);
}

// No thread may be marking during this call, because the old buffer is freed at once. The capacity
// is stored before the pointer is released, so a thread that sees the new buffer also sees its
// size. If the allocation fails the pointer stays null and markers are ignored.
void cpumarkStandInRecord(uint32_t capacity) {
  CpumarkRecord* old = g_records.exchange(nullptr);
  delete[] old;
  g_next.store(0);
  g_dropped.store(0);
  g_capacity.store(capacity);
  if (capacity) g_records.store(new (std::nothrow) CpumarkRecord[capacity], std::memory_order_release);
}

uint32_t cpumarkStandInCount() {
  uint32_t n = g_next.load();
  uint32_t cap = g_capacity.load();
  return n < cap ? n : cap;
}

uint32_t cpumarkStandInDropped() { return g_dropped.load(); }

const CpumarkRecord* cpumarkStandInRecords() { return g_records.load(); }

}  // namespace platform
