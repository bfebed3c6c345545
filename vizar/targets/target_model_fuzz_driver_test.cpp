// Runs the target model fuzz target over a bounded, reproducible set of
// mutations of valid models, so every test run (and the sanitizer run)
// exercises it.
#include <gtest/gtest.h>

#include <vector>

#include "platform/crt_random.h"
#include "vizar/targets/testing/test_target_model.h"
#include "vizar/targets/testing/trained_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

std::vector<std::vector<uint8_t>> seeds() {
  std::vector<std::vector<uint8_t>> out;
  for (const auto& v : testing_support::seedModelOptions())
    out.push_back(testing_support::writeTestModel(v));
  out.push_back(testing_support::builtModelBytes());
  return out;
}

TEST(TargetModelFuzz, MutatedModelsNeverMisbehave) {
  const auto pool = seeds();
  for (const auto& seed : pool) {
    ASSERT_FALSE(seed.empty());
    ASSERT_EQ(LLVMFuzzerTestOneInput(seed.data(), seed.size()), 0);
  }
  platform::crtSrand(2024);
  for (int iteration = 0; iteration < 4000; ++iteration) {
    std::vector<uint8_t> bytes =
        pool[static_cast<uint32_t>(platform::crtRand()) % static_cast<uint32_t>(pool.size())];
    testing_support::mutateModelBytes(bytes);
    ASSERT_EQ(LLVMFuzzerTestOneInput(bytes.data(), bytes.size()), 0) << iteration;
  }
}

}  // namespace
