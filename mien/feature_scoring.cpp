/*
 * Matches query features against the stored samples of users, gives each query at most one user,
 * and keeps the samples up to date. scoreFeatures writes a matrix with one row per query and one
 * column per user, assignUsers picks pairs from it, and updateUserSamples needs both results to
 * count uses and replace samples. The three steps must therefore agree on the number of queries
 * and users. The remaining functions work on a plain run of samples.
 */
#include "mien/feature_scoring.h"

#include <cmath>
#include <cstring>

namespace mien {
namespace {

// Each size has its own matching call of the face library.
int32_t matchSample(const uint8_t* query, const UserSample256* s, const void* chunk, float* score,
                    int32_t* index) {
  // Samples are matched one per call, so scoreFeatures can skip empty ones and takes the sample
  // number from its own loop, not from index.
  return mienbaseMatchFeature256(query, s, 1, chunk, score, index, 0);
}
int32_t matchSample(const uint8_t* query, const UserSample* s, const void* chunk, float* score,
                    int32_t* index) {
  return mienbaseMatchFeature1024(query, s, 1, chunk, score, index, 0);
}
int32_t matchSample(const uint8_t* query, const UserSample4096* s, const void* chunk, float* score,
                    int32_t* index) {
  return mienbaseMatchFeature4096(query, s, 1, chunk, score, index, 0);
}

// A NaN compares false both ways, so in the sort of assignUsers it would stop higher scores from
// moving past it.
float sane(float score) { return (std::isnan(score) || score < kLowestScore) ? kLowestScore : score; }

struct SortRecord {
  float score;
  int32_t row;
  int32_t col;
};

// A reversed range such as first 3, last 2 is not bad if first is not negative and last is below
// count: the loops then run zero times.
bool rangeBad(int32_t count, int32_t first, int32_t last) { return first < 0 || last >= count; }

// The sample of user samples[0..count) to overwrite, or -1.
template <typename Sample>
int32_t replacementSample(int32_t count, const Sample* samples) {
  // The first usable empty sample ends the search; otherwise the lowest useCount wins, the earlier
  // one on a tie. Filled usable samples with counts 5, 2, 2 give index 1.
  int32_t least = -1;
  for (int32_t s = 0; s < count; ++s) {
    if (!sampleUsable(samples[s])) continue;
    if (sampleEmpty(samples[s])) return s;
    if (least < 0 || samples[s].useCount < samples[least].useCount) least = s;
  }
  return least;
}

// sampleFlags stay as they were, so flags belong to the place and outlive the feature in it, while
// the tag goes with the old feature.
template <typename Sample>
void writeSample(const uint8_t* feature, Sample* sample) {
  std::memcpy(sample->feature, feature, sizeof(sample->feature));
  sample->useCount = 0;
  sample->sampleTag = 0;
}

}  // namespace

template <typename Sample>
void resetSamples(int32_t count, Sample* samples) {
  for (int32_t s = 0; s < count; ++s) {
    std::memset(samples[s].feature, 0, sizeof(samples[s].feature));
    // A negative count is what makes scoreFeatures pass over the sample.
    samples[s].useCount = -1;
    samples[s].sampleFlags = 1;
    samples[s].sampleTag = 0;
  }
}

int32_t fillScores(ScoreEntry* matrix, int32_t rows, int32_t cols) {
  if (rows < 1 || cols < 1) return kScoringBadCount;
  for (int64_t i = 0; i < int64_t{rows} * cols; ++i) matrix[i] = {kLowestScore, -1};
  return 0;
}

template <typename Sample>
int32_t scoreFeatures(const uint8_t* queries, const Sample* samples, int32_t queryCount,
                      int32_t userCount, int32_t samplesPerUser, const void* featureChunk,
                      ScoreEntry* out) {
  if (queryCount < 1 || userCount < 1 || samplesPerUser < 1) return kScoringBadCount;
  for (int32_t q = 0; q < queryCount; ++q) {
    const uint8_t* query = queries + int64_t{q} * kFeatureBytesOf<Sample>;
    for (int32_t u = 0; u < userCount; ++u) {
      ScoreEntry best{kLowestScore, -1};
      const Sample* user = samples + int64_t{u} * samplesPerUser;
      for (int32_t s = 0; s < samplesPerUser; ++s) {
        if (user[s].useCount < 0) continue;
        float score = 0.0f;
        int32_t index = 0;
        int32_t status = matchSample(query, &user[s], featureChunk, &score, &index);
        // Entries written before a failure stay in out and the later ones are untouched, so out is
        // incomplete on a non-zero status.
        if (status != 0) return status;
        if (std::isnan(score)) continue;  // a NaN never wins
        score = sane(score);
        // The first scored sample is taken even at kLowestScore, so its index is recorded. After
        // that only a higher score wins: 40, 70, 70 gives sample 1.
        if (best.sample < 0 || score > best.score) best = {score, s};
      }
      out[int64_t{q} * userCount + u] = best;
    }
  }
  return 0;
}

int64_t assignmentScratchSize(int32_t rows, int32_t k, int32_t cols) {
  (void)k;
  if (rows < 1 || cols < 1) return -1;
  // Room for the sort records, one taken byte per column and 16 bytes for alignment: 3 rows by 5
  // columns need 15 * 12 + 5 + 16 = 201 bytes.
  return int64_t{rows} * cols * static_cast<int64_t>(sizeof(SortRecord)) + cols + 16;
}

int32_t assignUsers(const ScoreEntry* scores, int32_t rows, int32_t cols, void* scratch,
                    AssignmentEntry* out) {
  if (rows < 1 || cols < 1 || !scratch) return kScoringBadCount;
  // Rounds up to a multiple of 16, so 0x1009 becomes 0x1010; the at most 15 bytes skipped are
  // covered by the spare 16 in assignmentScratchSize.
  uintptr_t aligned = (reinterpret_cast<uintptr_t>(scratch) + 15) & ~uintptr_t{15};
  auto* records = reinterpret_cast<SortRecord*>(aligned);
  int64_t n = int64_t{rows} * cols;
  auto* taken = reinterpret_cast<uint8_t*>(records + n);
  for (int32_t r = 0; r < rows; ++r) out[r] = {kLowestScore, -1};
  std::memset(taken, 0, static_cast<size_t>(cols));
  // Insertion sort, highest first: stable (equal scores stay in row-major
  // order) and in place; the matrix has at most a hundred entries.
  for (int64_t i = 0; i < n; ++i) {
    // The matrix position travels with the score: with 5 columns, entry 7 is row 1, column 2.
    SortRecord record{sane(scores[i].score), static_cast<int32_t>(i / cols), static_cast<int32_t>(i % cols)};
    int64_t at = i;
    while (at > 0 && records[at - 1].score < record.score) {
      records[at] = records[at - 1];
      --at;
    }
    records[at] = record;
  }
  // Takes the best remaining pair each time, not the best total. If all scores are above
  // kLowestScore, rows {90, 80} and {85, 20} give row 0 column 0 and leave row 1 column 1 at 20.
  int32_t rowsLeft = rows, colsLeft = cols;
  for (int64_t i = 0; i < n && rowsLeft > 0 && colsLeft > 0; ++i) {
    const SortRecord& record = records[i];
    // The records are sorted and clamped by sane, so the rest are at kLowestScore too, and rows
    // still open keep slot -1.
    if (record.score == kLowestScore) break;
    if (out[record.row].slot >= 0 || taken[record.col]) continue;
    out[record.row] = {record.score, record.col};
    taken[record.col] = 1;
    --rowsLeft;
    --colsLeft;
  }
  return 0;
}

template <typename Sample>
int32_t storeFeature(const uint8_t* feature, int32_t count, Sample* samples, int32_t* index) {
  int32_t s = replacementSample(count, samples);
  if (s < 0) return kScoringNoUsableSample;
  writeSample(feature, &samples[s]);
  *index = s;
  // Success is 1 here, not the 0 of updateUserSamples, and index is written only then.
  return 1;
}

template <typename Sample>
int32_t updateUserSamples(const uint8_t* features, const ScoreEntry* scores,
                          const AssignmentEntry* assignment, int32_t queryCount,
                          int32_t samplesPerUser, int32_t userCount, Sample* samples,
                          ReplacementEntry* replaced, float low, float high, float other) {
  // All uses are counted before any sample is replaced. The sample numbers in scores refer to the
  // features that were matched, and replacementSample chooses by these counts.
  for (int32_t q = 0; q < queryCount; ++q) {
    int32_t u = assignment[q].slot;
    if (u < 0 || u >= userCount) continue;
    int32_t s = scores[int64_t{q} * userCount + u].sample;
    if (s < 0 || s >= samplesPerUser) continue;
    Sample* user = samples + int64_t{u} * samplesPerUser;
    // Counts from the caller's bytes may already stand at the maximum:
    // halve before counting, so the increment never overflows.
    if (user[s].useCount == INT32_MAX) {
      for (int32_t k = 0; k < samplesPerUser; ++k) {
        if (!sampleEmpty(user[k])) user[k].useCount /= 2;
      }
    }
    // Counting up from the -1 of a reset sample would give 0, and scoreFeatures would then match
    // it as a filled one.
    if (sampleEmpty(user[s])) continue;
    user[s].useCount += 1;
    // Halving all the user's counts together keeps their order, apart from new ties, and leaves
    // room to count on.
    if (user[s].useCount == INT32_MAX) {
      for (int32_t k = 0; k < samplesPerUser; ++k) {
        if (!sampleEmpty(user[k])) user[k].useCount /= 2;
      }
    }
  }
  for (int32_t q = 0; q < queryCount; ++q) {
    replaced[q] = {-1, -1};
    int32_t u = assignment[q].slot;
    if (u < 0 || u >= userCount) continue;
    float score = assignment[q].score;
    // Both bounds are exclusive, and a NaN score fails the test: with low 60 and high 80, 70
    // passes but 60 and 80 do not.
    if (!(score > low && score < high)) continue;
    bool otherAbove = false;
    for (int32_t v = 0; v < userCount && !otherAbove; ++v) {
      // Another user scoring exactly other does not block the replacement; only a higher score
      // does.
      otherAbove = v != u && scores[int64_t{q} * userCount + v].score > other;
    }
    if (otherAbove) continue;
    Sample* user = samples + int64_t{u} * samplesPerUser;
    int32_t s = replacementSample(samplesPerUser, user);
    // Recorded before the check, so on failure the entry {u, -1} names the user with no usable
    // sample. Samples replaced for earlier queries stay replaced, and later entries are not
    // written.
    replaced[q] = {u, s};
    if (s < 0) return kScoringNoUsableSample;
    writeSample(features + int64_t{q} * kFeatureBytesOf<Sample>, &user[s]);
  }
  return 0;
}

template <typename Sample>
int32_t setSampleFlags(int32_t count, Sample* samples, int32_t first, int32_t last, uint32_t bits,
                       uint64_t tag, bool set) {
  if (rangeBad(count, first, last)) return kScoringBadCount;
  for (int32_t s = first; s <= last; ++s) {
    // Tag 0 means no filter, so it cannot pick out just the untagged samples.
    if (tag != 0 && samples[s].sampleTag != tag) continue;
    samples[s].sampleFlags = set ? (samples[s].sampleFlags | bits) : (samples[s].sampleFlags & ~bits);
  }
  return 0;
}

template <typename Sample>
int32_t setSampleTag(int32_t count, Sample* samples, int32_t first, int32_t last, uint64_t tag) {
  if (rangeBad(count, first, last)) return kScoringBadCount;
  // Empty samples are tagged too, but writeSample sets the tag back to 0 when a feature is stored.
  for (int32_t s = first; s <= last; ++s) samples[s].sampleTag = tag;
  return 0;
}

template <typename Sample>
int32_t countSamples(int32_t count, const Sample* samples, uint32_t mask) {
  int32_t n = 0;
  for (int32_t s = 0; s < count; ++s) {
    // All bits of mask must be set: mask 3 does not count flags 1, and mask 0 counts every sample
    // that is not empty.
    if (!sampleEmpty(samples[s]) && (samples[s].sampleFlags & mask) == mask) ++n;
  }
  return n;
}

// The three sample records the toolkit serves.
#define MIEN_SAMPLE_TOOLKIT(Sample)                                                              \
  template void resetSamples<Sample>(int32_t, Sample*);                                          \
  template int32_t scoreFeatures<Sample>(const uint8_t*, const Sample*, int32_t, int32_t, int32_t, \
                                         const void*, ScoreEntry*);                              \
  template int32_t storeFeature<Sample>(const uint8_t*, int32_t, Sample*, int32_t*);             \
  template int32_t updateUserSamples<Sample>(const uint8_t*, const ScoreEntry*,                 \
                                             const AssignmentEntry*, int32_t, int32_t, int32_t, \
                                             Sample*, ReplacementEntry*, float, float, float);  \
  template int32_t setSampleFlags<Sample>(int32_t, Sample*, int32_t, int32_t, uint32_t,          \
                                          uint64_t, bool);                                       \
  template int32_t setSampleTag<Sample>(int32_t, Sample*, int32_t, int32_t, uint64_t);           \
  template int32_t countSamples<Sample>(int32_t, const Sample*, uint32_t);
// The template bodies are in this source file, so other sources can link only to the records
// listed here; a new record also needs its own matchSample.
MIEN_SAMPLE_TOOLKIT(UserSample256)
MIEN_SAMPLE_TOOLKIT(UserSample)
MIEN_SAMPLE_TOOLKIT(UserSample4096)
#undef MIEN_SAMPLE_TOOLKIT

}  // namespace mien
