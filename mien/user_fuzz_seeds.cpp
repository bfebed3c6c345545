// Writes the user fuzz target's starting corpus into a directory: runs of
// user sample areas made from rendered faces.
#include "mien/testing/face_scene.h"
#include "testing/seed_files.h"

int main(int argc, char** argv) {
  return testing_support::writeSeedFiles(argc, argv, mien_testing::userFuzzSeeds(), ".users");
}
