// The exported interface, called through libgrip.so.
#include "grip/grip.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "grip/testing/cascade_blob_builder.h"
#include "grip/testing/hand_scene.h"
#include "testing/guard_buffer.h"

// Runs the C functions on synthetic scenes of bright squares with a generated model blob, and
// checks status codes, box positions and exact repeatability. Call owns the model, image, work
// memory and output of one detection setup; tests alter its fields and detect again, so a change
// carries over to later calls on the same object. Results that must be identical are compared byte
// by byte, others by box centres against the known squares. Refused calls are also used to pin
// down the order of the argument, model and work memory checks.
extern "C" int gripHeaderCheckFromC(void);

namespace {

using grip_testing::Square;

// The image size shared by the tests built on Call; kW doubles as the pitch where rows have no
// padding.
constexpr int32_t kW = 320, kH = 240;

std::vector<uint8_t> handModel() {
  return grip_testing::buildCascadeBlob(grip_testing::centreSurroundModel(64, 200000.0f));
}

// A ready-to-run detection with default parameters. The work block has 64 bytes more than workSize
// states, so a test can pass a shifted start address and still stay inside it.
struct Call {
  Call() : model(handModel()), image(grip_testing::squaresImage(kW, kH, kW, grip_testing::threeSquares())) {
    workSize = gripGetWorkMemorySize(kW, kH, kW, model.data());
    work.resize(static_cast<size_t>(workSize) + 64);
    // EXPECT is used because gtest's ASSERT macros return from the function and cannot be used in
    // a constructor.
    EXPECT_EQ(gripGetDefaultParams(&params, model.data()), 0);
    EXPECT_EQ(gripGetDefaultRegionParams(&regionParams), 0);
  }
  // Resets count to -1 so that a refused call, which leaves it untouched, can be told from one
  // that found nothing. maxOut must not exceed the 16 entries of boxes.
  int32_t detect(int32_t maxOut = 16) {
    count = -1;
    return gripDetect(image.data(), kW, kH, kW, model.data(), &params, boxes, maxOut, &count, work.data(),
                      workSize);
  }
  // Valid only after a call that returned 0: a count still at -1 would make the end of the range
  // lie before its start.
  std::vector<DetectedBox> result() const { return std::vector<DetectedBox>(boxes, boxes + count); }
  std::vector<uint8_t> model;
  std::vector<uint8_t> image;
  std::vector<uint8_t> work;
  int32_t workSize = 0;
  DetectorParams params{};
  RegionSearchParams regionParams{};
  DetectedBox boxes[16]{};
  int32_t count = -1;
};

// The nine 4-byte fields fill the 36 bytes of a DetectedBox without padding, so comparing bytes
// compares field values only. It is stricter than comparing floats: 0.0 and -0.0 differ. The empty
// case is settled first because data() may then be null.
bool sameBoxes(const std::vector<DetectedBox>& a, const std::vector<DetectedBox>& b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(DetectedBox)) == 0);
}

// Every square has exactly one box whose centre lies within 4 pixels of its own.
void expectOneBoxPerSquare(const std::vector<DetectedBox>& boxes) {
  const std::vector<Square> squares = grip_testing::threeSquares();
  // The loops below rely on this count: with as many boxes as squares and one match per square, no
  // stray box is left over. A failed ASSERT leaves only this helper, and the calling test goes on.
  ASSERT_EQ(boxes.size(), squares.size());
  for (const Square& s : squares) {
    int32_t near = 0;
    for (const DetectedBox& b : boxes) {
      const float cx = (b.x + b.width / 2) * kW, cy = (b.y + b.height / 2) * kH;
      // Dividing by 2.0f keeps the half pixel of an odd size; a square at 10 of size 65 has its
      // centre at 42.5.
      if (std::fabs(cx - (s.x + s.size / 2.0f)) <= 4.0f && std::fabs(cy - (s.y + s.size / 2.0f)) <= 4.0f) ++near;
    }
    EXPECT_EQ(near, 1) << "square at " << s.x << "," << s.y;
  }
  // Equal neighbouring scores are allowed; only a rising score breaks the order.
  for (size_t i = 1; i < boxes.size(); ++i) EXPECT_GE(boxes[i - 1].score, boxes[i].score);
  for (const DetectedBox& b : boxes) {
    EXPECT_EQ(b.reserved0, 0.0f);
    EXPECT_EQ(b.reserved1, 0.0f);
    EXPECT_EQ(b.label, 1);
  }
}

