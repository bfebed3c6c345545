// Test scenes of the face tracker: frames with rendered faces, tracks set up
// on them as a full update would leave them, the tracker's modules started
// over one work block, and user sample areas made from rendered faces.
#pragma once

#include <cstdint>
#include <vector>

#include "mien/attribute_module.h"
#include "mien/face_track.h"
#include "mien/identification_module.h"
#include "mien/landmark_module.h"
#include "mien/mien.h"
#include "mien/shape_module.h"
#include "platform/face_renderer.h"

namespace mien_testing {

struct FaceFrame {
  FaceFrame(int32_t w = 320, int32_t h = 240, int32_t p = 336, uint8_t background = 40);
  void clear();
  void draw(const platform::RenderedFace& face);
  int32_t width, height, pitch;
  uint8_t background;
  std::vector<uint8_t> pixels;
};

// A face of the usual test size at (x, y) with that code.
platform::RenderedFace faceAt(float x, float y, uint16_t code = 0x5A3C);

// The face's true box as fractions of the frame.
mien::FaceDetection boxOf(const platform::RenderedFace& face, const FaceFrame& frame);

// The four landmark points where the renderer puts them, relative to the box.
void truePoints(mien::FacePoint points[4]);

// The tracker's modules started over one block, as the initialisation lays
// them out (shared area first).
struct ModuleSet {
  ModuleSet(const FaceFrame& frame, int32_t maxFaces, const MienConfig& config);
  int32_t maxFaces;
  MienConfig config;
  std::vector<uint8_t> block;
  mien::LandmarkModule landmarks;
  mien::ShapeModule shape;
  mien::AttributeModule attributes;
  mien::IdentificationModule identification;
  std::vector<mien::FaceTrack> tracks;
  bool ok = false;
};

MienConfig defaultConfig();

// Sets tracks[slot] tracking face on frame: box, a fitted shape and the
// previous state tracking. Returns false when the fit fails.
bool trackFace(ModuleSet* set, const FaceFrame& frame, const platform::RenderedFace& face,
               int32_t slot, int32_t faceId);

// The 1024-byte feature the face library extracts from a face with code.
std::vector<uint8_t> featureOfCode(uint16_t code);
// A 16640-byte user sample area: every sample reset, then the first `used`
// samples hold the feature of code with useCount 0.
std::vector<uint8_t> userAreaOfCode(uint16_t code, int32_t used = 1);

// Inputs of the user fuzz target: runs of {u16 size - 1, sample area}.
std::vector<std::vector<uint8_t>> userFuzzSeeds();

}  // namespace mien_testing
