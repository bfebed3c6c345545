// Writes a few small target models into a directory, as the fuzz target's
// starting corpus.
#include <cstdio>
#include <string>
#include <vector>

#include "vizar/targets/testing/test_target_model.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s corpus-directory\n", argv[0]);
    return 2;
  }
  std::vector<testing_support::TestModelOptions> variants(4);
  variants[1].major = 8;
  variants[2].keypoints = 6;
  variants[2].ferns = 2;
  variants[2].tests = 3;
  variants[2].width = 16;
  variants[2].height = 12;
  variants[2].positions = 5;
  variants[2].gridLevels = 3;
  variants[2].extraBytes = 4;
  variants[2].maxEntries = 3;
  variants[2].verificationEnabled = 1;
  variants[3] = variants[2];
  variants[3].major = 8;
  variants[3].gridLevels = 1;
  variants[3].verificationEnabled = 0;
  int written = 0;
  for (const auto& options : variants) {
    const std::vector<uint8_t> bytes = testing_support::writeTestModel(options);
    if (bytes.empty()) continue;
    const std::string path = std::string(argv[1]) + "/seed-" + std::to_string(written) + ".model";
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return 1;
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    if (std::fclose(f) != 0 || !ok) return 1;
    ++written;
  }
  return written == 0 ? 1 : 0;
}
