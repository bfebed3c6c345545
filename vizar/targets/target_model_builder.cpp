/*
 * Turns one picture into a finished model by training twice: once with every candidate keypoint as
 * a class, to measure how well each is recognised, and once with only the best K. Arguments are
 * checked before anything is allocated, and the stages after that rely on those ranges. Scratch
 * memory sits in one struct that frees itself on return, while the model is a raw pointer deleted
 * on failure or handed to the caller. Header fields, model image, tracking points and pyramid are
 * filled in only after the second training, because it replaces the header and arrays.
 */
#include "vizar/targets/target_model_builder.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "platform/crt_output.h"
#include "vizar/core/allocator_hooks.h"
#include "vizar/core/gaussian_blur.h"
#include "vizar/core/image_copy.h"
#include "vizar/core/resize.h"
#include "vizar/targets/fern_classifier.h"
#include "vizar/targets/fern_trainer.h"
#include "vizar/targets/model_pyramid.h"
#include "vizar/targets/stable_keypoints.h"
#include "vizar/targets/tracking_points.h"

namespace vizar {

namespace {

constexpr int32_t kMaxModelKeypoints = 1024;  // the model file's limit
constexpr int32_t kMaxModelLevels = 3;
constexpr int32_t kMaxModelImageSide = 640;  // the model file's limit
constexpr int32_t kEvaluationViews = 1000;
// Both limits go to the candidate ranking: the first for the recognition rates, the second for the
// repeatability.
constexpr float kMinRecognitionRate = 0.8f;
constexpr float kMinRepeatability = 0.5f;
constexpr int32_t kModelPyramidLevels = 4;

bool inRange(int32_t v, int32_t lo, int32_t hi) { return v >= lo && v <= hi; }

// Candidates as the trainer reads them: the two records share their layout
// field for field (x u, y v, score scr, level scl, fernClass idx).
static_assert(sizeof(BlobKeypoint) == sizeof(ModelKeypoint));
void toModelKeypoints(const BlobKeypoint* in, int32_t n, ModelKeypoint* out) {
  for (int32_t i = 0; i < n; ++i)
    out[i] = {in[i].x, in[i].y, in[i].score, in[i].level, in[i].fernClass};
}

// Everything a build allocates besides the model, freed on every way out.
struct BuildBuffers {
  // Also runs when a build stops early, with some pointers still null and images never created.
  ~BuildBuffers() {
    detection.release();
    modelMask.release();
    freeCountedBlock(blurred);
    freeCountedBlock(candidates);
    freeCountedBlock(trainingPoints);
    freeCountedBlock(repeatability);
    freeCountedBlock(rates);
  }
  Image detection;
  Image modelMask;
  uint8_t* blurred = nullptr;
  BlobKeypoint* candidates = nullptr;
  ModelKeypoint* trainingPoints = nullptr;
  float* repeatability = nullptr;
  float* rates = nullptr;
};

// The model image's size: modelSize on the longer side of the source, the
// other side in proportion.
void modelImageSize(int32_t srcWidth, int32_t srcHeight, int32_t modelSize, int32_t* mw,
                    int32_t* mh) {
  // A 640 x 480 source with modelSize 320 gives 320 x 240, as 480 / 640 x 320 = 240. A square
  // source takes the second branch and gets modelSize on both sides. A very thin one can round to
  // 0: 1000 x 1 gives 0.32, hence height 0.
  const float w = static_cast<float>(srcWidth), h = static_cast<float>(srcHeight);
  const float side = static_cast<float>(modelSize);
  if (srcWidth > srcHeight) {
    *mw = modelSize;
    *mh = static_cast<int32_t>(std::roundf(h / w * side));
  } else {
    *mh = modelSize;
    *mw = static_cast<int32_t>(std::roundf(w / h * side));
  }
}

bool argumentsUsable(const uint8_t* image, int32_t srcWidth, int32_t srcHeight, int32_t detWidth,
                     int32_t detHeight, int32_t S, int32_t F, int32_t K, int32_t r, int32_t levels,
                     int32_t keypointViews, int32_t trainingViews, int32_t modelSize,
                     const Image* mask) {
  if (!image || srcWidth < 1 || srcHeight < 1 || detWidth < 1 || detHeight < 1) return false;
  // K must fit both the file format and the classifier, so the smaller limit applies.
  if (!inRange(K, 1, std::min(kMaxModelKeypoints, kMaxFernClasses)) || !inRange(F, 1, kMaxFerns) ||
      !inRange(S, 1, kMaxFernTests) || !inRange(r, 1, kMaxFernPatchRadius) ||
      !inRange(levels, 1, kMaxModelLevels) || !inRange(keypointViews, 1, kMaxTrainingViews) ||
      !inRange(trainingViews, 1, kMaxTrainingViews) || !inRange(modelSize, 1, kMaxModelImageSide))
    return false;
  if (mask && (!mask->data || mask->channels != 1 ||
               mask->width != static_cast<uint32_t>(detWidth) ||
               mask->height != static_cast<uint32_t>(detHeight)))
    return false;
  // A trial run of the size calculation, so that the later allocation of the model image can count
  // on both sides being at least 1.
  int32_t mw = 0, mh = 0;
  modelImageSize(srcWidth, srcHeight, modelSize, &mw, &mh);
  return mw >= 1 && mh >= 1;
}

// The stages after the model exists; false ends the build (the caller
// destroys the model).
bool buildInto(TargetModel* model, BuildBuffers& b, const uint8_t* image, int32_t srcWidth,
               int32_t srcHeight, int32_t detWidth, int32_t detHeight, int32_t S, int32_t F,
               int32_t K, int32_t r, int32_t L, int32_t keypointViews, int32_t trainingViews,
               int32_t modelSize, uint32_t modelParameter, const int32_t* preset,
               const Image* mask) {
  // Widened before multiplying, since the product of two large sides would overflow 32 bits.
  const uint64_t detPixels = static_cast<uint64_t>(detWidth) * static_cast<uint64_t>(detHeight);
  // Never below K, because K has already been checked against the same two limits. The second
  // training can therefore read K records from these arrays.
  const int32_t maxCount = modelCandidateCount(K);
  b.blurred = allocZeroedArray<uint8_t>(detPixels);
  b.candidates = allocZeroedArray<BlobKeypoint>(static_cast<uint64_t>(maxCount));
  b.trainingPoints = allocZeroedArray<ModelKeypoint>(static_cast<uint64_t>(maxCount));
  b.repeatability = allocZeroedArray<float>(static_cast<uint64_t>(maxCount));
  b.rates = allocZeroedArray<float>(static_cast<uint64_t>(maxCount));
  // One test covers all five allocations, and the blur runs only if every one succeeded.
  if (!b.blurred || !b.candidates || !b.trainingPoints || !b.repeatability || !b.rates ||
      !gaussianBlur(b.detection.data, b.blurred, detWidth, detHeight, 7))
    return false;
  // Zeroed memory would read as class 0, so every record is explicitly marked as having no class.
  for (int32_t i = 0; i < maxCount; ++i) b.candidates[i] = {0.0f, 0.0f, 0.0f, 0.0f, -1};

  int32_t threshold = 0;
  const int32_t n = detectStableKeypoints(b.blurred, detWidth, detHeight, maxCount, keypointViews,
                                          L, b.candidates, &threshold, mask);
  // A negative count is a failure of the detector and ends the build without a message, unlike a
  // count of 0 to 3.
  if (n < 0) return false;
  if (n < 4) {
    platform::crtPuts("### ERORR!!! ###");
    platform::crtPrintf("There are not enough keypoints in model image : %d.\n", n);
    return false;
  }
  // The detector's score is kept here as the repeatability, because the score field is overwritten
  // with the recognition rate below.
  for (int32_t i = 0; i < n; ++i) b.repeatability[i] = b.candidates[i].score;

  // First training: every candidate is a class, to learn which ones the
  // ferns tell apart.
  FernTrainer trainer;
  trainer.init();
  toModelKeypoints(b.candidates, n, b.trainingPoints);
  if (!trainer.train(b.blurred, detWidth, detHeight, L, F, S, r, trainingViews, b.trainingPoints,
                     n, model, preset))
    return false;
  // Starts as true, so an evaluation that returns without setting the flag counts as failed.
  bool evaluationFailed = true;
  FernTrainer::evaluateKeypoints(b.blurred, detWidth, detHeight, L, model, b.trainingPoints, n,
                                 kEvaluationViews, b.rates, &evaluationFailed);
  if (evaluationFailed) return false;
  for (int32_t i = 0; i < n; ++i) b.candidates[i].score = b.rates[i];
  // Must come before the sort: rates and repeatability are matched to candidates by index, and the
  // sort moves only the candidates.
  if (!rankKeypointCandidates(b.candidates, n, K, b.rates, b.repeatability, L,
                              kMinRecognitionRate, kMinRepeatability))
    return false;
  std::qsort(b.candidates, static_cast<size_t>(n), sizeof(BlobKeypoint),
             compareBlobKeypointsByScore);

  // The K best become the classes; with fewer candidates the rest of the
  // first K records keep class -1, which training skips.
  const int32_t kept = std::min(K, n);
  int32_t perLevel[kMaxModelLevels] = {};
  for (int32_t i = 0; i < kept; ++i) {
    b.candidates[i].fernClass = i;
    const float level = b.candidates[i].level;
    // The range test guards the array index, and L is at most 3, the length of perLevel. The cast
    // drops any fraction, so 1.5 counts under level 1.
    if (level >= 0.0f && level < static_cast<float>(L)) ++perLevel[static_cast<int32_t>(level)];
  }
  platform::crtPrintf("points:");
  for (int32_t l = 0; l < L; ++l) platform::crtPrintf(" %d", perLevel[l]);
  platform::crtPutchar('\n');

  // Second training on the K best; it rebuilds the header and every array.
  toModelKeypoints(b.candidates, K, b.trainingPoints);
  // Passes K rather than kept, so the model has K keypoint records even when fewer candidates were
  // found.
  if (!trainer.train(b.blurred, detWidth, detHeight, L, F, S, r, trainingViews, b.trainingPoints,
                     K, model, preset))
    return false;
  trainer.release();

  // Taken only now, since a reference from before the second training would point at a replaced
  // header.
  ModelHeader& h = *model->header;
  h.detModelWidth_ = static_cast<uint32_t>(detWidth);
  h.detModelHeight_ = static_cast<uint32_t>(detHeight);
  // Has to be set before the version test below, which reads it: 0x209 & 0xFF is 9, so the branch
  // is taken. The flag bits are 0, meaning neither compressed nor scored.
  h.version_ = kCurrentModelVersion;
  h.id_ = 0;
  h.modelParameter_ = modelParameter;
  h.keypointThreshold_ = static_cast<uint32_t>(threshold);

  if (model->isVersionSupported()) {
    // Warns only when both sides are shorter than modelSize, and the build goes on.
    if (srcWidth < modelSize && srcHeight < modelSize)
      platform::crtPrintf(
          "### WARNING !!! ###  the size of the input image (%d x %d) may too small. please use "
          "images more than %d x %d pixels if possible \n",
          srcWidth, srcHeight, modelSize, modelSize);
    int32_t mw = 0, mh = 0;
    modelImageSize(srcWidth, srcHeight, modelSize, &mw, &mh);
    uint8_t* pixels = allocZeroedArray<uint8_t>(static_cast<uint64_t>(mw) * mh);
    // Resized from the source picture, not from the blurred detection picture. Until the model
    // takes over pixels, a failure must free it here.
    if (!pixels || !resizeGray(image, srcWidth, srcHeight, pixels, mw, mh)) {
      freeCountedBlock(pixels);
      return false;
    }
    // The old image is freed only once its replacement is complete.
    freeCountedBlock(model->modelImage);
    model->modelImage = pixels;
    h.modelWidth_ = static_cast<uint32_t>(mw);
    h.modelHeight_ = static_cast<uint32_t>(mh);
    const Image* modelMask = nullptr;
    // Resizing can blend mask values along edges, so the result is thresholded again before it
    // limits the tracking points.
    if (mask) {
      if (!b.modelMask.create(static_cast<uint32_t>(mw), static_cast<uint32_t>(mh), 1) ||
          !resizeGray(mask->data, detWidth, detHeight, b.modelMask.data, mw, mh) ||
          !thresholdInPlace(b.modelMask.data, mw, mh, 255, 255))
        return false;
      modelMask = &b.modelMask;
    }
    // Runs after the image and its sizes are stored, as the model is its only source for them.
    if (!selectModelTrackingPoints(*model, modelMask)) return false;
  }

  // Built from the final model image, and swapped in only when all four levels succeeded.
  ModelPyramid* pyramid = hookNew<ModelPyramid>();
  if (!pyramid || !pyramid->build(model->modelImage, static_cast<int32_t>(h.modelWidth_),
                                  static_cast<int32_t>(h.modelHeight_), kModelPyramidLevels)) {
    hookDelete(pyramid);
    return false;
  }
  hookDelete(model->pyramid);
  model->pyramid = pyramid;
  // The header states the body its sections take, as a loaded model does.
  uint64_t body = 0;
  // Computed last, when all the sections have their final sizes. The 64-bit result must fit the
  // header's 32-bit field.
  if (!model->bodySize(body) || body > UINT32_MAX) return false;
  h.bodySize_ = static_cast<uint32_t>(body);
  return true;
}

}  // namespace

// K 100 gives 200 candidates, while K 200 doubles to 400 and is cut to the classifier's 256.
// Doubling in 64 bits keeps a large argument from overflowing.
int32_t modelCandidateCount(int32_t keypointCount) {
  const int64_t twice = 2 * static_cast<int64_t>(keypointCount);
  return static_cast<int32_t>(std::min<int64_t>(
      twice, std::min<int64_t>(kMaxModelKeypoints, kMaxFernClasses)));
}

// testsPerFern comes before fernCount here, but the trainer takes F before S. Both are int32_t, so
// the compiler will not notice a swap.
TargetModel* buildTargetModel(const uint8_t* image, int32_t srcWidth, int32_t srcHeight,
                              int32_t detWidth, int32_t detHeight, int32_t testsPerFern,
                              int32_t fernCount, int32_t keypointCount, int32_t patchRadius,
                              int32_t levels, int32_t keypointViews, int32_t trainingViews,
                              int32_t modelSize, uint32_t modelParameter, int32_t /*unused0*/,
                              int32_t /*unused1*/, const int32_t* presetTests, const Image* mask) {
  if (!argumentsUsable(image, srcWidth, srcHeight, detWidth, detHeight, testsPerFern, fernCount,
                       keypointCount, patchRadius, levels, keypointViews, trainingViews,
                       modelSize, mask))
    return nullptr;
  BuildBuffers buffers;
  if (!buffers.detection.create(static_cast<uint32_t>(detWidth), static_cast<uint32_t>(detHeight),
                                1) ||
      !resizeGray(image, srcWidth, srcHeight, buffers.detection.data, detWidth, detHeight))
    return nullptr;
  TargetModel* model = hookNew<TargetModel>();
  if (!model) return nullptr;
  // The model is not part of buffers, so a failed stage must delete it here.
  if (!buildInto(model, buffers, image, srcWidth, srcHeight, detWidth, detHeight, testsPerFern,
                 fernCount, keypointCount, patchRadius, levels, keypointViews, trainingViews,
                 modelSize, modelParameter, presetTests, mask)) {
    hookDelete(model);
    return nullptr;
  }
  return model;
}

}  // namespace vizar
