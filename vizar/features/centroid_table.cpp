/*
 * Keeps a table whose rows hold different numbers of vectors of dim floats. create lays the rows
 * out in one pool with rows[r] pointing into it, and the accessors go through those pointers after
 * checking row and item. pooled records who owns the row memory, which decides how rows may be
 * freed.
 */
#include "vizar/features/centroid_table.h"

#include <cstring>

#include "vizar/core/allocator_hooks.h"
#include "vizar/core/owned_pointers.h"

namespace vizar {

CentroidTable::~CentroidTable() { release(); }

void CentroidTable::release() {
  // Pooled rows point into pool and must not be freed singly; the others are blocks of their own.
  if (!pooled && rows) {
    for (int32_t r = 0; r < rowCount; ++r) freeCountedBlock(rows[r]);
  }
  releaseCountedBlocks(rows, counts, pool);
  dim = 0;
  rowCount = 0;
  poolSize = 0;
  pooled = 0;
}

// Counts {2, 0, 3} with dimension 4 need 20 floats and start the rows at 0, 8 and 8. The old table
// is released first, so a refused call leaves an empty one.
bool CentroidTable::create(int32_t rowTotal, int32_t dimension, const int32_t* rowCounts) {
  release();
  if (dimension < 0) return false;
  const int32_t n = rowTotal > 0 ? rowTotal : 0;
  if (n > 0 && !rowCounts) return false;
  int64_t total = 0;
  for (int32_t r = 0; r < n; ++r) {
    if (rowCounts[r] < 0) return false;
    total += static_cast<int64_t>(rowCounts[r]) * dimension;
    if (total > INT32_MAX) return false;
  }
  rows = allocZeroedArray<float*>(static_cast<uint64_t>(n));
  counts = allocZeroedArray<int32_t>(static_cast<uint64_t>(n));
  pool = allocZeroedArray<float>(static_cast<uint64_t>(total));
  if (!rows || !counts || !pool) {
    release();
    return false;
  }
  pooled = 1;
  dim = dimension;
  rowCount = n;
  poolSize = static_cast<int32_t>(total);
  int64_t start = 0;
  for (int32_t r = 0; r < n; ++r) {
    counts[r] = rowCounts[r];
    rows[r] = pool + start;
    start += static_cast<int64_t>(rowCounts[r]) * dimension;
  }
  return true;
}

bool CentroidTable::rowExists(int32_t row) const {
  return rows && counts && row >= 0 && row < rowCount;
}

bool CentroidTable::set(int32_t row, int32_t item, const float* source, int32_t n) {
  if (!rowExists(row) || n != dim || !source || item < 0 || item >= counts[row] || !rows[row]) return false;
  if (n > 0) std::memcpy(at(row, item), source, sizeof(float) * static_cast<size_t>(n));
  return true;
}

// A freed row is null, so at, set and rowItemCount refuse it, unlike an empty pooled row, which
// reports 0 items.
bool CentroidTable::freeRow(int32_t row) {
  if (pooled || !rowExists(row)) return false;
  freeCountedBlock(rows[row]);
  rows[row] = nullptr;
  counts[row] = 0;
  return true;
}

float* CentroidTable::at(int32_t row, int32_t item) const {
  if (!rowExists(row) || !rows[row] || item < 0 || item >= counts[row]) return nullptr;
  return rows[row] + static_cast<int64_t>(item) * dim;
}

bool CentroidTable::rowItemCount(int32_t row, int32_t* count) const {
  if (!count || !rowExists(row) || !rows[row]) return false;
  *count = counts[row];
  return true;
}

}  // namespace vizar
