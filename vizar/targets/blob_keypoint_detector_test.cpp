/*
 * Compares BlobKeypointDetector with blobs taken straight from detectBlobs on the same levels, and
 * follows its threshold ladder from call to call. Levels supplies a small pyramid of borrowed
 * images, and referenceBlobs collects the unsorted, uncut result at one threshold. Because a
 * successful detection moves the ladder, the tests read the current threshold before they detect,
 * or use a fresh detector. Other tests cover refused arguments, a full candidate buffer, buffer
 * reuse between frames and allocation failures.
 */
#include "vizar/targets/blob_keypoint_detector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <vector>

#include "testing/counting_allocator.h"
#include "testing/synthetic_image.h"
#include "vizar/core/pyramid.h"
#include "vizar/features/blob_detector.h"

namespace vizar {
namespace {

using testing_support::CountingAllocator;
using testing_support::Pixels;

// Levels of 2 x 2 means over a picture, as borrowed images.
struct Levels {
  // Builds the pixel buffers first and wraps them in a second pass. The images point into pixels
  // and the pointers into images, so neither vector may be changed in size afterwards.
  Levels(const Pixels& base, int width, int height, int count) {
    pixels.push_back(base);
    int w = width, h = height;
    for (int k = 1; k < count; ++k) {
      // Integer halving drops an odd last row or column: 160 x 120 gives 80 x 60, while a width of
      // 5 would give 2.
      Pixels next(static_cast<size_t>(w / 2) * (h / 2));
      downsample2x2(pixels.back().data(), next.data(), w, h, 1);
      pixels.push_back(std::move(next));
      w /= 2;
      h /= 2;
    }
    // Sized once before any address is taken; growing the vector inside the loop could move the
    // images and leave earlier pointers dangling.
    images.resize(count);
    // Restarts at full size and repeats the same halving, so the size given to wrap matches the
    // buffer made for level k.
    w = width;
    h = height;
    for (int k = 0; k < count; ++k) {
      images[k].init();
      images[k].wrap(pixels[k].data(), w, h, 1);
      pointers.push_back(&images[k]);
      w /= 2;
      h /= 2;
    }
  }
  const Image* const* data() const { return pointers.data(); }
  int count() const { return static_cast<int>(pointers.size()); }

