// Double-precision twins of FloatVector and RowMatrix, with conversions in both
// directions.
#pragma once

#include <cstdint>

#include "vizar/core/float_vector.h"
#include "vizar/core/row_matrix.h"

namespace vizar {

class DoubleVector {
 public:
  DoubleVector() = default;
  DoubleVector(const DoubleVector&) = delete;
  DoubleVector& operator=(const DoubleVector&) = delete;
  virtual ~DoubleVector();

  // Replaces the contents by n zero-filled doubles in an owned block
  // (capacity = n); n = 0 leaves the vector empty with no storage. False on a
  // failed allocation, which leaves it empty.
  bool reset(uint32_t n);

  double* data = nullptr;
  uint32_t size = 0;
  uint8_t external = 0;  // 1: the storage is borrowed and never freed here
  uint32_t capacity = 0;
};

struct DoubleMatrix {
  DoubleMatrix() = default;
  DoubleMatrix(const DoubleMatrix&) = delete;
  DoubleMatrix& operator=(const DoubleMatrix&) = delete;
  ~DoubleMatrix() { release(); }

  // RowMatrix::resize with 8-byte elements; grown data takes the multiple of
  // 2 strictly above rows x cols. False on a failed allocation (then 0 x 0) or
  // when a view would have to grow.
  bool resize(uint32_t r, uint32_t c);
  void release();

  double* block() { return rowPtrs ? rowPtrs[0] : nullptr; }
  const double* block() const { return rowPtrs ? rowPtrs[0] : nullptr; }

  uint32_t rows = 0;
  uint32_t cols = 0;
  double** rowPtrs = nullptr;
  uint8_t external = 0;
  uint32_t rowCapacity = 0;
  uint32_t dataCapacity = 0;
};

// Each conversion makes out the source's shape and converts every element
// (doubles round to the nearest float). False when out's storage cannot be
// allocated.
bool toDoubleMatrix(DoubleMatrix* out, const RowMatrix& src);
bool toRowMatrix(RowMatrix* out, const DoubleMatrix& src);
bool toDoubleVector(DoubleVector* out, const FloatVector& src);
bool toFloatVector(FloatVector* out, const DoubleVector& src);

}  // namespace vizar
