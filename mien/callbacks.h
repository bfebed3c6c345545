// The five callback slots of a context: {function, argument} each.
#pragma once

#include "mien/mien.h"

namespace mien {

struct CallbackSlots {
  MienDetectionCallback detection;  // 1: a new detection
  void* detectionArg;
  MienUserCallback user;  // 2: a face bound to a user or declared unrecognised
  void* userArg;
  MienFaceCallback removed;  // 3
  void* removedArg;
  MienFaceCallback lost;  // 4
  void* lostArg;
  MienFaceCallback reacquired;  // 5
  void* reacquiredArg;
};

}  // namespace mien
