#include "vizar/geometry/interior_point.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <limits>
#include <vector>

#include "platform/crt_random.h"
#include "testing/counting_allocator.h"
#include "testing/random_geometry.h"

namespace {

using testing_support::randomUniform;
using vizar::FloatVector;
using vizar::RowMatrix;

void fillMatrix(RowMatrix* A, uint32_t m, uint32_t n, const std::vector<float>& values) {
  ASSERT_TRUE(A->resize(m, n));
  for (uint32_t i = 0; i < m * n; ++i) A->block()[i] = values[i];
}

void fillVector(FloatVector* v, const std::vector<float>& values) {
  ASSERT_TRUE(v->resize(static_cast<uint32_t>(values.size())));
  for (uint32_t i = 0; i < v->size; ++i) (*v)[i] = values[i];
}

double l1Objective(const RowMatrix& A, const FloatVector& b, const double* x) {
  double sum = 0.0;
  for (uint32_t i = 0; i < A.rows; ++i) {
    double r = -b[i];
    for (uint32_t j = 0; j < A.cols; ++j) r += A.at(i, j) * x[j];
    sum += std::fabs(r);
  }
  return sum;
}

// An L1 optimum lies on a vertex where n rows fit exactly: the best of all
// n-row subsets (n = 2) is the exact optimum.
double enumeratedOptimum2(const RowMatrix& A, const FloatVector& b) {
  double best = std::numeric_limits<double>::max();
  for (uint32_t i = 0; i < A.rows; ++i) {
    for (uint32_t k = i + 1; k < A.rows; ++k) {
      const double a00 = A.at(i, 0), a01 = A.at(i, 1), a10 = A.at(k, 0), a11 = A.at(k, 1);
      const double det = a00 * a11 - a01 * a10;
      if (std::fabs(det) < 1e-12) continue;
      const double x[2] = {(b[i] * a11 - a01 * b[k]) / det, (a00 * b[k] - a10 * b[i]) / det};
      best = std::fmin(best, l1Objective(A, b, x));
    }
  }
  return best;
}

// Lines y = 2 t - 1 with noise and a few gross outliers.
void lineProblem(uint32_t m, RowMatrix* A, FloatVector* b) {
  ASSERT_TRUE(A->resize(m, 2));
  ASSERT_TRUE(b->resize(m));
  for (uint32_t i = 0; i < m; ++i) {
    const float t = randomUniform(-3.0f, 3.0f);
    A->at(i, 0) = t;
    A->at(i, 1) = 1.0f;
    (*b)[i] = 2.0f * t - 1.0f + randomUniform(-0.1f, 0.1f) + (i % 5 == 0 ? 8.0f : 0.0f);
  }
}

// A m x n with entries in [-1, 1) and b in [-scale, scale).
void randomProblem(uint32_t m, uint32_t n, float scale, RowMatrix* A, FloatVector* b) {
  ASSERT_TRUE(A->resize(m, n));
  ASSERT_TRUE(b->resize(m));
  for (uint32_t i = 0; i < m * n; ++i) A->block()[i] = randomUniform(-1.0f, 1.0f);
  for (uint32_t i = 0; i < m; ++i) (*b)[i] = randomUniform(-scale, scale);
}

TEST(InteriorPoint, MatchesEnumeratedL1Optimum) {
  platform::crtSrand(7);
  for (uint32_t m : {6u, 10u, 15u, 25u}) {
    SCOPED_TRACE(m);
    RowMatrix A;
    FloatVector b, x;
    lineProblem(m, &A, &b);
    ASSERT_TRUE(vizar::solveInteriorPoint(&A, &b, nullptr, &x, 40, nullptr));
    ASSERT_EQ(x.size, 2u);
    const double xs[2] = {x[0], x[1]};
    const double optimum = enumeratedOptimum2(A, b);
    EXPECT_LE(l1Objective(A, b, xs), optimum * 1.01);
    // The outliers do not pull the fit away from the line.
    EXPECT_NEAR(x[0], 2.0f, 0.2f);
    EXPECT_NEAR(x[1], -1.0f, 0.2f);
  }
}

TEST(InteriorPoint, ZeroIterationsGiveTheStartPoint) {
  RowMatrix A;
  FloatVector b, x0, x;
  fillMatrix(&A, 3, 2, {1, 2, 3, 4, 5, 6});
  fillVector(&b, {1, 2, 3});
  fillVector(&x0, {0.5f, -2.0f});
  ASSERT_TRUE(vizar::solveInteriorPoint(&A, &b, &x0, &x, 0, nullptr));
  ASSERT_EQ(x.size, 2u);
  EXPECT_EQ(x[0], 0.5f);
  EXPECT_EQ(x[1], -2.0f);
  ASSERT_TRUE(vizar::solveInteriorPoint(&A, &b, nullptr, &x, 0, nullptr));
  EXPECT_EQ(x[0], 0.0f);
  EXPECT_EQ(x[1], 0.0f);
}

TEST(InteriorPoint, ExactStartStaysPut) {
  // A x0 = b exactly: dx = 0 and the bounds shrink until the stopping test.
  RowMatrix A;
  FloatVector b, x0, x;
  fillMatrix(&A, 4, 2, {1, 0, 0, 1, 1, 1, 2, -1});
  fillVector(&x0, {3.0f, -1.0f});
  fillVector(&b, {3.0f, -1.0f, 2.0f, 7.0f});
  ASSERT_TRUE(vizar::solveInteriorPoint(&A, &b, &x0, &x, 4, nullptr));
  EXPECT_EQ(x[0], 3.0f);
  EXPECT_EQ(x[1], -1.0f);
}

// Each row: a problem the solver must refuse, with x left as it was.
struct RefusalCase {
  const char* name;
  uint32_t m, n;
  std::vector<float> a, b;
};

TEST(InteriorPoint, RefusesAndLeavesOutputUntouched) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float huge = 33554432.0f;  // 2^25: |r| + 1 rounds back to |r|
  const RefusalCase cases[] = {
      {"all-zero column", 3, 2, {1, 0, 2, 0, 3, 0}, {1, 2, 3}},
      {"no rows", 0, 2, {}, {}},
      {"NaN in A", 3, 2, {1, 0, nan, 1, 3, 1}, {1, 2, 3}},
      {"NaN in b", 3, 2, {1, 0, 0, 1, 3, 1}, {1, nan, 3}},
      {"residual 2^25", 3, 2, {1, 0, 0, 1, 1, 1}, {huge, 2, 3}},
      {"residual 2^24", 3, 2, {1, 0, 0, 1, 1, 1}, {16777216.0f, 2, 3}},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.name);
    RowMatrix A;
    FloatVector b, x;
    fillMatrix(&A, c.m, c.n, c.a);
    fillVector(&b, c.b);
    fillVector(&x, {42.0f, 43.0f, 44.0f});
    EXPECT_FALSE(vizar::solveInteriorPoint(&A, &b, nullptr, &x, 4, nullptr));
    ASSERT_EQ(x.size, 3u);
    EXPECT_EQ(x[0], 42.0f);
    EXPECT_EQ(x[2], 44.0f);
  }
  RowMatrix A;
  FloatVector b, x;
  fillMatrix(&A, 2, 1, {1, 1});
  fillVector(&b, {1, 2});
  EXPECT_FALSE(vizar::solveInteriorPoint(&A, &b, &b, nullptr, 4, nullptr));
  FloatVector shortStart;
  EXPECT_FALSE(vizar::solveInteriorPoint(&A, &b, &shortStart, &x, 4, nullptr));
  fillVector(&b, {1});  // b without a value per row
  EXPECT_FALSE(vizar::solveInteriorPoint(&A, &b, nullptr, &x, 4, nullptr));
}

