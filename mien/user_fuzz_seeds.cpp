// Writes the user fuzz target's starting corpus into a directory: runs of
// user sample areas made from rendered faces.
#include <cstdio>

#include "mien/testing/face_scene.h"
#include "testing/seed_files.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s corpus-directory\n", argv[0]);
    return 2;
  }
  return testing_support::writeSeedFiles(argv[1], ".users", mien_testing::userFuzzSeeds()) > 0 ? 0 : 1;
}
