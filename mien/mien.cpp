// The exported functions: state checks, the in-callback guard, then the
// context's operations.
#include "mien/mien.h"

#include "mien/face_config.h"
#include "mien/face_context.h"
#include "mien/frame_cycle.h"

namespace {

using mien::MienContext;

// 0 when ctx holds an initialised context; *context is set then.
int32_t stateOf(void* ctx, MienContext** context) {
  // Null has to be ruled out first, because the next step reads the record inside the block.
  if (!ctx) return MIEN_ERROR_INVALID_CONTEXT;
  MienContext* c = mien::contextOf(ctx);
  // The flag must equal the magic value, not just be nonzero, so leftover bytes in a block rarely
  // pass for a context.
  if (c->initialised.load() != mien::kContextMagic) return MIEN_ERROR_NOT_INITIALIZED;
  *context = c;
  return 0;
}

// Operations that re-carve the block, free tracks or walk them may not run
// while a callback runs inside the frame that walks them.
bool inCallback(const MienContext* c) { return c->callbackKind != mien::kNoCallback; }

// The two member pointers choose which pair of fields is written. Fn is deduced from both the
// function and the slot, so a callback of the wrong type does not compile. A null fn is stored
// like any other.
template <typename Fn, typename Arg>
int32_t setSlot(void* ctx, Fn fn, Arg arg, Fn mien::CallbackSlots::*slot, void* mien::CallbackSlots::*argSlot) {
  MienContext* c = nullptr;
  if (int32_t status = stateOf(ctx, &c)) return status;
  c->callbacks.*slot = fn;
  c->callbacks.*argSlot = arg;
  return 0;
}

}  // namespace

