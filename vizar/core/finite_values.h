// Whether every value of an array is finite: the guard in front of solvers
// that must not see infinities or NaN (LAPACK's iterations may never end on
// them) and of results that must not report success full of NaN.
#pragma once

#include <cmath>
#include <cstdint>

namespace vizar {

template <typename T>
inline bool allFinite(const T* v, uint64_t count) {
  for (uint64_t i = 0; i < count; ++i)
    if (!std::isfinite(v[i])) return false;
  return true;
}

}  // namespace vizar
