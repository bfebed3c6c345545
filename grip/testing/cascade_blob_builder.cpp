/*
 * Serialises a model description into one block of bytes: header, node records, the features of
 * each node followed by its split features, and a trailer that repeats the total size.
 * featureOffsetOf decides where features go, and buildCascadeBlob uses it both to size the block
 * and to place the data, so the two cannot disagree. The cell helpers and centreSurroundModel
 * produce descriptions to feed into it. Nothing is validated on the way, so a faulty description
 * gives a faulty blob.
 */
#include "grip/testing/cascade_blob_builder.h"

#include <cstring>

#include "grip/model_blob.h"

namespace grip_testing {

namespace {

// The type of the argument decides how many bytes are written, hence the explicit int32_t casts at
// the calls. The offset may be unaligned but is not checked against the size of the buffer.
template <typename T>
void put(std::vector<uint8_t>& out, size_t offset, T value) {
  std::memcpy(out.data() + offset, &value, sizeof value);
}

void putFeature(std::vector<uint8_t>& out, size_t offset, const FeatureDescription& f) {
  std::memcpy(out.data() + offset + grip::blob::kFeatureCells, f.cell, sizeof f.cell);
  put(out, offset + grip::blob::kFeatureWeight, f.weight);
  put(out, offset + grip::blob::kFeatureThreshold, f.threshold);
  put(out, offset + grip::blob::kFeatureVote, f.vote);
  put(out, offset + grip::blob::kFeatureRejectThreshold, f.rejectThreshold);
}

}  // namespace

// node may equal the node count, which gives the end of the last feature. A larger value would
// read past the vector.
uint32_t featureOffsetOf(const CascadeDescription& cascade, int32_t node) {
  uint32_t offset = grip::blob::kNodes + grip::blob::kNodeSize * static_cast<uint32_t>(cascade.nodes.size());
  for (int32_t i = 0; i < node; ++i) {
    offset += grip::blob::kFeatureSize *
              static_cast<uint32_t>(cascade.nodes[i].features.size() + cascade.nodes[i].splitFeatures.size());
  }
  return offset;
}

std::vector<uint8_t> buildCascadeBlob(const CascadeDescription& cascade) {
  using namespace grip::blob;
  const int32_t nodeCount = static_cast<int32_t>(cascade.nodes.size());
  const uint32_t total = featureOffsetOf(cascade, nodeCount) + kTrailerSize;
  // Fields not written below, such as the fix-up state and the stored addresses, stay zero.
  std::vector<uint8_t> out(total, 0);
  std::memcpy(out.data() + kMagic, "HAND", 4);
  put(out, kTotalSize, static_cast<int32_t>(total));
  std::memcpy(out.data() + kTag, "ACT4", 4);
  put(out, kWindowWidth, cascade.windowWidth);
  put(out, kWindowHeight, cascade.windowHeight);
  put(out, kNodeCount, nodeCount);
  for (int32_t i = 0; i < nodeCount; ++i) {
    const NodeDescription& n = cascade.nodes[i];
    const size_t at = kNodes + static_cast<size_t>(kNodeSize) * i;
    put(out, at + kNodeLabel, n.label);
    put(out, at + kNodeValue, n.value);
    put(out, at + kNodeChildCount, n.childCount);
    put(out, at + kNodeChild0, n.child[0]);
    put(out, at + kNodeChild1, n.child[1]);
    // Feature and split counts come from the vectors, whereas the child and calibration counts are
    // copied as described and may contradict the rest.
    put(out, at + kNodeFeatureCount, static_cast<int32_t>(n.features.size()));
    put(out, at + kNodeBias, n.bias);
    put(out, at + kNodeSplitCount, static_cast<int32_t>(n.splitFeatures.size()));
    put(out, at + kNodeSplitBias, n.splitBias);
    put(out, at + kNodeCalibrationCount, n.calibrationCount);
    std::memcpy(out.data() + at + kNodeCalibrationX, n.calibrationX, sizeof n.calibrationX);
    std::memcpy(out.data() + at + kNodeCalibrationY, n.calibrationY, sizeof n.calibrationY);
    put(out, at + kNodeRestart, n.restart);
    size_t f = featureOffsetOf(cascade, i);
    for (const FeatureDescription& feature : n.features) {
      putFeature(out, f, feature);
      f += kFeatureSize;
    }
    for (const FeatureDescription& feature : n.splitFeatures) {
      putFeature(out, f, feature);
      f += kFeatureSize;
    }
  }
  put(out, total - kTrailerSize, static_cast<int32_t>(total));
  return out;
}

// With W = 64 a row is 130 cells, so (1, 3) becomes 133. The result must fit 16 bits: a square
// window of 181 still does, with 179 * 364 + 361 = 65517 as its last cell, but at 182 row 180
// starts at 65880 and wraps.
uint16_t plainCell(int32_t windowWidth, int32_t row, int32_t col) {
  return static_cast<uint16_t>(row * (2 * windowWidth + 2) + col);
}

// The tilted half of each row begins at column W + 1, which is 65 for W = 64.
uint16_t tiltedCell(int32_t windowWidth, int32_t row, int32_t col) {
  return static_cast<uint16_t>(row * (2 * windowWidth + 2) + windowWidth + 1 + col);
}

void setRectangle(FeatureDescription& f, int32_t windowWidth, bool first, int32_t x0, int32_t y0, int32_t x1,
                  int32_t y1) {
  uint16_t* c = f.cell + (first ? 0 : 4);
  // The order carries the signs of a summed-area lookup: the first two corners are added, the last
  // two subtracted. A 4 x 4 square at the origin of a 24-pixel window gives 204, 0, 4, 200.
  c[0] = plainCell(windowWidth, y1, x1);
  c[1] = plainCell(windowWidth, y0, x0);
  c[2] = plainCell(windowWidth, y0, x1);
  c[3] = plainCell(windowWidth, y1, x0);
}

CascadeDescription centreSurroundModel(int32_t windowWidth, float baseThreshold) {
  const int32_t w = windowWidth;
  const int32_t inner = 3 * w / 4;
  const int32_t outer = w - 2;
  // Lanes read the rectangle shifted by 0 or 2 pixels, so a rectangle
  // [a, b) is centred in the window when a + b = W - 2.
  const int32_t i0 = (w - 2 - inner) / 2;
  // For W = 64, inner is 48 and outer 62, so i0 is 7 and o0 is 0.
  const int32_t o0 = (w - 2 - outer) / 2;
  CascadeDescription cascade;
  cascade.windowWidth = w;
  cascade.windowHeight = w;
  NodeDescription root;
  root.childCount = 1;
  root.child[0] = 1;
  for (int i = 0; i < 8; ++i) {
    FeatureDescription f;
    setRectangle(f, w, true, i0, i0, i0 + inner, i0 + inner);
    setRectangle(f, w, false, o0, o0, o0 + outer, o0 + outer);
    // The weight scales the surround's sum down to the area of the centre, for W = 64 by 2304 /
    // 3844, about 0.6.
    f.weight = -static_cast<float>(inner * inner) / static_cast<float>(outer * outer);
    f.threshold = baseThreshold * (1.0f + 0.25f * static_cast<float>(i));
    f.vote = 0.125f;
    // Checked after the fourth vote: 0.1 lies between no votes (0) and a single one (0.125).
    f.rejectThreshold = i == 3 ? 0.1f : -1e30f;
    root.features.push_back(f);
  }
  NodeDescription leaf;
  leaf.label = 1;
  leaf.value = 0.5f;
  leaf.calibrationCount = 2;
  leaf.calibrationX[0] = 0.0f;
  leaf.calibrationX[1] = 1.0f;
  leaf.calibrationY[0] = 0.0f;
  leaf.calibrationY[1] = 1.0f;
  cascade.nodes = {root, leaf};
  return cascade;
}

void patchI32(std::vector<uint8_t>& blob, uint32_t offset, int32_t value) { put(blob, offset, value); }
void patchF32(std::vector<uint8_t>& blob, uint32_t offset, float value) { put(blob, offset, value); }

std::vector<std::vector<uint8_t>> fuzzSeedBlobs() {
  std::vector<std::vector<uint8_t>> out;
  out.push_back(buildCascadeBlob(centreSurroundModel(32, 1000.0f)));
  CascadeDescription cascade = centreSurroundModel(32, 10.0f);
  cascade.nodes[0].childCount = 2;
  cascade.nodes[0].child[1] = 2;
  // A split is needed to choose between two children, and the root's first feature already has
  // valid cells.
  cascade.nodes[0].splitFeatures = {cascade.nodes[0].features[0]};
  cascade.nodes.push_back(cascade.nodes[1]);
  // A different label makes it visible which leaf a window reached.
  cascade.nodes[2].label = 3;
  out.push_back(buildCascadeBlob(cascade));
  return out;
}

}  // namespace grip_testing
