// Seeded sets of 128-float feature records with their 256-bit codes, for the
// matcher's tests and benchmarks: random records, and records near them.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/crt_random.h"
#include "vizar/features/binary_code.h"
#include "vizar/features/keypoint.h"

namespace testing_support {

struct RandomFeatureSet {
  std::vector<vizar::FeatureRecord> records;
  std::vector<uint32_t> words;  // eight per record
  std::vector<vizar::BinaryCode> codes;

  // count records; each with probability nearFraction is a copy of a record
  // of near (when given) plus uniform noise of up to +-noise, else uniform in
  // [0, 1).
  RandomFeatureSet(int32_t count, const RandomFeatureSet* near = nullptr, float nearFraction = 0.0f,
                   float noise = 0.0f)
      : records(static_cast<size_t>(count)), words(static_cast<size_t>(count) * 8) {
    auto uniform = [] { return static_cast<float>(platform::crtRand()) * 0x1p-30f; };
    float d[128];
    for (int32_t r = 0; r < count; ++r) {
      const bool isNear = near && !near->records.empty() && uniform() < nearFraction;
      const vizar::FeatureRecord* base =
          isNear ? &near->records[static_cast<size_t>(platform::crtRand()) % near->records.size()] : nullptr;
      // Noise varies per record so that distances spread over the limits.
      const float amplitude = noise * uniform();
      for (int i = 0; i < 128; ++i) d[i] = base ? base->descriptor[i] + amplitude * (2.0f * uniform() - 1.0f) : uniform();
      records[static_cast<size_t>(r)].setDescriptor(d, 128);
      vizar::binarizeDescriptor(d, 256, vizar::defaultBinaryTestSet.pairs, &words[static_cast<size_t>(r) * 8]);
    }
    for (int32_t r = 0; r < count; ++r) codes.push_back({&words[static_cast<size_t>(r) * 8], 8, 1});
  }

  RandomFeatureSet(const RandomFeatureSet&) = delete;  // codes point into words
  RandomFeatureSet& operator=(const RandomFeatureSet&) = delete;

  int32_t size() const { return static_cast<int32_t>(records.size()); }
};

}  // namespace testing_support
