#include "vizar/targets/recognizer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "platform/crt_random.h"
#include "testing/pose_scene.h"
#include "testing/counting_allocator.h"
#include "testing/tracking_scene.h"
#include "vizar/targets/image_target_builder.h"
#include "vizar/targets/testing/tracking_target.h"
#include "vizar/targets/testing/trained_target.h"

namespace vizar {
namespace {

using testing_support::TrackingRig;

// The camera matrix of focal length f and principal point (cx, cy).
PaddedMatrix3 cameraOf(float f, float cx, float cy) {
  return testing_support::makeIntrinsics(f, cx, cy).K;
}

// One trained model target and an image target built from the rig's picture;
// trained once, it takes a few seconds.
struct Targets {
  Targets() {
    trained = testing_support::buildTrainedTarget({}, &model);
    built = rig.ok() && builder.build(&image, rig.picture.data(), rig.options.width,
                                      rig.options.height, 0, 0, rig.options.width,
                                      rig.options.height, 1.0f);
  }
  testing_support::TrainedTarget model;
  bool trained = false;
  TrackingRig rig{{}, testing_support::defaultTrackingCamera()};
  ImageTargetBuilder builder;
  ImageTargetModel image;
  bool built = false;
};

Targets& targets() {
  static Targets* t = new Targets;
  return *t;
}

// The trained picture seen from C by a 1280 x 800 camera of focal length 1000.
std::vector<uint8_t> modelFrame(const double C[3]) {
  return testing_support::renderTargetFrame({}, C, 1000.0, 1280, 800);
}

TEST(Recognizer, IndicesAreSharedNeverReusedAndRefusedForBadModels) {
  Targets& t = targets();
  ASSERT_TRUE(t.trained && t.built);
  Recognizer r;
  ASSERT_TRUE(r.valid());
  EXPECT_EQ(r.addModelTarget(nullptr), -1);
  EXPECT_EQ(r.addImageTarget(nullptr), -1);
  EXPECT_EQ(r.addModelTarget(&t.model.model), 0);
  EXPECT_EQ(r.addModelTarget(&t.model.model), 0);
  EXPECT_EQ(r.addImageTarget(&t.image), 1);
  EXPECT_EQ(r.addImageTarget(&t.image), 1);
  int32_t index = -1;
  EXPECT_TRUE(r.findModelTarget(&t.model.model, &index));
  EXPECT_EQ(index, 0);
  EXPECT_TRUE(r.findImageTarget(&t.image, &index));
  EXPECT_EQ(index, 1);
  EXPECT_TRUE(r.removeTarget(0));
  EXPECT_FALSE(r.removeTarget(0));
  EXPECT_FALSE(r.findModelTarget(&t.model.model, &index));
  EXPECT_EQ(r.addModelTarget(&t.model.model), 2);
  EXPECT_TRUE(r.removeTarget(1));
  EXPECT_EQ(r.addImageTarget(&t.image), 3);

  // A model the detector cannot bind is not appended.
  TargetModel broken;
  EXPECT_EQ(r.addModelTarget(&broken), -1);
  EXPECT_EQ(r.modelTargets.size(), 1u);
  EXPECT_EQ(r.nextIndex, 4u);
}

TEST(Recognizer, PyramidLevelsBySearchedSize) {
  const struct {
    int32_t w, h, levels;
  } rows[] = {{1280, 720, 4}, {1280, 800, 4}, {640, 480, 3}, {480, 320, 3}, {320, 240, 2},
              {240, 160, 2},  {640, 400, 3},  {2000, 481, 4}, {100, 241, 3}, {100, 161, 3},
              {100, 160, 2},  {1, 1, 2}};
  for (const auto& row : rows)
    EXPECT_EQ(pyramidLevelsForResolution(row.w, row.h), row.levels) << row.w << "x" << row.h;
}

TEST(Recognizer, NothingToSearchLeavesTheFrameUnread) {
  Targets& t = targets();
  ASSERT_TRUE(t.trained);
  Recognizer r;
  HookVector<RecognizedTarget> out;
  out.emplace_back();
  const int32_t index = 0;
  const PaddedMatrix3 K = cameraOf(1000.0f, 640.0f, 400.0f);
  // A null frame would crash any read of it.
  r.recognize(&out, nullptr, 1280, 800, &index, 1, &K);
  EXPECT_TRUE(out.empty());
  ASSERT_EQ(r.addModelTarget(&t.model.model), 0);
  r.recognize(&out, nullptr, 1280, 800, &index, 0, &K);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(r.searchedWidth, 0);
  // Named but unusable frame: a kind-0 record.
  r.recognize(&out, nullptr, 1280, 800, &index, 1, &K);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].kind, 0u);
  EXPECT_EQ(out[0].orientation[0], 1.0f);
}

