// Random index draws of the robust estimators (pose and homography RANSAC):
// uniform indices, distinct index sets, and two guided samplers that look for
// k correspondences close together in the image, widening the search radius
// level by level.
#pragma once

#include <cstdint>

#include "vizar/core/row_matrix.h"

namespace vizar {

// A random index in [0, m) from the C runtime's source:
// (int)((float)rand() * (float)m / 1073741952.0f). 1073741952 is the float
// just above 2^30, so the index stays below m.
int32_t randomIndexBelow(int32_t m);

// Four pairwise distinct indices in [0, m), m >= 4: each index is drawn with
// randomIndexBelow until it differs from the ones before it.
void drawFourDistinct(int32_t m, int32_t out[4]);

// A uniform integer in [0, m), m >= 1, by rejection over as many 30-bit draws
// as the span needs, so there is no modulo bias.
uint32_t uniformIntegerBelow(uint64_t m);

// k pairwise distinct indices in [lo, hi). False when the range holds fewer
// than k values or when 1000 draws of the whole set found no distinct one.
bool drawDistinctIndices(int32_t lo, int32_t hi, int32_t k, int32_t* out);

// Shuffles the first pool correspondences of x (n x 2 pixels), then for each
// level (radius doubled each time) looks for a seed with k - 1 others within
// less than the radius in x and in y, scanning in shuffled order. Returns the
// radius factor (1, 2, 4, ...) of the level that found k indices, written to
// out, or -1 (k < 2, no cluster, pool outside the rows of x, or no memory
// for the position table of a pool above 256).
int32_t sampleNeighbourhood(const RowMatrix* x, int32_t pool, int32_t levels, int32_t k,
                            uint32_t* out, float radius);

// As sampleNeighbourhood, with the positions in caller scratch of at least
// pool entries: the estimator keeps one table for all its iterations.
int32_t sampleNeighbourhoodWithTable(const RowMatrix* x, int32_t pool, int32_t levels, int32_t k,
                                     uint32_t* out, float radius, uint32_t* positions);

// Draws instead of shuffling: per level min(C(pool, k), 1000) random k-sets
// of distinct indices, accepting one whose some member has every other member
// within the radius.
int32_t sampleNeighbourhoodRandom(const RowMatrix* x, int32_t pool, int32_t levels, int32_t k,
                                  uint32_t* out, float radius);

}  // namespace vizar
