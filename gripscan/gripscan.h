/*
 * libgripscan: follows hands in packed YUYV camera frames.
 *
 * The caller sizes a work block with gripscanGetWorkMemorySize, builds the
 * tracker in it with gripscanInit and then calls gripscanTrack once per frame
 * with the frame's pixels and with hints, normalised rectangles where new hands
 * should start (for example the boxes of a hand detector). Optional calls give
 * a hand a depth image or a 3-D reference point, read a hand's region, or end a
 * hand. All state lives in the work block: the library starts no thread, takes
 * no lock, opens no file and never touches the heap. Calls on one block come
 * from one thread at a time; different blocks are independent.
 *
 * The tracker is addressed by the start of the work block (the last argument
 * of every call after init). The block must be 8-byte aligned, exactly the
 * size the query gives, and untouched by the caller between calls; a block
 * that gripscanInit has not built is refused by every call.
 *
 * Positions and sizes are normalised to the frame: x = column / width,
 * y = row / height. A rectangle is given by its centre and size unless stated
 * otherwise.
 */
#ifndef GRIPSCAN_GRIPSCAN_H
#define GRIPSCAN_GRIPSCAN_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#define GRIPSCAN_STATIC_ASSERT(cond, text) static_assert(cond, text)
#else
#define GRIPSCAN_STATIC_ASSERT(cond, text) _Static_assert(cond, text)
#endif

#define GRIPSCAN_EXPORT __attribute__((visibility("default")))

/* The one failure status: bad argument, wrong block, or an id no hand has. */
#define GRIPSCAN_ERROR_INVALID_ARGUMENT ((int32_t)0x812B0001u)

/* Per-frame tracking parameters; defaults {0.0, 0.5, 0.25, 120, 1.1}. */
typedef struct HandTrackParams {
  float overlapThreshold; /* share of either box's area above which two boxes overlap, [0, 1] */
  float scoreThreshold;   /* hands scoring below it are dropped, [0, 1] */
  float motionThreshold;  /* mean motion (grid steps) below which a hand is still; >= 0 */
  int32_t lifetime;       /* frames a still hand may stay; negative: drop after one low-score frame */
  float windowScale;      /* analysis window over hint size; > 0 */
} HandTrackParams;

/* One reported hand. */
typedef struct HandResult {
  uint32_t id;   /* in order of creation, from 0, never reused */
  float x, y;    /* reported position */
  float width;   /* gripscanTrack: the starting hint's size; gripscanRemoveHand: the adapted box */
  float height;
  float score;   /* [0, 1] */
  float depth;   /* weighted mean depth, in the depth image's units */
  float depthCoverage; /* share of the hand's foreground weight with a depth sample */
} HandResult;

/* A depth image and the rectangle of the colour frame (corners) it covers. */
typedef struct HandDepthImage {
  const int16_t* depth;
  int32_t width;  /* 1..1280 */
  int32_t height; /* 1..800 */
  int32_t stride; /* samples between rows, width..1280 */
  float x0, y0, x1, y1; /* each in [0, 1] */
} HandDepthImage;

/* A hand's 3-D reference point for the depth cue. */
typedef struct HandReference {
  float x, y;          /* image position, [0, 1] */
  float width, height; /* [0, 1], stored only */
  float distance;      /* depth, [0, 1000000] */
} HandReference;

GRIPSCAN_STATIC_ASSERT(sizeof(HandTrackParams) == 20, "HandTrackParams layout");
GRIPSCAN_STATIC_ASSERT(sizeof(HandResult) == 32, "HandResult layout");
GRIPSCAN_STATIC_ASSERT(sizeof(HandReference) == 20, "HandReference layout");

/*
 * Bytes of work block for up to maxHands hands: 25432 maxHands + 48436, and
 * 400 for maxHands <= 0 (which init refuses). Returns 0 when the size does
 * not fit in 32 bits (from 168,879 hands on); init refuses such a capacity.
 */
GRIPSCAN_EXPORT uint32_t gripscanGetWorkMemorySize(int32_t maxHands);

/* Writes the default HandTrackParams. */
GRIPSCAN_EXPORT int32_t gripscanGetDefaultParams(HandTrackParams* out);

/*
 * Builds the tracker in work for frames of width 64..1280 and height 64..800
 * pixels whose rows are pitch bytes apart, pitch in 128..2560 and at least
 * 4 x ceil(width / 2) (2 width for an even width: an odd width's last pixel
 * reads its chroma two bytes further). maxHands > 0; work 8-byte aligned and
 * workSize exactly gripscanGetWorkMemorySize(maxHands). May be called again on
 * the same block; it rebuilds the tracker from scratch.
 */
GRIPSCAN_EXPORT int32_t gripscanInit(int32_t width, int32_t height, int32_t pitch, int32_t maxHands, void* work,
                                     uint32_t workSize);

/*
 * Tracks one frame (height rows of pitch bytes of YUYV). hints: hintCount
 * rectangles (centre x, centre y, width, height), at most 100; null or a count
 * <= 0 means none. A hint is dropped silently when a value lies outside [0, 1]
 * (or is NaN), when it overlaps a hand, when maxHands hands live, or when its
 * window (windowScale x its size) would need more than 1200 grid points or
 * exceed 2^24 pixels; a new hand is reported in the same call with score 1. Writes at most min(maxOut, maxHands, 100) hands to
 * out and their number to *count. On failure nothing changes and *count is 0
 * when count is not null.
 */
GRIPSCAN_EXPORT int32_t gripscanTrack(const uint8_t* image, const HandTrackParams* params, const float (*hints)[4],
                                      int32_t hintCount, HandResult* out, int32_t maxOut, int32_t* count,
                                      void* tracker);

/* Ends the hand with this id and lists the remaining hands (adapted boxes). */
GRIPSCAN_EXPORT int32_t gripscanRemoveHand(uint32_t id, HandResult* out, int32_t maxOut, int32_t* count,
                                           void* tracker);

/*
 * Gives a hand depth samples at its grid points, read in the next frame.
 * The camera's field of view is stored even when the id is unknown; samples
 * written before a failure on an oversized grid stay.
 */
GRIPSCAN_EXPORT int32_t gripscanSetDepthImage(uint32_t id, const HandDepthImage* image, void* tracker);

/* Stores a hand's reference point, used from the next frame on. */
GRIPSCAN_EXPORT int32_t gripscanSetHandReference(uint32_t id, const HandReference* reference, void* tracker);

/*
 * A square region (corners) around the hand's window, at least 2 minHalfWidth
 * by 2 minHalfHeight pixels, moved inside the frame where it fits.
 */
GRIPSCAN_EXPORT int32_t gripscanGetHandRegion(uint32_t id, int32_t minHalfWidth, int32_t minHalfHeight, float* x0,
                                              float* y0, float* x1, float* y1, void* tracker);

#ifdef __cplusplus
}
#endif

#endif /* GRIPSCAN_GRIPSCAN_H */
