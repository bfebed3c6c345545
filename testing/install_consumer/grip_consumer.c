/* Uses the installed libgrip from C: the defaults and the model checks. */
#include <grip/grip.h>
#include <stdio.h>

/* The exit code is 0 only when all checks pass; the first that fails returns 1. */
int main(void) {
  RegionSearchParams region;
  DetectorParams params;
  const unsigned char notAModel[64] = {0};
  if (gripGetDefaultRegionParams(&region) != 0) return 1;
  /* Exact comparison of the floats is sound here, because 2.0 and 0.25 have exact binary forms. */
  if (region.expandX != 2.0f || region.expandY != 2.0f || region.stepX != 2 || region.stepY != 2 ||
      region.threshold != 0.25f) {
    printf("unexpected region defaults\n");
    return 1;
  }
  if (gripGetDefaultRegionParams(NULL) != GRIP_ERROR_INVALID_ARGUMENT) return 1;
  if (gripGetDefaultParams(&params, notAModel) != GRIP_ERROR_INVALID_MODEL) return 1;
  if (gripGetWorkMemorySize(640, 480, 640, NULL) != 0) return 1;
  printf("grip consumer: ok\n");
  return 0;
}
