// Writes a few small target models into a directory, as the reader's fuzz
// target's starting corpus, and a model built from a picture by the model
// builder; with "bind", also a small trained model that binds and is found
// in the binding fuzz target's frame.
#include <cstdio>
#include <cstring>
#include <vector>

#include "testing/seed_files.h"
#include "vizar/targets/testing/test_target_model.h"
#include "vizar/targets/testing/trained_target.h"

int main(int argc, char** argv) {
  const bool bind = argc == 3 && std::strcmp(argv[2], "bind") == 0;
  if (argc != 2 && !bind) {
    std::fprintf(stderr, "usage: %s corpus-directory [bind]\n", argv[0]);
    return 2;
  }
  std::vector<std::vector<uint8_t>> seeds;
  for (const auto& options : testing_support::seedModelOptions())
    seeds.push_back(testing_support::writeTestModel(options));
  seeds.push_back(testing_support::builtModelBytes());
  if (bind)
    seeds.push_back(testing_support::trainedTargetBytes(testing_support::bindFuzzSeedOptions()));
  return testing_support::writeSeedFiles(argv[1], ".model", seeds) > 0 ? 0 : 1;
}
