// Distances and correlation between byte vectors and float descriptors.
//
// The float reductions follow fixed summation orders: matching compares these
// sums against thresholds, so a different order would change which candidates
// survive. The vector bodies (`...Kernel`) produce the same bits as the plain
// loops they replace.
#pragma once

#include <cstdint>

namespace vizar {

// Normalised cross-correlation of two byte vectors, two passes in single
// precision (means, then centred products in index order). 0 when n <= 0 or
// when either vector is constant.
float nccU8(const uint8_t* a, const uint8_t* b, int32_t n);

// Squared Euclidean distance with early exit. bound = FLT_MAX when *threshold
// is FLT_MAX, else *threshold x n. The first 16 x (n / 16) elements form four
// quarters of 4-float blocks; each quarter is accumulated in 4 lanes, the lanes
// are added to the running sum in lane order, and the running sum is returned
// as soon as it reaches the bound after a quarter. The n mod 16 tail is added
// in index order. 0 when n < 1.
float ssdF32Bounded(const float* a, const float* b, int32_t n, const float* threshold);
float ssdF32BoundedKernel(const float* a, const float* b, int32_t n, const float* threshold);

// Squared differences added in index order, one element at a time; returns
// the sum as soon as it reaches n x *threshold (after that element). 0 when
// n < 1. The plain form of the bounded distance: it may stop earlier or later
// than ssdF32Bounded, whose bound is tested only after each quarter.
float ssdF32BoundedScalar(const float* a, const float* b, int32_t n, const float* threshold);

// The same quarters without a bound.
float ssdF32Quarters(const float* a, const float* b, int32_t n);
// As ssdF32Quarters, but each quarter's four lanes are summed among
// themselves before joining the running sum.
float ssdF32QuartersAlt(const float* a, const float* b, int32_t n);

// Mean squared difference. n = 32 adds eight 4-float blocks and scales by
// 1/32; any other n adds floor(n / 4) blocks in 4 lanes, then the tail in
// index order, and divides by n. 0 when n < 1.
float descriptorDistanceL2(const float* a, const float* b, int32_t n);
float descriptorDistanceL2Kernel(const float* a, const float* b, int32_t n);
float descriptorDistanceL2Fixed32(const float* a, const float* b);

// Plain sums, 0 for an empty or negative length.
uint32_t sadU8(const uint8_t* a, const uint8_t* b, int32_t n);
float sadF32(const float* a, const float* b, int32_t n);       // index order
uint32_t ssdU8(const uint8_t* a, const uint8_t* b, uint32_t n);
float ssdF32(const float* a, const float* b, uint32_t n);      // index order
float ssdF32Signed(const float* a, const float* b, int32_t n);  // index order

}  // namespace vizar