extern "C" {

int32_t mienGetDefaultConfig(MienConfig* config) {
  if (!config || mien::fillDefaultConfig(config) != 0) return MIEN_ERROR_INVALID_ARGUMENT;
  return 0;
}

int32_t mienGetWorkMemorySize(int32_t width, int32_t height, int32_t pitch, int32_t maxFaces,
                              const MienConfig* config, uint32_t* size) {
  // With sides limited to 16384, pitch x height is at most 268435456, which fits an i32. maxFaces
  // may be 0.
  if (!size || !config || width < 1 || height < 1 || pitch < width || width > mien::kMaxImageSide ||
      height > mien::kMaxImageSide || pitch > mien::kMaxImageSide || maxFaces < 0 ||
      maxFaces > mien::kMaxFaces) {
    return MIEN_ERROR_INVALID_ARGUMENT;
  }
  int64_t s = 0, t = 0;
  // The sum is taken in 64 bits and held to the i32 range although *size is unsigned, because
  // mienInit takes the size as int32_t. On failure *size is left untouched.
  if (!mien::computeFaceWorkSize(width, height, pitch, maxFaces, *config, &s, &t) ||
      s + t > INT32_MAX) {
    return MIEN_ERROR_INVALID_ARGUMENT;
  }
  *size = static_cast<uint32_t>(s + t);
  return 0;
}

int32_t mienInit(int32_t width, int32_t height, int32_t pitch, int32_t maxFaces, PxMutex* mutex,
                 const MienConfig* config, void* work, int32_t workSize) {
  if (!work) return MIEN_ERROR_INVALID_CONTEXT;
  // A block too small for the record cannot hold a live context; only a
  // large enough one is looked at.
  MienContext* live = nullptr;
  // The size test must come first: stateOf reads the flag inside the block and would run past the
  // end of a shorter one. live is set only when stateOf returns 0, so inCallback may use it. A
  // short block is not refused here but goes on to the checks below.
  if (workSize >= mien::contextRecordBytes() && stateOf(work, &live) == 0 && inCallback(live)) {
    return MIEN_ERROR_INVALID_CONTEXT;
  }
  // This runs before the block is handed on, so bad arguments leave a live context as it was. It
  // also has to refuse a null config, which is dereferenced below. If the block is too small as
  // well, the argument's status is the one returned.
  if (int32_t status = mien::checkInitArguments(width, height, pitch, maxFaces, mutex, config)) {
    return status;
  }
  return mien::initContext(work, workSize, width, height, pitch, maxFaces, mutex, *config);
}

int32_t mienTerm(void* ctx) {
  MienContext* c = nullptr;
  if (int32_t status = stateOf(ctx, &c)) return status;
  if (inCallback(c)) return MIEN_ERROR_INVALID_CONTEXT;
  mien::termContext(c);
  return 0;
}

int32_t mienTrack(const uint8_t* image, void* ctx) {
  MienContext* c = nullptr;
  if (int32_t status = stateOf(ctx, &c)) return status;
  if (inCallback(c)) return MIEN_ERROR_INVALID_CONTEXT;
  // The state and callback checks come first, so a null image on a terminated context gives
  // MIEN_ERROR_NOT_INITIALIZED.
  if (!image) return MIEN_ERROR_INVALID_ARGUMENT;
  mien::trackFrame(c, image);
  return 0;
}

// There is no callback guard here: this runs on the detection thread, possibly while the tracking
// thread is inside a callback, and it works only through c->exchange.
int32_t mienDetect(PxMutex* mutex, void* ctx) {
  MienContext* c = nullptr;
  if (int32_t status = stateOf(ctx, &c)) return status;
  switch (mien::runPendingDetection(&c->exchange, mutex)) {
    case mien::kRunDone:
    case mien::kRunNotStarted:
      return 0;
    case mien::kRunNothingPosted:
      return MIEN_ERROR_NO_NEW_FRAME;
    case mien::kRunStopped:
      // A call made after mienTerm already fails in stateOf, so this status is for one that had
      // passed that check when the hand-over stopped.
      return MIEN_ERROR_TERMINATED;
    default:  // the wrong mutex, or it could not be locked or unlocked
      return MIEN_ERROR_INVALID_ARGUMENT;
  }
}

int32_t mienGetFaceResult(int32_t faceId, FaceResult* out, void* ctx) {
  MienContext* c = nullptr;
  if (int32_t status = stateOf(ctx, &c)) return status;
  if (faceId < 0 || !out) return MIEN_ERROR_INVALID_ARGUMENT;
  // One slot index serves both c->tracks and c->results, so the two arrays must stay in step.
  int32_t i = mien::trackSlotOf(*c, faceId);
  if (i < 0) return MIEN_ERROR_NOT_FOUND;
  *out = c->results[i];
  return 0;
}

int32_t mienStartTracking(int32_t faceId, void* ctx) {
  MienContext* c = nullptr;
  if (int32_t status = stateOf(ctx, &c)) return status;
  // No callback guard, since this call is meant for the inside of the detection callback;
  // startTracking also judges the id.
  return mien::startTracking(c, faceId);
}

int32_t mienRemoveFace(int32_t faceId, void* ctx) {
  MienContext* c = nullptr;
  if (int32_t status = stateOf(ctx, &c)) return status;
  // inCallback would be too strict, as removal is allowed in the detection callback. In the other
  // callbacks the call is refused before faceId is even looked at.
  if (c->callbackKind != mien::kNoCallback && c->callbackKind != mien::kInDetectionCallback) {
    return MIEN_ERROR_INVALID_CONTEXT;
  }
  if (faceId < 0) return MIEN_ERROR_INVALID_ARGUMENT;
  return mien::removeFace(c, faceId);
}

int32_t mienReset(uint8_t clearUsers, void* ctx) {
  MienContext* c = nullptr;
  if (int32_t status = stateOf(ctx, &c)) return status;
  if (inCallback(c)) return MIEN_ERROR_INVALID_CONTEXT;
  mien::resetContext(c, clearUsers != 0);
  return 0;
}

int32_t mienRegisterUser(int32_t userId, const void* data, int32_t size, void* ctx) {
  MienContext* c = nullptr;
  if (int32_t status = stateOf(ctx, &c)) return status;
  return mien::registerUser(&c->identification, userId, data, size);
}

int32_t mienUnregisterUser(int32_t userId, void* ctx) {
  MienContext* c = nullptr;
  if (int32_t status = stateOf(ctx, &c)) return status;
  if (inCallback(c)) return MIEN_ERROR_INVALID_CONTEXT;
  // The user goes first, so a failed removal leaves every face bound as before.
  int32_t status = mien::unregisterUser(&c->identification, userId);
  if (status != 0) return status;
  for (int32_t i = 0; i < c->maxFaces; ++i) {
    // Without this a face would keep the id and seem bound to whoever is registered under it next.
    // c->results is not changed here, so mienGetFaceUserId shows -1 at once while a stored result
    // may still hold the old id.
    if (c->tracks[i].identity.userId == userId) c->tracks[i].identity.userId = -1;
  }
  return 0;
}

int32_t mienAddUserFeature(int32_t userId, const void* feature, uint32_t size, void* ctx) {
  MienContext* c = nullptr;
  if (int32_t status = stateOf(ctx, &c)) return status;
  if (inCallback(c)) return MIEN_ERROR_INVALID_CONTEXT;
  return mien::addUserFeature(&c->identification, userId, feature, size);
}

int32_t mienGetUserFeature(int32_t userId, const void** data, uint32_t* size, void* ctx) {
  MienContext* c = nullptr;
  if (int32_t status = stateOf(ctx, &c)) return status;
  return mien::getUserSamples(&c->identification, userId, data, size);
}

int32_t mienGetFaceUserId(int32_t faceId, void* ctx) {
  MienContext* c = nullptr;
  if (int32_t status = stateOf(ctx, &c)) return status;
  if (faceId < 0) return MIEN_ERROR_INVALID_ARGUMENT;
  int32_t i = mien::trackSlotOf(*c, faceId);
  // Ids and errors share the return value: -1 means no user and 0 not yet identified, so callers
  // must test for values below -1, not below 0.
  return i < 0 ? MIEN_ERROR_NOT_FOUND : c->tracks[i].identity.userId;
}

int32_t mienGetUserFaceId(int32_t userId, void* ctx) {
  MienContext* c = nullptr;
  if (int32_t status = stateOf(ctx, &c)) return status;
  // -1 and 0 mark faces without a user; a search for 0 would return the first face not yet
  // identified.
  if (userId < 1) return MIEN_ERROR_INVALID_ARGUMENT;
  for (int32_t i = 0; i < c->maxFaces; ++i) {
    // A free slot may still hold an old userId, so its state is tested too. A lost face still
    // counts, and the lowest matching slot wins.
    if (c->tracks[i].state != mien::kTrackFree && c->tracks[i].identity.userId == userId) {
      return c->tracks[i].faceId;
    }
  }
  return MIEN_ERROR_NOT_FOUND;
}

int32_t mienSetDetectionCallback(MienDetectionCallback fn, void* arg, void* ctx) {
  return setSlot(ctx, fn, arg, &mien::CallbackSlots::detection, &mien::CallbackSlots::detectionArg);
}

int32_t mienSetCallback2(MienUserCallback fn, void* arg, void* ctx) {
  return setSlot(ctx, fn, arg, &mien::CallbackSlots::user, &mien::CallbackSlots::userArg);
}

int32_t mienSetFaceRemovedCallback(MienFaceCallback fn, void* arg, void* ctx) {
  return setSlot(ctx, fn, arg, &mien::CallbackSlots::removed, &mien::CallbackSlots::removedArg);
}

int32_t mienSetFaceLostCallback(MienFaceCallback fn, void* arg, void* ctx) {
  return setSlot(ctx, fn, arg, &mien::CallbackSlots::lost, &mien::CallbackSlots::lostArg);
}

// Like the other setters this has no callback guard, so a callback may replace a slot, even its
// own.
int32_t mienSetFaceReacquiredCallback(MienFaceCallback fn, void* arg, void* ctx) {
  return setSlot(ctx, fn, arg, &mien::CallbackSlots::reacquired, &mien::CallbackSlots::reacquiredArg);
}

}  // extern "C"
