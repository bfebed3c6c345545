// The shape model: fitted to a face's landmarks in a full update, then
// followed from frame to frame against the previous frame.
#pragma once

#include <cstdint>

#include "mien/face_library.h"
#include "mien/face_track.h"
#include "mien/work_area.h"

namespace mien {

struct ShapeModule {
  ShapeState state;  // the last fit or evaluation
  bool started;
  uint8_t* shared;
  int32_t workSize;
  uint8_t* previousFrame;  // pitch x height bytes
  int32_t width;
  int32_t height;
  int32_t pitch;
  float shapeParam;
};

void resetShape(ShapeModule* module);

// Shared bytes (the library's shape work size), -1 when it refuses the size.
int64_t shapeSharedSize(int32_t width, int32_t height, int32_t pitch);
// Private bytes: the previous frame.
int64_t shapePrivateSize(int32_t width, int32_t height, int32_t pitch);

// Carves and zeroes the previous frame; -1 when already started or the
// library refuses the frame size.
int32_t startShape(ShapeModule* module, WorkCursor* cursor, uint8_t* shared, int32_t width,
                   int32_t height, int32_t pitch, float shapeParam);
void stopShape(ShapeModule* module);
// Every area lives in the caller's block, so there is nothing to release:
// does nothing (the module is stopped first).
inline void destroyShape(ShapeModule*) {}

// Fits the model state to box and its four points (relative to the box).
int32_t fitShape(ShapeModule* module, const uint8_t* image, const FaceDetection& box,
                 const FacePoint* points);

// Follows the track's shape into image. On success the track's box moves by
// the change of the shape centre, the new state is stored and missCount is 0;
// on failure the track is untouched.
int32_t evaluateShape(ShapeModule* module, const uint8_t* image, FaceTrack* track);

// This frame becomes the previous frame (height x pitch bytes).
void shapeFrameEnd(ShapeModule* module, const uint8_t* image);

}  // namespace mien
