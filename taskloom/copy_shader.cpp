#include "taskloom/copy_shader.h"

#include <array>
#include <cstring>

namespace taskloom {
namespace {

constexpr uint32_t kPrefixBytes = 36;
constexpr uint32_t kHeaderAt = 36;
constexpr uint32_t kBlockAt = 52;
constexpr uint32_t kInputEntries = 2;
constexpr uint32_t kBlockBytes = 40 + 4 * kInputEntries;
constexpr uint32_t kCodeAt = kBlockAt + kBlockBytes;
constexpr uint32_t kCodeBytes = 64;
constexpr uint32_t kMetadataAt = kCodeAt + kCodeBytes;
// The simulated instruction "copy three u32 from src to ddst" ("TCP3").
constexpr uint32_t kCopyToken = 0x33504354;

constexpr const char* kResourceNames[] = {"S_RES_DATA", "res.src", "res.ddst",  "res",
                                          "ResData",    "src",     "(no_name)", "ddst"};

struct BlobBuilder {
  std::array<uint8_t, kCopyShaderBlobSize> bytes{};
  constexpr void word(uint32_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<uint8_t>(v >> (8 * i));
  }
  constexpr void text(uint32_t at, const char* s) {
    for (uint32_t i = 0; s[i] != 0; ++i) bytes[at + i] = static_cast<uint8_t>(s[i]);
  }
};

constexpr uint32_t length(const char* s) {
  uint32_t n = 0;
  while (s[n] != 0) ++n;
  return n;
}

constexpr std::array<uint8_t, kCopyShaderBlobSize> buildBlob() {
  BlobBuilder b;
  // Prefix: container magic, version, blob size, header offset, program
  // count, metadata offset and size.
  b.text(0, "TLSB");
  b.word(4, 1);
  b.word(8, kCopyShaderBlobSize);
  b.word(12, kHeaderAt);
  b.word(16, 1);
  b.word(20, kMetadataAt);
  b.word(24, kCopyShaderBlobSize - kMetadataAt);
  static_assert(kPrefixBytes == 36);
  // Shader header: magic, compute stage, register block and code sizes.
  b.text(kHeaderAt, "Shdr");
  b.word(kHeaderAt + 4, 7);
  b.word(kHeaderAt + 8, kBlockBytes);
  b.word(kHeaderAt + 12, kCodeBytes);
  // Register block.
  b.word(kBlockAt + 0, kCodeBytes | (kInputEntries << 24));
  b.word(kBlockAt + 4, 0);
  b.word(kBlockAt + 8, kCodeAt - kBlockAt);  // code offset until loaded
  b.word(kBlockAt + 12, 0);
  b.word(kBlockAt + 16, 0x002C0040);  // resource word 1: register counts
  b.word(kBlockAt + 20, 0x00000090);  // resource word 2: 8 user-data registers
  b.word(kBlockAt + 24, 1);           // threads per group x, y, z
  b.word(kBlockAt + 28, 1);
  b.word(kBlockAt + 32, 1);
  b.word(kBlockAt + 36, 0);           // no extra block bytes
  b.word(kBlockAt + 40, 0x00000500);  // input: buffer "src" in user data 0
  b.word(kBlockAt + 44, 0x04000707);  // input: buffer "ddst" in user data 4
  // Code: the copy instruction with its operands, the end of the program,
  // then the footer.
  b.word(kCodeAt + 0, kCopyToken);
  b.word(kCodeAt + 4, 0);            // source user-data slot
  b.word(kCodeAt + 8, 4);            // destination user-data slot
  b.word(kCodeAt + 12, 3);           // dwords copied
  b.word(kCodeAt + 16, 0xBF810000);  // end of program
  b.text(kCodeAt + 40, "TalShdr");
  b.word(kCodeAt + 48, 1);
  b.word(kCodeAt + 52, kCodeBytes);
  // Metadata: magic, resource count, then per resource {name offset, kind,
  // slot}, then the names.
  b.text(kMetadataAt, "RMta");
  constexpr uint32_t count = sizeof(kResourceNames) / sizeof(kResourceNames[0]);
  b.word(kMetadataAt + 4, count);
  uint32_t names = kMetadataAt + 8 + 4 * count;
  for (uint32_t i = 0; i < count; ++i) {
    b.word(kMetadataAt + 8 + 4 * i, (names - kMetadataAt) | (i << 24));
    b.text(names, kResourceNames[i]);
    names += length(kResourceNames[i]) + 1;
  }
  return b.bytes;
}

constexpr std::array<uint8_t, kCopyShaderBlobSize> kBlob = buildBlob();

uint32_t readWord(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

uint16_t readHalf(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}

uint8_t* alignUp(uint8_t* p, uintptr_t alignment) {
  const uintptr_t a = reinterpret_cast<uintptr_t>(p);
  return reinterpret_cast<uint8_t*>((a + alignment - 1) & ~(alignment - 1));
}

}  // namespace

const uint8_t* copyShaderBlob() { return kBlob.data(); }

RegisterBlockSizes registerBlockSizes(const uint8_t* block) {
  const uint32_t word0 = readWord(block);
  return RegisterBlockSizes{readWord(block + 8) & ~3u,
                            (word0 & 0x7FFFFF) + 16u * readHalf(block + 4),
                            (readHalf(block + 36) & 0xFCu) + 4 * (word0 >> 24) + 40};
}

void parseShaderBlob(ShaderBlobParts* parts, const uint8_t* blob) {
  const uint8_t* block = blob + kBlockAt;
  const RegisterBlockSizes sizes = registerBlockSizes(block);
  parts->registerBlock = block;
  parts->code = block + sizes.codeOffset;
  parts->codeSize = sizes.codeSize;
  parts->blockLength = sizes.blockLength;
}

uint8_t* loadCopyShader(const uint8_t* blob, uint8_t** cursor, uint8_t* end) {
  ShaderBlobParts parts;
  parseShaderBlob(&parts, blob);
  uint8_t* at = *cursor;
  uint8_t* code = nullptr;
  if (parts.codeSize != 0) {
    uint8_t* c = alignUp(at, 256);
    const uint32_t reserve = (parts.codeSize + 7) & ~7u;
    if (c <= end && static_cast<size_t>(end - c) >= reserve) {
      code = c;
      at = c + reserve;
    }
  }
  uint8_t* block = alignUp(at, 4);
  const uint32_t reserve = (parts.blockLength + 7) & ~7u;
  if (block > end || static_cast<size_t>(end - block) < reserve || code == nullptr) return nullptr;
  std::memcpy(code, parts.code, parts.codeSize);
  std::memcpy(block, parts.registerBlock, parts.blockLength);
  const uint64_t address = reinterpret_cast<uint64_t>(code);
  const uint32_t low = static_cast<uint32_t>(address >> 8);
  const uint32_t high = static_cast<uint32_t>(address >> 40);
  std::memcpy(block + 8, &low, 4);
  std::memcpy(block + 12, &high, 4);
  *cursor = block + reserve;
  return block;
}

}  // namespace taskloom
