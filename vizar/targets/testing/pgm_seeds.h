// Well-formed PGM files for the reader's fuzz target and its driver test:
// full and small maxima, comments, and the smallest picture the demo takes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "testing/synthetic_image.h"

namespace testing_support {

inline std::vector<uint8_t> pgmFile(const std::string& header, const Pixels& pixels) {
  std::vector<uint8_t> out(header.begin(), header.end());
  out.insert(out.end(), pixels.begin(), pixels.end());
  return out;
}

inline std::vector<std::vector<uint8_t>> pgmSeeds() {
  Pixels small = makeNoise(12, 9, 1, 4);
  for (uint8_t& p : small) p = static_cast<uint8_t>(p % 16);
  return {pgmFile("P5\n# a comment\n32 24\n255\n", makeTexturedPicture(32, 24, 3)),
          pgmFile("P5 12 9 15\n", small),
          pgmFile("P5\t160\r\n160 #\n255\n", makeTexturedPicture(160, 160, 5))};
}

}  // namespace testing_support
