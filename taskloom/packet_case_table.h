// The table harness of the packet-writer tests: each case writes one packet
// (or a short sequence) and lists the dwords it must produce and, read back
// with an independent type-3 reader, the opcodes it must decode to.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "platform/gpu_memory.h"
#include "taskloom/command_writer.h"
#include "testing/type3_packets.h"

namespace taskloom {

// A dword of `expected` that the writer must leave as it was.
inline constexpr uint32_t kUntouched = 0xDEADBEEFu;

struct PacketCase {
  const char* name;
  std::function<bool(CommandWriter*)> write;
  std::vector<uint32_t> expected;  // the first dwords written, in order
  uint32_t dwords;                 // how far the position must advance
  std::vector<uint32_t> opcodes;   // the packets the dwords decode to; empty: not decoded
};

// GPU memory, since some driver parts insist on it.
class PacketBuffer {
 public:
  static constexpr uint32_t kDwords = 1024;
  PacketBuffer() : data_(static_cast<uint32_t*>(platform::gpuMemoryMap(kDwords * 4))) {}
  ~PacketBuffer() { platform::gpuMemoryUnmap(data_); }
  PacketBuffer(const PacketBuffer&) = delete;
  PacketBuffer& operator=(const PacketBuffer&) = delete;
  uint32_t* data() { return data_; }
  void fill() {
    for (uint32_t i = 0; i < kDwords; ++i) data_[i] = kUntouched;
  }

 private:
  uint32_t* data_;
};

inline bool lieAboutSpace(CommandWriter*, uint32_t, void* calls) {
  ++*static_cast<int*>(calls);
  return true;
}

inline void expectPacketsWritten(const std::vector<PacketCase>& cases) {
  PacketBuffer buffer;
  ASSERT_NE(buffer.data(), nullptr);
  for (const PacketCase& c : cases) {
    SCOPED_TRACE(c.name);
    buffer.fill();
    CommandWriter w;
    w.init(buffer.data(), PacketBuffer::kDwords * 4, nullptr, nullptr);
    ASSERT_TRUE(c.write(&w));
    EXPECT_EQ(w.position() - buffer.data(), static_cast<ptrdiff_t>(c.dwords));
    for (size_t i = 0; i < c.expected.size(); ++i) {
      EXPECT_EQ(buffer.data()[i], c.expected[i]) << "dword " << i;
    }
    EXPECT_EQ(buffer.data()[c.dwords], kUntouched);
    if (c.opcodes.empty()) continue;
    std::vector<testing_support::Type3Packet> packets;
    ASSERT_TRUE(testing_support::splitType3Packets(buffer.data(), c.dwords, &packets));
    ASSERT_EQ(packets.size(), c.opcodes.size());
    for (size_t i = 0; i < packets.size(); ++i) EXPECT_EQ(packets[i].opcode, c.opcodes[i]) << i;
  }
}

// One dword short, with no callback and with one that claims to have made
// room: nothing is written and the position stays.
inline void expectPacketsRefused(const std::vector<PacketCase>& cases) {
  PacketBuffer buffer;
  ASSERT_NE(buffer.data(), nullptr);
  for (const PacketCase& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool lie : {false, true}) {
      buffer.fill();
      int calls = 0;
      CommandWriter w;
      w.init(buffer.data(), 4 * (c.dwords - 1), lie ? lieAboutSpace : nullptr, &calls);
      EXPECT_FALSE(c.write(&w));
      EXPECT_EQ(w.position(), buffer.data());
      for (uint32_t i = 0; i < c.dwords; ++i) EXPECT_EQ(buffer.data()[i], kUntouched) << i;
      if (lie) {
        EXPECT_EQ(calls, 1);
      }
    }
  }
}

}  // namespace taskloom
