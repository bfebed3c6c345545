/*
 * Checks the stored copy shader blob against its parser, then the loader against both. The layout
 * test establishes where code and register block lie; the load test parses the blob again and
 * compares the placed bytes with those parts. The last test shrinks the area step by step until
 * code or block no longer fits.
 */
#include "taskloom/copy_shader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/gpu_packet_format.h"

namespace taskloom {
namespace {

uint32_t wordAt(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

TEST(CopyShader, BlobIsLaidOutAsItsLoaderExpects) {
  const uint8_t* blob = copyShaderBlob();
  EXPECT_EQ(std::memcmp(blob + 36, "Shdr", 4), 0);
  ShaderBlobParts parts;
  parseShaderBlob(&parts, blob);
  EXPECT_EQ(parts.registerBlock, blob + 52);
  EXPECT_GT(parts.code, parts.registerBlock);
  EXPECT_LE(parts.code + parts.codeSize, blob + kCopyShaderBlobSize);
  EXPECT_EQ(parts.blockLength, 48u);
  EXPECT_EQ(wordAt(parts.code), platform::gpu_format::kCodeTokenCopy3);
  const std::string code(reinterpret_cast<const char*>(parts.code), parts.codeSize);
  EXPECT_NE(code.find("TalShdr"), std::string::npos);
  const std::string all(reinterpret_cast<const char*>(blob), kCopyShaderBlobSize);
  const std::string metadata = all.substr(parts.code + parts.codeSize - blob);
  for (const char* name :
       {"S_RES_DATA", "res.src", "res.ddst", "res", "ResData", "src", "(no_name)", "ddst"}) {
    // The appended zero byte makes the match end with the name, so "res" is not satisfied by the
    // start of "res.src".
    EXPECT_NE(metadata.find(std::string(name) + '\0'), std::string::npos) << name;
  }
}

TEST(CopyShader, LoadsCodeAndBlockIntoTheCursor) {
  alignas(256) static uint8_t area[1024];
  // Starting 8 bytes in forces the loader to align: the next 256-byte boundary is area + 256.
  uint8_t* cursor = area + 8;
  uint8_t* block = loadCopyShader(copyShaderBlob(), &cursor, area + sizeof(area));
  ASSERT_NE(block, nullptr);
  ShaderBlobParts parts;
  parseShaderBlob(&parts, copyShaderBlob());
  const uint8_t* code = area + 256;
  EXPECT_EQ(std::memcmp(code, parts.code, parts.codeSize), 0);
  EXPECT_EQ(block, code + ((parts.codeSize + 7) & ~7u));
  EXPECT_EQ(cursor, block + 48);
  const uint64_t address = reinterpret_cast<uint64_t>(code);
  EXPECT_EQ(wordAt(block + 8), static_cast<uint32_t>(address >> 8));
  EXPECT_EQ(wordAt(block + 12), static_cast<uint32_t>(address >> 40));
  // Bytes 8 to 15 were patched with the address, so the comparison covers the registers after
  // them, 48 - 16 = 32 bytes.
  EXPECT_EQ(std::memcmp(block + 16, parts.registerBlock + 16, 32), 0);
}

TEST(CopyShader, FailsWhenCodeOrBlockDoNotFit) {
  alignas(256) static uint8_t area[1024];
  const size_t codeEnd = 256 + 64;
  // Size 316 cuts the code 4 bytes short, 320 leaves nothing for the block, and 360 leaves 40 of
  // its 48 bytes.
  for (size_t size : {size_t{8}, size_t{256 + 60}, codeEnd, codeEnd + 40}) {
    SCOPED_TRACE(size);
    uint8_t* cursor = area + 8;
    EXPECT_EQ(loadCopyShader(copyShaderBlob(), &cursor, area + size), nullptr);
    EXPECT_EQ(cursor, area + 8);
  }
  uint8_t* cursor = area + 8;
  EXPECT_NE(loadCopyShader(copyShaderBlob(), &cursor, area + codeEnd + 48), nullptr);
}

}  // namespace
}  // namespace taskloom
