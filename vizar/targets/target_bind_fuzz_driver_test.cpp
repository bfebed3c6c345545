// Runs the binding fuzz target over the reader's seeds, a trained model and
// a bounded, reproducible set of mutations of them, so every test run (and
// the sanitizer run) exercises it.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/crt_random.h"
#include "testing/fuzz_stream.h"
#include "testing/pose_scene.h"
#include "vizar/targets/model_target_detector.h"
#include "vizar/targets/pyramid_levels.h"
#include "vizar/targets/testing/test_target_model.h"
#include "vizar/targets/testing/trained_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

uint32_t draw(uint32_t n) { return static_cast<uint32_t>(platform::crtRand()) % n; }

// Edits that keep a version-9 file loadable more often than not, so the
// binding and the search see odd models rather than read errors: a header
// field the reader does not range-check (sizes, physical width, the
// verification fields) set to an interesting value, or a body byte (pixels,
// weights, positions) changed in place.
void mutateLoadably(std::vector<uint8_t>& bytes) {
  static const uint32_t fields[] = {20, 24, 28, 48, 80, 84, 88, 92, 96, 100};
  static const uint32_t values[] = {0u,          1u,          2u,          95u,
                                    96u,         97u,         0xFFFFFFFFu, 0x80000000u,
                                    0x7FFFFFFFu, 0x3F800000u, 0xBF800000u, 0x7F800000u,
                                    0x7FC00000u, 0x00000001u, 0x7F7FFFFFu};
  const uint32_t edits = 1 + draw(3);
  for (uint32_t e = 0; e < edits; ++e) {
    if (draw(2) == 0 && bytes.size() >= 2 + 592) {
      const uint32_t at = 2 + fields[draw(sizeof fields / sizeof fields[0])];
      const uint32_t value = values[draw(sizeof values / sizeof values[0])];
      std::memcpy(bytes.data() + at, &value, 4);
    } else if (bytes.size() > 2 + 592) {
      bytes[2 + 592 + draw(static_cast<uint32_t>(bytes.size()) - 594)] =
          static_cast<uint8_t>(draw(256));
    }
  }
}

TEST(TargetBindFuzz, TrainedSeedIsFoundInTheFuzzFrame) {
  // The seed must reach the whole path, or the mutations test little.
  testing_support::TrainedTarget target;
  ASSERT_TRUE(testing_support::buildTrainedTarget(testing_support::bindFuzzSeedOptions(), &target));
  vizar::ModelTargetDetector detector;
  ASSERT_TRUE(detector.bindModel(0, &target.model));
  const std::vector<uint8_t> pixels = testing_support::bindFuzzFrame();
  vizar::FramePyramid pyramid;
  ASSERT_TRUE(pyramid.build(pixels.data(), testing_support::kBindFuzzFrameW,
                            testing_support::kBindFuzzFrameH, 3, 7));
  vizar::BlobKeypointDetector blobs;
  std::vector<vizar::BlobKeypoint> keypoints(300);
  const int n = blobs.detect(&pyramid, keypoints.data(), 300);
  const vizar::CameraIntrinsics K =
      testing_support::makeIntrinsics(testing_support::kBindFuzzFocal, 80.0f, 60.0f);
  float t[3], corners[8];
  vizar::PaddedMatrix3 R;
  platform::crtSrand(1);
  ASSERT_TRUE(detector.estimateInitialPose(&K, t, &R, corners, &pyramid, keypoints.data(), n, 9.0f,
                                           50.0f, 3));
  vizar::Image** levels = nullptr;
  ASSERT_TRUE(vizar::buildPyramidLevels(&levels, pixels.data(), testing_support::kBindFuzzFrameW,
                                        testing_support::kBindFuzzFrameH, 4));
  float position[3];
  vizar::SmallFloatVector q;
  vizar::PaddedMatrix3 H;
  EXPECT_TRUE(detector.track(&K, corners, levels, 4, position, &q, &H));
  vizar::freePyramidLevels(&levels, 4);
}

TEST(TargetBindFuzz, BuiltSeedLoadsAndBinds) {
  const std::vector<uint8_t> bytes = testing_support::builtModelBytes();
  ASSERT_FALSE(bytes.empty());
  testing_support::FuzzSource source{bytes.data(), bytes.size(), 0, false};
  vizar::StreamReader reader = source.reader();
  vizar::TargetModel model;
  ASSERT_TRUE(model.load(&reader));
  vizar::ModelTargetDetector detector;
  EXPECT_TRUE(detector.bindModel(0, &model));
}

TEST(TargetBindFuzz, MutatedModelsNeverMisbehave) {
  std::vector<std::vector<uint8_t>> pool;
  for (const auto& options : testing_support::seedModelOptions())
    pool.push_back(testing_support::writeTestModel(options));
  pool.push_back(testing_support::builtModelBytes());
  pool.push_back(testing_support::trainedTargetBytes(testing_support::bindFuzzSeedOptions()));
  for (const auto& seed : pool) {
    ASSERT_FALSE(seed.empty());
    ASSERT_EQ(LLVMFuzzerTestOneInput(seed.data(), seed.size()), 0);
  }
  for (int iteration = 0; iteration < 4000; ++iteration) {
    // The target reseeds the generator from the input size, so the draws of
    // the next mutation must be seeded afresh or they repeat.
    platform::crtSrand(35 + static_cast<uint32_t>(iteration));
    // Most mutations start from the trained model, which binds.
    const uint32_t pick = draw(4);
    std::vector<uint8_t> bytes =
        pick == 0 ? pool[draw(static_cast<uint32_t>(pool.size()))] : pool.back();
    if (pick == 1) {
      testing_support::mutateModelBytes(bytes);
    } else {
      mutateLoadably(bytes);
    }
    ASSERT_EQ(LLVMFuzzerTestOneInput(bytes.data(), bytes.size()), 0) << iteration;
  }
}

}  // namespace
