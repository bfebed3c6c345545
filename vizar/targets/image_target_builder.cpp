/*
 * Turns a caller's pixels into a complete target model or an empty one. build validates its
 * arguments, copies the region into a packed grey image and passes it through detectKeypoints,
 * makeModelImage and buildTracking, in that order, because the last reads the model image the
 * second stored. Each step writes straight into the model, and one reset at the end of build
 * discards partial results when a step fails. buildFromImage only adds a grey conversion in front.
 * The descriptor, gridScratch and scaledImage members are shared by the four detection passes.
 */
#include "vizar/targets/image_target_builder.h"

#include <algorithm>
#include <cmath>

#include "vizar/core/allocator_hooks.h"
#include "vizar/core/color_convert.h"
#include "vizar/core/image_copy.h"
#include "vizar/core/resize.h"
#include "vizar/targets/image_records.h"
#include "vizar/targets/target_model.h"
#include "vizar/targets/tracking_points.h"

namespace vizar {

namespace {

// Indexes model.keypointSets, so it must not exceed the length of that array.
constexpr int32_t kKeypointScales = 4;
constexpr float kScaleStep = 0.7f;
constexpr int32_t kKeypointCell = 18;
constexpr int32_t kKeypointsPerCell = 16;
// Caps a model at 4 x 256 = 1024 keypoints.
constexpr int32_t kKeypointsPerScale = 256;
// Fewer keypoints at a scale than this cannot support a pose.
constexpr uint32_t kMinKeypointsPerScale = 12;
constexpr float kMinSpread = 0.3f;
constexpr float kModelImageSide = 400.0f;
constexpr int32_t kPyramidLevels = 4;
constexpr int32_t kGridLevels = 3;
constexpr uint32_t kMinPointsPerGridLevel = 4;
constexpr int32_t kTrackingMargin = 10;
constexpr float kTrackingCornerThreshold = 10.0f;

// A temporary Image released on every path out of build.
struct ScopedImage {
  // init runs before any create, so the destructor can release an image whose create failed or was
  // never reached, as in buildFromImage with a null image.
  ScopedImage() { image.init(); }
  ~ScopedImage() { image.release(); }
  ScopedImage(const ScopedImage&) = delete;
  ScopedImage& operator=(const ScopedImage&) = delete;
  Image image;
};

}  // namespace

ImageTargetBuilder::ImageTargetBuilder() { descriptor = hookNew<GradientHistogramDescriptor>(); }

ImageTargetBuilder::~ImageTargetBuilder() {
  hookDelete(descriptor);
  descriptor = nullptr;
}

// The minima start at the far edge and the maxima at 0, so an empty set gives a spread of -1 and
// fails without a special case. In a width of 100, x values 10 and 39.9 truncate to 29 / 100 and
// fail, while 10 and 40 give exactly 0.3 and pass.
bool ImageTargetBuilder::isWellSpread(int32_t width, int32_t height, const ImageKeypointSet& set) {
  if (width < 1 || height < 1) return false;
  int32_t minX = width, minY = height, maxX = 0, maxY = 0;
  for (const ImageKeypoint& k : set) {
    const int32_t x = static_cast<int32_t>(k.x);
    const int32_t y = static_cast<int32_t>(k.y);
    minX = std::min(minX, x);
    maxX = std::max(maxX, x);
    minY = std::min(minY, y);
    maxY = std::max(maxY, y);
  }
  const float spreadX = static_cast<float>(maxX - minX) / static_cast<float>(width);
  const float spreadY = static_cast<float>(maxY - minY) / static_cast<float>(height);
  return spreadX >= kMinSpread && spreadY >= kMinSpread;
}

bool ImageTargetBuilder::build(ImageTargetModel* model, const uint8_t* image, int32_t width,
                               int32_t height, int32_t roiX, int32_t roiY, int32_t roiWidth,
                               int32_t roiHeight, float physicalWidth) {
  // NaN and infinity would pass a plain "<= 0" test.
  if (!model || !(physicalWidth > 0.0f) || !std::isfinite(physicalWidth)) return false;
  // From here on each failure leaves an empty model, even if the caller passed one that was
  // already built. The early returns below need no reset of their own, because no field has been
  // written yet.
  model->reset();
  // The region is checked before anything is derived from it; the sums are
  // in 64 bits so a huge origin cannot wrap into the image.
  if (!image || width < 1 || height < 1 || roiWidth < 1 || roiHeight < 1 || roiX < 0 ||
      roiY > height || roiX > width || roiY < 0 || int64_t{roiX} + roiWidth > width ||
      int64_t{roiY} + roiHeight > height || !descriptor)
    return false;
  // Can overflow although the width is finite: a 100 x 200 region with width 2e38 gives 4e38,
  // which becomes infinity.
  const float physicalHeight =
      static_cast<float>(roiHeight) / static_cast<float>(roiWidth) * physicalWidth;
  if (!std::isfinite(physicalHeight)) return false;
  model->physicalWidth = physicalWidth;
  model->physicalHeight = physicalHeight;
  model->roiWidth = static_cast<uint32_t>(roiWidth);
  model->roiHeight = static_cast<uint32_t>(roiHeight);

  ScopedImage region;
  // The chain stops at the first failure, so nothing is copied into an image that was not
  // allocated and no keypoints are sought in an unfilled one.
  bool built = region.image.create(static_cast<uint32_t>(roiWidth),
                                   static_cast<uint32_t>(roiHeight), 1) &&
               copyRect(image, region.image.data, width, height, 1, roiX, roiY, roiWidth,
                        roiHeight) &&
               detectKeypoints(*model, region.image);
  // One weak scale is enough to refuse the region: counts of 256, 200, 40 and 11 fail.
  for (int32_t i = 0; built && i < kKeypointScales; ++i)
    built = model->keypointSets[i].count >= kMinKeypointsPerScale;
  // buildTracking dereferences model.modelImage without a check, so it may run only after
  // makeModelImage has succeeded.
  built = built && makeModelImage(*model, region.image) && buildTracking(*model);
  if (!built) model->reset();
  return built;
}

bool ImageTargetBuilder::buildFromImage(ImageTargetModel* model, const uint8_t* image,
                                        int32_t width, int32_t height, int32_t channels,
                                        int32_t roiX, int32_t roiY, int32_t roiWidth,
                                        int32_t roiHeight, float physicalWidth) {
  if (channels != 3)
    return build(model, image, width, height, roiX, roiY, roiWidth, roiHeight, physicalWidth);
  // Repeats build's first test because the failure branch below resets the model, and a bad
  // physical width must leave it untouched.
  if (!model || !(physicalWidth > 0.0f) || !std::isfinite(physicalWidth)) return false;
  ScopedImage gray;
  if (!image || width < 1 || height < 1 ||
      !gray.image.create(static_cast<uint32_t>(width), static_cast<uint32_t>(height), 1)) {
    model->reset();
    return false;
  }
  // The whole image is converted, not just the region, so that the region's coordinates stay valid
  // for build, which also does the bounds check.
  convertRgbToGray(image, gray.image.data, width, height);
  return build(model, gray.image.data, width, height, roiX, roiY, roiWidth, roiHeight,
               physicalWidth);
}

// Each scale is resized from the region itself rather than from the previous scale, so resampling
// losses do not add up. Sides are truncated: 640 x 480 gives 448 x 336, 313 x 235 and 219 x 164.
bool ImageTargetBuilder::detectKeypoints(ImageTargetModel& model, const Image& region) {
  const int32_t w = static_cast<int32_t>(region.width);
  const int32_t h = static_cast<int32_t>(region.height);
  float s = 1.0f;
  for (int32_t i = 0; i < kKeypointScales; ++i) {
    const int32_t sw = static_cast<int32_t>(s * static_cast<float>(w));
    const int32_t sh = static_cast<int32_t>(s * static_cast<float>(h));
    const uint8_t* pixels = region.data;
    if (sw != w || sh != h) {
      // Tiny regions end here: a side of 2 becomes 0.98 at the third scale and truncates to 0.
      if (sw < 1 || sh < 1) return false;
      if (!scaledImage.resize(static_cast<uint32_t>(sw) * static_cast<uint32_t>(sh)) ||
          !resizeGray(region.data, w, h, scaledImage.data, sw, sh))
        return false;
      pixels = scaledImage.data;
    }
    ImageKeypointSet& set = model.keypointSets[i];
    // Only a negative result is an error at this point; a scale with few or no keypoints is left
    // to the count test in build.
    if (detectGridKeypoints(pixels, sw, sh, kKeypointCell, kKeypointCell, kKeypointsPerCell,
                            descriptor, &gridScratch, &set, kKeypointsPerScale) < 0)
      return false;
    // Brings the keypoints of all scales into region pixels: x = 70 found at scale 0.7 becomes
    // 100. The unit test compares these products exactly, so dividing by s instead could differ in
    // the last bit.
    const float back = 1.0f / s;
    for (ImageKeypoint& k : set) {
      k.x *= back;
      k.y *= back;
    }
    s *= kScaleStep;
  }
  // Tested on the full scale alone, whose coordinates are region pixels and so match w and h.
  if (!isWellSpread(w, h, model.keypointSets[0])) return false;
  int32_t total = 0;
  for (const ImageKeypointSet& set : model.keypointSets) total += static_cast<int32_t>(set.count);
  model.keypointTotal = total;
  return true;
}

// Rounds both sides to the nearest pixel: 401 x 300 is scaled by 400 / 401 to 400 x 299. Smaller
// regions are enlarged. A very thin one fails, since 1000 x 1 gives a height of 0.4 + 0.5,
// truncated to 0.
bool ImageTargetBuilder::makeModelImage(ImageTargetModel& model, const Image& region) {
  const int32_t w = static_cast<int32_t>(region.width);
  const int32_t h = static_cast<int32_t>(region.height);
  const float scale = kModelImageSide / static_cast<float>(std::max(w, h));
  const int32_t mw = static_cast<int32_t>(scale * static_cast<float>(w) + 0.5f);
  const int32_t mh = static_cast<int32_t>(scale * static_cast<float>(h) + 0.5f);
  if (mw < 1 || mh < 1) return false;
  // Stored in the model before create is tried, so the reset in build also covers a record whose
  // pixels could not be allocated.
  model.modelImage = newImageRecord();
  if (!model.modelImage ||
      !model.modelImage->create(static_cast<uint32_t>(mw), static_cast<uint32_t>(mh), 1))
    return false;
  // A region already at the target size is copied, which keeps its pixels exactly as they were.
  if (mw == w && mh == h) {
    copyPlaneStrided(region.data, model.modelImage->data, mw, mh, 1, mw, mw);
    return true;
  }
  return resizeGray(region.data, w, h, model.modelImage->data, mw, mh);
}

bool ImageTargetBuilder::buildTracking(ImageTargetModel& model) {
  Image& image = *model.modelImage;
  const int32_t mw = static_cast<int32_t>(image.width);
  const int32_t mh = static_cast<int32_t>(image.height);
  model.pyramid = hookNew<ModelPyramid>();
  if (!model.pyramid || !model.pyramid->build(image.data, mw, mh, kPyramidLevels)) return false;

  // The tracking-point selection works on a TargetModel: a temporary one
  // borrows the model image's pixels and gives them back before it is
  // destroyed, on every path.
  struct BorrowingModel {
    TargetModel target;
    // A destructor's body runs before its members are destroyed, so the pointer is cleared by the
    // time target's own destructor runs and the pixels stay with the model.
    ~BorrowingModel() { target.modelImage = nullptr; }
  } temporary;
  temporary.target.header = hookNew<ModelHeader>();
  if (!temporary.target.header) return false;
  ModelHeader& header = *temporary.target.header;
  ModelHeader::init(header);
  // The det sizes are those of the region; the model sizes are those of the scaled image, in whose
  // pixels the tracking points are expressed.
  header.detModelWidth_ = model.roiWidth;
  header.detModelHeight_ = model.roiHeight;
  header.modelWidth_ = static_cast<uint32_t>(mw);
  header.modelHeight_ = static_cast<uint32_t>(mh);
  header.gridLevelCount_ = kGridLevels;
  temporary.target.modelImage = image.data;
  if (!buildTrackingData(temporary.target, 5, kTrackingMargin, nullptr, 1, 0,
                         kTrackingCornerThreshold))
    return false;

  uint32_t total = 0;
  for (int32_t level = 0; level < kGridLevels; ++level) {
    const uint32_t count = temporary.target.gridLevelCounts[level];
    // Checked per level, not on the sum: 3, 40 and 90 points fail.
    if (count < kMinPointsPerGridLevel) return false;
    total += count;
  }
  // Four zeroed entries for three levels, so the last one stays 0.
  model.gridLevelCounts = allocZeroedArray<uint32_t>(4);
  // Two integers a point, x then y: 120 points take 240. The arrays are copied because the
  // temporary target goes away on return.
  model.trackingPositions = allocZeroedArray<int32_t>(2 * static_cast<uint64_t>(total));
  if (!model.gridLevelCounts || !model.trackingPositions) return false;
  std::copy(temporary.target.gridLevelCounts, temporary.target.gridLevelCounts + kGridLevels,
            model.gridLevelCounts);
  std::copy(temporary.target.trackingPositions, temporary.target.trackingPositions + 2 * total,
            model.trackingPositions);
  model.trackingPointCount = total;
  return true;
}

}  // namespace vizar
