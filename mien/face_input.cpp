/*
 * Turns a shape state's centred box into a corner-based one and rescales the landmarks to
 * fractions of it.
 */
#include "mien/face_input.h"

#include <cmath>

namespace mien {

bool buildFaceInput(const ShapeState& shape, int32_t imageWidth, int32_t imageHeight,
                    FaceInput* input) {
  if (imageWidth < 1 || imageHeight < 1) return false;
  const float* w = shape.word;
  for (int32_t k = 140; k <= 155; ++k) {
    if (!std::isfinite(w[k])) return false;
  }
  // Both sizes are divisors below.
  if (!(w[150] > 0.0f && w[151] > 0.0f)) return false;
  FaceInput in;
  in.face.width = w[150];
  in.face.height = w[151];
  in.face.x = w[148] - in.face.width / 2;
  in.face.y = w[149] - in.face.height / 2;
  for (int32_t k = 0; k < 3; ++k) in.face.pose[k] = w[152 + k];
  in.face.score = 50.0f;
  for (int32_t k = 0; k < kLandmarkCount; ++k) {
    // With box x 0.2 and width 0.4, a point x of 0.3 becomes 0.25.
    in.points[k] = {k + 1, (w[140 + k] - in.face.x) / in.face.width,
                    (w[144 + k] - in.face.y) / in.face.height, 100.0f};
  }
  *input = in;
  return true;
}

}  // namespace mien
