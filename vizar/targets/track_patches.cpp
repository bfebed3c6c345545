/*
 * Builds and frees the buffers that are kept from frame to frame: the grid of template patches,
 * the matrices and the solver workspaces. allocateTrackingPatches returns at once when the
 * capacities suffice; otherwise it frees the workspaces, resizes everything and records the new
 * capacities as its last step, so an interrupted build reads as capacity 0 and is repeated by the
 * next call. PatchGrid likewise sets its counts only when complete.
 */
#include "vizar/targets/track_patches.h"

#include <cstring>
#include <initializer_list>

#include "vizar/core/allocator_hooks.h"
#include "vizar/geometry/planar_pose_epnp.h"
#include "vizar/targets/image_records.h"

namespace vizar {

bool PatchGrid::allocate(int32_t pointCount, int32_t size, int32_t levels) {
  release();
  if (pointCount < 0 || size < 0 || levels < 0) return false;
  // Zeroed arrays matter here: after a failure half-way, the entries not yet reached are null when
  // release walks them.
  patches = allocZeroedArray<Image**>(static_cast<uint64_t>(pointCount));
  if (!patches) return false;
  for (int32_t i = 0; i < pointCount; ++i) {
    patches[i] = allocZeroedArray<Image*>(static_cast<uint64_t>(levels));
    if (!patches[i]) return false;
    for (int32_t k = 0; k < levels; ++k) {
      Image*& patch = patches[i][k];
      patch = newImageRecord();
      if (!patch) return false;
      if (!patch->create(static_cast<uint32_t>(size), static_cast<uint32_t>(size), 1)) return false;
    }
  }
  count = pointCount;
  patchSize = size;
  levelCount = levels;
  return true;
}

bool PatchGrid::release() {
  if (patches) {
    // The arrays carry their own counts, so a grid that failed half-way is
    // freed as completely as a finished one.
    const uint64_t n = countedBlockCount(patches);
    for (uint64_t i = 0; i < n; ++i) freeWholeImageArray(patches[i]);
    freeCountedBlock(patches);
    patches = nullptr;
  }
  count = 0;
  patchSize = 0;
  levelCount = 0;
  return true;
}

bool TrackPatches::releaseWorkspaces() {
  // Capacities and pointers are cleared along with the memory, so the destructor does not free a
  // block twice after an earlier release. The matrices are not touched.
  pointCapacity = 0;
  selectCapacity = 0;
  if (epnpWork) freeCountedBlock(epnpWork);
  epnpWork = nullptr;
  hookDelete(templates);
  templates = nullptr;
  destroyHomographyRefineWorkspace(homographyWork);
  homographyWork = nullptr;
  destroyPoseRefineWorkspace(poseWork);
  poseWork = nullptr;
  return true;
}

TrackPatches::~TrackPatches() { releaseWorkspaces(); }

namespace {

bool resizeAll(uint32_t rows, uint32_t cols, std::initializer_list<RowMatrix*> matrices) {
  bool ok = true;
  // resize stands to the left of && so that it runs for every matrix, even after one has failed.
  for (RowMatrix* m : matrices) ok = m->resize(rows, cols) && ok;
  return ok;
}

}  // namespace

bool allocateTrackingPatches(uint32_t pointCount, uint32_t maxPoints, TrackPatches* tp) {
  if (!tp) return false;
  // Testing templates as well matters for a request of 0 points, which the zero capacities of an
  // unbuilt object would already satisfy.
  if (tp->pointCapacity >= pointCount && tp->selectCapacity >= maxPoints && tp->templates)
    return true;
  tp->releaseWorkspaces();
  if (!tp->inverseHomography.resize(3, 3)) return false;
  std::memset(tp->inverseHomography.block(), 0, 9 * sizeof(float));
  bool ok = tp->levelHomographies.resize(4, 9);
  ok = resizeAll(pointCount, 2, {&tp->projectedPoints, &tp->motionOffsets}) && ok;
  ok = resizeAll(maxPoints, 2,
                 {&tp->selectedModelPoints, &tp->acceptedModelPoints, &tp->acceptedFramePoints,
                  &tp->reprojectedPoints, &tp->matchedPoints}) &&
       ok;
  ok = tp->acceptedScores.resize(maxPoints) && ok;
  ok = tp->matchScores.resize(maxPoints) && ok;
  ok = tp->matchLevels.resize(maxPoints) && ok;
  ok = tp->inlierObjectPoints.resize(maxPoints, 3) && ok;
  ok = tp->chosen.resize(pointCount) && ok;
  ok = tp->visible.resize(pointCount) && ok;
  ok = tp->motionProjection.resize(pointCount, 2) && ok;
  ok = tp->motionVisible.resize(pointCount) && ok;
  ok = tp->shuffleIndices.resize(pointCount) && ok;
  if (!ok) return false;

  tp->epnpWork = allocZeroedArray<float>(planarPoseWorkFloats(maxPoints));
  if (!tp->epnpWork) return false;
  if (!createPoseRefineWorkspace(&tp->poseWork)) return false;
  if (!createHomographyRefineWorkspace(&tp->homographyWork, maxPoints)) return false;
  tp->templates = hookNew<PatchGrid>();
  if (!tp->templates) return false;
  // One 8 x 8 patch per level for each selected point: 25 points on 4 levels make 100 patches.
  if (!tp->templates->allocate(static_cast<int32_t>(maxPoints), 8, 4)) {
    tp->releaseWorkspaces();
    return false;
  }
  tp->pointCapacity = pointCount;
  tp->selectCapacity = maxPoints;
  return true;
}

}  // namespace vizar
