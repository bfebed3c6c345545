/*
 * libmienbase: the console's face library as libmien calls it.
 *
 * This host stand-in finds the synthetic faces that face_renderer.h draws: a
 * bright ellipse with two dark eyes, a nose, a mouth, a 4 x 4 identity code and
 * eight attribute cells. Detection thresholds the image, follows bright
 * components and keeps those with an eye blob in each upper quarter; the
 * landmarks are the centroids of the eyes, nose and mouth; a feature spreads
 * the 16 code bits over 1024 bytes, so two faces whose codes differ in k bits
 * score exactly 100 - 6.25 k; the shape model is a 16 x 16 grey template that
 * follows the face by block matching and fails once the face leaves the image.
 *
 * Every call but the size queries returns 0 on success and -1 on any bad
 * argument, a model chunk of the wrong role or a work area that is too small.
 * Positions are fractions of the image width and height. Test controls
 * (`mienbaseStandIn*`) inject failures, hostile outputs and forced verdicts,
 * and can hold a running detection until released.
 */
#ifndef PLATFORM_MIENBASE_H
#define PLATFORM_MIENBASE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#define MIENBASE_STATIC_ASSERT(cond, text) static_assert(cond, text)
#else
#define MIENBASE_STATIC_ASSERT(cond, text) _Static_assert(cond, text)
#endif

#define MIENBASE_EXPORT __attribute__((visibility("default")))

/* A face box: position and size as fractions of the image, then what the
 * library adds (pose and a score). */
typedef struct MienbaseFaceDetection {
  float x;
  float y;
  float width;
  float height;
  float pose[3];
  float score;
} MienbaseFaceDetection;
MIENBASE_STATIC_ASSERT(sizeof(MienbaseFaceDetection) == 32, "face detection is 32 bytes");

/* A landmark point: id 1..4 (left eye, right eye, nose, mouth), position as
 * fractions of the face box, weight. */
typedef struct MienbasePoint {
  int32_t id;
  float x;
  float y;
  float weight;
} MienbasePoint;
MIENBASE_STATIC_ASSERT(sizeof(MienbasePoint) == 16, "point is 16 bytes");

/* An attribute estimate (id 1..8) or an attribute given to the feature. */
typedef struct MienbaseAttributePair {
  int32_t id;
  float value;
} MienbaseAttributePair;

/* The detection parameter block. Words read by this library (byte offsets):
 * 0x08 i32 smallest face width in pixels, 0x0C i32 largest, 0x10 i32 bright
 * threshold, 0x1C i32 dark threshold, 0x20 i32 smallest face area in pixels,
 * 0x2C f32 smallest share of the box the bright part fills. Zero words take
 * the library's defaults. */
typedef struct MienbaseDetectParams {
  uint32_t word[16];
} MienbaseDetectParams;

/* The shape state: f32 words 140..147 point x and y, 148..149 centre,
 * 150..151 size, 152..154 pose, 155 confidence (fractions of the image); the
 * rest belongs to the library. */
typedef struct MienbaseShapeState {
  float word[1180];
} MienbaseShapeState;
MIENBASE_STATIC_ASSERT(sizeof(MienbaseShapeState) == 4720, "shape state is 4720 bytes");

/* A stored user sample as the matcher reads it: the feature first. */
typedef struct MienbaseSample1024 {
  uint8_t feature[1024];
  int32_t useCount;
  uint32_t sampleFlags;
  uint64_t sampleTag;
} MienbaseSample1024;
MIENBASE_STATIC_ASSERT(sizeof(MienbaseSample1024) == 1040, "sample is 1040 bytes");

/* Model chunks: a 32-byte header (tag, size, type, reserved), then this
 * library's parameters. */
typedef struct MienbaseChunkParams {
  uint32_t magic; /* MIENBASE_CHUNK_MAGIC */
  uint32_t role;  /* MienbaseChunkRole */
  uint32_t workEighthsPerPixel; /* work size: pixels x this / 8 ... */
  uint32_t workExtra;           /* ... + this many bytes */
  uint32_t variant;             /* distinguishes the detection dictionaries */
  uint32_t reserved[3];
} MienbaseChunkParams;
#define MIENBASE_CHUNK_MAGIC 0x5053424Du /* "MBSP" */
#define MIENBASE_CHUNK_HEADER_SIZE 32

