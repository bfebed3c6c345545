/*
 * libvizar: planar target recognition and tracking for the console camera.
 *
 * A caller initialises the library once (vizarInit, optionally with its own
 * allocator hooks, which then serve every allocation of the library), then
 * registers targets: a model target is read from a target model file through
 * a ReadSource callback. Every registered object is named by a non-zero
 * 30-bit identifier, unique across all kinds. Registration parses on the
 * caller's thread without a lock, so several threads may register at once.
 * vizarTerm refuses while anything is still registered.
 *
 * Every call returns a signed 32-bit status: VIZAR_OK (0), a count where a
 * call produces one (never negative), or one of the negative codes below.
 * vizarInit and vizarTerm must not run concurrently with any other call.
 */
#ifndef VIZAR_VIZAR_H
#define VIZAR_VIZAR_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#define VIZAR_STATIC_ASSERT(cond, text) static_assert(cond, text)
#else
#define VIZAR_STATIC_ASSERT(cond, text) _Static_assert(cond, text)
#endif

#define VIZAR_EXPORT __attribute__((visibility("default")))

/* Status codes: 0x808C0000 plus a code number, negative as int32_t. */
#define VIZAR_OK 0
#define VIZAR_ERROR_NOT_INITIALIZED ((int32_t)0x808C0000u)
#define VIZAR_ERROR_ALREADY_INITIALIZED ((int32_t)0x808C0001u)
#define VIZAR_ERROR_OUT_OF_MEMORY ((int32_t)0x808C0002u)
#define VIZAR_ERROR_RUNNING ((int32_t)0x808C0003u)
#define VIZAR_ERROR_NOT_EMPTY ((int32_t)0x808C0004u)
#define VIZAR_ERROR_INVALID_ARGUMENT ((int32_t)0x808C0005u)
#define VIZAR_ERROR_NULL_POINTER ((int32_t)0x808C0006u)
#define VIZAR_ERROR_ATTACHED ((int32_t)0x808C0007u)
#define VIZAR_ERROR_NOT_ATTACHED ((int32_t)0x808C0008u)
#define VIZAR_ERROR_ALREADY_STARTED ((int32_t)0x808C0009u)
#define VIZAR_ERROR_NOT_STARTED ((int32_t)0x808C000Au)
#define VIZAR_ERROR_NO_JOB ((int32_t)0x808C000Bu)
#define VIZAR_ERROR_INVALID_DATA ((int32_t)0x808C000Cu)
/* 0x808C000D is not assigned. */
#define VIZAR_ERROR_BUSY ((int32_t)0x808C000Eu)
#define VIZAR_ERROR_NO_ACTIVE_DATABASE ((int32_t)0x808C000Fu)
#define VIZAR_ERROR_LIMIT_REACHED ((int32_t)0x808C0010u)
#define VIZAR_ERROR_TARGET_BUILD_FAILED ((int32_t)0x808C0011u)

/*
 * Allocator hooks: every block of the library comes from alloc and goes back
 * to free, each called with userData. Both functions are required.
 */
typedef struct AllocatorHooks {
  void* userData;
  void* (*alloc)(void* userData, uint64_t size);
  void (*free)(void* userData, void* block);
} AllocatorHooks;

/*
 * A byte source for the registrations: read delivers up to bytes bytes into
 * buffer and returns how many it delivered; fewer than asked fails the
 * registration. The library keeps neither record nor callback after the call.
 */
typedef struct ReadSource {
  void* userData;
  uint64_t (*read)(void* userData, void* buffer, uint64_t bytes);
} ReadSource;

/*
 * A camera: frame size in pixels and vertical field of view in radians.
 * width and height are multiples of 16, from 160 x 120 up to
 * VIZAR_MAX_CAMERA_WIDTH x VIZAR_MAX_CAMERA_HEIGHT; fovY lies in
 * [0.01745, 3.12414] (about 1 to 179 degrees). reserved must be 0 and
 * intrinsics null.
 */
