// Centre voting: every match between a frame keypoint and a model keypoint
// predicts where the model's centre lies in the frame; matches whose
// prediction falls near the strongest cluster of predictions survive.
#pragma once

#include <cstdint>

#include "vizar/features/keypoint.h"

namespace vizar {

struct VoteCell {
  int32_t x;
  int32_t y;
};

class CenterVoteBuffer {
 public:
  static constexpr int32_t kMaxMatches = 8192;

  CenterVoteBuffer();
  ~CenterVoteBuffer() { release(); }
  CenterVoteBuffer(const CenterVoteBuffer&) = delete;
  CenterVoteBuffer& operator=(const CenterVoteBuffer&) = delete;

  // Frees the accumulator, the mask and the cells; pixelCapacity 0.
  void release();
  // Room for n pixels; the arrays only grow (zero-filled). False when either
  // allocation fails or n is negative.
  bool reserve(int32_t n);

  // Votes with weights (none: 1.0 each) over a W x H frame and writes the
  // indices of the matches near the peak. False on a missing output, a
  // capacity below 1, more than maxMatches matches, a frame that cannot be
  // held, or when the survivors outgrow the capacity (those found stay).
  bool verifyCompactMatches(int32_t width, int32_t height, const KeypointMatch* matches, const float* weights,
                            int32_t count, int32_t* survivors, int32_t* survivorCount, int32_t capacity,
                            float* peakVote, int32_t radius, float ratio);
  // The same over feature matches (query = first, model = second), writing
  // deep copies of the survivors.
  bool verifyMatches(int32_t width, int32_t height, const FeatureMatch* matches, const float* weights,
                     int32_t count, FeatureMatch* survivors, int32_t* survivorCount, int32_t capacity,
                     float* peakVote, int32_t radius, float ratio);
  bool verifyCompactMatchesUnweighted(int32_t width, int32_t height, const KeypointMatch* matches, int32_t count,
                                      int32_t* survivors, int32_t* survivorCount, int32_t capacity,
                                      float* peakVote, int32_t radius, float ratio);
  bool verifyMatchesUnweighted(int32_t width, int32_t height, const FeatureMatch* matches, int32_t count,
                               FeatureMatch* survivors, int32_t* survivorCount, int32_t capacity, float* peakVote,
                               int32_t radius, float ratio);

  // The model centre that a match of frame keypoint q and model keypoint m
  // predicts, or (-1, -1) when it lies within 5 pixels of the border (or
  // cannot be represented).
  static VoteCell predictCenter(const Keypoint& q, const Keypoint& m, int32_t width, int32_t height);

  float* accumulator = nullptr;
  uint8_t* mask = nullptr;
  VoteCell* cells = nullptr;  // counted block of maxMatches
  int32_t pixelCapacity = 0;
  int32_t maxMatches = kMaxMatches;

 private:
  // Votes, peak and mask; false when the frame cannot be held.
  bool vote(int32_t width, int32_t height, const float* weights, int32_t count, float* peakVote, int32_t radius,
            float ratio);
  bool survives(int32_t width, int32_t height, int32_t index, int32_t radius) const;
  template <typename Match, typename Emit>
  bool verify(int32_t width, int32_t height, const Match* matches, const float* weights, int32_t count,
              void* survivors, int32_t* survivorCount, int32_t capacity, float* peakVote, int32_t radius,
              float ratio, Emit emit);
};

}  // namespace vizar
