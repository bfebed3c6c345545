// Writes the user fuzz target's starting corpus into a directory: runs of
// user sample areas made from rendered faces.
#include <cstdio>
#include <string>
#include <vector>

#include "mien/testing/face_scene.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s corpus-directory\n", argv[0]);
    return 2;
  }
  int written = 0;
  for (const std::vector<uint8_t>& bytes : mien_testing::userFuzzSeeds()) {
    const std::string path = std::string(argv[1]) + "/seed-" + std::to_string(written) + ".users";
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return 1;
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    if (std::fclose(f) != 0 || !ok) return 1;
    ++written;
  }
  return 0;
}
