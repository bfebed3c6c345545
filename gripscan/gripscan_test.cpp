// The exported interface, through the shared library.
#include "gripscan/gripscan.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "gripscan/testing/yuyv_scene.h"
#include "platform/crt_random.h"
#include "testing/guard_buffer.h"

// Checks the exported calls from sizing and init to tracking and removal, against fixed statuses
// and rendered scenes whose true hand positions are known. Tests build a Block, which runs init on
// memory it owns, and pass frames through track, which turns the reported count into a vector
// length. Tracker state stays in the block between calls, so order matters: hints start hands on
// one frame, and later frames without hints carry them on. A rebuilt block starts its ids at 0
// again.
extern "C" int gripscanHeaderCheckFromC(void);

namespace {

using gripscan_testing::SkinPatch;
using gripscan_testing::yuyvFrame;

constexpr int32_t kOk = 0;
constexpr int32_t kError = GRIPSCAN_ERROR_INVALID_ARGUMENT;
constexpr int32_t kW = 640, kH = 480, kPitch = 1280;

// An 8-aligned block of the exact size, with a tracker built in it.
struct Block {
  // Rounds the byte size up to whole words: 73868 bytes for one hand become 9234 words, 4 bytes
  // more than needed. Init still gets the exact size, since it refuses a larger one.
  explicit Block(int32_t hands, int32_t width = kW, int32_t height = kH, int32_t pitch = kPitch)
      : size(gripscanGetWorkMemorySize(hands)), words((size + 7) / 8) {
    status = gripscanInit(width, height, pitch, hands, data(), size);
  }
  void* data() { return words.data(); }
  // Has to stay declared before words: members are initialised in declaration order, and words
  // takes its length from size.
  uint32_t size;
  // The tracker is tied to the address of this storage. A copied Block would be refused, which is
  // why track takes its Block by reference.
  std::vector<uint64_t> words;
  // Kept for the test to check, because gtest's ASSERT macros cannot be used in a constructor.
  int32_t status;
};

HandTrackParams defaults() {
  HandTrackParams p;
  // EXPECT rather than ASSERT, since ASSERT returns without a value and this function has one to
  // return.
  EXPECT_EQ(gripscanGetDefaultParams(&p), kOk);
  return p;
}

struct Frame {
  std::vector<HandResult> hands;
  int32_t status;
};

Frame track(Block& b, const std::vector<uint8_t>& image, const std::vector<std::array<float, 4>>& hints = {},
            HandTrackParams params = defaults(), int32_t maxOut = 16) {
  Frame f;
  // At least one element is kept even for a maxOut of 0 or less, so the output pointer is not null
  // and only maxOut itself is tested.
  f.hands.resize(static_cast<size_t>(maxOut > 0 ? maxOut : 1));
  // A call that leaves count unwritten keeps -1, which becomes an empty list below.
  int32_t count = -1;
  // Each std::array holds four floats in a row, so the vector can be read as rows of four; an
  // empty list is passed as null.
  const float(*h)[4] = hints.empty() ? nullptr : reinterpret_cast<const float(*)[4]>(hints.data());
  f.status = gripscanTrack(image.data(), &params, h, static_cast<int32_t>(hints.size()), f.hands.data(), maxOut,
                           &count, b.data());
  // The length is the reported count, not maxOut, so a count above maxOut shows up as a wrong size
  // in the test.
  f.hands.resize(static_cast<size_t>(count < 0 ? 0 : count));
  return f;
}

// A textured frame with one skin patch.
std::vector<uint8_t> sceneWith(const std::vector<SkinPatch>& patches) { return yuyvFrame(kW, kH, kPitch, patches); }

// The hint that covers a patch.
std::array<float, 4> hintFor(const SkinPatch& p) {
  // A hint is a centre and a size, not a corner. Patch {200, 150, 80, 100} gives x = 240 / 640 =
  // 0.375 and width 80 / 640 = 0.125.
  return {(static_cast<float>(p.x) + static_cast<float>(p.width) / 2) / kW,
          (static_cast<float>(p.y) + static_cast<float>(p.height) / 2) / kH, static_cast<float>(p.width) / kW,
          static_cast<float>(p.height) / kH};
}

// The C function returns the default lifetime, or -1 if the call fails, so 120 checks both.
// StillHandLivesItsLifetime depends on the same default.
TEST(GripscanApi, HeaderCompilesAsC) { EXPECT_EQ(gripscanHeaderCheckFromC(), 120); }

TEST(GripscanApi, WorkSizes) {
  // These sizes fit 48436 bytes plus 25432 for each hand: 48436 + 4 * 25432 = 150164. A change to
  // the block's layout changes them.
  EXPECT_EQ(gripscanGetWorkMemorySize(1), 73868u);
  EXPECT_EQ(gripscanGetWorkMemorySize(4), 150164u);
  // Capacities of 0 or less still get a size, but init refuses them even with 400 bytes.
  for (int32_t n : {0, -1, -100, INT32_MIN}) EXPECT_EQ(gripscanGetWorkMemorySize(n), 400u) << n;
  // The largest capacity that fits: one more hand needs 4294979164 bytes, which would wrap to
  // 11868.
  EXPECT_EQ(gripscanGetWorkMemorySize(168878), 4294953732u);
  // From here the size no longer fits in 32 bits (it would wrap to a small
  // size that init would accept).
  EXPECT_EQ(gripscanGetWorkMemorySize(168879), 0u);
  EXPECT_EQ(gripscanGetWorkMemorySize(200000), 0u);
  EXPECT_EQ(gripscanGetWorkMemorySize(INT32_MAX), 0u);
}

TEST(GripscanApi, InitNeedsTheExactAlignedBlock) {
  const uint32_t size = gripscanGetWorkMemorySize(2);
  // Two spare words leave room for the block shifted by 4 bytes below, so that case is refused for
  // its alignment and not for lack of space.
  std::vector<uint64_t> words(size / 8 + 2);
  void* work = words.data();
  EXPECT_EQ(gripscanInit(kW, kH, kPitch, 2, work, size - 1), kError);
  EXPECT_EQ(gripscanInit(kW, kH, kPitch, 2, work, size + 1), kError);
  EXPECT_EQ(gripscanInit(kW, kH, kPitch, 2, nullptr, size), kError);
  EXPECT_EQ(gripscanInit(kW, kH, kPitch, 2, static_cast<uint8_t*>(work) + 4, size), kError);
  for (uint32_t s : {0u, 400u, size, 791481140u}) {
    EXPECT_EQ(gripscanInit(kW, kH, kPitch, 0, work, s), kError) << s;
    EXPECT_EQ(gripscanInit(kW, kH, kPitch, -3, work, s), kError) << s;
  }
  // 200000 hands need 5086448436 bytes, which wrap to 791481140 in 32 bits. Init has to refuse the
  // pair although the wrapped numbers agree.
  EXPECT_EQ(gripscanInit(kW, kH, kPitch, 200000, work, 791481140u), kError);
  EXPECT_EQ(gripscanInit(kW, kH, kPitch, 2, work, size), kOk);
  // Init again rebuilds from scratch.
  Block b(2);
  const auto image = sceneWith({{100, 100, 60, 80}});
  ASSERT_EQ(track(b, image, {hintFor({100, 100, 60, 80})}).hands.size(), 1u);
  ASSERT_EQ(gripscanInit(kW, kH, kPitch, 2, b.data(), b.size), kOk);
  Frame f = track(b, image, {hintFor({100, 100, 60, 80})});
  ASSERT_EQ(f.hands.size(), 1u);
  // Id 0, not 1, shows that the second init also restarted the id counter.
  EXPECT_EQ(f.hands[0].id, 0u);
}

TEST(GripscanApi, FrameGeometry) {
  struct Row {
    int32_t width, height, pitch, status;
  } rows[] = {
      {63, 64, 128, kError},    {1281, 64, 2562, kError}, {64, 801, 128, kError},  {64, 63, 128, kError},
      {64, 64, 127, kError},    {1280, 800, 2560, kOk},   {64, 64, 128, kOk},      {100, 64, 199, kError},
      {100, 64, 200, kOk},      {65, 64, 130, kError},    {65, 64, 131, kError},   {65, 64, 132, kOk},
      {640, 480, 2561, kError}, {INT32_MIN, 64, 128, kError}, {64, 64, INT32_MAX, kError},
  };
  // YUYV stores two pixels in 4 bytes, so an odd width needs a whole last pair: 65 pixels take 33
  // pairs, or 132 bytes, and 130 is refused. A pitch of 2561 is long enough for 640 pixels but
  // odd, and is refused too. The block size depends on the hand capacity alone, so one size serves
  // all rows.
  for (const Row& row : rows) {
    const uint32_t size = gripscanGetWorkMemorySize(1);
    std::vector<uint64_t> words(size / 8 + 1);
    EXPECT_EQ(gripscanInit(row.width, row.height, row.pitch, 1, words.data(), size), row.status)
        << row.width << " x " << row.height << " pitch " << row.pitch;
  }
}

// Every call refuses a block that init did not build.
TEST(GripscanApi, UninitialisedBlocksAreRefused) {
  const uint32_t size = gripscanGetWorkMemorySize(2);
  std::vector<uint64_t> zeros(size / 8 + 1, 0);
  std::vector<uint64_t> noise(size / 8 + 1);
  platform::crtSrand(5);
  for (auto& w : noise) w = (static_cast<uint64_t>(platform::crtRand()) << 34) ^ platform::crtRand();
  Block good(2);
  // This points into a properly built block, so only the alignment is wrong.
  void* unaligned = static_cast<uint8_t*>(good.data()) + 4;
  // A copy of a good block points at the original's list.
  std::vector<uint64_t> copy = good.words;
  const auto image = sceneWith({});
  const HandTrackParams params = defaults();
  for (void* block : {static_cast<void*>(zeros.data()), static_cast<void*>(noise.data()), unaligned,
                      static_cast<void*>(copy.data()), static_cast<void*>(nullptr)}) {
    HandResult out[4];
    // Starting from 7 proves that the refused call itself wrote the 0 checked below.
    int32_t count = 7;
    EXPECT_EQ(gripscanTrack(image.data(), &params, nullptr, 0, out, 4, &count, block), kError);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(gripscanRemoveHand(0, out, 4, &count, block), kError);
    // The records passed from here on are valid, which leaves the block as the reason for each
    // refusal.
    int16_t d[4] = {1, 2, 3, 4};
    const HandDepthImage depth{d, 2, 2, 2, 0, 0, 1, 1};
    EXPECT_EQ(gripscanSetDepthImage(0, &depth, block), kError);
    const HandReference ref{0.5f, 0.5f, 0.1f, 0.1f, 100};
    EXPECT_EQ(gripscanSetHandReference(0, &ref, block), kError);
    float x0, y0, x1, y1;
    EXPECT_EQ(gripscanGetHandRegion(0, 0, 0, &x0, &y0, &x1, &y1, block), kError);
  }
}

TEST(GripscanApi, TrackArguments) {
  Block b(2);
  ASSERT_EQ(b.status, kOk);
  const auto image = sceneWith({{100, 100, 60, 80}});
  HandTrackParams params = defaults();
  // The buffer really holds 101 hints, so the refusal below comes from their number alone.
  std::vector<float> hints(101 * 4, 0.5f);
  HandResult out[4];
  int32_t count = 9;
  const auto* h = reinterpret_cast<const float(*)[4]>(hints.data());
  EXPECT_EQ(gripscanTrack(image.data(), &params, h, 101, out, 4, &count, b.data()), kError);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(gripscanTrack(image.data(), nullptr, nullptr, 0, out, 4, &count, b.data()), kError);
  EXPECT_EQ(gripscanTrack(image.data(), &params, nullptr, 0, nullptr, 4, &count, b.data()), kError);
  EXPECT_EQ(gripscanTrack(nullptr, &params, nullptr, 0, out, 4, &count, b.data()), kError);
  EXPECT_EQ(gripscanTrack(image.data(), &params, nullptr, 0, out, 4, nullptr, b.data()), kError);
  // Set again because an earlier refused call already cleared it; otherwise the 0 below would
  // prove nothing.
  count = 9;
  EXPECT_EQ(gripscanTrack(image.data(), &params, nullptr, 0, out, 0, &count, b.data()), kError);
  EXPECT_EQ(count, 0);
  // A refused call changes nothing: the hint of a refused call starts no hand.
  const float one[1][4] = {{0.2f, 0.3f, 0.1f, 0.2f}};
  EXPECT_EQ(gripscanTrack(image.data(), &params, one, 1, out, 0, &count, b.data()), kError);
  // A null hint pointer with a count of 5, and a negative count with a valid pointer, both mean no
  // hints and are not errors.
  EXPECT_EQ(gripscanTrack(image.data(), &params, nullptr, 5, out, 4, &count, b.data()), kOk);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(gripscanTrack(image.data(), &params, h, -3, out, 4, &count, b.data()), kOk);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(gripscanGetDefaultParams(nullptr), kError);
}

TEST(GripscanApi, NewHandIsReportedAtOnce) {
  Block b(4);
  const SkinPatch patch{200, 150, 80, 100};
  const auto hint = hintFor(patch);
  Frame f = track(b, sceneWith({patch}), {hint});
  ASSERT_EQ(f.status, kOk);
  ASSERT_EQ(f.hands.size(), 1u);
  const HandResult& r = f.hands[0];
  EXPECT_EQ(r.id, 0u);
  // The comparison is exact because a new hand reports its hint unchanged, not the window enlarged
  // by 1.1 that HandRegion checks.
  EXPECT_EQ(r.x, hint[0]);
  EXPECT_EQ(r.y, hint[1]);
  EXPECT_EQ(r.width, hint[2]);
  EXPECT_EQ(r.height, hint[3]);
  EXPECT_EQ(r.score, 1.0f);
  EXPECT_EQ(r.depth, 0.0f);
  EXPECT_EQ(r.depthCoverage, 0.0f);
}

TEST(GripscanApi, HintsOutsideTheUnitRangeOrNaNAreDropped) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::array<float, 4> bad[] = {{nan, 0.5f, 0.1f, 0.1f}, {0.5f, nan, 0.1f, 0.1f}, {0.5f, 0.5f, nan, 0.1f},
                                      {0.5f, 0.5f, 0.1f, nan}, {1.5f, 0.5f, 0.1f, 0.1f}, {0.5f, -0.1f, 0.1f, 0.1f},
                                      {0.5f, 0.5f, INFINITY, 0.1f}};
  for (const auto& hint : bad) {
    // A new block for each hint keeps one case from affecting the next. Only the absence of a hand
    // is checked, not the status.
    Block b(2);
    EXPECT_EQ(track(b, sceneWith({}), {hint}).hands.size(), 0u) << hint[0] << " " << hint[1];
  }
}

