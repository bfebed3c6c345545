// A jagged table of float vectors of one dimension: the centroids of the
// keypoint tree's internal children, row by row.
#pragma once

#include <cstdint>

namespace vizar {

class CentroidTable {
 public:
  CentroidTable() = default;
  CentroidTable(const CentroidTable&) = delete;
  CentroidTable& operator=(const CentroidTable&) = delete;
  virtual ~CentroidTable();

  void release();
  // A pooled table of rowCount rows of counts[r] vectors of dim floats,
  // zero-filled, rows back to back. False on a negative dim or count, a pool
  // of more than INT32_MAX floats or an allocation failure.
  bool create(int32_t rowCount, int32_t dim, const int32_t* counts);
  // Copies the n = dim floats of item number item of row number row.
  bool set(int32_t row, int32_t item, const float* source, int32_t n);
  // Non-pooled tables only: frees one row.
  bool freeRow(int32_t row);
  // The dim floats of one item, or null outside the table.
  float* at(int32_t row, int32_t item) const;
  // Items of a row that exists and holds storage.
  bool rowItemCount(int32_t row, int32_t* count) const;

  uint32_t word0 = 0;  // leading words of the file block, kept as read
  uint32_t word1 = 0;
  int32_t dim = 0;
  int32_t rowCount = 0;
  float** rows = nullptr;     // counted block; non-pooled rows are counted blocks too
  int32_t* counts = nullptr;  // counted block
  float* pool = nullptr;      // counted block
  int32_t poolSize = 0;
  uint8_t pooled = 0;

 private:
  bool rowExists(int32_t row) const;
};

}  // namespace vizar
