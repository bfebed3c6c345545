/*
 * Keeps one shape state and one copy of the previous frame, and hands both to the library's shape
 * functions. startShape sets up the sizes and the buffer. fitShape then leaves a new state in the
 * module for the caller to copy into a track, while evaluateShape loads a track's state, follows
 * it and writes it back. shapeFrameEnd has to come after the frame's last evaluateShape, or the
 * library would compare the image with itself.
 */
#include "mien/shape_module.h"

#include <cstring>

#include "mien/model_chunks.h"

namespace mien {

void resetShape(ShapeModule* module) { std::memset(static_cast<void*>(module), 0, sizeof(*module)); }

int64_t shapeSharedSize(int32_t width, int32_t height, int32_t pitch) {
  return mienbaseGetShapeWorkSize(width, height, pitch, modelChunk(kShapeChunk), width, height, 1);
}

int64_t shapePrivateSize(int32_t width, int32_t height, int32_t pitch) {
  (void)width;
  // Widened before the multiplication so that a large frame cannot overflow 32 bits. 61 rows of
  // 129 bytes make 7869, rounded up to 7872.
  return roundUp8(int64_t{pitch} * height);
}

int32_t startShape(ShapeModule* module, WorkCursor* cursor, uint8_t* shared, int32_t width,
                   int32_t height, int32_t pitch, float shapeParam) {
  if (module->started) return -1;
  int32_t work = mienbaseGetShapeWorkSize(width, height, pitch, modelChunk(kShapeChunk), width, height, 1);
  // Refused before a field is written or memory carved, so a failed start leaves module and cursor
  // as they were.
  if (work < 0) return -1;
  module->shared = shared;
  module->workSize = work;
  module->width = width;
  module->height = height;
  module->pitch = pitch;
  module->shapeParam = shapeParam;
  int64_t frameBytes = shapePrivateSize(width, height, pitch);
  module->previousFrame = cursor->carve(frameBytes);
  std::memset(module->previousFrame, 0, static_cast<size_t>(frameBytes));
  module->started = true;
  return 0;
}

void stopShape(ShapeModule* module) { resetShape(module); }

int32_t fitShape(ShapeModule* module, const uint8_t* image, const FaceDetection& box,
                 const FacePoint* points) {
  if (!module->started) return -1;
  return mienbaseFitShape(image, module->width, module->height, module->pitch,
                          modelChunk(kShapeChunk), &module->state, module->shapeParam, &box,
                          points, kLandmarkCount, module->shared, module->workSize);
}

int32_t evaluateShape(ShapeModule* module, const uint8_t* image, FaceTrack* track) {
  if (!module->started) return -1;
  module->state = track->shape;
  int32_t status = mienbaseEvaluateShape(image, module->previousFrame, module->width,
                                         module->height, module->pitch, modelChunk(kShapeChunk),
                                         module->shapeParam, &module->state, module->shared,
                                         module->workSize);
  // module->state no longer holds the earlier fit here, but the track has not been written yet.
  if (status != 0) return status;
  // Words 148 and 149 are the centre as fractions of the frame: a move from 0.50 to 0.51 shifts
  // box.x by 0.01. The old track->shape is read here, so these lines must precede its replacement.
  track->box.x += module->state.word[148] - track->shape.word[148];
  track->box.y += module->state.word[149] - track->shape.word[149];
  track->shape = module->state;
  track->missCount = 0;
  return 0;
}

void shapeFrameEnd(ShapeModule* module, const uint8_t* image) {
  if (!module->started) return;
  std::memcpy(module->previousFrame, image, static_cast<size_t>(int64_t{module->height} * module->pitch));
}

}  // namespace mien
