/*
 * Both methods delegate to the shared row-table templates; 4 is the multiple data capacity grows
 * by.
 */
#include "vizar/targets/int_row_matrix.h"

#include "vizar/core/row_table.h"

namespace vizar {

bool IntRowMatrix::resize(uint32_t r, uint32_t c) { return resizeRowTable<int32_t, 4>(*this, r, c); }

void IntRowMatrix::release() { releaseRowTable(*this); }

}  // namespace vizar
