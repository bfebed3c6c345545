// The context: everything libmien keeps, laid out in the caller's work block
// (the context record, the shared scratch area, the result records, the face
// tracks, then the private areas of the hand-over, the shape module, the
// identification module and the scheduler).
#pragma once

#include <atomic>
#include <cstdint>

#include "mien/attribute_module.h"
#include "mien/callbacks.h"
#include "mien/detection_exchange.h"
#include "mien/face_track.h"
#include "mien/identification_module.h"
#include "mien/landmark_module.h"
#include "mien/mien.h"
#include "mien/shape_module.h"
#include "mien/track_scheduler.h"

namespace mien {

inline constexpr uint32_t kContextMagic = 0x4E45494D;  // "MIEN"
inline constexpr int32_t kMaxFaces = 10;
inline constexpr int32_t kMaxImageSide = 16384;

// Which callback is running (none: 0).
enum CallbackKind : int32_t {
  kNoCallback = 0,
  kInDetectionCallback = 1,
  kInUserCallback = 2,
  kInStateCallback = 3,  // callbacks 3, 4 and 5
};

struct MienContext {
  DetectionExchange exchange;  // first: the detection thread's share
  std::atomic<uint32_t> initialised;  // kContextMagic while initialised
  uint32_t constructed;  // kContextMagic once the record's atomics live in this block
  int32_t width;
  int32_t height;
  int32_t pitch;
  int32_t maxFaces;
  MienConfig config;
  int32_t frame;  // counts modulo 2^31
  // Frame residues of the three periods, counted apart from the frame
  // counter so the periodic work stays evenly spread when it wraps.
  int32_t fullResidue;
  int32_t identifyResidue;
  int32_t attributeResidue;
  int32_t currentDetection;  // index in the collected list during callback 1, else -1
  int32_t callbackKind;
  CallbackSlots callbacks;
  uint8_t* shared;
  int64_t sharedSize;
  FaceResult* results;
  FaceTrack* tracks;
  LandmarkModule landmarks;
  ShapeModule shape;
  IdentificationModule identification;
  AttributeModule attributes;
  TrackScheduler scheduler;
  bool attributesOn;
};

// The context record of a work block (its first 16-byte boundary), and the
// bytes a block needs to hold it at any alignment.
MienContext* contextOf(void* work);
int64_t contextRecordBytes();

// Bytes of the shared area (S) and of everything else (T), in 64 bits.
// False when the face library refuses the frame size.
bool computeFaceWorkSize(int32_t width, int32_t height, int32_t pitch, int32_t maxFaces,
                         const MienConfig& config, int64_t* shared, int64_t* rest);

// The checks of the initialisation on its arguments: MIEN_ERROR_INVALID_ARGUMENT
// or 0. Width and height 1..16384, pitch width..16384, maxFaces 0..10.
int32_t checkInitArguments(int32_t width, int32_t height, int32_t pitch, int32_t maxFaces,
                           const PxMutex* mutex, const MienConfig* config);

// mienInit after its argument checks.
int32_t initContext(void* work, int32_t workSize, int32_t width, int32_t height, int32_t pitch,
                    int32_t maxFaces, PxMutex* mutex, const MienConfig& config);
// Stops the hand-over (waiting while a detection runs), the modules, and
// clears the initialised flag.
void termContext(MienContext* context);
// Frees every track (no callbacks), restarts the frame counter.
void resetContext(MienContext* context, bool clearUsers);

// A result with status 0, faceId 0, userId -1, attributes -1.0, rest 0.
void clearResult(FaceResult* result);

}  // namespace mien
