/*
 * Builds a tracker test scene in memory: a textured picture with jittered tracking positions
 * becomes a TargetModel, which can be copied into an ImageTargetModel, and TrackingRig renders
 * camera views of it. The rig makes picture and background once, on construction; show or
 * showBlank then replaces the frame and its four-level pyramid, so levels() is null until one of
 * them has run. Renderer and true homography use the same camera and target size, so a tracker's
 * result can be compared with the pose behind the frame.
 */
#include "vizar/targets/testing/tracking_target.h"

#include <cmath>
#include <cstring>

#include "platform/crt_random.h"
#include "testing/synthetic_image.h"
#include "vizar/core/allocator_hooks.h"
#include "vizar/targets/image_records.h"
#include "vizar/targets/pyramid_levels.h"

namespace testing_support {

bool buildTrackingTarget(const TrackingTargetOptions& o, vizar::TargetModel* model,
                         std::vector<uint8_t>* pixels) {
  using namespace vizar;
  model->header = hookNew<ModelHeader>();
  if (!model->header) return false;
  ModelHeader::init(*model->header);
  ModelHeader& h = *model->header;
  h.modelWidth_ = static_cast<uint32_t>(o.width);
  h.modelHeight_ = static_cast<uint32_t>(o.height);
  h.detModelWidth_ = h.modelWidth_;
  h.detModelHeight_ = h.modelHeight_;
  h.physicalWidth_ = o.physicalWidth;
  uint32_t total = 0;
  for (uint32_t s : o.groupSizes) total += s;
  h.trackingPositionCount_ = static_cast<int32_t>(total);
  h.gridLevelCount_ = static_cast<int32_t>(o.groupSizes.size());

  const Pixels picture = makeTexturedPicture(o.width, o.height, o.seed);
  if (pixels) *pixels = picture;
  const uint64_t bytes = static_cast<uint64_t>(o.width) * static_cast<uint64_t>(o.height);
  // At least one byte is requested, so that null can be read as failure even for an empty picture.
  // The extra elements in the two arrays further down serve the same end when there are no
  // positions or groups.
  model->modelImage = allocZeroedArray<uint8_t>(bytes ? bytes : 1);
  if (!model->modelImage) return false;
  if (bytes) std::memcpy(model->modelImage, picture.data(), bytes);
  model->pyramid = hookNew<ModelPyramid>();
  if (!model->pyramid) return false;
  if (o.width > 0 && o.height > 0 &&
      !model->pyramid->build(model->modelImage, o.width, o.height, 4))
    return false;

  model->trackingPositions = allocZeroedArray<int32_t>(2 * static_cast<uint64_t>(total) + 2);
  model->gridLevelCounts = allocZeroedArray<uint32_t>(o.groupSizes.size() + 1);
  if (!model->trackingPositions || !model->gridLevelCounts) return false;
  // Seeded again after the picture is made, so the jitter starts from o.seed however many numbers
  // the picture took.
  platform::crtSrand(o.seed);
  // Runs on across the groups: positions lie group after group, and gridLevelCounts tells where
  // one ends and the next begins.
  uint32_t k = 0;
  for (size_t g = 0; g < o.groupSizes.size(); ++g) {
    model->gridLevelCounts[g] = o.groupSizes[g];
    // A square grid over the usable area, each position jittered by up to a
    // third of a cell.
    const uint32_t n = o.groupSizes[g];
    // The smallest square that holds n cells: 25 gives 5, and 10 gives 4 with the last cells
    // unused.
    const uint32_t side = static_cast<uint32_t>(std::ceil(std::sqrt(static_cast<double>(n))));
    const double cw = double(o.width - 2 * o.margin) / side,
                 ch = double(o.height - 2 * o.margin) / side;
    for (uint32_t i = 0; i < n; ++i) {
      // With width 320, margin 12 and 25 positions a cell is 296 / 5 = 59.2 wide; the first centre
      // is 41.6 and the jitter at most 19.7, so x falls between 21 and 61. A sixth of a cell stays
      // free at each side, which keeps neighbours apart.
      const double jx = (double(platform::crtRand() % 1000) / 1000.0 - 0.5) * cw / 1.5;
      const double jy = (double(platform::crtRand() % 1000) / 1000.0 - 0.5) * ch / 1.5;
      model->trackingPositions[2 * k] =
          static_cast<int32_t>(o.margin + ((i % side) + 0.5) * cw + jx);
      model->trackingPositions[2 * k + 1] =
          static_cast<int32_t>(o.margin + ((i / side) + 0.5) * ch + jy);
      ++k;
    }
  }
  return true;
}

bool buildTrackingImageTarget(const vizar::TargetModel& model, vizar::ImageTargetModel* out) {
  using namespace vizar;
  const ModelHeader& h = *model.header;
  out->physicalWidth = h.physicalWidth_;
  // A 320 x 240 picture of physical width 1 gives 0.75. The divisor 1 stands in for a zero width.
  out->physicalHeight = h.physicalWidth_ * static_cast<float>(h.modelHeight_) /
                        static_cast<float>(h.modelWidth_ ? h.modelWidth_ : 1);
  out->roiWidth = h.detModelWidth_;
  out->roiHeight = h.detModelHeight_;
  out->modelImage = newImageRecord();
  if (!out->modelImage || !out->modelImage->create(h.modelWidth_, h.modelHeight_, 1)) return false;
  std::memcpy(out->modelImage->data, model.modelImage, out->modelImage->byteCount());
  out->pyramid = hookNew<ModelPyramid>();
  if (!out->pyramid) return false;
  if (h.modelWidth_ && h.modelHeight_ && !out->pyramid->buildFromImage(out->modelImage, 4))
    return false;
  // Four slots but at most three are copied; the fourth, and those of absent groups, stay 0.
  out->gridLevelCounts = allocZeroedArray<uint32_t>(4);
  const uint32_t n = static_cast<uint32_t>(h.trackingPositionCount_);
  out->trackingPositions = allocZeroedArray<int32_t>(2 * uint64_t{n} + 2);
  if (!out->gridLevelCounts || !out->trackingPositions) return false;
  for (int32_t g = 0; g < h.gridLevelCount_ && g < 3; ++g)
    out->gridLevelCounts[g] = model.gridLevelCounts[g];
  // Eight bytes are the two int32 coordinates of one position. The count is stored after the copy,
  // so it is not set on a failed build.
  std::memcpy(out->trackingPositions, model.trackingPositions, 8 * uint64_t{n});
  out->trackingPointCount = n;
  return true;
}

TrackingRig::TrackingRig(const TrackingTargetOptions& o, const TrackingCamera& cam)
    : options(o), camera(cam) {
  ok_ = buildTrackingTarget(options, &model, &picture);
  // Another seed than the picture's, so that the target does not lie on a copy of its own texture.
  background = makeTexturedPicture(camera.width, camera.height, options.seed + 101);
}

// The 4 must match the level count used in show and showBlank.
TrackingRig::~TrackingRig() { vizar::freePyramidLevels(&levels_, 4); }

bool TrackingRig::show(const TruePose& pose, double gain, uint32_t noiseSeed) {
  frame = renderTrackingFrame(camera, pose, picture, options.width, options.height, background,
                              gain, noiseSeed);
  return vizar::buildPyramidLevels(&levels_, frame.data(), camera.width, camera.height, 4);
}

bool TrackingRig::showBlank(uint8_t value) {
  frame.assign(static_cast<size_t>(camera.width) * camera.height, value);
  return vizar::buildPyramidLevels(&levels_, frame.data(), camera.width, camera.height, 4);
}

double TrackingRig::trueHomography9(const TruePose& pose, double out[9]) const {
  testing_support::trueHomography(camera, pose, options.width, options.height, out);
  return out[8];
}

vizar::PaddedMatrix3 TrackingRig::homography(const TruePose& pose) const {
  double h[9];
  trueHomography9(pose, h);
  vizar::PaddedMatrix3 out{};
  // Copied element by element because the rows of the result are padded while h is packed. The
  // homography is computed in double and narrowed here, with no rescaling by h[8].
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) out.at(r, c) = static_cast<float>(h[3 * r + c]);
  return out;
}

}  // namespace testing_support
