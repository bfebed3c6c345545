// The per-frame working buffers of a tracker, sized once for the number of
// tracking points and the selection size and then reused every frame: the
// matrices of the coarse and fine stages, the template patches and the
// solver workspaces.
#pragma once

#include <cstdint>

#include "vizar/core/float_vector.h"
#include "vizar/core/image.h"
#include "vizar/core/row_matrix.h"
#include "vizar/geometry/homography_refine.h"
#include "vizar/geometry/pose_refine.h"
#include "vizar/targets/growable_array.h"
#include "vizar/targets/tracking_params.h"

namespace vizar {

// count x levelCount grey patches of patchSize x patchSize: the templates of
// the selected points, one per frame-pyramid level.
struct PatchGrid {
  PatchGrid() = default;
  PatchGrid(const PatchGrid&) = delete;
  PatchGrid& operator=(const PatchGrid&) = delete;
  ~PatchGrid() { release(); }

  // Releases the grid, then builds it. False for a negative argument or a
  // failed allocation; what was built stays for release.
  bool allocate(int32_t count, int32_t patchSize, int32_t levels);
  // Frees every patch and array, built completely or not; counts 0.
  bool release();

  int32_t count = 0;
  int32_t patchSize = 0;
  int32_t levelCount = 0;
  Image*** patches = nullptr;
};

struct TrackPatches {
  TrackPatches() = default;
  TrackPatches(const TrackPatches&) = delete;
  TrackPatches& operator=(const TrackPatches&) = delete;
  ~TrackPatches();

  // Frees the EPnP buffer, the patch grid and both refinement workspaces;
  // the capacities become 0.
  bool releaseWorkspaces();

  RowMatrix inverseHomography;    // 3 x 3
  RowMatrix levelHomographies;    // 4 x 9
  RowMatrix projectedPoints;      // n x 2
  RowMatrix motionOffsets;        // n x 2
  RowMatrix acceptedModelPoints;  // maxPoints x 2
  RowMatrix acceptedFramePoints;  // maxPoints x 2
  RowMatrix reprojectedPoints;    // maxPoints x 2
  FloatVector acceptedScores;     // maxPoints
  GrowableArray<uint8_t> chosen;   // n
  GrowableArray<uint8_t> visible;  // n
  // Motion prediction and the selection's shuffle, kept here so a frame
  // allocates nothing.
  RowMatrix motionProjection;              // n x 2
  GrowableArray<uint8_t> motionVisible;    // n
  GrowableArray<uint32_t> shuffleIndices;  // n
  float areaRatio[4] = {0.0f, 0.0f, 0.0f, 0.0f};
  int32_t modelLevel[4] = {0, 0, 0, 0};
  float levelScale[4] = {0.0f, 0.0f, 0.0f, 0.0f};
  RowMatrix matchedPoints;               // maxPoints x 2
  GrowableArray<float> matchScores;      // maxPoints
  GrowableArray<int32_t> matchLevels;    // maxPoints
  RowMatrix inlierObjectPoints;          // maxPoints x 3
  int32_t selectedCount = 0;
  uint32_t selected[kMaxSelectedPoints] = {};
  RowMatrix selectedModelPoints;  // maxPoints x 2
  uint32_t pointCapacity = 0;
  uint32_t selectCapacity = 0;
  float* epnpWork = nullptr;  // planarPoseWorkFloats(selectCapacity) floats
  HomographyRefineWorkspace* homographyWork = nullptr;
  PatchGrid* templates = nullptr;  // maxPoints x 4 patches of 8 x 8
  PoseRefineWorkspace* poseWork = nullptr;
};

// Sizes every buffer for pointCount tracking points and maxPoints selected
// ones; returns at once when both already fit. False on a failed
// allocation, with the capacities 0 so that the next call builds again.
bool allocateTrackingPatches(uint32_t pointCount, uint32_t maxPoints, TrackPatches* tp);

}  // namespace vizar
