/*
 * Keeps lists of model and image targets and looks for the listed ones in a frame. A call to
 * recognize first sizes its output, then searches the frame once for keypoints that all model
 * targets share; each listed model target gets a rough pose from them, which tracking on the full
 * frame refines and a verification accepts or rejects. Image targets follow with a keypoint set of
 * their own. Records start as not found and are filled in only on success. Buffers live in the
 * object between calls, so one recognizer serves one call at a time.
 */
#include "vizar/targets/recognizer.h"

#include <algorithm>

#include "vizar/core/allocator_hooks.h"
#include "vizar/core/pyramid.h"
#include "vizar/geometry/homography_dlt.h"
#include "vizar/targets/pyramid_levels.h"
#include "vizar/targets/track_frame.h"

namespace vizar {
namespace {

constexpr int32_t kSearchKernel = 7;
constexpr int32_t kGuidedLevels = 3;
constexpr float kGuidedRadius = 50.0f;
// The threshold halves with the sides of the searched image; recognizeModel picks one of the two
// by the search mode.
constexpr float kHalfThreshold = 4.5f;
constexpr float kFullThreshold = 9.0f;

// Puts a record in the not found state: kind 0, zero pose and the rotation (1, 0, 0, 0). It also
// runs after a failed attempt, because tracking and matching are handed the record's orientation
// directly and may have written to it.
void startRecord(RecognizedTarget* record, uint32_t index) {
  record->modelIndex = static_cast<int32_t>(index);
  record->kind = 0;
  record->homography = PaddedMatrix3{};
  record->position[0] = record->position[1] = record->position[2] = 0.0f;
  // Four floats fit the vector's own storage.
  if (record->orientation.resize(4)) {
    record->orientation[0] = 1.0f;
    record->orientation[1] = record->orientation[2] = record->orientation[3] = 0.0f;
  }
}

}  // namespace

bool ImageTargetEntry::set(uint32_t newIndex, const ImageTargetModel* newModel) {
  if (!newModel) return false;
  index = newIndex;
  model = newModel;
  return true;
}

// Exact sizes come first, then height alone decides. Among the listed sizes only 320 x 240 departs
// from the height rule: it gets 2 levels, while 100 x 240 gets 3.
int32_t pyramidLevelsForResolution(int32_t width, int32_t height) {
  if (width == 1280 && (height == 720 || height == 800)) return 4;
  if ((width == 640 && height == 480) || (width == 480 && height == 320)) return 3;
  if ((width == 320 && height == 240) || (width == 240 && height == 160)) return 2;
  if (height > 480) return 4;
  if (height > 160) return 3;
  return 2;
}

// Any of these allocations can fail and leave its member null. Construction still completes, and
// valid() reports the result.
Recognizer::Recognizer() {
  blobDetector = hookNew<BlobKeypointDetector>();
  halfImage = hookNew<Image>();
  if (halfImage) halfImage->init();
  searchPyramid = hookNew<FramePyramid>();
  if (searchPyramid) searchPyramid->init();
  poseVerifier = hookNew<PoseVerifier>();
  gridScratch = hookNew<GridKeypointScratch>();
  descriptor = hookNew<GradientHistogramDescriptor>();
}

Recognizer::~Recognizer() {
  for (ModelTargetDetector* d : modelTargets) hookDelete(d);
  hookDelete(spareDetector);
  hookDelete(blobDetector);
  freeCountedBlock(blobKeypoints);
  // The pixels are released before the record that refers to them.
  if (halfImage) halfImage->release();
  hookDelete(halfImage);
  hookDelete(searchPyramid);
  // Must be the count the levels were built with. Level 0 borrows a caller's frame.
  freePyramidLevels(&fullLevels, static_cast<int32_t>(fullLevelCount));
  hookDelete(poseVerifier);
  hookDelete(gridScratch);
  hookDelete(descriptor);
}

// Ask this before recognize: the search uses the detector, the half image and the pyramid without
// checking them for null.
bool Recognizer::valid() const {
  // The verifier's pose records are made again before use, but a recognizer
  // that started short of memory is reported rather than left to fail later.
  return blobDetector && blobDetector->valid() && halfImage && searchPyramid && poseVerifier &&
         poseVerifier->result.homography.rows == 3 && poseVerifier->seed.homography.rows == 3 &&
         gridScratch && descriptor && descriptor->binCoordinates && descriptor->windowMagnitudes;
}

int32_t Recognizer::addModelTarget(TargetModel* model, uint32_t owner) {
  if (!model) return -1;
  // A model already listed keeps its detector, its index and its first owner tag; the owner passed
  // now is ignored.
  for (const ModelTargetDetector* d : modelTargets)
    if (d->model == model) return static_cast<int32_t>(d->modelIndex);
  // Indices are returned as int32_t with -1 for failure, so counting stops at INT32_MAX.
  if (nextIndex > static_cast<uint32_t>(INT32_MAX)) return -1;
  // Both lists get their room before a detector is made or taken over. The two push_backs below
  // then need no growth, and the lists stay the same length.
  if (!reserveChecked(modelTargets, modelTargets.size() + 1) ||
      !reserveChecked(modelTargetOwners, modelTargets.size() + 1))
    return -1;
  ModelTargetDetector* d = nullptr;
  if (spareDetector && spareDetector->model == model && owner != 0 && spareOwner == owner) {
    d = spareDetector;
    spareDetector = nullptr;
    spareOwner = 0;
    // The binding is reused but the index is not: a target added as 0, removed and added again may
    // come back as 1.
    d->modelIndex = nextIndex;
  } else {
    d = hookNew<ModelTargetDetector>();
    if (!d) return -1;
    if (!d->bindModel(nextIndex, model)) {
      hookDelete(d);
      return -1;
    }
  }
  modelTargets.push_back(d);
  modelTargetOwners.push_back(owner);
  // The index is used up only here, so a failed addition leaves no gap.
  return static_cast<int32_t>(nextIndex++);
}

int32_t Recognizer::addImageTarget(const ImageTargetModel* model) {
  if (!model) return -1;
  for (const ImageTargetEntry& e : imageTargets)
    if (e.model == model) return static_cast<int32_t>(e.index);
  if (nextIndex > static_cast<uint32_t>(INT32_MAX)) return -1;
  if (!reserveChecked(imageTargets, imageTargets.size() + 1)) return -1;
  ImageTargetEntry entry;
  entry.set(nextIndex, model);
  imageTargets.push_back(entry);
  return static_cast<int32_t>(nextIndex++);
}

bool Recognizer::removeTarget(int32_t index) {
  bool found = false;
  for (auto it = modelTargets.begin(); it != modelTargets.end(); ++it) {
    if (static_cast<int32_t>((*it)->modelIndex) != index) continue;
    // Only one detector is kept. Removing A and then B deletes A's and keeps B's.
    hookDelete(spareDetector);
    spareDetector = *it;
    // The position has to be worked out before either erase, since both lists are addressed by it.
    const auto owner = modelTargetOwners.begin() + (it - modelTargets.begin());
    spareOwner = *owner;
    modelTargetOwners.erase(owner);
    modelTargets.erase(it);
    found = true;
    // The erase invalidated the iterator, and an index belongs to one target at most.
    break;
  }
  for (auto it = imageTargets.begin(); it != imageTargets.end(); ++it) {
    if (static_cast<int32_t>(it->index) != index) continue;
    imageTargets.erase(it);
    found = true;
    break;
  }
  return found;
}

// Sets up what all model targets of a call share: the searched image, its camera, its pyramid and
// its keypoints. False means the image or pyramid could not be made.
bool Recognizer::prepareModelSearch(const uint8_t* image, int32_t width, int32_t height,
                                    const PaddedMatrix3* cameraMatrix, int32_t* count) {
  *count = 0;
  const uint8_t* searched = image;
  int32_t sw = width, sh = height;
  camera = *cameraMatrix;
  if (halfResolutionSearch) {
    sw = width / 2;
    sh = height / 2;
    if (!halfImage->ensure(static_cast<uint32_t>(sw), static_cast<uint32_t>(sh), 1) ||
        !halfImage->data)
      return false;
    downsample2x2(image, halfImage->data, width, height, 1);
    searched = halfImage->data;
    // Only the first two rows scale with pixels; the third stays as it is. Focal length 1000 and
    // centre 640 become 500 and 320.
    for (int r = 0; r < 2; ++r)
      for (int c = 0; c < 4; ++c) camera.at(r, c) = cameraMatrix->at(r, c) * 0.5f;
  }
  searchedWidth = sw;
  searchedHeight = sh;
  // The level count follows the searched size, not the frame: 1280 x 800 at half resolution is 640
  // x 400 and gets 3 levels.
  searchedLevels = pyramidLevelsForResolution(sw, sh);
  if (!searchPyramid->build(searched, sw, sh, searchedLevels, kSearchKernel)) return false;

  const uint32_t limit = halfResolutionSearch ? maxKeypointsHalf : maxKeypointsFull;
  keypointLimit = limit;
  // The buffer grows but never shrinks; a lower limit just uses less of it.
  if (keypointCapacity < limit) {
    BlobKeypoint* grown = allocZeroedArray<BlobKeypoint>(limit);
    // Without room the search goes on with no keypoints: every target kind 0.
    if (!grown) return true;
    for (uint32_t i = 0; i < limit; ++i) grown[i] = BlobKeypoint{0.0f, 0.0f, 0.0f, 0.0f, -1};
    // The old block goes only once the new one exists, so a failed growth keeps the buffer and its
    // capacity in step. Its contents are not copied, as they belong to an earlier search.
    freeCountedBlock(blobKeypoints);
    blobKeypoints = grown;
    keypointCapacity = limit;
  }
  *count = blobDetector->detect(searchPyramid, blobKeypoints,
                                static_cast<int32_t>(std::min<uint32_t>(limit, INT32_MAX)));
  return true;
}

// Runs the stages for one target, the rough pose first, so a target that is not there costs no
// full-resolution pyramid. The record arrives as kind 0, and the early returns leave it so.
void Recognizer::recognizeModel(ModelTargetDetector* d, const uint8_t* image, int32_t width,
                                int32_t height, const PaddedMatrix3* cameraMatrix, int32_t count,
                                RecognizedTarget* record) {
  const CameraIntrinsics searchK{camera};
  float t[3], corners[8];
  PaddedMatrix3 R;
  const float threshold = halfResolutionSearch ? kHalfThreshold : kFullThreshold;
  if (!d->estimateInitialPose(&searchK, t, &R, corners, searchPyramid, blobKeypoints, count,
                              threshold, kGuidedRadius, kGuidedLevels))
    return;
  // Built by the first target that gets this far and shared by later ones in the same call. After
  // a failure the flag stays false and the next target tries again.
  if (!builtFullLevels) {
    if (!buildPyramidLevels(&fullLevels, image, width, height,
                            static_cast<int32_t>(fullLevelCount)))
      return;
    builtFullLevels = true;
  }
  // Corners were found in the half image, while tracking works in frame pixels: (100, 50) becomes
  // (200, 100).
  if (halfResolutionSearch)
    for (float& v : corners) v *= 2.0f;
  const CameraIntrinsics K{*cameraMatrix};
  float position[3];
  PaddedMatrix3 H{};
  if (!d->track(&K, corners, fullLevels, static_cast<int32_t>(fullLevelCount), position,
                        &record->orientation, &H) ||
      !d->verify(image, width, height, &H)) {
    startRecord(record, d->modelIndex);
    return;
  }
  // Tracking gives the position in target widths: 2 widths away from a target 0.3 wide is 0.6.
  const float scale = d->model->header->physicalWidth_;
  record->kind = 1;
  record->homography = H;
  for (int i = 0; i < 3; ++i) record->position[i] = position[i] * scale;
}

void Recognizer::recognize(HookVector<RecognizedTarget>* out, const uint8_t* image,
                           int32_t width, int32_t height, const int32_t* indices,
                           uint32_t indexCount, const PaddedMatrix3* cameraMatrix) {
  if (!out) return;
  out->clear();
  // The frame may hold new pixels in the same buffer, so levels from the last call cannot be
  // reused.
  builtFullLevels = false;
  if ((modelTargets.empty() && imageTargets.empty()) || indexCount == 0 || !indices) return;

  // One record per listed index and target, as the loops below make them.
  size_t records = 0;
  // Repeats count each time and unknown indices not at all: with only target 0 added, the list 0,
  // 0, 7, 0 makes 3 records.
  for (uint32_t i = 0; i < indexCount; ++i) {
    for (const ModelTargetDetector* d : modelTargets)
      records += static_cast<int32_t>(d->modelIndex) == indices[i] ? 1 : 0;
    for (const ImageTargetEntry& e : imageTargets)
      records += static_cast<int32_t>(e.index) == indices[i] ? 1 : 0;
  }
  // With the exact room reserved, the emplace_back calls below never reallocate, so growth cannot
  // fail halfway.
  if (records == 0 || !reserveChecked(*out, records)) return;

  // The frame as the rest of the library sees it; a frame that cannot be
  // searched leaves every record at kind 0.
  const bool usable = image && cameraMatrix && width > 0 && height > 0 &&
                      static_cast<int64_t>(width) * height <= INT32_MAX;
  Image frame;
  frame.init();
  if (usable)
    frame.wrap(const_cast<uint8_t*>(image), static_cast<uint32_t>(width),
               static_cast<uint32_t>(height), 1);

  bool searchable = false;
  int32_t count = 0;
  // One search serves all listed model targets.
  if (usable && !modelTargets.empty())
    searchable = prepareModelSearch(frame.data, width, height, cameraMatrix, &count);
  for (uint32_t i = 0; i < indexCount; ++i) {
    for (ModelTargetDetector* d : modelTargets) {
      if (static_cast<int32_t>(d->modelIndex) != indices[i]) continue;
      out->emplace_back();
      RecognizedTarget* record = &out->back();
      startRecord(record, d->modelIndex);
      if (searchable) recognizeModel(d, frame.data, width, height, cameraMatrix, count, record);
    }
  }

  bool described = false;
  if (usable && !imageTargets.empty()) {
    // Zero keypoints still count as described; only a negative result is a failure.
    described = detectImageTargetKeypoints(frame.data, width, height, descriptor, gridScratch,
                                           &frameKeypoints) >= 0;
  }
  // A second walk over the list, rather than one walk for both kinds, is what puts image records
  // after all model records.
  for (uint32_t i = 0; i < indexCount; ++i) {
    for (ImageTargetEntry& e : imageTargets) {
      if (static_cast<int32_t>(e.index) != indices[i]) continue;
      out->emplace_back();
      RecognizedTarget* record = &out->back();
      startRecord(record, e.index);
      if (!described) continue;
      const CameraIntrinsics K{*cameraMatrix};
      float H[3][4] = {};
      float position[3] = {};
      // On failure the record is reset, as the orientation may already have been changed.
      if (!matchCandidateModels(e.model, &frameKeypoints, &K, frame.data, width, height, H,
                                position, &record->orientation, poseVerifier)) {
        startRecord(record, e.index);
        continue;
      }
      record->kind = 1;
      for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 4; ++c) record->homography.at(r, c) = H[r][c];
      for (int k = 0; k < 3; ++k) record->position[k] = position[k] * e.model->physicalWidth;
    }
  }
}