TEST(GripscanApi, StillHandLivesItsLifetime) {
  const SkinPatch patch{300, 200, 60, 80};
  const auto image = sceneWith({patch});
  Block b(2);
  ASSERT_EQ(track(b, image, {hintFor(patch)}).hands.size(), 1u);
  // With the default lifetime of 120, a still hand is reported on its hint frame and on 121 more,
  // then is gone on the next. With a lifetime of 0 it is reported on the hint frame only. The two
  // cases do not share one offset, so both need checking after a change to the countdown.
  for (int32_t frame = 1; frame <= 121; ++frame) {
    Frame f = track(b, image);
    ASSERT_EQ(f.hands.size(), 1u) << frame;
    EXPECT_EQ(f.hands[0].id, 0u);
  }
  EXPECT_EQ(track(b, image).hands.size(), 0u);

  HandTrackParams shortLived = defaults();
  shortLived.lifetime = 0;
  Block c(2);
  ASSERT_EQ(track(c, image, {hintFor(patch)}, shortLived).hands.size(), 1u);
  EXPECT_EQ(track(c, image, {}, shortLived).hands.size(), 0u);
}

TEST(GripscanApi, OverlappingHintsAndCapacity) {
  const auto image = sceneWith({});
  Block b(2);
  // The boxes span 0.2 to 0.4 and 0.25 to 0.45 in x at the same height, so they share three
  // quarters of their width and only one hand starts.
  Frame f = track(b, image, {{0.3f, 0.3f, 0.2f, 0.2f}, {0.35f, 0.3f, 0.2f, 0.2f}});
  EXPECT_EQ(f.hands.size(), 1u);

  Block c(2);
  f = track(c, image, {{0.2f, 0.3f, 0.1f, 0.1f}, {0.6f, 0.3f, 0.1f, 0.1f}, {0.4f, 0.8f, 0.1f, 0.1f}});
  ASSERT_EQ(f.hands.size(), 2u);
  EXPECT_EQ(f.hands[0].id, 0u);
  EXPECT_EQ(f.hands[1].id, 1u);
  // The third hint was ignored and used no id.
  HandResult out[4];
  int32_t count = 0;
  // Removing hand 1 frees a place for the next hint. The new hand gets id 2: the freed id is not
  // used again.
  ASSERT_EQ(gripscanRemoveHand(1, out, 4, &count, c.data()), kOk);
  f = track(c, image, {{0.4f, 0.8f, 0.1f, 0.1f}});
  ASSERT_EQ(f.hands.size(), 2u);
  EXPECT_EQ(f.hands[1].id, 2u);
}

