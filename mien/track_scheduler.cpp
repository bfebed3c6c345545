/*
 * Keeps slot numbers in two fixed-length queues and turns a slot's state into membership of them.
 * A frame begins with updateScheduler, which runs enqueueSlot over the slots in ascending order;
 * schedulerPosition then tells how near a slot is to its turn, and removeFromQueues takes it out
 * once served. A queue holds a slot at most once and has no gap before its first -1, which the
 * search and length helpers rely on.
 */
#include "mien/track_scheduler.h"

namespace mien {
namespace {

int32_t indexOf(const int32_t* queue, int32_t length, int32_t slot) {
  for (int32_t k = 0; k < length && queue[k] >= 0; ++k) {
    if (queue[k] == slot) return k;
  }
  return -1;
}

int32_t lengthOf(const int32_t* queue, int32_t length) {
  int32_t n = 0;
  while (n < length && queue[n] >= 0) ++n;
  return n;
}

}  // namespace

void resetScheduler(TrackScheduler* scheduler) { *scheduler = {false, 1, 0, nullptr, nullptr}; }

// The two queues are rounded separately: 5 slots need 20 bytes, so 24 for each queue and 48 in
// total.
int64_t schedulerAreaSize(int32_t maxFaces) { return 2 * roundUp8(int64_t{maxFaces} * 4); }

int32_t startScheduler(TrackScheduler* scheduler, WorkCursor* cursor, int32_t period,
                       int32_t maxFaces) {
  if (scheduler->started) return -1;
  scheduler->period = period;
  scheduler->slots = maxFaces;
  scheduler->queueA = cursor->carve<int32_t>(int64_t{maxFaces} * 4);
  scheduler->queueB = cursor->carve<int32_t>(int64_t{maxFaces} * 4);
  scheduler->started = true;
  // Needs slots and both pointers set. Zero is a valid slot number, so zeroed memory would not be
  // an empty queue.
  clearScheduler(scheduler);
  return 0;
}

void stopScheduler(TrackScheduler* scheduler) { resetScheduler(scheduler); }

void clearScheduler(TrackScheduler* scheduler) {
  for (int32_t k = 0; k < scheduler->slots; ++k) scheduler->queueA[k] = scheduler->queueB[k] = -1;
}

void queueRemove(int32_t* queue, int32_t length, int32_t slot) {
  int32_t at = indexOf(queue, length, slot);
  if (at < 0) return;
  for (int32_t k = at; k + 1 < length; ++k) queue[k] = queue[k + 1];
  // Without this, removing 3 from a full {3, 1, 2, 0} would give {1, 2, 0, 0}.
  queue[length - 1] = -1;
}

void queueAppend(int32_t* queue, int32_t length, int32_t slot) {
  if (indexOf(queue, length, slot) >= 0) return;
  int32_t n = lengthOf(queue, length);
  if (n < length) queue[n] = slot;
}

int32_t enqueueSlot(TrackScheduler* scheduler, const FaceTrack& track, int32_t slot,
                    int32_t residue) {
  const int32_t n = scheduler->slots;
  if (slot < 0 || slot >= n) return -1;
  const int32_t state = track.state;
  if (state != kTrackTracking) queueRemove(scheduler->queueB, n, slot);
  if (state == kTrackFree || state == kTrackTracking) queueRemove(scheduler->queueA, n, slot);
  if (state == kTrackStarted || state == kTrackLost) queueAppend(scheduler->queueA, n, slot);
  // A tracking slot already in B stays there when the residue moves on, so a full update that had
  // to wait is not lost.
  if (state == kTrackTracking && residue == track.fullUpdatePhase) {
    queueAppend(scheduler->queueB, n, slot);
  }
  return 0;
}

void updateScheduler(TrackScheduler* scheduler, const FaceTrack* tracks, int32_t residue) {
  for (int32_t i = 0; i < scheduler->slots; ++i) enqueueSlot(scheduler, tracks[i], i, residue);
}

int32_t schedulerPosition(const TrackScheduler& scheduler, int32_t slot) {
  const int32_t n = scheduler.slots;
  int32_t a = indexOf(scheduler.queueA, n, slot);
  if (a >= 0) return a + 1;
  int32_t b = indexOf(scheduler.queueB, n, slot);
  // With two entries in A, the head of B is at position 3.
  if (b >= 0) return lengthOf(scheduler.queueA, n) + b + 1;
  return -1;
}

void removeFromQueues(TrackScheduler* scheduler, int32_t slot) {
  queueRemove(scheduler->queueA, scheduler->slots, slot);
  queueRemove(scheduler->queueB, scheduler->slots, slot);
}

}  // namespace mien
