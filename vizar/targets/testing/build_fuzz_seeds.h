// Inputs of the image-target build fuzz target whose regions build.
#pragma once

#include <cstdint>
#include <vector>

namespace testing_support {

std::vector<std::vector<uint8_t>> buildFuzzSeeds();

}  // namespace testing_support
