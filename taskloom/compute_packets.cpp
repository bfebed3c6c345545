/*
 * Encodes compute commands as type-3 packets and appends them to a CommandWriter. Packets of fixed
 * content are built in a local array and handed over whole; others reserve space, store through
 * the returned pointer and advance the position last, so a refusal commits nothing. Shader,
 * dispatch and marker packets are filled in by the platform's gfxq calls. The rewind writers work
 * as a set: a REWIND holds the GPU until a release sets bit 31 of its second dword, and the wait
 * watches that same dword. Template records can be changed later through accessors that check
 * header and tag first.
 */
#include "taskloom/compute_packets.h"

#include <cstring>

#include "platform/gpu_driver.h"
#include "taskloom/memory_packets.h"

namespace taskloom {
namespace {

uint32_t low(uint64_t v) { return static_cast<uint32_t>(v); }
uint32_t high(uint64_t v) { return static_cast<uint32_t>(v >> 32); }

// Shared body of the four release writers. flags is split over two dwords: bit 4 goes into the
// event dword and bit 0 becomes bit 16 of the third. dataSelect is not masked and must stay within
// 0 to 7, as it fills the top three bits. dataSelect 1 with interruptSelect 2 gives 0x22000000.
bool writeRelease(CommandWriter* w, uint32_t event, uint32_t flags, uint64_t address,
                  uint32_t dataSelect, uint64_t value, uint32_t cacheField,
                  uint32_t destinationField, uint32_t interruptSelect) {
  const uint32_t packet[kReleaseMemDwords] = {
      0xC0054902u,
      releaseEventControl(event, flags, cacheField, destinationField),
      ((flags & 1) << 16) + (dataSelect << 29) + (interruptSelect << 24),
      low(address),
      high(address),
      low(value),
      high(value)};
  return writeCommandPacket(w, packet);
}

}  // namespace

// Event 0x2F with cacheField 0x38 and destinationField 2 gives 0x2F + 0x600 + 0x38000 + 0x4000000
// = 0x0403862F. The masks keep an oversized field from spilling into its neighbour.
uint32_t releaseEventControl(uint32_t event, uint32_t flags, uint32_t cacheField,
                             uint32_t destinationField) {
  return (event & 0x3F) | (event == 0x2F ? 0x600u : 0x500u) | ((flags & 0x10) << 23) |
         ((cacheField & 0x3F) << 12) | ((destinationField & 3) << 25);
}

bool writeNop(CommandWriter* w, uint32_t n) {
  // An empty NOP counts as success although nothing is written, so a caller may pass a gap that
  // came out as zero.
  if (n == 0) return true;
  if (n > kMaxNopDwords) return false;  // the count would spill out of the header
  // The out-of-space callback may move the position during reserve, so only the returned pointer
  // is valid for storing.
  uint32_t* p = w->reserve(n);
  if (p == nullptr) return false;
  // The count field holds body dwords minus one, so the ordinary form cannot be shorter than two
  // dwords; a single dword needs this special header.
  if (n == 1) {
    storeCommandDword(p, 0xFFFF1000u);
  } else {
    // n = 7 leaves six body dwords, hence a count of 5 and the header 0xC0051000.
    storeCommandDword(p, 0xC0001000u | ((n - 2) << 16));
    storeCommandDword(p + 1, 0);
  }
  w->advance(n);
  return true;
}

// coherence loses bits 25, 26 and 31. engineBits is spread out: bits 4 and 5 move to 22 and 23,
// bits 0, 1 and 3 to 15, 16 and 18. engineBits 0x38 therefore gives 0xC00000 + 0x40000 =
// 0x00C40000.
bool writeAcquireMem(CommandWriter* w, uint32_t engineBits, uint32_t coherence) {
  const uint32_t packet[kAcquireMemDwords] = {
      0xC0055800u,
      (coherence & 0x79FFFFFFu) | ((engineBits & 0x30) << 18) | ((engineBits & 0x0B) << 15),
      0,
      0,
      0,
      0,
      10};
  return writeCommandPacket(w, packet);
}

bool writeReleaseMem(CommandWriter* w, uint32_t event, uint32_t flags, uint64_t address,
                     uint32_t dataSelect, uint64_t value, uint32_t cacheField,
                     uint32_t destinationField) {
  return writeRelease(w, event, flags, address, dataSelect, value, cacheField, destinationField, 2);
}

bool writeReleaseMemQuiet(CommandWriter* w, uint32_t event, uint32_t flags, uint64_t address,
                          uint32_t dataSelect, uint64_t value, uint32_t cacheField,
                          uint32_t destinationField) {
  return writeRelease(w, event, flags, address, dataSelect, value, cacheField, destinationField, 3);
}

// rewindEnd is the address just after the REWIND's two dwords, so rewindEnd - 4 is the dword to
// release. If the REWIND was written with reserved dwords, they lie beyond rewindEnd and must not
// be counted in.
bool writeReleaseToRewind(CommandWriter* w, uint32_t event, uint64_t rewindEnd, uint32_t cacheField,
                          uint32_t destinationField) {
  return writeRelease(w, event, 0, rewindEnd - 4, 1, 0x80000000u, cacheField, destinationField, 3);
}

bool writeReleaseToRewindWithEvent(CommandWriter* w, uint32_t event, uint64_t rewindEnd,
                                   uint32_t cacheField, uint32_t destinationField) {
  return writeRelease(w, event, 0, rewindEnd - 4, 1, 0x80000000u, cacheField, destinationField, 2);
}

// Mask and reference are both 0x80000000, so the other 31 bits of the dword do not affect the
// wait.
bool writeWaitForRewind(CommandWriter* w, uint64_t rewindEnd) {
  return writeWaitRegMem(w, 3, 0, rewindEnd - 4, 0x80000000u, 0x80000000u, 10);
}

// The header covers two dwords only; the reserved ones follow outside the packet. The first of
// them holds their count and the rest stay unwritten.
bool writeRewind(CommandWriter* w, uint32_t reserved) {
  uint32_t* p = w->reserve(2 + reserved);
  if (p == nullptr) return false;
  storeCommandDword(p, 0xC0005902u);
  // Bit 31 must start out clear, or the GPU would not stop here.
  storeCommandDword(p + 1, 0);
  if (reserved != 0) storeCommandDword(p + 2, reserved);
  w->advance(2 + reserved);
  return true;
}

bool writeWriteData(CommandWriter* w, uint64_t address, const uint32_t* source, uint32_t n,
                    uint32_t confirm) {
  // The count field is 14 bits wide and holds n + 2, so n may be at most 0x3FFD.
  if (n == 0 || n > 0x3FFF - 2) return false;
  uint32_t* p = w->reserve(4 + n);
  if (p == nullptr) return false;
  storeCommandDword(p, 0xC0003700u | ((n + 2) << 16));
  storeCommandDword(p + 1, 0x04000500u | ((confirm & 1) << 20));
  // The destination is rounded down to a whole dword: 0x500000007 is written as low 4, high 5.
  storeCommandDword(p + 2, low(address) & 0xFFFFFFFCu);
  storeCommandDword(p + 3, high(address));
  for (uint32_t i = 0; i < n; ++i) storeCommandDword(p + 4 + i, source[i]);
  w->advance(4 + n);
  return true;
}

bool writeSetUserData64(CommandWriter* w, uint32_t slot, uint64_t value) {
  const uint32_t packet[kSetUserData64Dwords] = {0xC0027602u, 0x240 + slot, low(value),
                                                 high(value)};
  return writeCommandPacket(w, packet);
}

// Two packets in one array: a two-dword NOP whose body is the tag, then the register write of
// offset plus four descriptor dwords. Being handed over together, they are written or refused
// together.
bool writeSetUserDataBuffer(CommandWriter* w, uint32_t slot, const BufferDescriptor& descriptor) {
  const uint32_t packet[kSetUserDataBufferDwords] = {
      0xC0001000u,         0x68750004u,         0xC0047602u,         0x240 + slot,
      descriptor.dword[0], descriptor.dword[1], descriptor.dword[2], descriptor.dword[3]};
  return writeCommandPacket(w, packet);
}

bool writeSetComputeShader(CommandWriter* w, const void* registers, uint32_t modifier) {
  return writeFilledPacket(w, kSetComputeShaderDwords, [&](uint32_t* p) {
    return platform::gfxqWriteSetComputeShader(p, kSetComputeShaderDwords, registers, modifier);
  });
}

bool writeDispatchDirect(CommandWriter* w, uint32_t x, uint32_t y, uint32_t z) {
  return writeFilledPacket(w, kDispatchDirectDwords, [&](uint32_t* p) {
    return platform::gfxqWriteDispatchDirect(p, kDispatchDirectDwords, x, y, z, w->flags() & 1);
  });
}

bool writeDispatchIndirect(CommandWriter* w, uint64_t argumentAddress) {
  return writeFilledPacket(w, kDispatchIndirectDwords, [&](uint32_t* p) {
    return platform::gfxqWriteDispatchIndirect(p, kDispatchIndirectDwords, argumentAddress,
                                               w->flags() & 1);
  });
}

// The divisions truncate separately, so the terms cannot be merged. "abc" gives 11 / 4 + 2 * (15 /
// 8) + 2 = 2 + 2 + 2 = 6.
uint32_t pushMarkerDwords(const char* name) {
  const uint32_t length = static_cast<uint32_t>(std::strlen(name));
  return (length + 8) / 4 + 2 * ((length + 12) / 8) + 2;
}

bool writePushMarker(CommandWriter* w, const char* name) {
  const uint32_t dwords = pushMarkerDwords(name);
  return writeFilledPacket(
      w, dwords, [&](uint32_t* p) { return platform::gfxqWritePushMarker(p, dwords, name); });
}

// Modifier 2 with writer flag bit 0 set passes 1 + 16 = 17 to the driver.
bool writeDispatchDirectWithModifier(CommandWriter* w, uint32_t x, uint32_t y, uint32_t z,
                                     uint32_t modifier) {
  return writeFilledPacket(w, kDispatchDirectDwords, [&](uint32_t* p) {
    return platform::gfxqWriteDispatchDirect(p, kDispatchDirectDwords, x, y, z,
                                             (w->flags() & 1u) + 8 * modifier);
  });
}

bool writeDispatchIndirectWithModifier(CommandWriter* w, uint64_t argumentAddress,
                                       uint32_t modifier) {
  return writeFilledPacket(w, kDispatchIndirectDwords, [&](uint32_t* p) {
    return platform::gfxqWriteDispatchIndirect(p, kDispatchIndirectDwords, argumentAddress,
                                               (w->flags() & 1u) + 8 * modifier);
  });
}

bool writePaddingNop(CommandWriter* w) { return writeNop(w, kPaddingNopDwords); }

bool writeOpcode86(CommandWriter* w) {
  const uint32_t packet[2] = {0xC0008600u, 1};
  return writeCommandPacket(w, packet);
}

void* writeEmbeddedData(CommandWriter* w, uint32_t bytes, uint32_t alignmentExponent) {
  // 15 is the largest exponent that fits bits 12 to 15 of the tag dword; 16 would change the tag
  // above them. The check also keeps the shift below in range.
  if (alignmentExponent > kMaxEmbeddedAlignmentExponent) return nullptr;
  const uint32_t alignment = alignmentExponent < 2 ? 4u : 1u << alignmentExponent;
  // Widened first, because bytes near the 32-bit limit would wrap to a tiny size when rounded up.
  const uint64_t dataDwords = (uint64_t{bytes} + 3) / 4;
  // Enough for any position; the packet then takes only what its own
  // position needs, so a callback that moves the position changes nothing.
  const uint64_t worst = 2 + (alignment / 4 - 1) + dataDwords;
  if (worst > kMaxNopDwords) return nullptr;
  uint32_t* p = w->reserve(static_cast<uint32_t>(worst));
  if (p == nullptr) return nullptr;
  const uintptr_t start = reinterpret_cast<uintptr_t>(p + 2);
  // Alignment applies to the CPU address of the data, not to its distance from the header. One
  // dword past a 16-byte boundary with exponent 4, the data lands at p + 3, and 16 bytes make a
  // packet of 7 dwords although 9 were reserved.
  uint32_t* data = reinterpret_cast<uint32_t*>((start + alignment - 1) & ~uintptr_t{alignment - 1});
  const uint32_t dwords = static_cast<uint32_t>(data - p + dataDwords);
  storeCommandDword(p, 0xC0001000u | ((dwords - 2) << 16));
  storeCommandDword(p + 1, 0x68750000u | (alignmentExponent << 12));
  w->advance(dwords);
  return data;
}

namespace {

// A NOP carrying `tag`, then SET_SH_REG of n user-data registers from slot.
bool writeTaggedUserData(CommandWriter* w, uint32_t tag, uint32_t slot, const uint32_t* values,
                         uint32_t n) {
  // Checked before 4 + n is formed: n = 0xFFFFFFFC would wrap that sum to zero.
  if (n == 0 || n > kMaxRegisterRun - 1 || values == nullptr) return false;
  uint32_t* p = w->reserve(4 + n);
  if (p == nullptr) return false;
  storeCommandDword(p, 0xC0001000u);
  storeCommandDword(p + 1, tag);
  storeCommandDword(p + 2, 0xC0007602u | (n << 16));
  storeCommandDword(p + 3, 0x240 + slot);
  for (uint32_t i = 0; i < n; ++i) storeCommandDword(p + 4 + i, values[i]);
  w->advance(4 + n);
  return true;
}

constexpr uint32_t kTemplateHeader = 0xC0031000u;
constexpr uint32_t kTemplateTag = 0x68750013u;

bool isTemplateRecord(const uint32_t* record) {
  return record != nullptr && record[0] == kTemplateHeader && record[1] == kTemplateTag;
}

}  // namespace

bool writeSetUserDataTexture(CommandWriter* w, uint32_t slot, const uint32_t (&descriptor)[8]) {
  return writeTaggedUserData(w, 0x68750005u, slot, descriptor, 8);
}

bool writeSetUserDataSampler(CommandWriter* w, uint32_t slot, const uint32_t (&descriptor)[4]) {
  return writeTaggedUserData(w, 0x68750006u, slot, descriptor, 4);
}

bool writeSetUserDataDwords(CommandWriter* w, uint32_t slot, const uint32_t* values, uint32_t n) {
  return writeTaggedUserData(w, 0x6875000Du, slot, values, n);
}

// writeSetShReg takes the full register number, unlike the packets built here, which store the
// offset from kShRegisterBase directly.
bool writeSetUserData32(CommandWriter* w, uint32_t slot, uint32_t value) {
  return writeSetShReg(w, kShRegisterBase + 0x240 + slot, value);
}

bool writeTemplateRecord(CommandWriter* w) {
  const uint32_t packet[kTemplateRecordDwords] = {kTemplateHeader, kTemplateTag, 0, 0, 0};
  return writeCommandPacket(w, packet);
}

bool setTemplateWord(uint32_t* record, uint32_t word) {
  if (!isTemplateRecord(record)) return false;
  storeCommandDword(record + 2, word);
  return true;
}

// Everything is checked before the first store, so a refused call leaves the record as it was.
// Dword 4 is replaced whole: value 0xFF12345678 with first 5 and second 7 stores 0x12345678, then
// 0xFF + 0x500 + 0x3800 = 0x3DFF.
bool setTemplateValue(uint32_t* record, uint64_t value, uint32_t first, uint32_t second) {
  if (!isTemplateRecord(record) || (value >> 40) != 0 || first > 7 || second > 7) return false;
  storeCommandDword(record + 3, static_cast<uint32_t>(value));
  storeCommandDword(record + 4, static_cast<uint32_t>(value >> 32) | (first << 8) | (second << 11));
  return true;
}

bool readTemplateFields(const uint32_t* record, TemplateFields* fields) {
  if (!isTemplateRecord(record) || fields == nullptr) return false;
  fields->word = record[2];
  fields->value = record[3] | (uint64_t{record[4] & 0xFF} << 32);
  fields->first = (record[4] >> 8) & 7;
  fields->second = (record[4] >> 11) & 7;
  return true;
}

bool writePopMarker(CommandWriter* w) {
  uint32_t* p = w->reserve(kPopMarkerDwords);
  if (p == nullptr) return false;
  platform::gfxqWritePopMarker(p, kPopMarkerDwords);
  w->advance(kPopMarkerDwords);
  return true;
}

}  // namespace taskloom
