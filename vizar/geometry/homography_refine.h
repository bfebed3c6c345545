// Robust refinement of a homography on the group SL(3): each step perturbs
// the homography on the left by the exponential of a combination of the eight
// generators of sl(3), with the coefficients from a least-absolute-deviations
// fit of the residuals, so a few wrong pairs do not pull the step.
#pragma once

#include <cstdint>

#include "vizar/core/float_vector.h"
#include "vizar/core/row_matrix.h"
#include "vizar/geometry/geometry_types.h"
#include "vizar/geometry/interior_point.h"

namespace vizar {

// The scratch of one refinement; every member is a heap object of the hooks.
struct HomographyRefineWorkspace {
  uint32_t n;                      // pair count at creation (not updated by resizing)
  RowMatrix* src;                  // n x 2: normalised source points
  RowMatrix* dst;                  // n x 2: normalised destination points
  RowMatrix* jacobian;             // 2n x 8: Jacobian of the projected source points
  FloatVector* residual;           // 2n: x, y residual per pair
  FloatVector* step;               // 8: generator coefficients of the last step
  InteriorPointWorkspace* solver;  // (2n, 8)
};

// False, *ws null and nothing left allocated, when any member cannot be
// allocated.
bool createHomographyRefineWorkspace(HomographyRefineWorkspace** ws, uint32_t n);
// Null is ignored.
void destroyHomographyRefineWorkspace(HomographyRefineWorkspace* ws);
// src and dst to n x 2, jacobian to 2n x 8, residual to 2n; n, step and solver
// stay. A failed allocation leaves a member of the wrong shape, which
// refineHomography refuses.
void resizeHomographyRefineWorkspace(HomographyRefineWorkspace* ws, uint32_t n);

// Four robust steps from the prior H0 (or, with H0 null, from the identity
// and from a rotation by 180 degrees, keeping the better after the first
// step), in Hartley-normalised coordinates. H receives the result scaled to
// H[8] = 1. False, H untouched, for fewer than 4 pairs, a point set without
// spread or with non-finite points, a failed step, a non-finite result or a
// failed allocation. ws may be null (a workspace lives for the call).
bool refineHomography(const Point2f* src, const Point2f* dst, int32_t n, Homography* H,
                      const Homography* H0, HomographyRefineWorkspace* ws);

// J (2n x 8) = derivative of the projection of H (x, y, 1) along each
// generator, for the n points (rows of points, n x 2).
void fillSl3Jacobian(const RowMatrix* points, const PaddedMatrix3* H, RowMatrix* J);

// Centroid to the origin, mean distance to sqrt 2: out = s (p - mean), T the
// normalising matrix and Tinv its inverse. Nothing is written for n < 1.
void normalizePoints(const Point2f* points, int32_t n, Point2f* out, PaddedMatrix3* T,
                     PaddedMatrix3* Tinv);

// out = G_k p; nothing for k >= 8.
void applySl3Generator(uint32_t k, const float p[3], float out[3]);
// out = sum_k x_k G_k for the 8 values of x; nothing when x holds fewer.
void buildSl3Matrix(const FloatVector* x, PaddedMatrix3* out);
// The derivative of pi(p) = (p0 / p2, p1 / p2) along G_k p (k below 8; nothing
// otherwise). The first argument is not read.
void sl3PointDerivative(const void* unused, uint32_t k, const float p[3], float out[2]);

bool isAtLeast(const int32_t* a, int32_t b);

}  // namespace vizar
