// Writes the input fuzz target's seeds into a directory, as its starting
// corpus.
#include <cstdio>
#include <string>
#include <vector>

#include "gripscan/testing/fuzz_input.h"

// Numbers the seeds from 0 and writes each to its own file, stopping at the first failure.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s corpus-directory\n", argv[0]);
    return 2;
  }
  int written = 0;
  for (const std::vector<uint8_t>& bytes : gripscan_testing::fuzzInputSeeds()) {
    const std::string path = std::string(argv[1]) + "/seed-" + std::to_string(written) + ".bin";
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return 1;
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // Closing comes first in the test, so a short write still closes the file, and a failed final
    // flush counts too.
    if (std::fclose(f) != 0 || !ok) return 1;
    ++written;
  }
  return 0;
}
