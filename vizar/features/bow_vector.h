// Sparse bag-of-words histograms over the nodes of the keypoint tree, and the
// merge-walk comparisons that rank database models against a frame.
#pragma once

#include <cstdint>

namespace vizar {

// ids strictly ascending (relied on, not checked), weights parallel to them.
// A count below 1, or missing arrays (a failed resize), is an empty vector.
class BowVector {
 public:
  BowVector() = default;
  // When the copy's arrays cannot be allocated it is empty (count 0).
  BowVector(const BowVector& other);
  BowVector& operator=(const BowVector&) = delete;
  ~BowVector();

  // Count n with zero-filled arrays. The same count keeps the contents. On an
  // allocation failure the vector has count n but no arrays, and false.
  bool resize(int32_t n);
  // Count n with zero-filled entries like resize, but keeps arrays that hold
  // n entries already (or any arrays for n below 1): a vector rebuilt every
  // frame stops allocating once it has seen its largest count.
  bool resizeReusing(int32_t n);
  // Copy of other; false (and an empty vector) when the arrays cannot be had.
  bool assign(const BowVector& other);

  int32_t n = 0;
  int32_t* ids = nullptr;
  float* weights = nullptr;

 private:
  void freeArrays();
};

// Sum over common ids of the smaller weight.
float bowIntersection(const BowVector& a, const BowVector& b);
float bowIntersectionParts(const BowVector& a, int32_t count, const int32_t* ids, const float* weights);
// Sum over common ids of the product of the weights.
float bowDot(const BowVector& a, const BowVector& b);
int32_t bowCommonCount(const BowVector& a, const BowVector& b);
// Sum over the union of ids of the absolute weight difference (a missing
// weight counts as 0).
float bowL1Distance(const BowVector& a, const BowVector& b);

}  // namespace vizar
