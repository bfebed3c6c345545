// A writer of GPU command packets into a command buffer or ring.
//
// Every packet writer checks the free space first; when the packet does not
// fit it asks the out-of-space callback, re-checks, and abandons the packet
// (nothing written, position unchanged) when there is still no room.
#pragma once

#include <cstddef>
#include <cstdint>

namespace taskloom {

class CommandWriter;

// Makes room for `dwords` dwords (possibly by moving the position and the
// end); false when it cannot.
using OutOfSpaceCallback = bool (*)(CommandWriter* writer, uint32_t dwords, void* argument);

class CommandWriter {
 public:
  void init(uint32_t* begin, uint32_t sizeBytes, OutOfSpaceCallback callback, void* argument);

  // Space for `dwords` dwords at the position, or null when there is none.
  uint32_t* reserve(uint32_t dwords);
  void advance(uint32_t dwords) { position_ += dwords; }

  uint32_t* begin() const { return begin_; }
  uint32_t* end() const { return end_; }
  uint32_t* position() const { return position_; }
  void setPosition(uint32_t* position) { position_ = position; }
  void setEnd(uint32_t* end) { end_ = end; }
  uint32_t freeDwords() const { return static_cast<uint32_t>(end_ - position_); }
  uint8_t flags() const { return flags_; }
  void setFlags(uint8_t flags) { flags_ = flags; }
  uint32_t sizeDwords() const { return sizeDwords_; }

 private:
  uint32_t* begin_;
  uint32_t* end_;
  uint32_t* position_;
  OutOfSpaceCallback callback_;
  void* argument_;
  uint8_t flags_;
  uint64_t reserved0_;
  uint32_t sizeDwords_;
  uint32_t reserved1_;
};
static_assert(sizeof(CommandWriter) == 64);

// Stores one dword of a packet. The GPU may read a ring while the writer
// rewrites an already published packet, so stores are atomic.
inline void storeCommandDword(uint32_t* p, uint32_t value) {
  __atomic_store_n(p, value, __ATOMIC_RELAXED);
}

// Writes a packet of the given dwords, or nothing.
template <size_t N>
bool writeCommandPacket(CommandWriter* w, const uint32_t (&dwords)[N]) {
  uint32_t* p = w->reserve(N);
  if (p == nullptr) return false;
  for (size_t i = 0; i < N; ++i) storeCommandDword(p + i, dwords[i]);
  w->advance(N);
  return true;
}

// Reserves `dwords` dwords and lets `fill` (a driver call: 0 = written)
// produce them; the position advances only when it succeeds.
template <typename Fill>
bool writeFilledPacket(CommandWriter* w, uint32_t dwords, Fill fill) {
  uint32_t* p = w->reserve(dwords);
  if (p == nullptr || fill(p) != 0) return false;
  w->advance(dwords);
  return true;
}

}  // namespace taskloom
