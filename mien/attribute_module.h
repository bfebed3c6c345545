// Eight attribute values of a tracked face, from the face library.
#pragma once

#include <cstdint>

#include "mien/face_library.h"
#include "mien/face_track.h"

namespace mien {

struct AttributeModule {
  float slots[kAttributeCount];
  bool started;
  int32_t width;
  int32_t height;
  int32_t pitch;
  uint8_t* shared;
  int32_t workSize;
};

void resetAttributes(AttributeModule* module);

// Shared bytes, -1 when the library refuses the frame size.
int64_t attributeSharedSize(int32_t width, int32_t height, int32_t pitch);

// -1 when already started or the library refuses the size. The slots start
// at -1.0, the value of attributes no estimate has named.
int32_t startAttributes(AttributeModule* module, uint8_t* shared, int32_t width, int32_t height,
                        int32_t pitch);
void stopAttributes(AttributeModule* module);
// Every area lives in the caller's block, so there is nothing to release:
// does nothing (the module is stopped first).
inline void destroyAttributes(AttributeModule*) {}

// Estimates the track's attributes into the slots: each returned pair is
// stored by its id (1, 4, 6, 5, 7, 3, 2, 8 into slots 0..7; other ids are
// ignored); a slot no pair names keeps the track's own value. Returns 0, or
// -1 when not started, when the face input cannot be built from the track's
// shape or the library fails.
int32_t estimateAttributes(AttributeModule* module, const uint8_t* image, const FaceTrack& track);

// The slot of attribute id (1..8), or -1.
int32_t attributeSlot(int32_t id);

}  // namespace mien
