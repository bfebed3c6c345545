/*
 * Maps a hardware mode to its counts and keeps both in function-local statics, which C++
 * initialises once even when several threads make the first call.
 */
#include "taskloom/platform_queries.h"

#include "platform/kernel_services.h"

namespace taskloom {

ModeCounts modeCountsFor(int32_t mode) {
  switch (mode) {
    case 0:
      return {8, 1, 2};
    case 1:
      return {16, 2, 4};
    default:
      return {0, 0, 0};
  }
}

int32_t hardwareMode() {
  static const int32_t mode = platform::osGetHardwareMode();
  return mode;
}

ModeCounts hardwareModeCounts() {
  static const ModeCounts counts = modeCountsFor(hardwareMode());
  return counts;
}

}  // namespace taskloom
