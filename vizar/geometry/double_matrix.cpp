/*
 * Manages the storage of double-precision vectors and matrices and converts them to and from their
 * float counterparts. Matrix storage goes through the shared row-table helpers, while the vector
 * allocates its own block. Each conversion first gives the destination the source's shape, then
 * copies element by element, so the destination's former contents are lost even when the
 * conversion fails.
 */
#include "vizar/geometry/double_matrix.h"

#include "vizar/core/allocator_hooks.h"
#include "vizar/core/row_table.h"

namespace vizar {

DoubleVector::~DoubleVector() {
  if (!external && data) freeCountedBlock(data);
  data = nullptr;
  size = 0;
}

bool DoubleVector::reset(uint32_t n) {
  if (!external && data) freeCountedBlock(data);
  data = nullptr;
  size = 0;
  capacity = 0;
  // Dropping the borrowed mark makes a former view an owner, so the block allocated below is freed
  // later.
  external = 0;
  if (n == 0) return true;
  data = allocZeroedArray<double>(n);
  if (!data) return false;
  size = n;
  capacity = n;
  return true;
}

bool DoubleMatrix::resize(uint32_t r, uint32_t c) { return resizeRowTable<double, 2>(*this, r, c); }

void DoubleMatrix::release() { releaseRowTable(*this); }

bool toDoubleMatrix(DoubleMatrix* out, const RowMatrix& src) {
  if (!out) return false;
  // Widened before multiplying: 65536 x 65536 would wrap to 0 in 32 bits and pass for an empty
  // matrix.
  const uint64_t count = static_cast<uint64_t>(src.rows) * src.cols;
  if (count == 0) return out->resize(0, 0);
  if (!out->resize(src.rows, src.cols) || !src.block()) return false;
  double* d = out->block();
  const float* s = src.block();
  for (uint64_t i = 0; i < count; ++i) d[i] = s[i];
  return true;
}

bool toRowMatrix(RowMatrix* out, const DoubleMatrix& src) {
  if (!out) return false;
  const uint64_t count = static_cast<uint64_t>(src.rows) * src.cols;
  if (count == 0) return out->resize(0, 0);
  if (!out->resize(src.rows, src.cols) || !src.block()) return false;
  float* d = out->block();
  const double* s = src.block();
  for (uint64_t i = 0; i < count; ++i) d[i] = static_cast<float>(s[i]);
  return true;
}

bool toDoubleVector(DoubleVector* out, const FloatVector& src) {
  if (!out || !out->reset(src.size)) return false;
  for (uint32_t i = 0; i < src.size; ++i) out->data[i] = src.data[i];
  return true;
}

bool toFloatVector(FloatVector* out, const DoubleVector& src) {
  if (!out || !out->resize(src.size)) return false;
  for (uint32_t i = 0; i < src.size; ++i) out->data[i] = static_cast<float>(src.data[i]);
  return true;
}

}  // namespace vizar