  std::vector<Pixels> pixels;
  std::vector<Image> images;
  std::vector<const Image*> pointers;
};

std::vector<int32_t> ladderOf(const BlobKeypointDetector& d) {
  return std::vector<int32_t>(d.thresholds, d.thresholds + d.thresholdSteps);
}

// Every blob of every level at one threshold, straight from detectBlobs.
std::vector<BlobKeypoint> referenceBlobs(const Levels& levels, int threshold) {
  std::vector<BlobKeypoint> all;
  for (int L = 0; L < levels.count(); ++L) {
    const Image& im = *levels.data()[L];
    std::vector<int16_t> lap(static_cast<size_t>(im.width) * im.height);
    std::vector<BlobKeypoint> found(10000);
    // The literals 3 and 1 repeat the detector's default laplacianDistance and minResponse and
    // must change with them. The limit of 10000 applies per level here, whereas the detector
    // shares it among all levels, so the two agree while the total stays below it.
    const int n = detectBlobs(im.data, im.width, im.height, 0, 3, 1, threshold, lap.data(),
                              found.data(), sizeof(BlobKeypoint), 10000, nullptr);
    for (int i = 0; i < n; ++i) {
      found[i].level = static_cast<float>(L);
      all.push_back(found[i]);
    }
  }
  return all;
}

TEST(BlobKeypointDetector, LadderFollowsTheRoundedDownStep) {
  struct Row {
    int32_t high, low, steps;
    std::vector<int32_t> ladder;
  };
  // For 50, 10, 7 the step is 40 / 6 = 6, so the top is 10 + 6 * 6 = 46. The last row needs a step
  // of 4294967295, which fits in 64 bits but not in 32.
  const Row rows[] = {
      {50, 10, 9, {10, 15, 20, 25, 30, 35, 40, 45, 50}},
      {50, 10, 1, {10}},
      {50, 10, 7, {10, 16, 22, 28, 34, 40, 46}},  // the top is below high
      {10, 10, 3, {10, 10, 10}},
      {INT32_MAX, INT32_MIN, 2, {INT32_MIN, INT32_MAX}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << row.high << ", " << row.low << ", " << row.steps);
    BlobKeypointDetector d;
    ASSERT_TRUE(d.setThresholds(row.high, row.low, row.steps));
    EXPECT_EQ(ladderOf(d), row.ladder);
    EXPECT_EQ(d.thresholdIndex, row.steps - 1);
    EXPECT_EQ(d.initialThresholdIndex, row.steps - 1);
    int32_t h = 0, l = 0, s = 0;
    d.getThresholds(&h, &l, &s);
    EXPECT_EQ(h, row.high);
    EXPECT_EQ(l, row.low);
    EXPECT_EQ(s, row.steps);
  }
}

TEST(BlobKeypointDetector, RefusedLadderKeepsThePreviousOne) {
  BlobKeypointDetector d;
  // Moved off the top, because a refused call that wrongly reset the index to 8 would otherwise go
  // unnoticed.
  d.thresholdIndex = 3;
  EXPECT_FALSE(d.setThresholds(10, 50, 9));
  EXPECT_FALSE(d.setThresholds(50, 10, 0));
  EXPECT_FALSE(d.setThresholds(50, 10, -4));
  EXPECT_EQ(ladderOf(d), (std::vector<int32_t>{10, 15, 20, 25, 30, 35, 40, 45, 50}));
  EXPECT_EQ(d.thresholdIndex, 3);

  CountingAllocator alloc;
  // Fails the next allocation, which is the new ladder. The arguments are valid, so the refusal
  // can come from memory alone.
  alloc.failAt(0);
  EXPECT_FALSE(d.setThresholds(60, 20, 5));
  EXPECT_EQ(ladderOf(d).size(), 9u);
  EXPECT_EQ(d.highThreshold, 50);
}

TEST(BlobKeypointDetector, ReturnsTheStrongestOfAllLevelsInTheirOwnCoordinates) {
  const int w = 320, h = 240;
  const Levels levels(testing_support::makeTexturedPicture(w, h, 7), w, h, 3);
  BlobKeypointDetector d;
  ASSERT_TRUE(d.valid());
  // Read before detecting: the call moves the index, and currentThreshold would then give the
  // value for the next frame.
  const int threshold = d.currentThreshold();
  std::vector<BlobKeypoint> expected = referenceBlobs(levels, threshold);
  // Well above the 50 requested below, so the detector really has to drop candidates.
  ASSERT_GT(expected.size(), 60u);
  bool coarse = false;
  for (const BlobKeypoint& b : expected) coarse = coarse || b.level > 0;
  ASSERT_TRUE(coarse) << "the picture must give blobs above level 0";
  std::stable_sort(expected.begin(), expected.end(), compareBlobsByScore);

  const int max = 50;
  std::vector<BlobKeypoint> out(max);
  ASSERT_EQ(d.detectLevels(levels.data(), levels.count(), out.data(), max), max);
  // candidateCount keeps the number found before the cut to max, so it must equal the whole
  // reference.
  EXPECT_EQ(d.candidateCount, static_cast<int32_t>(expected.size()));
  for (int i = 0; i < max; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(out[i].score, expected[i].score);
    // Blobs of equal score may come out in either order, so scores are compared by rank, but
    // position and level are looked up anywhere in the reference.
    EXPECT_EQ(out[i].fernClass, -1);
    // Each keypoint is a blob of its own level at its own level's position.
    const bool known = std::any_of(expected.begin(), expected.end(), [&](const BlobKeypoint& e) {
      return e.x == out[i].x && e.y == out[i].y && e.level == out[i].level &&
             e.score == out[i].score;
    });
    EXPECT_TRUE(known);
    // Level 2 of a 320 x 240 picture is 80 x 60, so x there must be below 80; coordinates scaled
    // up to level 0 could break this.
    const Image& level = *levels.data()[static_cast<int>(out[i].level)];
    EXPECT_LT(out[i].x, static_cast<float>(level.width));
    EXPECT_LT(out[i].y, static_cast<float>(level.height));
  }
}

TEST(BlobKeypointDetector, LadderStepsUpAfterTooManyAndDownOtherwiseStoppingAtTheEnds) {
  const int w = 320, h = 240;
  const Levels levels(testing_support::makeTexturedPicture(w, h, 3), w, h, 2);
  // Larger than the candidate buffer of 10000, so a request for 20000 can never count as too many
  // and the ladder goes down.
  std::vector<BlobKeypoint> out(20000);
  BlobKeypointDetector d;
  const int found = static_cast<int>(referenceBlobs(levels, d.currentThreshold()).size());
  ASSERT_GT(found, 2);

  // Few enough: all come back, one step down per frame until index 0 stays.
  EXPECT_EQ(d.detectLevels(levels.data(), levels.count(), out.data(), found), found);
  EXPECT_EQ(d.thresholdIndex, 7);
  // Seven calls bring the index from 7 to 0; the other three check that it stays there.
  for (int i = 0; i < 10; ++i) d.detectLevels(levels.data(), levels.count(), out.data(), 20000);
  EXPECT_EQ(d.thresholdIndex, 0);
  EXPECT_EQ(d.currentThreshold(), 10);

  // Too many: exactly max, one step up per frame until the top stays.
  EXPECT_EQ(d.detectLevels(levels.data(), levels.count(), out.data(), 1), 1);
  EXPECT_EQ(d.thresholdIndex, 1);
  for (int i = 0; i < 10; ++i) d.detectLevels(levels.data(), levels.count(), out.data(), 1);
  EXPECT_EQ(d.thresholdIndex, 8);
  // A max of 0 is a legal request. Any candidate then exceeds it, so the index stays at the top;
  // finding none would have lowered it to 7.
  EXPECT_EQ(d.detectLevels(levels.data(), levels.count(), out.data(), 0), 0);
  EXPECT_EQ(d.thresholdIndex, 8);
}

TEST(BlobKeypointDetector, FullCandidateBufferOnLevelZeroStopsTheLevelLoop) {
  const int w = 640, h = 480;
  const Levels levels(testing_support::makeNoise(w, h, 1, 11), w, h, 3);
  BlobKeypointDetector d;
  // A single threshold of 0 lets the noise fill the candidate buffer on level 0, and with one step
  // the ladder cannot move.
  ASSERT_TRUE(d.setThresholds(0, 0, 1));
  std::vector<BlobKeypoint> out(20000);
  const int n = d.detectLevels(levels.data(), levels.count(), out.data(), 20000);
  ASSERT_EQ(n, BlobKeypointDetector::kDefaultMaxCandidates);
  for (int i = 0; i < n; ++i) ASSERT_EQ(out[i].level, 0.0f) << i;
}

TEST(BlobKeypointDetector, RefusesMissingInputAndStopsAtAMissingLevel) {
  const int w = 160, h = 120;
  Levels levels(testing_support::makeTexturedPicture(w, h, 5), w, h, 2);
  std::vector<BlobKeypoint> out(100);
  BlobKeypointDetector d;
  EXPECT_EQ(d.detectLevels(nullptr, 2, out.data(), 100), 0);
  EXPECT_EQ(d.detectLevels(levels.data(), 0, out.data(), 100), 0);
  EXPECT_EQ(d.detectLevels(levels.data(), 2, out.data(), -1), 0);
  EXPECT_EQ(d.detectLevels(levels.data(), 2, nullptr, 100), 0);
  EXPECT_EQ(d.thresholdIndex, 8) << "a refused call leaves the ladder";

  // A null level 1 (a pyramid that could not be built) keeps level 0's blobs.
  const std::vector<BlobKeypoint> level0Only = [&] {
    Levels one(levels.pixels[0], w, h, 1);
    // 50 is the detector's threshold at this point: the top of the default ladder, which the
    // refused calls above did not leave.
    std::vector<BlobKeypoint> r = referenceBlobs(one, 50);
    return r;
  }();
  const Image* broken[2] = {levels.data()[0], nullptr};
  EXPECT_EQ(d.detectLevels(broken, 2, out.data(), 100),
            std::min<int>(100, static_cast<int>(level0Only.size())));
  for (int i = 0; i < std::min<int>(100, static_cast<int>(level0Only.size())); ++i)
    EXPECT_EQ(out[i].level, 0.0f);
}

TEST(BlobKeypointDetector, DetectsOnTheLevelsOfAFramePyramid) {
  const int w = 320, h = 240;
  const Pixels frame = testing_support::makeTexturedPicture(w, h, 12);
  FramePyramid pyramid;
  ASSERT_TRUE(pyramid.build(frame.data(), w, h, 3, 7));
  std::vector<BlobKeypoint> viaPyramid(300), viaLevels(300);
  // Two detectors, since a second call on the same one would run at the next ladder step and could
  // find other blobs.
  BlobKeypointDetector a, b;
  const int n = a.detect(&pyramid, viaPyramid.data(), 300);
  ASSERT_GT(n, 0);
  ASSERT_EQ(b.detectLevels(pyramid.levels, pyramid.levelCount, viaLevels.data(), 300), n);
  for (int i = 0; i < n; ++i) EXPECT_EQ(viaPyramid[i].score, viaLevels[i].score);
  EXPECT_EQ(a.detect(nullptr, viaPyramid.data(), 300), 0);
  FramePyramid empty;
  EXPECT_EQ(a.detect(&empty, viaPyramid.data(), 300), 0);
}

TEST(BlobKeypointDetector, SecondDetectOfOneFrameSizeAllocatesNothing) {
  const int w = 320, h = 240;
  const Levels levels(testing_support::makeTexturedPicture(w, h, 9), w, h, 3);
  std::vector<BlobKeypoint> out(500);
  BlobKeypointDetector d;
  // Created after the detector, so the constructor's candidate buffer and ladder are not counted.
  // The work buffer is sized for level 0 and reused for the smaller levels.
  CountingAllocator alloc;
  d.detectLevels(levels.data(), levels.count(), out.data(), 500);
  EXPECT_EQ(alloc.allocations(), 1) << "the Laplacian buffer, once";
  alloc.reset();
  for (int i = 0; i < 3; ++i) d.detectLevels(levels.data(), levels.count(), out.data(), 500);
  EXPECT_EQ(alloc.allocations(), 0);
}

TEST(BlobKeypointDetector, FailedAllocationsGiveNoKeypoints) {
  const int w = 160, h = 120;
  const Levels levels(testing_support::makeTexturedPicture(w, h, 5), w, h, 2);
  std::vector<BlobKeypoint> out(100);
  testing_support::runWithEachAllocationFailing([&](CountingAllocator& alloc) {
    // Constructed inside the callback so that its two allocations can fail as well as the later
    // work buffer. The first two leave the detector invalid; the third fails inside detectLevels,
    // before the ladder moves.
    BlobKeypointDetector d;
    const bool built = alloc.failures() == 0;
    EXPECT_EQ(d.valid(), built);
    const int before = d.thresholdIndex;
    const int n = d.detectLevels(levels.data(), levels.count(), out.data(), 100);
    if (alloc.failures() > 0) {
      EXPECT_EQ(n, 0);
      EXPECT_EQ(d.thresholdIndex, before);
    } else {
      EXPECT_GT(n, 0);
    }
  });
}

}  // namespace
}  // namespace vizar
