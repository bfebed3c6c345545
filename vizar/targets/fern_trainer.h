// Training of the randomized-fern classifier from one grey model image: random
// pixel-pair tests, many random views of the image (TrainingViewGenerator), a
// count of the code every fern gives each model keypoint's patch in every
// view, log-probabilities from the counts and sparse distributions of the
// clearly likely classes. A second operation measures over fresh views how
// often the trained classifier recognises each keypoint.
//
// Training takes the classifier's limits (K <= 256 classes, F <= 64 ferns),
// S in 1 .. 12 tests per fern, radius 1 .. 12 and fewer than 32767 views (the
// 16-bit counts start at 1 and must not wrap). It reseeds platform::crtRand
// with 1 and then draws the views from it.
#pragma once

#include <cstdint>

#include "vizar/targets/fern_classifier.h"

namespace vizar {

inline constexpr int32_t kMaxTrainingViews = 32766;

// Frees a record-pointer array and the record block its entry 0 points at.
void freeFernHistograms(SparseHistogram** histograms);

// F x S tests after crtSrand(1): offsets (dx + r) + (dy + r)(2r + 1) of the
// first and second pixel, each coordinate rand() % (2r + 1) - r drawn in the
// order first dx, first dy, second dx, second dy, or taken as value %
// (2r + 1) - r from preset (4 F S values). False for r < 1, a negative
// preset value or a failed allocation.
bool drawFernTests(int32_t F, int32_t S, int32_t r, const int32_t* preset, uint32_t* first,
                   uint32_t* second);

class FernTrainer {
 public:
  FernTrainer() = default;
  FernTrainer(const FernTrainer&) = delete;
  FernTrainer& operator=(const FernTrainer&) = delete;
  ~FernTrainer() { release(); }

  void init();
  void release();

  // The whole training of K keypoints into model: a new header (F, K, S, r),
  // the keypoints, the tests, the counting pass over `views` random views with
  // `levels`-level pyramids, probabilities and distributions. False, model and
  // tables released, for missing keypoints or model, limits exceeded, bad
  // arguments as countViews, levels of 4 or more (after the counting pass)
  // or a failed allocation.
  bool train(const uint8_t* image, int32_t width, int32_t height, int32_t levels, int32_t F,
             int32_t S, int32_t r, int32_t views, const ModelKeypoint* keypoints, int32_t K,
             TargetModel* model, const int32_t* preset);

  // Per keypoint the share of fresh random views in which the model's
  // classifier gives it its own class, among the views that gave it any
  // class (0 for idx -1 or no class); returns the mean over the K keypoints.
  // 0, rates 0, for missing or bad arguments or a failed allocation; then
  // *failed (when given) becomes true, so a caller can tell such a run from
  // one whose keypoints were never recognised.
  static float evaluateKeypoints(const uint8_t* image, int32_t width, int32_t height,
                                 int32_t levels, const TargetModel* model,
                                 const ModelKeypoint* keypoints, int32_t K, int32_t views,
                                 float* rates, bool* failed = nullptr);

  // Releases the model and gives it a ModelHeader::init header with F, K, S
  // and r, K unused keypoints and F x S zero tests. False, model released,
  // outside the limits above or on a failed allocation.
  bool allocateModel(int32_t F, int32_t S, int32_t r, int32_t K, TargetModel& model);
  // drawFernTests into the model's tests with its header's F, S and r.
  bool drawTests(TargetModel& model, const int32_t* preset);

  // Counts (all initialCount), log-probabilities and floors for F x 2^S codes
  // of K classes. False, nothing allocated, outside the limits above or on a
  // failed allocation.
  bool allocateTables(int32_t F, int32_t K, int32_t S);

  // The counting pass: `views` random views of the image, each with a
  // `levels`-level pyramid; for every keypoint with idx != -1 whose patch
  // (on its level scl, position u, v in that level's pixels) fits,
  // one count per fern at the code of its patch. Views that cannot be
  // rendered are skipped. False for bad arguments (an idx outside -1 .. K-1,
  // levels < 1, views outside 0 .. kMaxTrainingViews, tables other than the
  // allocated ones) or a failed allocation.
  bool countViews(const uint8_t* image, int32_t width, int32_t height, int32_t levels,
                  int32_t views, const ModelKeypoint* points, const FernTables& tests);

  // ln(count / total) per class and ln(prior / total) per code, in floats.
  void computeLogProbabilities(int32_t F, int32_t K, int32_t S);

  // Per fern, the entries whose log-probability lies above the fern's top
  // 5 % threshold (over the code's floor), weight ceil of that margin, and
  // each code's floor as 16 x its negation. False, *histograms untouched, on
  // a failed allocation.
  bool storeSparseDistributions(int32_t F, int32_t K, int32_t S, SparseHistogram*** histograms);
  // The same into the model's histograms, with its header's F, K and S.
  bool storeSparseDistributions(TargetModel& model);

  int32_t initialCount = 1;
  int32_t prior = 1;
  int16_t* counts = nullptr;  // (f 2^S + code) K + class
  float* logProbabilities = nullptr;
  float* floorLogProbabilities = nullptr;  // f 2^S + code

 private:
  int32_t F_ = 0, K_ = 0, S_ = 0;
};

}  // namespace vizar
