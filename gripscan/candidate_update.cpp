/*
 * Carries one hand from its old position to its new one within a frame. The helpers reduce
 * per-point arrays to a mean motion, a centroid shift, a spread, depth figures and scores, and
 * updateCandidate runs them in a fixed order. It samples at the old centre, estimates motion, lets
 * a moving hand learn and resize, moves the centre, then samples again there for the next frame.
 * The sample, motion and cue arrays are the tracker's scratch, overwritten by each update, while
 * the maps, weights and saved luma stay with the hand.
 */
#include "gripscan/candidate_update.h"

#include <cmath>

#include "gripscan/cue_maps.h"
#include "gripscan/grid_motion.h"
#include "gripscan/hand_tracker.h"
#include "gripscan/pixel_math.h"
#include "gripscan/sample_grid.h"

namespace gripscan {

namespace {

bool inFrame(int32_t x, int32_t y, int32_t width, int32_t height) {
  return x >= 0 && x < width && y >= 0 && y < height;
}

// A magnitude equal to the floor passes: with a floor of 0.5, -0.4 becomes 0 and -0.5 stays.
float floored(float v, float floor) { return std::fabs(v) < floor ? 0.0f : v; }

}  // namespace

MeanMotion meanMotion(const float* weights, const float* motionX, const float* motionY, int32_t count,
                      float minPointMotion) {
  float sw = 0.0f, sx = 0.0f, sy = 0.0f;
  for (int32_t i = 0; i < count; ++i) {
    const float w = weights[i];
    // A point whose motion is floored still counts in the weight, so resting points pull the mean
    // down: equal weights with motions 2 and 0.1 and a floor of 0.5 give 1, not 2.
    sw += w;
    sx += w * floored(motionX[i], minPointMotion);
    sy += w * floored(motionY[i], minPointMotion);
  }
  MeanMotion m;
  if (sw > 0.0f) {
    m.x = sx / sw;
    m.y = sy / sw;
  }
  return m;
}

void accumulateWeights(const GripscanParams& params, HandCandidate& hand, const int32_t* xs, const int32_t* ys,
                       const float* values, float rate) {
  float* acc = hand.accumulatedWeights();
  const float* mask = hand.mask();
  const int32_t width = params.imageWidth(), height = params.imageHeight();
  for (int32_t i = 0; i < hand.pointCount; ++i) {
    // A mask of 0 clears the learned weight at once, whatever the rate. With mask 1 and rate 0.25,
    // a weight of 0.8 and a value of 0.4 give 0.7.
    if (inFrame(xs[i], ys[i], width, height)) acc[i] = mask[i] * ((1.0f - rate) * acc[i] + rate * values[i]);
  }
}

void weightedCentroidShift(const GripscanParams& params, const HandCandidate& hand, const int32_t* xs,
                           const int32_t* ys, const float* weights, float* shiftX, float* shiftY) {
  const int32_t width = params.imageWidth(), height = params.imageHeight();
  float sw = 0.0f, sx = 0.0f, sy = 0.0f;
  for (int32_t i = 0; i < hand.pointCount; ++i) {
    // A point outside the frame must drop out of the weight sum too, or it would drag the centroid
    // toward the origin.
    if (!inFrame(xs[i], ys[i], width, height)) continue;
    sw += weights[i];
    sx += weights[i] * static_cast<float>(xs[i]);
    sy += weights[i] * static_cast<float>(ys[i]);
  }
  *shiftX = 0.0f;
  *shiftY = 0.0f;
  if (sw > 0.0f) {
    *shiftX = sx / sw - hand.centreX * static_cast<float>(width);
    *shiftY = sy / sw - hand.centreY * static_cast<float>(height);
  }
}

// The spread is the weighted standard deviation of the column and row numbers, found in one pass
// from first and second moments. Equal weights on columns 0 and 2 give a mean of 1, a mean square
// of 2 and so a spread of 1. The weights are read row by row, in step with index.
bool computeSpread(const HandCandidate& hand, float* spreadX, float* spreadY) {
  const float* w = hand.accumulatedWeights();
  float sw = 0.0f, sc = 0.0f, scc = 0.0f, sr = 0.0f, srr = 0.0f;
  int32_t index = 0;
  for (int32_t r = 0; r < hand.gridRows; ++r) {
    const float rf = static_cast<float>(r);
    for (int32_t c = 0; c < hand.gridCols; ++c, ++index) {
      const float cf = static_cast<float>(c);
      const float wi = w[index];
      sw += wi;
      sc += wi * cf;
      scc += wi * cf * cf;
      sr += wi * rf;
      srr += wi * rf * rf;
    }
  }
  // Written as a negated test so that a NaN sum is refused as well.
  if (!(sw > 0.0f)) return false;
  const float meanC = sc / sw, meanR = sr / sw;
  // Rounding can push a variance that is really 0 slightly below it, hence the tests before the
  // square roots.
  const float varC = scc / sw - meanC * meanC;
  const float varR = srr / sw - meanR * meanR;
  *spreadX = varC > 0.0f ? std::sqrt(varC) : 0.0f;
  *spreadY = varR > 0.0f ? std::sqrt(varR) : 0.0f;
  return true;
}

float weightedMean(const float* weights, const float* values, int32_t count) {
  float sw = 0.0f, s = 0.0f;
  for (int32_t i = 0; i < count; ++i) {
    sw += weights[i];
    s += weights[i] * values[i];
  }
  return sw > 0.0f ? s / sw : 0.0f;
}

float weightedMeanOfPositive(const float* weights, const float* values, int32_t count) {
  float sw = 0.0f, s = 0.0f;
  for (int32_t i = 0; i < count; ++i) {
    // A depth of 0 adds neither value nor weight: equal weights on depths 0 and 800 give 800, not
    // 400.
    if (values[i] > 0.0f) {
      sw += weights[i];
      s += weights[i] * values[i];
    }
  }
  // A sum of no weight has no mean (rather than 0 / 0).
  return sw > 0.0f ? s / sw : 0.0f;
}

float depthCoverage(const float* foreground, const float* depth, int32_t count) {
  float all = 0.0f, covered = 0.0f;
  for (int32_t i = 0; i < count; ++i) {
    all += foreground[i];
    if (depth[i] > 0.0f) covered += foreground[i];
  }
  return all > 0.0f ? covered / all : 0.0f;
}

// A hand that comes nearer gets a larger scale: reference 1000 and mean 500 give 2.
float depthRatioScale(float referenceDepth, float meanDepth) {
  return (referenceDepth > 0.0f && meanDepth > 0.0f) ? referenceDepth / meanDepth : 1.0f;
}

float velocityBlendFactor(const GripscanParams& params, const HandCandidate& hand, float dx, float dy) {
  if (hand.age() < 2) return 1.0f;
  const float k0 = params.velocityKnee(0), k1 = params.velocityKnee(1);
  const float k2 = params.velocityKnee(2), k3 = params.velocityKnee(3);
  const float floor = params.velocityBlendFloor();
  // The knees are in grid steps, so the pixel shift is divided by the step; both steps must be
  // non-zero.
  const float vx = dx / hand.stepX, vy = dy / hand.stepY;
  const float v = std::sqrt(vx * vx + vy * vy);
  if (v <= k0) return 1.0f;
  if (v < k1) return floor + (1.0f - floor) * (v - k0) / (k1 - k0);
  if (v <= k2) return floor;
  // Here v is above k2, so k3 - k2 cannot be 0. With a floor of 0.2 and knees 4 and 6, a speed of
  // 5 gives 0.6.
  if (v < k3) return floor + (1.0f - floor) * (v - k2) / (k3 - k2);
  return 1.0f;
}

namespace {

float shapeAxis(float s, float ref, float low, float high) {
  const float lo = low * ref, hi = high * ref;
  if (s <= lo) return 0.0f;
  if (s <= ref) return (s - lo) / (ref - lo);
  if (s < hi) return (hi - s) / (hi - ref);
  return 0.0f;
}

}  // namespace

float shapeScore(const GripscanParams& params, const HandCandidate& hand) {
  // Up to this count there may be no reference spread yet; updateCandidate stores it when the
  // count equals the warm-up length, just before counting that frame.
  if (hand.framesAnalysed() <= params.warmupLength()) return 1.0f;
  const float low = params.shapeToleranceLow(), high = params.shapeToleranceHigh();
  // A tolerance of exactly 1 on either side switches the shape test off.
  if (low == 1.0f || high == 1.0f) return 1.0f;
  return std::fmin(shapeAxis(hand.spreadX, hand.referenceSpreadX, low, high),
                   shapeAxis(hand.spreadY, hand.referenceSpreadY, low, high));
}

namespace {

// Visible share of one axis of the window [lo, hi] in whole pixels.
float visibleShare(int32_t lo, int32_t hi, int32_t size, float extent) {
  // A window of no extent has no visible share (and no division by 0).
  if (!(extent > 0.0f)) return lo < 0 || hi >= size ? 0.0f : 1.0f;
  // hi is the last pixel inside, so hi + 1 pixels are visible: a window of 100 from -20 to 79
  // gives 0.8.
  if (lo < 0) return static_cast<float>(hi + 1) / extent;
  if (hi >= size) return static_cast<float>(size - lo) / extent;
  return 1.0f;
}

}  // namespace

float visibilityScore(const GripscanParams& params, const HandCandidate& hand) {
  const int32_t width = params.imageWidth(), height = params.imageHeight();
  const int32_t left = truncCoordinate(hand.centreX * static_cast<float>(width) - 0.5f * hand.windowWidth);
  const int32_t right = truncCoordinate(hand.windowWidth + static_cast<float>(left) - 1.0f);
  const int32_t top = truncCoordinate(hand.centreY * static_cast<float>(height) - 0.5f * hand.windowHeight);
  const int32_t bottom = truncCoordinate(hand.windowHeight + static_cast<float>(top) - 1.0f);
  // A window wholly outside scores 0 here, which also keeps visibleShare from returning a negative
  // share.
  if (right < 0 || top >= height || left >= width || bottom < 0) return 0.0f;
  // visibleShare looks at one overhanging side only, so a window larger than the frame is settled
  // before it.
  if (truncCoordinate(hand.windowWidth) > width || truncCoordinate(hand.windowHeight) > height) return 0.0f;
  const float f = std::fmin(visibleShare(left, right, width, hand.windowWidth),
                            visibleShare(top, bottom, height, hand.windowHeight));
  const float k = params.visibilityKnee();
  // A knee of 1 would divide by 0 below, so it becomes a plain test for full visibility.
  if (k >= 1.0f) return f >= 1.0f ? 1.0f : 0.0f;
  if (f <= k) return 0.0f;
  // The range from the knee to 1 is stretched over 0 to 1: a share of 0.8 with a knee of 0.6 gives
  // 0.5.
  return k > 0.0f ? (f - k) / (1.0f - k) : f;
}

void GripscanTracker::updateCandidate(HandCandidate& hand) {
  const int32_t width = imageWidth(), height = imageHeight();
  const int32_t n = hand.pointCount;
  float* fg = hand.foregroundMap();
  float* combined = hand.combinedWeights();
  float* acc = hand.accumulatedWeights();
  float* mask = hand.mask();
  const float* depth = hand.depthSet != 0 ? hand.depthSamples() : nullptr;

  // 1-3: sample, colour foreground under the mask, last frame's luma.
  buildSampleGrid(*this, hand, sampleX, sampleY);
  sampleYuv(layout, image, width, height, lumaSamples, uSamples, vSamples, sampleX, sampleY, n);
  computeForegroundMap(*this, hand, sampleX, sampleY, lumaSamples, uSamples, vSamples, fg);
  applyHandMask(hand, fg);
  loadPreviousLuma(hand, previousLumaSamples);

  // 4: grid motion weighed by the foreground.
  const GridMotionInput motionIn{fg,
                                 sampleX,
                                 sampleY,
                                 previousLumaSamples,
                                 lumaSamples,
                                 hand.motionWindowX,
                                 hand.motionWindowY,
                                 hand.gridCols,
                                 hand.gridRows,
                                 width,
                                 height,
                                 maxTemporalDiff(),
                                 maxGradient()};
  // The three cue maps are not yet written: their 3 P words serve as the
  // motion estimate's running sums.
  estimateGridMotion(motionIn, GridMotionOutput{motionX, motionY, confidenceX, confidenceY}, cueScratch(),
                     cueScratchWords());

  // 5-6: mean motion under the learned model; the still test.
  const MeanMotion mean = meanMotion(acc, motionX, motionY, n, minPointMotion());
  // The mean is weighed by what was learned in earlier frames, not by this frame's foreground, and
  // is in grid steps, as is the threshold.
  const float m = std::sqrt(mean.x * mean.x + mean.y * mean.y);
  // The comparison is strict, so with a threshold of 0 even a motionless hand takes the moving
  // path.
  hand.isStatic = isStill(motionThreshold(), m) ? 1 : 0;
  // Grid steps become pixels: 0.5 at a step of 3 is 1.5. A still hand keeps this shift, so step 11
  // moves it too.
  float dx = mean.x * hand.stepX;
  float dy = mean.y * hand.stepY;

  // 7: a moving hand is re-weighted, moves toward its weighted centroid and
  // learns.
  if (hand.isStatic == 0) {
    float weights[4];
    computeCueWeights(*this, weights, mean.x, mean.y);
    const PointMotion motion{motionX, motionY, confidenceX, confidenceY};
    CueMaps maps{nullptr, nullptr, nullptr};
    // A cue without weight is not computed and its map stays null; the depth cue also needs depth
    // samples.
    if (weights[kCueMotion] > 0.0f) {
      motionMagnitudeCue(*this, hand, motionCue, motion);
      maps.motion = motionCue;
    }
    if (weights[kCueDirection] > 0.0f) {
      motionDirectionCue(*this, hand, directionCue, motion, mean.x, mean.y);
      maps.direction = directionCue;
    }
    if (weights[kCueDepth] > 0.0f && depth != nullptr) {
      const HandReference& ref = hand.reference;
      depthDistanceCue(*this, hand, depthCue, depth, sampleX, sampleY, ref.distance, ref.x, ref.y);
      maps.depth = depthCue;
    }
    const float s = combineCues(weights, maps, combined, n);
    // Points off the colour foreground must lose their weight before the centroid and the learning
    // use it.
    for (int32_t i = 0; i < n; ++i) combined[i] *= fg[i];

    float cx, cy;
    weightedCentroidShift(*this, hand, sampleX, sampleY, combined, &cx, &cy);
    // s shares the move between grid motion and centroid: with s = 0.25, a motion of 4 pixels and
    // a centroid shift of 8 give 5.
    dx = (1.0f - s) * (mean.x * hand.stepX) + s * cx;
    dy = (1.0f - s) * (mean.y * hand.stepY) + s * cy;

    accumulateWeights(*this, hand, sampleX, sampleY, combined, learningRate() * s);
    float spreadX, spreadY;
    // When no weight is left, the hand keeps its last spread.
    if (computeSpread(hand, &spreadX, &spreadY)) {
      hand.spreadX = spreadX;
      hand.spreadY = spreadY;
      if (hand.framesAnalysed() == warmupLength()) {
        hand.referenceSpreadX = spreadX;
        hand.referenceSpreadY = spreadY;
      }
    }
    // Only moving frames are counted, so the warm-up stands still while the hand does.
    hand.addFramesAnalysed();
  }

  // 8: depth statistics; the first non-zero mean becomes the reference.
  const bool hasDepth = depth != nullptr && n > 0;
  // The reference stays 0 until a frame yields a positive mean, so this branch is tried again each
  // frame. It weighs by the foreground because a still hand has no combined weights from this
  // frame.
  if (hand.referenceDepth == 0.0f) {
    hand.meanDepth = hand.referenceDepth = hasDepth ? weightedMeanOfPositive(fg, depth, n) : 0.0f;
  } else {
    hand.meanDepth = hasDepth ? weightedMeanOfPositive(combined, depth, n) : 0.0f;
  }

  // 9: size adaptation of a moving hand.
  if (hand.isStatic == 0) {
    if (sizeMode() == 1) {
      // The count was raised in step 7, so the frame that sets the reference already passes and
      // gets a scale of 1.
      if (hand.framesAnalysed() > warmupLength() && hand.referenceSpreadX > 0.0f && hand.referenceSpreadY > 0.0f) {
        hand.scaleX = hand.spreadX / hand.referenceSpreadX;
        hand.scaleY = hand.spreadY / hand.referenceSpreadY;
      }
    } else if (sizeMode() == 0) {
      // Without both depths the last scale is kept, rather than falling back to the 1 that
      // depthRatioScale would return.
      if (hand.referenceDepth > 0.0f && hand.meanDepth > 0.0f) {
        hand.scaleX = hand.scaleY = depthRatioScale(hand.referenceDepth, hand.meanDepth);
      }
    }
    if (adaptWindowSize() != 0) {
      // Scaling starts from the initial size, so it does not compound: 100 at a scale of 1.2 is
      // 120 however many frames repeat it.
      hand.windowWidth = hand.initialWindowWidth * hand.scaleX;
      hand.windowHeight = hand.initialWindowHeight * hand.scaleY;
    }
    if (adaptBoxSize() != 0) {
      // The box is the window without its margin, as a fraction of the frame: 100 pixels with a
      // window scale of 1.1 and a width of 640 give about 0.142.
      hand.boxWidth = hand.initialWindowWidth * hand.scaleX / (windowScale() * static_cast<float>(width));
      hand.boxHeight = hand.initialWindowHeight * hand.scaleY / (windowScale() * static_cast<float>(height));
    }
  }

  // 10: depth coverage.
  hand.depthCoverage = hasDepth ? depthCoverage(fg, depth, n) : 0.0f;

  // 11: position and the smoothed output.
  hand.centreX += dx / static_cast<float>(width);
  hand.centreY += dy / static_cast<float>(height);
  const float f = velocityBlendFactor(*this, hand, dx, dy);
  // f = 1 takes the new shift whole, and less keeps part of the old velocity: f = 0.25, a shift of
  // 8 and a velocity of 4 give 5.
  hand.velocityX = f * dx + (1.0f - f) * hand.velocityX;
  hand.velocityY = f * dy + (1.0f - f) * hand.velocityY;
  const float px = hand.outputX + hand.velocityX / static_cast<float>(width);
  const float py = hand.outputY + hand.velocityY / static_cast<float>(height);
  const float floor = velocityBlendFloor();
  if (floor < 1.0f) {
    // g maps f from [floor, 1] to [0, 1]: at 1 the output snaps to the centre, at the floor it
    // follows the velocity alone. A floor of 1 would divide by 0, hence the branch.
    const float g = (f - floor) / (1.0f - floor);
    hand.outputX = g * hand.centreX + (1.0f - g) * px;
    hand.outputY = g * hand.centreY + (1.0f - g) * py;
  } else {
    hand.outputX = px;
    hand.outputY = py;
  }

  // 12-15: sample at the new centre; reference colour, score, saved luma.
  buildSampleGrid(*this, hand, sampleX, sampleY);
  // This overwrites the samples taken at the old centre, so it must follow the motion and learning
  // steps.
  sampleYuv(layout, image, width, height, lumaSamples, uSamples, vSamples, sampleX, sampleY, n);
  setReferenceFromCentre(hand, lumaSamples, uSamples, vSamples);
  // The centre and window are already updated, so visibility is judged at the new position.
  hand.setScore(shapeScore(*this, hand) * visibilityScore(*this, hand));
  // The next frame's motion estimate compares luma point by point, so the saved values must come
  // from the centre where its grid will start.
  storePreviousLuma(hand, lumaSamples);
  // The mask has served this frame; ones leave the next update unmasked unless a new mask is
  // written first.
  fillWithOnes(hand, mask);
}

}  // namespace gripscan
