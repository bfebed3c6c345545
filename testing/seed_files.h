// Writes a fuzz target's starting corpus: one file per seed in a directory.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace testing_support {

// Writes bytes to directory/seed-<index><extension>; false when the file
// cannot be written completely.
bool writeSeedFile(const std::string& directory, int index, const char* extension,
                   const std::vector<uint8_t>& bytes);

}  // namespace testing_support
