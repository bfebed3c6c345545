// Writes the image-target build fuzz target's starting corpus: textured
// images whose regions build, whole and cut, grey and colour.
#include <cstdio>

#include "testing/seed_files.h"
#include "vizar/targets/testing/build_fuzz_seeds.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s corpus-directory\n", argv[0]);
    return 2;
  }
  return testing_support::writeSeedFiles(argv[1], ".input", testing_support::buildFuzzSeeds()) > 0
             ? 0
             : 1;
}
