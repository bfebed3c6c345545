// The exported functions of libgrip.
#include "grip/grip.h"

#include "grip/detector.h"

extern "C" {

// Zero means failure here, whether from bad geometry, a refused model or a size above INT32_MAX,
// while zero from the functions below means success.
int32_t gripGetWorkMemorySize(int32_t width, int32_t height, int32_t pitch, const void* model) {
  return grip::getWorkMemorySize(width, height, pitch, model);
}

// The model is validated before out is written, because minSize follows its window width.
int32_t gripGetDefaultParams(DetectorParams* out, const void* model) { return grip::getDefaultParams(out, model); }

int32_t gripGetDefaultRegionParams(RegionSearchParams* out) { return grip::getDefaultRegionParams(out); }

int32_t gripDetect(const uint8_t* image, int32_t width, int32_t height, int32_t pitch, const void* model,
                   const DetectorParams* params, DetectedBox* out, int32_t maxOut, int32_t* outCount, void* work,
                   int32_t workSize) {
  // The observer argument keeps its null default, so C callers get no level reports.
  return grip::detect(image, width, height, pitch, model, params, out, maxOut, outCount, work, workSize);
}

int32_t gripDetectInRegions(const uint8_t* image, int32_t width, int32_t height, int32_t pitch, const void* model,
                            const RegionSearchParams* params, const DetectedBox* regions, int32_t regionCount,
                            DetectedBox* out, int32_t maxOut, int32_t* outCount, void* work, int32_t workSize) {
  // Regions left after suppression occupy nodes of the hits' own pool, so in a small pool many
  // regions lower the raw hit limit.
  return grip::detectInRegions(image, width, height, pitch, model, params, regions, regionCount, out, maxOut,
                               outCount, work, workSize);
}

}  // extern "C"
