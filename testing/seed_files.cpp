/*
 * Writes one fuzz seed to a numbered file, replacing an existing one.
 */
#include "testing/seed_files.h"

#include <cstdio>

namespace testing_support {

bool writeSeedFile(const std::string& directory, int index, const char* extension,
                   const std::vector<uint8_t>& bytes) {
  const std::string path = directory + "/seed-" + std::to_string(index) + extension;
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  // fclose runs first so that a short write still closes the file; buffered bytes may also fail
  // only here.
  return std::fclose(f) == 0 && ok;
}

}  // namespace testing_support
