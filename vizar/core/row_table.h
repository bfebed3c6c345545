// The growth rule shared by the row-pointer matrices (RowMatrix of floats,
// DoubleMatrix of doubles): a table of row pointers into one zero-filled
// data block, both counted blocks from the allocator hooks, grown only when a
// shape needs more and never when the storage is borrowed.
#pragma once

#include <cstdint>

#include "vizar/core/allocator_hooks.h"

namespace vizar {

// Reshapes m (fields rows, cols, rowPtrs, external, rowCapacity,
// dataCapacity) to r x c. The data block grows to the multiple of
// `Multiple` strictly above r x c; the row table to exactly r. New storage is
// allocated before the old is released, so a failure loses nothing: the
// shape becomes 0 x 0 over what is still owned. A view (external storage)
// that would have to grow is refused and left unchanged.
template <typename T, uint64_t Multiple, typename Matrix>
bool resizeRowTable(Matrix& m, uint32_t r, uint32_t c) {
  if (r == 0 && c == 0) {
    m.rows = 0;
    m.cols = 0;
    return true;
  }
  if (r == m.rows && c == m.cols) return true;

  // Sizes in 64 bits; the capacity must still fit its 32-bit field.
  const uint64_t n = static_cast<uint64_t>(r) * c;
  const uint64_t dataNeeded = n + Multiple - (n % Multiple);
  const bool growRows = r > m.rowCapacity;
  const bool growData = n > m.dataCapacity;
  const auto failEmpty = [&m] {
    m.rows = 0;
    m.cols = 0;
    return false;
  };

  if (m.external && (growRows || growData)) return false;
  if (growData && dataNeeded > UINT32_MAX) return failEmpty();

  if (growRows) {
    T** table = allocZeroedArray<T*>(r);
    if (!table) return failEmpty();
    if (m.rowPtrs) {
      table[0] = m.rowPtrs[0];  // the data block survives a new row table
      freeCountedBlock(m.rowPtrs);
    }
    m.rowPtrs = table;
    m.rowCapacity = r;
  }

  if (growData) {
    T* data = allocZeroedArray<T>(dataNeeded);
    if (!data) return failEmpty();
    if (m.rowPtrs[0]) freeCountedBlock(m.rowPtrs[0]);
    m.rowPtrs[0] = data;
    m.dataCapacity = static_cast<uint32_t>(dataNeeded);
  }

  // A row table without a data block (shape r x 0) keeps null row pointers.
  T* base = m.rowPtrs ? m.rowPtrs[0] : nullptr;
  for (uint32_t i = 1; i < r; ++i) m.rowPtrs[i] = base ? m.rowPtrs[i - 1] + c : nullptr;
  m.rows = r;
  m.cols = c;
  return true;
}

// Frees owned storage (data block, then row table) and leaves the matrix
// 0 x 0 without capacity. A view (external storage) frees nothing and keeps
// its row table and capacities, so it can be re-laid over the same storage.
template <typename Matrix>
void releaseRowTable(Matrix& m) {
  if (!m.external && m.rowPtrs) {
    if (m.rowPtrs[0]) freeCountedBlock(m.rowPtrs[0]);
    m.dataCapacity = 0;
    freeCountedBlock(m.rowPtrs);
    m.rowPtrs = nullptr;
    m.rowCapacity = 0;
  }
  m.rows = 0;
  m.cols = 0;
}

}  // namespace vizar
