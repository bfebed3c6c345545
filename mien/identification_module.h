// The identification module: the user store (one user per face slot, 16
// samples each), the per-frame areas of identification, and the exported user
// operations after their context checks.
#pragma once

#include <cstdint>

#include "mien/feature_scoring.h"
#include "mien/mien.h"
#include "mien/work_area.h"

namespace mien {

struct UserEntry {
  uint8_t used;
  int32_t boundFaceId;  // -1: bound to no face
  int32_t userId;       // -1 when free
};

struct IdentificationModule {
  bool started;
  const void* featureChunk;
  int32_t width;
  int32_t height;
  int32_t pitch;
  int32_t slotCount;  // users and faces; 0 when identification is off
  MienConfig config;
  uint8_t* shared;  // the shared scratch area: feature work, then the scoring scratch
  int32_t featureWorkSize;
  uint8_t* features;            // slotCount x 1024: this frame's features
  ScoreEntry* scores;           // slotCount x slotCount
  AssignmentEntry* assignment;  // slotCount
  ReplacementEntry* replaced;   // slotCount
  UserEntry* users;             // slotCount
  UserSample* samples;          // slotCount x 16
  // Private to the user operations, so one called from a callback inside
  // identification never overwrites the frame's rows.
  ScoreEntry* userScores;  // slotCount
  // The one-sample record of a face declared unrecognised.
  UserSample* declared;
};

// Not started, no areas.
void resetIdentification(IdentificationModule* module);

// Private bytes (0 unless width, height, pitch and maxFaces are positive).
int64_t identificationPrivateSize(int32_t width, int32_t height, int32_t pitch, int32_t maxFaces);
// Shared bytes: the larger of the feature work and the scoring scratch;
// -1 when the face library refuses the frame size.
int64_t identificationSharedSize(int32_t width, int32_t height, int32_t pitch, int32_t maxFaces);

// Carves the private areas; every entry free with both ids -1, every sample
// reset. -1 when already started or the library refuses the frame size.
int32_t startIdentification(IdentificationModule* module, WorkCursor* cursor, uint8_t* shared,
                            int32_t width, int32_t height, int32_t pitch, int32_t maxFaces,
                            const MienConfig& config);
void stopIdentification(IdentificationModule* module);
// Every area lives in the caller's block, so there is nothing to release:
// does nothing (the module is stopped first).
inline void destroyIdentification(IdentificationModule*) {}
// Every entry free, every sample reset.
void clearAllUsers(IdentificationModule* module);

// The user operations; status codes of mien.h. A module that is not started
// has no slots.
int32_t registerUser(IdentificationModule* module, int32_t userId, const void* data, int32_t size);
int32_t unregisterUser(IdentificationModule* module, int32_t userId);
int32_t getUserSamples(const IdentificationModule* module, int32_t userId, const void** data,
                       uint32_t* size);
int32_t addUserFeature(IdentificationModule* module, int32_t userId, const void* feature,
                       uint32_t size);
// Every entry bound to faceId is bound to no face.
void clearUserBinding(IdentificationModule* module, int32_t faceId);

// The used entry with userId, or -1.
int32_t userSlot(const IdentificationModule& module, int32_t userId);

}  // namespace mien
