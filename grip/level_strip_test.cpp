/*
 * Compares the sliding strip with summed tables built for the whole level, which serve as the
 * reference. Each scan initialises the strip at column 0, then repeatedly moves both base pointers
 * by the step and calls the advance, checking the contents at each visited column. One helper
 * covers the unmasked strip over many shapes and steps; the last test adds a slot mask and looks
 * just at the cells a model would read.
 */
#include "grip/level_strip.h"

#include <gtest/gtest.h>

#include <vector>

#include "grip/integral_tables.h"
#include "platform/crt_random.h"
#include "testing/guard_buffer.h"

namespace {

using grip::FeatureCell;
using testing_support::GuardBuffer;

// Scans every window column of a level with the strip on exact-size buffers
// and compares entries and cells with the whole-level tables.
void checkStrip(int32_t levelW, int32_t levelH, int32_t w, int32_t stepX, int32_t pitch) {
  std::vector<uint8_t> packed(static_cast<size_t>(levelW) * levelH);
  // The reference builders take no pitch, so they get this packed image, while the strip reads a
  // pitched copy of the same pixels.
  for (auto& p : packed) p = static_cast<uint8_t>(platform::crtRand() & 255);
  // The level with its pitch, ending exactly at the guard page.
  GuardBuffer level(static_cast<size_t>(pitch) * (levelH - 1) + levelW);
  for (int32_t y = 0; y < levelH; ++y) {
    std::copy_n(&packed[static_cast<size_t>(y) * levelW], levelW, level.data() + static_cast<size_t>(y) * pitch);
  }
  // The tables have one more row and column than the image, hence the levelW + 1 row stride in the
  // accessors below.
  std::vector<int32_t> plain(static_cast<size_t>(levelW + 1) * (levelH + 1));
  std::vector<int32_t> tilted(plain.size());
  grip::buildIntegralImage(levelW, levelH, packed.data(), plain.data());
  grip::buildLeftTiltedIntegral(levelW, levelH, packed.data(), tilted.data());
  auto I = [&](int32_t r, int32_t c) { return plain[static_cast<size_t>(r) * (levelW + 1) + c]; };
  auto J = [&](int32_t r, int32_t c) { return tilted[static_cast<size_t>(r) * (levelW + 1) + c]; };

  // The span covers the bases at their furthest position. For a 9 x 2 level and W = 2 it is 3 * 6
  // + 7 = 25, and at x = 7 the last tilted entry read is 7 + 2 * 6 + 5 = 24.
  const int64_t span = grip::stripSpan(levelW, levelH, w);
  GuardBuffer entryBuffer(static_cast<size_t>(span) * sizeof(int32_t));
  GuardBuffer cellBuffer(static_cast<size_t>(span) * sizeof(FeatureCell));
  // The cells are written with aligned 16-byte stores. Moving the base by whole cells keeps the
  // alignment, so checking it once is enough.
  ASSERT_EQ(reinterpret_cast<uintptr_t>(cellBuffer.data()) % 16, 0u);
  int32_t* entries = entryBuffer.as<int32_t>();
  FeatureCell* cells = cellBuffer.as<FeatureCell>();
  const int32_t s = 2 * w + 2;
  grip::initLevelStrip(levelH, w, level.data(), pitch, entries, cells);
  for (int32_t x = 0; x <= levelW - w; x += stepX) {
    // The bases must move before the advance, which computes the newest columns relative to x. At
    // x = 0 the advance has nothing to add and the initial strip is checked as it is.
    if (x > 0) {
      entries += stepX;
      cells += stepX;
    }
    grip::advanceLevelStrip(levelH, x, stepX, w, level.data(), pitch, entries, cells);
    // Both halves are compared in full at each stop, because new columns of one half land on slots
    // the other half has just given up, and a wrong order would corrupt columns still in the
    // window.
    for (int32_t r = 0; r <= levelH; ++r) {
      for (int32_t c = 0; c <= w; ++c) {
        ASSERT_EQ(entries[r * s + c], I(r, x + c)) << "plain x " << x << " r " << r << " c " << c;
        ASSERT_EQ(entries[r * s + w + 1 + c], J(r, x + c)) << "tilted x " << x << " r " << r << " c " << c;
      }
    }
    // A one-row level has no cells, so this loop is skipped and the entries alone are compared.
    for (int32_t r = 1; r <= levelH - 1; ++r) {
      for (int32_t c = 1; c <= w - 1; ++c) {
        const FeatureCell& p = cells[r * s + c];
        const FeatureCell& t = cells[r * s + w + 1 + c];
        const int32_t px = x + c;
        ASSERT_EQ(p.v[0], I(r - 1, px - 1));
        ASSERT_EQ(p.v[1], I(r - 1, px + 1));
        ASSERT_EQ(p.v[2], I(r + 1, px - 1));
        ASSERT_EQ(p.v[3], I(r + 1, px + 1)) << "x " << x << " r " << r << " c " << c;
        ASSERT_EQ(t.v[0], J(r - 1, px - 1));
        ASSERT_EQ(t.v[1], J(r - 1, px + 1));
        ASSERT_EQ(t.v[2], J(r + 1, px - 1));
        ASSERT_EQ(t.v[3], J(r + 1, px + 1)) << "x " << x << " r " << r << " c " << c;
      }
    }
  }
}

TEST(LevelStrip, EqualsWholeLevelTablesAtEveryColumn) {
  platform::crtSrand(3);
  for (int32_t w : {24, 64}) {
    // Steps of W and W + 7 exceed the piece limit of W - 1. With W = 24, a step of 31 is taken as
    // pieces of 23 and 8 columns.
    for (int32_t step : {1, 4, w, w + 7}) {
      // A failed ASSERT leaves checkStrip but not this loop, so the trace tells which window and
      // step it belongs to.
      SCOPED_TRACE(testing::Message() << "W " << w << " step " << step);
      checkStrip(w + 61, w + 9, w, step, w + 61);
      checkStrip(w + 30, w + 2, w, step, w + 35);
    }
  }
}

TEST(LevelStrip, HandlesNarrowWindowsAndShortLevels) {
  platform::crtSrand(4);
  // Two rows leave the tilted recurrence without inner rows, and W = 2 limits a piece to one
  // column. The following calls cover a step wider than the window, a one-row level, and a level
  // exactly as wide as the window.
  checkStrip(9, 2, 2, 1, 9);
  checkStrip(9, 3, 2, 3, 10);
  checkStrip(17, 1, 3, 2, 17);
  checkStrip(5, 5, 5, 1, 5);
}

}  // namespace

