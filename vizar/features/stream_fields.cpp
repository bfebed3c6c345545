/*
 * Decodes the model vectors of a block and validates them as they arrive, so that code using an
 * accepted vector can skip checks on id order, range and weight values. Vectors are filled in
 * order and the first fault ends the loop, with the earlier ones already filled.
 */
#include "vizar/features/stream_fields.h"

#include "platform/crt_math.h"
#include "vizar/features/bow_vector.h"

namespace vizar {

bool weightsUsable(const float* weights, uint64_t n) {
  float sum = 0.0f;
  for (uint64_t i = 0; i < n; ++i) {
    const float w = weights[i];
    if (platform::crtIsNanf(w) || platform::crtIsInff(w) || w < 0.0f) return false;
    sum += w;
  }
  // Finite weights can still overflow together: 3e38 + 3e38 is infinite. No term is negative, so
  // an infinite partial sum stays infinite and one test after the loop is enough.
  return !platform::crtIsInff(sum);
}

bool readModelVectorEntries(ReadFields& in, BowVector* vectors, uint32_t count, uint32_t nodeCount) {
  for (uint32_t m = 0; m < count; ++m) {
    BowVector& v = vectors[m];
    int32_t n = 0;
    if (!in.scalar(&n)) return false;
    if (n > 0 && static_cast<uint32_t>(n) > nodeCount) return in.fail();
    if (!v.resize(n)) return in.fail();
    if (n <= 0) continue;
    if (!in.read(v.ids, sizeof(int32_t), static_cast<uint64_t>(n)) ||
        !in.read(v.weights, sizeof(float), static_cast<uint64_t>(n))) {
      return false;
    }
    for (int32_t k = 0; k < n; ++k) {
      if (v.ids[k] < 0 || static_cast<uint32_t>(v.ids[k]) >= nodeCount) return in.fail();
      // Strict order also rules out duplicates: ids 3, 7, 7 fail at k = 2.
      if (k > 0 && v.ids[k] <= v.ids[k - 1]) return in.fail();
    }
    if (!weightsUsable(v.weights, static_cast<uint64_t>(n))) return in.fail();
  }
  return true;
}

}  // namespace vizar
