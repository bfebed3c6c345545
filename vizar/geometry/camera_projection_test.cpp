/*
 * Tests projection, back-projection, plane depths and the value comparators, with hand-computed
 * numbers and a double-precision reference model. Matrices are built with a conspicuous value in
 * their padding, so a routine that read the fourth float of a row would give visibly wrong
 * results. Outputs are preset to values the code would not produce, which shows whether a refused
 * point was left untouched or cleared.
 */
#include "vizar/geometry/camera_projection.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>

#include "platform/crt_random.h"
#include "testing/random_geometry.h"
#include "vizar/geometry/quaternion.h"

namespace vizar {
namespace {

using testing_support::randomUniform;

PaddedMatrix3 padded(const float r[9]) {
  PaddedMatrix3 M;
  for (float& x : M.m) x = 12345.0f;  // the fourth floats must never be read
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) M.at(i, j) = r[3 * i + j];
  return M;
}

// One focal length serves both axes and there is no skew, so the pixel is (f x / z + cx, f y / z +
// cy).
CameraIntrinsics intrinsics(float f, float cx, float cy) {
  const float k[9] = {f, 0, cx, 0, f, cy, 0, 0, 1};
  return CameraIntrinsics{padded(k)};
}

TEST(ProjectPoints, DepthTestTable) {
  const float id[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  const PaddedMatrix3 R = padded(id);
  const CameraIntrinsics K = intrinsics(1.0f, 0.0f, 0.0f);
  const float t[3] = {0, 0, 0};
  struct Row {
    float depth;
    bool visible;
  };
  // The limit itself is visible and half of it is not, which pins the comparison as "at least".
  // The NaN row checks that an undefined depth is refused.
  const Row rows[] = {{FLT_EPSILON, true}, {1.0f, true}, {0.0f, false}, {-1.0f, false},
                      {NAN, false},        {FLT_EPSILON * 0.5f, false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.depth);
    // x and y scale with the depth, so a visible row must project to (1, 2) whatever its depth.
    const Point3f X = {row.depth, 2.0f * row.depth, row.depth};
    Point2f out = {-9.0f, -9.0f};
    // 7 is neither of the two valid results, so a flag that was never written fails the test.
    uint8_t visible = 7;
    projectPoints(&K, &R, t, 1, &X, &out, &visible);
    EXPECT_EQ(visible, row.visible ? 1 : 0);
    if (row.visible) {
      EXPECT_FLOAT_EQ(out.x, 1.0f);
      EXPECT_FLOAT_EQ(out.y, 2.0f);
    } else {
      EXPECT_EQ(out.x, -9.0f);
      EXPECT_EQ(out.y, -9.0f);
    }
    // The same call without a visibility array must give the same bytes, for refused points as
    // well.
    Point2f again = {-9.0f, -9.0f};
    projectPoints(&K, &R, t, 1, &X, &again, nullptr);
    EXPECT_EQ(std::memcmp(&again, &out, sizeof out), 0);
  }
}

TEST(ProjectPoints, MatchesThePinholeModel) {
  platform::crtSrand(21);
  const CameraIntrinsics K = intrinsics(500.0f, 320.0f, 240.0f);
  for (int trial = 0; trial < 50; ++trial) {
    float q[4], r[9];
    testing_support::randomUnitQuaternion(q);
    quaternionRotationElements(q, r);
    const PaddedMatrix3 R = padded(r);
    // Camera centre 5 units behind the target along the camera's optical axis.
    const float t[3] = {-5.0f * r[2], -5.0f * r[5], -5.0f * r[8]};
    // The point is at most sqrt(3), about 1.73, from the origin and the camera is 5 away along its
    // axis. The depth is therefore at least about 3.27 and the point must be visible.
    const Point3f X = {randomUniform(-1, 1), randomUniform(-1, 1), randomUniform(-1, 1)};
    Point2f out;
    uint8_t visible = 0;
    projectPoints(&K, &R, t, 1, &X, &out, &visible);
    ASSERT_EQ(visible, 1);
    // The reference is computed in double, so the tolerance below measures the float error of the
    // code under test.
    const double d[3] = {X.x - t[0], X.y - t[1], X.z - t[2]};
    double c[3];
    for (int i = 0; i < 3; ++i) c[i] = r[i] * d[0] + r[3 + i] * d[1] + r[6 + i] * d[2];  // R^T d
    EXPECT_NEAR(out.x, 500.0 * c[0] / c[2] + 320.0, 1e-3);
    EXPECT_NEAR(out.y, 500.0 * c[1] / c[2] + 240.0, 1e-3);
  }
}

TEST(ProjectWorldPoint, NegativeDepthsOnlyWhenAllowed) {
  const float id[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  const PaddedMatrix3 M = padded(id);
  const CameraIntrinsics K = intrinsics(1.0f, 0.0f, 0.0f);
  const float C[3] = {0, 0, 0};
  // With depth -1 the division gives 2 / -1 = -2 and 4 / -1 = -4. The depth 1e-8 is below
  // FLT_EPSILON, about 1.2e-7, so it is refused in both modes.
  const float behind[3] = {2.0f, 4.0f, -1.0f}, tiny[3] = {0.0f, 0.0f, 1e-8f};
  Point2f out = {5, 5};
  EXPECT_TRUE(projectWorldPoint(&out, &K, C, &M, behind, 1));
  EXPECT_FLOAT_EQ(out.x, -2.0f);
  EXPECT_FLOAT_EQ(out.y, -4.0f);
  EXPECT_FALSE(projectWorldPoint(&out, &K, C, &M, tiny, 1));
  EXPECT_EQ(out.x, 0.0f);
  // Set again to nonzero values, so that the zero checked below must come from this refusal and
  // not from the previous one.
  out = {5, 5};
  EXPECT_FALSE(projectWorldPoint(&out, &K, C, &M, behind, 0));
  EXPECT_EQ(out.y, 0.0f);
  EXPECT_FALSE(projectWorldPoint(&out, &K, C, &M, tiny, 0));
}

TEST(Backprojection, UnitRaysAndPlaneDepths) {
  const float id[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  const PaddedMatrix3 I = padded(id);
  const float u = 3.0f, v = 4.0f;
  float ray[3];
  backprojectToRay(ray, &u, &v, &I);
  const float len = std::sqrt(26.0f);
  EXPECT_FLOAT_EQ(ray[0], 3.0f / len);
  EXPECT_FLOAT_EQ(ray[2], 1.0f / len);
  // A quarter turn about z takes (x, y) to (-y, x), so the ray's (3, 4) becomes (-4, 3) at the
  // same length.
  const float rz[9] = {0, -1, 0, 1, 0, 0, 0, 0, 1};
  const PaddedMatrix3 R = padded(rz);
  float rotated[3];
  backprojectToRotatedRay(rotated, &u, &v, &I, &R);
  EXPECT_FLOAT_EQ(rotated[0], -4.0f / len);
  EXPECT_FLOAT_EQ(rotated[1], 3.0f / len);

  RowMatrix rays(3, 3);
  const float rv[9] = {0, 0, 1, 0, 0, 2, 1, 0, 0};
  std::memcpy(rays.block(), rv, sizeof rv);
  const float normal[3] = {0, 0, 1}, d = 4.0f;
  FloatVector depths;
  EXPECT_FALSE(rayDepthsToPlane(&rays, normal, &d, &depths));  // the third ray is parallel
  ASSERT_EQ(depths.size, 3u);
  // The first two rays alone would give 4 and 2; the failure on the third must wipe them as well.
  for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(depths[i], 0.0f);
  // Dropping the parallel ray keeps the first two rows in place, which the expected depths rely
  // on.
  ASSERT_TRUE(rays.resize(2, 3));
  ASSERT_TRUE(rayDepthsToPlane(&rays, normal, &d, &depths));
  EXPECT_FLOAT_EQ(depths[0], 4.0f);
  EXPECT_FLOAT_EQ(depths[1], 2.0f);

  float h[3];
  const Point2f p = {1.5f, -2.0f};
  toHomogeneous(h, &p);
  EXPECT_EQ(h[2], 1.0f);
}

TEST(IndexedValueComparators, StrictAndNanFalse) {
  const IndexedValue a = {0, 1.0f}, b = {1, 2.0f}, n = {2, NAN};
  EXPECT_TRUE(compareValueDescending(&b, &a));
  EXPECT_FALSE(compareValueDescending(&a, &a));
  EXPECT_TRUE(compareValueAscending(&a, &b));
  EXPECT_FALSE(compareValueAscending(&n, &a));
  EXPECT_FALSE(compareValueAscending(&a, &n));
}

}  // namespace
}  // namespace vizar
