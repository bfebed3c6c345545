// Writes the builder's valid model blobs into a directory, as the blob fuzz
// target's starting corpus: from an empty corpus the fuzzer seldom gets a
// blob through validation, let alone to a hit for grouping.
#include <cstdio>
#include <vector>

#include "grip/testing/cascade_blob_builder.h"
#include "testing/seed_files.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s corpus-directory\n", argv[0]);
    return 2;
  }
  int written = 0;
  for (const std::vector<uint8_t>& blob : grip_testing::fuzzSeedBlobs()) {
    if (!testing_support::writeSeedFile(argv[1], written, ".blob", blob)) return 1;
    ++written;
  }
  return written == 0 ? 1 : 0;
}
