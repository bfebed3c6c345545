#include "vizar/geometry/p3p_pose.h"

#include <cfloat>
#include <cmath>

#include "vizar/geometry/polynomial_roots.h"

namespace vizar {

namespace {

// The pose is computed in double: in single precision the quartic's
// coefficients and the root finders lose enough digits that about one exact
// scene in a hundred gets a wrong pose.
struct Vec3 {
  double x, y, z;
};

Vec3 toVec(const Point3f& p) { return {p.x, p.y, p.z}; }
Vec3 operator-(Vec3 a, Vec3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
double dot(Vec3 a, Vec3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
Vec3 cross(Vec3 a, Vec3 b) {
  return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
double length(Vec3 a) { return std::sqrt(dot(a, a)); }
// A zero vector stays as it is: the degenerate cases are caught by the
// exact-zero tests that follow.
Vec3 normalizedUnlessZero(Vec3 a) {
  const double len = length(a);
  if (len == 0.0) return a;
  return {a.x / len, a.y / len, a.z / len};
}

// Rows e1 = f1, e3 = unit(f1 x f2), e2 = e3 x e1 of the intermediate camera
// frame, and tau = T f3.
void intermediateCameraFrame(Vec3 f1, Vec3 f2, Vec3 f3, Vec3 T[3], Vec3* tau) {
  T[0] = f1;
  T[2] = normalizedUnlessZero(cross(f1, f2));
  T[1] = cross(T[2], T[0]);
  *tau = {dot(T[0], f3), dot(T[1], f3), dot(T[2], f3)};
}

// True when R^T (P - C) points along the bearing f rather than against it.
// The quartic's roots include poses that put a point on the backward half of
// its line of sight (the equations see lines, not rays); such a pose cannot
// produce the pixel and must not compete.
bool seesAlongBearing(const double R[3][3], const double C[3], Vec3 P, Vec3 f) {
  const double d[3] = {P.x - C[0], P.y - C[1], P.z - C[2]};
  double c[3];
  for (int j = 0; j < 3; ++j) c[j] = R[0][j] * d[0] + R[1][j] * d[1] + R[2][j] * d[2];
  return c[0] * f.x + c[1] * f.y + c[2] * f.z > 0.0;
}

// Squared pixel distance between the fourth pixel and the projection
// K R^T (P4 - C) of the fourth point; false, as for a projection, when its
// depth is below FLT_EPSILON.
bool fourthPointError(const double R[3][3], const double C[3], Vec3 P4, const CameraIntrinsics* K,
                      Point2f pixel, double* error) {
  const double d[3] = {P4.x - C[0], P4.y - C[1], P4.z - C[2]};
  double c[3];
  for (int j = 0; j < 3; ++j) c[j] = R[0][j] * d[0] + R[1][j] * d[1] + R[2][j] * d[2];
  double p[3];
  for (int i = 0; i < 3; ++i)
    p[i] = K->K.at(i, 0) * c[0] + K->K.at(i, 1) * c[1] + K->K.at(i, 2) * c[2];
  if (p[2] < FLT_EPSILON) return false;
  const double du = p[0] / p[2] - pixel.x;
  const double dv = p[1] / p[2] - pixel.y;
  *error = du * du + dv * dv;
  return true;
}

// Cosine of 5 degrees: the angle at the first point must stay at least that
// far from 0 and 180 degrees.
constexpr float kCollinearCos = 0.996195f;

}  // namespace

float solveP3P(const Point3f X[4], const Point2f x[4], const CameraIntrinsics* K, float C[3],
               PaddedMatrix3* R) {
  Vec3 P1 = toVec(X[0]);
  Vec3 P2 = toVec(X[1]);
  const Vec3 P3 = toVec(X[2]);
  {
    const Vec3 a = P2 - P1;
    const Vec3 b = P3 - P1;
    const double d = dot(a, b);
    const double limit = length(a) * length(b) * kCollinearCos;
    if (d < -limit || d > limit) return FLT_MAX;
  }

  const double fx = K->K.at(0, 0);
  const double cx = K->K.at(0, 2);
  const double fy = K->K.at(1, 1);
  const double cy = K->K.at(1, 2);
  // The direction of ((u - cx)/fx, (v - cy)/fy, 1) scaled by fx fy: no division
  // by the focal lengths.
  Vec3 f[3];
  for (int i = 0; i < 3; ++i) {
    f[i] = normalizedUnlessZero({(x[i].x - cx) * fy, (x[i].y - cy) * fx, fx * fy});
  }

  Vec3 T[3];
  Vec3 tau;
  intermediateCameraFrame(f[0], f[1], f[2], T, &tau);
  if (tau.z == 0.0) return FLT_MAX;
  if (tau.z > 0.0) {
    // The parametrisation needs f3 on the negative side of the first plane.
    const Vec3 swapF = f[0];
    f[0] = f[1];
    f[1] = swapF;
    const Vec3 swapP = P1;
    P1 = P2;
    P2 = swapP;
    intermediateCameraFrame(f[0], f[1], f[2], T, &tau);
  }

  const double cosBeta = dot(f[0], f[1]);
  if (cosBeta == 1.0 || cosBeta == -1.0) return FLT_MAX;
  // b = cot(beta), negative when the first two rays are more than 90 degrees
  // apart; the plain square root would give the wrong pose there.
  double b = std::sqrt(1.0 / (1.0 - cosBeta * cosBeta) - 1.0);
  if (cosBeta < 0.0) b = -b;

  Vec3 N[3];
  N[0] = normalizedUnlessZero(P2 - P1);
  N[2] = normalizedUnlessZero(cross(N[0], P3 - P1));
  N[1] = cross(N[2], N[0]);
  const double d12 = length(P2 - P1);
  const Vec3 P3n = P3 - P1;
  const double p1 = dot(N[0], P3n);
  const double p2 = dot(N[1], P3n);
  const double phi1 = tau.x / tau.z;
  const double phi2 = tau.y / tau.z;

  const double phi1Sq = phi1 * phi1;
  const double phi2Sq = phi2 * phi2;
  const double p1Sq = p1 * p1;
  const double p1Cu = p1Sq * p1;
  const double p1Qu = p1Sq * p1Sq;
  const double p2Sq = p2 * p2;
  const double p2Cu = p2Sq * p2;
  const double p2Qu = p2Sq * p2Sq;
  const double d12Sq = d12 * d12;
  const double bSq = b * b;

  double c[5];
  c[4] = -p2Qu * (phi1Sq + phi2Sq + 1.0);
  c[3] = 2.0 * p2Cu * d12 * b + 2.0 * phi2Sq * p2Cu * d12 * b - 2.0 * phi1 * phi2 * p2Cu * d12;
  c[2] = -phi2Sq * p2Sq * p1Sq - phi2Sq * p2Sq * d12Sq * bSq - phi2Sq * p2Sq * d12Sq +
         phi2Sq * p2Qu + phi1Sq * p2Qu + 2.0 * p1 * p2Sq * d12 +
         2.0 * phi1 * phi2 * p1 * p2Sq * d12 * b - phi1Sq * p1Sq * p2Sq +
         2.0 * phi2Sq * p1 * p2Sq * d12 - p2Sq * d12Sq * bSq - 2.0 * p1Sq * p2Sq;
  c[1] = 2.0 * p1Sq * p2 * d12 * b + 2.0 * phi1 * phi2 * p2Cu * d12 -
         2.0 * phi2Sq * p2Cu * d12 * b - 2.0 * p1 * p2 * d12Sq * b;
  c[0] = -2.0 * phi1 * phi2 * p1 * p2Sq * d12 * b + phi2Sq * p2Sq * d12Sq + 2.0 * p1Cu * d12 -
         p1Sq * d12Sq + phi2Sq * p1Sq * p2Sq - p1Qu - 2.0 * phi2Sq * p1 * p2Sq * d12 +
         phi1Sq * p1Sq * p2Sq + phi2Sq * p2Sq * d12Sq * bSq;

  ComplexD roots[4];
  int rootCount = 0;
  if (c[4] != 0.0) {
    if (!solveQuartic(c, roots)) return FLT_MAX;
    rootCount = 4;
  } else if (c[3] != 0.0) {
    if (!solveCubic(c, roots)) return FLT_MAX;
    rootCount = 3;
  } else if (c[2] != 0.0) {
    if (!solveQuadratic(c, roots)) return FLT_MAX;
    rootCount = 2;
  } else {
    if (c[1] == 0.0) return FLT_MAX;
    roots[0] = ComplexD(-c[0] / c[1], 0.0);
    rootCount = 1;
  }

  const Vec3 P4 = toVec(X[3]);
  double bestError = FLT_MAX;
  bool found = false;
  PaddedMatrix3 bestR{};
  float bestC[3] = {0.0, 0.0, 0.0};
  for (int r = 0; r < rootCount; ++r) {
    const double cosTheta = roots[r].real();
    if (std::fabs(cosTheta) > 1.0) continue;
    const double sinTheta = std::sqrt(1.0 - cosTheta * cosTheta);
    const double cotAlpha =
        phi2 == 0.0 ? p1 / (p2 * cosTheta)
                     : (phi1 * p1 + phi2 * (p2 * cosTheta - d12 * b)) /
                           (phi1 * p2 * cosTheta + phi2 * (d12 - p1));
    const double sinAlpha = std::sqrt(1.0 / (cotAlpha * cotAlpha + 1.0));
    double cosAlpha = std::sqrt(1.0 - sinAlpha * sinAlpha);
    if (cotAlpha < 0.0) cosAlpha = -cosAlpha;

    const double k = sinAlpha * b + cosAlpha;
    const double eta[3] = {d12 * cosAlpha * k, d12 * sinAlpha * cosTheta * k,
                          d12 * sinAlpha * sinTheta * k};
    double centre[3];
    centre[0] = P1.x + N[0].x * eta[0] + N[1].x * eta[1] + N[2].x * eta[2];
    centre[1] = P1.y + N[0].y * eta[0] + N[1].y * eta[1] + N[2].y * eta[2];
    centre[2] = P1.z + N[0].z * eta[0] + N[1].z * eta[1] + N[2].z * eta[2];

    const double Q[3][3] = {{-cosAlpha, -sinAlpha * cosTheta, -sinAlpha * sinTheta},
                           {sinAlpha, -cosAlpha * cosTheta, -cosAlpha * sinTheta},
                           {0.0, -sinTheta, cosTheta}};
    const double Nm[3][3] = {{N[0].x, N[0].y, N[0].z}, {N[1].x, N[1].y, N[1].z},
                            {N[2].x, N[2].y, N[2].z}};
    const double Tm[3][3] = {{T[0].x, T[0].y, T[0].z}, {T[1].x, T[1].y, T[1].z},
                            {T[2].x, T[2].y, T[2].z}};
    // A = N^T Q^T, then R = A T.
    double A[3][3];
    for (int i = 0; i < 3; ++i) {
      for (int j = 0; j < 3; ++j) {
        A[i][j] = Nm[0][i] * Q[j][0] + Nm[1][i] * Q[j][1] + Nm[2][i] * Q[j][2];
      }
    }
    double Rc[3][3];
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) Rc[i][j] = A[i][0] * Tm[0][j] + A[i][1] * Tm[1][j] + A[i][2] * Tm[2][j];

    // A centre beyond the float range cannot be handed back.
    if (!(std::fabs(centre[0]) <= FLT_MAX && std::fabs(centre[1]) <= FLT_MAX &&
          std::fabs(centre[2]) <= FLT_MAX))
      continue;
    if (!seesAlongBearing(Rc, centre, P1, f[0]) || !seesAlongBearing(Rc, centre, P2, f[1]) ||
        !seesAlongBearing(Rc, centre, P3, f[2]))
      continue;
    double error;
    if (!fourthPointError(Rc, centre, P4, K, x[3], &error)) continue;
    // Strictly smaller: the earlier root wins ties, and NaN never wins.
    if (error < bestError) {
      bestError = error;
      for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) bestR.at(i, j) = static_cast<float>(Rc[i][j]);
      for (int i = 0; i < 3; ++i) bestC[i] = static_cast<float>(centre[i]);
      found = true;
    }
  }
  if (!found) return FLT_MAX;
  *R = bestR;
  C[0] = bestC[0];
  C[1] = bestC[1];
  C[2] = bestC[2];
  return 1.0f;
}

}  // namespace vizar