// The hand model with `padding` unreachable one-feature nodes between the
// root and its leaf, so that the leaf is the last of many nodes.
std::vector<uint8_t> paddedHandModel(int32_t padding) {
  grip_testing::CascadeDescription cascade = grip_testing::centreSurroundModel(64, 200000.0f);
  grip_testing::NodeDescription filler;
  filler.features = {cascade.nodes[0].features[0]};
  // The fillers go in at index 1 and push the leaf from there to padding + 1, so the root's child
  // link has to follow. With padding 1022 the leaf becomes node 1023 of 1024 nodes.
  cascade.nodes.insert(cascade.nodes.begin() + 1, static_cast<size_t>(padding), filler);
  cascade.nodes[0].child[0] = padding + 1;
  return grip_testing::buildCascadeBlob(cascade);
}

TEST(GripApi, ModelsOfManyNodesFindWhatTheirSmallFormFinds) {
  // The minimum work memory (offsets summed from checkpoints), and enough for
  // a full offset table behind every pool node a call can use; the extra
  // pool nodes keep more raw hits, so each size has its own expectation.
  Call small;
  // 3 x 4096 nodes of 64 bytes, then 4 bytes for each of the 6002 nodes of the largest padded
  // model, then some slack. That is 810504 bytes, and together with the minimum pool of 32768 it
  // passes the room check for the offset table.
  const int32_t extra = 3 * 4096 * 64 + 4 * 6002 + 64;
  ASSERT_EQ(small.detect(), 0);
  const std::vector<DetectedBox> expectedMinimum = small.result();
  expectOneBoxPerSquare(expectedMinimum);
  small.workSize += extra;
  small.work.resize(static_cast<size_t>(small.workSize));
  ASSERT_EQ(small.detect(), 0);
  const std::vector<DetectedBox> expectedLarge = small.result();
  // The root and the leaf add two, so the models have 1024, 1025 and 6002 nodes.
  for (int32_t padding : {1022, 1023, 6000}) {
    SCOPED_TRACE(padding);
    Call big;
    big.model = paddedHandModel(padding);
    // The size formula takes the window width from the model but not its node count, so padding
    // must not change the result.
    ASSERT_EQ(gripGetWorkMemorySize(kW, kH, kW, big.model.data()), big.workSize);
    ASSERT_EQ(big.detect(), 0);
    EXPECT_TRUE(sameBoxes(big.result(), expectedMinimum));
    big.workSize += extra;
    big.work.resize(static_cast<size_t>(big.workSize));
    ASSERT_EQ(big.detect(), 0);
    EXPECT_TRUE(sameBoxes(big.result(), expectedLarge));
  }
}