TEST(Recognizer, SearchSizesLimitsAndGrowth) {
  Targets& t = targets();
  ASSERT_TRUE(t.trained);
  Recognizer r;
  ASSERT_EQ(r.addModelTarget(&t.model.model), 0);
  const std::vector<uint8_t> blank(1280 * 800, 128);
  const PaddedMatrix3 K = cameraOf(1000.0f, 640.0f, 400.0f);
  HookVector<RecognizedTarget> out;
  const int32_t index = 0;
  r.recognize(&out, blank.data(), 1280, 800, &index, 1, &K);
  EXPECT_EQ(r.searchedWidth, 640);
  EXPECT_EQ(r.searchedHeight, 400);
  EXPECT_EQ(r.searchedLevels, 3);
  EXPECT_EQ(r.keypointLimit, 256u);
  EXPECT_EQ(r.keypointCapacity, 256u);
  EXPECT_EQ(r.camera.at(0, 0), 500.0f);
  EXPECT_EQ(r.camera.at(1, 2), 200.0f);
  EXPECT_EQ(r.camera.at(2, 2), 1.0f);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].kind, 0u);
  // A failed initial pose builds no full-resolution levels.
  EXPECT_FALSE(r.builtFullLevels);
  EXPECT_EQ(r.fullLevels, nullptr);

  r.setSearchMode(false);
  EXPECT_EQ(r.keypointCapacity, 256u);  // grows at the next call only
  r.recognize(&out, blank.data(), 1280, 800, &index, 1, &K);
  EXPECT_EQ(r.searchedWidth, 1280);
  EXPECT_EQ(r.searchedLevels, 4);
  EXPECT_EQ(r.keypointCapacity, 4096u);
  EXPECT_EQ(r.camera.at(0, 0), 1000.0f);
}

TEST(Recognizer, FailedPreparationGivesKindZero) {
  Targets& t = targets();
  ASSERT_TRUE(t.trained);
  const double C[3] = {0.3, -0.4, 2.5};
  const std::vector<uint8_t> frame = modelFrame(C);
  const PaddedMatrix3 K = cameraOf(1000.0f, 640.0f, 400.0f);
  const int32_t index = 0;
  // Every allocation of the search in turn: a record of kind 0 or 1, never a
  // crash or a write through a missing buffer.
  for (int64_t fail = 0;; ++fail) {
    Recognizer r;
    ASSERT_EQ(r.addModelTarget(&t.model.model), 0);
    HookVector<RecognizedTarget> out;
    ASSERT_TRUE(reserveChecked(out, 1));
    bool failed = false;
    {
      testing_support::CountingAllocator allocator;
      allocator.failAt(fail);
      platform::crtSrand(7);
      r.recognize(&out, frame.data(), 1280, 800, &index, 1, &K);
      failed = allocator.failures() > 0;
    }
    ASSERT_EQ(out.size(), 1u);
    if (!failed) break;
    EXPECT_LE(out[0].kind, 1u);
  }
}

double truthOf(const RecognizedTarget& rec, double out[9]) {
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) out[3 * r + c] = rec.homography.at(r, c);
  return 0.0;
}

// Corners of the model image under a record's homography against the truth.
double cornerError(const RecognizedTarget& rec, const double truth[9], double w, double h) {
  const double model[4][2] = {{0, 0}, {w, 0}, {w, h}, {0, h}};
  double worst = 0.0;
  for (const auto& p : model) {
    const auto& M = rec.homography;
    const double z = M.at(2, 0) * p[0] + M.at(2, 1) * p[1] + M.at(2, 2);
    const double u = (M.at(0, 0) * p[0] + M.at(0, 1) * p[1] + M.at(0, 2)) / z;
    const double v = (M.at(1, 0) * p[0] + M.at(1, 1) * p[1] + M.at(1, 2)) / z;
    const double tz = truth[6] * p[0] + truth[7] * p[1] + truth[8];
    const double tu = (truth[0] * p[0] + truth[1] * p[1] + truth[2]) / tz;
    const double tv = (truth[3] * p[0] + truth[4] * p[1] + truth[5]) / tz;
    worst = std::max(worst, std::hypot(u - tu, v - tv));
  }
  return worst;
}

