// Scoring faces against registered users: the best sample of each user for
// each query feature, a greedy one-to-one assignment of faces to users, and
// the learning rule that replaces a user's least-used sample.
//
// Scores from the face library may be NaN (or below the lowest finite f32):
// they count as the lowest finite f32, so they never win a sample choice and
// are never assigned.
//
// The sample operations exist for three feature sizes with the same rules,
// each matched by its own call of the face library: 256 bytes (272-byte
// samples), 1024 bytes (1040-byte samples, the ones identification uses) and
// 4096 bytes (4112-byte samples). They are templates over the sample record,
// instantiated for those three only.
#pragma once

#include <cstdint>
#include <limits>

#include "mien/face_library.h"

namespace mien {

// A stored sample: the feature first (as the matcher reads it), then its use
// count (negative: empty), flags (bit 0 usable) and tag.
template <int32_t Bytes>
struct FeatureSample {
  uint8_t feature[Bytes];
  int32_t useCount;
  uint32_t sampleFlags;
  uint64_t sampleTag;
};
using UserSample256 = FeatureSample<256>;
using UserSample4096 = FeatureSample<4096>;
static_assert(sizeof(UserSample256) == 272 && sizeof(UserSample4096) == 4112);

// Feature bytes of a sample record.
template <typename Sample>
inline constexpr int32_t kFeatureBytesOf = static_cast<int32_t>(sizeof(Sample::feature));

inline constexpr int32_t kFeatureBytes = kFeatureBytesOf<UserSample>;
static_assert(kFeatureBytes == 1024);
inline constexpr int32_t kSamplesPerUser = 16;
inline constexpr int32_t kSampleBytes = static_cast<int32_t>(sizeof(UserSample));
inline constexpr int32_t kUserAreaBytes = kSamplesPerUser * kSampleBytes;  // 16640
static_assert(kSampleBytes == 1040 && kUserAreaBytes == 16640);

inline constexpr float kLowestScore = std::numeric_limits<float>::lowest();

struct ScoreEntry {
  float score;
  int32_t sample;  // -1: none
};
struct AssignmentEntry {
  float score;
  int32_t slot;  // -1: no user
};
struct ReplacementEntry {
  int32_t slot;
  int32_t sample;
};

// Status of the toolkit's calls.
inline constexpr int32_t kScoringBadCount = 3;
inline constexpr int32_t kScoringNoUsableSample = 2;

// A sample that holds no feature: any negative use count (-1 is the one
// written here; others come only from caller bytes).
template <typename Sample>
inline bool sampleEmpty(const Sample& s) {
  return s.useCount < 0;
}
template <typename Sample>
inline bool sampleUsable(const Sample& s) {
  return (s.sampleFlags & 1u) != 0;
}

// Zero feature, useCount -1, usable, tag 0.
template <typename Sample>
void resetSamples(int32_t count, Sample* samples);

// Every entry {lowest, -1}; kScoringBadCount when rows or cols < 1.
int32_t fillScores(ScoreEntry* matrix, int32_t rows, int32_t cols);

// out[q x userCount + u] = the best match of query q over user u's samples
// whose useCount >= 0 (a later sample must score strictly higher), or
// {lowest, -1}. Queries lie one feature after another. kScoringBadCount on a
// count below 1; a failed match is returned at once.
template <typename Sample>
int32_t scoreFeatures(const uint8_t* queries, const Sample* samples, int32_t queryCount,
                      int32_t userCount, int32_t samplesPerUser, const void* featureChunk,
                      ScoreEntry* out);

// Bytes of scratch the assignment needs; -1 for a count below 1.
int64_t assignmentScratchSize(int32_t rows, int32_t k, int32_t cols);

// Greedy one-to-one assignment, highest score first (equal scores in
// row-major order): out[row] = {score, col} or {lowest, -1}.
// kScoringBadCount when a count is below 1 or scratch is null.
int32_t assignUsers(const ScoreEntry* scores, int32_t rows, int32_t cols, void* scratch,
                    AssignmentEntry* out);

// The first empty usable sample, else the usable one used least (first on
// ties), takes feature (useCount 0, tag 0); *index its position. Returns 1,
// or kScoringNoUsableSample.
template <typename Sample>
int32_t storeFeature(const uint8_t* feature, int32_t count, Sample* samples, int32_t* index);

// Learning: each assigned query's best sample counts one use (halving the
// user's counts before they overflow); a query whose assigned score lies
// strictly between low and high, with no other user above other, replaces
// a sample of its user. Returns 0, or kScoringNoUsableSample.
template <typename Sample>
int32_t updateUserSamples(const uint8_t* features, const ScoreEntry* scores,
                          const AssignmentEntry* assignment, int32_t queryCount,
                          int32_t samplesPerUser, int32_t userCount, Sample* samples,
                          ReplacementEntry* replaced, float low, float high, float other);

// Sample ranges first..last inclusive: kScoringBadCount when first < 0 or
// last >= count; nothing when first > last. Flags are set (or cleared) on
// every sample of the range, or with a non-zero tag only on those carrying it.
template <typename Sample>
int32_t setSampleFlags(int32_t count, Sample* samples, int32_t first, int32_t last, uint32_t bits,
                       uint64_t tag, bool set);
template <typename Sample>
int32_t setSampleTag(int32_t count, Sample* samples, int32_t first, int32_t last, uint64_t tag);
// Non-empty samples whose flags hold every bit of mask.
template <typename Sample>
int32_t countSamples(int32_t count, const Sample* samples, uint32_t mask);

}  // namespace mien
