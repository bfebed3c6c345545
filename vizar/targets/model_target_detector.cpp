/*
 * Recognises a bound model in a frame, refines the find by tracking and can confirm it by
 * comparing pixels. Binding comes first: it validates the model, converts its keypoints and
 * corners to physical coordinates and sizes the buffers the later calls reuse. estimateInitialPose
 * turns classified keypoints into a pose and four frame corners, track turns those corners into a
 * homography and a refined pose, and verify scores a model region through a homography. The calls
 * share the match buffers, tracking states and score held in the detector, so one detector must
 * not serve two calls at once.
 */
#include "vizar/targets/model_target_detector.h"

#include <cmath>
#include <cstring>

#include "vizar/core/allocator_hooks.h"
#include "vizar/core/image_copy.h"
#include "vizar/core/vector_distance.h"
#include "vizar/core/warp.h"
#include "vizar/geometry/camera_projection.h"
#include "vizar/geometry/homography_dlt.h"
#include "vizar/geometry/pose_ransac.h"
#include "vizar/targets/track_frame.h"

namespace vizar {

namespace {

// The four-pair DLT's system and decomposition work fit here, so a track
// takes nothing from the heap for its seed homography.
constexpr uint64_t kFourPointDltWorkFloats = 256;

}  // namespace

ModelTargetDetector::ModelTargetDetector() {
  params = hookNew<TrackingParams>();
  cache = hookNew<FrameCache>();
  patches = hookNew<TrackPatches>();
  resultState = hookNew<PoseState>();
  startState = hookNew<PoseState>();
}

// The model is left alone because the detector only borrows it; it must stay alive while it is
// bound.
ModelTargetDetector::~ModelTargetDetector() {
  hookDelete(params);
  hookDelete(cache);
  hookDelete(patches);
  hookDelete(resultState);
  hookDelete(startState);
  freeCountedBlock(matches);
  freeCountedBlock(verificationBuffer);
}

bool ModelTargetDetector::bindModel(uint32_t index, TargetModel* target) {
  // Cleared before the attempt because bind replaces buffers as it goes. If it fails halfway, the
  // null model makes the other methods refuse instead of working with a mixture of two models.
  model = nullptr;
  if (bind(index, target)) {
    model = target;
    return true;
  }
  return false;
}

bool ModelTargetDetector::bind(uint32_t index, TargetModel* target) {
  if (!target || !target->header || !target->keypoints || !params || !cache || !patches ||
      !resultState || !startState)
    return false;
  const ModelHeader& h = *target->header;
  // Every target point divides by these or scales with them.
  if (!(h.physicalWidth_ > 0.0f) || !std::isfinite(h.physicalWidth_) || h.modelWidth_ == 0 ||
      h.modelHeight_ == 0 || h.detModelWidth_ == 0 || h.detModelHeight_ == 0)
    return false;
  // A classifier that cannot be run would leave the target silently unfound.
  if (!fernTablesClassifiable(fernTablesOf(*target))) return false;
  const uint32_t K = static_cast<uint32_t>(h.keypointCount_);
  for (uint32_t k = 0; k < K; ++k) {
    // The level is stored as a float but later serves as a shift count, so only exact values pass.
    // A level of 1.5 or NaN is refused here rather than truncated.
    const float s = target->keypoints[k].scl;
    if (!(s == 0.0f || s == 1.0f || s == 2.0f || s == 3.0f)) return false;
  }

  modelIndex = index;
  keypointCount = K;
  // Sized for the largest possible result, one match for each keypoint. estimateInitialPose later
  // resizes the match matrices to the real number of matches within this capacity.
  if (!matchImagePoints.resize(K, 2) || !matchObjectPoints.resize(K, 3) ||
      !keypointObjectPoints.resize(K, 3))
    return false;
  freeCountedBlock(matches);
  matches = allocZeroedArray<FernMatch>(K);
  if (!matches) return false;

  const float wp = h.physicalWidth_;
  // The physical height follows from the aspect ratio of the detection image: a width of 2 with a
  // 640 x 480 image gives 1.5.
  const float hp =
      wp * static_cast<float>(h.detModelHeight_) / static_cast<float>(h.detModelWidth_);
  const float detW = static_cast<float>(h.detModelWidth_);
  const float detH = static_cast<float>(h.detModelHeight_);
  for (uint32_t k = 0; k < K; ++k) {
    const ModelKeypoint& kp = target->keypoints[k];
    // Keypoint coordinates belong to their own pyramid level, so they are multiplied by 2 to the
    // power of that level to reach level 0 before dividing by the detection size.
    const float scale = static_cast<float>(1 << static_cast<int32_t>(kp.scl));
    float* X = keypointObjectPoints.row(k);
    // The origin is the target's centre and y points up, while image rows run down. With size 2 x
    // 1.5 and a 640 x 480 image, a level 1 keypoint at (80, 60) becomes (160, 120), giving x = 2 x
    // 0.25 - 1 = -0.5 and y = 0.75 - 1.5 x 0.25 = 0.375.
    X[0] = wp * (scale * kp.u / detW) - wp / 2.0f;
    X[1] = hp / 2.0f - hp * (scale * kp.v / detH);
    X[2] = 0.0f;
  }
  // The order is clockwise from the top left. track pairs the projected corners with model image
  // corners by index, so both lists must keep the same order.
  const float corners[4][3] = {{-wp / 2.0f, hp / 2.0f, 0.0f},
                               {wp / 2.0f, hp / 2.0f, 0.0f},
                               {wp / 2.0f, -hp / 2.0f, 0.0f},
                               {-wp / 2.0f, -hp / 2.0f, 0.0f}};
  std::memcpy(cornerObjectPoints, corners, sizeof corners);

  const uint32_t positions = static_cast<uint32_t>(h.trackingPositionCount_);
  // Both states are sized by the number of tracking positions, and track later reads that number
  // back from the result state.
  if (!setupTrackingPoints(target->pyramid, target->trackingPositions, positions, h.gridLevelCount_,
                           target->gridLevelCounts, cache, 0) ||
      !allocateTrackingPatches(positions, kMaxSelectedPoints, patches) ||
      !resultState->reset(positions) || !startState->reset(positions))
    return false;

  freeCountedBlock(verificationBuffer);
  // Set to null because a model without verification allocates no new buffer, and the old pointer
  // must not survive the rebind.
  verificationBuffer = nullptr;
  if (h.verificationEnabled_ == 1) {
    // Widened to 64 bits before subtracting, so extreme region coordinates from the model cannot
    // overflow.
    const int64_t rw = int64_t{h.verificationRegion_[2]} - h.verificationRegion_[0];
    const int64_t rh = int64_t{h.verificationRegion_[3]} - h.verificationRegion_[1];
    // A region that can never be compared would fail every verification.
    if (rw <= 0 || rh <= 0 || h.modelWidth_ <= rw || h.modelHeight_ <= rh) return false;
    // The result is deliberately not checked: with a null buffer regionNcc allocates its own
    // patches for the call. The factor 2 makes room for a model patch and a frame patch.
    verificationBuffer = allocZeroedArray<uint8_t>(static_cast<uint64_t>(2 * rw * rh));
  }
  return true;
}

bool ModelTargetDetector::estimateInitialPose(const CameraIntrinsics* K, float t[3],
                                              PaddedMatrix3* R, float corners[8],
                                              const FramePyramid* pyramid, BlobKeypoint* keypoints,
                                              int32_t count, float threshold, float guidedRadius,
                                              int32_t guidedLevels) {
  if (!model || !K || !t || !R || !corners) return false;
  // The match list is limited to keypointCount records, the size bind gave it.
  const int32_t n = recognizeModelKeypoints(model, pyramid, keypoints, count, matches,
                                            static_cast<int32_t>(keypointCount));
  if (n < 4) return false;
  // Within the capacity of the bind: no allocation.
  if (!matchObjectPoints.resize(static_cast<uint32_t>(n), 3) ||
      !matchImagePoints.resize(static_cast<uint32_t>(n), 2))
    return false;
  for (int32_t i = 0; i < n; ++i) {
    // classIndex names the model keypoint and detection the frame keypoint, so row i of both
    // matrices describes the same correspondence.
    const float* X = keypointObjectPoints.row(static_cast<uint32_t>(matches[i].classIndex));
    float* object = matchObjectPoints.row(static_cast<uint32_t>(i));
    object[0] = X[0];
    object[1] = X[1];
    object[2] = X[2];
    // Classified keypoints lie on an existing level of the pyramid.
    const BlobKeypoint& kp = keypoints[matches[i].detection];
    // Frame keypoints are also given in the pixels of their own level: x = 50 on level 2 becomes
    // 200 in the full frame.
    const float scale = static_cast<float>(1 << static_cast<int32_t>(kp.level));
    float* image = matchImagePoints.row(static_cast<uint32_t>(i));
    image[0] = kp.x * scale;
    image[1] = kp.y * scale;
  }
  int32_t inliers = 0;
  // The threshold and radius are passed by address from this function's own copies, so the
  // caller's values are unaffected.
  estimatePoseRansacP3P(&matchObjectPoints, &matchImagePoints, K, n, &threshold, guidedLevels,
                        &guidedRadius, t, R, &inliers, nullptr, true, true, -1);
  // Three correspondences fit some pose whatever they are: below four
  // inliers nothing supports the pose, however few keypoints the model has.
  if (inliers < 4 || static_cast<double>(keypointCount) / 10.0 > inliers) {
    // Support must reach both limits. 100 keypoints need 10 inliers, 101 need 11 because 10.1
    // exceeds 10, and 30 still need 4. R is not cleared, so callers must rely on the return value.
    std::memset(corners, 0, 8 * sizeof(float));
    t[0] = t[1] = t[2] = 0.0f;
    return false;
  }
  Point3f X[4];
  for (int i = 0; i < 4; ++i)
    X[i] = {cornerObjectPoints[i][0], cornerObjectPoints[i][1], cornerObjectPoints[i][2]};
  Point2f projected[4];
  uint8_t visible[4] = {0, 0, 0, 0};
  projectPoints(K, R, t, 4, X, projected, visible);
  // A corner behind the camera, or one projected out of float range, has no
  // image position to start tracking from.
  for (int i = 0; i < 4; ++i) {
    if (!visible[i] || !std::isfinite(projected[i].x) || !std::isfinite(projected[i].y)) {
      // Unlike the refusal above, t keeps the fitted translation here; the pose exists but its
      // corners cannot be used.
      std::memset(corners, 0, 8 * sizeof(float));
      return false;
    }
  }
  for (int i = 0; i < 4; ++i) {
    corners[2 * i] = projected[i].x;
    corners[2 * i + 1] = projected[i].y;
  }
  return true;
}

bool ModelTargetDetector::track(const CameraIntrinsics* K, const float corners[8],
                                Image** frameLevels, int32_t frameLevelCount, float position[3],
                                SmallFloatVector* orientation, PaddedMatrix3* homography) {
  if (!model || !K || !corners || !position || !orientation || !homography ||
      cache->modelLevelCount < 1 || !cache->modelLevels || !cache->modelLevels[0])
    return false;
  // The size comes from the tracking cache's level 0, because the homography has to start from the
  // pixel space in which the tracker holds its points.
  const float w = static_cast<float>(cache->modelLevels[0]->width);
  const float h = static_cast<float>(cache->modelLevels[0]->height);
  // The model corners lie on the outer edges, w and h rather than w - 1 and h - 1, which matches
  // the object corners at half the physical size from the centre.
  const Point2f src[4] = {{0.0f, 0.0f}, {w, 0.0f}, {w, h}, {0.0f, h}};
  const Point2f dst[4] = {{corners[0], corners[1]},
                          {corners[2], corners[3]},
                          {corners[4], corners[5]},
                          {corners[6], corners[7]}};
  float work[kFourPointDltWorkFloats];
  Homography H{};
  // Corners no homography fits (coincident, collinear, not finite) leave H
  // zero, and a zero homography puts every tracking point nowhere.
  if (homographyDltWorkFloats(4) > kFourPointDltWorkFloats ||
      !estimateHomographyDlt(src, dst, 4, &H, work, 0))
    return false;

  // Both states were sized by the bind: neither reset allocates.
  const uint32_t points = resultState->pointFlags.count;
  if (!startState->reset(points) || !resultState->reset(points)) return false;
  // H.h is row by row, so entry (1, 2) comes from index 5.
  for (uint32_t r = 0; r < 3; ++r)
    for (uint32_t c = 0; c < 3; ++c) startState->homography.at(r, c) = H.h[3 * r + c];
  startState->tracking = 1;

  // Without a valid starting pose the fine stage finds the pose by EPnP.
  if (trackTargetFrame(frameLevels, frameLevelCount, K, params, cache, startState, resultState,
                       patches) != TRACK_TRACKED ||
      !orientation->resize(4))
    return false;
  // Cleared first so that storage in m beyond the nine entries copied below is zero as well.
  std::memset(homography->m, 0, sizeof homography->m);
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c)
      homography->at(r, c) = resultState->homography.at(static_cast<uint32_t>(r),
                                                        static_cast<uint32_t>(c));
  for (int i = 0; i < 3; ++i) position[i] = resultState->position[i];
  // The caller receives four entries even if the tracker's orientation is shorter; missing ones
  // become 0.
  for (uint32_t i = 0; i < 4; ++i)
    (*orientation)[i] = resultState->orientation.size > i ? resultState->orientation[i] : 0.0f;
  return true;
}

