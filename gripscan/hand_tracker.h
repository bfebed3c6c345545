// The hand tracker object that init builds at the start of the work block:
// it owns the list of hand candidates, lays out the block, and runs one frame
// per call (prune, resolve overlaps, update every hand, start hands from
// hints, report the hands that pass the score threshold and drop the rest).
#pragma once

#include <cstdint>

#include "gripscan/gripscan.h"
#include "gripscan/hand_candidate.h"
#include "gripscan/pixel_layout.h"
#include "gripscan/tracker_params.h"

namespace gripscan {

// Live hands in creation order: records 0..count-1. The records always live
// in caller storage (the work block); the list never allocates.
struct HandCandidateList {
  int32_t capacity = 0;
  HandCandidate* records = nullptr;
  void* storage = nullptr;
  int32_t count = 0;

  // Constructs capacity records in storage; false for null storage or a
  // negative capacity.
  bool init(int32_t maxRecords, void* recordStorage);
};

// A box by centre and size.
struct HandBox {
  float x, y, width, height;
};

// True when a and b intersect with positive width and height and the
// intersection's area over either box's area exceeds threshold.
bool handBoxesOverlap(const HandBox& a, const HandBox& b, float threshold);

// Parameters, the scratch arrays every hand's update shares (overwritten
// for each hand in turn), the frame and its pixel layout.
class GripscanTrackerBase : public GripscanParams {
 public:
  GripscanTrackerBase() = default;
  GripscanTrackerBase(const GripscanTrackerBase&) = delete;
  GripscanTrackerBase& operator=(const GripscanTrackerBase&) = delete;
  ~GripscanTrackerBase() override;

  // Bytes of scratch for P points: 4 byte arrays and 9 four-byte arrays.
  static int64_t scratchBytes(int32_t points) { return 40 * static_cast<int64_t>(points); }
  // Sets the frame size, carves the arrays from memory and sets the pixel
  // layout; false for a non-positive size, a negative pitch or P <= 0.
  bool setupScratch(int32_t width, int32_t height, int32_t pitch, void* memory);

  // The motionCue, directionCue and depthCue arrays as one run of 32-bit
  // words, free between an update's sampling and its cue maps.
  uint32_t* cueScratch() const { return reinterpret_cast<uint32_t*>(motionCue); }
  int32_t cueScratchWords() const { return motionCue == nullptr ? 0 : 3 * pointsPerHand(); }

  uint8_t* previousLumaSamples = nullptr;
  uint8_t* lumaSamples = nullptr;
  uint8_t* uSamples = nullptr;
  uint8_t* vSamples = nullptr;
  int32_t* sampleX = nullptr;
  int32_t* sampleY = nullptr;
  float* motionX = nullptr;
  float* motionY = nullptr;
  float* confidenceX = nullptr;
  float* confidenceY = nullptr;
  float* motionCue = nullptr;
  float* directionCue = nullptr;
  float* depthCue = nullptr;
  const uint8_t* image = nullptr;
  PixelLayout layout;
};

class GripscanTracker : public GripscanTrackerBase {
 public:
  // Output area of the exported calls.
  static constexpr int32_t kMaxOutput = 100;
  static constexpr int32_t kMaxHints = 100;
  // Bytes before the per-hand slices: tracker, list header, records, gap.
  static constexpr int64_t kObjectBytes = 400;
  static constexpr int64_t kListBytes = 32;
  static constexpr int64_t kSliceGap = 4;

  GripscanTracker() = default;
  ~GripscanTracker() override;

  // Bytes of block from the tracker object on for n hands of P points;
  // 400 when either is not positive.
  static int64_t blockBytes(int32_t hands, int32_t points);

  // Lays out the list, records, point slices and scratch in memory (the
  // block after the tracker object). False for a non-positive capacity or
  // size, a negative pitch, null memory, or P not a positive multiple of 4
  // (which keeps every float array of the block aligned).
  bool setup(int32_t hands, int32_t width, int32_t height, int32_t pitch, void* memory);

  // One frame. False (and *count 0 when count is not null) when maxOut <= 0
  // or a pointer is null; nothing changes then.
  bool trackFrame(const uint8_t* frame, const HandTrackOptions* options, const float (*hints)[4],
                  int32_t hintCount, HandResult* out, int32_t maxOut, int32_t* count);
  // Stores the frame, prunes, then counts.
  virtual void prepareFrame(const uint8_t* frame);
  void pruneCandidates();
  void updateCounters();
  // Starts a hand from a hint or ignores it; true when a hand was started.
  bool addHint(float x, float y, float width, float height);
  // One record per hand with its adapted box, up to maxOut, maxHands and 100.
  bool listHands(HandResult* out, int32_t maxOut, int32_t* count) const;

  void updateAllCandidates();
  // Moves one hand through the current frame.
  void updateCandidate(HandCandidate& hand);
  int32_t updateCandidateAt(int32_t index);  // 0, or 1 when there is no such hand
  int32_t updateCandidateById(uint32_t id);
  bool removeCandidateAt(int32_t index);
  bool removeCandidateById(uint32_t id);

  int32_t candidateCount() const { return candidates == nullptr ? 0 : candidates->count; }
  HandCandidate* candidateAt(int32_t index) const;
  HandCandidate* findCandidateById(uint32_t id) const;
  int32_t indexOfCandidate(uint32_t id) const;
  bool hasCandidate(uint32_t id) const { return indexOfCandidate(id) >= 0; }
  void clearCandidates() {
    if (candidates != nullptr) candidates->count = 0;
  }
  bool belowScore(const HandCandidate& hand) const { return scoreThreshold() > hand.score(); }

  HandCandidateList* candidates = nullptr;
  int32_t nextHandId = 0;
  // Written last by the exported init; every later call refuses a block
  // without it. It fills the object's tail padding.
  uint32_t initMark = 0;
};

}  // namespace gripscan
