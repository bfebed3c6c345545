// Writes well-formed PGM and PNG files into a directory, the demo image
// fuzz target's starting corpus.
#include <cstdio>

#include "testing/seed_files.h"
#include "vizar/targets/testing/demo_image_seeds.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s corpus-directory\n", argv[0]);
    return 2;
  }
  return testing_support::writeSeedFiles(argv[1], ".img", testing_support::demoImageSeeds()) > 0 ? 0 : 1;
}