TEST(InteriorPoint, WorkspaceGrowsBeyondItsCreationSize) {
  platform::crtSrand(11);
  RowMatrix A;
  FloatVector b, own, shared;
  randomProblem(30, 6, 1.0f, &A, &b);
  ASSERT_TRUE(vizar::solveInteriorPoint(&A, &b, nullptr, &own, 6, nullptr));

  // Created for fewer rows and columns: the pivot block must grow with n.
  vizar::InteriorPointWorkspace* ws = nullptr;
  ASSERT_TRUE(vizar::createInteriorPointWorkspace(&ws, 4, 2));
  EXPECT_TRUE(vizar::interiorPointWorkspaceFits(ws, 4, 2));
  EXPECT_FALSE(vizar::interiorPointWorkspaceFits(ws, 30, 6));
  ASSERT_TRUE(vizar::solveInteriorPoint(&A, &b, nullptr, &shared, 6, ws));
  ASSERT_EQ(shared.size, 6u);
  for (uint32_t j = 0; j < 6; ++j) EXPECT_EQ(own[j], shared[j]);
  // And back to a small problem in the same workspace.
  RowMatrix small;
  FloatVector sb, sx;
  fillMatrix(&small, 3, 1, {1, 1, 1});
  fillVector(&sb, {1, 2, 10});
  ASSERT_TRUE(vizar::solveInteriorPoint(&small, &sb, nullptr, &sx, 20, ws));
  EXPECT_NEAR(sx[0], 2.0f, 0.05f);  // the median
  vizar::destroyInteriorPointWorkspace(ws);
}

