// Writes the builder's valid model blobs into a directory, as the blob fuzz
// target's starting corpus: from an empty corpus the fuzzer seldom gets a
// blob through validation, let alone to a hit for grouping.
#include <cstdio>
#include <string>
#include <vector>

#include "grip/testing/cascade_blob_builder.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s corpus-directory\n", argv[0]);
    return 2;
  }
  int written = 0;
  for (const std::vector<uint8_t>& blob : grip_testing::fuzzSeedBlobs()) {
    const std::string path = std::string(argv[1]) + "/seed-" + std::to_string(written) + ".blob";
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return 1;
    const bool ok = std::fwrite(blob.data(), 1, blob.size(), f) == blob.size();
    if (std::fclose(f) != 0 || !ok) return 1;
    ++written;
  }
  return written == 0 ? 1 : 0;
}