TEST(GripscanApi, OutputIsBoundedByMaxOutAndCapacity) {
  const auto image = sceneWith({});
  Block b(3);
  const std::vector<std::array<float, 4>> hints = {
      {0.2f, 0.3f, 0.1f, 0.1f}, {0.6f, 0.3f, 0.1f, 0.1f}, {0.4f, 0.8f, 0.1f, 0.1f}};
  Frame f = track(b, image, hints, defaults(), 2);
  ASSERT_EQ(f.hands.size(), 2u);
  // The third hand was left out of the previous output but still tracked, so a larger maxOut shows
  // it without a new hint.
  f = track(b, image, {}, defaults(), 16);
  EXPECT_EQ(f.hands.size(), 3u);
}

// Patches moving by 1 and 3 pixels a frame (and diagonally) over the
// textured background. Measured worst errors from frame 10 on: 6.9, 3.5 and
// 4.2 px for a 70 x 90 patch; the bound of 0.15 of the width leaves room
// and is well inside 0.35.
TEST(GripscanApi, FollowsAMovingPatch) {
  // The longest path is 3 * 60 = 180 pixels down, which puts the patch's lower edge at 180 + 180 +
  // 90 = 450, still inside 480 rows.
  const int32_t speeds[][2] = {{1, 0}, {3, 0}, {1, 3}};
  for (const auto& v : speeds) {
    SkinPatch patch{150, 180, 70, 90};
    Block b(2);
    Frame f = track(b, sceneWith({patch}), {hintFor(patch)});
    ASSERT_EQ(f.hands.size(), 1u);
    float worst = 0;
    for (int32_t frame = 1; frame <= 60; ++frame) {
      // The patch moves before it is rendered, so truth below describes the same frame that was
      // tracked.
      patch.x += v[0];
      patch.y += v[1];
      f = track(b, sceneWith({patch}));
      ASSERT_EQ(f.hands.size(), 1u) << "speed " << v[0] << "," << v[1] << " frame " << frame;
      EXPECT_EQ(f.hands[0].id, 0u);
      EXPECT_GE(f.hands[0].score, 0.5f) << "speed " << v[0] << "," << v[1] << " frame " << frame;
      const auto truth = hintFor(patch);
      if (frame >= 10) {
        // Errors are turned back into pixels, since the bound is a share of the patch width: 0.15
        // * 70 = 10.5.
        worst = std::fmax(worst, std::fabs(f.hands[0].x - truth[0]) * kW);
        worst = std::fmax(worst, std::fabs(f.hands[0].y - truth[1]) * kH);
      }
    }
    EXPECT_LT(worst, 0.15f * static_cast<float>(patch.width)) << "speed " << v[0] << "," << v[1];
  }
}

