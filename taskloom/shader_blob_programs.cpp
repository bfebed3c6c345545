/*
 * Finds one program's register block and code by walking the chain of headers from the first,
 * because a later header's place follows only from the sizes in those before it. parseProgram does
 * the walk; the public functions call it with index 1, or with 0 and then 1. Both parse into
 * locals and copy out only on success, so a refused blob leaves the caller's parts as they were.
 */
#include "taskloom/shader_blob_programs.h"

#include <cstring>

namespace taskloom {
namespace {

constexpr uint32_t kPrefixBytes = 36;
constexpr uint32_t kProgramHeaderBytes = 16;
// What registerBlockSizes reads of a register block.
constexpr uint32_t kBlockFixedBytes = 40;

uint32_t readWord(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// Whether [at, at + bytes) lies inside the blob; 64-bit, so that no field
// can wrap the sum.
bool inside(uint64_t at, uint64_t bytes, uint32_t blobBytes) {
  return at <= blobBytes && bytes <= blobBytes - at;
}

// The parts of program `index`, following the chain of headers.
bool parseProgram(ShaderBlobParts* parts, const uint8_t* blob, uint32_t blobBytes,
                  uint32_t index) {
  if (blob == nullptr || blobBytes < kPrefixBytes) return false;
  const uint32_t size = readWord(blob + 8);
  // From here on the blob's own size word is the limit; it may be smaller than blobBytes but never
  // larger.
  if (size > blobBytes || readWord(blob + 16) <= index) return false;
  uint64_t header = readWord(blob + 12);
  for (uint32_t program = 0;; ++program) {
    // Asking for 56 bytes covers the header and the 40 bytes that registerBlockSizes will read.
    if (!inside(header, kProgramHeaderBytes + kBlockFixedBytes, size) ||
        std::memcmp(blob + header, "Shdr", 4) != 0) {
      return false;
    }
    const uint64_t blockBytes = readWord(blob + header + 8);
    const uint64_t codeBytes = readWord(blob + header + 12);
    if (program == index) break;
    // Each step moves at least 16 bytes ahead, so the walk ends even when both sizes are 0.
    header += kProgramHeaderBytes + blockBytes + codeBytes;
  }
  const uint64_t block = header + kProgramHeaderBytes;
  const RegisterBlockSizes sizes = registerBlockSizes(blob + block);
  const uint64_t code = block + sizes.codeOffset;
  if (!inside(block, sizes.blockLength, size) || !inside(code, sizes.codeSize, size)) return false;
  parts->registerBlock = blob + block;
  parts->code = blob + code;
  parts->codeSize = sizes.codeSize;
  parts->blockLength = sizes.blockLength;
  return true;
}

}  // namespace

bool parseSecondShaderProgram(ShaderBlobParts* parts, const uint8_t* blob, uint32_t blobBytes) {
  ShaderBlobParts second;
  if (parts == nullptr || !parseProgram(&second, blob, blobBytes, 1)) return false;
  *parts = second;
  return true;
}

bool parseShaderProgramPair(ShaderBlobParts (&parts)[2], const uint8_t* blob, uint32_t blobBytes) {
  ShaderBlobParts pair[2];
  if (!parseProgram(&pair[0], blob, blobBytes, 0) || !parseProgram(&pair[1], blob, blobBytes, 1)) {
    return false;
  }
  parts[0] = pair[0];
  parts[1] = pair[1];
  return true;
}

}  // namespace taskloom
