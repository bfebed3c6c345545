// The summed-area tables of one pyramid level as the window scan needs them
// while it visits one window column: a strip of (levelH + 1) rows with row
// stride S = 2W + 2 that slides right with the window. With the arrays' base
// at window column x:
//   entries[r * S + c]         = I(r, x + c)  (plain table), 0 <= c <= W
//   entries[r * S + W + 1 + c] = J(r, x + c)  (left-opening tilted table)
//   cells[r * S + c]           = plain cell at point (r, x + c), 1 <= c <= W - 1
//   cells[r * S + W + 1 + c]   = tilted cell at point (r, x + c)
// for 1 <= r <= levelH - 1 (cells). Moving to column x + k moves every base
// forward by k entries, so the values of the columns still in the window
// stay where they are and only the newest k columns are computed.
#pragma once

#include <cstdint>

namespace grip {

// The four values of one table at the diagonal neighbours of point (r, c):
// T(r-1, c-1), T(r-1, c+1), T(r+1, c-1), T(r+1, c+1).
struct alignas(16) FeatureCell {
  int32_t v[4];
};

// Entries (and cells) one strip array spans over a whole level scan.
inline int64_t stripSpan(int32_t levelW, int32_t levelH, int32_t windowWidth) {
  const int64_t stride = 2 * static_cast<int64_t>(windowWidth) + 2;
  const int64_t slide = static_cast<int64_t>(levelW) - windowWidth;
  return (static_cast<int64_t>(levelH) + 1) * stride + (slide > 0 ? slide : 0);
}

// Fills the strip for window column 0. The level is read with its pitch;
// needs levelW >= W >= 2 and levelH >= 1. `entries` and `cells` are the
// bases of the plain halves (cells 16-byte aligned).
void initLevelStrip(int32_t levelH, int32_t windowWidth, const uint8_t* level, int32_t pitch, int32_t* entries,
                    FeatureCell* cells);

// Called for every window column x (0, stepX, 2 stepX, ...) after the bases
// have moved to column x: computes the columns that entered the window since
// column x - stepX (none for x = 0). Any step is allowed; steps of W - 1 or
// more are taken in pieces so that every skipped column still enters the
// sums. Reads no pixel right of column x + W - 1.
//
// With `neededSlots` (from cellsNeededForStep) only the new cells that some
// later window reads are built; cells nobody reads are left as they are.
// Steps of W - 1 or more build every cell.
void advanceLevelStrip(int32_t levelH, int32_t x, int32_t stepX, int32_t windowWidth, const uint8_t* level,
                       int32_t pitch, int32_t* entries, FeatureCell* cells, const uint64_t* neededSlots = nullptr);

// Row slots whose new cells a scan with this step reads: a cell built at
// slot s is read at slot s - m x stepX of later columns, so s is needed when
// one of those (within its half of the row) is a slot the model uses.
// Both bit sets cover 2W + 2 slots.
void cellsNeededForStep(const uint64_t* usedSlots, int32_t windowWidth, int32_t stepX, uint64_t* neededSlots);

}  // namespace grip
