// Writes a few small recognition databases into a directory, as the fuzz
// target's starting corpus.
#include <cstdio>
#include <vector>

#include "testing/seed_files.h"
#include "testing/test_database.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s corpus-directory\n", argv[0]);
    return 2;
  }
  const testing_support::TestDatabaseOptions variants[] = {
      {1, 96, 80, 1, 6, 3},
      {2, 128, 96, 2, 12, 4},
      {3, 160, 120, 3, 20, 10},
  };
  std::vector<std::vector<uint8_t>> seeds;
  for (const auto& options : variants) seeds.push_back(testing_support::writeTestDatabase(options));
  return testing_support::writeSeedFiles(argv[1], ".db", seeds) > 0 ? 0 : 1;
}
