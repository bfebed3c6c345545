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
  int written = 0;
  for (const auto& options : variants) {
    const std::vector<uint8_t> bytes = testing_support::writeTestDatabase(options);
    if (bytes.empty()) continue;
    if (!testing_support::writeSeedFile(argv[1], written, ".db", bytes)) return 1;
    ++written;
  }
  return written == 0 ? 1 : 0;
}
