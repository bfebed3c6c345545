// Row-major float matrix reached through a table of row pointers into one
// contiguous data block, resized in place. Capacities only grow, so a work
// matrix resized every frame settles without allocating.
#pragma once

#include <cstdint>

namespace vizar {

struct RowMatrix {
  RowMatrix() = default;
  RowMatrix(uint32_t r, uint32_t c) { resize(r, c); }
  RowMatrix(const RowMatrix&) = delete;
  RowMatrix& operator=(const RowMatrix&) = delete;
  ~RowMatrix() { release(); }

  // Reshapes to r x c; see row_matrix.cpp for the growth rules. False when
  // storage cannot be allocated (the matrix is then 0 x 0 over whatever
  // storage it still owns) or when a view (external storage) would have to
  // grow (the view is then unchanged).
  bool resize(uint32_t r, uint32_t c);

  // Resizes to other's shape and copies rows x cols floats from its block.
  bool assign(const RowMatrix& other);

  // Frees owned storage; a view frees nothing. The shape becomes 0 x 0.
  void release();

  // Lays this matrix as a view over caller storage: rowTable must hold r
  // pointers, data r x c floats. Nothing is allocated or freed later.
  void setView(float** rowTable, float* data, uint32_t r, uint32_t c);

  float* row(uint32_t i) { return rowPtrs[i]; }
  const float* row(uint32_t i) const { return rowPtrs[i]; }
  float& at(uint32_t i, uint32_t j) { return rowPtrs[i][j]; }
  float at(uint32_t i, uint32_t j) const { return rowPtrs[i][j]; }
  // The start of the data block (rows x cols consecutive floats), or null.
  float* block() { return rowPtrs ? rowPtrs[0] : nullptr; }
  const float* block() const { return rowPtrs ? rowPtrs[0] : nullptr; }

  // Inverts the 3 x 3 matrix src into dst by the adjugate over the
  // determinant. False, dst untouched, when the determinant is zero or not
  // finite, or when either matrix is not a 3 x 3 with storage.
  static bool invert3x3(RowMatrix* dst, const RowMatrix* src);

  uint32_t rows = 0;
  uint32_t cols = 0;
  float** rowPtrs = nullptr;
  uint8_t external = 0;
  uint32_t rowCapacity = 0;
  uint32_t dataCapacity = 0;
};

}  // namespace vizar
