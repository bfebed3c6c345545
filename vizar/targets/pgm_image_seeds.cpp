// Writes well-formed PGM files into a directory, the PGM fuzz target's
// starting corpus.
#include <cstdio>

#include "testing/seed_files.h"
#include "vizar/targets/testing/pgm_seeds.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s corpus-directory\n", argv[0]);
    return 2;
  }
  return testing_support::writeSeedFiles(argv[1], ".pgm", testing_support::pgmSeeds()) > 0 ? 0 : 1;
}
