// The 32-bit integer twin of RowMatrix: a table of row pointers into one
// zero-filled data block, resized in place by the growth rule of the float
// and double matrices. Fern training keeps its test offsets and per-view
// results in it.
#pragma once

#include <cstdint>

namespace vizar {

struct IntRowMatrix {
  IntRowMatrix() = default;
  IntRowMatrix(const IntRowMatrix&) = delete;
  IntRowMatrix& operator=(const IntRowMatrix&) = delete;
  ~IntRowMatrix() { release(); }

  // Reshapes to r x c: the row table grows when r exceeds its capacity, the
  // data block (zero-filled, old entries dropped) to the next multiple of 4
  // strictly above r x c when that exceeds its capacity. A shape that needs
  // no growth keeps the entries. False, shape 0 x 0 over what is still
  // owned, when storage cannot be allocated.
  bool resize(uint32_t r, uint32_t c);
  // Frees owned storage; the shape becomes 0 x 0.
  void release();

  int32_t* row(uint32_t i) { return rowPtrs[i]; }
  const int32_t* row(uint32_t i) const { return rowPtrs[i]; }
  int32_t& at(uint32_t i, uint32_t j) { return rowPtrs[i][j]; }
  int32_t at(uint32_t i, uint32_t j) const { return rowPtrs[i][j]; }

  uint32_t rows = 0;
  uint32_t cols = 0;
  int32_t** rowPtrs = nullptr;
  uint8_t external = 0;
  uint32_t rowCapacity = 0;
  uint32_t dataCapacity = 0;
};

}  // namespace vizar
