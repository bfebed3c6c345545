/*
 * libmien: face tracker for 8-bit grey camera frames.
 *
 * The caller owns everything: it sizes a work block for its frame size and
 * configuration, passes the block, a configuration record and a POSIX mutex
 * to the initialisation, and then drives the tracker from two threads. The
 * tracking thread hands in every frame; a second thread runs whole-image
 * face detection on the frame the last tracking call handed over. The two
 * share only a small mailbox guarded by the caller's mutex. The library
 * allocates nothing. New detections, bindings of faces to registered users
 * and face state changes reach the caller through five callbacks, called on
 * the tracking thread. Status codes are negative as i32; 0 is success.
 */
#ifndef MIEN_MIEN_H
#define MIEN_MIEN_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#define MIEN_STATIC_ASSERT(cond, text) static_assert(cond, text)
#else
#define MIEN_STATIC_ASSERT(cond, text) _Static_assert(cond, text)
#endif

#define MIEN_EXPORT __attribute__((visibility("default")))

/* Status codes; 0 is success. */
#define MIEN_ERROR_INVALID_ARGUMENT ((int32_t)0x812A0001u)   /* a value or pointer out of range, an id in use, the wrong mutex */
#define MIEN_ERROR_INVALID_CONTEXT ((int32_t)0x812A0002u)    /* work block null, or too small for mienInit */
#define MIEN_ERROR_NOT_INITIALIZED ((int32_t)0x812A0003u)    /* context not initialised */
#define MIEN_ERROR_NO_FREE_SLOT ((int32_t)0x812A0005u)       /* no free face or user slot */
#define MIEN_ERROR_NOT_FOUND ((int32_t)0x812A0006u)          /* no face or user with that id */
#define MIEN_ERROR_NO_CURRENT_DETECTION ((int32_t)0x812A0007u) /* start outside the detection callback */
#define MIEN_ERROR_FEATURE_UPDATE_FAILED ((int32_t)0x812A0008u)
#define MIEN_ERROR_NO_NEW_FRAME ((int32_t)0x812A0009u)       /* mienDetect: no frame waiting */
#define MIEN_ERROR_TERMINATED ((int32_t)0x812A000Au)         /* mienDetect: stopped by mienTerm */

/* The caller's mutex (the POSIX layer's record). */
typedef struct PxMutex PxMutex;

/* The landmark search near a tracked face: p0..p2 f32, p3 and p4 i32, p5 f32. */
typedef struct MienLandmarkSearch {
  float p0;
  float p1;
  float p2;
  int32_t p3;
  int32_t p4;
  float p5;
} MienLandmarkSearch;

/*
 * Configuration; mienGetDefaultConfig fills the defaults. Accepted values:
 * detectWord[7] and [8] f32 in 0..0.5, detectWord[9] f32 in 0..1,
 * detectWord[11] 0 or 1; maxDetections >= 1; both dictionaries 0..5;
 * confirmScore and rejectScore >= 0; confirmFrames and rejectFrames >= 1;
 * shapeParam 40..100; fullUpdatePeriod 1..600; identifyPeriod and
 * attributePeriod >= 1. The f32 values must be numbers (not NaN).
 */
typedef struct MienConfig {
  uint32_t detectWord[12]; /* words of the face library's detection parameter block */
  int32_t maxDetections;
  int32_t detectDictionary;
  MienLandmarkSearch landmarkSearch;
  int32_t landmarkDictionary;
  float confirmScore;
  int32_t confirmFrames;
  float rejectScore;
  int32_t rejectFrames;
  uint8_t sampleUpdate;
  int32_t lostLimit;
  float shapeParam;
  int32_t fullUpdatePeriod;
  int32_t identifyPeriod;
  int32_t attributePeriod;
  uint8_t identifyEnabled;
  uint8_t attributesEnabled;
} MienConfig;
MIEN_STATIC_ASSERT(sizeof(MienConfig) == 128, "MienConfig is 128 bytes");
MIEN_STATIC_ASSERT(offsetof(MienConfig, maxDetections) == 48, "MienConfig layout");
MIEN_STATIC_ASSERT(offsetof(MienConfig, landmarkSearch) == 56, "MienConfig layout");
MIEN_STATIC_ASSERT(offsetof(MienConfig, sampleUpdate) == 100, "MienConfig layout");
MIEN_STATIC_ASSERT(offsetof(MienConfig, shapeParam) == 108, "MienConfig layout");
MIEN_STATIC_ASSERT(offsetof(MienConfig, identifyEnabled) == 124, "MienConfig layout");

/* A landmark point as the face library returned it: id 1..4, position as
 * fractions of the face box, weight. */
typedef struct MienPoint {
  int32_t id;
  float x;
  float y;
  float weight;
} MienPoint;

/* The result of one face. A cleared result has status 0, faceId 0, userId -1,
 * the attributes -1.0 and every other field 0. */
typedef struct FaceResult {
  int32_t status; /* 0 no face, 1 tracked, 2 lost */
  int32_t faceId;
  int32_t userId; /* -1 none, 0 not yet identified, >= 1 a registered user */
  float centerX;  /* pixels */
  float centerY;
  float width;
  float height;
  float pose[3];
  float confidence; /* 0 for a lost face */
  float pointX[4];  /* pixels */
  float pointY[4];
  MienPoint landmarks[4];
  uint32_t flags; /* bit 0 landmarks verified this frame, bit 1 shape updated this frame */
  float attributes[8];
} FaceResult;
MIEN_STATIC_ASSERT(sizeof(FaceResult) == 176, "FaceResult is 176 bytes");
MIEN_STATIC_ASSERT(offsetof(FaceResult, landmarks) == 76, "FaceResult layout");
MIEN_STATIC_ASSERT(offsetof(FaceResult, attributes) == 144, "FaceResult layout");

