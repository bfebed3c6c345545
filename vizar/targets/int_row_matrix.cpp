#include "vizar/targets/int_row_matrix.h"

#include "vizar/core/allocator_hooks.h"
#include "vizar/core/row_table.h"

namespace vizar {

bool IntRowMatrix::resize(uint32_t r, uint32_t c) { return resizeRowTable<int32_t, 4>(*this, r, c); }

void IntRowMatrix::release() {
  if (!external && rowPtrs) {
    if (rowPtrs[0]) freeCountedBlock(rowPtrs[0]);
    freeCountedBlock(rowPtrs);
  }
  rowPtrs = nullptr;
  rowCapacity = 0;
  dataCapacity = 0;
  rows = 0;
  cols = 0;
}

}  // namespace vizar
