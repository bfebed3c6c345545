/*
 * Trains a recognisable target from a procedural picture and renders views of it whose geometry is
 * known exactly. Blob keypoints become the classes, the fern trainer creates the model and its
 * header from them, and buildTrainedTarget then adds sizes, picture, pyramid and tracking
 * positions. Rendering rebuilds the picture from the options instead of taking a trained target,
 * so a frame matches a model when both were given the same size and seed. The remaining functions
 * wrap fixed settings of this, or of buildTargetModel, and return file bytes.
 */
#include "vizar/targets/testing/trained_target.h"

#include <cmath>
#include <cstring>

#include "testing/output_capture.h"
#include "testing/recognition_scene.h"
#include "testing/synthetic_image.h"
#include "vizar/core/allocator_hooks.h"
#include "vizar/features/corner_detector.h"
#include "vizar/targets/blob_keypoint_detector.h"
#include "vizar/targets/fern_trainer.h"
#include "vizar/targets/frame_pyramid.h"
#include "vizar/targets/target_model_builder.h"
#include "vizar/targets/testing/test_target_model.h"

namespace testing_support {

using vizar::allocZeroedArray;

std::vector<vizar::ModelKeypoint> blobKeypointClasses(const uint8_t* picture, int32_t w, int32_t h,
                                                      int32_t levels, int32_t K) {
  vizar::FramePyramid pyramid;
  std::vector<vizar::ModelKeypoint> keypoints;
  if (!pyramid.build(picture, w, h, levels, 7)) return keypoints;
  vizar::BlobKeypointDetector blobs;
  std::vector<vizar::BlobKeypoint> found(static_cast<size_t>(K));
  // K is the room in found; fewer keypoints may come back, and the first n are used. A failed
  // pyramid gives an empty list, which buildTrainedTarget treats as failure.
  const int32_t n = blobs.detect(&pyramid, found.data(), K);
  for (int32_t k = 0; k < n; ++k)
    keypoints.push_back({found[k].x, found[k].y, found[k].score, found[k].level, k});
  return keypoints;
}

bool buildTrainedTarget(const TrainedTargetOptions& o, TrainedTarget* target) {
  const int32_t w = o.width, h = o.height;
  target->picture = makeTexturedPicture(w, h, o.seed);
  const std::vector<vizar::ModelKeypoint> keypoints =
      blobKeypointClasses(target->picture.data(), w, h, 2, o.keypoints);
  const int32_t K = static_cast<int32_t>(keypoints.size());
  vizar::TargetModel& m = target->model;
  vizar::FernTrainer trainer;
  // K is the number of keypoints found, which may be below o.keypoints. The 2 levels are the same
  // as for the keypoint search, so the stored level numbers refer to levels that training has too.
  if (K < 1 || !trainer.train(target->picture.data(), w, h, 2, o.ferns, o.tests, o.radius, o.views,
                              keypoints.data(), K, &m, nullptr))
    return false;

  // The header exists from here on because training made it; the fields below must be set after
  // train.
  vizar::ModelHeader& hd = *m.header;
  hd.modelWidth_ = static_cast<uint32_t>(w);
  hd.modelHeight_ = static_cast<uint32_t>(h);
  hd.detModelWidth_ = static_cast<uint32_t>(w);
  hd.detModelHeight_ = static_cast<uint32_t>(h);
  hd.physicalWidth_ = 1.0f;
  // Tracking positions: the best corner of each cell of 5 x 5, 7 x 7 and
  // 10 x 10 grids inside a 12-pixel margin, one group per grid.
  constexpr int32_t kMargin = 12;
  const int32_t sides[3] = {5, 7, 10};
  std::vector<int32_t> positions;
  uint32_t groups[3] = {0, 0, 0};
  for (int g = 0; g < 3; ++g) {
    const int32_t n = sides[g];
    // Whole pixels per cell: a width of 320 leaves 296, so the cells are 59, 42 and 29 wide, and
    // the few pixels left over at the far side are not searched.
    const int32_t cw = (w - 2 * kMargin) / n, ch = (h - 2 * kMargin) / n;
    std::vector<vizar::CornerPoint> corners(static_cast<size_t>(n) * n);
    const float threshold = 1.0f;
    const int32_t found =
        vizar::detectCornersGrid(target->picture.data(), w, h, &threshold, cw, ch, n, n, 1,
                                 corners.data(), n * n, nullptr, kMargin, nullptr, nullptr);
    for (int32_t i = 0; i < found; ++i) {
      positions.push_back(static_cast<int32_t>(corners[i].x));
      positions.push_back(static_cast<int32_t>(corners[i].y));
    }
    // A cell without a corner adds nothing, so a group can be smaller than n * n and its real size
    // has to be recorded.
    groups[g] = static_cast<uint32_t>(found);
  }
  const uint32_t count = static_cast<uint32_t>(positions.size() / 2);
  hd.trackingPositionCount_ = static_cast<int32_t>(count);
  hd.gridLevelCount_ = 3;
  m.modelImage = allocZeroedArray<uint8_t>(static_cast<uint64_t>(w) * h);
  m.pyramid = vizar::hookNew<vizar::ModelPyramid>();
  m.trackingPositions = allocZeroedArray<int32_t>(2 * static_cast<uint64_t>(count));
  m.gridLevelCounts = allocZeroedArray<uint32_t>(3);
  // The allocations are checked together; on failure those that succeeded stay in target->model.
  if (count == 0 || !m.modelImage || !m.pyramid || !m.trackingPositions || !m.gridLevelCounts)
    return false;
  std::memcpy(m.modelImage, target->picture.data(), static_cast<size_t>(w) * h);
  if (!m.pyramid->build(m.modelImage, w, h, 4)) return false;
  std::memcpy(m.trackingPositions, positions.data(), positions.size() * sizeof(int32_t));
  std::memcpy(m.gridLevelCounts, groups, sizeof groups);
  return true;
}

// Builds the camera axes from the viewing direction and multiplies them into a homography. C must
// not have both x and z zero: the view would then be parallel to the down direction, and nx would
// be 0.
TargetView lookAtTarget(const double C[3], double f, double cx, double cy, int32_t modelWidth,
                        int32_t modelHeight) {
  TargetView p;
  std::memcpy(p.C, C, sizeof p.C);
  const double n = std::sqrt(C[0] * C[0] + C[1] * C[1] + C[2] * C[2]);
  const double z[3] = {-C[0] / n, -C[1] / n, -C[2] / n};
  // x = down x z keeps image rows running down the target.
  double x[3] = {-z[2], 0.0, z[0]};
  const double nx = std::sqrt(x[0] * x[0] + x[2] * x[2]);
  x[0] /= nx;
  x[2] /= nx;
  // z cross x completes a right-handed set. From C = (0, 0, 1), z is (0, 0, -1), x is (1, 0, 0)
  // and y is (0, -1, 0), pointing down the target.
  const double y[3] = {z[1] * x[2] - z[2] * x[1], z[2] * x[0] - z[0] * x[2],
                       z[0] * x[1] - z[1] * x[0]};
  for (int j = 0; j < 3; ++j) {
    p.R[0][j] = x[j];
    p.R[1][j] = y[j];
    p.R[2][j] = z[j];
  }
  // Model pixel (u, v) is the target point (u / W - 1/2, (H / 2 - v) / W, 0).
  const double a1[3] = {1.0 / modelWidth, 0, 0}, a2[3] = {0, -1.0 / modelWidth, 0};
  // The columns are the steps for one pixel in u and in v, and the vector from the camera to pixel
  // (0, 0). C is subtracted in the last one alone, since the steps are differences.
  const double a0[3] = {-0.5 - C[0], 0.5 * modelHeight / modelWidth - C[1], -C[2]};
  const double* cols[3] = {a1, a2, a0};
  for (int c = 0; c < 3; ++c) {
    double cam[3];
    for (int r = 0; r < 3; ++r)
      cam[r] = p.R[r][0] * cols[c][0] + p.R[r][1] * cols[c][1] + p.R[r][2] * cols[c][2];
    // Applies focal length and principal point to each rotated column. With C = (0, 0, 1), f =
    // 200, cx = 80 and a 320-pixel model, H[0] is 0.625 and H[2] is -100 + 80 = -20, so the centre
    // u = 160 lands on 100 - 20 = 80.
    p.H[c] = f * cam[0] + cx * cam[2];
    p.H[3 + c] = f * cam[1] + cy * cam[2];
    p.H[6 + c] = cam[2];
  }
  return p;
}

std::vector<uint8_t> renderTargetFrame(const TrainedTargetOptions& o, const double C[3], double f,
                                       int32_t frameWidth, int32_t frameHeight) {
  const TargetView view =
      lookAtTarget(C, f, frameWidth / 2.0, frameHeight / 2.0, o.width, o.height);
  Warp warp;
  // Copies raw bytes, which holds only while Warp::h has the same element type as TargetView::H.
  std::memcpy(warp.h, view.H, sizeof warp.h);
  return makeFrame(makeTexturedPicture(o.width, o.height, o.seed), o.width, o.height, warp,
                   frameWidth, frameHeight);
}

// The picture seed stays at its default, and bindFuzzFrame renders from these same options, so the
// frame shows the picture that a model trained with them knows.
TrainedTargetOptions bindFuzzSeedOptions() {
  TrainedTargetOptions o;
  o.width = 96;
  o.height = 72;
  o.keypoints = 30;
  o.ferns = 12;
  o.tests = 8;
  o.radius = 6;
  o.views = 300;
  return o;
}

std::vector<uint8_t> trainedTargetBytes(const TrainedTargetOptions& options) {
  TrainedTarget target;
  if (!buildTrainedTarget(options, &target)) return {};
  return modelBytes(target.model);
}

std::vector<uint8_t> builtModelBytes() {
  const Pixels picture = makeTexturedPicture(160, 120, 11);
  // Must be alive during the build, whose printed lines it takes.
  OutputCapture quiet;
  vizar::TargetModel* model = vizar::buildTargetModel(picture.data(), 160, 120, 160, 120, 8, 8, 20,
                                                      6, 1, 20, 100, 160, 3, 0, 0, nullptr, nullptr);
  if (!model) return {};
  model->header->physicalWidth_ = 1.0f;
  // Saved after the width is set and before the model is deleted; the returned bytes do not depend
  // on the model.
  std::vector<uint8_t> bytes = modelBytes(*model);
  vizar::hookDelete(model);
  return bytes;
}

std::vector<uint8_t> exampleModelPicture() {
  return makeTexturedPicture(kExamplePictureW, kExamplePictureH, 7);
}

std::vector<uint8_t> exampleModelBytes(float physicalWidth) {
  // The picture seeds crtRand, so the build's random views are the same in
  // every process, whatever ran before.
  const Pixels picture = exampleModelPicture();
  vizar::TargetModel* model =
      vizar::buildTargetModel(picture.data(), kExamplePictureW, kExamplePictureH, 320, 240, 10, 30,
                              100, 10, 2, 100, 500, 320, 3, 0, 0, nullptr, nullptr);
  if (!model) return {};
  model->header->physicalWidth_ = physicalWidth;
  std::vector<uint8_t> bytes = modelBytes(*model);
  vizar::hookDelete(model);
  return bytes;
}

std::vector<uint8_t> bindFuzzFrame() {
  // About 1.446 units from the centre, where one unit spans 200 / 1.446, or some 138 pixels: the
  // target nearly fills the 160-pixel frame, seen at a slight angle.
  const double C[3] = {0.3, -0.2, 1.4};
  return renderTargetFrame(bindFuzzSeedOptions(), C, kBindFuzzFocal, kBindFuzzFrameW,
                           kBindFuzzFrameH);
}

}  // namespace testing_support