TEST(InteriorPoint, RowWeightsEqualTheirDefinitionInEveryLane) {
  // Rows go four at a time through vector lanes and the rest one by one; after
  // one iteration the workspace holds the weights of that iteration.
  platform::crtSrand(17);
  for (uint32_t m : {1u, 4u, 7u, 13u}) {
    SCOPED_TRACE(m);
    RowMatrix A;
    FloatVector b, x;
    randomProblem(m, 3, 5.0f, &A, &b);
    vizar::InteriorPointWorkspace* ws = nullptr;
    ASSERT_TRUE(vizar::createInteriorPointWorkspace(&ws, m, 3));
    vizar::solveInteriorPoint(&A, &b, nullptr, &x, 1, ws);
    for (uint32_t i = 0; i < m; ++i) {
      const float p = (*ws->p)[i], q = (*ws->q)[i];
      const float r1 = p / q, r2 = q / p, s = r2 + r1, d = r2 - r1;
      const float g = d / s;
      const float c = (s - d * g) / p / q;
      EXPECT_EQ((*ws->w)[i], q * (p / s)) << i;
      EXPECT_EQ(ws->g->at(i, 0), g) << i;
      for (uint32_t j = 0; j < 3; ++j) EXPECT_EQ(ws->scaledA->at(i, j), c * A.at(i, j)) << i;
    }
    vizar::destroyInteriorPointWorkspace(ws);
  }
}

TEST(InteriorPoint, FailedAllocationsAreReportedAndLeakNothing) {
  RowMatrix A;
  FloatVector b;
  fillMatrix(&A, 4, 2, {1, 0, 0, 1, 1, 1, 1, -1});
  fillVector(&b, {1, 2, 3, 0});
  testing_support::runWithEachAllocationFailing([&](testing_support::CountingAllocator&) {
    vizar::InteriorPointWorkspace* ws = nullptr;
    if (vizar::createInteriorPointWorkspace(&ws, 4, 2)) {
      FloatVector x;
      vizar::solveInteriorPoint(&A, &b, nullptr, &x, 4, ws);
      vizar::destroyInteriorPointWorkspace(ws);
    } else {
      EXPECT_EQ(ws, nullptr);
    }
    FloatVector y;
    vizar::solveInteriorPoint(&A, &b, nullptr, &y, 4, nullptr);
  });
}

}  // namespace
