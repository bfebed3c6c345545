/*
 * Keeps float storage that is either an owned counted heap block or borrowed memory, such as the
 * four inline floats of a small vector. Sized construction and copying both go through resize,
 * which allocates only when the capacity is exceeded. The external flag decides whether a release
 * frees the block.
 */
#include "vizar/core/float_vector.h"

#include <cstring>

#include "vizar/core/allocator_hooks.h"

namespace vizar {

FloatVector::FloatVector(uint32_t n) {
  if (n > 0) resize(n);
}

FloatVector::~FloatVector() {
  releaseStorage();
  size = 0;
}

void FloatVector::releaseStorage() {
  if (!external && data) freeCountedBlock(data);
  data = nullptr;
}

bool FloatVector::resize(uint32_t n) {
  if (n == size) return true;
  if (n > capacity) {
    // The old block goes before the new one is requested, so a failure has nothing to roll back
    // to.
    releaseStorage();
    float* block = allocZeroedArray<float>(n);
    if (!block) {
      // Keep the fields honest: no size or capacity over missing storage.
      size = 0;
      capacity = 0;
      external = 0;
      return false;
    }
    data = block;
    external = 0;
    capacity = n;
  }
  size = n;
  return true;
}

bool FloatVector::assign(const FloatVector& other) {
  uint32_t n = other.size;
  if (!resize(n)) return false;
  if (n > 0) std::memmove(data, other.data, static_cast<size_t>(n) * sizeof(float));
  return true;
}

SmallFloatVector::SmallFloatVector() : SmallFloatVector(1.0f, 0.0f, 0.0f, 0.0f) {}

SmallFloatVector::SmallFloatVector(float w, float x, float y, float z)
    : inlineData{w, x, y, z} {
  data = inlineData;
  size = 4;
  capacity = 4;
  external = 1;
}

}  // namespace vizar