TEST(Recognizer, FindsAModelTargetAtHalfAndFullResolution) {
  Targets& t = targets();
  ASSERT_TRUE(t.trained);
  const PaddedMatrix3 K = cameraOf(1000.0f, 640.0f, 400.0f);
  const int32_t index = 0;
  int found = 0;
  for (int view = 0; view < 6; ++view) {
    SCOPED_TRACE(view);
    const double C[3] = {0.4 * std::cos(view * 1.1), 0.4 * std::sin(view * 1.1),
                         2.2 + 0.2 * view};
    const std::vector<uint8_t> frame = modelFrame(C);
    const testing_support::TargetView truth =
        testing_support::lookAtTarget(C, 1000.0, 640.0, 400.0, 320, 240);
    RecognizedTarget results[2];
    bool both = true;
    for (int mode = 0; mode < 2; ++mode) {
      Recognizer r;
      r.setSearchMode(mode == 0);
      ASSERT_EQ(r.addModelTarget(&t.model.model), 0);
      HookVector<RecognizedTarget> out;
      // The ladder settles over a few frames, as on a live camera.
      for (int i = 0; i < 4; ++i) {
        platform::crtSrand(view + 1);
        r.recognize(&out, frame.data(), 1280, 800, &index, 1, &K);
      }
      ASSERT_EQ(out.size(), 1u);
      results[mode] = out[0];
      SCOPED_TRACE(mode);
      if (out[0].kind != 1) {
        both = false;
        continue;
      }
      EXPECT_TRUE(r.builtFullLevels);
      EXPECT_LT(cornerError(out[0], truth.H, 320, 240), 2.0);
      const double d = std::hypot(out[0].position[0] - C[0], out[0].position[1] - C[1],
                                  out[0].position[2] - C[2]);
      EXPECT_LT(d, 0.1 * C[2]);
    }
    if (!both) continue;
    ++found;
    // Half-resolution results are full-resolution pixels: the two agree.
    double full[9];
    truthOf(results[1], full);
    EXPECT_LT(cornerError(results[0], full, 320, 240), 2.0);
  }
  EXPECT_EQ(found, 6);
}

TEST(Recognizer, FindsAnImageTargetAndListsModelRecordsFirst) {
  Targets& t = targets();
  ASSERT_TRUE(t.trained && t.built);
  TrackingRig& rig = t.rig;
  const testing_support::TruePose pose = testing_support::lookAtPose(3.7, 15.0, 30.0);
  ASSERT_TRUE(rig.show(pose));
  Recognizer r;
  ASSERT_EQ(r.addImageTarget(&t.image), 0);
  ASSERT_EQ(r.addModelTarget(&t.model.model), 1);
  HookVector<RecognizedTarget> out;
  const int32_t indices[2] = {0, 1};
  platform::crtSrand(5);
  r.recognize(&out, rig.frame.data(), rig.camera.width, rig.camera.height, indices, 2,
              &rig.camera.K.K);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].modelIndex, 1);
  EXPECT_EQ(out[0].kind, 0u);  // the trained picture is not in this frame
  EXPECT_EQ(out[1].modelIndex, 0);
  ASSERT_EQ(out[1].kind, 1u);
  // An index listed three times gets three records, in room made for
  // exactly three beforehand (growth one by one would double past it).
  const int32_t thrice[4] = {0, 0, 7, 0};
  HookVector<RecognizedTarget> repeated;
  platform::crtSrand(5);
  r.recognize(&repeated, rig.frame.data(), rig.camera.width, rig.camera.height, thrice, 4,
              &rig.camera.K.K);
  ASSERT_EQ(repeated.size(), 3u);
  EXPECT_EQ(repeated.capacity(), 3u);
  for (const RecognizedTarget& rec : repeated) EXPECT_EQ(rec.modelIndex, 0);
  platform::crtSrand(5);
  r.recognize(&out, rig.frame.data(), rig.camera.width, rig.camera.height, indices, 2,
              &rig.camera.K.K);
  ASSERT_EQ(out.size(), 2u);
  ASSERT_EQ(out[1].kind, 1u);
  float H9[9];
  const float s = static_cast<float>(t.image.modelImage->width) / rig.options.width;
  for (int row = 0; row < 3; ++row) {
    H9[3 * row] = out[1].homography.at(row, 0) * s;
    H9[3 * row + 1] = out[1].homography.at(row, 1) * s;
    H9[3 * row + 2] = out[1].homography.at(row, 2);
  }
  double truth[9];
  rig.trueHomography9(pose, truth);
  EXPECT_LT(testing_support::cornerRms(H9, truth, rig.options.width, rig.options.height), 2.0);
  EXPECT_LT(testing_support::centreErrorRelative(out[1].position, pose), 0.05);
}

