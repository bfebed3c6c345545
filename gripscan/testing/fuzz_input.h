// Well-formed inputs of the gripscan input fuzz target: tracking parameters,
// hints, a depth image record over the whole frame, a reference point and a
// few frames of pixel changes. Seeds of its corpus and of its test driver.
#pragma once

#include <cstdint>
#include <vector>

namespace gripscan_testing {

std::vector<uint8_t> fuzzInputSeed(uint8_t hintCount);

// The seeds the corpus starts from.
std::vector<std::vector<uint8_t>> fuzzInputSeeds();

}  // namespace gripscan_testing
