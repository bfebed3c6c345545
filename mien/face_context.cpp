/*
 * Sizes, lays out, starts, stops and resets the context inside one block of caller memory. The
 * block is split into a shared scratch area, sized for its hungriest user, and a remainder that is
 * summed piece by piece; initialisation then carves the areas with one moving cursor in step with
 * that sum. Starting runs the detection hand-over first and the modules after it, and one failure
 * stops them all again. The initialised flag frames this: it is set after everything else is ready
 * and cleared before anything is stopped. A reset keeps memory, settings and running modules and
 * clears only what belongs to faces and, on request, users.
 */
#include "mien/face_context.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "mien/face_config.h"
#include "mien/feature_scoring.h"
#include "mien/model_chunks.h"

namespace mien {
namespace {

// The block may start anywhere; the record needs 16-byte alignment.
constexpr int64_t kContextBytes = roundUp8(sizeof(MienContext)) + 16;

bool identifyOn(const MienConfig& c) { return c.identifyEnabled != 0; }
// Identification needs the attributes too, since scoreFace passes the track's attribute values to
// the feature extraction. So their memory is counted even when the caller left attributes off.
bool attributesOn(const MienConfig& c) { return c.identifyEnabled != 0 || c.attributesEnabled != 0; }

}  // namespace

int64_t contextRecordBytes() { return kContextBytes; }

// Rounds up to a multiple of 16: 0x1008 becomes 0x1010, and 0x1010 stays as it is. The same block
// gives the same record each time, so the position need not be stored.
MienContext* contextOf(void* work) {
  uintptr_t at = (reinterpret_cast<uintptr_t>(work) + 15) & ~uintptr_t{15};
  return reinterpret_cast<MienContext*>(at);
}

// The shared size is the largest single need, not the sum, because initContext hands the same area
// to the landmark, shape, identification and attribute modules: needs of 100, 300 and 200 bytes
// give 300. The outputs are written only on success.
bool computeFaceWorkSize(int32_t width, int32_t height, int32_t pitch, int32_t maxFaces,
                         const MienConfig& config, int64_t* shared, int64_t* rest) {
  int64_t s = std::max<int64_t>(landmarkSharedSize(width, height, pitch, config),
                                shapeSharedSize(width, height, pitch));
  // Stays 0 when no dictionary is selected, so it then has no influence on the maximum and is not
  // taken for a refusal.
  int64_t detect = 0;
  if (const void* d = selectFaceDictionary(static_cast<uint32_t>(config.landmarkDictionary))) {
    detect = mienbaseGetDetectWorkSize(width, height, pitch, d);
  }
  int64_t landmarks = mienbaseGetLandmarkWorkSize(width, height, pitch, modelChunk(kLandmarkChunk));
  int64_t shapeWork = shapeSharedSize(width, height, pitch);
  // A negative size is a refusal. It has to be caught before the maximum is taken, where a larger
  // size from another module would hide it.
  if (detect < 0 || landmarks < 0 || shapeWork < 0) return false;
  s = std::max({s, detect, landmarks, shapeWork});
  if (identifyOn(config)) {
    int64_t ident = identificationSharedSize(width, height, pitch, maxFaces);
    if (ident < 0) return false;
    s = std::max(s, ident);
  }
  if (attributesOn(config)) {
    int64_t attr = attributeSharedSize(width, height, pitch);
    if (attr < 0) return false;
    s = std::max(s, attr);
  }
  int64_t handOver = detectionAreaSize(width, height, pitch, maxFaces, config);
  if (handOver < 0) return false;
  // This sum must cover what initContext carves behind the shared area. A new private area needs a
  // term here as well as a carve there, or the last area runs past the block.
  int64_t t = kContextBytes + roundUp8(int64_t{maxFaces} * sizeof(FaceResult)) +
              roundUp8(int64_t{maxFaces} * sizeof(FaceTrack)) + handOver +
              shapePrivateSize(width, height, pitch) +
              (identifyOn(config) ? identificationPrivateSize(width, height, pitch, maxFaces) : 0) +
              schedulerAreaSize(maxFaces);
  *shared = roundUp8(s);
  *rest = t;
  return true;
}

int32_t checkInitArguments(int32_t width, int32_t height, int32_t pitch, int32_t maxFaces,
                           const PxMutex* mutex, const MienConfig* config) {
  // The face input needs a frame of at least one pixel, and every area is
  // sized from these values, so they are bounded as well.
  if (width < 1 || height < 1 || width > kMaxImageSide || height > kMaxImageSide ||
      pitch < width || pitch > kMaxImageSide || maxFaces < 0 || maxFaces > kMaxFaces || !mutex ||
      !config) {
    return MIEN_ERROR_INVALID_ARGUMENT;
  }
  // The null test above has already returned, so the reference is valid here.
  return checkConfig(*config);
}

void clearResult(FaceResult* result) {
  // Zeroes the whole record first; the fields whose empty value is not zero are set afterwards and
  // would be wiped in the other order.
  std::memset(result, 0, sizeof(*result));
  result->userId = -1;
  for (float& a : result->attributes) a = -1.0f;
}

namespace {

// Runs on a freshly constructed record and after a start that failed halfway, so each stop called
// here has to accept a module that never started. It leaves the detection hand-over alone; callers
// deal with that first.
void stopModules(MienContext* c) {
  stopShape(&c->shape);
  stopIdentification(&c->identification);
  stopAttributes(&c->attributes);
  stopScheduler(&c->scheduler);
  resetLandmarks(&c->landmarks);
}

}  // namespace

int32_t initContext(void* work, int32_t workSize, int32_t width, int32_t height, int32_t pitch,
                    int32_t maxFaces, PxMutex* mutex, const MienConfig& config) {
  int64_t s = 0, t = 0;
  // The caller states the block size as an int32_t, so a total above INT32_MAX could never be
  // supplied and counts as a bad argument, not as a block that is too small.
  if (!computeFaceWorkSize(width, height, pitch, maxFaces, config, &s, &t) ||
      s + t > INT32_MAX) {
    return MIEN_ERROR_INVALID_ARGUMENT;
  }
  if (workSize < 0 || s + t > workSize) return MIEN_ERROR_INVALID_CONTEXT;

  MienContext* c = contextOf(work);
  if (c->constructed != kContextMagic) {
    // First use of this block: no other thread can know it yet.
    new (c) MienContext{};
    // Written after the construction, because the value initialisation above zeroes this field
    // too.
    c->constructed = kContextMagic;
    resetDetectionExchange(&c->exchange);
  } else {
    // A block used before: a detection thread may still call in. Stop the
    // hand-over (waiting for a running detection) before re-carving.
    c->initialised.store(0);
    stopDetection(&c->exchange);
  }
  stopModules(c);

  // The areas follow the aligned record; the 16 bytes of slack counted in T
  // cover the distance from the block's start.
  uint8_t* afterRecord = reinterpret_cast<uint8_t*>(c) + roundUp8(sizeof(MienContext));
  c->shared = afterRecord;
  c->sharedSize = s;
  // One cursor serves the results, the tracks and then the start functions that take it, each
  // moving it past its own area. Landmarks and attributes get only the shared area.
  WorkCursor cursor{afterRecord + s};
  c->results = cursor.carve<FaceResult>(int64_t{maxFaces} * sizeof(FaceResult));
  c->tracks = cursor.carve<FaceTrack>(int64_t{maxFaces} * sizeof(FaceTrack));
  for (int32_t i = 0; i < maxFaces; ++i) {
    FaceTrack& track = c->tracks[i];
    std::memset(static_cast<void*>(&track), 0, sizeof(track));
    resetTrack(&track);
    track.previousState = kTrackFree;
    track.initialised = 1;
  }
  MienConfig stored = config;
  // Works on a copy, so the caller's configuration stays untouched, and matches the rule by which
  // computeFaceWorkSize counted the attribute memory.
  if (stored.identifyEnabled) stored.attributesEnabled = 1;
  // The chain stops at the first failure, leaving later modules unstarted. A module that is
  // switched off counts as started.
  bool started = startDetection(&c->exchange, &cursor, width, height, pitch, maxFaces, stored, mutex) == 0 &&
                 startLandmarks(&c->landmarks, c->shared, width, height, pitch, maxFaces, stored) == 0 &&
                 startShape(&c->shape, &cursor, c->shared, width, height, pitch, stored.shapeParam) == 0 &&
                 (!stored.identifyEnabled ||
                  startIdentification(&c->identification, &cursor, c->shared, width, height, pitch,
                                      maxFaces, stored) == 0) &&
                 startScheduler(&c->scheduler, &cursor, stored.fullUpdatePeriod, maxFaces) == 0 &&
                 (!stored.attributesEnabled ||
                  startAttributes(&c->attributes, c->shared, width, height, pitch) == 0);
  if (!started) {
    // The hand-over is stopped before the modules, as in termContext. The initialised flag is
    // still 0 here, so the context is not announced as usable.
    stopDetection(&c->exchange);
    stopModules(c);
    return MIEN_ERROR_INVALID_ARGUMENT;
  }
  c->width = width;
  c->height = height;
  c->pitch = pitch;
  c->maxFaces = maxFaces;
  c->config = stored;
  c->attributesOn = stored.attributesEnabled != 0;
  c->frame = 0;
  c->fullResidue = c->identifyResidue = c->attributeResidue = 0;
  // Index 0 is a valid entry of the collected list, so -1 marks that there is none.
  c->currentDetection = -1;
  c->callbackKind = kNoCallback;
  for (int32_t i = 0; i < maxFaces; ++i) clearResult(&c->results[i]);
  // Callbacks do not survive an initialisation; they have to be set again after it.
  c->callbacks = {};
  // Comes last: a thread that reads the magic from this atomic also sees the fields written before
  // it.
  c->initialised.store(kContextMagic);
  return 0;
}

void termContext(MienContext* c) {
  c->initialised.store(0);
  stopDetection(&c->exchange);
  stopModules(c);
}

void resetContext(MienContext* c, bool clearUsers) {
  for (int32_t i = 0; i < c->maxFaces; ++i) {
    FaceTrack& t = c->tracks[i];
    if (t.state != kTrackFree) {
      // Needs the track's faceId, so it must run before resetTrack.
      if (c->identification.started) clearUserBinding(&c->identification, t.faceId);
      resetTrack(&t);
    }
    // Done for free slots too. A leftover kTrackLost would make identification treat the next face
    // in this slot as one that came back.
    t.previousState = kTrackFree;
    clearResult(&c->results[i]);
  }
  clearScheduler(&c->scheduler);
  c->frame = 0;
  c->fullResidue = c->identifyResidue = c->attributeResidue = 0;
  c->currentDetection = -1;
  if (clearUsers && c->identification.started) clearAllUsers(&c->identification);
}

}  // namespace mien