// Random patches (size, place, velocity up to 3 px a frame on each axis)
// with their known true motion: the hand is never lost, scores at least 0.5
// and stays within a quarter of the patch size from frame 10. Measured over
// 40 such scenes: worst 0.155 of the size, lowest score 0.97.
TEST(GripscanApi, FollowsRandomPatches) {
  // The fixed seed repeats the same 20 scenes. One draw more or less changes the scenes that
  // follow it.
  platform::crtSrand(11);
  const auto draw = [](int32_t n) { return platform::crtRand() % n; };
  for (int32_t trial = 0; trial < 20; ++trial) {
    const int32_t w = 50 + draw(70), h = 60 + draw(70);
    const int32_t vx = draw(7) - 3, vy = draw(7) - 3;
    // Over 30 frames x stays between 10 and 608 including the width. In y the range is -10 to 498,
    // so a patch can pass the top or bottom edge while its centre stays inside.
    SkinPatch patch{100 + draw(300), 80 + draw(200), w, h};
    Block b(1);
    ASSERT_EQ(track(b, sceneWith({patch}), {hintFor(patch)}).hands.size(), 1u);
    float worst = 0;
    for (int32_t frame = 1; frame <= 30; ++frame) {
      patch.x += vx;
      patch.y += vy;
      const Frame f = track(b, sceneWith({patch}));
      ASSERT_EQ(f.hands.size(), 1u) << "trial " << trial << " frame " << frame;
      EXPECT_GE(f.hands[0].score, 0.5f) << "trial " << trial << " frame " << frame;
      // The early frames still have to keep the hand and its score; only the position check waits.
      if (frame < 10) continue;
      const auto truth = hintFor(patch);
      worst = std::fmax(worst, std::fabs(f.hands[0].x - truth[0]) * kW / static_cast<float>(w));
      worst = std::fmax(worst, std::fabs(f.hands[0].y - truth[1]) * kH / static_cast<float>(h));
    }
    EXPECT_LT(worst, 0.25f) << "trial " << trial << " patch " << w << "x" << h << " velocity " << vx << "," << vy;
  }
}

