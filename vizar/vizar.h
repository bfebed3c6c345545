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
 * reserved must be 0 and intrinsics null.
 */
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
/* Removes a model or image target; VIZAR_ERROR_ATTACHED while a tracker holds it. */
VIZAR_EXPORT int32_t vizarTargetUnregister(int32_t targetId);
/* {width, height} of a model or image target in the unit it was built with. */
VIZAR_EXPORT int32_t vizarTargetGetPhysicalSize(int32_t targetId, float outSize[2]);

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