TEST(GripApi, WorkMemorySizeFollowsTheFormulaAndIsEnforced) {
  const std::vector<uint8_t> model = handModel();
  const int32_t size = gripGetWorkMemorySize(640, 480, 640, model.data());
  // 481 is height + 1 and 130 is 2 x 64 + 2 for the 64-pixel window; the sum is 1603404 bytes.
  EXPECT_EQ(size, 640 * 480 + 20 * (481 * 130 + 640) + 36 + 32768);
  EXPECT_EQ(gripGetWorkMemorySize(641, 480, 640, model.data()), 0);
  EXPECT_EQ(gripGetWorkMemorySize(640, 0, 640, model.data()), 0);
  EXPECT_EQ(gripGetWorkMemorySize(640, 480, 640, nullptr), 0);
  // Width equals pitch here, so the geometry is accepted and the zero comes from the size itself,
  // which is far above INT32_MAX and has to be computed in 64 bits.
  EXPECT_EQ(gripGetWorkMemorySize(0x7FFF0000, 0x7FFF, 0x7FFF0000, model.data()), 0);

  std::vector<uint8_t> image(640 * 480, 20);
  DetectorParams p;
  ASSERT_EQ(gripGetDefaultParams(&p, model.data()), 0);
  DetectedBox out[4];
  int32_t count = -1;
  // Exact-size blocks at both alignments, ending at a guard page.
  for (size_t offset : {0, 1, 3}) {
    // The buffer grows by the offset and the call starts at the offset, so the block passed is
    // still exactly size bytes and ends where the buffer ends.
    testing_support::GuardBuffer work(static_cast<size_t>(size) + offset);
    EXPECT_EQ(gripDetect(image.data(), 640, 480, 640, model.data(), &p, out, 4, &count, work.data() + offset, size),
              0);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(gripDetect(image.data(), 640, 480, 640, model.data(), &p, out, 4, &count, work.data() + offset,
                         size - 1),
              GRIP_ERROR_WORK_MEMORY);
  }
  std::vector<uint8_t> work(static_cast<size_t>(size));
  // A size of 0 is refused before the pointer is looked at, so it counts as an invalid argument
  // and not as too little work memory.
  EXPECT_EQ(gripDetect(image.data(), 640, 480, 640, model.data(), &p, out, 4, &count, work.data(), 0),
            GRIP_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(gripDetect(image.data(), 640, 480, 640, model.data(), &p, out, 4, &count, nullptr, size),
            GRIP_ERROR_WORK_MEMORY);
  std::vector<uint8_t> bad = model;
  bad[0] = 'X';
  // The work memory is null and far too small as well, yet the model error is reported: the model
  // is checked first, because its window width is needed to compute the required size.
  EXPECT_EQ(gripDetect(image.data(), 640, 480, 640, bad.data(), &p, out, 4, &count, nullptr, 10),
            GRIP_ERROR_INVALID_MODEL);
  EXPECT_EQ(gripGetDefaultParams(&p, bad.data()), GRIP_ERROR_INVALID_MODEL);
  EXPECT_EQ(gripGetDefaultParams(nullptr, model.data()), GRIP_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(gripGetDefaultRegionParams(nullptr), GRIP_ERROR_INVALID_ARGUMENT);
}

TEST(GripApi, DefaultsAreAcceptedForNarrowWindowsToo) {
  // The window of 32 pixels is below the smallest accepted minSize, so the default has to be
  // raised to 64.
  const std::vector<uint8_t> model = grip_testing::buildCascadeBlob(grip_testing::centreSurroundModel(32, 1e9f));
  DetectorParams p;
  ASSERT_EQ(gripGetDefaultParams(&p, model.data()), 0);
  EXPECT_EQ(p.minSize, 64);
  EXPECT_EQ(p.maxSize, 0x7FFFFFFF);
  uint32_t bits;
  std::memcpy(&bits, &p.scaleStep, 4);
  // The exact bit pattern of 0.841f; a decimal comparison could hide a change in the last bit,
  // which would shift the pyramid's level sizes.
  EXPECT_EQ(bits, 0x3F574BC7u);
  std::vector<uint8_t> image(100 * 80, 0);
  std::vector<uint8_t> work(static_cast<size_t>(gripGetWorkMemorySize(100, 80, 100, model.data())));
  DetectedBox out[1];
  int32_t count;
  EXPECT_EQ(gripDetect(image.data(), 100, 80, 100, model.data(), &p, out, 1, &count, work.data(),
                       static_cast<int32_t>(work.size())),
            0);
  RegionSearchParams r;
  ASSERT_EQ(gripGetDefaultRegionParams(&r), 0);
  EXPECT_EQ(r.expandX, 2.0f);
  EXPECT_EQ(r.stepX, 2);
  EXPECT_EQ(r.threshold, 0.25f);
}

TEST(GripApi, ParameterBoundaries) {
  struct Row {
    std::string name;
    // A plain function pointer is enough because the lambdas capture nothing. The two integers are
    // the width and the pitch, in that order.
    void (*set)(DetectorParams&, int32_t&, int32_t&);
    bool accepted;
  };
  // A row sets at most one value away from an accepted call, so the verdict rests on that value
  // alone. The NaN rows are refused because the range checks are written as conditions that must
  // hold, and comparisons with NaN are false.
  const Row rows[] = {
      {"scaleStep 0.5", [](DetectorParams& p, int32_t&, int32_t&) { p.scaleStep = 0.5f; }, true},
      {"scaleStep below 0.5", [](DetectorParams& p, int32_t&, int32_t&) { p.scaleStep = 0.4999f; }, false},
      {"scaleStep 1", [](DetectorParams& p, int32_t&, int32_t&) { p.scaleStep = 1.0f; }, false},
      {"scaleStep NaN", [](DetectorParams& p, int32_t&, int32_t&) { p.scaleStep = NAN; }, false},
      {"threshold 0", [](DetectorParams& p, int32_t&, int32_t&) { p.threshold = 0.0f; }, true},
      {"threshold 1", [](DetectorParams& p, int32_t&, int32_t&) { p.threshold = 1.0f; }, true},
      {"threshold above 1", [](DetectorParams& p, int32_t&, int32_t&) { p.threshold = 1.0001f; }, false},
      {"threshold NaN", [](DetectorParams& p, int32_t&, int32_t&) { p.threshold = NAN; }, false},
      {"minSize 63", [](DetectorParams& p, int32_t&, int32_t&) { p.minSize = 63; }, false},
      {"maxSize below minSize", [](DetectorParams& p, int32_t&, int32_t&) { p.maxSize = 63 + p.minSize - 64; }, false},
      {"maxSize = minSize", [](DetectorParams& p, int32_t&, int32_t&) { p.maxSize = p.minSize; }, true},
      {"mergeMode 2", [](DetectorParams& p, int32_t&, int32_t&) { p.mergeMode = 2; }, true},
      {"mergeMode 3", [](DetectorParams& p, int32_t&, int32_t&) { p.mergeMode = 3; }, false},
      {"stepX 0", [](DetectorParams& p, int32_t&, int32_t&) { p.stepX = 0; }, false},
      {"stepX = width", [](DetectorParams& p, int32_t&, int32_t&) { p.stepX = kW; }, true},
      {"stepX = width + 1", [](DetectorParams& p, int32_t&, int32_t&) { p.stepX = kW + 1; }, false},
      {"stepY = height + 1", [](DetectorParams& p, int32_t&, int32_t&) { p.stepY = kH + 1; }, false},
      {"width = pitch", [](DetectorParams&, int32_t& w, int32_t& pitch) { w = pitch; }, true},
      {"width = pitch + 1", [](DetectorParams&, int32_t& w, int32_t& pitch) { w = pitch + 1; }, false},
      {"pitch 0", [](DetectorParams&, int32_t&, int32_t& pitch) { pitch = 0; }, false},
  };
  for (const Row& row : rows) {
    // A fresh Call for each row keeps one row's setting from reaching the next.
    Call c;
    int32_t width = kW, pitch = kW;
    row.set(c.params, width, pitch);
    const int32_t status = gripDetect(c.image.data(), width, kH, pitch, c.model.data(), &c.params, c.boxes, 16,
                                      &c.count, c.work.data(), c.workSize);
    EXPECT_EQ(status, row.accepted ? 0 : GRIP_ERROR_INVALID_ARGUMENT) << row.name;
    if (!row.accepted) {
      // The -1 comes from Call's initial value, as gripDetect is called directly here; it shows
      // that refusal happens before the count is written.
      EXPECT_EQ(c.count, -1) << row.name;
    }
  }
  Call c;
  EXPECT_EQ(gripDetect(c.image.data(), kW, kH, kW, c.model.data(), &c.params, c.boxes, 0, &c.count, c.work.data(),
                       c.workSize),
            GRIP_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(gripDetect(c.image.data(), kW, kH, kW, c.model.data(), &c.params, nullptr, 4, &c.count, c.work.data(),
                       c.workSize),
            GRIP_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(gripDetect(nullptr, kW, kH, kW, c.model.data(), &c.params, c.boxes, 4, &c.count, c.work.data(),
                       c.workSize),
            GRIP_ERROR_INVALID_ARGUMENT);
}

TEST(GripApi, FindsEachSquareOnceBestFirst) {
  Call c;
  ASSERT_EQ(c.detect(), 0);
  expectOneBoxPerSquare(c.result());
  const std::vector<DetectedBox> all = c.result();
  // The hits are ordered best first and copying stops at maxOut, so a limit of 1 must yield the
  // first box of the full result.
  ASSERT_EQ(c.detect(1), 0);
  ASSERT_EQ(c.count, 1);
  EXPECT_TRUE(sameBoxes(c.result(), {all[0]}));
  // Merge modes 0 and 1 are the same grouping; 2 only suppresses.
  c.params.mergeMode = 1;
  ASSERT_EQ(c.detect(), 0);
  EXPECT_TRUE(sameBoxes(c.result(), all));
  c.params.mergeMode = 2;
  ASSERT_EQ(c.detect(), 0);
  // Suppression keeps boxes without averaging clusters, so only the number is compared with the
  // grouped result and not the bytes.
  EXPECT_EQ(c.count, 3);
  // A scene without hands.
  c.image.assign(c.image.size(), 20);
  ASSERT_EQ(c.detect(), 0);
  EXPECT_EQ(c.count, 0);
}

TEST(GripApi, ResultsDependOnPixelsOnlyNotOnPitchAddressesOrAlignment) {
  Call c;
  const std::vector<uint8_t> modelBefore = c.model;
  ASSERT_EQ(c.detect(), 0);
  const std::vector<DetectedBox> reference = c.result();
  EXPECT_EQ(c.model, modelBefore);

  // Padded rows.
  const int32_t pitch = kW + 64;
  const std::vector<uint8_t> padded = grip_testing::squaresImage(kW, kH, pitch, grip_testing::threeSquares());
  // The larger pitch needs its own size: 64 more bytes per row add 64 x 240 + 20 x 64 = 16640
  // bytes over the unpadded image.
  std::vector<uint8_t> work(static_cast<size_t>(gripGetWorkMemorySize(kW, kH, pitch, c.model.data())));
  int32_t count = -1;
  DetectedBox boxes[16];
  ASSERT_EQ(gripDetect(padded.data(), kW, kH, pitch, c.model.data(), &c.params, boxes, 16, &count, work.data(),
                       static_cast<int32_t>(work.size())),
            0);
  EXPECT_TRUE(sameBoxes(std::vector<DetectedBox>(boxes, boxes + count), reference));

  // The model copied to an odd address, the work memory misaligned.
  std::vector<uint8_t> moved(c.model.size() + 3);
  std::memcpy(moved.data() + 3, c.model.data(), c.model.size());
  // Starting 5 bytes in uses up part of the 64 spare bytes in Call's work block, so workSize can
  // stay the same.
  ASSERT_EQ(gripDetect(c.image.data(), kW, kH, kW, moved.data() + 3, &c.params, boxes, 16, &count,
                       c.work.data() + 5, c.workSize),
            0);
  EXPECT_TRUE(sameBoxes(std::vector<DetectedBox>(boxes, boxes + count), reference));
  EXPECT_EQ(std::memcmp(moved.data() + 3, c.model.data(), c.model.size()), 0);
}

TEST(GripApi, RegionSearchFindsTheSameSquares) {
  Call c;
  ASSERT_EQ(c.detect(), 0);
  std::vector<DetectedBox> regions = c.result();
  // A region's label and score play no part.
  regions[0].label = 9;
  regions[0].score = 0.5f;
  // A duplicate region is searched once.
  regions.push_back(regions[1]);
  int32_t count = -1;
  DetectedBox boxes[16];
  // Four regions go in for three squares; the copy has to vanish in the suppression that runs
  // before the scan.
  ASSERT_EQ(gripDetectInRegions(c.image.data(), kW, kH, kW, c.model.data(), &c.regionParams, regions.data(),
                                static_cast<int32_t>(regions.size()), boxes, 16, &count, c.work.data(), c.workSize),
            0);
  // The region defaults step by 2 pixels and not 4, so the boxes need not equal the full search
  // bit for bit, and centres are compared instead.
  expectOneBoxPerSquare(std::vector<DetectedBox>(boxes, boxes + count));
}

TEST(GripApi, RegionArgumentsAreChecked) {
  Call c;
  DetectedBox region{0.1f, 0.1f, 0.3f, 0.3f, 0, 0, 0, 0, 0};
  int32_t count = -1;
  DetectedBox boxes[4];
  // Fixes everything but the parameters and the regions, so that each refusal below can be traced
  // to one of those.
  auto run = [&](const RegionSearchParams& p, const DetectedBox* regions, int32_t n) {
    return gripDetectInRegions(c.image.data(), kW, kH, kW, c.model.data(), &p, regions, n, boxes, 4, &count,
                               c.work.data(), c.workSize);
  };
  // Shows that the unmodified call is accepted, without which the refusals below would prove
  // little.
  EXPECT_EQ(run(c.regionParams, &region, 1), 0);
  RegionSearchParams p = c.regionParams;
  p.expandX = 0.99f;
  EXPECT_EQ(run(p, &region, 1), GRIP_ERROR_INVALID_ARGUMENT);
  p = c.regionParams;
  p.scaleStep = 1.0f;
  EXPECT_EQ(run(p, &region, 1), GRIP_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(run(c.regionParams, &region, 0), GRIP_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(run(c.regionParams, nullptr, 1), GRIP_ERROR_INVALID_ARGUMENT);
  for (float bad : {NAN, INFINITY, -0.1f}) {
    DetectedBox r = region;
    r.width = bad;
    EXPECT_EQ(run(c.regionParams, &r, 1), GRIP_ERROR_INVALID_ARGUMENT) << bad;
    r = region;
    // A negative x is legal, since a box may start left of the image, so the round with -0.1 puts
    // NaN there instead.
    r.x = bad == -0.1f ? NAN : bad;
    EXPECT_EQ(run(c.regionParams, &r, 1), GRIP_ERROR_INVALID_ARGUMENT) << bad;
  }
  // Boxes far outside or huge are searched where they meet the image.
  for (DetectedBox r : {DetectedBox{40.0f, -9.0f, 0.2f, 0.2f, 0, 0, 0, 0, 0},
                        DetectedBox{-1e30f, -1e30f, 1e30f, 1e30f, 0, 0, 0, 0, 0}}) {
    // These boxes are finite with sizes that are not negative, which is all the argument check
    // asks; lying off the image is no error.
    EXPECT_EQ(run(c.regionParams, &r, 1), 0);
  }
  std::vector<uint8_t> bad = c.model;
  bad[9] = 0;
  // Null work memory of size 0 would be refused too, but the model check comes first here as in
  // gripDetect.
  EXPECT_EQ(gripDetectInRegions(c.image.data(), kW, kH, kW, bad.data(), &c.regionParams, &region, 1, boxes, 4,
                                &count, nullptr, 0),
            GRIP_ERROR_INVALID_MODEL);
}

// 2 is the default stepX, read through the struct as the C compiler lays it out; -1 would mean the
// call itself failed.
TEST(GripApi, HeaderCompilesAsC) { EXPECT_EQ(gripHeaderCheckFromC(), 2); }

}  // namespace
