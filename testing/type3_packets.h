// A reader of type-3 command packets for tests, written from the packet
// format alone (not from the writers or the software command processor), so
// that it can check both: header 0xC0000000 | count << 16 | opcode << 8 |
// shader type << 1 with count + 1 body dwords; 0xFFFF1000 is a one-dword NOP.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace testing_support {

struct Type3Packet {
  size_t at;  // dword index of the header
  uint32_t opcode;
  uint32_t shaderType;
  uint32_t dwords;  // header included
};

// Splits n dwords into packets; false when a header is not type 3 or a packet
// runs past the end.
inline bool splitType3Packets(const uint32_t* p, size_t n, std::vector<Type3Packet>* packets) {
  packets->clear();
  size_t at = 0;
  while (at < n) {
    const uint32_t h = p[at];
    if (h == 0xFFFF1000u) {
      packets->push_back({at, 0x10, 0, 1});
      at += 1;
      continue;
    }
    if ((h >> 30) != 3 || (h & 0xFDu) != 0) return false;
    const uint32_t dwords = ((h >> 16) & 0x3FFF) + 2;
    if (dwords > n - at) return false;
    packets->push_back({at, (h >> 8) & 0xFF, (h >> 1) & 1, dwords});
    at += dwords;
  }
  return true;
}

}  // namespace testing_support
