// Test-only writer of hand model blobs from a readable description, so tests
// can state a model as nodes and rectangles and derive corrupt variants by
// patching the bytes it returns.
#pragma once

#include <cstdint>
#include <vector>

namespace grip_testing {

struct FeatureDescription {
  uint16_t cell[8] = {};
  float weight = 0.0f;
  float threshold = 0.0f;
  float vote = 0.0f;
  float rejectThreshold = -1e30f;
};

struct NodeDescription {
  int32_t label = -1;
  float value = 0.0f;
  int32_t childCount = 0;
  int32_t child[2] = {0, 0};
  std::vector<FeatureDescription> features;
  float bias = 0.0f;
  std::vector<FeatureDescription> splitFeatures;
  float splitBias = 0.0f;
  int32_t calibrationCount = 0;
  float calibrationX[5] = {};
  float calibrationY[5] = {};
  int32_t restart = 0;
};

struct CascadeDescription {
  int32_t windowWidth = 64;
  int32_t windowHeight = 64;
  std::vector<NodeDescription> nodes;
};

// Byte offset of node i's first feature in the blob buildCascadeBlob writes.
uint32_t featureOffsetOf(const CascadeDescription& cascade, int32_t node);

std::vector<uint8_t> buildCascadeBlob(const CascadeDescription& cascade);

// Cell index of the plain cell whose lane 0 reads the plain table at window
// point (row, col) (lanes 1..3 read it 2 columns right, 2 rows down, both).
uint16_t plainCell(int32_t windowWidth, int32_t row, int32_t col);
// The same for the tilted table.
uint16_t tiltedCell(int32_t windowWidth, int32_t row, int32_t col);

// Sets cell[0..3] (first = true) or cell[4..7] so that, in lane 0, they sum the
// pixels of window rows [y0, y1) and columns [x0, x1). Needs x1 <= W - 2 and
// y1 <= H - 2.
void setRectangle(FeatureDescription& f, int32_t windowWidth, bool first, int32_t x0, int32_t y0, int32_t x1,
                  int32_t y1);

// A "centre brighter than its surround" model for a W x W window (W >= 32):
// eight root features each compare the centre square of side 3W/4 with the
// square of side W - 2 around it, weighted so that a uniform window responds
// 0; feature i votes 1/8 when its response exceeds baseThreshold x (1 + i/4)
// (a response is about 4 x the centre's excess brightness sum). Windows where
// none of the first four votes are rejected; the root's only child is a leaf
// of label 1 and value 0.5 whose calibration maps the running score [0, 1]
// onto itself.
CascadeDescription centreSurroundModel(int32_t windowWidth, float baseThreshold);

// Small valid blobs for the blob fuzzer to start from: the centre-surround
// model on a 32-pixel window, and a deeper tree with a split choosing between
// two labelled leaves, so that mutations reach the walk and the grouping.
std::vector<std::vector<uint8_t>> fuzzSeedBlobs();

// Patches the i32 at `offset` (little-endian).
void patchI32(std::vector<uint8_t>& blob, uint32_t offset, int32_t value);
void patchF32(std::vector<uint8_t>& blob, uint32_t offset, float value);

}  // namespace grip_testing
