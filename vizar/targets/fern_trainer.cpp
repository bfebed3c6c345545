/*
 * Trains a fern model from one picture and measures how well a model recognizes its points.
 * Training draws pixel tests, renders random views, counts which code each fern gives for each
 * visible point, turns the counts into logarithms and stores the strongest as compact byte
 * records. The steps share the trainer's count and logarithm tables, so they must run in that
 * order, after the tables are allocated for the same F, K and S. Evaluation renders views the same
 * way but classifies the points with the finished model.
 */
#include "vizar/targets/fern_trainer.h"

#include <algorithm>
#include <cmath>
#include <functional>

#include "platform/crt_math.h"
#include "platform/crt_random.h"
#include "vizar/core/allocator_hooks.h"
#include "vizar/targets/frame_pyramid.h"
#include "vizar/targets/int_row_matrix.h"
#include "vizar/targets/pyramid_levels.h"
#include "vizar/targets/training_view_generator.h"

namespace vizar {

namespace {

// The order is F, K, S, while other functions here take F and S side by side, so arguments are
// easily swapped. This must pass before S is used as a shift or the sizes are multiplied.
bool trainingLimitsOk(int32_t F, int32_t K, int32_t S) {
  return F >= 1 && F <= kMaxFerns && K >= 1 && K <= kMaxFernClasses && S >= 1 && S <= kMaxFernTests;
}

// The low byte of (int)v, or 0 when v has no int value (only reachable with a
// zero initial count or prior, whose logarithms are infinite).
uint8_t lowByte(double v) {
  // Written as a negated range so that NaN fails as well. Converting such values to int would be
  // undefined.
  if (!(v > -2147483648.0 && v < 2147483648.0)) return 0;
  // Larger values wrap and do not saturate: 300 gives 44.
  return static_cast<uint8_t>(static_cast<int32_t>(v) & 0xFF);
}

// Where a model point falls in the current view, on its own level, as the
// rounded keypoint training and evaluation sample. False when it has no
// position there.
bool placeInView(const TrainingViewGenerator& generator, const ModelKeypoint& p,
                 BlobKeypoint* keypoint) {
  // The limit of 30 keeps the shift below inside an int, and the negated form rejects NaN.
  if (!(p.scl >= 0.0f && p.scl <= 30.0f)) return false;
  const int32_t level = static_cast<int32_t>(p.scl);
  const float toBase = static_cast<float>(1 << level);
  float u = 0.0f, v = 0.0f;
  // The view is mapped at level 0, so the point is scaled up first: u 50 on level 2 enters as 200.
  // The result is brought back to the point's own level afterwards.
  generator.mapPoint(u, v, toBase * p.u, toBase * p.v, nullptr);
  const float x = scaleBetweenLevels(0, level, u) + 0.5f;
  const float y = scaleBetweenLevels(0, level, v) + 0.5f;
  constexpr float kLimit = 2147483520.0f;  // the largest float below 2^31
  if (!(x > -kLimit && x < kLimit && y > -kLimit && y < kLimit)) return false;
  *keypoint = {static_cast<float>(static_cast<int32_t>(x)),
               static_cast<float>(static_cast<int32_t>(y)), 0.0f, p.scl, -1};
  return true;
}

// An idx of -1 marks a point that takes no part. Any other value selects a column of the count
// table, so it must lie below K. Points may share an idx and then train the same class.
bool pointsOk(const ModelKeypoint* points, int32_t K) {
  if (!points) return false;
  for (int32_t k = 0; k < K; ++k) {
    if (points[k].idx < -1 || points[k].idx >= K) return false;
  }
  return true;
}

// Renders each view with its pyramid and hands it to `visit`; views that
// cannot be rendered are handed over as null. False when the generator or a
// pyramid cannot be set up.
template <typename Visit>
bool forEachView(const uint8_t* image, int32_t width, int32_t height, int32_t levels, int32_t views,
                 const Visit& visit) {
  TrainingViewGenerator generator;
  if (!generator.setSource(image, width, height)) return false;
  FramePyramid pyramid;
  for (int32_t view = 0; view < views; ++view) {
    // A view that fails to render is passed on as null so that view numbers stay complete. Running
    // out of memory ends the whole run.
    if (!generator.generate(0)) {
      if (generator.outOfMemory()) return false;
      visit(view, nullptr, generator);
      continue;
    }
    // One pyramid is rebuilt for each view, so a visitor must not keep its pointer after it
    // returns.
    if (!pyramid.build(generator.view->data, static_cast<int32_t>(generator.view->width),
                       static_cast<int32_t>(generator.view->height), levels, 7))
      return false;
    visit(view, &pyramid, generator);
  }
  return true;
}

}  // namespace

void freeFernHistograms(SparseHistogram** histograms) {
  if (!histograms) return;
  // All records share one block and the first pointer is its start. It has to be read before the
  // pointer array is freed.
  freeCountedBlock(reinterpret_cast<uint8_t*>(histograms[0]));
  freeCountedBlock(histograms);
}

// Fills the two offset lists with F x S pixel pairs. A preset holds four non-negative numbers per
// test, the x and y of the first and then of the second pixel, and replaces the random draws.
// Radius 0 is refused.
bool drawFernTests(int32_t F, int32_t S, int32_t r, const int32_t* preset, uint32_t* first,
                   uint32_t* second) {
  if (r < 1 || F < 1 || S < 1 || !first || !second) return false;
  const int64_t n64 = int64_t{F} * S;
  // The preset is indexed up to 4n, which must still fit 32 bits.
  if (n64 > INT32_MAX / 4) return false;
  const int32_t n = static_cast<int32_t>(n64);
  if (preset) {
    // A negative value would give an offset outside the patch.
    for (int32_t i = 0; i < 4 * n; ++i) {
      if (preset[i] < 0) return false;
    }
  }
  IntRowMatrix a, b;  // (dx, dy) of each test's first and second pixel
  if (!a.resize(static_cast<uint32_t>(n), 2) || !b.resize(static_cast<uint32_t>(n), 2))
    return false;
  // Restarts the shared random source, so equal arguments give equal tests. With a preset nothing
  // is drawn afterwards and the source stays at its start.
  platform::crtSrand(1);
  const int32_t side = 2 * r + 1;
  for (int32_t i = 0; i < n; ++i) {
    int32_t v[4];
    for (int32_t j = 0; j < 4; ++j) {
      const int32_t drawn = preset ? preset[4 * i + j] : platform::crtRand();
      // Folds any non-negative number into -r to r. With r 10, a draw of 25 gives 25 % 21 - 10 =
      // -6.
      v[j] = drawn % side - r;
    }
    a.at(i, 0) = v[0];
    a.at(i, 1) = v[1];
    b.at(i, 0) = v[2];
    b.at(i, 1) = v[3];
  }
  for (int32_t i = 0; i < n; ++i) {
    // Turns the pair back into a row-by-row index in the patch. With r 10, (-6, 3) becomes 4 + 13
    // x 21 = 277.
    first[i] = static_cast<uint32_t>((a.at(i, 0) + r) + (a.at(i, 1) + r) * side);
    second[i] = static_cast<uint32_t>((b.at(i, 0) + r) + (b.at(i, 1) + r) * side);
  }
  return true;
}

void FernTrainer::init() {
  release();
  // Starting every count at 1 keeps a class that was never seen from having a zero count, whose
  // logarithm is infinite.
  initialCount = 1;
  prior = 1;
}

void FernTrainer::release() {
  freeCountedBlock(counts);
  freeCountedBlock(logProbabilities);
  freeCountedBlock(floorLogProbabilities);
  counts = nullptr;
  logProbabilities = nullptr;
  floorLogProbabilities = nullptr;
  // Zero sizes match no valid request, so the later steps refuse to run until tables are allocated
  // again.
  F_ = K_ = S_ = 0;
}

bool FernTrainer::allocateTables(int32_t F, int32_t K, int32_t S) {
  release();
  if (!trainingLimitsOk(F, K, S)) return false;
  // At most 64 x 4096 x 256 entries: well inside 64 bits.
  const uint64_t codes = uint64_t{static_cast<uint32_t>(F)} << S;
  // Tables run by fern, then code, then class. F 30, S 10 and K 100 need 30720 x 100 = 3072000
  // entries; the floor table needs one value per code.
  const uint64_t entries = codes * static_cast<uint32_t>(K);
  counts = allocZeroedArray<int16_t>(entries);
  logProbabilities = allocZeroedArray<float>(entries);
  floorLogProbabilities = allocZeroedArray<float>(codes);
  if (!counts || !logProbabilities || !floorLogProbabilities) {
    release();
    return false;
  }
  std::fill(counts, counts + entries, static_cast<int16_t>(initialCount));
  // The sizes are set once all three tables exist, as the later steps take matching sizes for
  // proof of that.
  F_ = F;
  K_ = K;
  S_ = S;
  return true;
}

// Adds to the counts already there and does not reset them, so repeated calls accumulate. All
// input is checked before the first view is rendered, and a refused call leaves the counts
// unchanged.
bool FernTrainer::countViews(const uint8_t* image, int32_t width, int32_t height, int32_t levels,
                             int32_t views, const ModelKeypoint* points, const FernTables& tests) {
  const int32_t K = tests.classCount, F = tests.fernCount, S = tests.testsPerFern;
  const int32_t r = tests.patchRadius;
  if (!counts || K != K_ || F != F_ || S != S_ || !tests.comparisonFirst ||
      !tests.comparisonSecond || r < 0 || r > kMaxFernPatchRadius || levels < 1 || views < 0 ||
      views > kMaxTrainingViews || !pointsOk(points, K))
    return false;
  // The code computation is not told the patch size, so offsets outside the patch have to be
  // caught here.
  const uint32_t side = static_cast<uint32_t>(2 * r + 1);
  for (int32_t i = 0; i < F * S; ++i) {
    if (tests.comparisonFirst[i] >= side * side || tests.comparisonSecond[i] >= side * side)
      return false;
  }
  const uint32_t codes = 1u << S;
  uint8_t patch[kMaxFernPatchBytes];
  return forEachView(
      image, width, height, levels, views,
      [&](int32_t, const FramePyramid* pyramid, const TrainingViewGenerator& generator) {
        if (!pyramid) return;
        for (int32_t k = 0; k < K; ++k) {
          BlobKeypoint kp;
          // The order matters: placing the point fills the keypoint that the patch extraction
          // reads. A point outside this view is skipped for this view alone.
          if (points[k].idx == -1 || !placeInView(generator, points[k], &kp) ||
              !extractFernPatch(*pyramid, kp, patch, r))
            continue;
          for (int32_t f = 0; f < F; ++f) {
            const uint32_t code = computeFernCode(patch, tests.comparisonFirst + f * S,
                                                  tests.comparisonSecond + f * S, S);
            // The column is the point's idx, not its position k in the list. With K 100, S 10,
            // fern 2, code 5 and idx 7 the cell is (2 x 1024 + 5) x 100 + 7 = 205307.
            int16_t& c =
                counts[(uint64_t{static_cast<uint32_t>(f)} * codes + code) * K + points[k].idx];
            c = static_cast<int16_t>(c + 1);
          }
        }
      });
}

// Normalizes over the classes within one code, giving the share each class has among the points
// that produced it. Counts 1, 1 and 8 give ln 0.1, ln 0.1 and ln 0.8. If the sizes do not match
// the tables it returns without a sign.
void FernTrainer::computeLogProbabilities(int32_t F, int32_t K, int32_t S) {
  if (!counts || F != F_ || K != K_ || S != S_) return;
  const uint64_t codes = uint64_t{static_cast<uint32_t>(F)} << S;
  for (uint64_t fc = 0; fc < codes; ++fc) {
    const int16_t* c = counts + fc * K;
    float* logP = logProbabilities + fc * K;
    int32_t total = 0;
    for (int32_t k = 0; k < K; ++k) total += c[k];
    for (int32_t k = 0; k < K; ++k)
      logP[k] = platform::crtLogf(static_cast<float>(c[k]) / static_cast<float>(total), 0);
    // The value of a class that was never seen. With prior and initial count both 1 it equals such
    // a class's own logarithm, so its margin is 0 and it need not be stored.
    floorLogProbabilities[fc] =
        platform::crtLogf(static_cast<float>(prior) / static_cast<float>(total), 0);
  }
}

// Keeps for each fern the classes that rise furthest above the floor, about 5 percent of its
// entries, and drops the rest. The classifier makes up for the dropped ones through the offset
// byte.
bool FernTrainer::storeSparseDistributions(int32_t F, int32_t K, int32_t S,
                                           SparseHistogram*** histograms) {
  if (!histograms || !counts || F != F_ || K != K_ || S != S_) return false;
  const int64_t C = int64_t{1} << S, H = F * C, KC = K * C;
  // For K 100 and S 10 this is 5120 of 102400 entries, five per record on average. For very small
  // tables it rounds to 0; the threshold is then the largest margin and no entry is stored.
  const int64_t kept =
      static_cast<int32_t>(static_cast<double>(static_cast<float>(KC)) * 0.05 + 0.5);
  const int64_t E =
      static_cast<int32_t>(static_cast<double>(static_cast<float>(H * K)) * 0.05 * 1.5 + 0.5);
  // At most `kept` entries of a fern lie strictly above its threshold, and
  // F x kept can exceed E when K x 2^S is small.
  const int64_t capacity = std::max(E, F * kept);
  // Two bytes for each record's count and offset and two for each entry.
  uint8_t* block = allocZeroedArray<uint8_t>(static_cast<uint64_t>(2 * (capacity + H)));
  SparseHistogram** pointers = allocZeroedArray<SparseHistogram*>(static_cast<uint64_t>(H));
  float* margins = allocZeroedArray<float>(static_cast<uint64_t>(KC));
  if (!block || !pointers || !margins) {
    freeCountedBlock(block);
    freeCountedBlock(pointers);
    freeCountedBlock(margins);
    return false;
  }

  uint8_t* write = block;
  for (int64_t f = 0; f < F; ++f) {
    const float* logP = logProbabilities + f * KC;
    const float* floors = floorLogProbabilities + f * C;
    for (int64_t c = 0; c < C; ++c) {
      // The total cancels out, leaving about ln(count / prior). A count of 9 gives 2.2 and is
      // stored as weight 3.
      for (int64_t k = 0; k < K; ++k) margins[c * K + k] = logP[c * K + k] - floors[c];
    }
    // The value at position `kept` of the descending order.
    std::nth_element(margins, margins + kept, margins + KC, std::greater<float>());
    // The comparison below is strict, so entries equal to this value are dropped. Ties therefore
    // shrink the selection and cannot overrun the block.
    const float T = margins[kept];
    for (int64_t c = 0; c < C; ++c) {
      auto* record = reinterpret_cast<SparseHistogram*>(write);
      pointers[f * C + c] = record;
      SparseHistogramEntry* entries = record->entries();
      uint8_t num = 0;
      for (int64_t k = 0; k < K; ++k) {
        // Computed again because the selection has shuffled the margins. The same subtraction
        // gives the same float, so the threshold still applies exactly.
        const float d = logP[c * K + k] - floors[c];
        if (!(d > T)) continue;
        entries[num].classIndex = static_cast<uint8_t>(k);
        entries[num].weight = lowByte(std::ceil(d));
        ++num;
      }
      record->num = num;
      // Stored in sixteenths, which classification undoes with a factor of 1/16. A code with total
      // 100 has floor -4.605 and offset 73.
      record->offset = lowByte(-16.0 * floors[c]);
      // Records differ in length and follow each other without gaps, so they can be reached
      // through the pointer array but not by index.
      write += 2 + 2 * static_cast<uint64_t>(num);
    }
  }
  freeCountedBlock(margins);
  // The old records are freed after the new ones are complete, so a failed allocation leaves the
  // caller's untouched. The caller must pass null or an earlier result.
  freeFernHistograms(*histograms);
  *histograms = pointers;
  return true;
}

// Empties the model first, even when the sizes are then refused. Points start with idx -1, so none
// takes part until train copies the real ones.
bool FernTrainer::allocateModel(int32_t F, int32_t S, int32_t r, int32_t K, TargetModel& model) {
  model.release();
  if (!trainingLimitsOk(F, K, S)) return false;
  model.header = hookNew<ModelHeader>();
  if (!model.header) return false;
  ModelHeader::init(*model.header);
  model.header->fernCount_ = F;
  model.header->keypointCount_ = K;
  model.header->testsPerFern_ = S;
  model.header->patchRadius_ = r;
  const uint64_t tests = uint64_t{static_cast<uint32_t>(F)} * static_cast<uint32_t>(S);
  model.keypoints = allocZeroedArray<ModelKeypoint>(static_cast<uint32_t>(K));
  model.comparisonFirst = allocZeroedArray<uint32_t>(tests);
  model.comparisonSecond = allocZeroedArray<uint32_t>(tests);
  if (!model.keypoints || !model.comparisonFirst || !model.comparisonSecond) {
    model.release();
    return false;
  }
  for (int32_t k = 0; k < K; ++k) model.keypoints[k] = {0.0f, 0.0f, 0.0f, 0.0f, -1};
  return true;
}

bool FernTrainer::drawTests(TargetModel& model, const int32_t* preset) {
  if (!model.header) return false;
  const ModelHeader& h = *model.header;
  return drawFernTests(h.fernCount_, h.testsPerFern_, h.patchRadius_, preset, model.comparisonFirst,
                       model.comparisonSecond);
}

// Takes the sizes from the model's header, so it fails when the tables were allocated for a
// different shape.
bool FernTrainer::storeSparseDistributions(TargetModel& model) {
  if (!model.header) return false;
  return storeSparseDistributions(model.header->fernCount_, model.header->keypointCount_,
                                  model.header->testsPerFern_, &model.histograms);
}

bool FernTrainer::train(const uint8_t* image, int32_t width, int32_t height, int32_t levels,
                        int32_t F, int32_t S, int32_t r, int32_t views,
                        const ModelKeypoint* keypoints, int32_t K, TargetModel* model,
                        const int32_t* preset) {
  if (!keypoints || !model) return false;
  // A failure leaves neither a half-trained model nor the tables behind.
  const auto fail = [&] {
    model->release();
    release();
    return false;
  };
  // Drawing tests needs the arrays made by the model allocation, so these calls must keep their
  // order.
  if (!allocateModel(F, S, r, K, *model) || !allocateTables(F, K, S) || !drawTests(*model, preset))
    return fail();
  std::copy(keypoints, keypoints + K, model->keypoints);
  if (r > kMaxFernPatchRadius) return fail();
  // Counting reads the tests but no records, so the model can be passed before its histograms
  // exist.
  if (!countViews(image, width, height, levels, views, model->keypoints, fernTablesOf(*model)))
    return fail();
  computeLogProbabilities(F, K, S);
  // Pyramids of four levels and more have no place in a model: refused after
  // the counting pass, so the random source has advanced by then.
  if (levels >= 4 || !storeSparseDistributions(*model)) return fail();
  // The finished model does not need the count and logarithm tables, which are far larger than the
  // records.
  release();
  return true;
}

// Writes for each point the share of correct answers among the views where it was given a class,
// and returns the mean. A result of 0 can be genuine, so callers tell failure by the flag.
float FernTrainer::evaluateKeypoints(const uint8_t* image, int32_t width, int32_t height,
                                     int32_t levels, const TargetModel* model,
                                     const ModelKeypoint* keypoints, int32_t K, int32_t views,
                                     float* rates, bool* failed) {
  // Set before any check, so each early return reports failure. It is cleared once all views have
  // run.
  if (failed) *failed = true;
  if (!model || !rates || K < 1) return 0.0f;
  std::fill(rates, rates + K, 0.0f);
  if (!pointsOk(keypoints, K) || levels < 1 || views < 0) return 0.0f;
  const FernTables tables = fernTablesOf(*model);
  IntRowMatrix results;
  if (!results.resize(static_cast<uint32_t>(K), static_cast<uint32_t>(views))) return 0.0f;
  const bool ran = forEachView(
      image, width, height, levels, views,
      [&](int32_t view, const FramePyramid* pyramid, const TrainingViewGenerator& generator) {
        for (int32_t k = 0; k < K; ++k) {
          BlobKeypoint kp;
          int32_t cls = -1;
          // A view that was not rendered, a point outside it and a rejected keypoint all leave -1,
          // meaning not classified.
          if (pyramid && keypoints[k].idx != -1 && placeInView(generator, keypoints[k], &kp) &&
              classifyFernKeypoints(tables, pyramid, &kp, 1))
            cls = kp.fernClass;
          results.at(static_cast<uint32_t>(k), static_cast<uint32_t>(view)) = cls;
        }
      });
  if (!ran) return 0.0f;
  if (failed) *failed = false;
  float sum = 0.0f;
  for (int32_t k = 0; k < K; ++k) {
    if (keypoints[k].idx == -1) continue;
    int32_t classified = 0, correct = 0;
    for (int32_t v = 0; v < views; ++v) {
      const int32_t cls = results.at(static_cast<uint32_t>(k), static_cast<uint32_t>(v));
      classified += cls >= 0;
      correct += cls == keypoints[k].idx;
    }
    // With 200 views, 150 classified and 120 of them correct, the rate is 0.8; the other 50 do not
    // lower it. A point never classified keeps 0.
    if (classified > 0) rates[k] = static_cast<float>(correct) / static_cast<float>(classified);
    sum += rates[k];
  }
  // Divides by all K points, including those with idx -1. Three points at 0.8 and one left out
  // give 0.6.
  return sum / static_cast<float>(K);
}

}  // namespace vizar