bool ModelTargetDetector::verify(const uint8_t* frame, int32_t width, int32_t height,
                                 const PaddedMatrix3* H) {
  if (!model || !model->header) return false;
  const ModelHeader& h = *model->header;
  if (h.verificationEnabled_ == 0) {
    // Overwrites the score of an earlier verification, so a model with verification off reports
    // full agreement.
    verificationScore = 1.0f;
    return true;
  }
  if (!H) return false;
  // Repacked into nine consecutive floats in row order, the layout regionNcc takes.
  const float dense[9] = {H->at(0, 0), H->at(0, 1), H->at(0, 2), H->at(1, 0), H->at(1, 1),
                          H->at(1, 2), H->at(2, 0), H->at(2, 1), H->at(2, 2)};
  // A region that cannot be compared proves nothing: a stale score must not
  // stand in for it.
  if (!regionNcc(model->modelImage, static_cast<int32_t>(h.modelWidth_),
                 static_cast<int32_t>(h.modelHeight_), frame, width, height,
                 h.verificationRegion_[0], h.verificationRegion_[1], h.verificationRegion_[2],
                 h.verificationRegion_[3], dense, &verificationScore, verificationBuffer))
    return false;
  // A score equal to the threshold passes. A NaN on either side makes the comparison false and so
  // rejects the target.
  return h.verificationThreshold_ <= verificationScore;
}

