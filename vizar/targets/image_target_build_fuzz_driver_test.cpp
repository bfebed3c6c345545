// Runs the image-target build fuzz target over its seeds and a bounded,
// reproducible set of mutations of them, so every test run (and the
// sanitizer run) exercises it.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "platform/crt_random.h"
#include "testing/pose_scene.h"
#include "testing/synthetic_image.h"
#include "vizar/targets/grid_keypoints.h"
#include "vizar/targets/pose_verifier.h"
#include "vizar/targets/image_target_builder.h"
#include "vizar/targets/testing/build_fuzz_input.h"
#include "vizar/targets/testing/build_fuzz_seeds.h"

// Calls the fuzz entry point as a plain function from GoogleTest. One test decodes each seed,
// builds it through the builder directly and then through the entry point, and matches the first
// seed's model against a synthetic frame. The other edits copies of the seeds and checks that the
// entry point still returns 0; a bad memory access would show as a crash or a sanitizer report.
// Both seed the shared platform generator before the part that depends on it, so results do not
// hinge on test order.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

// n must not be 0, since it is the divisor; callers with a computed range make sure of that first.
uint32_t draw(uint32_t n) { return static_cast<uint32_t>(platform::crtRand()) % n; }

TEST(ImageTargetBuildFuzz, SeedsBuild) {
  // The seeds must reach the whole path, or the mutations test little.
  for (const auto& seed : testing_support::buildFuzzSeeds()) {
    testing_support::BuildFuzzInput in;
    ASSERT_TRUE(testing_support::decodeBuildFuzzInput(seed.data(), seed.size(), in));
    vizar::ImageTargetModel model;
    vizar::ImageTargetBuilder builder;
    EXPECT_TRUE(builder.buildFromImage(&model, in.pixels.data(), in.width, in.height, in.channels,
                                       in.roi[0], in.roi[1], in.roi[2], in.roi[3],
                                       in.physicalWidth));
    EXPECT_EQ(LLVMFuzzerTestOneInput(seed.data(), seed.size()), 0);
  }
  // The first seed is a region of the fuzz frame and is found in it.
  const auto seed = testing_support::buildFuzzSeeds().front();
  testing_support::BuildFuzzInput in;
  ASSERT_TRUE(testing_support::decodeBuildFuzzInput(seed.data(), seed.size(), in));
  vizar::ImageTargetModel model;
  vizar::ImageTargetBuilder builder;
  // build takes no channel count and reads one byte a pixel, so the first seed has to stay a grey
  // one.
  ASSERT_TRUE(builder.build(&model, in.pixels.data(), in.width, in.height, in.roi[0], in.roi[1],
                            in.roi[2], in.roi[3], in.physicalWidth));
  const auto frame = testing_support::makeTexturedPicture(
      testing_support::kBuildFuzzFrameW, testing_support::kBuildFuzzFrameH,
      testing_support::kBuildFuzzFrameSeed);
  vizar::GradientHistogramDescriptor descriptor;
  vizar::GridKeypointScratch scratch;
  vizar::ImageKeypointSet keys;
  ASSERT_GT(vizar::detectImageTargetKeypoints(frame.data(), testing_support::kBuildFuzzFrameW,
                                              testing_support::kBuildFuzzFrameH, &descriptor,
                                              &scratch, &keys),
            0);
  const vizar::CameraIntrinsics K = testing_support::makeIntrinsics(
      400.0f, testing_support::kBuildFuzzFrameW / 2.0f, testing_support::kBuildFuzzFrameH / 2.0f);
  vizar::PoseVerifier verifier;
  vizar::SmallFloatVector orientation;
  float H[3][4], t[3];
  // Puts the generator in a known state, so draws made by earlier tests cannot change the outcome
  // of the match.
  platform::crtSrand(1);
  EXPECT_TRUE(vizar::matchCandidateModels(&model, &keys, &K, frame.data(),
                                          testing_support::kBuildFuzzFrameW,
                                          testing_support::kBuildFuzzFrameH, H, t, &orientation,
                                          &verifier));
}

TEST(ImageTargetBuildFuzz, MutatedInputsNeverMisbehave) {
  const auto seeds = testing_support::buildFuzzSeeds();
  static const int32_t values[] = {0,  1,   -1,  12,  29,  30,        159,       160,
                                   161, 199, 200, 201, INT32_MAX, INT32_MIN, 0x7FFF, -160};
  // Zero, negative, infinite and NaN widths are refused before the model is touched. 3e38 is
  // finite, but a region 1.2 times as tall as wide takes the height to 3.6e38, past the float
  // range.
  static const float widths[] = {1.0f, 0.0f, -1.0f, 1e38f, 3e38f, 1e-38f, INFINITY, NAN};
  platform::crtSrand(36);
  for (int iteration = 0; iteration < 400; ++iteration) {
    // A fresh copy for each iteration; the one to three edits below pile up on it and may hit the
    // same field twice.
    std::vector<uint8_t> bytes = seeds[draw(static_cast<uint32_t>(seeds.size()))];
    const uint32_t edits = 1 + draw(3);
    for (uint32_t e = 0; e < edits; ++e) {
      switch (draw(5)) {
        case 0: {  // a size
          const uint16_t v = static_cast<uint16_t>(draw(322));
          // Offset 0 or 2: the two 16-bit sizes lead the header, before the four 32-bit region
          // fields at 4 to 19 and the float width at 20.
          std::memcpy(bytes.data() + 2 * draw(2), &v, 2);
          break;
        }
        case 1: {  // a region field
          const int32_t v = values[draw(sizeof values / sizeof values[0])];
          std::memcpy(bytes.data() + 4 + 4 * draw(4), &v, 4);
          break;
        }
        case 2: {
          const float v = widths[draw(sizeof widths / sizeof widths[0])];
          std::memcpy(bytes.data() + 20, &v, 4);
          break;
        }
        case 3:  // fewer pixel bytes: the rest repeats
          // The header is kept whole, so a later edit in the same iteration can still write at its
          // fixed offsets.
          bytes.resize(testing_support::kBuildFuzzHeaderBytes + draw(static_cast<uint32_t>(bytes.size())));
          break;
        default:  // flatten a band of pixels
          // At least two pixel bytes are needed here, which keeps span, and with it the divisor in
          // draw, above 0. With span 10 and at 4, n is 0 to 5, so the band ends at byte 8 at the
          // latest.
          if (bytes.size() > testing_support::kBuildFuzzHeaderBytes + 1) {
            const uint32_t span = static_cast<uint32_t>(bytes.size() - testing_support::kBuildFuzzHeaderBytes);
            const uint32_t at = draw(span);
            const uint32_t n = draw(span - at);
            std::memset(bytes.data() + testing_support::kBuildFuzzHeaderBytes + at, 128, n);
          }
          break;
      }
    }
    ASSERT_EQ(LLVMFuzzerTestOneInput(bytes.data(), bytes.size()), 0) << iteration;
  }
}

}  // namespace
