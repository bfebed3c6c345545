// Runs the demo image fuzz target over its seeds and a bounded, reproducible
// set of mutations of them, so every test run (and the sanitizer run)
// exercises it.
#include <gtest/gtest.h>

#include <vector>

#include "platform/crt_random.h"
#include "vizar/targets/demo_image.h"
#include "vizar/targets/testing/demo_image_seeds.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

uint32_t draw(uint32_t n) { return static_cast<uint32_t>(platform::crtRand()) % n; }

TEST(DemoImageFuzz, SeedsAreRead) {
  for (const auto& seed : testing_support::demoImageSeeds()) {
    ASSERT_FALSE(seed.empty());
    vizar_demo::GreyImage image;
    EXPECT_EQ(vizar_demo::parseImage(seed.data(), seed.size(), &image), vizar_demo::ImageStatus::Ok);
    EXPECT_EQ(LLVMFuzzerTestOneInput(seed.data(), seed.size()), 0);
  }
}

TEST(DemoImageFuzz, MutatedInputsNeverMisbehave) {
  platform::crtSrand(7);
  const auto seeds = testing_support::demoImageSeeds();
  int accepted = 0;
  for (int round = 0; round < 3000; ++round) {
    std::vector<uint8_t> bytes = seeds[draw(static_cast<uint32_t>(seeds.size()))];
    const uint32_t edits = 1 + draw(4);
    for (uint32_t e = 0; e < edits && !bytes.empty(); ++e) {
      // Mostly the header, where the sizes are.
      const size_t at = draw(4) != 0 ? draw(bytes.size() < 24 ? static_cast<uint32_t>(bytes.size()) : 24)
                                     : draw(static_cast<uint32_t>(bytes.size()));
      switch (draw(4)) {
        case 0: bytes[at] = static_cast<uint8_t>(draw(256)); break;
        case 1: bytes[at] = static_cast<uint8_t>("0123456789 #\n"[draw(13)]); break;
        case 2: bytes.erase(bytes.begin() + static_cast<std::ptrdiff_t>(at)); break;
        default: bytes.resize(at); break;
      }
    }
    ASSERT_EQ(LLVMFuzzerTestOneInput(bytes.data(), bytes.size()), 0);
    vizar_demo::GreyImage image;
    if (vizar_demo::parseImage(bytes.data(), bytes.size(), &image) == vizar_demo::ImageStatus::Ok) ++accepted;
  }
  EXPECT_GT(accepted, 0);  // some mutations stay well-formed: the accepting path is reached
}

}  // namespace