bool regionNcc(const uint8_t* modelImage, int32_t modelWidth, int32_t modelHeight,
               const uint8_t* frame, int32_t frameWidth, int32_t frameHeight, int32_t x0,
               int32_t y0, int32_t x1, int32_t y1, const float H[9], float* score,
               uint8_t* buffer) {
  if (!modelImage || !frame || !H || !score || frameWidth < 1 || frameHeight < 1) return false;
  // The upper ends must lie strictly inside the model: for a width of 640, x1 may be 639 but not
  // 640. These checks also keep the subtractions and the area below within the model's dimensions.
  if (x0 < 0 || y0 < 0 || x1 < 0 || y1 < 0 || x1 >= modelWidth || x0 > modelWidth ||
      y1 >= modelHeight || y0 > modelHeight)
    return false;
  const int32_t rw = x1 - x0, rh = y1 - y0;
  if (rw <= 0 || rh <= 0) return false;
  const int32_t area = rw * rh;  // below modelWidth x modelHeight
  // Records only a block allocated by this call, so the release at the end does not touch a buffer
  // supplied by the caller.
  uint8_t* owned = nullptr;
  if (!buffer) {
    owned = allocZeroedArray<uint8_t>(2 * static_cast<uint64_t>(area));
    if (!owned) return false;
    buffer = owned;
  }
  // The two patches lie back to back. A region 10 wide and 5 high has an area of 50, so the frame
  // patch starts at byte 50.
  uint8_t* a = buffer;
  uint8_t* b = buffer + area;
  copyRect(modelImage, a, modelWidth, modelHeight, 1, x0, y0, rw, rh);
  // The centre uses integer division: x0 = 10 and x1 = 21 give 15, the middle pixel of the 11
  // columns. It is given in model pixels, the space H maps from.
  warpPatchHomography(frame, frameWidth, frameHeight, H, b, rw, rh, 0, 0,
                      static_cast<float>((x0 + x1) / 2), static_cast<float>((y0 + y1) / 2));
  *score = nccU8(a, b, area);
  freeCountedBlock(owned);
  return true;
}

}  // namespace vizar
