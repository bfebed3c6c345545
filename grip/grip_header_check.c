/* The public header compiles as plain C and its records have their sizes. */
#include "grip/grip.h"

#include <stddef.h>

_Static_assert(offsetof(DetectedBox, label) == 28, "label offset");
_Static_assert(offsetof(DetectorParams, mergeMode) == 24, "mergeMode offset");

int gripHeaderCheckFromC(void) {
  RegionSearchParams p;
  if (gripGetDefaultRegionParams(&p) != 0) return -1;
  return p.stepX;
}