#define VIZAR_MAX_CAMERA_WIDTH 4096u
#define VIZAR_MAX_CAMERA_HEIGHT 4096u
typedef struct CameraParams {
  uint32_t width;
  uint32_t height;
  float fovY;
  uint32_t reserved;
  const float* intrinsics;
} CameraParams;

/*
 * One model of an active database as the detector saw it in the last frame:
 * found is 1 when the score reached 10.0 (score 0 otherwise). The corners
 * are the model image's (0, 0), (0, h), (w, h) and (w, 0) in frame pixels.
 */
typedef struct DetectionCorner {
  float x;
  float y;
  float z; /* always 0 */
  uint32_t reserved;
} DetectionCorner;

typedef struct DetectionResult {
  uint32_t databaseId;
  int32_t modelIndex;
  uint32_t reserved[2];
  uint32_t found;
  float score;
  DetectionCorner corners[4];
} DetectionResult;

VIZAR_STATIC_ASSERT(sizeof(CameraParams) == 24, "CameraParams layout");
VIZAR_STATIC_ASSERT(sizeof(AllocatorHooks) == 24, "AllocatorHooks is three pointers");
VIZAR_STATIC_ASSERT(sizeof(ReadSource) == 16, "ReadSource is two pointers");
VIZAR_STATIC_ASSERT(sizeof(DetectionCorner) == 16, "DetectionCorner layout");
VIZAR_STATIC_ASSERT(sizeof(DetectionResult) == 88, "DetectionResult layout");

/* Null hooks select the C runtime's allocator. */
VIZAR_EXPORT int32_t vizarInit(const AllocatorHooks* hooks);
VIZAR_EXPORT int32_t vizarTerm(void);

/*
 * Reads one target model file from source and registers it; *outId receives
 * its identifier (0xFFFFFFFF on failure). VIZAR_ERROR_INVALID_DATA for a
 * malformed or short stream, VIZAR_ERROR_OUT_OF_MEMORY for an unsupported
 * model or a failed allocation.
 */
VIZAR_EXPORT int32_t vizarTargetRegisterFromModel(uint32_t* outId, const ReadSource* source);
/*
 * Builds an image target from the roiW x roiH region at (roiX, roiY) of an
 * 8-bit grey width x height image (rows packed) and registers it; *outId as
 * above. The region is 160 to 2560 pixels a side inside the image;
 * physicalWidth (0.001 to 1000) is the region's real width, its height
 * follows the region's aspect and tracked positions come out in that unit.
 * VIZAR_ERROR_TARGET_BUILD_FAILED when the region has too little texture.
 */
VIZAR_EXPORT int32_t vizarTargetRegisterFromImage(uint32_t* outId, const uint8_t* image, int32_t width,
                                                  int32_t height, int32_t roiX, int32_t roiY,
                                                  int32_t roiW, int32_t roiH, float physicalWidth);
/* Removes a model or image target; VIZAR_ERROR_ATTACHED while a tracker holds it. */
VIZAR_EXPORT int32_t vizarTargetUnregister(int32_t targetId);
/* {width, height} of a model or image target in the unit it was built with. */
VIZAR_EXPORT int32_t vizarTargetGetPhysicalSize(int32_t targetId, float outSize[2]);

/*
 * Trackers. Up to 16 tracker instances follow the targets attached to them
 * through camera frames: the default instance, which vizarInit creates and
 * the vizarTracker* calls work on, and up to 15 more that a caller creates
 * and names by handle in the vizarTrackerInstance* twins (which also accept
 * the default instance's handle). A tracker is configured while stopped
 * (camera, default 1280 x 800), started with the most targets it follows at
 * once (1 to 100), fed 8-bit grey frames of the camera size (rows packed)
 * and asked for one result per target. One thread at a time may feed frames
 * to an instance (a second concurrent one gets VIZAR_ERROR_BUSY); any number
 * of threads may call vizarTrackerRunJob after vizarTrackerSubmitFrame.
 */
