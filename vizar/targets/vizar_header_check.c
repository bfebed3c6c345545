/* The public header compiles as plain C and its records have their layouts. */
#include "vizar/vizar.h"

#include <stddef.h>

/* These offsets hold only with 8-byte pointers; a field added, resized or moved in the header
   stops the build here, before callers built against the old layout break. */
_Static_assert(offsetof(ReadSource, read) == 8, "read offset");
_Static_assert(offsetof(AllocatorHooks, free) == 16, "free offset");
_Static_assert(offsetof(CameraParams, intrinsics) == 16, "intrinsics offset");
_Static_assert(offsetof(DetectionResult, found) == 16, "found offset");
_Static_assert(offsetof(DetectionResult, score) == 20, "score offset");
_Static_assert(offsetof(DetectionResult, corners) == 24, "corners offset");
/* The top bit of 0x808C0011 is set, so the cast to int32_t gives a negative value that cannot be
   mistaken for a count. */
_Static_assert(VIZAR_ERROR_TARGET_BUILD_FAILED < 0, "codes are negative");
/* reserved0 takes 4 bytes and 4 of padding, reserved1 fills 8 to 15, so timestamp starts at 16. */
_Static_assert(offsetof(TrackerFrame, timestamp) == 16, "timestamp offset");
_Static_assert(offsetof(TrackerFrame, image) == 24, "image offset");
_Static_assert(offsetof(TrackerResult, position) == 8, "position offset");
_Static_assert(offsetof(TrackerResult, orientation) == 24, "orientation offset");
_Static_assert(offsetof(TrackerResult, targetId) == 40, "targetId offset");

/* Must run while the library is not initialised; returns 0 only if every call refuses with that
   status. */
int vizarHeaderCheckFromC(void) {
  float size[2];
  uint32_t info[2];
  DetectionResult result;
  if (vizarDatabaseGetInfo(1, info) != VIZAR_ERROR_NOT_INITIALIZED) return -1;
  if (vizarDetectorGetResults(&result, 1) != VIZAR_ERROR_NOT_INITIALIZED) return -1;
  uint32_t id;
  /* The image is null, so the state check has to come before any argument check. */
  if (vizarTargetRegisterFromImage(&id, NULL, 640, 480, 0, 0, 160, 160, 0.2f) != VIZAR_ERROR_NOT_INITIALIZED) {
    return -1;
  }
  TrackerResult trackerResult;
  if (vizarTrackerGetResult(&trackerResult, 1) != VIZAR_ERROR_NOT_INITIALIZED) return -1;
  return vizarTargetGetPhysicalSize(0, size) == VIZAR_ERROR_NOT_INITIALIZED ? 0 : -1;
}
