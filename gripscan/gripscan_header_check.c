/* The public header compiles as plain C and its records have their sizes. */
#include "gripscan/gripscan.h"

#include <stddef.h>

_Static_assert(offsetof(HandResult, score) == 20, "score offset");
_Static_assert(offsetof(HandDepthImage, x0) == 20, "x0 offset");
_Static_assert(sizeof(HandDepthImage) == 40, "HandDepthImage layout");

int gripscanHeaderCheckFromC(void) {
  HandTrackParams p;
  if (gripscanGetDefaultParams(&p) != 0) return -1;
  return p.lifetime;
}
