/*
 * Decides whether an image target is really in a frame, starting from descriptor matches. The full
 * path, matchCandidateModels, matches one scale at a time, turns the matches into point tables,
 * estimates a pose by RANSAC, tests the projected outline and then confirms it with one tracking
 * pass, whose pose is the one returned. The light path, tryCandidateModels, stops at a RANSAC
 * homography and yields no pose. Both work in the buffers of the PoseVerifier passed in, which
 * each scale overwrites, so buildCorrespondences must run after matching and before any estimate.
 */
#include "vizar/targets/pose_verifier.h"

#include <algorithm>
#include <cmath>

#include "vizar/geometry/camera_projection.h"
#include "vizar/geometry/homography_dlt.h"
#include "vizar/geometry/homography_ransac.h"
#include "vizar/geometry/pose_ransac.h"
#include "vizar/targets/pyramid_levels.h"
#include "vizar/targets/track_frame.h"

namespace vizar {

namespace {

constexpr float kReprojectionThreshold = 9.0f;
constexpr int32_t kGuidedLevels = 3;
constexpr float kGuidedRadius = 50.0f;
// The homography-only check: 5 pixels of transfer error.
constexpr float kHomographyInlierDistanceSq = 25.0f;
// tryCandidateModels goes through all four scales, while matchCandidateModels stops before the
// last.
constexpr int32_t kImageTargetScales = 4;
constexpr int32_t kTrackingGroups = 3;
// The projected area may be a tenth to ten times the region's pixel area.
constexpr float kMinAreaFactor = 0.1f;
// For a region of 200 x 100 pixels, areas from 2000 to 200000 pass.
constexpr float kMaxAreaFactor = 10.0f;
// Side ratios may be a third to three times the region's aspect ratio.
constexpr float kMinSideRatio = 0.33f;
constexpr float kMaxSideRatio = 3.0f;

float distance(const Point2f& a, const Point2f& b) { return hypotf(a.x - b.x, a.y - b.y); }

// Heron's formula from the side lengths: sides 3, 4 and 5 give s = 6 and sqrt(6 * 3 * 2 * 1) = 6.
// The result has no sign, so the winding of the corners does not matter. For nearly collinear
// points rounding can make a factor negative, and the root is then NaN.
float heronArea(const Point2f& a, const Point2f& b, const Point2f& c) {
  const float ab = distance(a, b), bc = distance(b, c), ca = distance(c, a);
  const float s = 0.5f * (ab + bc + ca);
  return sqrtf(s * (s - ab) * (s - bc) * (s - ca));
}

// True when cache already holds exactly what setupTrackingPoints would put
// there for these arguments (unclonded levels over the same pixels, the same
// groups and positions): a verification of the same target again then sets
// up nothing, and allocates nothing.
bool trackingSetUpFor(const FrameCache& cache, const ModelPyramid& pyramid,
                      const int32_t* positions, uint32_t count, const uint32_t* groupSizes) {
  if (!cache.modelLevels || cache.modelLevelCount != pyramid.levelCount || !pyramid.levels)
    return false;
  for (int32_t k = 0; k < pyramid.levelCount; ++k) {
    const Image* level = cache.modelLevels[k];
    const Image* source = pyramid.levels[k];
    // Pixels are compared by address and not by content, so the levels must borrow the pyramid's
    // own buffers to count as the same.
    if (!level || !source || !level->external || level->data != source->data ||
        level->width != source->width || level->height != source->height ||
        level->channels != source->channels)
      return false;
  }
  if (cache.groupCount != kTrackingGroups) return false;
  // The same points divided differently among the groups need a new set-up.
  for (int32_t g = 0; g < kTrackingGroups; ++g)
    if (cache.groupSize[g] != groupSizes[g]) return false;
  if (cache.points.rows != count || cache.points.cols != 2 || cache.objectPoints.rows != count)
    return false;
  // Positions are integer x, y pairs, point 3 at indices 6 and 7, and are converted to float
  // before the exact comparison.
  for (uint32_t i = 0; i < count; ++i)
    if (cache.points.at(i, 0) != static_cast<float>(positions[2 * i]) ||
        cache.points.at(i, 1) != static_cast<float>(positions[2 * i + 1]))
      return false;
  return true;
}

}  // namespace

// Every test is written the positive way: a NaN area or ratio (nearly
// collinear corners) passes none of them.
bool isPlausibleTargetQuadrilateral(const Point2f p[4], float W, float H) {
  // The diagonal from corner 0 to corner 2 splits the outline into two triangles.
  const float area = heronArea(p[0], p[1], p[2]) + heronArea(p[2], p[3], p[0]);
  if (!(area >= kMinAreaFactor * W * H && area <= kMaxAreaFactor * W * H)) return false;
  const float d01 = distance(p[0], p[1]), d12 = distance(p[1], p[2]);
  const float d23 = distance(p[2], p[3]), d30 = distance(p[3], p[0]);
  const float aspect = H / W;
  // Each of the two upright sides is divided by the top and by the bottom side. For a 200 x 100
  // region the aspect is 0.5, so ratios from 0.165 to 1.5 pass. A top or bottom of length zero
  // gives infinity or NaN, and both are refused.
  const float ratios[4] = {d12 / d01, d30 / d23, d12 / d23, d30 / d01};
  for (const float r : ratios)
    if (!(r >= kMinSideRatio * aspect && r <= kMaxSideRatio * aspect)) return false;
  return true;
}

bool projectTargetCorners(const CameraIntrinsics* camera, const PaddedMatrix3* R, const float t[3],
                          float W, float H, Point2f p[4]) {
  // The target is one unit wide, centred on the origin, with y up: 200 x 100 gives a = 0.25. The
  // corners run top left, top right, bottom right, bottom left, the order the seed homography in
  // verifyImageTargetPose relies on.
  const float a = 0.5f * H / W;
  const Point3f corners[4] = {{-0.5f, a, 0.0f}, {0.5f, a, 0.0f}, {0.5f, -a, 0.0f}, {-0.5f, -a, 0.0f}};
  uint8_t visible[4] = {};
  projectPoints(camera, R, t, 4, corners, p, visible);
  // A corner behind the camera is left unwritten: nothing may test it.
  for (const uint8_t seen : visible)
    if (!seen) return false;
  return true;
}

// The frame levels stay with the verifier after a verification, so they are released here.
PoseVerifier::~PoseVerifier() { freePyramidLevels(&frameLevels, kVerifierFrameLevels); }

// Row k of every table belongs to matches[k] after the sort. A buffer that cannot grow is reported
// by setting matches.count to 0, which callers must check: verifyImageTargetPose refuses fewer
// than four matches, and tryCandidateModel compares the count with the one it got from matching.
void buildCorrespondences(const ImageKeypointSet* modelSet, const ImageKeypointSet* frame,
                          PoseVerifier* verifier) {
  DescriptorMatchSet& matches = verifier->matches;
  const uint32_t n = matches.count;
  if (!verifier->matchScores.resize(n) || !verifier->modelPoints.resize(2 * n)) {
    matches.count = 0;
    return;
  }
  if (n == 0) return;
  // Sorting has to come before the tables are filled, or their rows would no longer line up with
  // the matches.
  std::sort(matches.begin(), matches.end(), compareMatchesByScore);
  if (!verifier->framePoints.resize(n, 2)) {
    matches.count = 0;
    return;
  }
  for (uint32_t k = 0; k < n; ++k) {
    const DescriptorMatch& m = matches[k];
    const ImageKeypoint& model = modelSet->data[m.modelIndex];
    const ImageKeypoint& seen = frame->data[m.frameIndex];
    verifier->modelPoints[2 * k] = model.x;
    verifier->modelPoints[2 * k + 1] = model.y;
    verifier->framePoints.at(k, 0) = seen.x;
    verifier->framePoints.at(k, 1) = seen.y;
    verifier->matchScores[k] = m.score;
  }
}

// Cheap tests come first and the tracking pass last. The outputs are written only once tracking
// has succeeded, and they hold the tracker's pose, not the RANSAC one. A caller must not use them
// when the result is false.
bool verifyImageTargetPose(const ImageTargetModel* target, const uint8_t* frame, int32_t width,
                           int32_t height, float homography[3][4], float position[3],
                           SmallFloatVector* orientation, const CameraIntrinsics* camera,
                           PoseVerifier* verifier) {
  if (!target || !frame || !homography || !position || !orientation || !camera || !verifier)
    return false;
  if (!target->modelImage || !target->pyramid || !target->gridLevelCounts ||
      !target->trackingPositions || target->roiWidth == 0 || target->roiHeight == 0)
    return false;
  PoseVerifier& v = *verifier;
  const uint32_t n = v.matches.count;
  // Also catches tables that do not belong to the current matches, such as after a failed
  // buildCorrespondences.
  if (n < 4 || v.framePoints.rows != n || v.modelPoints.count != 2 * n) return false;

  const float W = static_cast<float>(target->roiWidth);
  const float H = static_cast<float>(target->roiHeight);
  if (!v.objectPoints.resize(n, 3)) return false;
  // Pixels become target units, the same frame as in projectTargetCorners. Both axes are divided
  // by W to keep the aspect: with W = 200 and H = 100, keypoint (150, 25) becomes (0.25, 0.125,
  // 0).
  for (uint32_t i = 0; i < n; ++i) {
    v.objectPoints.at(i, 0) = (v.modelPoints[2 * i] - W / 2) / W;
    v.objectPoints.at(i, 1) = -(v.modelPoints[2 * i + 1] - H / 2) / W;
    v.objectPoints.at(i, 2) = 0.0f;
  }
  float t[3];
  PaddedMatrix3 R;
  int32_t inliers = 0;
  const float threshold = kReprojectionThreshold, radius = kGuidedRadius;
  // Without room for the table the estimator takes its own, same result.
  uint32_t* positions = v.guidedPositions.resize(n) ? v.guidedPositions.data : nullptr;
  if (!estimatePoseRansacP3P(&v.objectPoints, &v.framePoints, camera, static_cast<int32_t>(n),
                             &threshold, kGuidedLevels, &radius, t, &R, &inliers, nullptr, true,
                             true, -1, positions) ||
      inliers < kMinPoseInliers)
    return false;

  Point2f p[4] = {};
  if (!projectTargetCorners(camera, &R, t, W, H, p) || !isPlausibleTargetQuadrilateral(p, W, H))
    return false;

  if (!buildPyramidLevels(&v.frameLevels, frame, width, height, kVerifierFrameLevels)) return false;
  const uint32_t count = target->trackingPointCount;
  // The set-up runs only when the cached one does not fit this target.
  const bool setUp = trackingSetUpFor(v.trackingModel, *target->pyramid,
                                      target->trackingPositions, count, target->gridLevelCounts) ||
                     setupTrackingPoints(target->pyramid, target->trackingPositions, count,
                                         kTrackingGroups, target->gridLevelCounts,
                                         &v.trackingModel, 0);
  // The resets must come before the seed is filled in below, since reset zeroes the homography.
  if (!setUp ||
      !allocateTrackingPatches(count, kMaxSelectedPoints, &v.patches) || !v.result.reset(count) ||
      !v.seed.reset(count))
    return false;

  const float w0 = static_cast<float>(target->modelImage->width);
  const float h0 = static_cast<float>(target->modelImage->height);
  // Corners of the model image in its own pixels, in the same order as p, so each pair names one
  // corner.
  const Point2f model[4] = {{0.0f, 0.0f}, {w0, 0.0f}, {w0, h0}, {0.0f, h0}};
  Homography seedH;
  // Without a seed homography the tracking pass would start from zeros.
  if (!estimateHomographyDlt(model, p, 4, &seedH, v.dltWork, 0)) return false;
  for (uint32_t r = 0; r < 3; ++r)
    for (uint32_t c = 0; c < 3; ++c) v.seed.homography.at(r, c) = seedH.h[3 * r + c];
  // The reset above left this 0. The seed goes in as the state of a frame already tracked,
  // carrying only the homography; its position and orientation stay zero.
  v.seed.tracking = 1;

  const int32_t kind = trackTargetFrame(v.frameLevels, kVerifierFrameLevels, camera, &v.params,
                                        &v.trackingModel, &v.seed, &v.result, &v.patches);
  if (kind != TRACK_TRACKED) return false;
  for (uint32_t r = 0; r < 3; ++r) {
    for (uint32_t c = 0; c < 3; ++c) homography[r][c] = v.result.homography.at(r, c);
    // The caller's matrix is 3 x 4; its fourth column is unused by the homography and set to zero.
    homography[r][3] = 0.0f;
  }
  std::copy(v.result.position, v.result.position + 3, position);
  if (!orientation->resize(v.result.orientation.size)) return false;
  for (uint32_t i = 0; i < v.result.orientation.size; ++i)
    (*orientation)[i] = v.result.orientation[i];
  return true;
}

// The first scale that verifies ends the search, and the outputs come from it. Too few matches, or
// a failed verification, only moves on to the next scale.
bool matchCandidateModels(const ImageTargetModel* target, const ImageKeypointSet* frameKeypoints,
                          const CameraIntrinsics* camera, const uint8_t* frame, int32_t width,
                          int32_t height, float homography[3][4], float position[3],
                          SmallFloatVector* orientation, PoseVerifier* verifier) {
  if (!target || !frameKeypoints || !verifier) return false;
  // The smallest scale is kept for the builder's checks but never tried.
  for (int32_t scale = 0; scale < 3; ++scale) {
    const ImageKeypointSet* set = &target->keypointSets[scale];
    const int32_t n = matchDescriptorSets(set, frameKeypoints, &verifier->matches, false);
    if (n < kMinScaleMatches) continue;
    buildCorrespondences(set, frameKeypoints, verifier);
    if (verifyImageTargetPose(target, frame, width, height, homography, position, orientation,
                              camera, verifier))
      return true;
  }
  return false;
}

// Needs neither the camera nor the frame's pixels: it asks only whether enough matches of one
// scale agree on a single homography.
bool tryCandidateModel(const ImageTargetModel* target, int32_t scale,
                       const ImageKeypointSet* frameKeypoints, PoseVerifier* verifier) {
  if (!target || !frameKeypoints || !verifier || scale < 0 || scale >= kImageTargetScales)
    return false;
  PoseVerifier& v = *verifier;
  const ImageKeypointSet* set = &target->keypointSets[scale];
  const int32_t n = matchDescriptorSets(set, frameKeypoints, &v.matches, false);
  if (n < kMinScaleMatches) return false;
  buildCorrespondences(set, frameKeypoints, &v);
  const uint32_t count = v.matches.count;
  // A buffer that could not grow leaves no correspondence.
  if (count != static_cast<uint32_t>(n) || v.framePoints.rows != count ||
      !v.ransacProjection.resize(2 * count))
    return false;
  v.ransacProjection.clear();
  const float thresholdSq = kHomographyInlierDistanceSq;
  Homography H{};
  float ratio = 0.0f;
  // The casts read the x, y floats as points, so both tables must be packed pairs without gaps.
  if (!estimateHomographyRansac(reinterpret_cast<const Point2f*>(v.modelPoints.data),
                                reinterpret_cast<const Point2f*>(v.framePoints.block()),
                                v.matchScores.data, &thresholdSq, n, &H,
                                reinterpret_cast<Point2f*>(v.ransacProjection.data), &ratio, 1))
    return false;
  // Turns the ratio back into a number of matches, rounded to the nearest: 20 matches at 0.35 give
  // 7. The half keeps a product just under a whole number from losing one.
  return static_cast<int32_t>(static_cast<float>(n) * ratio + 0.5f) >= kMinScaleMatches;
}

// Stops at the first scale that passes, leaving that scale's matches and tables in the verifier.
// Null arguments are refused by each call below.
bool tryCandidateModels(const ImageTargetModel* target, const ImageKeypointSet* frameKeypoints,
                        PoseVerifier* verifier) {
  for (int32_t scale = 0; scale < kImageTargetScales; ++scale)
    if (tryCandidateModel(target, scale, frameKeypoints, verifier)) return true;
  return false;
}

}  // namespace vizar
