// Writes a few small target models into a directory, as the fuzz target's
// starting corpus.
#include <cstdio>
#include <vector>

#include "testing/seed_files.h"
#include "vizar/targets/testing/test_target_model.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s corpus-directory\n", argv[0]);
    return 2;
  }
  std::vector<std::vector<uint8_t>> seeds;
  for (const auto& options : testing_support::seedModelOptions())
    seeds.push_back(testing_support::writeTestModel(options));
  return testing_support::writeSeedFiles(argv[1], ".model", seeds) > 0 ? 0 : 1;
}
