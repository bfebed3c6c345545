/*
 * Checks the two-program readers on a blob built from the copy shader's single program.
 * twoProgramBlob doubles that program and marks the second copy's code, and the tests then read it
 * whole, cut short, or with one word spoilt. The refusal tests place their bytes in a GuardBuffer
 * of exactly the blob's length, so they cover reads past the end as well as the result.
 */
#include "taskloom/shader_blob_programs.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "testing/guard_buffer.h"

namespace taskloom {
namespace {

void putWord(std::vector<uint8_t>& b, size_t at, uint32_t v) { std::memcpy(&b[at], &v, 4); }
uint32_t getWord(const std::vector<uint8_t>& b, size_t at) {
  uint32_t v;
  std::memcpy(&v, &b[at], 4);
  return v;
}

// The copy shader's prefix and program, then the same program again with
// its code marked, so that the two can be told apart: header at 36 and 164,
// register blocks at 52 and 180, code at 100 and 228.
std::vector<uint8_t> twoProgramBlob() {
  const uint8_t* one = copyShaderBlob();
  // The braces copy the 16 header bytes into a temporary vector, whose words at 8 and 12 are the
  // register-block and code sizes. Together with the header they make 128 bytes.
  const uint32_t programBytes = 16 + getWord({one + 36, one + 52}, 8) + getWord({one + 36, one + 52}, 12);
  std::vector<uint8_t> blob(one, one + 36 + programBytes);
  blob.insert(blob.end(), one + 36, one + 36 + programBytes);
  // parseProgram measures against the size word and refuses index 1 unless the count is above 1,
  // so the copied prefix needs both words rewritten.
  putWord(blob, 8, static_cast<uint32_t>(blob.size()));
  putWord(blob, 16, 2);
  // 36 + 128 + 16 + 48 is 228, the second program's code.
  blob[36 + programBytes + 16 + 48] = 0x5A;  // first code byte of the second program
  return blob;
}

TEST(ShaderBlobPrograms, LocateTheSecondProgramLikeTheFirst) {
  const std::vector<uint8_t> blob = twoProgramBlob();
  ASSERT_EQ(blob.size(), 36u + 2 * 128);
  ShaderBlobParts second{};
  ASSERT_TRUE(parseSecondShaderProgram(&second, blob.data(), static_cast<uint32_t>(blob.size())));
  EXPECT_EQ(second.registerBlock, blob.data() + 180);
  EXPECT_EQ(second.code, blob.data() + 228);
  EXPECT_EQ(second.code[0], 0x5A);
  // The same sizes as the single-program reader finds in the first.
  ShaderBlobParts first{};
  parseShaderBlob(&first, copyShaderBlob());
  EXPECT_EQ(second.codeSize, first.codeSize);
  EXPECT_EQ(second.blockLength, first.blockLength);
  ShaderBlobParts pair[2] = {};
  ASSERT_TRUE(parseShaderProgramPair(pair, blob.data(), static_cast<uint32_t>(blob.size())));
  EXPECT_EQ(pair[0].registerBlock, blob.data() + 52);
  EXPECT_EQ(pair[0].code, blob.data() + 100);
  EXPECT_EQ(pair[1].code, second.code);
}

TEST(ShaderBlobPrograms, RefuseSingleProgramAndTruncatedBlobs) {
  ShaderBlobParts parts{};
  // One program means only index 0 exists, so asking for the second must fail.
  EXPECT_FALSE(parseSecondShaderProgram(&parts, copyShaderBlob(), kCopyShaderBlobSize));
  const std::vector<uint8_t> blob = twoProgramBlob();
  // Every shorter blob, placed against a guard page, is refused without a
  // read past its end.
  for (uint32_t length = 0; length < blob.size(); ++length) {
    // Lengths 0 to 35 fail on the prefix check; from 36 to 291 the size word still says 292 and
    // exceeds the length.
    testing_support::GuardBuffer guarded(length);
    if (length != 0) std::memcpy(guarded.data(), blob.data(), length);
    ShaderBlobParts pair[2] = {};
    EXPECT_FALSE(parseSecondShaderProgram(&parts, guarded.data(), length)) << length;
    EXPECT_FALSE(parseShaderProgramPair(pair, guarded.data(), length)) << length;
  }
  EXPECT_FALSE(parseSecondShaderProgram(nullptr, blob.data(), static_cast<uint32_t>(blob.size())));
}

TEST(ShaderBlobPrograms, RefuseFieldsThatLeadOutsideTheBlob) {
  struct Corruption {
    const char* name;
    size_t at;
    uint32_t value;
  };
  // Each row overwrites one word. 0x72646853 is "Shdr" read as a little-endian word, so adding 1
  // spoils its first letter. The code size 0xFFFFFFFF would wrap a 32-bit sum back to a small
  // offset, while the 64-bit sum lands far past 292. The last four rows leave the chain of headers
  // intact and alter the second register block, so their refusal has to come from the checks after
  // the walk.
  const Corruption rows[] = {
      {"size beyond the buffer", 8, 0xFFFFFFFFu},
      {"first header beyond the blob", 12, 0xFFFFFFF0u},
      {"first header magic", 36, 0},
      {"first program's register bytes", 36 + 8, 0x7FFFFFFFu},
      {"first program's code bytes", 36 + 12, 0xFFFFFFFFu},
      {"second header magic", 164, 0x72646853u + 1},
      {"second code offset", 180 + 8, 0xFFFFFFFCu},
      {"second code size", 180, 0x007FFFFFu},
      {"second input entries", 180, 0xFF000040u},
      {"second extra block bytes", 180 + 36, 0xFFFFu},
  };
  for (const Corruption& c : rows) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> blob = twoProgramBlob();
    putWord(blob, c.at, c.value);
    testing_support::GuardBuffer guarded(blob.size());
    std::memcpy(guarded.data(), blob.data(), blob.size());
    ShaderBlobParts parts{};
    EXPECT_FALSE(parseSecondShaderProgram(&parts, guarded.data(), static_cast<uint32_t>(blob.size())));
    // parts started out zeroed, so a null here shows that the refused call wrote nothing.
    EXPECT_EQ(parts.registerBlock, nullptr);
  }
}

}  // namespace
}  // namespace taskloom