#define VIZAR_SEARCH_MODE_HALF_RESOLUTION 0
#define VIZAR_SEARCH_MODE_FULL_RESOLUTION 1

#define VIZAR_TRACK_STATE_NONE 0u
#define VIZAR_TRACK_STATE_NOT_FOUND 1u
#define VIZAR_TRACK_STATE_TRACKED 2u

/* A camera frame; two frames with equal timestamps are the same frame. */
typedef struct TrackerFrame {
  uint32_t reserved0;
  uint64_t reserved1;
  uint64_t timestamp;
  const uint8_t* image; /* width x height bytes of the tracker's camera */
} TrackerFrame;

/*
 * One target's result: position is the camera centre in the target's
 * coordinates (the target's physical unit), orientation a unit quaternion.
 */
typedef struct TrackerResult {
  uint32_t state;
  uint32_t reserved0;
  float position[3];
  uint32_t reserved1;
  float orientation[4];
  uint32_t targetId;
  uint32_t reserved2;
} TrackerResult;

VIZAR_STATIC_ASSERT(sizeof(TrackerFrame) == 32, "TrackerFrame layout");
VIZAR_STATIC_ASSERT(sizeof(TrackerResult) == 48, "TrackerResult layout");

/* The default tracker. */
VIZAR_EXPORT int32_t vizarTrackerStart(int32_t maxTargets);
/* VIZAR_ERROR_BUSY while a frame copy or a job runs on the tracker. */
VIZAR_EXPORT int32_t vizarTrackerStop(void);
/* Model or image targets; attachments survive stop and start. */
VIZAR_EXPORT int32_t vizarTrackerAttachTarget(int32_t targetId);
VIZAR_EXPORT int32_t vizarTrackerDetachTarget(int32_t targetId);
/* Drops all tracking state: every target is searched for again. */
VIZAR_EXPORT int32_t vizarTrackerReset(void);
VIZAR_EXPORT int32_t vizarTrackerSetSearchMode(int32_t mode);
/* Only while stopped (VIZAR_ERROR_RUNNING otherwise). */
VIZAR_EXPORT int32_t vizarTrackerSetCameraParams(const CameraParams* params);
/*
 * Copies a frame, runs every job it brings and returns the number of targets
 * with a pose. The Ex form takes the caller's time stamp; SubmitFrame copies
 * and publishes without running jobs, which vizarTrackerRunJob then runs
 * (1: more jobs are queued, 0: none).
 */
VIZAR_EXPORT int32_t vizarTrackerProcessFrame(const uint8_t* image);
VIZAR_EXPORT int32_t vizarTrackerProcessFrameEx(const TrackerFrame* frame);
VIZAR_EXPORT int32_t vizarTrackerSubmitFrame(const TrackerFrame* frame);
VIZAR_EXPORT int32_t vizarTrackerRunJob(void);
/* Up to max (at most 100) results of found targets; the number written. */
VIZAR_EXPORT int32_t vizarTrackerGetResults(TrackerResult* out, int32_t max);
VIZAR_EXPORT int32_t vizarTrackerGetResult(TrackerResult* out, uint32_t targetId);
/* Either pointer may be null; outTimestamp receives the result's frame time. */
VIZAR_EXPORT int32_t vizarTrackerGetResultEx(TrackerResult* out, uint64_t* outTimestamp,
                                            uint32_t targetId);

