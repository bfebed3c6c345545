// The full update of one face: a detection near its box, four landmark
// points and their verification.
#pragma once

#include <cstdint>

#include "mien/face_library.h"
#include "mien/face_track.h"
#include "mien/mien.h"

namespace mien {

inline constexpr int32_t kRegionCandidates = 4;

struct LandmarkModule {
  bool started;
  FaceDetection candidates[kRegionCandidates];
  FaceDetection chosen;
  FacePoint points[kLandmarkCount];
  bool duplicate;
  bool found;
  bool verified;
  int32_t width;
  int32_t height;
  int32_t pitch;
  int32_t maxFaces;
  MienConfig config;
  uint8_t* shared;
  int32_t detectWorkSize;    // region detection with landmarkDictionary
  int32_t landmarkWorkSize;  // landmark estimation
};

void resetLandmarks(LandmarkModule* module);
// Every area lives in the caller's block, so there is nothing to release:
// does nothing (the module is stopped first).
inline void destroyLandmarks(LandmarkModule*) {}

// Shared bytes: the larger of the two work sizes; 0 when landmarkDictionary
// selects nothing, -1 when the library refuses the frame size.
int64_t landmarkSharedSize(int32_t width, int32_t height, int32_t pitch, const MienConfig& config);

// -1 when already started, when landmarkDictionary selects nothing or the
// library refuses the frame size.
int32_t startLandmarks(LandmarkModule* module, uint8_t* shared, int32_t width, int32_t height,
                       int32_t pitch, int32_t maxFaces, const MienConfig& config);

// The full update of tracks[i] (of maxFaces). Returns 0 with duplicate,
// found and verified telling the outcome, and chosen and points the new box
// and landmarks; -1 when not started or no candidate overlaps the track's box
// by more than 0.6; a face library failure as it came.
int32_t updateTrackLandmarks(LandmarkModule* module, const uint8_t* image, const FaceTrack* tracks,
                             int32_t i);

// The midpoint of the first two landmarks in pixels, with the chosen box.
void landmarkEyeMidpoint(const LandmarkModule& module, float* x, float* y);

}  // namespace mien
