/*
 * libgrip: cascade hand detector for 8-bit grey images.
 *
 * The library allocates nothing and keeps no state between calls. Every
 * detection works inside a memory block the caller passes (any alignment),
 * reads the caller's image and model blob and writes into the caller's array.
 * The model blob is only read, never written, so one blob may be shared by any
 * number of concurrent calls and may be moved or copied freely. Calls on
 * different work blocks and output arrays may run at the same time.
 *
 * Images are given by the address of the top row's first byte, the width and
 * height in pixels and the pitch, the distance in bytes between row starts
 * (width <= pitch).
 */
#ifndef GRIP_GRIP_H
#define GRIP_GRIP_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#define GRIP_STATIC_ASSERT(cond, text) static_assert(cond, text)
#else
#define GRIP_STATIC_ASSERT(cond, text) _Static_assert(cond, text)
#endif

#define GRIP_EXPORT __attribute__((visibility("default")))

/* Status codes; 0 is success. */
#define GRIP_ERROR_WORK_MEMORY ((int32_t)0x80B90001u)      /* work null or too small */
#define GRIP_ERROR_INVALID_ARGUMENT ((int32_t)0x80B90002u) /* geometry, pointer, count or parameter */
#define GRIP_ERROR_INVALID_MODEL ((int32_t)0x80B90003u)    /* model null or not a valid blob */

/*
 * Parameters of gripDetect. Accepted ranges:
 *   minSize    >= 64: smallest hand width searched, in pixels. The default is
 *              the model's window width, raised to 64 for models whose window
 *              is narrower, so the defaults are always accepted.
 *   maxSize    >= 64 and >= minSize (default 0x7FFFFFFF).
 *   scaleStep  0.5 <= s < 1, factor between two pyramid levels (default
 *              0.841). Levels whose size repeats the previous level's are
 *              scanned once; a pyramid has at most 1024 levels.
 *   stepX      1 .. width (default 4); stepY 1 .. height (default 4).
 *   threshold  0 .. 1, smallest score reported (default 0.25).
 *   mergeMode  0 or 1 full grouping, 2 cross-label suppression only.
 */
typedef struct DetectorParams {
  int32_t minSize;
  int32_t maxSize;
  float scaleStep;
  int32_t stepX;
  int32_t stepY;
  float threshold;
  uint32_t mergeMode;
} DetectorParams;

/*
 * Parameters of gripDetectInRegions: the search area is each region box
 * widened by expandX and expandY (>= 1) about its centre; scaleStep, stepX,
 * stepY and threshold as in DetectorParams.
 * Defaults {2.0, 2.0, 0.841, 2, 2, 0.25}.
 */
typedef struct RegionSearchParams {
  float expandX;
  float expandY;
  float scaleStep;
  int32_t stepX;
  int32_t stepY;
  float threshold;
} RegionSearchParams;

/*
 * A detection, and the region input of gripDetectInRegions (which reads only
 * x, y, width and height; they must be finite, width and height not negative).
 * Positions and sizes are fractions of the image width and height.
 */
typedef struct DetectedBox {
  float x;
  float y;
  float width;
  float height;
  float value;     /* leaf value, averaged over a merged cluster */
  float reserved0; /* 0 */
  float reserved1; /* 0 */
  int32_t label;   /* class label of the leaf */
  float score;     /* calibrated score; results are ordered by it, highest first */
} DetectedBox;

GRIP_STATIC_ASSERT(sizeof(DetectorParams) == 28, "DetectorParams layout");
GRIP_STATIC_ASSERT(sizeof(RegionSearchParams) == 24, "RegionSearchParams layout");
GRIP_STATIC_ASSERT(sizeof(DetectedBox) == 36, "DetectedBox layout");

/*
 * Bytes of work memory a detection on an image of this geometry needs with
 * this model: pitch x height + 20 x ((height + 1) x (2W + 2) + pitch) + 36
 * + 32768, W the model's window width. Returns 0 when an argument or the
 * model is invalid or the size exceeds 2147483647.
 */
GRIP_EXPORT int32_t gripGetWorkMemorySize(int32_t width, int32_t height, int32_t pitch,
                                          const void* model);

/* Fills the defaults of DetectorParams for this model. */
GRIP_EXPORT int32_t gripGetDefaultParams(DetectorParams* out, const void* model);

/* Fills the defaults of RegionSearchParams. */
GRIP_EXPORT int32_t gripGetDefaultRegionParams(RegionSearchParams* out);

/*
 * Detects hands in the whole image. Writes at most maxOut boxes whose score
 * reaches the threshold, best first, and their number to *outCount. Every
 * byte beyond the size formula (without the 32768) holds 64-byte hit records;
 * at most half of them, and at most 4096, hold raw hits (the rest holds the
 * copies grouping needs). When there are more hits, the best-scoring ones are
 * kept. On failure out and *outCount are untouched.
 */
GRIP_EXPORT int32_t gripDetect(const uint8_t* image, int32_t width, int32_t height, int32_t pitch,
                               const void* model, const DetectorParams* params, DetectedBox* out,
                               int32_t maxOut, int32_t* outCount, void* work, int32_t workSize);

/*
 * Detects hands near the given region boxes (as found by an earlier call),
 * searching sizes around each box's own width. Overlapping regions are
 * searched once; at most 4096 regions are considered.
 */
GRIP_EXPORT int32_t gripDetectInRegions(const uint8_t* image, int32_t width, int32_t height,
                                        int32_t pitch, const void* model,
                                        const RegionSearchParams* params,
                                        const DetectedBox* regions, int32_t regionCount,
                                        DetectedBox* out, int32_t maxOut, int32_t* outCount,
                                        void* work, int32_t workSize);

#ifdef __cplusplus
}
#endif

#endif /* GRIP_GRIP_H */
