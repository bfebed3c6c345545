// Writes a few small databases into a directory, as a fuzz target's starting
// corpus: recognition databases (the recognition-context fuzzer's own seed
// among them), or with "vocabulary" as the second argument vocabulary
// databases.
#include <cstdio>
#include <string>
#include <vector>

#include "testing/recognition_scene.h"
#include "testing/seed_files.h"
#include "testing/test_database.h"

int main(int argc, char** argv) {
  const bool vocabulary = argc == 3 && std::string(argv[2]) == "vocabulary";
  if (argc != 2 && !vocabulary) {
    std::fprintf(stderr, "usage: %s corpus-directory [vocabulary]\n", argv[0]);
    return 2;
  }
  std::vector<std::vector<uint8_t>> seeds;
  if (vocabulary) {
    for (int32_t leaves : {2, 5, 10}) seeds.push_back(testing_support::writeTestVocabularyDatabase(leaves));
  } else {
    const testing_support::TestDatabaseOptions variants[] = {
        {1, 96, 80, 1, 6, 3},
        testing_support::contextFuzzSeedOptions(),
        {3, 160, 120, 3, 20, 10},
    };
    for (const auto& options : variants) seeds.push_back(testing_support::writeTestDatabase(options));
  }
  return testing_support::writeSeedFiles(argv[1], ".db", seeds) > 0 ? 0 : 1;
}
