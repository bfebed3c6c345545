// A reusable workspace for homography estimation plus the planar images for
// rendering random perspective views of a planar picture. The recognition
// context verifies candidates with its constrained RANSAC and maps model
// corners into the frame with projectPoints.
#pragma once

#include <cstdint>

#include "vizar/core/float_vector.h"
#include "vizar/core/planar_image.h"
#include "vizar/core/row_matrix.h"
#include "vizar/geometry/geometry_types.h"

namespace vizar {

struct DltWorkspace {
  RowMatrix* designMatrix = nullptr;  // 9 rows of 2n: the column-order 2n x 9 system
  RowMatrix* rightVectors = nullptr;  // 9 x 9
  RowMatrix* leftVectors = nullptr;   // 16 x 16 from construction; the DLT forms no left factor
  FloatVector* singularValues = nullptr;
  int32_t* sampleOrder = nullptr;  // pair indices by score (RANSAC)
  int32_t* inlierFlags = nullptr;  // inliers of the hypothesis under test
  int32_t indexCapacity = 0;
  int32_t lapackWorkSize = 0;
  float* lapackWork = nullptr;
};

// Uniform in [lo, hi] from one draw of the 30-bit generator.
float randomFloat(float lo, float hi);
Point2f subtractPoints(const Point2f* a, const Point2f* b);
Point2f addPoints(const Point2f* a, const Point2f* b);
float cross2D(const Point2f* a, const Point2f* b);

// True unless p lies strictly right of some edge of q0 q1 q2 q3 (in order).
bool pointInQuad(const Point2f* p, const Point2f* q0, const Point2f* q1, const Point2f* q2,
                 const Point2f* q3);

class PlanarViewSynthesizer {
 public:
  // Creates the workspace; members that cannot be allocated stay null or
  // empty and the estimations that need them return false.
  PlanarViewSynthesizer();
  ~PlanarViewSynthesizer() { release(); }
  PlanarViewSynthesizer(const PlanarViewSynthesizer&) = delete;
  PlanarViewSynthesizer& operator=(const PlanarViewSynthesizer&) = delete;

  // Frees the workspace and the three planar images.
  void release();

  // The direct linear transform of estimateHomographyDlt on the reused
  // workspace (h8 = 1 before de-normalisation). False, out untouched, for
  // n < 4, degenerate input or a failed decomposition.
  bool estimateHomographyDlt(const Point2f* src, const Point2f* dst, int32_t n, Homography* out,
                             uint8_t normalize);
  static void invert3x3(const Homography* in, Homography* out);
  // False when some point had w = 0 (it gets the 0x7FA00000 pattern).
  static bool projectPoints(const Point2f* points, int32_t n, const Homography* H, Point2f* out);
  bool mapPoint(float* u, float* v, float x, float y) const;
  bool mapPointInverse(float* u, float* v, float x, float y) const;
  static bool mapPointWith(float* u, float* v, const Homography* H, float x, float y);
  static bool mapPointThroughInverse(float* u, float* v, const Homography* H, float x, float y);
  static void rescaleHomography(const Homography* H, Homography* out, float s);

  void setSource(const uint8_t* data, int32_t width, int32_t height, int32_t planes);
  bool generateRandomHomography();
  bool generateView();
  bool renderCurrentView();
  bool renderView(const PlanarImage* src, PlanarImage* dst, PlanarImage* mask, const Homography* H);
  bool setSourceAndRenderView(const uint8_t* data, int32_t width, int32_t height, int32_t planes,
                              const Homography* H);
  bool warpImage(const uint8_t* data, int32_t width, int32_t height, int32_t planes,
                 const Homography* H, uint8_t* out, int32_t outWidth, int32_t outHeight);
  bool warpWithMask(const PlanarImage* src, PlanarImage* dst, PlanarImage* mask, const Homography* H);
  static void applyGainBias(PlanarImage* image, float gain, float bias);

  // Constrained homography RANSAC (constrained_homography_ransac.cpp).
  bool estimateHomographyRansac(const Point2f* src, const Point2f* dst, const float* scores,
                                int32_t n, Homography* H, Point2f* projections,
                                int32_t* inlierCount, float* inlierRatio, int32_t* inlierMask,
                                int32_t iterations, int32_t sourceWidth, int32_t sourceHeight,
                                int32_t targetWidth, int32_t targetHeight, uint8_t checkInside,
                                uint8_t mapForward, const int32_t* groupIds, float inlierDistSq,
                                float maxAreaRatio, float minAreaRatio);
  bool estimateHomographyRansacBasic(const Point2f* src, const Point2f* dst, const float* scores,
                                     int32_t n, Homography* H, Point2f* projections,
                                     int32_t* inlierCount, float* inlierRatio,
                                     int32_t* inlierMask, int32_t iterations, float inlierDistSq);
  static bool hasNonNegativeDeterminant(const Homography* H);
  static bool isInsideRect(int32_t width, int32_t height, float x, float y);
  static bool containsValue(int32_t value, const int32_t* array, int32_t count);

  DltWorkspace* dlt = nullptr;
  float rotationRange[2] = {0.0f, 360.0f};
  float scaleRange[2] = {0.5f, 1.5f};
  float shiftRange[2] = {-40.0f, 40.0f};
  float tiltRange[2] = {45.0f, 90.0f};
  float secondRotationRange[2] = {0.0f, 360.0f};
  PlanarImage* source = nullptr;
  PlanarImage* view = nullptr;
  PlanarImage* mask = nullptr;
  Homography homography = {{1, 0, 0, 0, 1, 0, 0, 0, 1}};
  Homography inverseHomography = {{1, 0, 0, 0, 1, 0, 0, 0, 1}};
  float viewOffset[2] = {0.0f, 0.0f};
  float sourceCorners[8] = {};
  float viewCorners[8] = {};

 private:
  // Grows sampleOrder and inlierFlags to n entries; false when they cannot be.
  bool reserveIndices(int32_t n);
  // Sorts sampleOrder[0 .. n) by descending score, NaN scores last.
  void orderByScore(const float* scores, int32_t n);
};

// The largest view side that rendering accepts: a bounding box beyond it (or
// not finite) comes from a degenerate homography and is refused.
inline constexpr float kMaxViewSide = 16384.0f;

}  // namespace vizar
