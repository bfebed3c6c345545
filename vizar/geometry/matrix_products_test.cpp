/*
 * Checks the matrix products against reference loops written out here or against the naive
 * product. The float references are compared by bits, without a tolerance, because the summation
 * order is part of each function's contract. Two tests walk a shared table of shapes on guarded
 * buffers; the others use small worked examples for the double and in-place products, the diagonal
 * update and the threshold predicates, including rejected shapes and failed allocations.
 */
#include "vizar/geometry/matrix_products.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "platform/crt_random.h"
#include "testing/counting_allocator.h"
#include "testing/guard_buffer.h"
#include "testing/random_geometry.h"

namespace vizar {
namespace {

using testing_support::GuardBuffer;
using testing_support::randomUniform;

struct Dims {
  int m, k, n;
};

std::vector<Dims> productTable() {
  // The sizes sit around the edges of the kernels: 0 is empty, 5 is one group of four columns plus
  // one, 31 and 33 lie on either side of a 32 tile, and 65 is two tiles plus one. All combinations
  // make 6 * 6 * 6 = 216 shapes.
  const int sizes[] = {0, 1, 5, 31, 33, 65};
  std::vector<Dims> table;
  for (int m : sizes)
    for (int k : sizes)
      for (int n : sizes) table.push_back({m, k, n});
  return table;
}

void fillRandom(float* p, size_t count) {
  for (size_t i = 0; i < count; ++i) p[i] = randomUniform(-4.0f, 4.0f);
}

// Stricter than ==: +0 and -0 count as different, while NaNs with the same bits count as equal.
bool sameBits(const float* a, const float* b, size_t count) {
  return std::memcmp(a, b, count * sizeof(float)) == 0;
}

using ProductFn = void (*)(const float*, const float*, float*, int32_t, int32_t, int32_t);

// Runs fn on guard-page operands (a fault on any access past the arrays) and
// compares with the naive loop bit for bit.
void expectEqualsNaive(ProductFn fn, const Dims& d) {
  GuardBuffer a(sizeof(float) * d.m * d.k), b(sizeof(float) * d.k * d.n),
      c(sizeof(float) * d.m * d.n);
  fillRandom(a.as<float>(), d.m * d.k);
  fillRandom(b.as<float>(), d.k * d.n);
  c.fill(0x7F);  // garbage: the products must clear or overwrite every element
  // The spare element keeps ref non-empty, so data() points at real storage even when m or n is 0.
  std::vector<float> ref(d.m * d.n + 1);
  multiplyMatricesNaive(a.as<float>(), b.as<float>(), ref.data(), d.m, d.k, d.n);
  fn(a.as<float>(), b.as<float>(), c.as<float>(), d.m, d.k, d.n);
  EXPECT_TRUE(sameBits(c.as<float>(), ref.data(), d.m * d.n));
}

TEST(MultiplyMatrices, TiledAndUntiledEqualNaiveBitForBit) {
  platform::crtSrand(3);
  for (const Dims& d : productTable()) {
    SCOPED_TRACE(::testing::Message() << d.m << "x" << d.k << " * " << d.k << "x" << d.n);
    expectEqualsNaive(multiplyMatrices, d);
    expectEqualsNaive(multiplyMatricesUntiled, d);
    // The blocked form matches the naive one only while the inner index fits in one 128 block;
    // past that it adds separate partial sums, which can round differently.
    // BlockedSumsEachInnerBlockApart covers that case.
    if (d.k <= 128) expectEqualsNaive(multiplyMatricesBlocked, d);
  }
}

TEST(MultiplyMatrices, FiveColumnsWriteNothingBeyond) {
  // Five columns are one group of four plus a single one. The three extra elements of c hold -7,
  // so a full-width store for the last column would show up. For j = 4 the expected value is 4 + 2
  // * 9 = 22.
  float a[2] = {1, 2}, b[10], c[5 + 3];
  for (int i = 0; i < 10; ++i) b[i] = float(i);
  for (float& x : c) x = -7.0f;
  multiplyMatrices(a, b, c, 1, 2, 5);
  for (int j = 0; j < 5; ++j) EXPECT_EQ(c[j], b[j] + 2.0f * b[5 + j]);
  for (int j = 5; j < 8; ++j) EXPECT_EQ(c[j], -7.0f);
  multiplyMatrices(a, b, c, 1, 0, 5);  // k = 0 leaves c zero
  for (int j = 0; j < 5; ++j) EXPECT_EQ(c[j], 0.0f);
}

TEST(MultiplyMatrices, BlockedSumsEachInnerBlockApart) {
  platform::crtSrand(4);
  // An inner size of 300 splits into blocks of 128, 128 and 44, so three partial sums reach each
  // element.
  const int m = 3, k = 300, n = 5;
  std::vector<float> a(m * k), b(k * n), c(m * n), ref(m * n, 0.0f);
  fillRandom(a.data(), a.size());
  fillRandom(b.data(), b.size());
  for (int i = 0; i < m; ++i)
    for (int j = 0; j < n; ++j)
      for (int t0 = 0; t0 < k; t0 += 128) {
        // Restarting at 0 for each block is what sets this order apart from the naive running sum.
        float partial = 0.0f;
        for (int t = t0; t < std::min(t0 + 128, k); ++t) partial += a[i * k + t] * b[t * n + j];
        ref[i * n + j] = partial + ref[i * n + j];
      }
  multiplyMatricesBlocked(a.data(), b.data(), c.data(), m, k, n);
  EXPECT_TRUE(sameBits(c.data(), ref.data(), c.size()));
}

// The four-lane order: s(t mod 4) over the first 4 floor(k/4) terms, lanes
// added in order, then the tail.
float laneDot(const float* a, const float* b, int k) {
  float s[4] = {0, 0, 0, 0};
  // k = 31 gives 28: seven rounds over the lanes, then terms 28 to 30 go straight into the sum.
  // With k below 4 the lanes stay 0 and the tail does all the work.
  const int k4 = k / 4 * 4;
  for (int t = 0; t < k4; ++t) s[t % 4] += a[t] * b[t];
  float sum = ((s[0] + s[1]) + s[2]) + s[3];
  for (int t = k4; t < k; ++t) sum += a[t] * b[t];
  return sum;
}

// Each transposed form is held to its own reference: the lane version to laneDot, the naive one to
// a plain running sum. The two may differ from each other in the last bits. With k = 0 both
// references are 0, so each output element must be 0 too.
TEST(MultiplyMatricesTransposed, FollowsTheLaneOrder) {
  platform::crtSrand(5);
  for (const Dims& d : productTable()) {
    SCOPED_TRACE(::testing::Message() << d.m << " " << d.k << " " << d.n);
    GuardBuffer a(sizeof(float) * d.m * d.k), b(sizeof(float) * d.n * d.k),
        c(sizeof(float) * d.m * d.n), c2(sizeof(float) * d.m * d.n);
    fillRandom(a.as<float>(), d.m * d.k);
    fillRandom(b.as<float>(), d.n * d.k);
    multiplyMatricesTransposed(a.as<float>(), b.as<float>(), c.as<float>(), d.m, d.k, d.n);
    multiplyMatricesTransposedNaive(a.as<float>(), b.as<float>(), c2.as<float>(), d.m, d.k, d.n);
    for (int i = 0; i < d.m; ++i)
      for (int j = 0; j < d.n; ++j) {
        const float* ai = a.as<float>() + i * d.k;
        const float* bj = b.as<float>() + j * d.k;
        const float lane = laneDot(ai, bj, d.k);
        ASSERT_EQ(std::memcmp(&c.as<float>()[i * d.n + j], &lane, 4), 0);
        float plain = 0.0f;
        for (int t = 0; t < d.k; ++t) plain += ai[t] * bj[t];
        ASSERT_EQ(std::memcmp(&c2.as<float>()[i * d.n + j], &plain, 4), 0);
      }
  }
}

TEST(MultiplyMatricesDouble, MatchesTheLoop) {
  const double a[6] = {1, 2, 3, 4, 5, 6}, b[6] = {7, 8, 9, 10, 11, 12};
  double c[4];
  multiplyMatricesDouble(a, b, c, 2, 3, 2);
  // 1 * 7 + 2 * 9 + 3 * 11 = 58. Small integers are exact in double, so exact comparison is sound.
  EXPECT_EQ(c[0], 58.0);
  EXPECT_EQ(c[1], 64.0);
  EXPECT_EQ(c[2], 139.0);
  EXPECT_EQ(c[3], 154.0);
}

TEST(MultiplyMatrixInPlace, MultipliesAndRejectsMismatches) {
  RowMatrix A(2, 3), B(3, 2), wrong(2, 2);
  const float av[6] = {1, 2, 3, 4, 5, 6}, bv[6] = {7, 8, 9, 10, 11, 12};
  std::memcpy(A.block(), av, sizeof av);
  std::memcpy(B.block(), bv, sizeof bv);
  // A has three columns and wrong has two rows. The checks that follow confirm that the refusal
  // left A's shape and last element alone.
  EXPECT_FALSE(multiplyMatrixInPlace(&A, &wrong));
  EXPECT_EQ(A.rows, 2u);
  EXPECT_EQ(A.cols, 3u);
  EXPECT_EQ(A.at(1, 2), 6.0f);
  ASSERT_TRUE(multiplyMatrixInPlace(&A, &B));
  ASSERT_EQ(A.cols, 2u);
  EXPECT_EQ(A.at(0, 0), 58.0f);
  EXPECT_EQ(A.at(1, 1), 154.0f);

  RowMatrix S(2, 2);
  const float sv[4] = {1, 2, 3, 4};
  std::memcpy(S.block(), sv, sizeof sv);
  ASSERT_TRUE(multiplyMatrixInPlace(&S, &S));  // S * S, not S * (partly overwritten) S
  EXPECT_EQ(S.at(0, 0), 7.0f);
  // 1 * 2 + 2 * 4 = 10. Had S(0, 0) already been replaced by 7, this would come out as 7 * 2 + 2 *
  // 4 = 22.
  EXPECT_EQ(S.at(0, 1), 10.0f);
  EXPECT_EQ(S.at(1, 0), 15.0f);
  EXPECT_EQ(S.at(1, 1), 22.0f);
}

TEST(MultiplyMatrixInPlace, ReportsFailedAllocations) {
  testing_support::runWithEachAllocationFailing([](testing_support::CountingAllocator& counter) {
    RowMatrix A, B;
    // The failing allocation may be one of these; then there are no operands to multiply and the
    // run ends here.
    if (!A.resize(2, 2) || !B.resize(2, 5)) return;
    A.at(0, 0) = 1.0f;
    B.at(0, 4) = 3.0f;
    // Taken after the setup, so that only a failure inside the product itself calls for a false
    // result.
    const int64_t before = counter.failures();
    const bool ok = multiplyMatrixInPlace(&A, &B);
    if (counter.failures() > before) {
      EXPECT_FALSE(ok);
    } else {
      ASSERT_TRUE(ok);
      // 1 * 3 from the two elements set above, plus a zero term. The product also widens A from 2
      // x 2 to 2 x 5, so A needs larger storage.
      EXPECT_EQ(A.at(0, 4), 3.0f);
    }
  });
}

TEST(AddToDiagonal, ChecksShapes) {
  RowMatrix M(3, 3), wide(3, 4);
  FloatVector three(3), four(4), none;
  for (uint32_t i = 0; i < 3; ++i) three[i] = float(i + 1);
  // The vector's length fits the three rows, so it is the non-square shape alone that is refused.
  EXPECT_FALSE(addToDiagonal(&wide, &three));
  EXPECT_FALSE(addToDiagonal(&M, &four));
  // An empty vector is valid and adds nothing, as the unchanged diagonal shows.
  EXPECT_TRUE(addToDiagonal(&M, &none));
  EXPECT_EQ(M.at(1, 1), 0.0f);
  ASSERT_TRUE(addToDiagonal(&M, &three));
  EXPECT_EQ(M.at(0, 0), 1.0f);
  EXPECT_EQ(M.at(2, 2), 3.0f);
  EXPECT_EQ(M.at(0, 1), 0.0f);
}

TEST(AnyElementGreater, NanNeverCounts) {
  RowMatrix M(1, 3), empty;
  M.at(0, 0) = 1.0f;
  M.at(0, 1) = NAN;
  M.at(0, 2) = 1.0f;
  const float one = 1.0f, half = 0.5f;
  // The comparison is strict, so elements equal to 1 do not count, and an ordered comparison with
  // NaN is false.
  EXPECT_FALSE(anyElementGreater(&M, &one));
  EXPECT_TRUE(anyElementGreater(&M, &half));
  EXPECT_FALSE(anyElementGreater(&empty, &half));
  EXPECT_FALSE(anyElementGreaterThanOne(M));
  M.at(0, 2) = 1.5f;
  EXPECT_TRUE(anyElementGreaterThanOne(M));
  EXPECT_EQ(M.at(0, 2), 1.5f);  // the caller's storage stays alive and intact
}

}  // namespace
}  // namespace vizar
