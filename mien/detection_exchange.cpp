#include "mien/detection_exchange.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <thread>

#include "mien/face_config.h"
#include "mien/model_chunks.h"

namespace mien {
namespace {

bool soundBox(const FaceDetection& d) {
  return std::isfinite(d.x) && std::isfinite(d.y) && std::isfinite(d.width) &&
         std::isfinite(d.height) && d.width >= 0.0f && d.height >= 0.0f;
}

// What the mailbox holds, read in one critical section.
struct MailboxReading {
  int32_t request;
  int32_t phase;
  int32_t result;
  int32_t count;  // 0 while running
  uint32_t generation;
  bool detecting;
};

int32_t readMailbox(DetectionMailbox* box, MailboxReading* out) {
  PxMutex* mutex = box->mutex.load();
  if (!mutex) return -1;
  if (platform::pxMutexLock(mutex) != 0) return kExchangeLockFailed;
  out->request = box->request;
  out->phase = box->phase;
  out->result = box->result;
  out->count = box->phase != kPhaseRunning ? box->job.count : 0;
  out->generation = box->generation;
  // Read under the mutex: a run clears it only after publishing, so a reading
  // of "running" without it means the run could not publish.
  out->detecting = box->detecting.load();
  if (platform::pxMutexUnlock(mutex) != 0) return kExchangeLockFailed;
  return 0;
}

// Nothing pending or running and no failed detection waiting: a job's areas
// are free.
bool idle(int32_t request, int32_t phase, int32_t result) {
  return request == kRequestNone && phase != kPhaseRunning && result != kResultFailed;
}

}  // namespace

int32_t startMailbox(DetectionMailbox* box, PxMutex* mutex) {
  if (!mutex || box->detecting.load()) return -1;
  PxMutex* old = box->mutex.load();
  if (old && old != mutex) {
    // A detection thread may still hold the old mutex: switch under it, so a
    // run either finishes before the switch or sees it and stops.
    if (platform::pxMutexLock(old) != 0) return kExchangeLockFailed;
    box->mutex.store(mutex);
    if (platform::pxMutexUnlock(old) != 0) return kExchangeLockFailed;
  } else {
    box->mutex.store(mutex);
  }
  if (platform::pxMutexLock(mutex) != 0) return kExchangeLockFailed;
  box->request = kRequestNone;
  box->phase = kPhaseReady;
  box->result = 0;
  box->generation = 0;
  box->job = {};
  if (platform::pxMutexUnlock(mutex) != 0) return kExchangeLockFailed;
  return 0;
}

int32_t postMailbox(DetectionMailbox* box, const DetectionJob& job) {
  PxMutex* mutex = box->mutex.load();
  if (!mutex) return -1;
  if (platform::pxMutexLock(mutex) != 0) return kExchangeLockFailed;
  // Refused rather than overwritten under a running detection, whose
  // result would otherwise land on the new job.
  bool free = idle(box->request, box->phase, box->result);
  if (free) {
    box->phase = kPhaseReady;
    box->request = kRequestPending;
    box->result = kResultUnfinished;
    box->job = job;
    box->job.count = 0;
  }
  if (platform::pxMutexUnlock(mutex) != 0) return kExchangeLockFailed;
  return free ? 0 : 1;
}

int32_t stopMailbox(DetectionMailbox* box) {
  PxMutex* mutex = box->mutex.load();
  if (!mutex) return -1;
  bool locksHeld = false;
  if (platform::pxMutexLock(mutex) == 0) {
    box->request = kRequestStopped;
    locksHeld = platform::pxMutexUnlock(mutex) == 0;
  }
  // A claimed job is always published (or given up) and unclaimed, so this
  // ends even when the run's own locks fail.
  while (box->detecting.load()) std::this_thread::yield();
  return locksHeld ? 0 : kExchangeLockFailed;
}

int32_t queryMailboxResult(DetectionMailbox* box, int32_t* count, int32_t* result) {
  if (!count || !result) return -1;
  *count = 0;
  *result = kResultUnfinished;
  MailboxReading m;
  int32_t status = readMailbox(box, &m);
  if (status != 0) return status;
  if (m.phase != kPhaseRunning) {
    *count = m.count;
    *result = m.result;
  }
  return m.phase;
}

int32_t queryMailboxPhase(DetectionMailbox* box) {
  MailboxReading m;
  int32_t status = readMailbox(box, &m);
  return status != 0 ? status : m.phase;
}

void resetDetectionExchange(DetectionExchange* exchange) {
  exchange->started.store(false);
  exchange->mailbox.detecting.store(false);
  exchange->mailbox.mutex.store(nullptr);
  exchange->frameCopy = nullptr;
  exchange->boxes = exchange->raw = exchange->filtered = nullptr;
  exchange->states = nullptr;
  exchange->work = nullptr;
  exchange->workSize = 0;
  exchange->dictionary = nullptr;
  exchange->collectedGeneration = 0;
  exchange->mailbox.request = kRequestNone;
  exchange->mailbox.phase = kPhaseReady;
  exchange->mailbox.result = 0;
  exchange->mailbox.generation = 0;
  exchange->mailbox.job = {};
}

int64_t detectionAreaSize(int32_t width, int32_t height, int32_t pitch, int32_t maxFaces,
                          const MienConfig& config) {
  const void* dictionary = selectFaceDictionary(static_cast<uint32_t>(config.detectDictionary));
  if (!dictionary) return 0;
  int32_t work = mienbaseGetDetectWorkSize(width, height, pitch, dictionary);
  if (work < 0 || maxFaces < 0 || config.maxDetections < 0) return -1;
  return roundUp8(int64_t{pitch} * height) + roundUp8(work) +
         roundUp8(int64_t{maxFaces} * sizeof(FaceDetection)) +
         roundUp8(int64_t{maxFaces} * sizeof(int32_t)) +
         2 * roundUp8(int64_t{config.maxDetections} * sizeof(FaceDetection));
}

int32_t startDetection(DetectionExchange* exchange, WorkCursor* cursor, int32_t width,
                       int32_t height, int32_t pitch, int32_t maxFaces, const MienConfig& config,
                       PxMutex* mutex) {
  if (exchange->started.load() || exchange->mailbox.detecting.load() || !mutex) return -1;
  const void* dictionary = selectFaceDictionary(static_cast<uint32_t>(config.detectDictionary));
  if (!dictionary) return -1;
  int32_t work = mienbaseGetDetectWorkSize(width, height, pitch, dictionary);
  MienbaseDetectParams params;
  if (work < 0 || buildDetectParams(config, &params) != 0) return -1;
  exchange->width = width;
  exchange->height = height;
  exchange->pitch = pitch;
  exchange->maxFaces = maxFaces;
  exchange->frameCopy = cursor->carve(int64_t{pitch} * height);
  exchange->work = cursor->carve(work);
  exchange->workSize = work;
  exchange->boxes = cursor->carve<FaceDetection>(int64_t{maxFaces} * sizeof(FaceDetection));
  exchange->states = cursor->carve<int32_t>(int64_t{maxFaces} * sizeof(int32_t));
  exchange->raw = cursor->carve<FaceDetection>(int64_t{config.maxDetections} * sizeof(FaceDetection));
  exchange->filtered =
      cursor->carve<FaceDetection>(int64_t{config.maxDetections} * sizeof(FaceDetection));
  std::memset(exchange->states, 0, sizeof(int32_t) * maxFaces);
  std::memset(exchange->boxes, 0, sizeof(FaceDetection) * maxFaces);
  std::memset(exchange->raw, 0, sizeof(FaceDetection) * config.maxDetections);
  exchange->dictionary = dictionary;
  exchange->config = config;
  exchange->params = params;
  exchange->collectedGeneration = 0;

  int32_t status = startMailbox(&exchange->mailbox, mutex);
  if (status != 0) return status;
  exchange->started.store(true);
  return 0;
}

int32_t collectDetections(DetectionExchange* exchange, int32_t* count) {
  *count = 0;
  if (!exchange->started.load()) return -1;
  MailboxReading m;
  int32_t status = readMailbox(&exchange->mailbox, &m);
  if (status != 0) return status;
  if (m.phase == kPhaseRunning) {
    // Running and no longer detecting: the run could not publish its result.
    return m.detecting ? -1 : kResultFailed;
  }
  if (m.result != 0) return m.result;
  if (m.generation == exchange->collectedGeneration) return 0;  // delivered already
  exchange->collectedGeneration = m.generation;
  const int32_t found = std::clamp(m.count, 0, exchange->config.maxDetections);
  int32_t kept = 0;
  for (int32_t k = 0; k < found; ++k) {
    const FaceDetection& d = exchange->raw[k];
    bool overlaps = false;
    for (int32_t i = 0; i < exchange->maxFaces && !overlaps; ++i) {
      overlaps = exchange->states[i] != kTrackFree && boxesOverlap(d, exchange->boxes[i], 0.5f);
    }
    if (!overlaps) exchange->filtered[kept++] = d;
  }
  *count = kept;
  return 0;
}

int32_t postDetectionRequest(DetectionExchange* exchange, const uint8_t* image,
                             const FaceTrack* tracks) {
  if (!exchange->started.load() || !image || (!tracks && exchange->maxFaces > 0)) return -1;
  // Only the tracking thread makes a job pending, so a mailbox found idle here
  // stays idle, and the frame copy is free, until the job below is posted.
  MailboxReading m;
  int32_t status = readMailbox(&exchange->mailbox, &m);
  if (status != 0) return status;
  if (!idle(m.request, m.phase, m.result)) return 1;

  // Both frames have the same pitch: one block.
  std::memcpy(exchange->frameCopy, image,
              static_cast<size_t>(int64_t{exchange->pitch} * exchange->height));
  for (int32_t i = 0; i < exchange->maxFaces; ++i) {
    exchange->states[i] = tracks[i].state;
    exchange->boxes[i] = tracks[i].box;
  }
  return postMailbox(&exchange->mailbox,
                     {exchange->frameCopy, exchange->width, exchange->height, exchange->pitch, 0,
                      exchange->raw, exchange->config.maxDetections, exchange->work,
                      exchange->workSize});
}

int32_t runPendingDetection(DetectionExchange* exchange, PxMutex* mutex) {
  DetectionMailbox& box = exchange->mailbox;
  PxMutex* own = box.mutex.load();
  if (!own) return kRunNotStarted;
  if (mutex != own) return kRunWrongMutex;

  if (platform::pxMutexLock(own) != 0) return kExchangeLockFailed;
  int32_t outcome = kRunDone;
  bool claimed = false;
  DetectionJob job{};
  if (box.mutex.load() != own) {
    outcome = kRunWrongMutex;  // a new start switched mutexes meanwhile
  } else if (box.request == kRequestStopped) {
    outcome = kRunStopped;
  } else if (box.phase != kPhaseReady) {
    outcome = kRunNothingPosted;
  } else if (box.request == kRequestPending) {
    // Announce the claim before checking that the exchange still runs: a stop
    // either sees it and waits, or this run sees the stop.
    box.detecting.store(true);
    if (!exchange->started.load()) {
      box.detecting.store(false);
      outcome = kRunNotStarted;
    } else {
      box.request = kRequestNone;
      box.phase = kPhaseRunning;
      box.job.count = 0;
      job = box.job;
      claimed = true;
    }
  }
  bool locksHeld = platform::pxMutexUnlock(own) == 0;
  if (!claimed) return locksHeld ? outcome : kExchangeLockFailed;

  int32_t found = 0;
  int32_t status = mienbaseDetectFaces(job.frame, job.width, job.height, job.pitch,
                                       exchange->dictionary, &exchange->params, job.list,
                                       job.capacity, &found, job.work, job.workSize);
  // The library's count is trusted no further than the list it was given.
  int32_t kept = status == 0 ? keepSoundDetections(job.list, std::clamp(found, 0, job.capacity)) : 0;

  if (platform::pxMutexLock(own) == 0) {
    box.phase = kPhaseDone;
    box.job.count = kept;
    box.result = status == 0 ? 0 : kResultFailed;
    ++box.generation;
    locksHeld = platform::pxMutexUnlock(own) == 0 && locksHeld;
  } else {
    // Unpublished: collect sees a job running with no detection behind it
    // and reports the detection failed.
    locksHeld = false;
  }
  box.detecting.store(false);
  return locksHeld ? kRunDone : kExchangeLockFailed;
}

int32_t stopDetection(DetectionExchange* exchange) {
  if (!exchange->started.load()) return 0;
  // Runs check this too, so none starts even when the stop's lock fails.
  exchange->started.store(false);
  int32_t status = stopMailbox(&exchange->mailbox);
  exchange->frameCopy = nullptr;
  exchange->boxes = exchange->raw = exchange->filtered = nullptr;
  exchange->states = nullptr;
  exchange->work = nullptr;
  exchange->workSize = 0;
  return status == 0 ? 0 : kExchangeLockFailed;
}

bool boxesOverlap(const FaceDetection& a, const FaceDetection& b, float threshold) {
  float dx = b.x - a.x, dy = b.y - a.y;
  if (!((a.width - dx) * (dx + b.width) > 0.0f && (a.height - dy) * (dy + b.height) > 0.0f)) {
    return false;
  }
  float ix = std::min(a.x + a.width, b.x + b.width) - std::max(a.x, b.x);
  float iy = std::min(a.y + a.height, b.y + b.height) - std::max(a.y, b.y);
  float intersection = ix * iy;
  return intersection > threshold * (a.width * a.height) ||
         intersection > threshold * (b.width * b.height);
}

int32_t keepSoundDetections(FaceDetection* list, int32_t count) {
  int32_t kept = 0;
  for (int32_t k = 0; k < count; ++k) {
    if (soundBox(list[k])) list[kept++] = list[k];
  }
  return kept;
}

}  // namespace mien
