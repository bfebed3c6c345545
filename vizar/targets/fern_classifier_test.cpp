/*
 * Checks fern classification from single codes up to whole recognition, using tables planted by
 * hand as byte records instead of trained ones. The early tests pin one rule each with small exact
 * numbers: bit order, patch limits, the lead a class needs, refused input and the choice of the
 * strongest keypoint. The last one compares the classifier with a slow, dense reference on random
 * models. Tests edit the planted vectors first and then ask for a view, which rebuilds the
 * pointers the classifier reads.
 */
#include "vizar/targets/fern_classifier.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <vector>

#include "platform/crt_random.h"
#include "testing/counting_allocator.h"
#include "testing/synthetic_image.h"
#include "vizar/geometry/planar_view_synthesizer.h"

namespace vizar {
namespace {

using testing_support::CountingAllocator;

// Gives 0 to n - 1 and needs n above 0. All draws come from one shared sequence, so adding a call
// changes the values after it.
int32_t below(int32_t n) { return platform::crtRand() % n; }

// A classifier table built by hand: records as byte strings.
struct PlantedFerns {
  // The offsets start at 0, so every test compares a pixel with itself and every fern yields code
  // 0 until a test plants other offsets. The records start with no entries and no offset.
  PlantedFerns(int32_t K, int32_t F, int32_t S, int32_t r)
      : first(F * S), second(F * S), records(static_cast<size_t>(F) << S, {0, 0}) {
    tables.classCount = K;
    tables.fernCount = F;
    tables.testsPerFern = S;
    tables.patchRadius = r;
  }
  // Every code of every fern gets the same record.
  void everyRecord(uint8_t offset, const std::vector<std::pair<uint8_t, uint8_t>>& entries) {
    for (auto& rec : records) {
      // Byte 0 is the entry count and byte 1 the offset, followed by a class and a weight for each
      // entry.
      rec = {static_cast<uint8_t>(entries.size()), offset};
      for (const auto& [c, w] : entries) {
        rec.push_back(c);
        rec.push_back(w);
      }
    }
  }
  // Takes all addresses afresh, because tests assign new records or resize vectors, which can move
  // the storage. The result refers to this object and goes stale with the next such change.
  const FernTables& view() {
    pointers.clear();
    for (const auto& rec : records)
      pointers.push_back(reinterpret_cast<const SparseHistogram*>(rec.data()));
    tables.comparisonFirst = first.data();
    tables.comparisonSecond = second.data();
    tables.histograms = pointers.data();
    return tables;
  }
  std::vector<uint32_t> first, second;
  std::vector<std::vector<uint8_t>> records;
  std::vector<const SparseHistogram*> pointers;
  FernTables tables;
};

// A pyramid whose levels hold given pixels (no blur), for exact patches.
void plainPyramid(FramePyramid& p, int w, int h, int levels, uint32_t seed) {
  // A failed ASSERT leaves this helper but not the calling test. The macro also requires a
  // function that returns void.
  ASSERT_TRUE(p.allocate(w, h, levels));
  for (int L = 0; L < levels; ++L) {
    const Image& im = *p.levels[L];
    // Each level gets a picture from its own seed and is not a reduction of the level below, so a
    // patch read from the wrong level shows up as wrong pixels.
    const auto pixels = testing_support::makeTexturedPicture(im.width, im.height, seed + L);
    std::copy(pixels.begin(), pixels.end(), im.data);
  }
}

// The class starts at -1 and the score at 0, so a score of -FLT_MAX proves that the classifier
// rejected the keypoint.
BlobKeypoint at(float x, float y, float level = 0.0f) { return {x, y, 0.0f, level, -1}; }

TEST(FernClassifier, CodesPutTheFirstTestInTheTopBit) {
  const uint8_t patch[9] = {10, 20, 30, 40, 50, 60, 70, 80, 90};
  struct Row {
    std::vector<uint32_t> first, second;
    uint32_t code;
  };
  // A bit is set when the first pixel is darker than the second. In the three-test row 10 < 90
  // gives 1, 90 < 10 gives 0 and 40 < 60 gives 1, read from the top as 101.
  const Row rows[] = {
      {{0}, {1}, 1},
      {{1}, {0}, 0},
      {{4}, {4}, 0},  // equal bytes are not less
      {{0, 8, 3}, {8, 0, 5}, 0b101},
      {{8, 0, 0, 0}, {0, 1, 1, 1}, 0b0111},
      {{0, 1, 2, 3, 4, 5, 6, 7, 0, 1, 2, 3}, {8, 8, 8, 8, 8, 8, 8, 8, 0, 0, 0, 0}, 0xFF0},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(computeFernCode(patch, row.first.data(), row.second.data(),
                              static_cast<int32_t>(row.first.size())),
              row.code);
  }
  // Bytes compare unsigned.
  const uint8_t high[2] = {200, 100};
  const uint32_t a = 0, b = 1;
  // As signed bytes 200 would be -56, and 100 < -56 would give 0 instead of the expected 1.
  EXPECT_EQ(computeFernCode(high, &b, &a, 1), 1u);
}

TEST(FernClassifier, PatchFitsFromRadiusUpToBelowTheSizeMinusRadius) {
  FramePyramid p;
  plainPyramid(p, 64, 48, 2, 3);
  const int r = 5;
  uint8_t patch[kMaxFernPatchBytes];
  struct Row {
    float x, y, level;
    bool fits;
  };
  // Positions are rounded by adding 0.5 and truncating: 4.5 becomes 5 and fits, 4.4 becomes 4 and
  // does not. At x 58 the patch covers columns 53 to 63, the last of the 64; 58.5 rounds to 59 and
  // would need column 64. Level 1 is 32 x 24, so x ends at 26 and y at 18.
  const Row rows[] = {
      {5.0f, 5.0f, 0, true},        {4.6f, 4.5f, 0, true},      {4.4f, 5.0f, 0, false},
      {58.0f, 42.0f, 0, true},      {58.5f, 5.0f, 0, false},    {59.0f, 5.0f, 0, false},
      {26.0f, 18.0f, 1, true},      {27.0f, 18.0f, 1, false},   {10.0f, 10.0f, 2, false},
      {10.0f, 10.0f, -1, false},    {10.0f, 10.0f, NAN, false}, {NAN, 10.0f, 0, false},
      {1e38f, 10.0f, 0, false},     {-1e38f, 10.0f, 0, false},  {10.0f, INFINITY, 0, false},
      {10.0f, 10.0f, 1e38f, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << row.x << ", " << row.y << " on " << row.level);
    // Clears what the previous row left in the 11 x 11 patch, so old pixels cannot pass for new
    // ones.
    std::fill(patch, patch + 121, 7);
    ASSERT_EQ(extractFernPatch(p, at(row.x, row.y, row.level), patch, r), row.fits);
    if (!row.fits) continue;
    const Image& im = *p.levels[static_cast<int>(row.level)];
    // The top left pixel of the patch, with the same rounding as the extraction.
    const int ix = static_cast<int>(row.x + 0.5f) - r, iy = static_cast<int>(row.y + 0.5f) - r;
    for (int y = 0; y < 11; ++y) {
      for (int x = 0; x < 11; ++x)
        ASSERT_EQ(patch[y * 11 + x], im.data[(iy + y) * im.width + ix + x]);
    }
  }
  // The classifier applies the same rule: ix = r classified, ix = width - r rejected.
  PlantedFerns ferns(1, 1, 1, r);
  ferns.everyRecord(0, {{0, 4}});
  BlobKeypoint kps[2] = {at(5.0f, 5.0f), at(59.0f, 5.0f)};
  ASSERT_TRUE(classifyFernKeypoints(ferns.view(), &p, kps, 2));
  EXPECT_EQ(kps[0].fernClass, 0);
  EXPECT_EQ(kps[0].score, 4.0f);
  EXPECT_EQ(kps[1].fernClass, -1);
  EXPECT_EQ(kps[1].score, -FLT_MAX);
}

TEST(FernClassifier, AcceptsTheBestClassOnlyWhenItClearlyLeads) {
  FramePyramid p;
  plainPyramid(p, 64, 48, 1, 5);
  struct Row {
    int32_t K;
    std::vector<std::pair<uint8_t, uint8_t>> entries;
    uint8_t offset;
    int32_t fernClass;
    float score;
  };
  // A class is accepted when its sum is positive and exceeds the second best by more than a tenth
  // of itself. Each offset unit lowers the score by 1/16 but plays no part in this decision.
  const Row rows[] = {
      {1, {{0, 3}}, 0, 0, 3.0f},                   // one class: second stays 0
      {1, {}, 16, -1, -FLT_MAX},                   // nothing voted: best 0
      {3, {{0, 10}, {2, 9}}, 0, -1, -FLT_MAX},     // 1 is not above 1.0
      {3, {{0, 11}, {2, 9}}, 0, 0, 11.0f},         // 2 is above 1.1
      {3, {{1, 7}, {2, 7}}, 0, -1, -FLT_MAX},      // equal highest sums
      {3, {{2, 20}}, 40, 2, 20.0f - 2.5f},         // offset 40 over two ferns: -5 / 2
      {4, {{1, 9}, {1, 9}, {3, 2}}, 0, 1, 18.0f},  // entries of one class add up
      {2, {{0, 5}, {200, 250}}, 0, 0, 5.0f},       // a class at or above K is ignored
      {256, {{255, 9}}, 0, 255, 9.0f},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << "K " << row.K << " offset " << int{row.offset});
    // Two ferns; the sums below are per fern, hence halved weights.
    PlantedFerns ferns(row.K, 2, 3, 2);
    // A weight of 9 becomes 4 on both ferns, and the remainder loop raises fern 0 to 5, so the sum
    // is 9 again. Offsets are halved without such a repair, so the rows must use even ones.
    std::vector<std::pair<uint8_t, uint8_t>> half = row.entries;
    for (auto& e : half) e.second = static_cast<uint8_t>(e.second / 2);
    ferns.everyRecord(row.offset / 2, half);
    // An odd weight: put the remainder on fern 0's records.
    for (size_t i = 0; i < ferns.records.size() / 2; ++i) {
      // Records lie fern after fern, so the first half belongs to fern 0. The weight of entry e is
      // byte 3 + 2e.
      for (size_t e = 0; e < row.entries.size(); ++e)
        ferns.records[i][3 + 2 * e] += row.entries[e].second % 2;
    }
    BlobKeypoint kp = at(30.0f, 20.0f);
    ASSERT_TRUE(classifyFernKeypoints(ferns.view(), &p, &kp, 1));
    EXPECT_EQ(kp.fernClass, row.fernClass);
    EXPECT_EQ(kp.score, row.score);
  }
}

TEST(FernClassifier, RefusesTablesItCannotClassify) {
  FramePyramid p;
  plainPyramid(p, 64, 48, 1, 5);
  struct Row {
    const char* what;
    int32_t K, F, S, r;
    uint32_t badOffset;  // written into test 0 when non-zero
  };
  // Each row breaks one limit and keeps the other values valid, so a refusal can be traced to that
  // limit.
  const Row rows[] = {
      {"257 classes", 257, 2, 2, 2, 0},
      {"65 ferns", 4, 65, 2, 2, 0},
      {"no classes", 0, 2, 2, 2, 0},
      {"no ferns", 4, 0, 2, 2, 0},
      {"S 0", 4, 2, 0, 2, 0},
      {"S 13", 4, 2, 13, 2, 0},
      {"r 13", 4, 2, 2, 13, 0},
      {"r -1", 4, 2, 2, -1, 0},
      {"offset 25 at r 2", 4, 2, 2, 2, 25},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // The storage is built with usable sizes and the bad values are written into the table header
    // afterwards. The classifier has to refuse them from the header alone.
    PlantedFerns ferns(std::max(row.K, 1), std::max(row.F, 1), std::clamp(row.S, 1, 13), 2);
    ferns.everyRecord(0, {{0, 9}});
    ferns.tables.classCount = row.K;
    ferns.tables.fernCount = row.F;
    ferns.tables.testsPerFern = row.S;
    ferns.tables.patchRadius = row.r;
    // A patch of radius 2 has 25 pixels, so 24 is the last valid offset.
    if (row.badOffset) ferns.first[0] = row.badOffset;
    if (row.F > static_cast<int32_t>(ferns.first.size())) {
      ferns.first.resize(row.F * 2);
      ferns.second.resize(row.F * 2);
    }
    BlobKeypoint kp = at(30.0f, 20.0f);
    // A recognizable value: a refused call must leave the keypoint as it was, which differs from
    // rejecting a keypoint.
    kp.score = 3.0f;
    EXPECT_FALSE(classifyFernKeypoints(ferns.view(), &p, &kp, 1));
    EXPECT_EQ(kp.score, 3.0f) << "nothing written";
    std::vector<FernMatch> matches(std::max(row.K, 1));
    EXPECT_EQ(recognizeModelKeypoints(ferns.view(), &p, &kp, 1, matches.data(), row.K), 0);
  }
  PlantedFerns ok(4, 2, 2, 2);
  ok.everyRecord(0, {{0, 9}});
  BlobKeypoint kp = at(30.0f, 20.0f);
  FernMatch matches[4];
  // A null pyramid or null keypoints are refused, while a count of zero succeeds with nothing to
  // do.
  EXPECT_FALSE(classifyFernKeypoints(ok.view(), nullptr, &kp, 1));
  EXPECT_FALSE(classifyFernKeypoints(ok.view(), &p, nullptr, 1));
  EXPECT_TRUE(classifyFernKeypoints(ok.view(), &p, &kp, 0));
  // The match capacity must equal the class count exactly, so 3 slots for 4 classes give no
  // matches.
  EXPECT_EQ(recognizeModelKeypoints(ok.view(), &p, &kp, 1, matches, 3), 0) << "K differs";
  EXPECT_EQ(recognizeModelKeypoints(ok.view(), &p, &kp, 1, nullptr, 4), 0);
  EXPECT_EQ(recognizeModelKeypoints(ok.view(), &p, &kp, 1, matches, 4), 1);
  // Passed on directly below, since asking for a new view would put the pointer back.
  ok.tables.histograms = nullptr;
  EXPECT_FALSE(classifyFernKeypoints(ok.tables, &p, &kp, 1));
}

TEST(FernClassifier, EachClassKeepsItsStrongestKeypointTheFirstOfEqualOnes) {
  // Records depend on the code: class = code of the single one-test fern,
  // weight from the record; the two keypoints below give different codes.
  PlantedFerns ferns(3, 1, 1, 1);
  ferns.first[0] = 3;   // (-1, 0)
  ferns.second[0] = 5;  // (+1, 0)
  FramePyramid flat;
  ASSERT_TRUE(flat.allocate(64, 48, 1));
  Image& im = *flat.levels[0];
  for (uint32_t y = 0; y < im.height; ++y) {
    // Brightness climbs to the middle column and falls again, so the side a keypoint lies on
    // decides its code.
    for (uint32_t x = 0; x < im.width; ++x)
      im.data[y * im.width + x] = static_cast<uint8_t>(x < 32 ? x : 64 - x);
  }
  // Left half: rising (code 1), right half: falling (code 0).
  ferns.records[1] = {1, 0, 2, 5};    // code 1: class 2, 5
  ferns.records[0] = {1, 40, 2, 10};  // code 0: class 2, 10 - 2.5 = 7.5
  // At (10, 10) the test compares 9 < 11 and gives code 1; at (50, 10) it compares 15 < 13 and
  // gives code 0. The scores are therefore 5, 7.5, 5 and 7.5.
  BlobKeypoint kps[4] = {at(10, 10), at(50, 10), at(12, 20), at(40, 30)};
  FernMatch matches[3];
  // Four keypoints vote for class 2 but make one match. Matches are packed to the front, so class
  // 2 sits in slot 0 and the unused slots hold -FLT_MAX.
  ASSERT_EQ(recognizeModelKeypoints(ferns.view(), &flat, kps, 4, matches, 3), 1);
  EXPECT_EQ(kps[0].score, 5.0f);
  EXPECT_EQ(kps[1].score, 7.5f);
  EXPECT_EQ(matches[0].classIndex, 2);
  EXPECT_EQ(matches[0].detection, 1) << "7.5 replaces 5.0";
  EXPECT_EQ(matches[0].score, 7.5f);
  EXPECT_EQ(matches[1].score, -FLT_MAX);
  EXPECT_EQ(matches[2].score, -FLT_MAX);

  ferns.records[0] = {1, 0, 2, 5};  // now every keypoint scores 5.0
  ASSERT_EQ(recognizeModelKeypoints(ferns.view(), &flat, kps, 4, matches, 3), 1);
  EXPECT_EQ(matches[0].detection, 0) << "equal scores keep the first";

  // Without entries every sum is 0, which no class can win.
  ferns.records[0] = ferns.records[1] = {0, 0};
  EXPECT_EQ(recognizeModelKeypoints(ferns.view(), &flat, kps, 4, matches, 3), 0);
}

// Classification written the long way: dense per-code class tables, the best
// and second best from a sorted copy.
void referenceClassify(const FernTables& t, const FramePyramid& p, BlobKeypoint& kp) {
  const int r = t.patchRadius, side = 2 * r + 1;
  // NaN fails both comparisons, so it is never cast to a level index.
  const bool levelOk = kp.level >= 0.0f && kp.level < p.levelCount;
  const Image* im = levelOk ? p.levels[static_cast<int>(kp.level)] : nullptr;
  // Kept as double because 1e38 and infinity have no int value. The cast to int waits until the
  // range check has passed.
  const double fx = std::trunc(kp.x + 0.5f);  // truncation of the float sum
  const double fy = std::trunc(kp.y + 0.5f);
  if (!im || !(fx >= r && fx < static_cast<double>(im->width) - r && fy >= r &&
               fy < static_cast<double>(im->height) - r)) {
    kp.fernClass = -1;
    kp.score = -FLT_MAX;
    return;
  }
  const int ix = static_cast<int>(fx), iy = static_cast<int>(fy);
  std::vector<int64_t> sums(t.classCount, 0);
  int64_t penalty = 0;
  for (int f = 0; f < t.fernCount; ++f) {
    uint32_t code = 0;
    for (int s = 0; s < t.testsPerFern; ++s) {
      const uint32_t a = t.comparisonFirst[f * t.testsPerFern + s];
      const uint32_t b = t.comparisonSecond[f * t.testsPerFern + s];
      // An offset counts along the rows of the patch: with side 5, offset 13 is column 3 of row 2.
      const int ax = ix - r + static_cast<int>(a % side), ay = iy - r + static_cast<int>(a / side);
      const int bx = ix - r + static_cast<int>(b % side), by = iy - r + static_cast<int>(b / side);
      const bool bit = im->data[ay * im->width + ax] < im->data[by * im->width + bx];
      code |= (bit ? 1u : 0u) << (t.testsPerFern - 1 - s);
    }
    // Records are addressed by fern times 2^S plus code and read as plain bytes: count, offset,
    // then pairs.
    const auto* rec = reinterpret_cast<const uint8_t*>(t.histograms[(f << t.testsPerFern) + code]);
    penalty += rec[1];
    for (int e = 0; e < rec[0]; ++e) {
      if (rec[2 + 2 * e] < t.classCount) sums[rec[2 + 2 * e]] += rec[3 + 2 * e];
    }
  }
  std::vector<int64_t> sorted = sums;
  std::sort(sorted.rbegin(), sorted.rend());
  const int64_t best = sorted[0], second = sorted.size() > 1 ? sorted[1] : 0;
  // The first of equal sums is found, but equal leaders differ by 0 and fail the test below
  // anyway.
  const int bestIndex = static_cast<int>(std::find(sums.begin(), sums.end(), best) - sums.begin());
  if (best > 0 && static_cast<float>(best - second) > 0.1f * static_cast<float>(best)) {
    kp.fernClass = bestIndex;
    // Sums are whole numbers and the penalty a multiple of 1/16, small enough here for a float to
    // hold exactly. That is why the test can compare scores for equality.
    kp.score = static_cast<float>(best) + static_cast<float>(penalty) * -0.0625f;
  } else {
    kp.fernClass = -1;
    kp.score = -FLT_MAX;
  }
}

TEST(FernClassifier, MatchesADenseReferenceOnRandomModels) {
  FramePyramid p;
  const auto frame = testing_support::makeTexturedPicture(160, 120, 21);
  ASSERT_TRUE(p.build(frame.data(), 160, 120, 3, 7));
  for (uint32_t seed = 1; seed <= 40; ++seed) {
    SCOPED_TRACE(seed);
    platform::crtSrand(seed);
    // Every fourth seed may draw up to 256 classes, the others at most 12. S ends at 8 to keep the
    // record count at or below 64 x 256 = 16384.
    const int32_t K = 1 + below(seed % 4 == 0 ? 256 : 12), F = 1 + below(64), S = 1 + below(8);
    const int32_t r = below(13), side = 2 * r + 1;
    PlantedFerns ferns(K, F, S, r);
    for (auto& o : ferns.first) o = static_cast<uint32_t>(below(side * side));
    for (auto& o : ferns.second) o = static_cast<uint32_t>(below(side * side));
    for (auto& rec : ferns.records) {
      const int num = below(std::min(K, 6) + 1);
      rec = {static_cast<uint8_t>(num), static_cast<uint8_t>(below(256))};
      for (int e = 0; e < num; ++e) {
        // Every fifth seed also draws classes just past K, which must be ignored. The mask wraps
        // values above 255, as a class has one byte.
        rec.push_back(static_cast<uint8_t>(below(K + (seed % 5 == 0 ? 3 : 0)) & 0xFF));
        rec.push_back(static_cast<uint8_t>(below(256)));
      }
    }
    const FernTables& t = ferns.view();
    std::vector<BlobKeypoint> kps(300);
    for (auto& kp : kps) {
      // Positions reach past all borders and level 3 lies above the three built levels, so
      // rejected keypoints are covered too.
      kp = at(randomFloat(-20.0f, 180.0f), randomFloat(-20.0f, 140.0f),
              static_cast<float>(below(4)));
    }
    kps[0].level = NAN;
    kps[1].x = 1e38f;
    kps[2].y = -INFINITY;
    std::vector<BlobKeypoint> expected = kps;
    for (auto& kp : expected) referenceClassify(t, p, kp);
    // Counts from here on, after the expected results are ready, so that it sees the classifier's
    // allocations and not the reference's.
    CountingAllocator alloc;
    ASSERT_TRUE(classifyFernKeypoints(t, &p, kps.data(), static_cast<int32_t>(kps.size())));
    EXPECT_EQ(alloc.allocations(), 0);
    int accepted = 0;
    for (size_t i = 0; i < kps.size(); ++i) {
      ASSERT_EQ(kps[i].fernClass, expected[i].fernClass) << i;
      ASSERT_EQ(kps[i].score, expected[i].score) << i;
      accepted += kps[i].fernClass >= 0;
    }
    // Guards against a run where everything is rejected and the comparison proves little. With
    // many classes no keypoint need win clearly, so nothing is asked there.
    if (K < 4) {
      EXPECT_GT(accepted, 0);
    }
  }
}

}  // namespace
}  // namespace vizar
