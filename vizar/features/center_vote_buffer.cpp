/*
 * Filters keypoint matches by whether they agree on one model centre. The public verify calls all
 * end in verify, which turns each match into a cell, lets vote add up the weights in the
 * accumulator and threshold them into the mask, and then keeps the matches for which survives
 * finds a set pixel nearby. These steps share cells, accumulator and mask, so they must run in
 * that order and with the same frame size.
 */
#include "vizar/features/center_vote_buffer.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "vizar/core/allocator_hooks.h"

namespace vizar {

namespace {

constexpr double kPi = 3.14159265358979323846;
// Cells lie from 5 to width - 5 inclusive, for example 5 to 95 in a frame 100 wide. Voting and
// searching stop at the same upper edge, which keeps their indices inside the row.
constexpr int32_t kBorder = 5;

float toDegrees(float radians) { return static_cast<float>(static_cast<double>(radians * 180.0f) / kPi); }

// A float that truncates to an int32: NaN and values beyond the range have
// no cell.
bool truncates(float v) { return v > -2147483520.0f && v < 2147483520.0f; }

const Keypoint& queryOf(const KeypointMatch& m) { return m.query; }
const Keypoint& modelOf(const KeypointMatch& m) { return m.model; }
const Keypoint& queryOf(const FeatureMatch& m) { return m.first.keypoint; }
const Keypoint& modelOf(const FeatureMatch& m) { return m.second.keypoint; }

}  // namespace

// A failed allocation cannot be reported here, so verify refuses to run while cells is null. That
// also holds after release, because reserve does not bring the cells back.
CenterVoteBuffer::CenterVoteBuffer() { cells = allocZeroedArray<VoteCell>(kMaxMatches); }

void CenterVoteBuffer::release() {
  freeCountedBlock(accumulator);
  freeCountedBlock(mask);
  freeCountedBlock(cells);
  accumulator = nullptr;
  mask = nullptr;
  cells = nullptr;
  pixelCapacity = 0;
}

bool CenterVoteBuffer::reserve(int32_t n) {
  if (n < 0) return false;
  if (pixelCapacity >= n && accumulator && mask) return true;
  freeCountedBlock(accumulator);
  freeCountedBlock(mask);
  // Stays 0 until both allocations succeed, so a failure cannot leave a capacity without arrays
  // behind it.
  pixelCapacity = 0;
  accumulator = allocZeroedArray<float>(static_cast<uint64_t>(n));
  mask = allocZeroedArray<uint8_t>(static_cast<uint64_t>(n));
  if (!accumulator || !mask) {
    freeCountedBlock(accumulator);
    freeCountedBlock(mask);
    accumulator = nullptr;
    mask = nullptr;
    return false;
  }
  pixelCapacity = n;
  return true;
}

// Turns the model keypoint's polar offset by the difference between the two orientations, scales
// it and adds it to the frame position. With a frame orientation of 90 degrees, model angles of 0,
// equal scales and an offset of 10, a keypoint at (50.7, 40.2) starts from (50, 40) and predicts
// (50, 30).
VoteCell CenterVoteBuffer::predictCenter(const Keypoint& q, const Keypoint& m, int32_t width, int32_t height) {
  const float a = toDegrees(q.m_ori);
  const float b = toDegrees(m.m_ori);
  const float c = toDegrees(m.m_center_ori);
  const float angle = a - (b - c);
  const float theta = static_cast<float>(static_cast<double>(angle) * kPi / 180.0);
  // A zero q.m_scl makes this infinite or NaN, which the second truncates check turns into no
  // cell.
  const float rho = (m.m_scl / q.m_scl) * m.m_center_offset;
  // Converting a float outside the int32 range is undefined, so the check must come before the
  // cast.
  if (!truncates(q.m_srcX) || !truncates(q.m_srcY)) return {-1, -1};
  const float x0 = static_cast<float>(static_cast<int32_t>(q.m_srcX));
  const float y0 = static_cast<float>(static_cast<int32_t>(q.m_srcY));
  const float fx = x0 + rho * std::cos(theta);
  const float fy = y0 - rho * std::sin(theta);
  if (!truncates(fx) || !truncates(fy)) return {-1, -1};
  const int32_t cx = static_cast<int32_t>(fx);
  const int32_t cy = static_cast<int32_t>(fy);
  // 64-bit bounds: a frame narrower than the border has no valid cell.
  if (cx < kBorder || static_cast<int64_t>(cx) > static_cast<int64_t>(width) - kBorder || cy < kBorder ||
      static_cast<int64_t>(cy) > static_cast<int64_t>(height) - kBorder) {
    return {-1, -1};
  }
  return {cx, cy};
}

// Adds each match's weight to a square of side 2 * radius + 1 around its cell, clipped to the
// frame, so that predictions a few pixels apart still pile up on shared pixels.
bool CenterVoteBuffer::vote(int32_t width, int32_t height, const float* weights, int32_t count, float* peakVote,
                            int32_t radius, float ratio) {
  const int64_t pixels = static_cast<int64_t>(width) * height;
  if (width < 0 || height < 0 || pixels > INT32_MAX || !reserve(static_cast<int32_t>(pixels))) return false;
  // Arrays that reserve keeps still hold the votes of the previous call.
  std::memset(accumulator, 0, static_cast<size_t>(pixels) * sizeof(float));
  *peakVote = 0.0f;
  const int32_t xMax = width - kBorder, yMax = height - kBorder;
  for (int32_t j = 0; j < count; ++j) {
    const VoteCell cell = cells[j];
    if (cell.x < 0) continue;
    const float w = weights ? weights[j] : 1.0f;
    const int32_t x0 = std::max(0, cell.x - radius), x1 = std::min(xMax, cell.x + radius);
    const int32_t y0 = std::max(0, cell.y - radius), y1 = std::min(yMax, cell.y + radius);
    for (int32_t y = y0; y <= y1; ++y) {
      float* row = accumulator + static_cast<int64_t>(y) * width;
      for (int32_t x = x0; x <= x1; ++x) row[x] += w;
    }
  }
  // Starting from 0 keeps the peak from going negative. With all weights 0 the limit is 0 too, and
  // every match that has a cell survives.
  float peak = 0.0f;
  for (int64_t p = 0; p < pixels; ++p) peak = accumulator[p] > peak ? accumulator[p] : peak;
  *peakVote = peak;
  const float limit = peak * ratio;
  // A peak of 3 and a ratio of 0.5 give a limit of 1.5, so with unit weights pixels with two or
  // more votes are set.
  for (int64_t p = 0; p < pixels; ++p) mask[p] = accumulator[p] >= limit ? 1 : 0;
  return true;
}

// Needs the mask that vote left for the same frame size. With radius 10 and a strong cluster at x
// 50, whose votes span 40 to 60, a match at 30 in the same row still reaches pixel 40, while one
// at 20 searches only up to 30 and is dropped.
bool CenterVoteBuffer::survives(int32_t width, int32_t height, int32_t index, int32_t radius) const {
  const VoteCell cell = cells[index];
  if (cell.x < 0) return false;
  const int32_t x0 = std::max(kBorder, cell.x - radius), x1 = std::min(width - kBorder, cell.x + radius);
  const int32_t y0 = std::max(kBorder, cell.y - radius), y1 = std::min(height - kBorder, cell.y + radius);
  for (int32_t y = y0; y <= y1; ++y) {
    const uint8_t* row = mask + static_cast<int64_t>(y) * width;
    for (int32_t x = x0; x <= x1; ++x) {
      if (row[x]) return true;
    }
  }
  return false;
}

template <typename Match, typename Emit>
bool CenterVoteBuffer::verify(int32_t width, int32_t height, const Match* matches, const float* weights,
                              int32_t count, void* survivors, int32_t* survivorCount, int32_t capacity,
                              float* peakVote, int32_t radius, float ratio, Emit emit) {
  if (!survivors || !survivorCount || !peakVote || capacity < 1 || !cells) return false;
  // The cells were allocated for kMaxMatches entries, so maxMatches must not be raised beyond
  // that.
  if (count < 0 || count > maxMatches || (count > 0 && !matches) || radius < 0) return false;
  for (int32_t j = 0; j < count; ++j) cells[j] = predictCenter(queryOf(matches[j]), modelOf(matches[j]), width, height);
  // A failure up to here leaves the caller's survivorCount untouched, as it is reset only
  // afterwards.
  if (!vote(width, height, weights, count, peakVote, radius, ratio)) return false;
  *survivorCount = 0;
  for (int32_t j = 0; j < count; ++j) {
    if (*survivorCount >= capacity) return false;
    if (survives(width, height, j, radius)) emit(j, (*survivorCount)++);
  }
  return true;
}

bool CenterVoteBuffer::verifyCompactMatches(int32_t width, int32_t height, const KeypointMatch* matches,
                                            const float* weights, int32_t count, int32_t* survivors,
                                            int32_t* survivorCount, int32_t capacity, float* peakVote,
                                            int32_t radius, float ratio) {
  return verify(width, height, matches, weights, count, survivors, survivorCount, capacity, peakVote, radius, ratio,
                [survivors](int32_t j, int32_t at) { survivors[at] = j; });
}

bool CenterVoteBuffer::verifyMatches(int32_t width, int32_t height, const FeatureMatch* matches, const float* weights,
                                     int32_t count, FeatureMatch* survivors, int32_t* survivorCount, int32_t capacity,
                                     float* peakVote, int32_t radius, float ratio) {
  return verify(width, height, matches, weights, count, survivors, survivorCount, capacity, peakVote, radius, ratio,
                [matches, survivors](int32_t j, int32_t at) { survivors[at] = matches[j]; });
}

bool CenterVoteBuffer::verifyCompactMatchesUnweighted(int32_t width, int32_t height, const KeypointMatch* matches,
                                                      int32_t count, int32_t* survivors, int32_t* survivorCount,
                                                      int32_t capacity, float* peakVote, int32_t radius,
                                                      float ratio) {
  // Null weights make vote count 1.0 for each match.
  return verifyCompactMatches(width, height, matches, nullptr, count, survivors, survivorCount, capacity, peakVote,
                              radius, ratio);
}

bool CenterVoteBuffer::verifyMatchesUnweighted(int32_t width, int32_t height, const FeatureMatch* matches,
                                               int32_t count, FeatureMatch* survivors, int32_t* survivorCount,
                                               int32_t capacity, float* peakVote, int32_t radius, float ratio) {
  return verifyMatches(width, height, matches, nullptr, count, survivors, survivorCount, capacity, peakVote, radius,
                       ratio);
}

}  // namespace vizar
