/*
 * Runs whole model builds and checks the finished model, the printed text and the memory left
 * behind. Most builds start from BuildArgs, change a few fields and go through build(), which
 * hands the model to a ModelPtr; an OutputCapture around the call collects what was printed. The
 * ExampleModel tests instead share one larger model made once for the suite, so a test that
 * changes it has to put it back. Where blocks are counted, the CountingAllocator is created before
 * the build and read after its model is gone.
 */
#include "vizar/targets/target_model_builder.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "platform/crt_random.h"
#include "testing/counting_allocator.h"
#include "testing/memory_stream.h"
#include "testing/output_capture.h"
#include "testing/synthetic_image.h"
#include "vizar/core/allocator_hooks.h"
#include "vizar/targets/fern_classifier.h"
#include "vizar/targets/model_target_detector.h"
#include "vizar/targets/testing/rendered_recognition.h"
#include "vizar/targets/testing/test_target_model.h"

namespace vizar {
namespace {

using testing_support::OutputCapture;

// Models from the builder are freed through the allocator hooks, not with plain delete. unique_ptr
// does not call the deleter for a null pointer, so a refused build needs no special case.
struct ModelDeleter {
  void operator()(TargetModel* m) const { hookDelete(m); }
};
using ModelPtr = std::unique_ptr<TargetModel, ModelDeleter>;

// The build's arguments, small enough by default for a quick build.
struct BuildArgs {
  int32_t srcWidth = 640, srcHeight = 480;
  int32_t detWidth = 160, detHeight = 120;
  int32_t S = 8, F = 10, K = 20, r = 8, L = 1;
  int32_t keypointViews = 10, trainingViews = 40;
  // Length of the longer side of the model image: 640 x 480 at 320 gives 320 x 240. The detection
  // size is set separately.
  int32_t modelSize = 320;
  uint32_t modelParameter = 3;
  const int32_t* preset = nullptr;
  // When given, one channel at the detection size; pixels at 255 mark where points may lie.
  const Image* mask = nullptr;
  // Chooses the picture only. The random views of the build come from the crtSrand sequence.
  uint32_t seed = 7;
};

std::vector<uint8_t> pictureFor(const BuildArgs& a) {
  return testing_support::makeTexturedPicture(a.srcWidth, a.srcHeight, a.seed);
}

// The image is passed apart from the arguments so that a test can pair valid arguments with a null
// or featureless picture.
ModelPtr build(const BuildArgs& a, const uint8_t* image) {
  return ModelPtr(buildTargetModel(image, a.srcWidth, a.srcHeight, a.detWidth, a.detHeight, a.S,
                                   a.F, a.K, a.r, a.L, a.keypointViews, a.trainingViews,
                                   a.modelSize, a.modelParameter, 0, 0, a.preset, a.mask));
}

// The tests search for this text byte for byte, including the space before the newline. side is
// the model size and is printed twice.
std::string warning(int w, int h, int side) {
  char line[256];
  std::snprintf(line, sizeof line,
                "### WARNING !!! ###  the size of the input image (%d x %d) may too small. please "
                "use images more than %d x %d pixels if possible \n",
                w, h, side, side);
  return line;
}

TEST(BuildTargetModel, SizesTheModelImageByItsLongerSide) {
  struct Row {
    int srcW, srcH, mw, mh;
    bool warns;
  };
  // 500 x 333 gives a short side of 333 * 320 / 500 = 213.12, stored as 213. The 200 x 150 picture
  // is smaller than 320 both ways: it is enlarged to 320 x 240 and draws the warning.
  for (const Row& row : {Row{640, 480, 320, 240, false}, Row{480, 640, 240, 320, false},
                         Row{500, 333, 320, 213, false}, Row{200, 150, 320, 240, true}}) {
    SCOPED_TRACE(testing::Message() << row.srcW << " x " << row.srcH);
    BuildArgs a;
    a.srcWidth = row.srcW;
    a.srcHeight = row.srcH;
    const auto picture = pictureFor(a);
    OutputCapture out;
    ModelPtr m = build(a, picture.data());
    ASSERT_TRUE(m) << out.text();
    EXPECT_EQ(m->header->modelWidth_, uint32_t(row.mw));
    EXPECT_EQ(m->header->modelHeight_, uint32_t(row.mh));
    // The detection size stays as asked for, whatever the shape of the picture.
    EXPECT_EQ(m->header->detModelWidth_, 160u);
    EXPECT_EQ(m->header->detModelHeight_, 120u);
    EXPECT_EQ(out.text().find(warning(row.srcW, row.srcH, 320)) != std::string::npos, row.warns)
        << out.text();
    // The line above compares the full wording; this one also catches a warning with other numbers
    // in a row that should have none.
    EXPECT_EQ(out.text().find("### WARNING") != std::string::npos, row.warns);
    ASSERT_NE(m->pyramid, nullptr);
  }
}

TEST(BuildTargetModel, CandidateListIsTwiceKWithinTheClassLimit) {
  EXPECT_EQ(modelCandidateCount(1), 2);
  EXPECT_EQ(modelCandidateCount(100), 200);
  // The first training takes every candidate as a class.
  EXPECT_EQ(modelCandidateCount(128), 256);
  // Twice 200 would be 400, so the class limit takes over.
  EXPECT_EQ(modelCandidateCount(200), kMaxFernClasses);
  EXPECT_EQ(modelCandidateCount(600), kMaxFernClasses);
}

TEST(BuildTargetModel, RefusesUnusableArgumentsSilently) {
  BuildArgs base;
  const auto picture = pictureFor(base);
  // Two masks that do not fit the 160 x 120 detection image: one is a column too narrow, the other
  // has the right size but three channels. They are created before the counting allocator and
  // released after it, so their own blocks stay out of its count.
  Image small, rgb;
  ASSERT_TRUE(small.create(159, 120, 1));
  ASSERT_TRUE(rgb.create(160, 120, 3));
  struct Row {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing.
    void (*edit)(BuildArgs&);
  };
  const Row rows[] = {
      {"source width 0", [](BuildArgs& a) { a.srcWidth = 0; }},
      {"source height -1", [](BuildArgs& a) { a.srcHeight = -1; }},
      {"detection width 0", [](BuildArgs& a) { a.detWidth = 0; }},
      {"detection height INT32_MIN", [](BuildArgs& a) { a.detHeight = INT32_MIN; }},
      {"K 0", [](BuildArgs& a) { a.K = 0; }},
      {"K 257", [](BuildArgs& a) { a.K = 257; }},
      {"K 600", [](BuildArgs& a) { a.K = 600; }},
      {"K 1025", [](BuildArgs& a) { a.K = 1025; }},
      {"F 0", [](BuildArgs& a) { a.F = 0; }},
      {"F 65", [](BuildArgs& a) { a.F = 65; }},
      {"S 0", [](BuildArgs& a) { a.S = 0; }},
      {"S 13", [](BuildArgs& a) { a.S = 13; }},
      {"r 0", [](BuildArgs& a) { a.r = 0; }},
      {"r 13", [](BuildArgs& a) { a.r = 13; }},
      {"levels 0", [](BuildArgs& a) { a.L = 0; }},
      {"levels 4", [](BuildArgs& a) { a.L = 4; }},
      {"keypoint views 0", [](BuildArgs& a) { a.keypointViews = 0; }},
      {"keypoint views 32767", [](BuildArgs& a) { a.keypointViews = 32767; }},
      {"training views 0", [](BuildArgs& a) { a.trainingViews = 0; }},
      {"training views 32767", [](BuildArgs& a) { a.trainingViews = 32767; }},
      {"model size 0", [](BuildArgs& a) { a.modelSize = 0; }},
      {"model size 641", [](BuildArgs& a) { a.modelSize = 641; }},
      // 1000 x 1 at 320 rounds the short side to 0.
      {"model side of 0", [](BuildArgs& a) {
         // The picture buffer still holds 640 * 480 bytes, more than the 1000 that these sizes
         // describe.
         a.srcWidth = 1000;
         a.srcHeight = 1;
       }},
  };
  {
  testing_support::CountingAllocator alloc;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Starts again from the valid arguments, so each row tests one fault and edits do not add up.
    BuildArgs a = base;
    row.edit(a);
    OutputCapture out;
    EXPECT_FALSE(build(a, picture.data()));
    EXPECT_EQ(out.text(), "");
  }
  for (const Image* mask : {&small, &rgb}) {
    BuildArgs a = base;
    a.mask = mask;
    OutputCapture out;
    EXPECT_FALSE(build(a, picture.data()));
    EXPECT_EQ(out.text(), "");
  }
  {
    OutputCapture out;
    EXPECT_FALSE(build(base, nullptr));
    EXPECT_EQ(out.text(), "");
  }
  // Covers the rows, both masks and the null image together: a refusal may allocate, but must give
  // everything back.
  EXPECT_EQ(alloc.liveBlocks(), 0);
  }
  small.release();
  rgb.release();
}

TEST(BuildTargetModel, TooFewKeypointsEndTheBuildWithTheReason) {
  BuildArgs a;
  // A constant picture has no blobs to find, while the masked case uses a textured picture and has
  // its keypoints excluded. Both have to end with the same count of 0.
  const auto flat = testing_support::makeConstant(a.srcWidth, a.srcHeight, 1, 100);
  const auto picture = pictureFor(a);
  Image empty;
  ASSERT_TRUE(empty.create(160, 120, 1));  // no pixel at 255
  // The spelling is part of the text compared, so it has to change together with the message in
  // the builder.
  const std::string reason =
      "### ERORR!!! ###\nThere are not enough keypoints in model image : 0.\n";
  {
  testing_support::CountingAllocator alloc;
  {
    OutputCapture out;
    EXPECT_FALSE(build(a, flat.data()));
    EXPECT_EQ(out.text(), reason);
  }
  {
    a.mask = &empty;
    OutputCapture out;
    EXPECT_FALSE(build(a, picture.data()));
    EXPECT_EQ(out.text(), reason);
  }
  EXPECT_EQ(alloc.liveBlocks(), 0);
  }
  empty.release();
}

TEST(BuildTargetModel, TooFewTrackingPointsEndTheBuildWithTheirReason) {
  // Keypoints are found at the detection size, but a 60 x 45 model image
  // is narrower than the level-0 grid's margins.
  BuildArgs a;
  // 640 x 480 at 60 gives the 60 x 45 model image; detection still works at 160 x 120.
  a.modelSize = 60;
  const auto picture = pictureFor(a);
  OutputCapture out;
  testing_support::CountingAllocator alloc;
  EXPECT_FALSE(build(a, picture.data()));
  const std::string& text = out.text();
  // The "points:" line shows that the keypoint stage had succeeded, so the failure comes from the
  // later stage. The count at the end of the reason is left out of the comparison.
  EXPECT_NE(text.find("points:"), std::string::npos) << text;
  EXPECT_NE(text.find("### ERORR!!! ###\nThere are not enough tracking points in model image : "),
            std::string::npos)
      << text;
  // Here the build gives up after its keypoints and training, so this checks that a partly filled
  // model is freed.
  EXPECT_EQ(alloc.liveBlocks(), 0);
}

TEST(BuildTargetModel, AMaskKeepsKeypointsAndTrackingPointsOnIt) {
  BuildArgs a;
  const auto picture = pictureFor(a);
  Image mask;
  ASSERT_TRUE(mask.create(160, 120, 1));
  // Opens columns 0 to 109 in all rows and leaves the right 50 columns closed.
  for (uint32_t y = 0; y < 120; ++y)
    for (uint32_t x = 0; x < 110; ++x) mask.data[y * 160 + x] = 255;
  a.mask = &mask;
  OutputCapture out;
  ModelPtr m = build(a, picture.data());
  ASSERT_TRUE(m) << out.text();
  const ModelHeader& h = *m->header;
  for (int32_t k = 0; k < h.keypointCount_; ++k) {
    const ModelKeypoint& kp = m->keypoints[k];
    // Unused slots have a negative idx and no position worth checking.
    if (kp.idx < 0) continue;
    // u is in the pixels of the keypoint's own pyramid level, and each level halves the size: u =
    // 50 on level 1 would be column 100 of the detection image. With the single level used here
    // the factor is 1.
    EXPECT_LT(kp.u * float(1 << int(kp.scl)), 110.0f) << k;
  }
  // The mask at 320 x 240 ends at column 220.
  for (int32_t p = 0; p < h.trackingPositionCount_; ++p)
    EXPECT_LT(m->trackingPositions[2 * p], 220) << p;
  mask.release();
}

// The build reads nothing but its arguments and the random sequence: after
// the same seed the same bytes, even when another build's freed blocks are
// reused; its random views take the sequence as they find it, so another
// seed gives another model.
TEST(BuildTargetModel, DependsOnlyOnItsArgumentsAndTheRandomSequence) {
  BuildArgs a;
  const auto picture = pictureFor(a);
  OutputCapture out;
  // Seeds directly before the build, since anything drawn in between would shift the sequence. The
  // model is freed on return, so the next build can get its blocks; a failed build gives an empty
  // vector.
  auto bytesAfterSeed = [&](const BuildArgs& args, uint32_t seed) {
    platform::crtSrand(seed);
    ModelPtr m = build(args, picture.data());
    return m ? testing_support::modelBytes(*m) : std::vector<uint8_t>{};
  };
  const std::vector<uint8_t> first = bytesAfterSeed(a, 5);
  // Without this, two failed builds would compare equal below.
  ASSERT_FALSE(first.empty()) << out.text();
  // A build with other sizes between the two equal ones leaves different contents in the freed
  // blocks. If the build read memory it had not written, the repeat with seed 5 could differ from
  // the first.
  BuildArgs other = a;
  other.K = 30;
  other.L = 2;
  other.modelSize = 200;
  ASSERT_FALSE(bytesAfterSeed(other, 9).empty()) << out.text();
  EXPECT_EQ(bytesAfterSeed(a, 5), first);
  EXPECT_NE(bytesAfterSeed(a, 6), first);
}

// The example build (640 x 480 picture, 320 x 240 detection, S 10, F 30,
// K 100, r 10, 2 levels, 100 keypoint views, 500 training views, model size
// 320): every header field, the "points:" line, the file round trip with the
// reader's checks, and recognition in rendered frames.
class ExampleModel : public testing::Test {
 protected:
  // Builds once for the suite. A failed build leaves model_ null, so each test asserts on it first
  // and shows the captured output. No seed is set here, so the tests check rules the model must
  // keep rather than exact keypoints.
  static void SetUpTestSuite() {
    picture_ = new std::vector<uint8_t>(testing_support::makeTexturedPicture(640, 480, 7));
    output_ = new std::string;
    OutputCapture out;
    model_ = buildTargetModel(picture_->data(), 640, 480, 320, 240, 10, 30, 100, 10, 2, 100, 500,
                              320, 3, 0, 0, nullptr, nullptr);
    *output_ = out.text();
  }
  static void TearDownTestSuite() {
    // The model goes back through the hooks; the picture and the text were made with plain new.
    hookDelete(model_);
    delete picture_;
    delete output_;
  }
  // Shared by the tests in whatever order they run. Those that set physicalWidth_ return it to 0,
  // the value the header test expects.
  static TargetModel* model_;
  static std::vector<uint8_t>* picture_;
  static std::string* output_;
};
TargetModel* ExampleModel::model_ = nullptr;
std::vector<uint8_t>* ExampleModel::picture_ = nullptr;
std::string* ExampleModel::output_ = nullptr;

TEST_F(ExampleModel, HasTheHeaderOfABuiltModel) {
  ASSERT_NE(model_, nullptr) << *output_;
  const ModelHeader& h = *model_->header;
  EXPECT_EQ(h.detModelWidth_, 320u);
  EXPECT_EQ(h.detModelHeight_, 240u);
  EXPECT_EQ(h.version_, 0x209u);
  EXPECT_EQ(h.id_, 0u);
  EXPECT_EQ(h.modelParameter_, 3u);
  EXPECT_EQ(h.physicalWidth_, 0.0f);
  EXPECT_EQ(h.keypointCount_, 100);
  EXPECT_EQ(h.fernCount_, 30);
  EXPECT_EQ(h.testsPerFern_, 10);
  EXPECT_EQ(h.patchRadius_, 10);
  EXPECT_EQ(h.modelWidth_, 320u);
  EXPECT_EQ(h.modelHeight_, 240u);
  // The threshold is one the retries can reach.
  const uint32_t t = h.keypointThreshold_;
  // Each value is four fifths of the one before, rounded down: 50, 40, 32, 25, 20.
  EXPECT_TRUE(t == 50 || t == 40 || t == 32 || t == 25 || t == 20) << t;
  EXPECT_EQ(output_->find("### ERORR"), std::string::npos);
}

TEST_F(ExampleModel, IndexesTheBestCandidatesAndCountsThemPerLevel) {
  ASSERT_NE(model_, nullptr) << *output_;
  const ModelHeader& h = *model_->header;
  int kept = 0;
  int perLevel[2] = {0, 0};
  for (int32_t k = 0; k < h.keypointCount_; ++k) {
    const ModelKeypoint& kp = model_->keypoints[k];
    if (kp.idx == -1) continue;
    EXPECT_EQ(kp.idx, k);  // the first min(K, n) in order
    // Fails if an empty slot comes before a filled one: the -1 entries may only stand at the end.
    EXPECT_EQ(kept, k);
    ++kept;
    // Has to be an assertion that stops the test, because scl is the index into perLevel on the
    // next line.
    ASSERT_TRUE(kp.scl == 0.0f || kp.scl == 1.0f) << k;
    ++perLevel[int(kp.scl)];
  }
  EXPECT_GT(kept, 3);
  const std::string line =
      "points: " + std::to_string(perLevel[0]) + " " + std::to_string(perLevel[1]) + "\n";
  EXPECT_NE(output_->find(line), std::string::npos) << *output_;
}

TEST_F(ExampleModel, SavesLoadsAndSavesTheSameBytes) {
  ASSERT_NE(model_, nullptr) << *output_;
  model_->header->physicalWidth_ = 0.25f;
  const std::vector<uint8_t> bytes = testing_support::modelBytes(*model_);
  // Restored before the first assertion that could leave the test, so the shared model is
  // unchanged even on failure.
  model_->header->physicalWidth_ = 0.0f;
  ASSERT_FALSE(bytes.empty());
  // bodySize_ leaves out the first 2 + 592 bytes of the file.
  EXPECT_EQ(bytes.size(), 2u + 592u + model_->header->bodySize_);
  testing_support::MemorySource source(bytes);
  StreamReader reader = source.reader();
  TargetModel loaded;
  ASSERT_TRUE(loaded.load(&reader));
  EXPECT_FALSE(reader.error);
  EXPECT_EQ(loaded.header->physicalWidth_, 0.25f);
  EXPECT_EQ(testing_support::modelBytes(loaded), bytes);
}

TEST_F(ExampleModel, IsFoundAndTrackedInRenderedFramesOnceItHasAWidth) {
  ASSERT_NE(model_, nullptr) << *output_;
  for (float width : {0.25f, 0.0f}) {
    SCOPED_TRACE(width);
    model_->header->physicalWidth_ = width;
    // The width is in the shared model only while the bytes are made; the recognition runs on a
    // separate model loaded from them.
    const std::vector<uint8_t> bytes = testing_support::modelBytes(*model_);
    model_->header->physicalWidth_ = 0.0f;
    testing_support::MemorySource source(bytes);
    StreamReader reader = source.reader();
    TargetModel loaded;
    ASSERT_TRUE(loaded.load(&reader));
    const testing_support::RecognitionTally tally =
        testing_support::recogniseRenderedViews(loaded, *picture_, 640, 480);
    if (width == 0.0f) {
      // It loads, but a target without a width is never found.
      EXPECT_EQ(tally.bound, 0);
      EXPECT_EQ(tally.tracked, 0);
    } else {
      EXPECT_EQ(tally.bound, 1);
      EXPECT_GE(tally.tracked, 18) << "located " << tally.located << ";" << tally.misses;
      // Recognition must make no further allocations once it is past its start.
      EXPECT_EQ(tally.laterAllocations, 0);
    }
  }
}

TEST(BuildTargetModel, FailedAllocationsGiveNullAndLeakNothing) {
  // A small build; its allocations are sampled, every one under the
  // sanitizers would take too long.
  BuildArgs a;
  a.srcWidth = 160;
  a.srcHeight = 120;
  a.modelSize = 160;
  a.K = 12;
  a.F = 4;
  a.S = 6;
  a.r = 6;
  a.keypointViews = 4;
  a.trainingViews = 10;
  const auto picture = pictureFor(a);
  int64_t total = 0;
  {
    testing_support::CountingAllocator alloc;
    OutputCapture out;
    ModelPtr m = build(a, picture.data());
    ASSERT_TRUE(m) << out.text();
    // The successful run gives the number of allocations, which bounds the failing runs below.
    total = alloc.allocations();
  }
  ASSERT_GT(total, 0);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  const int64_t samples = 40;
#else
  const int64_t samples = 200;
#endif
  // With 1000 allocations and 200 samples the step is 5; with fewer allocations than samples the
  // division gives 0 and the step becomes 1.
  const int64_t step = total / samples > 0 ? total / samples : 1;
  // The first 40 allocations are failed one by one, the rest at the step's distance. For 1000
  // allocations and step 5 that is 40 + 192 = 232 builds.
  for (int64_t k = 0; k < total; k += (k < 40 ? 1 : step)) {
    testing_support::CountingAllocator alloc;
    alloc.failAt(k);
    OutputCapture out;
    {
      // The inner scope frees a model that was built against expectation before the live blocks
      // are counted.
      ModelPtr m = build(a, picture.data());
      EXPECT_FALSE(m) << "allocation " << k << " of " << total;
    }
    EXPECT_EQ(alloc.liveBlocks(), 0) << "allocation " << k;
    // Running out of memory must not be reported as a picture with too few points.
    EXPECT_EQ(out.text().find("### ERORR"), std::string::npos) << k << ": " << out.text();
  }
}

}  // namespace
}  // namespace vizar
