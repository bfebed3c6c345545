/*
 * Checks the three-point rotation solver in two ways: random rotations must be recovered from
 * exact pairs, and a fixed identity case must give the unit quaternion without allocating once its
 * scratch is sized. The second test also covers refusal of a wrong matrix shape and of a short
 * vector.
 */
#include "vizar/geometry/absolute_orientation.h"

#include <gtest/gtest.h>

#include <cmath>

#include "platform/crt_random.h"
#include "testing/counting_allocator.h"
#include "testing/random_geometry.h"

namespace vizar {
namespace {

FloatVector vec3(const float p[3]) {
  FloatVector v(3);
  for (uint32_t i = 0; i < 3; ++i) v[i] = p[i];
  return v;
}

TEST(AbsoluteOrientation3, RecoversKnownRotations) {
  platform::crtSrand(81);
  for (int trial = 0; trial < 50; ++trial) {
    float q0[4], r[9], a[3][3], b[3][3];
    testing_support::randomUnitQuaternion(q0);
    quaternionRotationElements(q0, r);
    for (int k = 0; k < 3; ++k) {
      for (int i = 0; i < 3; ++i) a[k][i] = testing_support::randomUniform(-2, 2);
      for (int i = 0; i < 3; ++i) b[k][i] = r[3 * i] * a[k][0] + r[3 * i + 1] * a[k][1] + r[3 * i + 2] * a[k][2];
    }
    const FloatVector a0 = vec3(a[0]), a1 = vec3(a[1]), a2 = vec3(a[2]);
    const FloatVector b0 = vec3(b[0]), b1 = vec3(b[1]), b2 = vec3(b[2]);
    Quaternion q(0, 0, 0, 0);
    ASSERT_TRUE(absoluteOrientation3(&a0, &a1, &a2, &b0, &b1, &b2, &q));
    // q and -q describe the same rotation, so only the size of the dot product counts. It is the
    // cosine of half the angle between the two rotations: 0.9999 allows about 1.6 degrees.
    const float dot = q[0] * q0[0] + q[1] * q0[1] + q[2] * q0[2] + q[3] * q0[3];
    EXPECT_GT(std::fabs(dot), 1.0f - 1e-4f) << trial;
  }
}

TEST(AbsoluteOrientation3, IdentityPairsAndReusedScratch) {
  // These pairs make M the diagonal (0, 52, 40, 20), so the smallest eigenvalue belongs to the
  // quaternion (1, 0, 0, 0), up to sign.
  const float p[3][3] = {{1, 0, 0}, {0, 2, 0}, {0, 0, 3}};
  RowMatrix B(12, 4), Bt, V, M(4, 4);
  Quaternion q(0, 0, 0, 0);
  testing_support::CountingAllocator counter;
  // The first call sizes Bt and V; after that nothing is allocated.
  ASSERT_TRUE(absoluteOrientation3Points(p[0], p[1], p[2], p[0], p[1], p[2], &q, &B, &Bt, &V, &M));
  ASSERT_TRUE(M.resize(4, 4));
  // Read after the resize of M, so that nothing done to prepare the second call is charged to it.
  const int64_t first = counter.allocations();
  ASSERT_TRUE(absoluteOrientation3Points(p[0], p[1], p[2], p[0], p[1], p[2], &q, &B, &Bt, &V, &M));
  EXPECT_EQ(counter.allocations(), first);
  EXPECT_NEAR(std::fabs(q[0]), 1.0f, 1e-6f);

  RowMatrix wrongB(4, 4);
  EXPECT_FALSE(absoluteOrientation3Points(p[0], p[1], p[2], p[0], p[1], p[2], &q, &wrongB, &Bt, &V, &M));
  FloatVector shortVector(2);
  const FloatVector full = vec3(p[0]);
  EXPECT_FALSE(absoluteOrientation3(&shortVector, &full, &full, &full, &full, &full, &q));
}

}  // namespace
}  // namespace vizar
