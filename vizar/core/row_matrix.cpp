/*
 * Sizes, copies, borrows and inverts float matrices that are reached through a table of row
 * pointers, with the elements in one block starting at rowPtrs[0]. Allocation and freeing go
 * through the row table helpers; setView instead points the matrix at a table and data of the
 * caller, which must outlive its use.
 */
#include "vizar/core/row_matrix.h"

#include <cmath>
#include <cstring>

#include "vizar/core/allocator_hooks.h"
#include "vizar/core/row_table.h"

namespace vizar {

bool RowMatrix::resize(uint32_t r, uint32_t c) { return resizeRowTable<float, 4>(*this, r, c); }

bool RowMatrix::assign(const RowMatrix& other) {
  if (this == &other) return true;
  if (!resize(other.rows, other.cols)) return false;
  const uint64_t n = static_cast<uint64_t>(rows) * cols;
  // memmove allows for two views whose data overlap.
  if (n > 0) std::memmove(rowPtrs[0], other.rowPtrs[0], n * sizeof(float));
  return true;
}

void RowMatrix::release() { releaseRowTable(*this); }

void RowMatrix::setView(float** rowTable, float* data, uint32_t r, uint32_t c) {
  // Must come first, while the fields still describe the old storage.
  release();
  external = 1;
  rows = r;
  cols = c;
  const uint64_t n = static_cast<uint64_t>(r) * c;
  if (n == 0 || !rowTable || !data) {
    rowPtrs = nullptr;
    rowCapacity = 0;
    dataCapacity = 0;
    return;
  }
  for (uint32_t i = 0; i < r; ++i) rowTable[i] = data + static_cast<uint64_t>(i) * c;
  rowPtrs = rowTable;
  rowCapacity = r;
  dataCapacity = static_cast<uint32_t>(n);
}

bool RowMatrix::invert3x3(RowMatrix* dst, const RowMatrix* src) {
  if (!dst || !src || dst->rows != 3 || dst->cols != 3 || src->rows != 3 || src->cols != 3 ||
      !dst->rowPtrs || !src->rowPtrs || !dst->rowPtrs[0] || !src->rowPtrs[0])
    return false;
  const float* a = src->rowPtrs[0];
  const float* b = src->rowPtrs[1];
  const float* c = src->rowPtrs[2];
  const float det =
      c[2] * (a[0] * b[1] - a[1] * b[0]) + a[2] * (b[0] * c[1] - b[1] * c[0]) +
      b[2] * (a[1] * c[0] - a[0] * c[1]);
  // A NaN or infinite determinant would fill dst with NaN while reporting success.
  if (det == 0.0f || !std::isfinite(det)) return false;
  // All nine cofactors are computed before dst is written, so dst may be src. For a diagonal of 2,
  // 4, 5 the determinant is 40 and adj[0] is 20, giving 0.5.
  const float adj[9] = {
      b[1] * c[2] - b[2] * c[1], c[1] * a[2] - c[2] * a[1], a[1] * b[2] - a[2] * b[1],
      b[2] * c[0] - b[0] * c[2], c[2] * a[0] - c[0] * a[2], a[2] * b[0] - a[0] * b[2],
      b[0] * c[1] - b[1] * c[0], c[0] * a[1] - c[1] * a[0], a[0] * b[1] - a[1] * b[0]};
  float* out = dst->rowPtrs[0];
  for (int i = 0; i < 9; ++i) out[i] = adj[i] / det;
  return true;
}

}  // namespace vizar