/* Instances by handle; the default instance is destroyed only by vizarTerm. */
VIZAR_EXPORT int32_t vizarTrackerInstanceGetDefault(uint32_t* outHandle);
/* VIZAR_ERROR_LIMIT_REACHED (*outHandle 0) when 16 instances exist. */
VIZAR_EXPORT int32_t vizarTrackerInstanceCreate(uint32_t* outHandle);
/* Refused while started, with targets attached or while a job runs. */
VIZAR_EXPORT int32_t vizarTrackerInstanceDestroy(uint32_t handle);
VIZAR_EXPORT int32_t vizarTrackerInstanceStart(uint32_t handle, int32_t maxTargets);
VIZAR_EXPORT int32_t vizarTrackerInstanceStop(uint32_t handle);
VIZAR_EXPORT int32_t vizarTrackerInstanceAttachTarget(uint32_t handle, int32_t targetId);
VIZAR_EXPORT int32_t vizarTrackerInstanceDetachTarget(uint32_t handle, int32_t targetId);
VIZAR_EXPORT int32_t vizarTrackerInstanceReset(uint32_t handle);
VIZAR_EXPORT int32_t vizarTrackerInstanceSetSearchMode(uint32_t handle, int32_t mode);
VIZAR_EXPORT int32_t vizarTrackerInstanceSetCameraParams(uint32_t handle,
                                                        const CameraParams* params);
VIZAR_EXPORT int32_t vizarTrackerInstanceProcessFrame(uint32_t handle, const uint8_t* image);
VIZAR_EXPORT int32_t vizarTrackerInstanceProcessFrameEx(uint32_t handle,
                                                       const TrackerFrame* frame);
VIZAR_EXPORT int32_t vizarTrackerInstanceSubmitFrame(uint32_t handle, const TrackerFrame* frame);
VIZAR_EXPORT int32_t vizarTrackerInstanceRunJob(uint32_t handle);
VIZAR_EXPORT int32_t vizarTrackerInstanceGetResults(uint32_t handle, TrackerResult* out,
                                                   int32_t max);
VIZAR_EXPORT int32_t vizarTrackerInstanceGetResult(uint32_t handle, TrackerResult* out,
                                                  uint32_t targetId);
VIZAR_EXPORT int32_t vizarTrackerInstanceGetResultEx(uint32_t handle, TrackerResult* out,
                                                    uint64_t* outTimestamp, uint32_t targetId);

/*
 * Recognition databases. Register reads one database file from source
 * (VIZAR_ERROR_INVALID_DATA for a malformed or short stream); *outId
 * receives its identifier (0xFFFFFFFF on failure). Unregister refuses with
 * VIZAR_ERROR_ATTACHED while the detector has it active. GetInfo writes
 * {model count, 0}.
 */
VIZAR_EXPORT int32_t vizarDatabaseRegister(uint32_t* outId, const ReadSource* source);
VIZAR_EXPORT int32_t vizarDatabaseUnregister(int32_t databaseId);
VIZAR_EXPORT int32_t vizarDatabaseGetInfo(int32_t databaseId, uint32_t outInfo[2]);

/*
 * The detector: activate up to three databases while it is stopped, start
 * it, then pass 1280 x 800 grey frames, optionally with a region {x, y, w, h}
 * (aligned outward to a 16-pixel grid; null searches the whole frame).
 * ProcessImage returns the number of models found. GetResults copies up to
 * min(max, 10) found models, best score first; GetResult answers for one
 * model (VIZAR_ERROR_NOT_ATTACHED for a valid model without a record, e.g.
 * after ResetResults). Results may be read from another thread while a
 * frame is processed; they change only when the frame is done.
 */
VIZAR_EXPORT int32_t vizarDetectorStart(void);
VIZAR_EXPORT int32_t vizarDetectorStop(void);
VIZAR_EXPORT int32_t vizarDetectorProcessImage(const uint8_t* image, const int32_t* roi);
VIZAR_EXPORT int32_t vizarDetectorGetResults(DetectionResult* out, int32_t max);
VIZAR_EXPORT int32_t vizarDetectorGetResult(DetectionResult* out, uint32_t databaseId,
                                            int32_t modelIndex);
VIZAR_EXPORT int32_t vizarDetectorResetResults(void);
VIZAR_EXPORT int32_t vizarDetectorActivateDatabase(int32_t databaseId);
VIZAR_EXPORT int32_t vizarDetectorDeactivateDatabase(int32_t databaseId);

#ifdef __cplusplus
}
#endif

#endif /* VIZAR_VIZAR_H */
