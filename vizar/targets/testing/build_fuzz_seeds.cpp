/*
 * Makes four encoded inputs for the build fuzz target: a region of the very frame it matches
 * against, then three pictures generated from other seeds, two grey and one in colour.
 */
#include "vizar/targets/testing/build_fuzz_seeds.h"

#include "testing/synthetic_image.h"
#include "vizar/targets/testing/build_fuzz_input.h"

namespace testing_support {

std::vector<std::vector<uint8_t>> buildFuzzSeeds() {
  struct Seed {
    int32_t w, h, channels;
    int32_t roi[4];
  };
  // Each region lies inside its picture: in the second, 12 + 170 = 182 of 200 and 8 + 160 = 168 of
  // 180.
  const Seed seeds[] = {
      {160, 160, 1, {0, 0, 160, 160}},
      {200, 180, 1, {12, 8, 170, 160}},
      {180, 170, 3, {0, 0, 180, 170}},
  };
  std::vector<std::vector<uint8_t>> out;
  // A region of the frame the fuzz target matches against: it is found.
  BuildFuzzInput frameRegion;
  frameRegion.width = kBuildFuzzFrameW;
  frameRegion.height = kBuildFuzzFrameH;
  const int32_t roi[4] = {40, 30, 220, 180};
  for (int i = 0; i < 4; ++i) frameRegion.roi[i] = roi[i];
  frameRegion.physicalWidth = 1.0f;
  frameRegion.pixels = makeTexturedPicture(kBuildFuzzFrameW, kBuildFuzzFrameH, kBuildFuzzFrameSeed);
  out.push_back(encodeBuildFuzzInput(frameRegion));
  // Runs 1, 2, 3 over the seeds, so none shares kBuildFuzzFrameSeed.
  uint32_t picture = 1;
  for (const Seed& s : seeds) {
    BuildFuzzInput in;
    in.width = s.w;
    in.height = s.h;
    for (int i = 0; i < 4; ++i) in.roi[i] = s.roi[i];
    in.physicalWidth = 1.0f;
    in.channels = s.channels;
    in.pixels = s.channels == 3 ? makeNoise(s.w, s.h, 3, picture)
                                : makeTexturedPicture(s.w, s.h, picture);
    ++picture;
    out.push_back(encodeBuildFuzzInput(in));
  }
  return out;
}

}  // namespace testing_support
