// Growable float arrays: FloatVector, and SmallFloatVector with room for four
// floats inside the object (a quaternion starts there as the identity).
#pragma once

#include <cstdint>

namespace vizar {

class FloatVector {
 public:
  FloatVector() = default;
  // n zero-filled floats. On a failed allocation the vector stays empty.
  explicit FloatVector(uint32_t n);
  FloatVector(const FloatVector& other) { assign(other); }
  FloatVector& operator=(const FloatVector& other) {
    if (this != &other) assign(other);
    return *this;
  }
  virtual ~FloatVector();

  // Sets the size to n. Growing past the capacity replaces the storage by a
  // zero-filled block of exactly n floats (the old contents are not kept);
  // otherwise the storage and the first min(size, n) elements stay. False on a
  // failed allocation, which leaves the vector empty with no storage.
  bool resize(uint32_t n);

  // Resizes to other's size and copies its elements.
  bool assign(const FloatVector& other);

  float& operator[](uint32_t i) { return data[i]; }
  const float& operator[](uint32_t i) const { return data[i]; }

  float* data = nullptr;
  uint32_t size = 0;
  uint8_t external = 0;  // 1: the storage is borrowed and never freed here
  uint32_t capacity = 0;

 protected:
  void releaseStorage();
};

class SmallFloatVector : public FloatVector {
 public:
  // Four inline floats {1, 0, 0, 0}: the identity rotation as w, x, y, z.
  SmallFloatVector();
  SmallFloatVector(float w, float x, float y, float z);
  SmallFloatVector(const SmallFloatVector& other) : SmallFloatVector() { assign(other); }
  explicit SmallFloatVector(const FloatVector& other) : SmallFloatVector() { assign(other); }
  SmallFloatVector& operator=(const SmallFloatVector& other) {
    if (this != &other) assign(other);
    return *this;
  }
  ~SmallFloatVector() override = default;

  float inlineData[4];
};

}  // namespace vizar