TEST(GripscanApi, HandHalfOutsideTheFrameIsDropped) {
  const SkinPatch patch{0, 200, 40, 80};
  const auto image = sceneWith({patch});
  Block b(2);
  // A centre of 0.0 is a valid hint, so the hand is reported once, although its box runs from
  // -0.05 to 0.05. The next frame drops it.
  ASSERT_EQ(track(b, image, {{0.0f, 0.5f, 0.1f, 0.2f}}).hands.size(), 1u);
  EXPECT_EQ(track(b, image).hands.size(), 0u);
}

TEST(GripscanApi, DepthImageGivesMeanDepthAndCoverage) {
  const SkinPatch patch{280, 200, 80, 100};
  const auto image = sceneWith({patch});
  Block b(2);
  ASSERT_EQ(track(b, image, {hintFor(patch)}).hands.size(), 1u);
  // A 160 x 120 depth image over the whole frame, exactly its size.
  const int32_t dw = 160, dh = 120;
  testing_support::GuardBuffer samples(static_cast<size_t>(dw * dh) * 2);
  int16_t* d = samples.as<int16_t>();
  for (int32_t i = 0; i < dw * dh; ++i) d[i] = 0;
  // The depth image has a quarter of the frame's resolution, so the patch covers rows 50 to 74 and
  // columns 70 to 89.
  for (int32_t y = 200 / 4; y < 300 / 4; ++y) {
    for (int32_t x = 280 / 4; x < 360 / 4; ++x) d[y * dw + x] = 900;
  }
  const HandDepthImage depth{d, dw, dh, dw, 0, 0, 1, 1};
  // The hand has to exist before its depth image can be set, hence the hinted frame first; the
  // next frame then reports the depth.
  ASSERT_EQ(gripscanSetDepthImage(0, &depth, b.data()), kOk);
  Frame f = track(b, image);
  ASSERT_EQ(f.hands.size(), 1u);
  // A mean of exactly 900 shows that no zero sample around the patch entered it.
  EXPECT_EQ(f.hands[0].depth, 900.0f);
  EXPECT_GT(f.hands[0].depthCoverage, 0.5f);
  EXPECT_LE(f.hands[0].depthCoverage, 1.0f);
}

