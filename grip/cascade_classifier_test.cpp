/*
 * Checks the window classifier in two ways. Random models and images are run through the SSE and
 * the scalar path, which must agree bit for bit; small hand-built trees then pin down rejection,
 * child choice, restart, splits and calibration with scores that can be worked out by hand.
 * Descriptions are turned into blob bytes and validated before use, and StripFixture supplies the
 * anchor cells. The strip moves only forward, so tests must visit columns in ascending order.
 */
#include "grip/cascade_classifier.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "grip/level_strip.h"
#include "grip/testing/cascade_blob_builder.h"
#include "platform/crt_random.h"

namespace {

using grip::CascadeModelView;
using grip::FeatureCell;
using grip::WindowClass;
using grip_testing::CascadeDescription;
using grip_testing::FeatureDescription;
using grip_testing::NodeDescription;

float uniform(float lo, float hi) {
  return lo + (hi - lo) * static_cast<float>(platform::crtRand()) / static_cast<float>(platform::kCrtRandMax);
}

// n must be positive, since it is the divisor; results lie in 0 to n - 1.
int32_t randomInt(int32_t n) { return static_cast<int32_t>(platform::crtRand() % static_cast<uint32_t>(n)); }

uint16_t randomCell(int32_t w, int32_t h) {
  const int32_t dr = randomInt(h - 1);
  const bool tilted = randomInt(2) == 1;
  const int32_t dc = tilted ? w + 1 + randomInt(w - 1) : randomInt(w - 1);
  // A strip row takes 2w + 2 cells, with the tilted ones starting at w + 1. For w = h = 8 the
  // largest index is 6 * 18 + 15 = 123; at the largest size the random test draws, 27 by 27, it is
  // 25 * 56 + 53 = 1453, well within uint16_t.
  return static_cast<uint16_t>(dr * (2 * w + 2) + dc);
}

FeatureDescription randomFeature(int32_t w, int32_t h) {
  FeatureDescription f;
  for (auto& c : f.cell) c = randomCell(w, h);
  f.weight = uniform(-2.0f, 2.0f);
  f.threshold = uniform(0.0f, 20000.0f);
  f.vote = uniform(-1.0f, 1.0f);
  f.rejectThreshold = uniform(-3.0f, 0.5f);
  return f;
}

// A random tree: node i's children lie after it; the last nodes are leaves.
CascadeDescription randomModel(int32_t w, int32_t h, int32_t nodes) {
  CascadeDescription cascade;
  cascade.windowWidth = w;
  cascade.windowHeight = h;
  for (int32_t i = 0; i < nodes; ++i) {
    NodeDescription n;
    // Zero to ten features per node, so both the grouped loop and the one-by-one loop of evaluate
    // get exercised, as does a node without features.
    const int32_t features = randomInt(11);
    for (int32_t k = 0; k < features; ++k) n.features.push_back(randomFeature(w, h));
    n.bias = uniform(-0.5f, 0.5f);
    n.restart = randomInt(4) == 0 ? 1 : 0;
    n.label = randomInt(3) - 1;
    n.value = uniform(0.0f, 1.0f);
    n.calibrationCount = randomInt(6);
    for (int32_t k = 0; k < n.calibrationCount; ++k) {
      // The x values ascend from -1 in steps of 1, the order calibrateScore needs for its search.
      n.calibrationX[k] = static_cast<float>(k) - 1.0f;
      n.calibrationY[k] = uniform(0.0f, 1.0f);
    }
    // The last two nodes stay leaves. For the others the draw gives i + 1 to nodes - 1, so
    // children come later in the list, though two parents may share one.
    if (i + 2 < nodes) {
      n.childCount = 1 + randomInt(2);
      n.child[0] = i + 1 + randomInt(nodes - i - 1);
      // Set even when childCount is 1, because a split picks child 0 or child 1 without looking at
      // childCount.
      n.child[1] = i + 1 + randomInt(nodes - i - 1);
      if (randomInt(2) == 0) {
        // The bound is drawn again before each pass. It is at least 1 and at most 3, so the loop
        // adds one to three features. Hoisting it out would change the random sequence that
        // follows.
        for (int32_t k = 0; k < 1 + randomInt(3); ++k) n.splitFeatures.push_back(randomFeature(w, h));
        n.splitBias = uniform(-1.0f, 1.0f);
      }
    }
    cascade.nodes.push_back(n);
  }
  return cascade;
}

// Owns the image and the strip buffers for one window width. Members are initialised in
// declaration order, so entries must stay declared before cells, whose size is taken from it.
struct StripFixture {
  StripFixture(int32_t width, int32_t height, int32_t window, uint8_t fill = 0, bool random = true)
      : levelW(width), levelH(height), w(window), image(static_cast<size_t>(width) * height, fill),
        entries(static_cast<size_t>(grip::stripSpan(width, height, window))), cells(entries.size()) {
    if (random) {
      for (auto& p : image) p = static_cast<uint8_t>(platform::crtRand() & 255);
    }
    grip::initLevelStrip(levelH, w, image.data(), levelW, entries.data(), cells.data());
  }
  // The anchor cell of window (x, y) after moving the strip to column x.
  const FeatureCell* anchor(int32_t x, int32_t y) {
    // Columns are advanced one by one and never back: asking for an x below the current column
    // would return a cell of the current column instead.
    while (column < x) {
      ++column;
      grip::advanceLevelStrip(levelH, column, 1, w, image.data(), levelW, entries.data() + column,
                              cells.data() + column);
    }
    // Moving one column shifts the strip's start by one cell. The added row and cell lead to the
    // anchor at top-left + (1, 1): for w = 8, window (2, 1) gives 2 + 2 * 18 + 1 = 39.
    return cells.data() + column + static_cast<int64_t>(y + 1) * (2 * w + 2) + 1;
  }
  int32_t levelW, levelH, w;
  int32_t column = 0;
  std::vector<uint8_t> image;
  std::vector<int32_t> entries;
  std::vector<FeatureCell> cells;
};

TEST(CascadeClassifier, FastPathEqualsReferenceBitForBit) {
  platform::crtSrand(21);
  int32_t hits = 0;
  for (int32_t trial = 0; trial < 12; ++trial) {
    const int32_t w = 8 + randomInt(20), h = 8 + randomInt(20);
    const std::vector<uint8_t> bytes = grip_testing::buildCascadeBlob(randomModel(w, h, 2 + randomInt(9)));
    CascadeModelView model;
    ASSERT_EQ(grip::validateModel(bytes.data(), &model), 0);
    // The level exceeds the window by 12 and 7, which leaves 13 by 8 window positions. x has to be
    // the outer loop, as the strip cannot go back.
    StripFixture strip(w + 12, h + 7, w);
    for (int32_t x = 0; x <= 12; ++x) {
      for (int32_t y = 0; y <= 7; ++y) {
        const FeatureCell* a = strip.anchor(x, y);
        const WindowClass fast = grip::classifyWindow(a, model);
        const WindowClass ref = grip::classifyWindowReference(a, model);
        ASSERT_EQ(fast.label, ref.label) << trial << " " << x << "," << y;
        ASSERT_EQ(fast.leaf, ref.leaf);
        // Comparing bytes also catches a differing zero sign and lets identical NaNs pass, which a
        // float comparison would not do.
        ASSERT_EQ(std::memcmp(&fast.score, &ref.score, 4), 0);
        hits += fast.label != -1;
      }
    }
    // Calls every node directly, including those no window reached. The strip now stands at column
    // 12, so the anchor must use x = 12.
    for (int32_t n = 0; n < model.nodeCount(); ++n) {
      const uint8_t* node = model.node(n);
      const int32_t count = grip::loadI32(node + grip::blob::kNodeFeatureCount);
      const grip::NodeValue a = grip::evaluateNode(strip.anchor(12, 3), model.base() + model.featureOffset(n),
                                                   count, 0.25f, 0.5f);
      const grip::NodeValue b = grip::evaluateNodeReference(strip.anchor(12, 3),
                                                            model.base() + model.featureOffset(n), count, 0.25f, 0.5f);
      ASSERT_EQ(std::memcmp(&a.value, &b.value, 4), 0);
      ASSERT_EQ(a.rejected, b.rejected);
    }
  }
  // Without a single hit the comparisons above would have covered only the no-hit result.
  EXPECT_GT(hits, 0);
}

// Features whose rectangles cancel respond 0: threshold -1 always votes,
// threshold 1 never does.
FeatureDescription fixedVote(bool votes, float vote, float rejectThreshold = -1e30f) {
  FeatureDescription f;
  f.threshold = votes ? -1.0f : 1.0f;
  f.vote = vote;
  f.rejectThreshold = rejectThreshold;
  return f;
}

struct ModelFixture {
  explicit ModelFixture(const CascadeDescription& cascade) : bytes(grip_testing::buildCascadeBlob(cascade)) {
    // An EXPECT, because the ASSERT macros return from the function and cannot be used in a
    // constructor.
    EXPECT_EQ(grip::validateModel(bytes.data(), &model), 0);
  }
  WindowClass classify() {
    // Level and window are both 8 by 8, so (0, 0) is the only window. The uniform image makes
    // rectangles of equal size cancel.
    StripFixture strip(8, 8, 8, 50, false);
    return grip::classifyWindow(strip.anchor(0, 0), model);
  }
  std::vector<uint8_t> bytes;
  CascadeModelView model;
};

NodeDescription leaf(int32_t label, float value = 0.0f) {
  NodeDescription n;
  n.label = label;
  n.value = value;
  return n;
}

CascadeDescription rootWith(std::vector<FeatureDescription> features, std::vector<NodeDescription> leaves) {
  CascadeDescription cascade;
  cascade.windowWidth = cascade.windowHeight = 8;
  NodeDescription root;
  root.features = std::move(features);
  root.childCount = static_cast<int32_t>(leaves.size());
  // Leaves follow the root in the given order, so the leaf at position i of the argument is node i
  // + 1, the index reported in WindowClass::leaf.
  for (int32_t i = 0; i < root.childCount; ++i) root.child[i] = i + 1;
  cascade.nodes.push_back(root);
  for (auto& l : leaves) cascade.nodes.push_back(l);
  return cascade;
}

TEST(CascadeClassifier, RejectionIsTestedOnTheFourthOfEachGroupAndOnTheRest) {
  std::vector<FeatureDescription> five(5, fixedVote(true, 1.0f));
  five[2].rejectThreshold = 1e30f;  // not consulted: third of a group
  ModelFixture ok(rootWith(five, {leaf(1)}));
  const WindowClass hit = ok.classify();
  EXPECT_EQ(hit.label, 1);
  EXPECT_EQ(hit.score, 5.0f);

  five[3].rejectThreshold = 3.99f;  // rejects only above the group's sum, 4
  EXPECT_EQ(ModelFixture(rootWith(five, {leaf(1)})).classify().label, 1);
  five[3].rejectThreshold = 4.01f;
  EXPECT_EQ(ModelFixture(rootWith(five, {leaf(1)})).classify().label, -1);
  five[3].rejectThreshold = -1e30f;
  // The fifth feature falls outside the group and is tested alone: the sum is 5 by then, and 5.5 >
  // 5 rejects.
  five[4].rejectThreshold = 5.5f;
  EXPECT_EQ(ModelFixture(rootWith(five, {leaf(1)})).classify().label, -1);
}

TEST(CascadeClassifier, NoHitWithoutAWayToALabelledLeaf) {
  // Root rejected.
  EXPECT_EQ(ModelFixture(rootWith({fixedVote(false, 1.0f, 0.5f)}, {leaf(1)})).classify().label, -1);
  // Root without split features and without children.
  EXPECT_EQ(ModelFixture(rootWith({fixedVote(true, 1.0f)}, {})).classify().label, -1);
  // A leaf of label -1.
  EXPECT_EQ(ModelFixture(rootWith({fixedVote(true, 1.0f)}, {leaf(-1)})).classify().label, -1);
}

TEST(CascadeClassifier, BestChildWinsAndLaterChildrenMustBeStrictlyHigher) {
  NodeDescription a = leaf(1), b = leaf(2);
  a.bias = 0.5f;
  b.bias = 0.5f;
  WindowClass c = ModelFixture(rootWith({fixedVote(true, 1.0f)}, {a, b})).classify();
  EXPECT_EQ(c.label, 1);
  EXPECT_EQ(c.leaf, 1);
  // Root vote 1 plus the leaf's bias 0.5. Both leaves score the same here, so the first one is
  // kept.
  EXPECT_EQ(c.score, 1.5f);
  b.bias = 0.75f;
  c = ModelFixture(rootWith({fixedVote(true, 1.0f)}, {a, b})).classify();
  EXPECT_EQ(c.label, 2);
  EXPECT_EQ(c.score, 1.75f);
  // Restart drops the running score on entry.
  b.restart = 1;
  EXPECT_EQ(ModelFixture(rootWith({fixedVote(true, 1.0f)}, {a, b})).classify().score, 0.0f);
}

TEST(CascadeClassifier, SplitFeaturesChooseTheChild) {
  for (bool positive : {true, false}) {
    CascadeDescription cascade = rootWith({fixedVote(true, 1.0f)}, {leaf(1), leaf(2)});
    cascade.nodes[0].splitFeatures = {fixedVote(true, 1.0f)};
    // The split sum is 1 - 0.5 = 0.5 or 1 - 1 = 0. The second case checks that exactly zero
    // selects child 1.
    cascade.nodes[0].splitBias = positive ? -0.5f : -1.0f;
    EXPECT_EQ(ModelFixture(cascade).classify().label, positive ? 1 : 2);
  }
}

TEST(CascadeClassifier, CalibrationTable) {
  const float x[] = {0.0f, 1.0f, 3.0f};
  const float y[] = {0.1f, 0.5f, 0.9f};
  struct Row {
    float r;
    int32_t n;
    float expected;
  };
  // Covers an empty table, r below, on and beyond the end points, both segments, and tables of one
  // and two points cut from the same arrays.
  const Row rows[] = {{2.5f, 0, 2.5f}, {-1.0f, 3, 0.1f}, {0.0f, 3, 0.1f}, {0.5f, 3, 0.3f},
                      {2.0f, 3, 0.7f},  {5.0f, 3, 0.9f},  {5.0f, 1, 0.1f}, {0.5f, 2, 0.3f}};
  for (const Row& row : rows) {
    EXPECT_FLOAT_EQ(grip::calibrateScore(row.r, row.n, x, y), row.expected) << row.r << " " << row.n;
  }
}

}  // namespace
