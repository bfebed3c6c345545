#include "vizar/geometry/polynomial_roots.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "platform/crt_random.h"

namespace vizar {
namespace {

struct RootCase {
  const char* name;
  std::vector<float> coefficients;  // ascending
  std::vector<ComplexF> expected;   // in the finder's order
  float tolerance;
};

bool solve(const std::vector<float>& c, ComplexF* roots) {
  switch (c.size()) {
    case 5: return solveQuartic(c.data(), roots);
    case 4: return solveCubic(c.data(), roots);
    default: return solveQuadratic(c.data(), roots);
  }
}

TEST(PolynomialRoots, GivesRootsInFinderOrder) {
  const float r3 = std::sqrt(3.0f);
  const RootCase cases[] = {
      {"x^4 - 5x^2 + 4", {4, 0, -5, 0, 1}, {{2, 0}, {1, 0}, {-2, 0}, {-1, 0}}, 1e-5f},
      {"x^3 - 7x + 6", {6, -7, 0, 1}, {{2, 0}, {-3, 0}, {1, 0}}, 1e-4f},
      // q = 0 of the depressed cubic: t^3 - t around x = 2.
      {"x^3 - 6x^2 + 11x - 6", {-6, 11, -6, 1}, {{3, 0}, {1, 0}, {2, 0}}, 1e-4f},
      // p = 0 with q > 0 and with q < 0: the three cube roots of -q.
      {"x^3 + 8", {8, 0, 0, 1}, {{-2, 0}, {1, -r3}, {1, r3}}, 1e-5f},
      {"x^3 - 8", {-8, 0, 0, 1}, {{2, 0}, {-1, r3}, {-1, -r3}}, 1e-5f},
      // q = 0 with p > 0: t (t^2 + 3).
      {"x^3 + 3x shifted", {-4, 6, -3, 1}, {{1, 0}, {1, r3}, {1, -r3}}, 1e-4f},
      {"x^2 - 3x + 2", {2, -3, 1}, {{2, 0}, {1, 0}}, 1e-6f},
      {"x^2 + 2x + 5", {5, 2, 1}, {{-1, 2}, {-1, -2}}, 1e-6f},
      {"2x^2 - 8", {-8, 0, 2}, {{2, 0}, {-2, 0}}, 1e-6f},
  };
  for (const RootCase& rc : cases) {
    SCOPED_TRACE(rc.name);
    ComplexF roots[4];
    ASSERT_TRUE(solve(rc.coefficients, roots));
    for (size_t k = 0; k < rc.expected.size(); ++k) {
      EXPECT_NEAR(roots[k].real(), rc.expected[k].real(), rc.tolerance) << "root " << k;
      EXPECT_NEAR(roots[k].imag(), rc.expected[k].imag(), rc.tolerance) << "root " << k;
    }
  }
}

TEST(PolynomialRoots, RejectsZeroConstantAndNonFiniteCoefficients) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<float> rejected[] = {
      {0, -7, 0, 1},   {0, 1, 1},        {4, 0, -5, 0, nan}, {4, inf, -5, 0, 1},
      {nan, 0, 0, 1},  {1, -inf, 0, 1},  {nan, 1, 1},        {1, 1, inf},
      {-inf, 0, 0, 0, 1},
  };
  for (const auto& c : rejected) {
    ComplexF roots[4] = {{7, 7}, {7, 7}, {7, 7}, {7, 7}};
    EXPECT_FALSE(solve(c, roots)) << "degree " << c.size() - 1;
    for (const ComplexF& r : roots) EXPECT_EQ(r, ComplexF(7, 7));
  }
}

// Ascending coefficients of the monic polynomial with the given roots.
std::vector<double> expandRoots(const float* z, int count) {
  std::vector<double> poly(count + 1, 0.0);
  poly[0] = 1.0;
  for (int i = 0; i < count; ++i) {
    for (int k = i + 1; k > 0; --k) poly[k] = poly[k - 1] - z[i] * poly[k];
    poly[0] = -z[i] * poly[0];
  }
  return poly;
}

// |p(r)| of every root r that the finder returns.
void expectRootsOf(const std::vector<double>& poly, const ComplexF* roots, int trial) {
  for (size_t r = 0; r + 1 < poly.size(); ++r) {
    std::complex<double> value = 0.0;
    for (size_t k = poly.size(); k-- > 0;) value = value * std::complex<double>(roots[r]) + poly[k];
    EXPECT_LT(std::abs(value), 2e-3) << "trial " << trial << " root " << r;
  }
}

// Every root of a random monic polynomial with known real roots is found.
TEST(PolynomialRoots, RecoversRandomRealRoots) {
  platform::crtSrand(17);
  auto draw = [] { return -2.0f + 4.0f * platform::crtRand() * (1.0f / 1073741824.0f); };
  for (int trial = 0; trial < 500; ++trial) {
    const float z[4] = {draw(), draw(), draw(), draw()};
    for (int degree : {4, 3}) {
      const std::vector<double> poly = expandRoots(z, degree);
      float c[5];
      for (int k = 0; k <= degree; ++k) c[k] = static_cast<float>(poly[k]);
      ComplexF roots[4];
      ASSERT_TRUE(degree == 4 ? solveQuartic(c, roots) : solveCubic(c, roots));
      expectRootsOf(poly, roots, trial);
    }
  }
}

// Ascending coefficients of c * prod (x - z_k) over complex roots z_k (the
// polynomial is real when the non-real roots come in conjugate pairs).
std::vector<double> expandComplexRoots(const std::vector<ComplexD>& z, double lead) {
  std::vector<ComplexD> poly(z.size() + 1, 0.0);
  poly[0] = lead;
  for (size_t i = 0; i < z.size(); ++i) {
    for (size_t k = i + 1; k > 0; --k) poly[k] = poly[k - 1] - z[i] * poly[k];
    poly[0] = -z[i] * poly[0];
  }
  std::vector<double> real(poly.size());
  for (size_t k = 0; k < poly.size(); ++k) real[k] = poly[k].real();
  return real;
}

// Every expected root has a found root within tolerance x the largest root
// magnitude (at least 1).
template <typename Complex>
void expectRootSet(const std::vector<ComplexD>& expected, const Complex* found, double tolerance,
                   const std::string& label) {
  double scale = 1.0;
  for (const ComplexD& z : expected) scale = std::fmax(scale, std::abs(z));
  for (size_t i = 0; i < expected.size(); ++i) {
    double nearest = std::numeric_limits<double>::infinity();
    for (size_t k = 0; k < expected.size(); ++k) {
      const ComplexD f(found[k].real(), found[k].imag());
      nearest = std::fmin(nearest, std::abs(f - expected[i]));
    }
    EXPECT_LE(nearest, tolerance * scale) << label << " root " << expected[i];
  }
}

bool solveDouble(const std::vector<double>& c, ComplexD* roots) {
  return c.size() == 5 ? solveQuartic(c.data(), roots) : solveCubic(c.data(), roots);
}

bool solveFloat(const std::vector<double>& c, ComplexF* roots) {
  float cf[5];
  for (size_t k = 0; k < c.size(); ++k) cf[k] = static_cast<float>(c[k]);
  return c.size() == 5 ? solveQuartic(cf, roots) : solveCubic(cf, roots);
}

// Cubics whose depressed form has p tiny beside q (the discriminant form
// -q/2 + (q/2) sqrt(delta) cancels to noise), and quartics with a nearly
// opposite root pair (the resolvent's first root can then give W near 0).
TEST(PolynomialRoots, RecoversRootsWhereTheTextbookFormsCancel) {
  struct Case {
    const char* name;
    std::vector<ComplexD> roots;
  };
  const double e = 1e-5;
  const std::vector<Case> cases = {
      {"t^3 + 1e-5 t + 1.00001", {{-1, 0}, {0.5, std::sqrt(0.75 + e)}, {0.5, -std::sqrt(0.75 + e)}}},
      {"t^3 - 1e-5 t - 1.00001", {{1, 0}, {-0.5, std::sqrt(0.75 + e)}, {-0.5, -std::sqrt(0.75 + e)}}},
      {"p = 1e-7, shifted", {{2, 0}, {3.5, std::sqrt(0.75 + 1e-7)}, {3.5, -std::sqrt(0.75 + 1e-7)}}},
      {"p = 1e-4, scaled", {{-20, 0}, {10, std::sqrt(300 + 1e-2)}, {10, -std::sqrt(300 + 1e-2)}}},
      {"pair 1, -1 + 1e-6", {{1, 0}, {-1 + 1e-6, 0}, {2, 0}, {-2 - 1e-6, 0}}},
      {"pair 0.5, -0.5 + 1e-7", {{0.5, 0}, {-0.5 + 1e-7, 0}, {1.5, 0}, {-1.5 - 1e-7, 0}}},
      {"pair 1, -1 + 1e-6, complex", {{1, 0}, {-1 + 1e-6, 0}, {-1e-6 / 2, 1}, {-1e-6 / 2, -1}}},
      // A complex pair beside the nearly opposite real pair: the resolvent's
      // first root is then the one whose W is near 0.
      {"pair 0.1, -0.1 + 1e-8, complex",
       {{0.1, 0}, {-0.1 + 1e-8, 0}, {-0.5e-8, 1.75}, {-0.5e-8, -1.75}}},
      {"pair 2, -2 + 1e-8, complex", {{2, 0}, {-2 + 1e-8, 0}, {-0.5e-8, 1.5}, {-0.5e-8, -1.5}}},
      {"pair 0.2, -0.2 + 1e-7, complex",
       {{0.2, 0}, {-0.2 + 1e-7, 0}, {-0.5e-7, 1.8}, {-0.5e-7, -1.8}}},
      {"two opposite pairs", {{0.3, 0}, {-0.3 + 1e-8, 0}, {1.7, 0}, {-1.7 - 1e-8, 0}}},
  };
  for (const Case& c : cases) {
    const std::vector<double> poly = expandComplexRoots(c.roots, 1.0);
    ComplexD rd[4];
    ASSERT_TRUE(solveDouble(poly, rd)) << c.name;
    expectRootSet(c.roots, rd, 1e-6, std::string(c.name) + " (double)");
    ComplexF rf[4];
    ASSERT_TRUE(solveFloat(poly, rf)) << c.name;
    expectRootSet(c.roots, rf, 1e-3, std::string(c.name) + " (float)");
  }
}

// 10^5 seeded cubics and quartics with known real roots in [-2, 2] and a
// random leading coefficient: every root is found to 1e-3 of the scale.
TEST(PolynomialRoots, RecoversSeededRealRootsInDouble) {
  platform::crtSrand(41);
  auto draw = [](double lo, double hi) {
    return lo + (hi - lo) * platform::crtRand() * (1.0 / 1073741824.0);
  };
  int failures = 0;
  for (int trial = 0; trial < 100000 && failures < 10; ++trial) {
    const int degree = trial % 2 ? 3 : 4;
    std::vector<ComplexD> z(degree);
    for (ComplexD& r : z) r = draw(-2.0, 2.0);
    const double lead = (trial % 4 < 2 ? 1.0 : -1.0) * draw(0.25, 4.0);
    const std::vector<double> poly = expandComplexRoots(z, lead);
    ComplexD roots[4];
    ASSERT_TRUE(solveDouble(poly, roots)) << "trial " << trial;
    const int before = ::testing::Test::HasFailure() ? 1 : 0;
    expectRootSet(z, roots, 1e-3, "trial " + std::to_string(trial));
    if (!before && ::testing::Test::HasFailure()) ++failures;
  }
}

TEST(PolynomialRoots, PrincipalCubeRoot) {
  EXPECT_EQ(principalCubeRoot(ComplexF(0, 0)), ComplexF(0, 0));
  EXPECT_NEAR(principalCubeRoot(ComplexF(27, 0)).real(), 3.0f, 1e-6f);
  const ComplexF m = principalCubeRoot(ComplexF(-8, 0));
  EXPECT_NEAR(m.real(), 1.0f, 1e-6f);
  EXPECT_NEAR(m.imag(), std::sqrt(3.0f), 1e-6f);
}

}  // namespace
}  // namespace vizar