TEST(GripscanApi, DepthArguments) {
  Block b(2);
  const auto image = sceneWith({});
  ASSERT_EQ(track(b, image, {{0.5f, 0.5f, 0.2f, 0.2f}}).hands.size(), 1u);
  int16_t d[8] = {};
  const HandDepthImage good{d, 4, 2, 4, 0, 0, 1, 1};
  struct Row {
    HandDepthImage image;
    int32_t status;
  } rows[] = {
      {good, kOk},
      {{d, 0, 2, 4, 0, 0, 1, 1}, kError},
      {{d, 1281, 2, 1281, 0, 0, 1, 1}, kError},
      {{d, 4, 801, 4, 0, 0, 1, 1}, kError},
      {{d, 4, 2, 3, 0, 0, 1, 1}, kError},  // stride below the width
      {{d, 4, 2, 1281, 0, 0, 1, 1}, kError},
      {{nullptr, 4, 2, 4, 0, 0, 1, 1}, kError},
      {{d, 4, 2, 4, -0.1f, 0, 1, 1}, kError},
      {{d, 4, 2, 4, 0, 0, NAN, 1}, kError},
      {{d, 4, 2, 4, 0, 0, 1, 1.5f}, kError},
  };
  // The array d holds just the 8 samples of the good image. Some refused rows claim far more, so
  // they have to be turned down before any sample is read.
  for (const Row& row : rows) EXPECT_EQ(gripscanSetDepthImage(0, &row.image, b.data()), row.status);
  EXPECT_EQ(gripscanSetDepthImage(0, nullptr, b.data()), kError);
  EXPECT_EQ(gripscanSetDepthImage(9, &good, b.data()), kError);
}