enum MienbaseChunkRole {
  MIENBASE_ROLE_DETECT = 1,
  MIENBASE_ROLE_ATTRIBUTES = 2,
  MIENBASE_ROLE_FEATURE = 3,
  MIENBASE_ROLE_VERIFY = 4,
  MIENBASE_ROLE_LANDMARKS = 5,
  MIENBASE_ROLE_SHAPE = 6
};

MIENBASE_EXPORT int32_t mienbaseGetDefaultDetectParams(MienbaseDetectParams* out);

/* Work sizes in bytes, or -1 for a bad size or chunk. */
MIENBASE_EXPORT int32_t mienbaseGetDetectWorkSize(int32_t width, int32_t height, int32_t pitch,
                                                  const void* chunk);
MIENBASE_EXPORT int32_t mienbaseGetLandmarkWorkSize(int32_t width, int32_t height, int32_t pitch,
                                                    const void* chunk);
MIENBASE_EXPORT int32_t mienbaseGetAttributeWorkSize(int32_t width, int32_t height, int32_t pitch,
                                                     const void* chunk);
MIENBASE_EXPORT int32_t mienbaseGetFeatureWorkSize(int32_t width, int32_t height, int32_t pitch,
                                                   const void* chunk);
MIENBASE_EXPORT int32_t mienbaseGetShapeWorkSize(int32_t width, int32_t height, int32_t pitch,
                                                 const void* chunk, int32_t shapeWidth,
                                                 int32_t shapeHeight, int32_t one);

/* Whole-image detection: at most max boxes into out, their number in *count. */
MIENBASE_EXPORT int32_t mienbaseDetectFaces(const uint8_t* image, int32_t width, int32_t height,
                                            int32_t pitch, const void* chunk,
                                            const MienbaseDetectParams* params,
                                            MienbaseFaceDetection* out, int32_t max,
                                            int32_t* count, void* work, int32_t workSize);

/* Detection in the box widened by p1 about its centre (p0, p2..p5 are search
 * steps this library does not need); up to max candidates. */
MIENBASE_EXPORT int32_t mienbaseDetectFacesInRegion(
    const uint8_t* image, int32_t width, int32_t height, int32_t pitch, const void* chunk,
    int32_t p3, float p0, float p1, float p2, float p5, int32_t p4,
    const MienbaseFaceDetection* box, int32_t boxCount, MienbaseFaceDetection* out, int32_t max,
    int32_t* count, void* work, int32_t workSize);

/* The four landmarks of the face in box, as fractions of the box; *count is
 * the number found (below 4 when a part is missing). */
MIENBASE_EXPORT int32_t mienbaseEstimateLandmarks(const uint8_t* image, int32_t width,
                                                  int32_t height, int32_t pitch,
                                                  const void* chunk, int32_t one, int32_t one2,
                                                  const MienbaseFaceDetection* face,
                                                  MienbasePoint* out, int32_t max, int32_t* count,
                                                  void* work, int32_t workSize);

/* *verdict 1 when the points have a face's geometry, else 0. */
MIENBASE_EXPORT int32_t mienbaseVerifyLandmarks(const MienbaseFaceDetection* face,
                                                const MienbasePoint* points, int32_t count,
                                                const void* chunk, uint8_t* verdict);

/* Pairs (id 1..8, value 0..1) read from the attribute cells. */
MIENBASE_EXPORT int32_t mienbaseEstimateAttributes(const uint8_t* image, int32_t width,
                                                   int32_t height, int32_t pitch,
                                                   const void* chunk,
                                                   const MienbaseFaceDetection* face,
                                                   const MienbasePoint* points, int32_t count,
                                                   MienbaseAttributePair* out, int32_t max,
                                                   int32_t* outCount, void* work,
                                                   int32_t workSize);

/* The 1024-byte feature of the face: code bit i fills bytes 64 i .. 64 i + 63. */
MIENBASE_EXPORT int32_t mienbaseExtractFeature(const uint8_t* image, int32_t width,
                                               int32_t height, int32_t pitch, const void* chunk,
                                               const MienbaseFaceDetection* face,
                                               const MienbasePoint* points, int32_t count,
                                               const MienbaseAttributePair* attributes,
                                               int32_t attributeCount, uint8_t* feature,
                                               void* work, int32_t workSize);

/* Score of query against sample: 100 - 25 x (differing bits) / 2048, so 6.25
 * per code bit; *index 0. count must be 1 and flags 0. */