// A null model matches nothing, and index is written only on a match.
bool Recognizer::findModelTarget(const TargetModel* model, int32_t* index) const {
  for (const ModelTargetDetector* d : modelTargets) {
    if (model && d->model == model) {
      if (index) *index = static_cast<int32_t>(d->modelIndex);
      return true;
    }
  }
  return false;
}

bool Recognizer::findImageTarget(const ImageTargetModel* model, int32_t* index) const {
  for (const ImageTargetEntry& e : imageTargets) {
    if (model && e.model == model) {
      if (index) *index = static_cast<int32_t>(e.index);
      return true;
    }
  }
  return false;
}

// Reads the score held by the listed detector. A removed target gives false, even while its
// detector is kept as the spare.
bool Recognizer::getVerificationScore(int32_t index, float* score) const {
  for (const ModelTargetDetector* d : modelTargets) {
    if (static_cast<int32_t>(d->modelIndex) == index) {
      if (score) *score = d->verificationScore;
      return true;
    }
  }
  return false;
}

void Recognizer::getMaxKeypoints(uint32_t* full, uint32_t* half) const {
  if (full) *full = maxKeypointsFull;
  if (half) *half = maxKeypointsHalf;
}

// Takes effect at the next recognize, which also grows the keypoint buffer if needed.
void Recognizer::setMaxKeypoints(uint32_t full, uint32_t half) {
  maxKeypointsFull = full;
  maxKeypointsHalf = half;
}

// Without a detector the outputs are left untouched.
void Recognizer::getBlobThresholds(int32_t* high, int32_t* low, int32_t* steps) const {
  if (blobDetector) blobDetector->getThresholds(high, low, steps);
}

bool Recognizer::setBlobThresholds(int32_t high, int32_t low, int32_t steps) {
  return blobDetector && blobDetector->setThresholds(high, low, steps);
}

}  // namespace vizar