// A hand in the bottom-right corner with a depth image whose footprint ends
// at the frame's edge: the far-edge samples clamp into the image.
TEST(GripscanApi, DepthSamplesStayInsideTheImage) {
  for (int32_t dw : {1, 7, 33, 160}) {
    const int32_t dh = dw > 100 ? 90 : dw;
    Block b(1);
    const auto image = sceneWith({});
    // The box reaches 0.95 + 0.05 = 1.0 on both axes, right at the far edge of the footprint. No
    // frame is tracked afterwards, so the set call alone is under test.
    ASSERT_EQ(track(b, image, {{0.95f, 0.95f, 0.1f, 0.1f}}).hands.size(), 1u);
    testing_support::GuardBuffer samples(static_cast<size_t>(dw * dh) * 2);
    for (int32_t i = 0; i < dw * dh; ++i) samples.as<int16_t>()[i] = 700;
    const HandDepthImage depth{samples.as<int16_t>(), dw, dh, dw, 0.3f, 0.7f, 1.0f, 1.0f};
    EXPECT_EQ(gripscanSetDepthImage(0, &depth, b.data()), kOk) << dw;
  }
}

TEST(GripscanApi, ReferenceArguments) {
  Block b(2);
  ASSERT_EQ(track(b, sceneWith({}), {{0.5f, 0.5f, 0.2f, 0.2f}}).hands.size(), 1u);
  const HandReference rows[] = {{0.5f, 0.5f, 0.1f, 0.1f, 1000}, {1.5f, 0.5f, 0.1f, 0.1f, 1000},
                                {0.5f, NAN, 0.1f, 0.1f, 1000},  {0.5f, 0.5f, 0.1f, 0.1f, -1},
                                {0.5f, 0.5f, 0.1f, 0.1f, 2e6f}, {0.5f, 0.5f, 0.1f, 0.1f, NAN}};
  const int32_t expected[] = {kOk, kError, kError, kError, kError, kError};
  // Each bad row differs from the accepted first one in a single field, so each refusal has one
  // cause.
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(gripscanSetHandReference(0, &rows[i], b.data()), expected[i]) << i;
  EXPECT_EQ(gripscanSetHandReference(3, &rows[0], b.data()), kError);
  EXPECT_EQ(gripscanSetHandReference(0, nullptr, b.data()), kError);
}

