// Register packets: SET_CONFIG_REG (opcode 0x68, registers from 0x2000),
// SET_UCONFIG_REG (0x79, from 0xC000), SET_SH_REG (0x76, compute, from 0x2C00)
// and the indexed register writes of opcode 0x78 (compute).
//
// Like every packet writer, each checks the space first and returns whether
// its packet was written; a refused packet leaves the position unchanged. The
// n-register forms refuse n = 0 and an n that one header cannot describe.
#pragma once

#include <cstdint>

#include "taskloom/command_writer.h"

namespace taskloom {

inline constexpr uint32_t kConfigRegisterBase = 0x2000;
inline constexpr uint32_t kUconfigRegisterBase = 0xC000;
inline constexpr uint32_t kShRegisterBase = 0x2C00;
// The most registers (or copied dwords) a packet with a 2-dword header holds.
inline constexpr uint32_t kMaxRegisterRun = 0x3FFF;

bool writeSetConfigReg(CommandWriter* w, uint32_t reg, uint32_t value);
bool writeSetConfigRegs(CommandWriter* w, uint32_t reg, const uint32_t* values, uint32_t n);
bool writeSetUconfigReg(CommandWriter* w, uint32_t reg, uint32_t value);
bool writeSetUconfigRegs(CommandWriter* w, uint32_t reg, const uint32_t* values, uint32_t n);
bool writeSetShReg(CommandWriter* w, uint32_t reg, uint32_t value);
bool writeSetShRegs(CommandWriter* w, uint32_t reg, const uint32_t* values, uint32_t n);

// Opcode 0x78: (reg + (index << 16) - 0x3240), value.
bool writeSetIndexedReg(CommandWriter* w, uint32_t reg, uint32_t index, uint32_t value);
// The caller's two header dwords, then n dwords copied from source.
bool writeHeaderAndDwords(CommandWriter* w, uint32_t header0, uint32_t header1,
                          const uint32_t* source, uint32_t n);
// Opcode 0x78 with the register number in bits 16-31 and the operation in
// bits 0-15: 11 with a value; 12 with ((a << 4) & 0x10) + ((b & 63) << 8) + 1;
// 12 with 0.
bool writeIndexedRegValue(CommandWriter* w, uint32_t reg, uint32_t value);
bool writeIndexedRegEnable(CommandWriter* w, uint32_t reg, uint32_t a, uint32_t b);
bool writeIndexedRegClear(CommandWriter* w, uint32_t reg);

// SET_SH_REG of register offset 0x218 with ((b << 12) & 0x1FFF000) | (a & 0xFFF).
bool writeShReg218(CommandWriter* w, uint32_t a, uint32_t b);
// SET_SH_REG of register offset 0x215 with ((c & 63) << 16) | ((b & 15) << 12) |
// (a & 0x3FF).
bool writeShReg215(CommandWriter* w, uint32_t a, uint32_t b, uint32_t c);
// SET_SH_REG of entry `index` of (0x2E16, 0x2E17, 0x2E19, 0x2E1A) with
// value & 0xFFFF; an index above 3 is refused.
inline constexpr uint32_t kShRegTableEntries = 4;
bool writeShRegFromTable(CommandWriter* w, uint32_t index, uint32_t value);
// SET_UCONFIG_REG of offset 0x41D and the two registers after it: the
// address, then ((b & 15) << 20) + ((a & 0x3FFF) << 2) + 0x80000001.
bool writeUconfigReg41DAddress(CommandWriter* w, uint64_t address, uint32_t a, uint32_t b);
// The same three registers with value low, value high and 0.
bool writeUconfigReg41DValue(CommandWriter* w, uint64_t value);

}  // namespace taskloom
