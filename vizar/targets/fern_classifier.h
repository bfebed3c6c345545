// Randomized-fern classification of frame keypoints against a model: every
// model keypoint is a class, a fern is S pixel-pair comparisons on the square
// patch around a keypoint, and its S-bit code selects a sparse distribution
// over the classes. The distributions of all ferns are summed; the best class
// wins when it clearly beats the second.
//
// The class index of a distribution entry is a byte, so a model can name 256
// classes; classification takes up to 256 classes and 64 ferns (every fern
// count the model file allows), patches up to radius 12, all in fixed local
// buffers: nothing is allocated, and jobs on several threads may classify
// against one model at once.
#pragma once

#include <cstdint>

#include "vizar/features/keypoint.h"
#include "vizar/targets/blob_keypoint_detector.h"
#include "vizar/targets/frame_pyramid.h"
#include "vizar/targets/target_model.h"

namespace vizar {

inline constexpr int32_t kMaxFernClasses = 256;
inline constexpr int32_t kMaxFerns = 64;
inline constexpr int32_t kMaxFernPatchRadius = 12;
inline constexpr int32_t kMaxFernTests = 12;  // the model file's largest S
inline constexpr int32_t kMaxFernPatchBytes =
    (2 * kMaxFernPatchRadius + 1) * (2 * kMaxFernPatchRadius + 1);

// {keypointIndex (the class), detectionIndex (the frame keypoint), score}.
using FernMatch = ScoredDetection;

// What classification reads of a model. Test t of fern f compares the patch
// bytes at comparisonFirst[f S + t] and comparisonSecond[f S + t] (row-major
// offsets into the (2r+1)^2 patch); histograms[f 2^S + code] is the
// distribution of that code, its offset 16 x the negated floor
// log-probability.
struct FernTables {
  int32_t classCount = 0;    // K
  int32_t fernCount = 0;     // F
  int32_t testsPerFern = 0;  // S
  int32_t patchRadius = 0;   // r
  const uint32_t* comparisonFirst = nullptr;
  const uint32_t* comparisonSecond = nullptr;
  const SparseHistogram* const* histograms = nullptr;
};

// The classifier of a model (counts from its header); not classifiable when
// the header is missing.
FernTables fernTablesOf(const TargetModel& model);

// True when the tables can be classified: K in 1 .. 256, F in 1 .. 64, S in
// 1 .. 12, r in 0 .. 12, the arrays present and every offset inside the
// patch. Entries naming a class at or above K are ignored.
bool fernTablesClassifiable(const FernTables& tables);

// S-bit code: bit = patch[first[t]] < patch[second[t]], test 0 ending in the
// most significant bit.
uint32_t computeFernCode(const uint8_t* patch, const uint32_t* first, const uint32_t* second,
                         int32_t S);

// The (2r+1)^2 patch around a keypoint on level (int)level, centred on
// ((int)(x + 0.5), (int)(y + 0.5)). False, patch untouched, when the level
// does not exist or the patch does not fit inside it.
bool extractFernPatch(const FramePyramid& pyramid, const BlobKeypoint& keypoint, uint8_t* patch,
                      int32_t r);

// Classifies n keypoints in place: fernClass and score of an accepted one
// (the winning sum plus the codes' floors), -1 and -FLT_MAX otherwise. False,
// nothing written, for missing arguments or tables that are not
// classifiable; true for n <= 0.
bool classifyFernKeypoints(const FernTables& tables, const FramePyramid* pyramid,
                           BlobKeypoint* keypoints, int32_t n);

// Classification, then for each class the frame keypoint with the highest
// score (the first of equal ones), the K matches sorted by descending score.
// Returns the number of leading matches with a detection; matches must hold
// K records and K must be the tables' class count (else 0).
int32_t recognizeModelKeypoints(const FernTables& tables, const FramePyramid* pyramid,
                                BlobKeypoint* keypoints, int32_t n, FernMatch* matches, int32_t K);

// The same against a model's classifier; false and 0 for a missing model.
bool classifyFernKeypoints(const TargetModel* model, const FramePyramid* pyramid,
                           BlobKeypoint* keypoints, int32_t n);
int32_t recognizeModelKeypoints(const TargetModel* model, const FramePyramid* pyramid,
                                BlobKeypoint* keypoints, int32_t n, FernMatch* matches, int32_t K);

}  // namespace vizar