namespace {

// With a mask, the cells at the slots the model uses still hold the table
// values at every window column, for steps that divide the drift and that
// do not.
TEST(LevelStrip, MaskedAdvanceBuildsEveryCellThatIsRead) {
  platform::crtSrand(6);
  const int32_t w = 24, levelW = 97, levelH = 40;
  const int32_t s = 2 * w + 2;
  std::vector<uint8_t> image(static_cast<size_t>(levelW) * levelH);
  for (auto& p : image) p = static_cast<uint8_t>(platform::crtRand() & 255);
  std::vector<int32_t> plain(static_cast<size_t>(levelW + 1) * (levelH + 1)), tilted(plain.size());
  grip::buildIntegralImage(levelW, levelH, image.data(), plain.data());
  grip::buildLeftTiltedIntegral(levelW, levelH, image.data(), tilted.data());
  // Every step here is at most W - 1 = 23; beyond that the advance ignores the mask and builds all
  // cells.
  for (int32_t step : {1, 3, 4, 7, w - 2}) {
    // One word is enough, as the strip row has 2 * 24 + 2 = 50 slots.
    uint64_t used[1] = {0};
    std::vector<int32_t> usedSlots;
    for (int32_t i = 0; i < 5; ++i) {
      // Picks a slot that holds a cell: 1..23 in the plain half or 26..48 in the tilted half.
      // Duplicates are harmless in a bit set.
      const int32_t slot = platform::crtRand() % 2 == 0 ? 1 + static_cast<int32_t>(platform::crtRand() % (w - 1))
                                                         : w + 2 + static_cast<int32_t>(platform::crtRand() % (w - 1));
      used[0] |= uint64_t{1} << slot;
      usedSlots.push_back(slot);
    }
    uint64_t needed[1];
    // With step 7, a used slot 5 also requires 12 and 19: a cell built at slot 19 is at slot 12
    // one step later and at slot 5 after two.
    grip::cellsNeededForStep(used, w, step, needed);
    std::vector<int32_t> entryStore(static_cast<size_t>(grip::stripSpan(levelW, levelH, w)));
    std::vector<FeatureCell> cellStore(entryStore.size());
    int32_t* entries = entryStore.data();
    FeatureCell* cells = cellStore.data();
    grip::initLevelStrip(levelH, w, image.data(), levelW, entries, cells);
    for (int32_t x = 0; x <= levelW - w; x += step) {
      if (x > 0) {
        entries += step;
        cells += step;
      }
      grip::advanceLevelStrip(levelH, x, step, w, image.data(), levelW, entries, cells, needed);
      // Other slots may hold stale values under the mask, so they are not compared.
      for (int32_t slot : usedSlots) {
        const bool isTilted = slot > w;
        const std::vector<int32_t>& t = isTilted ? tilted : plain;
        // The tilted half starts at slot W + 1, so that much is taken off to get the table column.
        const int32_t px = x + (isTilted ? slot - w - 1 : slot);
        for (int32_t r = 1; r <= levelH - 1; ++r) {
          const FeatureCell& c = cells[r * s + slot];
          auto T = [&](int32_t rr, int32_t cc) { return t[static_cast<size_t>(rr) * (levelW + 1) + cc]; };
          ASSERT_EQ(c.v[0], T(r - 1, px - 1)) << "step " << step << " x " << x << " slot " << slot;
          ASSERT_EQ(c.v[3], T(r + 1, px + 1)) << "step " << step << " x " << x << " slot " << slot;
        }
      }
    }
  }
}

}  // namespace
