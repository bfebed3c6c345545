// The body of a seed writer: writes each input as its own file into the
// directory named on the command line, the starting corpus of a fuzz target.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace testing_support {

// Returns main's exit status: 0, 1 when a file cannot be written, 2 for a
// wrong command line.
inline int writeSeedFiles(int argc, char** argv, const std::vector<std::vector<uint8_t>>& seeds,
                          const char* extension) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s corpus-directory\n", argv[0]);
    return 2;
  }
  int written = 0;
  for (const std::vector<uint8_t>& bytes : seeds) {
    const std::string path = std::string(argv[1]) + "/seed-" + std::to_string(written) + extension;
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return 1;
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    if (std::fclose(f) != 0 || !ok) return 1;
    ++written;
  }
  return 0;
}

}  // namespace testing_support
