// The detection hand-over between the tracking thread and the caller's
// detection thread.
//
// The tracking thread posts a copy of its frame together with a snapshot of
// every face slot; the detection thread runs whole-image detection on the copy
// with the mailbox's mutex released, and the tracking thread collects the
// result in a later frame, dropping detections that overlap a face that was
// already tracked when the frame was posted. The two threads share only the
// mailbox, guarded by the caller's mutex; a new frame is posted only after a
// successful collect, so the frame copy and the detection work area are never
// written while a detection reads them.
//
// Lock faults: every operation checks the results of the caller's lock and
// unlock and fails with kExchangeLockFailed. A failed lock changes nothing; a
// failed unlock comes after a critical section that made a whole change (a
// frame fully posted, a job fully claimed or a result fully published), so the
// mailbox is never half updated, and a claimed job is always run and published.
#pragma once

#include <atomic>
#include <cstdint>

#include "mien/face_library.h"
#include "mien/face_track.h"
#include "mien/mien.h"
#include "mien/work_area.h"
#include "platform/mienbase.h"
#include "platform/posix_mutex.h"

namespace mien {

inline constexpr int32_t kRequestNone = 0x10000000;
inline constexpr int32_t kRequestPending = 2;
inline constexpr int32_t kRequestStopped = 0x10000001;

inline constexpr int32_t kPhaseDone = 0;
inline constexpr int32_t kPhaseReady = 1;  // ready for a request, or posted
inline constexpr int32_t kPhaseRunning = 2;

inline constexpr int32_t kResultUnfinished = -1;
inline constexpr int32_t kResultFailed = -2;

// Outcomes of runPendingDetection.
inline constexpr int32_t kRunWrongMutex = -2;
inline constexpr int32_t kRunNotStarted = -1;
inline constexpr int32_t kRunDone = 0;  // done, or nothing to do
inline constexpr int32_t kRunNothingPosted = 1;
inline constexpr int32_t kRunStopped = 2;

// Every operation: the caller's lock or unlock failed.
inline constexpr int32_t kExchangeLockFailed = -3;

struct DetectionJob {
  const uint8_t* frame;
  int32_t width;
  int32_t height;
  int32_t pitch;
  int32_t count;  // detections found
  FaceDetection* list;
  int32_t capacity;
  void* work;
  int32_t workSize;
};

// Every field but the mutex address and the claim flag is read and written
// only while the mutex is held.
struct DetectionMailbox {
  std::atomic<PxMutex*> mutex;
  int32_t request;
  int32_t phase;
  int32_t result;
  uint32_t generation;  // results published so far
  // A run has claimed the job and not yet published it; stop waits on it.
  std::atomic<bool> detecting;
  DetectionJob job;
};

struct DetectionExchange {
  std::atomic<bool> started;
  int32_t width;
  int32_t height;
  int32_t pitch;
  int32_t maxFaces;
  uint8_t* frameCopy;
  FaceDetection* boxes;  // snapshots at posting: every slot's box ...
  int32_t* states;       // ... and state
  FaceDetection* raw;
  FaceDetection* filtered;
  void* work;
  int32_t workSize;
  const void* dictionary;
  MienConfig config;
  MienbaseDetectParams params;
  uint32_t collectedGeneration;  // tracking thread only: the last result delivered
  DetectionMailbox mailbox;
};

// Not started, no mutex: the state before the first start.
void resetDetectionExchange(DetectionExchange* exchange);
// Every area lives in the caller's block, so there is nothing to release:
// does nothing (the module is stopped first).
inline void destroyDetectionExchange(DetectionExchange*) {}

// The mailbox on its own: the exchange's start, post and stop run these, and
// the two queries read it under its mutex.
//
// Takes mutex (switching under the old one, so a run of an earlier start
// either finishes first or sees the switch), then request none, phase ready,
// result 0, no job. Returns 0; -1 when mutex is null or a claimed detection
// still runs; kExchangeLockFailed.
int32_t startMailbox(DetectionMailbox* mailbox, PxMutex* mutex);
// Posts job (its count set to 0): request pending, result unfinished, phase
// ready. Returns 0; 1 when a job is still pending or running or the last
// detection failed (nothing changes: the job's areas may be in use); -1
// when never started; kExchangeLockFailed.
int32_t postMailbox(DetectionMailbox* mailbox, const DetectionJob& job);
// No detection may be claimed from now on; waits while a claimed one runs.
// Returns 0; -1 when never started; kExchangeLockFailed (the request may then
// still stand, so the owner must also refuse runs itself).
int32_t stopMailbox(DetectionMailbox* mailbox);
// The phase (done, ready or running); *count and *result as published, or 0
// and kResultUnfinished while a detection runs. -1 when never started or an
// out-pointer is null; kExchangeLockFailed.
int32_t queryMailboxResult(DetectionMailbox* mailbox, int32_t* count, int32_t* result);
// The phase alone; -1 when never started; kExchangeLockFailed.
int32_t queryMailboxPhase(DetectionMailbox* mailbox);

// Bytes the exchange carves from the work block; 0 when detectDictionary
// selects no dictionary, -1 when the face library refuses the frame size.
int64_t detectionAreaSize(int32_t width, int32_t height, int32_t pitch, int32_t maxFaces,
                          const MienConfig& config);

// Carves the areas (frame copy, detection work, boxes, states, raw and
// filtered lists) and readies the mailbox. Returns 0; -1 when already started,
// while a detection of an earlier start still runs, when detectDictionary
// selects nothing or the face library fails; kExchangeLockFailed.
int32_t startDetection(DetectionExchange* exchange, WorkCursor* cursor, int32_t width,
                       int32_t height, int32_t pitch, int32_t maxFaces, const MienConfig& config,
                       PxMutex* mutex);

// Tracking thread. Returns 0 when a finished detection was collected: *count
// detections (those overlapping no slot in use at posting) in
// exchange->filtered; a result delivered once is not delivered again. -1
// while a detection runs, -2 after a failed detection (until the next start),
// -1 when not started, kExchangeLockFailed. *count is 0 on every failure.
int32_t collectDetections(DetectionExchange* exchange, int32_t* count);

// Tracking thread: copies image, snapshots the maxFaces tracks and posts the
// job. Returns 0; 1 when a job is still pending or running or the last
// detection failed (nothing posted); -1 when not started or image is null;
// kExchangeLockFailed.
int32_t postDetectionRequest(DetectionExchange* exchange, const uint8_t* image,
                             const FaceTrack* tracks);

// Detection thread: runs the posted job. Check and claim happen in one
// critical section, so no detection starts after a stop.
int32_t runPendingDetection(DetectionExchange* exchange, PxMutex* mutex);

// Tracking thread: no detection may start from now on; waits while a claimed
// detection runs, then forgets the areas. Returns 0, or kExchangeLockFailed
// (stopped all the same).
int32_t stopDetection(DetectionExchange* exchange);

// With dx = b.x - a.x, dy = b.y - a.y: the boxes meet when (a.width - dx) x
// (dx + b.width) > 0 and (a.height - dy) x (dy + b.height) > 0; then they
// overlap when the intersection exceeds threshold times the area of a, or
// else of b.
bool boxesOverlap(const FaceDetection& a, const FaceDetection& b, float threshold);

// Moves the detections with finite, non-negative boxes to the front, in
// order; returns how many there are.
int32_t keepSoundDetections(FaceDetection* list, int32_t count);

}  // namespace mien
