// Runs the vocabulary database fuzz target over a bounded, reproducible set
// of mutations of files our writer made, so every test run (and the
// sanitizer run) exercises it.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/crt_random.h"
#include "testing/memory_stream.h"
#include "testing/test_database.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

uint32_t next(uint32_t n) { return static_cast<uint32_t>(platform::crtRand()) % n; }

TEST(VocabularyDatabaseFuzz, MutatedFilesNeverMisbehave) {
  platform::crtSrand(2027);
  std::vector<std::vector<uint8_t>> pool;
  for (int32_t leaves : {2, 5, 10}) {
    pool.push_back(testing_support::writeTestVocabularyDatabase(leaves));
    ASSERT_FALSE(pool.back().empty()) << leaves;
    // The seeds themselves read, so the mutations start from files that reach every block.
    testing_support::MemorySource source(pool.back());
    vizar::StreamReader reader = source.reader();
    vizar::VocabularyDatabase db;
    ASSERT_TRUE(vizar::readVocabularyDatabase(&reader, &db)) << leaves;
    ASSERT_EQ(LLVMFuzzerTestOneInput(pool.back().data(), pool.back().size()), 0);
  }
  const int32_t interesting[] = {0, 1, -1, 2, 7, 8, 9, 10, 11, 128, 129, 0x7FFFFFFF, INT32_MIN, 1 << 20};
  for (int iteration = 0; iteration < 20000; ++iteration) {
    std::vector<uint8_t> file = pool[next(static_cast<uint32_t>(pool.size()))];
    const uint32_t edits = 1 + next(4);
    for (uint32_t e = 0; e < edits; ++e) {
      switch (next(4)) {
        case 0:
          file[next(static_cast<uint32_t>(file.size()))] ^= static_cast<uint8_t>(1u << next(8));
          break;
        case 1: {
          const uint32_t at = next(static_cast<uint32_t>(file.size() - 3)) & ~3u;
          const int32_t v = interesting[next(sizeof interesting / sizeof interesting[0])];
          std::memcpy(file.data() + at, &v, sizeof v);
          break;
        }
        case 2:
          file.resize(next(static_cast<uint32_t>(file.size())) + 4);
          break;
        default:
          file[next(static_cast<uint32_t>(file.size()))] = static_cast<uint8_t>(next(256));
          break;
      }
    }
    ASSERT_EQ(LLVMFuzzerTestOneInput(file.data(), file.size()), 0) << iteration;
  }
}

}  // namespace