// A job as the engine runs it: add, recognize, remove.
// One recognition job as the engine runs it: add under the registration's
// owner tag, recognize, remove.
void job(Recognizer& r, TargetModel* model, const ImageTargetModel* image, const uint8_t* frame,
         int32_t w, int32_t h, const PaddedMatrix3& K, HookVector<RecognizedTarget>& out,
         uint32_t owner = 7) {
  const int32_t index = model ? r.addModelTarget(model, owner) : r.addImageTarget(image);
  platform::crtSrand(9);
  r.recognize(&out, frame, w, h, &index, 1, &K);
  r.removeTarget(index);
}

TEST(Recognizer, ARepeatedJobAllocatesNothing) {
  Targets& t = targets();
  ASSERT_TRUE(t.trained && t.built);
  const PaddedMatrix3 K = cameraOf(1000.0f, 640.0f, 400.0f);
  const double C[3] = {0.2, 0.1, 2.4};
  const std::vector<uint8_t> shown = modelFrame(C);
  const std::vector<uint8_t> blank(1280 * 800, 90);
  // Not found and found, at half and at full resolution. A found target runs
  // the tracking pass from a cleared pose, so its EPnP solve is in the count.
  for (int run = 0; run < 4; ++run) {
    SCOPED_TRACE(run);
    const bool inView = run % 2 == 1;
    Recognizer r;
    r.setSearchMode(run < 2);
    HookVector<RecognizedTarget> out;
    const uint8_t* frame = inView ? shown.data() : blank.data();
    job(r, &t.model.model, nullptr, frame, 1280, 800, K, out);
    job(r, &t.model.model, nullptr, frame, 1280, 800, K, out);
    testing_support::CountingAllocator allocator;
    job(r, &t.model.model, nullptr, frame, 1280, 800, K, out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].modelIndex, 2);
    EXPECT_EQ(out[0].kind, inView ? 1u : 0u);
    EXPECT_EQ(allocator.allocations(), 0);
  }
  {
    // Another registration at the same address (a model freed and another
    // allocated in its place) is bound afresh, never given the old binding.
    Recognizer r;
    HookVector<RecognizedTarget> out;
    testing_support::CountingAllocator allocator;
    job(r, &t.model.model, nullptr, blank.data(), 1280, 800, K, out, 7);
    const int64_t first = allocator.allocations();
    job(r, &t.model.model, nullptr, blank.data(), 1280, 800, K, out, 8);
    EXPECT_GT(allocator.allocations(), first);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].kind, 0u);
  }
  TrackingRig& rig = t.rig;
  for (const bool inView : {false, true}) {
    ASSERT_TRUE(inView ? rig.show(testing_support::lookAtPose(3.7, 15.0, 30.0)) : rig.showBlank());
    Recognizer r;
    HookVector<RecognizedTarget> out;
    job(r, nullptr, &t.image, rig.frame.data(), rig.camera.width, rig.camera.height,
        rig.camera.K.K, out);
    testing_support::CountingAllocator allocator;
    job(r, nullptr, &t.image, rig.frame.data(), rig.camera.width, rig.camera.height,
        rig.camera.K.K, out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].kind, inView ? 1u : 0u);
    EXPECT_EQ(allocator.allocations(), 0);
  }
}

// Every member allocation that fails makes the recognizer invalid, and one
// that is built in full finds a target.
TEST(Recognizer, ConstructionFailuresAreReported) {
  Targets& t = targets();
  ASSERT_TRUE(t.built);
  TrackingRig& rig = t.rig;
  ASSERT_TRUE(rig.show(testing_support::lookAtPose(3.7, 15.0, 30.0)));
  for (int64_t fail = 0;; ++fail) {
    SCOPED_TRACE(fail);
    testing_support::CountingAllocator allocator;
    allocator.failAt(fail);
    Recognizer* r = new Recognizer;
    const bool failed = allocator.failures() > 0;
    allocator.failAt(-1);
    const bool valid = r->valid();
    if (!failed) {
      EXPECT_TRUE(valid);
      HookVector<RecognizedTarget> out;
      job(*r, nullptr, &t.image, rig.frame.data(), rig.camera.width, rig.camera.height,
          rig.camera.K.K, out);
      ASSERT_EQ(out.size(), 1u);
      EXPECT_EQ(out[0].kind, 1u);
    }
    EXPECT_EQ(valid, !failed);
    delete r;
    EXPECT_EQ(allocator.liveBlocks(), 0);
    if (!failed) break;
  }
}

}  // namespace
}  // namespace vizar
