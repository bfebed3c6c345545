/*
 * Builds each seed by appending the raw bytes of its values one after another, in the machine's
 * byte order and with any struct padding, so the order and type of every put fix the layout.
 */
#include "gripscan/testing/fuzz_input.h"

#include "gripscan/gripscan.h"

namespace gripscan_testing {

namespace {

template <typename T>
void put(std::vector<uint8_t>& out, const T& v) {
  const auto* p = reinterpret_cast<const uint8_t*>(&v);
  out.insert(out.end(), p, p + sizeof v);
}

}  // namespace

std::vector<uint8_t> fuzzInputSeed(uint8_t hintCount) {
  std::vector<uint8_t> s;
  s.push_back(1);
  put(s, HandTrackParams{0.0f, 0.5f, 0.25f, 120, 1.1f});
  s.push_back(hintCount);
  for (uint8_t i = 0; i < hintCount; ++i) {
    // x cycles through 0.2, 0.5 and 0.8, so a fourth hint repeats the first.
    const float hint[4] = {0.2f + 0.3f * static_cast<float>(i % 3), 0.5f, 0.25f, 0.35f};
    for (float v : hint) put(s, v);
  }
  // The explicit type keeps each number at two bytes; a plain 48 would append an int.
  put(s, int16_t{48});
  put(s, int16_t{32});
  put(s, int16_t{50});
  for (float v : {0.0f, 0.0f, 1.0f, 1.0f}) put(s, v);
  put(s, HandReference{0.5f, 0.5f, 0.2f, 0.2f, 1800.0f});
  put(s, int16_t{20});
  s.push_back(2);
  for (int i = 0; i < 64; ++i) s.push_back(static_cast<uint8_t>(i * 7));
  return s;
}

std::vector<std::vector<uint8_t>> fuzzInputSeeds() { return {fuzzInputSeed(0), fuzzInputSeed(2), fuzzInputSeed(5)}; }

}  // namespace gripscan_testing
