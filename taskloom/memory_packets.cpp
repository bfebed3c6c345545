/*
 * Encodes the packets that move data, signal, wait and branch. Most are built as a local array and
 * handed to writeCommandPacket; the write-data packet has a variable length and so reserves and
 * advances by itself. The two release functions at the end use no writer: they fill dwords already
 * reserved behind a REWIND and then set its pass bit, which lets the GPU run on into them.
 */
#include "taskloom/memory_packets.h"

#include "taskloom/compute_packets.h"
#include "taskloom/register_packets.h"

namespace taskloom {
namespace {

uint32_t low(uint64_t v) { return static_cast<uint32_t>(v); }
uint32_t high(uint64_t v) { return static_cast<uint32_t>(v >> 32); }

constexpr uint32_t kRewindHeader = 0xC0005902u;

uint32_t indirectBufferControl(uint32_t sizeDwords, bool chained) {
  // The two constants differ in bit 20, the chain bit. Callers refuse sizes above
  // kMaxIndirectDwords beforehand, so the mask cuts nothing off.
  return (sizeDwords & kMaxIndirectDwords) | (chained ? 0x1900000u : 0x1800000u);
}

// The REWIND whose first reserved dword is position, with room for n.
bool isReservedRewind(const uint32_t* position, uint32_t reserved, uint32_t n) {
  // The null and zero tests come first because position[-2] reads the REWIND header in front of
  // the reserved space. The first reserved dword holds the reserved count until commands overwrite
  // it, which ties the position to the caller's count.
  return position != nullptr && reserved != 0 && n <= reserved && position[-2] == kRewindHeader &&
         position[0] == reserved;
}

// The sequentially consistent read-modify-write publishes the commands
// copied into the reserved dwords before the pass bit: no separate fence.
void letRewindPass(uint32_t* position) { __atomic_fetch_or(position - 1, 0x80000000u, __ATOMIC_SEQ_CST); }

}  // namespace

bool writeCondExec(CommandWriter* w, uint64_t address, uint32_t dwordCount) {
  // A count that is too large is refused, not masked, since a shortened count would make the
  // condition cover fewer dwords than asked.
  if (dwordCount > 0x3FFF) return false;
  const uint32_t packet[5] = {0xC0032200u, low(address), high(address) & 0xFFFF, 0, dwordCount};
  return writeCommandPacket(w, packet);
}

bool writeWriteDataWithPolicy(CommandWriter* w, uint64_t address, const uint32_t* source,
                              uint32_t n, uint32_t policy, uint32_t confirm) {
  // The upper bound also keeps n + 2 within the header's count field and 4 + n from wrapping.
  if (n == 0 || n > kMaxRegisterRun - 2 || source == nullptr) return false;
  uint32_t* p = w->reserve(4 + n);
  if (p == nullptr) return false;
  // The body is three fixed dwords plus n, and the header stores one less: n = 1 gives 0xC0033700,
  // the header writeWriteToRewind uses.
  storeCommandDword(p, 0xC0003700u | ((n + 2) << 16));
  storeCommandDword(p + 1, ((policy & 3) << 25) + ((confirm & 1) << 20) + 0x200);
  storeCommandDword(p + 2, low(address) & 0xFFFFFFFCu);
  storeCommandDword(p + 3, high(address));
  for (uint32_t i = 0; i < n; ++i) storeCommandDword(p + 4 + i, source[i]);
  w->advance(4 + n);
  return true;
}

bool writeWriteToRewind(CommandWriter* w, uint64_t rewindEnd) {
  // A REWIND is two dwords, so four bytes before its end lies the dword with the pass bit. The
  // packet makes the GPU store 0x80000000 there, the bit letRewindPass sets from the CPU.
  const uint64_t target = rewindEnd - 4;
  const uint32_t packet[5] = {0xC0033700u, 0x04000500u, low(target) & 0xFFFFFFFCu, high(target),
                              0x80000000u};
  return writeCommandPacket(w, packet);
}

bool writeDmaData(CommandWriter* w, uint64_t source, uint64_t destination, uint32_t bytes,
                  uint32_t countFlags, uint32_t last, uint32_t policy, uint32_t sync) {
  // The byte count shares its dword with countFlags, which begins at bit 21, so an oversized count
  // is refused before it can run into them.
  if (bytes > kMaxDmaBytes) return false;
  const uint32_t control =
      ((((last & 1) << 31) + ((policy & 3) << 29)) | ((sync & 1) << 20)) + 0x04004000u;
  const uint32_t packet[7] = {0xC0055000u,       control,           low(source),
                              high(source),      low(destination),  high(destination),
                              bytes | ((countFlags & 0xF) << 21)};
  return writeCommandPacket(w, packet);
}

bool writeEventWrite(CommandWriter* w, uint32_t event) {
  // Event 7 alone also gets 0x400, making 0x407; for other events the dword is just the low six
  // bits.
  const uint32_t packet[2] = {0xC0004600u, (event & 63) | (event == 7 ? 0x400u : 0u)};
  return writeCommandPacket(w, packet);
}

bool writeReleaseMemNoData(CommandWriter* w, uint32_t event, uint32_t flags, uint32_t cacheField,
                           uint32_t destinationField) {
  const uint32_t packet[kReleaseMemDwords] = {
      0xC0054902u, releaseEventControl(event, flags, cacheField, destinationField),
      0x1000000u,  0,
      0,           0,
      0};
  return writeCommandPacket(w, packet);
}

bool writeReleaseMemPair(CommandWriter* w, uint64_t address, uint32_t a, uint32_t b) {
  // Both values share one data dword, a in the low half: a = 3, b = 2 store 0x00020003. Bits above
  // 16 are dropped from each.
  const uint32_t packet[kReleaseMemDwords] = {
      0xC0054902u, 0x62Fu, 0xA3000000u, low(address), high(address), (b << 16) | (a & 0xFFFF), 0};
  return writeCommandPacket(w, packet);
}

bool writeWaitRegMem(CommandWriter* w, uint32_t function, uint32_t engine, uint64_t address,
                     uint32_t reference, uint32_t mask, uint32_t pollInterval) {
  // One parameter serves both kinds of wait. Up to 0xFFFF it is a register offset and keeps its
  // low bits; from 0x10000 on it is a memory address, gets bit 0x10 and is cut to a dword
  // boundary.
  const bool memory = address > 0xFFFF;
  const uint32_t packet[kWaitRegMemDwords] = {
      0xC0053C00u,
      (function & 7) | (memory ? 0x10u : 0u) | ((engine & 1) << 8),
      low(address) & (memory ? 0xFFFFFFFCu : 0xFFFFu),
      high(address) & 0xFFFF,
      reference,
      mask,
      pollInterval};
  return writeCommandPacket(w, packet);
}

bool writeIndirectBuffer(CommandWriter* w, uint64_t address, uint32_t sizeDwords, bool chained) {
  if (sizeDwords > kMaxIndirectDwords) return false;
  const uint32_t packet[kIndirectBufferDwords] = {0xC0023F02u, low(address) & 0xFFFFFFFCu,
                                                  high(address) & 0xFFFF,
                                                  indirectBufferControl(sizeDwords, chained)};
  return writeCommandPacket(w, packet);
}

bool writeAcquireMemRange(CommandWriter* w, uint32_t engineBits, uint32_t coherence,
                          uint32_t extra, uint32_t size, uint32_t base) {
  // engineBits is split: bits 4 and 5 move to 22 and 23, bits 0, 1 and 3 to 15, 16 and 18, and bit
  // 2 is dropped, so 0x33 becomes 0xC18000. The parts are ORed, so extra and coherence can set the
  // same bits; bit 31 stays clear.
  const uint32_t packet[kAcquireMemDwords] = {
      0xC0055800u,
      (extra & 0x7FFFFFFFu) | (coherence & 0x79FFFFFFu) | ((engineBits & 0x30) << 18) |
          ((engineBits & 0x0B) << 15),
      size,
      0,
      base,
      0,
      10};
  return writeCommandPacket(w, packet);
}

bool writeOpcode39(CommandWriter* w, uint64_t address, uint32_t a, uint32_t b) {
  // Subtracting 0x40000000 wraps modulo 2^32 and sets the top two bits: a = 1 with the rest zero
  // gives 0xC0100000.
  const uint32_t packet[3] = {
      0xC0013900u, low(address),
      (high(address) & 0xFFFF) + ((a & 1) << 20) + ((b & 1) << 16) - 0x40000000u};
  return writeCommandPacket(w, packet);
}

bool releaseRewind(uint32_t* position, uint32_t reserved, const uint32_t* commands, uint32_t n) {
  // With n = 0 a null commands pointer is accepted and the call only sets the pass bit.
  if (!isReservedRewind(position, reserved, n) || (n != 0 && commands == nullptr)) return false;
  // These stores must come before the pass bit; once it is set the GPU may fetch the reserved
  // dwords at any moment. Dwords past n keep what they held.
  for (uint32_t i = 0; i < n; ++i) storeCommandDword(position + i, commands[i]);
  letRewindPass(position);
  return true;
}

bool releaseRewindToIndirectBuffer(uint32_t* position, uint32_t reserved, uint64_t address,
                                   uint32_t sizeDwords) {
  // All checks precede the first store, so a refusal leaves the REWIND holding and its reserved
  // count intact for another attempt.
  if (!isReservedRewind(position, reserved, kIndirectBufferDwords) ||
      sizeDwords > kMaxIndirectDwords) {
    return false;
  }
  const uint32_t packet[kIndirectBufferDwords] = {0xC0023F02u, low(address) & 0xFFFFFFFCu,
                                                  high(address) & 0xFFFF,
                                                  indirectBufferControl(sizeDwords, true)};
  // The packet is chained, so execution continues in the target buffer and does not come back to
  // the reserved dwords behind it.
  for (uint32_t i = 0; i < kIndirectBufferDwords; ++i) storeCommandDword(position + i, packet[i]);
  letRewindPass(position);
  return true;
}

}  // namespace taskloom
