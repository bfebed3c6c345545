// Which face gets the one full update of a frame: queue A holds started and
// lost faces (they need one as soon as possible), queue B tracking faces
// whose periodic full update is due. A face's position is its place in A, or
// the length of A plus its place in B.
#pragma once

#include <cstdint>

#include "mien/face_track.h"
#include "mien/work_area.h"

namespace mien {

struct TrackScheduler {
  bool started;
  int32_t period;  // fullUpdatePeriod
  int32_t slots;
  int32_t* queueA;  // packed, -1 after the last entry
  int32_t* queueB;
};

void resetScheduler(TrackScheduler* scheduler);
int64_t schedulerAreaSize(int32_t maxFaces);
// -1 when already started.
int32_t startScheduler(TrackScheduler* scheduler, WorkCursor* cursor, int32_t period,
                       int32_t maxFaces);
void stopScheduler(TrackScheduler* scheduler);
// Every area lives in the caller's block, so there is nothing to release:
// does nothing (the module is stopped first).
inline void destroyScheduler(TrackScheduler*) {}
// Both queues empty.
void clearScheduler(TrackScheduler* scheduler);

// At the start of a frame whose full-update residue (frame mod period) is
// residue: moves every slot into or out of the queues by its state.
void updateScheduler(TrackScheduler* scheduler, const FaceTrack* tracks, int32_t residue);
// The same for one slot with its track: out of the queues its state does not
// belong to, into the one it does (B only when its full update is due at
// residue). -1 for a slot outside the scheduler's slots, else 0.
int32_t enqueueSlot(TrackScheduler* scheduler, const FaceTrack& track, int32_t slot,
                    int32_t residue);
// 1-based position of slot, or -1 when it is in neither queue.
int32_t schedulerPosition(const TrackScheduler& scheduler, int32_t slot);
void removeFromQueues(TrackScheduler* scheduler, int32_t slot);

// Removing shifts the later entries forward; appending does nothing when the
// slot is present already.
void queueRemove(int32_t* queue, int32_t length, int32_t slot);
void queueAppend(int32_t* queue, int32_t length, int32_t slot);

}  // namespace mien
