// The embedded compute shader that copies an indirect dispatch's three group
// counts back into its command node, and the loader that places it in the
// manager's memory block.
//
// Blob layout (456 bytes): a 36-byte prefix; "Shdr" at byte 36; the register
// block at byte 52; the code at the block's offset from it given by the
// block's third word (rounded down to 4), ending in a "TalShdr" footer; then
// the resource metadata.
//
// Register block: word 0 bits 0-22 code size and bits 24-31 the number of
// 4-byte input entries; the halfword at byte 4 times 16 adds to the code
// size; words 2 and 3 receive the code address (>> 8 and >> 40) when loaded;
// the compute registers follow. The block's length is (halfword at byte 36
// and 0xFC) + 4 per input entry + 40 bytes.
#pragma once

#include <cstdint>

namespace taskloom {

inline constexpr uint32_t kCopyShaderBlobSize = 456;
// The stored blob, kCopyShaderBlobSize bytes.
const uint8_t* copyShaderBlob();

struct ShaderBlobParts {
  const uint8_t* registerBlock;
  const uint8_t* code;
  uint32_t codeSize;
  uint32_t blockLength;
};

void parseShaderBlob(ShaderBlobParts* parts, const uint8_t* blob);

// What a register block says of itself (its first 40 bytes are read): the
// code's offset from the block, the code size and the block's length.
struct RegisterBlockSizes {
  uint32_t codeOffset;
  uint32_t codeSize;
  uint32_t blockLength;
};
RegisterBlockSizes registerBlockSizes(const uint8_t* block);

// Places the code (256-byte aligned) and then the register block (4-byte
// aligned) at *cursor, below end, and returns the placed register block with
// the code address written into it; null when either does not fit (the
// cursor then stays where it was).
uint8_t* loadCopyShader(const uint8_t* blob, uint8_t** cursor, uint8_t* end);

}  // namespace taskloom