MIENBASE_EXPORT int32_t mienbaseMatchFeature1024(const uint8_t* query,
                                                 const MienbaseSample1024* sample, int32_t count,
                                                 const void* chunk, float* score, int32_t* index,
                                                 int32_t flags);
/* The same for 256- and 4096-byte features (samples of 272 and 4112 bytes). */
MIENBASE_EXPORT int32_t mienbaseMatchFeature256(const uint8_t* query, const void* sample,
                                                int32_t count, const void* chunk, float* score,
                                                int32_t* index, int32_t flags);
MIENBASE_EXPORT int32_t mienbaseMatchFeature4096(const uint8_t* query, const void* sample,
                                                 int32_t count, const void* chunk, float* score,
                                                 int32_t* index, int32_t flags);

/* Fits the shape state to the face box and its four points. */
MIENBASE_EXPORT int32_t mienbaseFitShape(const uint8_t* image, int32_t width, int32_t height,
                                         int32_t pitch, const void* chunk,
                                         MienbaseShapeState* state, float shapeParam,
                                         const MienbaseFaceDetection* face,
                                         const MienbasePoint* points, int32_t count, void* work,
                                         int32_t workSize);

/* Follows the shape from the previous frame into image; fails when the face
 * no longer matches its template (it left the image or vanished). */
MIENBASE_EXPORT int32_t mienbaseEvaluateShape(const uint8_t* image, const uint8_t* previousFrame,
                                              int32_t width, int32_t height, int32_t pitch,
                                              const void* chunk, float shapeParam,
                                              MienbaseShapeState* state, void* work,
                                              int32_t workSize);

/* ---- Stand-in controls for tests ------------------------------------------ */

enum MienbaseCall {
  MIENBASE_CALL_DEFAULT_PARAMS = 0,
  MIENBASE_CALL_DETECT,
  MIENBASE_CALL_DETECT_IN_REGION,
  MIENBASE_CALL_LANDMARKS,
  MIENBASE_CALL_VERIFY,
  MIENBASE_CALL_ATTRIBUTES,
  MIENBASE_CALL_FEATURE,
  MIENBASE_CALL_MATCH,
  MIENBASE_CALL_FIT_SHAPE,
  MIENBASE_CALL_EVALUATE_SHAPE,
  MIENBASE_CALL_COUNT
};

/* Every control off, every counter 0, the latch open. */
MIENBASE_EXPORT void mienbaseStandInReset(void);
/* After `calls` more successful calls of that kind, every further one fails
 * (returns -1) until the plan is cancelled with a negative value. */
MIENBASE_EXPORT void mienbaseStandInFailAfter(int32_t call, int32_t calls);
/* Calls of that kind so far (entered, whatever their outcome). */
MIENBASE_EXPORT uint64_t mienbaseStandInCallCount(int32_t call);
/* The count a call of that kind reports from now on, whatever it found
 * (records beyond the caller's capacity are never written); negative: off. */
MIENBASE_EXPORT void mienbaseStandInSetReportedCount(int32_t call, int32_t count);
/* Replaces the output box number `index` of every detection (whole image and
 * region) by box; a negative index: off. */
MIENBASE_EXPORT void mienbaseStandInSetDetectionBox(int32_t index, MienbaseFaceDetection box);
/* The candidates the region detection returns instead of its own; n < 0: off. */
MIENBASE_EXPORT void mienbaseStandInSetRegionCandidates(const MienbaseFaceDetection* boxes,
                                                        int32_t n);
/* The verdict of every verification (0 or 1); negative: off. */
MIENBASE_EXPORT void mienbaseStandInForceVerdict(int32_t verdict);
/* The pairs every attribute estimate returns instead of its own; n < 0: off. */
MIENBASE_EXPORT void mienbaseStandInSetAttributes(const MienbaseAttributePair* pairs, int32_t n);
/* The score of every match (NaN allowed); enabled 0: off. */
MIENBASE_EXPORT void mienbaseStandInForceScore(int32_t enabled, float score);
/* Latch: while held, every whole-image detection waits on entry until the
 * latch is released. */
MIENBASE_EXPORT void mienbaseStandInHoldDetections(int32_t hold);
/* Detections waiting in the latch now. */
MIENBASE_EXPORT int32_t mienbaseStandInDetectionsWaiting(void);

#ifdef __cplusplus
}
#endif

#endif /* PLATFORM_MIENBASE_H */