TEST(GripscanApi, HandRegion) {
  Block b(3);
  const auto image = sceneWith({});
  ASSERT_EQ(track(b, image, {{0.5f, 0.5f, 0.1f, 0.2f}, {0.02f, 0.2f, 0.1f, 0.1f}}).hands.size(), 2u);
  float x0, y0, x1, y1;
  ASSERT_EQ(gripscanGetHandRegion(0, 0, 0, &x0, &y0, &x1, &y1, b.data()), kOk);
  // The window is 70.4 x 105.6 px; made square in normalised units.
  const float side = 1.1f * 0.2f;
  EXPECT_NEAR(x1 - x0, side, 1e-6f);
  EXPECT_NEAR(y1 - y0, side, 1e-6f);
  EXPECT_NEAR((x0 + x1) / 2, 0.5f, 1e-6f);
  ASSERT_EQ(gripscanGetHandRegion(1, 0, 0, &x0, &y0, &x1, &y1, b.data()), kOk);
  // Centred on 0.02, the region would start at 0.02 - 0.055 = -0.035. It is moved to 0 and keeps
  // its full width of 0.11 instead of being cut.
  EXPECT_EQ(x0, 0.0f);
  EXPECT_NEAR(x1, 0.11f, 1e-6f);
  // A minimum half size larger than the window replaces both sides.
  ASSERT_EQ(gripscanGetHandRegion(0, 100, 50, &x0, &y0, &x1, &y1, b.data()), kOk);
  EXPECT_NEAR(x1 - x0, 200.0f / kW, 1e-6f);
  EXPECT_EQ(gripscanGetHandRegion(7, 0, 0, &x0, &y0, &x1, &y1, b.data()), kError);
  EXPECT_EQ(gripscanGetHandRegion(0, 0, 0, nullptr, &y0, &x1, &y1, b.data()), kError);
  // Twice INT32_MAX does not fit in 32 bits, yet extreme and negative minimums are accepted, not
  // refused.
  EXPECT_EQ(gripscanGetHandRegion(0, INT32_MAX, INT32_MIN, &x0, &y0, &x1, &y1, b.data()), kOk);
}

TEST(GripscanApi, RemoveHand) {
  Block b(4);
  const auto image = sceneWith({});
  ASSERT_EQ(
      track(b, image, {{0.2f, 0.2f, 0.1f, 0.1f}, {0.5f, 0.2f, 0.1f, 0.1f}, {0.8f, 0.2f, 0.1f, 0.1f}}).hands.size(),
      3u);
  HandResult out[4];
  int32_t count = 5;
  EXPECT_EQ(gripscanRemoveHand(9, out, 4, &count, b.data()), kError);
  EXPECT_EQ(gripscanRemoveHand(0, out, 0, &count, b.data()), kError);
  EXPECT_EQ(gripscanRemoveHand(0, nullptr, 4, &count, b.data()), kError);
  EXPECT_EQ(gripscanRemoveHand(0, out, 4, nullptr, b.data()), kError);
  // Two hands left after this one removal also show that the refused calls above removed nothing.
  ASSERT_EQ(gripscanRemoveHand(1, out, 4, &count, b.data()), kOk);
  ASSERT_EQ(count, 2);
  EXPECT_EQ(out[0].id, 0u);
  EXPECT_EQ(out[1].id, 2u);
  EXPECT_EQ(out[1].x, 0.8f);
  // Removal lists adapted boxes; nothing has adapted yet.
  EXPECT_EQ(out[1].width, 0.1f);
  // Room for one result is enough here, since the removed hand is not listed.
  ASSERT_EQ(gripscanRemoveHand(0, out, 1, &count, b.data()), kOk);
  ASSERT_EQ(count, 1);
  EXPECT_EQ(out[0].id, 2u);
}

}  // namespace
