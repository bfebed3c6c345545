#include "vizar/core/corner_point.h"

namespace vizar {

bool compareCornersByScore(const CornerPoint* a, const CornerPoint* b) {
  if (a->score != a->score) return false;  // NaN never precedes anything
  if (b->score != b->score) return true;   // every number precedes NaN
  return a->score > b->score;
}

}  // namespace vizar
