// The direct linear transform with the full singular value decomposition
// (JOBU = "A": the left factor is formed and thrown away), the textbook form
// that the estimator's cheaper decomposition must agree with. De-normalised in
// double with the analytic inverse of the destination scaling.
#pragma once

#include <vector>

#include "vizar/geometry/homography_dlt.h"
#include "vizar/geometry/lapack_drivers.h"

namespace testing_support {

inline bool referenceHomographyDlt(const vizar::Point2f* src, const vizar::Point2f* dst, int n,
                                   vizar::Homography* H, bool normalize) {
  if (n < 4) return false;
  std::vector<vizar::Point2f> s(src, src + n), d(dst, dst + n);
  float ss = 1, smx = 0, smy = 0, ds = 1, dmx = 0, dmy = 0;
  if (normalize && (!vizar::normalizePointSet(src, n, s.data(), &ss, &smx, &smy) ||
                    !vizar::normalizePointSet(dst, n, d.data(), &ds, &dmx, &dmy)))
    return false;
  const int m = 2 * n;
  std::vector<float> a(9 * static_cast<size_t>(m)), u(static_cast<size_t>(m) * m);
  std::vector<float> work(static_cast<size_t>(vizar::svdWorkSize(m, 9)));
  for (int i = 0; i < n; ++i) {
    const float x = s[i].x, y = s[i].y, xp = d[i].x, yp = d[i].y;
    const float rows[2][9] = {{0, 0, 0, x, y, 1, -yp * x, -yp * y, -yp},
                              {x, y, 1, 0, 0, 0, -xp * x, -xp * y, -xp}};
    for (int r = 0; r < 2; ++r)
      for (int j = 0; j < 9; ++j) a[2 * i + r + static_cast<size_t>(m) * j] = rows[r][j];
  }
  float vt[81], sv[9];
  if (!vizar::computeSvd(a.data(), m, 9, u.data(), vt, sv, work.data())) return false;
  double h[9];
  for (int j = 0; j < 9; ++j) h[j] = vt[8 + 9 * j];
  if (normalize) {
    // H = Td^-1 Hn Ts with T = [[s, 0, -s m], [0, s, -s m], [0, 0, 1]].
    const double tdInv[3][3] = {{1.0 / ds, 0, dmx}, {0, 1.0 / ds, dmy}, {0, 0, 1}};
    const double ts[3][3] = {{ss, 0, -double(ss) * smx}, {0, ss, -double(ss) * smy}, {0, 0, 1}};
    double tmp[3][3] = {}, out[3][3] = {};
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 3; ++c)
        for (int k = 0; k < 3; ++k) tmp[r][c] += tdInv[r][k] * h[3 * k + c];
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 3; ++c)
        for (int k = 0; k < 3; ++k) out[r][c] += tmp[r][k] * ts[k][c];
    for (int i = 0; i < 9; ++i) h[i] = out[i / 3][i % 3];
  }
  if (h[8] == 0.0) return false;
  for (int i = 0; i < 9; ++i) H->h[i] = static_cast<float>(h[i] / h[8]);
  return true;
}

}  // namespace testing_support
