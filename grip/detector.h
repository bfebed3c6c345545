// The detector behind the exported functions: argument checks, the layout
// of the caller's work memory, the scan, grouping and the copy-out.
#pragma once

#include <cstdint>

#include "grip/grip.h"
#include "grip/window_scan.h"

namespace grip {

// Raw hits kept per call (and regions considered): grouping is quadratic in
// them.
inline constexpr int32_t kMaxGroupedHits = 4096;
inline constexpr int64_t kMinPoolBytes = 32768;

// pitch x height + 20 x ((height + 1) x (2W + 2) + pitch) + 36, in 64 bits.
int64_t workSizeFormula(int32_t height, int32_t pitch, int32_t windowWidth);

// Splits the work memory: level images, strip arrays (aligned inside the
// block, whatever its alignment) and the node pool from the formula's end on.
struct WorkLayout {
  ScanWorkspace scan;
  void* poolStart;
  int64_t poolBytes;
};
WorkLayout layoutWork(void* work, int32_t workSize, int32_t width, int32_t height, int32_t pitch,
                      int32_t windowWidth);

int32_t getWorkMemorySize(int32_t width, int32_t height, int32_t pitch, const void* model);
int32_t getDefaultParams(DetectorParams* out, const void* model);
int32_t getDefaultRegionParams(RegionSearchParams* out);
int32_t detect(const uint8_t* image, int32_t width, int32_t height, int32_t pitch, const void* model,
               const DetectorParams* params, DetectedBox* out, int32_t maxOut, int32_t* outCount, void* work,
               int32_t workSize, const LevelObserver* observer = nullptr);
int32_t detectInRegions(const uint8_t* image, int32_t width, int32_t height, int32_t pitch, const void* model,
                        const RegionSearchParams* params, const DetectedBox* regions, int32_t regionCount,
                        DetectedBox* out, int32_t maxOut, int32_t* outCount, void* work, int32_t workSize);

}  // namespace grip
