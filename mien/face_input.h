// The face as the attribute and feature steps give it to the face library,
// built from a track's shape state.
#pragma once

#include <cstdint>

#include "mien/face_library.h"

namespace mien {

struct FaceInput {
  FaceDetection face;
  FacePoint points[kLandmarkCount];
};

// Box from shape words 148..151 (centre and size), pose 152..154 and 50.0;
// points k = 0..3 {k + 1, (point x - box x) / width, (point y - box y) /
// height, 100.0}. False (input untouched) when the image width or height is
// below 1, or when the shape's words are not finite or its size not positive.
bool buildFaceInput(const ShapeState& shape, int32_t imageWidth, int32_t imageHeight,
                    FaceInput* input);

}  // namespace mien
