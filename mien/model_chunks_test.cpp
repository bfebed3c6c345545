/*
 * Checks the embedded chunks through modelChunk and selectFaceDictionary, without calling the face
 * library. One test walks the headers in stored order, comparing tag, type and size with a fixed
 * table and the address with the one worked out from the chunk before. The others look at the
 * payload bytes and at how dictionary indices turn into stored positions. A changed model needs
 * its table row and the expected total changed with it.
 */
#include "mien/model_chunks.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace mien {
namespace {

struct ChunkDescription {
  const char* tag;
  const char* type;
  uint32_t size;
};

// In stored order.
const ChunkDescription kStoredChunks[kModelChunkCount] = {
    {"ATTR", "PD33    ", 632788}, {"FACE", "PD33    ", 43604},  {"FACE", "PD33    ", 134980},
    {"FACE", "PD33    ", 124956}, {"FACE", "PD33    ", 78876},  {"FACE", "PD33    ", 187092},
    {"FACE", "PD33    ", 268492}, {"FEAT", "SVM3    ", 241196}, {"PART", "CHK3    ", 1532},
    {"PART", "PD33    ", 824396}, {"SHPM", "v104FRNT", 20028},
};

TEST(ModelChunksTest, HeadersFollowOneAnotherOnSixteenByteBoundaries) {
  const auto* first = reinterpret_cast<const uint8_t*>(modelChunk(0));
  uintptr_t expected = reinterpret_cast<uintptr_t>(first);
  uint64_t total = 0;
  for (int32_t i = 0; i < kModelChunkCount; ++i) {
    const ModelChunkHeader* h = modelChunk(i);
    ASSERT_NE(h, nullptr) << i;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(h) % 16, 0u) << i;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(h), expected) << i;
    // tag and type carry no terminating zero, so the strings are built with explicit lengths.
    EXPECT_EQ(std::string(h->tag, 4), kStoredChunks[i].tag) << i;
    EXPECT_EQ(std::string(h->type, 8), kStoredChunks[i].type) << i;
    EXPECT_EQ(h->size, kStoredChunks[i].size) << i;
    for (int32_t b = 0; b < 16; ++b) {
      uint8_t want = (i == kShapeChunk && b == 10) ? 40 : 0;  // header byte 26 of the shape chunk
      EXPECT_EQ(h->reserved[b], want) << i << " byte " << 16 + b;
    }
    // Rounds up to the next multiple of 16: chunk 0 has 632788 bytes, so chunk 1 starts 632800
    // bytes in. total leaves this padding out.
    expected += (h->size + 15u) & ~15u;
    total += h->size;
  }
  EXPECT_EQ(total, 2557940u);
  EXPECT_EQ(reinterpret_cast<const uint8_t*>(modelChunk(kShapeChunk))[26], 40);
  EXPECT_EQ(modelChunk(-1), nullptr);
  EXPECT_EQ(modelChunk(kModelChunkCount), nullptr);
}

TEST(ModelChunksTest, PayloadsAreParametersThenZeros) {
  for (int32_t i = 0; i < kModelChunkCount; ++i) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(modelChunk(i));
    uint32_t size = modelChunk(i)->size;
    size_t firstNonZero = size;
    // Walks down from size - 1 to 64, so firstNonZero ends as the lowest non-zero offset from 64
    // on, or stays size when there is none.
    for (size_t at = size; at-- > 64;) {
      if (bytes[at] != 0) firstNonZero = at;
    }
    EXPECT_EQ(firstNonZero, size) << "chunk " << i << " has bytes after its parameters";
  }
}

TEST(ModelChunksTest, DictionariesMapToTheirStoredChunks) {
  // Stored order is not dictionary order: adding 1 to the index would be wrong for dictionaries 1,
  // 2 and 3.
  const int32_t stored[6] = {1, 4, 2, 3, 5, 6};  // 2nd, 5th, 3rd, 4th, 6th and 7th
  for (uint32_t d = 0; d < 6; ++d) EXPECT_EQ(selectFaceDictionary(d), modelChunk(stored[d])) << d;
  EXPECT_EQ(selectFaceDictionary(6), nullptr);
  EXPECT_EQ(selectFaceDictionary(0xFFFFFFFFu), nullptr);
}

}  // namespace
}  // namespace mien
