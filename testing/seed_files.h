// Writes fuzz seeds into a corpus directory: seed-<index><suffix> per file.
// Header only, for the small seed-writing programs.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace testing_support {

// Writes every non-empty seed; the number written, or -1 when a file fails.
inline int writeSeedFiles(const std::string& directory, const char* suffix,
                          const std::vector<std::vector<uint8_t>>& seeds) {
  int written = 0;
  for (const std::vector<uint8_t>& bytes : seeds) {
    if (bytes.empty()) continue;
    const std::string path = directory + "/seed-" + std::to_string(written) + suffix;
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return -1;
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    if (std::fclose(f) != 0 || !ok) return -1;
    ++written;
  }
  return written;
}

}  // namespace testing_support
