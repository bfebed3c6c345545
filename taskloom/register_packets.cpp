/*
 * Builds register-write packets, which consist of a header, a register offset and one or more
 * values. Single writes and the three-register write at 0x41D fill a local array and hand it to
 * writeCommandPacket. Runs of caller data go through writeRun, which checks the count, reserves
 * the space, stores the dwords and only then advances the position. The public functions mostly
 * subtract the register base and pack the fields.
 */
#include "taskloom/register_packets.h"

namespace taskloom {
namespace {

constexpr uint32_t kOpSetConfigReg = 0x68;
constexpr uint32_t kOpSetShReg = 0x76;
constexpr uint32_t kOpSetIndexedReg = 0x78;
constexpr uint32_t kOpSetUconfigReg = 0x79;

// bodyDwords counts the dwords after the header and must be at least 1, as the field holds one
// less. For opcode 0x76 with 2 body dwords and shader type 1 the result is 0xC0017602.
constexpr uint32_t header(uint32_t opcode, uint32_t bodyDwords, uint32_t shaderType) {
  return 0xC0000000u | ((bodyDwords - 1) << 16) | (opcode << 8) | (shaderType << 1);
}

bool writeOne(CommandWriter* w, uint32_t opcode, uint32_t shaderType, uint32_t offset,
              uint32_t value) {
  const uint32_t packet[3] = {header(opcode, 2, shaderType), offset, value};
  return writeCommandPacket(w, packet);
}

// The caller's dword count never reaches the size arithmetic unchecked.
bool writeRun(CommandWriter* w, uint32_t first, uint32_t second, const uint32_t* source,
              uint32_t n) {
  // This has to precede reserve: with n = 0xFFFFFFFE the sum 2 + n wraps to 0, and the loop would
  // then run far past the space granted.
  if (n == 0 || n > kMaxRegisterRun || source == nullptr) return false;
  uint32_t* p = w->reserve(2 + n);
  if (p == nullptr) return false;
  storeCommandDword(p, first);
  storeCommandDword(p + 1, second);
  for (uint32_t i = 0; i < n; ++i) storeCommandDword(p + 2 + i, source[i]);
  w->advance(2 + n);
  return true;
}

bool writeRegs(CommandWriter* w, uint32_t opcode, uint32_t shaderType, uint32_t offset,
               const uint32_t* values, uint32_t n) {
  // The header is built before writeRun has checked n, so the mask keeps an oversized count out of
  // the neighbouring header bits. It changes nothing for an accepted n, and writeRun still gets
  // the full value to refuse.
  return writeRun(w, header(opcode, 1 + (n & kMaxRegisterRun), shaderType), offset, values, n);
}

bool writeUconfig41D(CommandWriter* w, uint32_t v0, uint32_t v1, uint32_t v2) {
  const uint32_t packet[5] = {header(kOpSetUconfigReg, 4, 0), 0x41D, v0, v1, v2};
  return writeCommandPacket(w, packet);
}

constexpr uint32_t kShRegTable[kShRegTableEntries] = {0x2E16, 0x2E17, 0x2E19, 0x2E1A};

}  // namespace

bool writeSetConfigReg(CommandWriter* w, uint32_t reg, uint32_t value) {
  return writeOne(w, kOpSetConfigReg, 0, reg - kConfigRegisterBase, value);
}

bool writeSetConfigRegs(CommandWriter* w, uint32_t reg, const uint32_t* values, uint32_t n) {
  return writeRegs(w, kOpSetConfigReg, 0, reg - kConfigRegisterBase, values, n);
}

bool writeSetUconfigReg(CommandWriter* w, uint32_t reg, uint32_t value) {
  return writeOne(w, kOpSetUconfigReg, 0, reg - kUconfigRegisterBase, value);
}

bool writeSetUconfigRegs(CommandWriter* w, uint32_t reg, const uint32_t* values, uint32_t n) {
  return writeRegs(w, kOpSetUconfigReg, 0, reg - kUconfigRegisterBase, values, n);
}

bool writeSetShReg(CommandWriter* w, uint32_t reg, uint32_t value) {
  return writeOne(w, kOpSetShReg, 1, reg - kShRegisterBase, value);
}

bool writeSetShRegs(CommandWriter* w, uint32_t reg, const uint32_t* values, uint32_t n) {
  return writeRegs(w, kOpSetShReg, 1, reg - kShRegisterBase, values, n);
}

bool writeSetIndexedReg(CommandWriter* w, uint32_t reg, uint32_t index, uint32_t value) {
  // For reg 0x3250 and index 2 this gives 0x20010: offset 0x10 with the index above it.
  return writeOne(w, kOpSetIndexedReg, 1, reg + (index << 16) - 0x3240, value);
}

bool writeHeaderAndDwords(CommandWriter* w, uint32_t header0, uint32_t header1,
                          const uint32_t* source, uint32_t n) {
  // header0 is stored as given, so its count field must already equal n, as in 0xC0031000 for
  // three dwords.
  return writeRun(w, header0, header1, source, n);
}

bool writeIndexedRegValue(CommandWriter* w, uint32_t reg, uint32_t value) {
  return writeOne(w, kOpSetIndexedReg, 1, (reg << 16) | 11, value);
}

bool writeIndexedRegEnable(CommandWriter* w, uint32_t reg, uint32_t a, uint32_t b) {
  // With a = 1 and b = 0xFF the value is 0x10 + 0x3F00 + 1 = 0x3F11.
  return writeOne(w, kOpSetIndexedReg, 1, (reg << 16) | 12,
                  ((a << 4) & 0x10) + ((b & 63) << 8) + 1);
}

bool writeIndexedRegClear(CommandWriter* w, uint32_t reg) {
  return writeOne(w, kOpSetIndexedReg, 1, (reg << 16) | 12, 0);
}

bool writeShReg218(CommandWriter* w, uint32_t a, uint32_t b) {
  // b gets 13 bits above the 12 of a: 0x123 and 0x45 give 0x45123.
  return writeOne(w, kOpSetShReg, 1, 0x218, ((b << 12) & 0x1FFF000u) | (a & 0xFFF));
}

bool writeShReg215(CommandWriter* w, uint32_t a, uint32_t b, uint32_t c) {
  return writeOne(w, kOpSetShReg, 1, 0x215,
                  ((c & 63) << 16) | ((b & 15) << 12) | (a & 0x3FF));
}

bool writeShRegFromTable(CommandWriter* w, uint32_t index, uint32_t value) {
  // Checked before the table is read, so a bad index neither reads past it nor writes a packet.
  if (index >= kShRegTableEntries) return false;
  return writeOne(w, kOpSetShReg, 1, kShRegTable[index] - kShRegisterBase, value & 0xFFFF);
}

bool writeUconfigReg41DAddress(CommandWriter* w, uint64_t address, uint32_t a, uint32_t b) {
  // With a = 1 and b = 2 the third value is 0x200000 + 4 + 0x80000001 = 0x80200005.
  return writeUconfig41D(w, static_cast<uint32_t>(address), static_cast<uint32_t>(address >> 32),
                         ((b & 15) << 20) + ((a & 0x3FFF) << 2) + 0x80000001u);
}

bool writeUconfigReg41DValue(CommandWriter* w, uint64_t value) {
  return writeUconfig41D(w, static_cast<uint32_t>(value), static_cast<uint32_t>(value >> 32), 0);
}

}  // namespace taskloom