/* Callback 1: a new detection (mienStartTracking may be called inside). */
typedef void (*MienDetectionCallback)(void* arg);
/* Callback 2: a face bound to a user (data: the user's 16640-byte sample
 * area) or declared unrecognised (userId -1, data: one 1040-byte sample). */
typedef void (*MienUserCallback)(int32_t faceId, int32_t userId, const void* data, uint32_t size,
                                 void* arg);
/* Callbacks 3, 4, 5: a face removed, become lost, tracked again. */
typedef void (*MienFaceCallback)(int32_t faceId, int32_t userId, void* arg);

/* The defaults; MIEN_ERROR_INVALID_ARGUMENT for a null record. */
MIEN_EXPORT int32_t mienGetDefaultConfig(MienConfig* config);
/*
 * Work block size for a configuration: S + T bytes (S the shared scratch
 * area, T the rest). Width and height 1..16384, pitch width..16384, maxFaces
 * 0..10, config and size not null, and a size that fits an i32; otherwise
 * MIEN_ERROR_INVALID_ARGUMENT.
 */
MIEN_EXPORT int32_t mienGetWorkMemorySize(int32_t width, int32_t height, int32_t pitch,
                                          int32_t maxFaces, const MienConfig* config,
                                          uint32_t* size);

/*
 * Lays the context out in work (any alignment, at least the size above).
 * MIEN_ERROR_INVALID_CONTEXT: work null or too small; MIEN_ERROR_INVALID_ARGUMENT:
 * a size, mutex or configuration value out of range. May be called again on
 * the same block; a detection still running on it is waited for first.
 */
MIEN_EXPORT int32_t mienInit(int32_t width, int32_t height, int32_t pitch, int32_t maxFaces,
                             PxMutex* mutex, const MienConfig* config, void* work,
                             int32_t workSize);
/* Stops the hand-over (waiting while a detection runs); the context is then
 * not initialised. */
MIEN_EXPORT int32_t mienTerm(void* ctx);

/*
 * Tracking thread: one frame (rows of width bytes, pitch apart; pitch x height
 * bytes are read, the last row included). Callbacks run
 * inside. From inside a callback, mienInit, mienTerm, mienReset, mienTrack,
 * mienUnregisterUser, mienAddUserFeature and (but in callback 1)
 * mienRemoveFace return MIEN_ERROR_INVALID_CONTEXT and change nothing.
 */
MIEN_EXPORT int32_t mienTrack(const uint8_t* image, void* ctx);
/*
 * Detection thread: runs the detection of the frame the last mienTrack handed
 * over. 0 when done or when there was nothing to do yet; MIEN_ERROR_NO_NEW_FRAME
 * when no frame waits; MIEN_ERROR_TERMINATED after mienTerm stopped the
 * hand-over; MIEN_ERROR_INVALID_ARGUMENT for another mutex than mienInit's,
 * or when locking or unlocking it failed.
 */
MIEN_EXPORT int32_t mienDetect(PxMutex* mutex, void* ctx);

MIEN_EXPORT int32_t mienGetFaceResult(int32_t faceId, FaceResult* out, void* ctx);
/* Only inside callback 1: tracks the announced detection as faceId (>= 0). */
MIEN_EXPORT int32_t mienStartTracking(int32_t faceId, void* ctx);
MIEN_EXPORT int32_t mienRemoveFace(int32_t faceId, void* ctx);
MIEN_EXPORT int32_t mienReset(uint8_t clearUsers, void* ctx);

/*
 * Users (identification on): data is whole 1040-byte samples (at most 16,
 * one usable at least) written over the start of the user's sample area.
 */
MIEN_EXPORT int32_t mienRegisterUser(int32_t userId, const void* data, int32_t size, void* ctx);
MIEN_EXPORT int32_t mienUnregisterUser(int32_t userId, void* ctx);
MIEN_EXPORT int32_t mienAddUserFeature(int32_t userId, const void* feature, uint32_t size,
                                       void* ctx);
MIEN_EXPORT int32_t mienGetUserFeature(int32_t userId, const void** data, uint32_t* size,
                                       void* ctx);
/* An id (>= -1) or a status code (negative below -1) in one i32. */
MIEN_EXPORT int32_t mienGetFaceUserId(int32_t faceId, void* ctx);
MIEN_EXPORT int32_t mienGetUserFaceId(int32_t userId, void* ctx);

MIEN_EXPORT int32_t mienSetDetectionCallback(MienDetectionCallback fn, void* arg, void* ctx);
MIEN_EXPORT int32_t mienSetCallback2(MienUserCallback fn, void* arg, void* ctx);
MIEN_EXPORT int32_t mienSetFaceRemovedCallback(MienFaceCallback fn, void* arg, void* ctx);
MIEN_EXPORT int32_t mienSetFaceLostCallback(MienFaceCallback fn, void* arg, void* ctx);
MIEN_EXPORT int32_t mienSetFaceReacquiredCallback(MienFaceCallback fn, void* arg, void* ctx);

#ifdef __cplusplus
}
#endif

#endif /* MIEN_MIEN_H */
