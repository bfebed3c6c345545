/*
 * Classifies one window by walking a tree of nodes from node 0 down to a leaf. classify drives the
 * walk, evaluate sums one node's votes with early exit, and the small functions above them read
 * corner cells relative to the anchor and turn them into a response. evaluate and classify are
 * templates on a bool, so the SSE path and the scalar path share the tree logic and differ only in
 * how responses and votes are computed. Both must add floats in the same order, because the tests
 * compare their results bit for bit. Node indices and offsets are used as read, so the model has
 * to be validated first.
 */
#include "grip/cascade_classifier.h"

#include <smmintrin.h>

#include <cfloat>
#include <cmath>
#include <cstring>

namespace grip {

namespace {

// loadFeature copies raw blob bytes over this struct, so field order and sizes are part of the
// format: 16 bytes of cell indices, then four floats. Cells 0 to 3 are the corners of the first
// rectangle, 4 to 7 those of the second.
struct FeatureFields {
  uint16_t cell[8];
  float weight, threshold, vote, rejectThreshold;
};
static_assert(sizeof(FeatureFields) == blob::kFeatureSize, "feature record layout");

inline FeatureFields loadFeature(const uint8_t* f) {
  FeatureFields out;
  std::memcpy(&out, f, sizeof out);
  return out;
}

inline __m128i cell(const FeatureCell* anchor, uint16_t k) {
  // k counts whole cells, not bytes. The aligned load faults on an address that is not a multiple
  // of 16, so the strip's cells must be 16-byte aligned.
  return _mm_load_si128(reinterpret_cast<const __m128i*>(anchor + k));
}

// Per lane the sum of one rectangle: (C0 + C1) - C2 - C3 of its corner cells.
inline __m128i rectangleSums(const FeatureCell* anchor, const uint16_t* corners) {
  // The 32-bit lanes wrap, so an overflow in an intermediate step cancels out as long as the final
  // rectangle sum fits in an int32.
  return _mm_sub_epi32(_mm_sub_epi32(_mm_add_epi32(cell(anchor, corners[0]), cell(anchor, corners[1])),
                                     cell(anchor, corners[2])),
                       cell(anchor, corners[3]));
}

// Per lane |float(a) + weight x float(b)|.
inline __m128 laneMagnitudes(const FeatureCell* anchor, const FeatureFields& f) {
  const __m128i a = rectangleSums(anchor, f.cell);
  const __m128i b = rectangleSums(anchor, f.cell + 4);
  const __m128 d = _mm_add_ps(_mm_cvtepi32_ps(a), _mm_mul_ps(_mm_set1_ps(f.weight), _mm_cvtepi32_ps(b)));
  return _mm_and_ps(d, _mm_castsi128_ps(_mm_set1_epi32(0x7FFFFFFF)));
}

inline float responseOf(const FeatureCell* anchor, const FeatureFields& f) {
  alignas(16) float m[4];
  _mm_store_ps(m, laneMagnitudes(anchor, f));
  // Float addition is not associative. This pairing of lanes is repeated in groupVotes and
  // referenceResponse, and changing it in one place would break their bitwise equality.
  return (m[0] + m[1]) + (m[2] + m[3]);
}

float referenceResponse(const FeatureCell* anchor, const FeatureFields& f) {
  float m[4];
  for (int l = 0; l < 4; ++l) {
    // Unsigned arithmetic wraps by definition, as the SSE lanes do; signed overflow would be
    // undefined behaviour.
    auto lane = [&](int i) { return static_cast<uint32_t>(anchor[f.cell[i]].v[l]); };
    const int32_t a = static_cast<int32_t>(lane(0) + lane(1) - lane(2) - lane(3));
    const int32_t b = static_cast<int32_t>(lane(4) + lane(5) - lane(6) - lane(7));
    m[l] = std::fabs(static_cast<float>(a) + f.weight * static_cast<float>(b));
  }
  return (m[0] + m[1]) + (m[2] + m[3]);
}

// The comparison is strict: a response equal to the threshold, or a NaN, casts no vote. The
// compare mask in groupVotes gives the same 0.0f in those cases.
inline float voteOf(float response, const FeatureFields& f) { return response > f.threshold ? f.vote : 0.0f; }

// Four features at once: their lane magnitudes transposed so that one
// vector holds the four responses, each summed (l0 + l1) + (l2 + l3).
inline float groupVotes(const FeatureCell* anchor, const uint8_t* features) {
  const FeatureFields f0 = loadFeature(features);
  const FeatureFields f1 = loadFeature(features + blob::kFeatureSize);
  const FeatureFields f2 = loadFeature(features + 2 * blob::kFeatureSize);
  const FeatureFields f3 = loadFeature(features + 3 * blob::kFeatureSize);
  const __m128 m0 = laneMagnitudes(anchor, f0);
  const __m128 m1 = laneMagnitudes(anchor, f1);
  const __m128 m2 = laneMagnitudes(anchor, f2);
  const __m128 m3 = laneMagnitudes(anchor, f3);
  const __m128 t0 = _mm_unpacklo_ps(m0, m1);
  const __m128 t1 = _mm_unpacklo_ps(m2, m3);
  const __m128 t2 = _mm_unpackhi_ps(m0, m1);
  const __m128 t3 = _mm_unpackhi_ps(m2, m3);
  // The unpacks leave t0 = {m0[0], m1[0], m0[1], m1[1]}, and t1 likewise for m2 and m3, so joining
  // their low halves gives lane 0 of all four features. movehl puts the upper half of its second
  // argument first, hence the swapped operands for lanes 1 and 3.
  const __m128 lane0 = _mm_movelh_ps(t0, t1);
  const __m128 lane1 = _mm_movehl_ps(t1, t0);
  const __m128 lane2 = _mm_movelh_ps(t2, t3);
  const __m128 lane3 = _mm_movehl_ps(t3, t2);
  const __m128 response = _mm_add_ps(_mm_add_ps(lane0, lane1), _mm_add_ps(lane2, lane3));
  const __m128 thresholds = _mm_setr_ps(f0.threshold, f1.threshold, f2.threshold, f3.threshold);
  const __m128 votes = _mm_and_ps(_mm_cmpgt_ps(response, thresholds), _mm_setr_ps(f0.vote, f1.vote, f2.vote, f3.vote));
  alignas(16) float v[4];
  _mm_store_ps(v, votes);
  return (v[0] + v[1]) + (v[2] + v[3]);
}

float referenceGroupVotes(const FeatureCell* anchor, const uint8_t* features) {
  float v[4];
  for (int i = 0; i < 4; ++i) {
    const FeatureFields f = loadFeature(features + i * blob::kFeatureSize);
    v[i] = voteOf(referenceResponse(anchor, f), f);
  }
  return (v[0] + v[1]) + (v[2] + v[3]);
}

// Sums votes over groups of four, then over the remainder: 11 features make two groups and three
// single steps. A rejection returns the partial sum plus bias at that point, not the full node
// value.
template <bool kReference>
NodeValue evaluate(const FeatureCell* anchor, const uint8_t* features, int32_t featureCount, float bias, float r) {
  float sum = 0.0f;
  const int32_t grouped = featureCount / 4 * 4;
  int32_t i = 0;
  for (; i < grouped; i += 4) {
    const uint8_t* g = features + static_cast<int64_t>(i) * blob::kFeatureSize;
    sum += kReference ? referenceGroupVotes(anchor, g) : groupVotes(anchor, g);
    // Only the fourth record's reject threshold is read; those of the first three have no effect.
    // The test uses the running score r but leaves out the bias.
    if (loadF32(g + 3 * blob::kFeatureSize + blob::kFeatureRejectThreshold) > sum + r) return {sum + bias, true};
  }
  for (; i < featureCount; ++i) {
    const FeatureFields f = loadFeature(features + static_cast<int64_t>(i) * blob::kFeatureSize);
    sum += voteOf(kReference ? referenceResponse(anchor, f) : responseOf(anchor, f), f);
    if (f.rejectThreshold > sum + r) return {sum + bias, true};
  }
  return {sum + bias, false};
}

template <bool kReference>
WindowClass classify(const FeatureCell* anchor, const CascadeModelView& model) {
  constexpr WindowClass kNoHit = {-1, 0, 0.0f};
  const uint8_t* base = model.base();
  auto evaluateAt = [&](int32_t index, uint32_t offset, float r) {
    const uint8_t* n = model.node(index);
    return evaluate<kReference>(anchor, base + offset, loadI32(n + blob::kNodeFeatureCount),
                                loadF32(n + blob::kNodeBias), r);
  };
  int32_t current = 0;
  uint32_t currentOffset = model.featureOffset(0);
  const NodeValue root = evaluateAt(0, currentOffset, 0.0f);
  if (root.rejected) return kNoHit;
  // The root's value seeds the running score directly; its restart flag is not consulted.
  float r = root.value;
  // Children lie after their parents (validated), so the walk ends.
  for (;;) {
    const uint8_t* n = model.node(current);
    const int32_t splitCount = loadI32(n + blob::kNodeSplitCount);
    auto offsetOf = [&](int32_t index) { return model.featureOffsetAfter(current, currentOffset, index); };
    int32_t next = -1;
    uint32_t nextOffset = 0;
    NodeValue step{0.0f, true};
    if (splitCount > 0) {
      // Split features are stored right behind the node's own features, so they start featureCount
      // records after the node's offset.
      const uint8_t* split =
          base + currentOffset + static_cast<int64_t>(loadI32(n + blob::kNodeFeatureCount)) * blob::kFeatureSize;
      float s = 0.0f;
      for (int32_t i = 0; i < splitCount; ++i) {
        const FeatureFields f = loadFeature(split + static_cast<int64_t>(i) * blob::kFeatureSize);
        s += voteOf(kReference ? referenceResponse(anchor, f) : responseOf(anchor, f), f);
      }
      s += loadF32(n + blob::kNodeSplitBias);
      // Split votes choose the child without early rejection. A sum of exactly 0 goes to child 1,
      // and only the chosen child is evaluated.
      next = loadI32(n + (s > 0.0f ? blob::kNodeChild0 : blob::kNodeChild1));
      nextOffset = offsetOf(next);
      step = evaluateAt(next, nextOffset, r);
    } else {
      const int32_t childCount = loadI32(n + blob::kNodeChildCount);
      float best = -FLT_MAX;
      bool allRejected = true;
      for (int32_t c = 0; c < childCount; ++c) {
        const int32_t child = loadI32(n + blob::kNodeChild0 + 4 * c);
        const uint32_t childOffset = offsetOf(child);
        const NodeValue v = evaluateAt(child, childOffset, r);
        allRejected = allRejected && v.rejected;
        // Strictly greater, so the first of equal children wins and a NaN never does. The value of
        // a rejected child takes part too; the walk stops only if all were rejected or none won.
        if (v.value > best) {
          best = v.value;
          next = child;
          nextOffset = childOffset;
          step.value = v.value;
        }
      }
      // No child at all, or none whose value could be compared (NaN).
      step.rejected = allRejected || next < 0;
    }
    if (step.rejected) return kNoHit;
    const uint8_t* nn = model.node(next);
    // Restart also discards the value just computed for the entered node: with r = 1 and a step of
    // 0.5 the score becomes 0 instead of 1.5.
    r = loadI32(nn + blob::kNodeRestart) == 1 ? 0.0f : r + step.value;
    if (loadI32(nn + blob::kNodeChildCount) == 0) {
      const int32_t label = loadI32(nn + blob::kNodeLabel);
      if (label == -1) return kNoHit;
      float cx[blob::kMaxCalibrationPoints], cy[blob::kMaxCalibrationPoints];
      std::memcpy(cx, nn + blob::kNodeCalibrationX, sizeof cx);
      std::memcpy(cy, nn + blob::kNodeCalibrationY, sizeof cy);
      return {label, next, calibrateScore(r, loadI32(nn + blob::kNodeCalibrationCount), cx, cy)};
    }
    current = next;
    currentOffset = nextOffset;
  }
}

}  // namespace

float calibrateScore(float r, int32_t n, const float* x, const float* y) {
  if (n <= 0) return r;
  if (r <= x[0]) return y[0];
  for (int32_t i = 1; i < n; ++i) {
    // Earlier iterations established x[i - 1] < r, so the divisor is positive even if the table
    // repeats an x. With x = {0, 1, 3}, y = {0.1, 0.5, 0.9} and r = 2 this yields 0.5 + 1/2 * 0.4
    // = 0.7.
    if (x[i] >= r) return y[i - 1] + (r - x[i - 1]) / (x[i] - x[i - 1]) * (y[i] - y[i - 1]);
  }
  // Reached for r beyond the last point, which clamps to its y, and for a NaN r, since every
  // comparison above is then false.
  return y[n - 1];
}

float featureResponse(const FeatureCell* anchor, const uint8_t* feature) {
  return responseOf(anchor, loadFeature(feature));
}

NodeValue evaluateNode(const FeatureCell* anchor, const uint8_t* features, int32_t featureCount, float bias,
                       float r) {
  return evaluate<false>(anchor, features, featureCount, bias, r);
}

NodeValue evaluateNodeReference(const FeatureCell* anchor, const uint8_t* features, int32_t featureCount,
                                float bias, float r) {
  return evaluate<true>(anchor, features, featureCount, bias, r);
}

WindowClass classifyWindow(const FeatureCell* anchor, const CascadeModelView& model) {
  return classify<false>(anchor, model);
}

WindowClass classifyWindowReference(const FeatureCell* anchor, const CascadeModelView& model) {
  return classify<true>(anchor, model);
}

}  // namespace grip
