/* The public header compiles as plain C and its records have their sizes. */
#include "mien/mien.h"

#include <stddef.h>

_Static_assert(sizeof(MienConfig) == 128, "MienConfig size");
_Static_assert(offsetof(MienConfig, attributePeriod) == 120, "attributePeriod offset");
_Static_assert(sizeof(FaceResult) == 176, "FaceResult size");
_Static_assert(offsetof(FaceResult, flags) == 140, "flags offset");

int mienHeaderCheckFromC(void) {
  MienConfig config;
  if (mienGetDefaultConfig(&config) != 0) return -1;
  return config.maxDetections;
}
