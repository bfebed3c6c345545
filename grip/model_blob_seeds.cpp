// Writes the builder's valid model blobs into a directory, as the blob fuzz
// target's starting corpus: from an empty corpus the fuzzer seldom gets a
// blob through validation, let alone to a hit for grouping.
#include <cstdio>

#include "grip/testing/cascade_blob_builder.h"
#include "testing/seed_files.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s corpus-directory\n", argv[0]);
    return 2;
  }
  return testing_support::writeSeedFiles(argv[1], ".blob", grip_testing::fuzzSeedBlobs()) > 0 ? 0 : 1;
}
