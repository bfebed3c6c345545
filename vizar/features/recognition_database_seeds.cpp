// Writes a few small recognition databases into a directory, as the fuzz
// target's starting corpus.
#include <cstdio>
#include <string>
#include <vector>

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
    const std::string path = std::string(argv[1]) + "/seed-" + std::to_string(written) + ".db";
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return 1;
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    if (std::fclose(f) != 0 || !ok) return 1;
    ++written;
  }
  return written == 0 ? 1 : 0;
}
