// Little-endian bytes written field by field, for hand-made files in tests of
// the stream readers (corrupt counts, short blocks, patched fields).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace testing_support {

class ByteEmitter {
 public:
  ByteEmitter& u32(uint32_t v) { return raw(&v, sizeof v); }
  ByteEmitter& i32(int32_t v) { return raw(&v, sizeof v); }
  ByteEmitter& u64(uint64_t v) { return raw(&v, sizeof v); }
  ByteEmitter& f32(float v) { return raw(&v, sizeof v); }
  ByteEmitter& zeros(size_t n) {
    bytes_.insert(bytes_.end(), n, 0);
    return *this;
  }
  ByteEmitter& raw(const void* data, size_t n) {
    const auto* b = static_cast<const uint8_t*>(data);
    bytes_.insert(bytes_.end(), b, b + n);
    return *this;
  }

  // Overwrites bytes already emitted; the emitter must hold offset + n bytes.
  void patch(size_t offset, const void* data, size_t n) {
    std::memcpy(bytes_.data() + offset, data, n);
  }
  void patchU32(size_t offset, uint32_t v) { patch(offset, &v, sizeof v); }
  void patchI32(size_t offset, int32_t v) { patch(offset, &v, sizeof v); }
  void patchU64(size_t offset, uint64_t v) { patch(offset, &v, sizeof v); }
  void patchF32(size_t offset, float v) { patch(offset, &v, sizeof v); }

  size_t size() const { return bytes_.size(); }
  const std::vector<uint8_t>& bytes() const { return bytes_; }
  std::vector<uint8_t>& bytes() { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
};

}  // namespace testing_support
