// The face library's records under the names libmien uses for them.
#pragma once

#include "platform/mienbase.h"

namespace mien {

using FaceDetection = MienbaseFaceDetection;  // x, y, width, height as fractions of the image
using FacePoint = MienbasePoint;
using AttributePair = MienbaseAttributePair;
using ShapeState = MienbaseShapeState;
using UserSample = MienbaseSample1024;

inline constexpr int32_t kLandmarkCount = 4;
inline constexpr int32_t kAttributeCount = 8;

}  // namespace mien
