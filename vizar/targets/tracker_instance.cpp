/*
 * Runs one tracker: it keeps the camera, the attached targets and, while started, a frame pool and
 * an engine that turns frames into poses. A frame is copied into the pool, adopted by the engine
 * and worked on by jobs, whose outcomes are then published and read back with remapped axes.
 * Callers hold the tracker's lock; it is released only around the frame copy and the job body, and
 * `busy` counts those spans so that stop, reset and mode changes are refused meanwhile. The engine
 * exists only when the tracker is started and has had a target to track.
 */
#include <algorithm>
#include <cmath>

#include "platform/kernel_services.h"
#include "vizar/core/allocator_hooks.h"
#include "vizar/targets/frame_pool.h"
#include "vizar/targets/library_context.h"
#include "vizar/targets/tracker_manager.h"
#include "vizar/targets/tracking_engine.h"

namespace vizar {

namespace {

constexpr int32_t kFrameSlots = 4;
constexpr uint32_t kFrameLevels = 4;
constexpr int32_t kMaxResultRecords = 100;

// The engine's add by the entry's kind; false when the engine refused it.
bool handToEngine(TrackingEngine* engine, RegistryEntry* entry) {
  // The kind alone decides the cast of the untyped object, so callers must have passed the entry
  // through isTargetKind first.
  if (entry->kind == EntryKind::ImageTarget)
    return engine->addImageTarget(entry, static_cast<ImageTargetModel*>(entry->object));
  return engine->addModelTarget(entry, static_cast<TargetModel*>(entry->object));
}

bool isTargetKind(EntryKind kind) {
  return kind == EntryKind::ModelTarget || kind == EntryKind::ImageTarget;
}

// Output i takes input[m] for m >= 0 and -input[~m] for a negative m.
template <int N>
void remapAxes(const int32_t (&map)[N], const float* in, float* out) {
  for (int i = 0; i < N; ++i) {
    // Complement rather than minus lets index 0 be negated too: m = -1 gives -in[0], and m = -4
    // gives -in[3].
    const int32_t m = map[i];
    out[i] = m >= 0 ? in[m] : -in[~m];
  }
}

void fillResult(const TrackerInstance& t, const EngineResult& r, ::TrackerResult* out) {
  *out = ::TrackerResult{};
  out->targetId = r.targetId;
  // Any engine state other than 1 or 2 is reported as 0.
  out->state = (r.state == 1 || r.state == 2) ? r.state : 0u;
  remapAxes(t.positionAxisMap, r.position, out->position);
  const float identity[4] = {1.0f, 0.0f, 0.0f, 0.0f};
  // A result without a full quaternion yet gets the identity, which still goes through the map, so
  // a negated component comes out as -0.
  const float* q = r.orientation.size >= 4 ? r.orientation.data : identity;
  remapAxes(t.orientationAxisMap, q, out->orientation);
}

}  // namespace

TrackerInstance::~TrackerInstance() { attached.destroy(); }

int32_t TrackerInstance::setCameraParams(const ::CameraParams* params) {
  // The frame pool and the engine are built from these values, so they must not change under a
  // started tracker.
  if (started) return VIZAR_ERROR_RUNNING;
  if (!params) return VIZAR_ERROR_NULL_POINTER;
  const uint32_t w = params->width;
  const uint32_t h = params->height;
  // The multiple-of-16 rule makes 128 the smallest height accepted, since 120 itself is not a
  // multiple.
  if (w == 0 || h == 0 || w % 16 != 0 || h % 16 != 0 || w < 160 || h < 120)
    return VIZAR_ERROR_INVALID_ARGUMENT;
  if (w > kMaxCameraWidth || h > kMaxCameraHeight) return VIZAR_ERROR_INVALID_ARGUMENT;
  // Written so that NaN fails: it compares false both ways.
  if (!(params->fovY >= 0.01745f && params->fovY <= 3.12414f)) return VIZAR_ERROR_INVALID_ARGUMENT;
  if (params->reserved != 0) return VIZAR_ERROR_INVALID_ARGUMENT;
  width = w;
  height = h;
  // A given matrix replaces the derived one, but fovY must have been in range all the same.
  if (params->intrinsics) {
    std::copy(params->intrinsics, params->intrinsics + 9, cameraMatrix);
    return VIZAR_OK;
  }
  // Half the height over the tangent of half the vertical angle: 800 rows and 0.904211 rad give
  // about 823.6 pixels, used for both axes.
  const float f = (0.5f * static_cast<float>(h)) / std::tan(0.5f * params->fovY);
  const float matrix[9] = {f,    0.0f, 0.5f * static_cast<float>(w),
                           0.0f, f,    0.5f * static_cast<float>(h),
                           0.0f, 0.0f, 1.0f};
  std::copy(matrix, matrix + 9, cameraMatrix);
  return VIZAR_OK;
}

int32_t TrackerInstance::start(int32_t maxTargetCount) {
  if (started) return VIZAR_ERROR_ALREADY_STARTED;
  if (maxTargetCount < 1 || maxTargetCount > kMaxTrackedTargets)
    return VIZAR_ERROR_INVALID_ARGUMENT;
  if (width == 0 || height == 0) return VIZAR_ERROR_NOT_INITIALIZED;
  FramePool* pool = hookNew<FramePool>();
  if (!pool) return VIZAR_ERROR_OUT_OF_MEMORY;
  if (!pool->create(static_cast<int32_t>(width), static_cast<int32_t>(height), kFrameSlots,
                    kFrameLevels)) {
    hookDelete(pool);
    return VIZAR_ERROR_OUT_OF_MEMORY;
  }
  framePool = pool;
  // Both fields are set before startEngine, which makes no engine when maxTargets is 0, and before
  // stop(), which refuses a tracker that is not started and so could not undo a failed start.
  started = 1;
  maxTargets = static_cast<uint32_t>(maxTargetCount);
  const int32_t status = startEngine();
  if (status != VIZAR_OK) {
    stop();
    return status;
  }
  return VIZAR_OK;
}

void TrackerInstance::destroyEngine() {
  if (!engine) return;
  // Cancels queued jobs and gives back their in-flight counts.
  engine->shutdown();
  hookDelete(engine);
  engine = nullptr;
}

int32_t TrackerInstance::startEngine() {
  // With nothing attached the start still succeeds, without an engine; addTarget calls this again
  // for the first target.
  if (maxTargets == 0 || attached.empty()) return VIZAR_OK;
  engine = hookNew<TrackingEngine>();
  if (!engine) return VIZAR_ERROR_OUT_OF_MEMORY;
  if (!engine->init(static_cast<int32_t>(maxTargets), static_cast<int32_t>(recognizerCount),
                    width, height, cameraMatrix)) {
    destroyEngine();
    return VIZAR_ERROR_OUT_OF_MEMORY;
  }
  for (EntryList::Node* n = attached.sentinel->next; n != attached.sentinel; n = n->next) {
    // An engine without one of the attached targets would never report it:
    // fail the whole start, so the next attach or start tries again.
    if (!handToEngine(engine, n->entry)) {
      destroyEngine();
      return VIZAR_ERROR_OUT_OF_MEMORY;
    }
  }
  // The mode is kept in the tracker, so each new engine has to be told again.
  engine->setSearchMode(halfResolutionSearch != 0);
  return VIZAR_OK;
}

int32_t TrackerInstance::stop() {
  if (!started) return VIZAR_ERROR_NOT_STARTED;
  // A job or copy running with the lock released still uses the engine or the pool.
  if (busy != 0) return VIZAR_ERROR_BUSY;
  // The engine goes first because it was given frames that live in the pool.
  destroyEngine();
  if (framePool) {
    hookDelete(framePool);  // the destructor frees the slots
    framePool = nullptr;
  }
  started = 0;
  return VIZAR_OK;
}

int32_t TrackerInstance::attachTarget(int32_t targetId) {
  if (targetId < 1) return VIZAR_ERROR_INVALID_ARGUMENT;
  RegistryEntry* entry = nullptr;
  // The pin holds the entry from the lookup until its reference count has been changed, and is
  // given back on success and failure alike.
  const int32_t pinned = library->pinEntry(targetId, &entry);
  if (pinned != VIZAR_OK) return pinned;
  const int32_t status = addTarget(entry);
  library->unpinEntry(entry);
  return status;
}

int32_t TrackerInstance::detachTarget(int32_t targetId) {
  if (targetId < 1) return VIZAR_ERROR_INVALID_ARGUMENT;
  RegistryEntry* entry = nullptr;
  const int32_t pinned = library->pinEntry(targetId, &entry);
  if (pinned != VIZAR_OK) return pinned;
  const int32_t status = removeTarget(entry);
  library->unpinEntry(entry);
  return status;
}

int32_t TrackerInstance::addTarget(RegistryEntry* entry) {
  if (!isTargetKind(entry->kind)) return VIZAR_ERROR_INVALID_ARGUMENT;
  if (attached.find(entry->id)) return VIZAR_ERROR_ATTACHED;
  // The append is the step that can fail, so it comes before the count is raised and leaves
  // nothing to undo.
  if (!attached.append(entry)) return VIZAR_ERROR_OUT_OF_MEMORY;
  // The count is shared with other trackers that attach the same target, so this tracker's own
  // lock is not enough.
  library->mutex.lock();
  ++entry->refCount;
  library->mutex.unlock();
  // From here the target stays attached whatever the engine says; detaching
  // undoes the attachment.
  if (engine) return handToEngine(engine, entry) ? VIZAR_OK : VIZAR_ERROR_OUT_OF_MEMORY;
  if (started) return startEngine();
  return VIZAR_OK;
}

int32_t TrackerInstance::removeTarget(RegistryEntry* entry) {
  EntryList::Node* node = attached.findEntry(entry);
  if (!node)
    return isTargetKind(entry->kind) ? VIZAR_ERROR_NOT_ATTACHED : VIZAR_ERROR_INVALID_ARGUMENT;
  // False when an earlier add failed: the engine never knew the target.
  if (engine) engine->removeTarget(entry->id);
  attached.remove(node);
  library->mutex.lock();
  --entry->refCount;
  library->mutex.unlock();
  return VIZAR_OK;
}

int32_t TrackerInstance::reset() {
  if (!started) return VIZAR_ERROR_NOT_STARTED;
  if (busy != 0) return VIZAR_ERROR_BUSY;
  if (engine && !engine->reset()) return VIZAR_ERROR_BUSY;
  return VIZAR_OK;
}

int32_t TrackerInstance::setSearchMode(int32_t mode) {
  if (busy != 0) return VIZAR_ERROR_BUSY;
  if (mode == VIZAR_SEARCH_MODE_FULL_RESOLUTION)
    halfResolutionSearch = 0;
  else if (mode == VIZAR_SEARCH_MODE_HALF_RESOLUTION)
    halfResolutionSearch = 1;
  else
    return VIZAR_ERROR_INVALID_ARGUMENT;
  if (engine) engine->setSearchMode(halfResolutionSearch != 0);
  return VIZAR_OK;
}

uint64_t TrackerInstance::nextFrameStamp() {
  // If the counter reads 90 after a stamp of 100, the result is 101; if it reads 150, it is 150.
  lastFrameStamp = std::max(platform::osReadTimeCounter(), lastFrameStamp + 1);
  return lastFrameStamp;
}

// Steps shared by both frame forms: the checks, then the copy with the lock
// released. Returns VIZAR_OK with the lock held again.
int32_t TrackerInstance::copyFrame(ScopedLock* lock, const ::TrackerFrame* frame) {
  if (!frame) return VIZAR_ERROR_NULL_POINTER;
  if (!frame->image) return VIZAR_ERROR_INVALID_ARGUMENT;
  if (!started) return VIZAR_ERROR_NOT_STARTED;
  // A second producer would claim slots beside the first one.
  if (copying) return VIZAR_ERROR_BUSY;
  // Both marks are set before the lock opens: `busy` keeps stop() from deleting the pool,
  // `copying` keeps a second copy out.
  ++busy;
  copying = 1;
  lock->unlock();
  // A dropped frame (every other slot in use) leaves `current` as it was.
  framePool->copyFrame(*lock, frame->image, frame->timestamp);
  lock->lock();
  copying = 0;
  --busy;
  return VIZAR_OK;
}

int32_t TrackerInstance::processFrame(ScopedLock* lock, const ::TrackerFrame* frame) {
  // Bad arguments and a stopped tracker fall through to copyFrame, so their own errors win over
  // BUSY.
  if (frame && frame->image && started && busy != 0) return VIZAR_ERROR_BUSY;
  const int32_t copied = copyFrame(lock, frame);
  if (copied != VIZAR_OK) return copied;
  FrameSlot* current = framePool->current;
  current->acquire();
  if (engine) engine->setFrame(current);
  current->release();
  // Job results 0 and 1 both go on; only a negative status, such as no job left, ends the loop.
  while (runJob(lock) >= 0) {
  }
  if (!engine) return 0;
  engine->publishResults();
  return engine->countPublished();
}

int32_t TrackerInstance::submitFrame(ScopedLock* lock, const ::TrackerFrame* frame) {
  const int32_t copied = copyFrame(lock, frame);
  if (copied != VIZAR_OK) return copied;
  FrameSlot* current = framePool->current;
  current->acquire();
  int32_t count = 0;
  if (engine) {
    engine->setFrame(current);
    // No job is run here, so the published results are those of jobs finished earlier.
    engine->publishResults();
    count = engine->countPublished();
  }
  current->release();
  return count;
}

int32_t TrackerInstance::runJob(ScopedLock* lock) {
  if (!started) return VIZAR_ERROR_NOT_STARTED;
  if (!engine) return VIZAR_ERROR_NO_JOB;
  EngineJob job;
  if (!engine->takeJob(&job)) return VIZAR_ERROR_NO_JOB;
  ++busy;
  lock->unlock();
  TrackingEngine::runJob(&job);
  lock->lock();
  --busy;
  // 1 when the engine took the outcome, 0 when it did not; the job has run in both cases.
  return engine->completeJob(&job) ? 1 : 0;
}

int32_t TrackerInstance::getResults(::TrackerResult* out, int32_t max) {
  if (!out) return VIZAR_ERROR_NULL_POINTER;
  if (max < 0) return VIZAR_ERROR_INVALID_ARGUMENT;
  if (!started) return VIZAR_ERROR_NOT_STARTED;
  if (!engine) return 0;
  EngineResult records[kMaxResultRecords];
  // The caller's limit is cut to the local array: 500 becomes 100.
  const int32_t n = engine->copyResults(records, std::min(max, kMaxResultRecords));
  for (int32_t i = 0; i < n; ++i) fillResult(*this, records[i], out + i);
  return n;
}

int32_t TrackerInstance::getResult(::TrackerResult* out, uint64_t* outTimestamp,
                                   uint32_t targetId) {
  if (!out && !outTimestamp) return VIZAR_ERROR_NULL_POINTER;
  // Outputs are cleared before the remaining checks, so a failed query leaves no stale pose or
  // time.
  if (outTimestamp) *outTimestamp = 0;
  if (out) {
    *out = ::TrackerResult{};
    out->targetId = kNoIdentifier;
  }
  if (!started) return VIZAR_ERROR_NOT_STARTED;
  EngineResult record;
  if (engine && engine->getResult(&record, targetId)) {
    if (out) fillResult(*this, record, out);
    if (outTimestamp) *outTimestamp = record.frameTimestamp;
    return VIZAR_OK;
  }
  // Not known to the engine: say why from the registry.
  if (targetId > 0x7FFFFFFFu) return VIZAR_ERROR_INVALID_ARGUMENT;
  RegistryEntry* entry = nullptr;
  if (library->pinEntry(static_cast<int32_t>(targetId), &entry) != VIZAR_OK)
    return VIZAR_ERROR_INVALID_ARGUMENT;
  const bool target = isTargetKind(entry->kind);
  library->unpinEntry(entry);
  return target ? VIZAR_ERROR_NOT_ATTACHED : VIZAR_ERROR_INVALID_ARGUMENT;
}

}  // namespace vizar
