// The console's CPU profiler markers. On the console they feed a timeline
// tool; here they do nothing unless a test starts the recorder, which keeps
// the markers in a fixed buffer (lock-free, safe from any thread).
#pragma once

#include <cstdint>

namespace platform {

// Sequence events: kind 1 created, 2 destroyed, 3 a command started, 4 the
// sequence fell idle and its blocked command ran.
void cpumarkSequenceEvent(uint64_t sequenceTag, uint16_t managerId, uint32_t sequenceIndex,
                          uint32_t kind);
// Job piece scope: phase 16 begins, 32 ends.
void cpumarkJobScope(uint16_t managerId, uint32_t node, uint32_t piece, uint32_t phase);
void cpumarkJobFinished(uint64_t jobTag, uint16_t managerId, int32_t sequenceIndex,
                        uint32_t node, uint32_t pieceCount, const void* function,
                        uint64_t argument);

// ---- Stand-in recorder for tests ---------------------------------------------

enum class CpumarkKind : uint32_t { Sequence, JobScope, JobFinished };

struct CpumarkRecord {
  CpumarkKind kind;
  uint16_t managerId;
  uint16_t reserved;
  uint64_t tag;       // sequence tag or job tag
  int32_t sequence;   // sequence index (JobFinished, Sequence)
  uint32_t node;      // node index (JobScope, JobFinished)
  uint32_t value;     // event kind, scope phase or piece count
  uint32_t piece;     // piece index (JobScope)
  const void* function;
  uint64_t argument;
  uint64_t order;     // global order in which the marker was taken
};

// Starts recording into a fresh buffer of capacity records (markers beyond it
// are counted and dropped); 0 stops recording.
void cpumarkStandInRecord(uint32_t capacity);
// Records taken so far; only meaningful once the marking threads are quiet.
uint32_t cpumarkStandInCount();
uint32_t cpumarkStandInDropped();
const CpumarkRecord* cpumarkStandInRecords();

}  // namespace platform
