/*
 * Keeps a fixed table of users, each slot paired with a block of stored face samples, inside
 * memory the caller provides. The size functions tell the caller how much to reserve, and start
 * then carves the areas and marks every slot free. User operations find a slot by id and work on
 * its entry and sample block together, so the two must be changed as a pair. Teaching a feature
 * scores it against the whole table, then updates the samples of the named user. Loops over the
 * table take their bound from one helper, which gives 0 until the module is started.
 */
#include "mien/identification_module.h"

#include <algorithm>
#include <cstring>

#include "mien/model_chunks.h"

namespace mien {
namespace {

// The pointers of a reset module are null, so the zero returned here keeps table loops from
// touching them.
int32_t slotsOf(const IdentificationModule* module) { return module->started ? module->slotCount : 0; }

// Blocks lie back to back in one array: with 16 samples per user, slot 2 begins at sample 32.
UserSample* userArea(const IdentificationModule* module, int32_t slot) {
  return module->samples + int64_t{slot} * kSamplesPerUser;
}

// Caller bytes: whole samples only, at least one of them usable, so a
// registered user can always match.
bool sampleBytesUsable(const uint8_t* data, int32_t size) {
  // With 1040-byte samples, a size of 2000 leaves 960 bytes over and is refused.
  if (size % kSampleBytes != 0) return false;
  for (int32_t at = 0; at < size; at += kSampleBytes) {
    UserSample sample;
    // The bytes may be unaligned for UserSample, so each record is copied out before its fields
    // are read.
    std::memcpy(&sample, data + at, sizeof(sample));
    if (!sampleEmpty(sample) && sampleUsable(sample)) return true;
  }
  return false;
}

}  // namespace

void resetIdentification(IdentificationModule* module) {
  std::memset(static_cast<void*>(module), 0, sizeof(*module));
  module->started = false;
}

int64_t identificationPrivateSize(int32_t width, int32_t height, int32_t pitch, int32_t maxFaces) {
  if (width < 1 || height < 1 || pitch < 1 || maxFaces < 1) return 0;
  // The 64-bit count keeps n * n and the byte products from overflowing 32 bits.
  int64_t n = maxFaces;
  // These eight terms mirror the carves in startIdentification, in the same order. An area added
  // or resized there must change here too, or the carves outgrow the block.
  return roundUp8(n * kFeatureBytes) + roundUp8(n * n * sizeof(ScoreEntry)) +
         roundUp8(n * sizeof(AssignmentEntry)) + roundUp8(n * sizeof(ReplacementEntry)) +
         roundUp8(n * sizeof(UserEntry)) + roundUp8(n * kUserAreaBytes) +
         roundUp8(n * sizeof(ScoreEntry)) + roundUp8(sizeof(UserSample));
}

int64_t identificationSharedSize(int32_t width, int32_t height, int32_t pitch, int32_t maxFaces) {
  int32_t feature = mienbaseGetFeatureWorkSize(width, height, pitch, modelChunk(kFeatureChunk));
  if (feature < 0) return -1;
  // One scratch area serves both uses, so it needs the larger size and not the sum.
  int64_t scratch = maxFaces >= 1 ? assignmentScratchSize(maxFaces, 1, maxFaces) : 0;
  return std::max<int64_t>(feature, scratch);
}

int32_t startIdentification(IdentificationModule* module, WorkCursor* cursor, uint8_t* shared,
                            int32_t width, int32_t height, int32_t pitch, int32_t maxFaces,
                            const MienConfig& config) {
  // The flag is read before anything is written, so a new module must go through
  // resetIdentification first.
  if (module->started) return -1;
  const void* chunk = modelChunk(kFeatureChunk);
  int32_t feature = mienbaseGetFeatureWorkSize(width, height, pitch, chunk);
  // Refusals come before the first assignment and leave the module untouched.
  if (feature < 0 || maxFaces < 0) return -1;
  module->featureChunk = chunk;
  module->width = width;
  module->height = height;
  module->pitch = pitch;
  module->slotCount = maxFaces;
  module->config = config;
  module->shared = shared;
  module->featureWorkSize = feature;
  if (identificationPrivateSize(width, height, pitch, maxFaces) > 0) {
    int64_t n = maxFaces;
    module->features = cursor->carve(n * kFeatureBytes);
    module->scores = cursor->carve<ScoreEntry>(n * n * sizeof(ScoreEntry));
    module->assignment = cursor->carve<AssignmentEntry>(n * sizeof(AssignmentEntry));
    module->replaced = cursor->carve<ReplacementEntry>(n * sizeof(ReplacementEntry));
    module->users = cursor->carve<UserEntry>(n * sizeof(UserEntry));
    module->samples = cursor->carve<UserSample>(n * kUserAreaBytes);
    module->userScores = cursor->carve<ScoreEntry>(n * sizeof(ScoreEntry));
    module->declared = cursor->carve<UserSample>(sizeof(UserSample));
  } else {
    // Zero faces is a valid start: the module runs with no slots and registerUser answers
    // MIEN_ERROR_NO_FREE_SLOT.
    module->slotCount = 0;
  }
  // Must precede clearAllUsers, which sees no slots until the flag is set and would leave the
  // carved entries uninitialised.
  module->started = true;
  clearAllUsers(module);
  return 0;
}

void stopIdentification(IdentificationModule* module) { resetIdentification(module); }

void clearAllUsers(IdentificationModule* module) {
  for (int32_t u = 0; u < slotsOf(module); ++u) {
    module->users[u] = {0, -1, -1};
    resetSamples(kSamplesPerUser, userArea(module, u));
  }
}

int32_t userSlot(const IdentificationModule& module, int32_t userId) {
  for (int32_t u = 0; u < slotsOf(&module); ++u) {
    if (module.users[u].used && module.users[u].userId == userId) return u;
  }
  return -1;
}

int32_t registerUser(IdentificationModule* module, int32_t userId, const void* data, int32_t size) {
  if (userId < 1 || !data || size < 1 || size > kUserAreaBytes ||
      !sampleBytesUsable(static_cast<const uint8_t*>(data), size)) {
    return MIEN_ERROR_INVALID_ARGUMENT;
  }
  int32_t slots = slotsOf(module);
  if (slots == 0) return MIEN_ERROR_NO_FREE_SLOT;
  // The whole table is searched for the id before a slot is taken, because a free slot may come
  // before the duplicate. Free entries hold -1 and cannot equal an id of 1 or more.
  for (int32_t u = 0; u < slots; ++u) {
    if (module->users[u].userId == userId) return MIEN_ERROR_INVALID_ARGUMENT;
  }
  for (int32_t u = 0; u < slots; ++u) {
    UserEntry& entry = module->users[u];
    if (entry.used) continue;
    // Only size bytes are written. Samples beyond them keep what the slot held, normally the reset
    // state left by clearAllUsers or unregisterUser.
    std::memcpy(userArea(module, u), data, static_cast<size_t>(size));
    entry.used = 1;
    entry.userId = userId;
    return 0;
  }
  return MIEN_ERROR_NO_FREE_SLOT;
}

int32_t unregisterUser(IdentificationModule* module, int32_t userId) {
  if (userId < 1) return MIEN_ERROR_INVALID_ARGUMENT;
  int32_t u = userSlot(*module, userId);
  if (u < 0) return MIEN_ERROR_NOT_FOUND;
  module->users[u] = {0, -1, -1};
  resetSamples(kSamplesPerUser, userArea(module, u));
  return 0;
}

int32_t getUserSamples(const IdentificationModule* module, int32_t userId, const void** data,
                       uint32_t* size) {
  if (userId < 1 || !data || !size) return MIEN_ERROR_INVALID_ARGUMENT;
  // The caller receives a pointer into the store, not a copy, so later changes to this user show
  // through it.
  int32_t u = userSlot(*module, userId);
  if (u < 0) return MIEN_ERROR_NOT_FOUND;
  *data = userArea(module, u);
  *size = kUserAreaBytes;
  return 0;
}

int32_t addUserFeature(IdentificationModule* module, int32_t userId, const void* feature,
                       uint32_t size) {
  if (userId < 1 || !feature || size < static_cast<uint32_t>(kSampleBytes)) {
    return MIEN_ERROR_INVALID_ARGUMENT;
  }
  int32_t u = userSlot(*module, userId);
  if (u < 0) return MIEN_ERROR_INVALID_ARGUMENT;
  int32_t users = module->slotCount;
  // The caller's bytes may sit anywhere: score an aligned copy.
  uint8_t query[kFeatureBytes];
  // A full sample record is demanded, but only its leading feature bytes are used.
  std::memcpy(query, feature, kFeatureBytes);
  AssignmentEntry assignment;
  ReplacementEntry replaced;
  if (scoreFeatures(query, module->samples, 1, users, kSamplesPerUser, module->featureChunk,
                    module->userScores) != 0 ||
      assignUsers(module->userScores, 1, users, module->shared, &assignment) != 0) {
    return MIEN_ERROR_FEATURE_UPDATE_FAILED;
  }
  // The automatic choice is overwritten: the caller named the user, so slot u is taught even if
  // another user scores higher.
  assignment = {module->userScores[u].score, u};
  // A score of 81.25 lies between 70 and 99 and is learned as a new sample; an identical feature
  // scores 100 and is not.
  if (updateUserSamples(query, module->userScores, &assignment, 1, kSamplesPerUser, users,
                        module->samples, &replaced, 70.0f, 99.0f, 67.0f) != 0) {
    return MIEN_ERROR_FEATURE_UPDATE_FAILED;
  }
  return 0;
}

void clearUserBinding(IdentificationModule* module, int32_t faceId) {
  for (int32_t u = 0; u < slotsOf(module); ++u) {
    if (module->users[u].boundFaceId == faceId) module->users[u].boundFaceId = -1;
  }
}

}  // namespace mien
