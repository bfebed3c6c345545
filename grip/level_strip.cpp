#include "grip/level_strip.h"

#include "grip/simd_sums.h"

#include <smmintrin.h>

#include <cstring>

namespace grip {

namespace {

inline uint32_t u(int32_t v) { return static_cast<uint32_t>(v); }

// Plain entries of slots [c0, c1] for base column x; slot c0 - 1 is known.
void plainColumns(int32_t levelH, int32_t stride, const uint8_t* level, int32_t pitch, int32_t x, int32_t c0,
                  int32_t c1, int32_t* entries) {
  std::memset(entries + c0, 0, sizeof(int32_t) * static_cast<size_t>(c1 - c0 + 1));
  for (int32_t r = 1; r <= levelH; ++r) {
    const int32_t* above = entries + static_cast<int64_t>(r - 1) * stride;
    int32_t* cur = entries + static_cast<int64_t>(r) * stride;
    const uint8_t* row = level + static_cast<int64_t>(r - 1) * pitch + x;
    // Running sum of pixel row r - 1 up to table column x + c - 1.
    accumulateRow(row + c0 - 1, above + c0, cur + c0, c1 - c0 + 1, u(cur[c0 - 1]) - u(above[c0 - 1]));
  }
}

// Tilted entries of slots [c0, c1] for base column x; slots c0 - 1 and
// c0 - 2 are known, except that slot -1 (only with c0 = 1) and pixel column
// -1 count as 0. A column needs only the two before it, so the rows of one
// column are independent; columns go one after another.
void tiltedColumns(int32_t levelH, int32_t stride, const uint8_t* level, int32_t pitch, int32_t x, int32_t c0,
                   int32_t c1, int32_t* entries) {
  std::memset(entries + c0, 0, sizeof(int32_t) * static_cast<size_t>(c1 - c0 + 1));
  int32_t c = c0;
  if (c == 1 || levelH < 2) {
    // The edge cases: the first window column, and one-row levels.
    for (; c <= c1 && (c == 1 || levelH < 2); ++c) {
      for (int32_t r = 1; r <= levelH; ++r) {
        const int64_t at = static_cast<int64_t>(r) * stride + c;
        const uint8_t* row = level + static_cast<int64_t>(r - 1) * pitch;
        const uint32_t p1 = row[x + c - 1];
        const uint32_t p2 = x + c - 2 >= 0 ? row[x + c - 2] : 0u;
        const uint32_t left2 = c >= 2 ? u(entries[at - 2]) : 0u;
        uint32_t v;
        if (levelH == 1) {
          v = u(entries[at - 1]) + p1;
        } else if (r == 1) {
          v = u(entries[at + stride - 1]) + p1 + p2;
        } else if (r == levelH) {
          v = u(entries[at - stride - 1]) + p1 + p2;
        } else {
          v = u(entries[at - stride - 1]) + u(entries[at + stride - 1]) - left2 + p1 + p2;
        }
        entries[at] = static_cast<int32_t>(v);
      }
    }
  }
  for (; c <= c1; ++c) {
    const uint8_t* px = level + x + c - 2;
    int32_t* e = entries + stride + c;
    // Top row, inner rows, bottom row.
    e[0] = static_cast<int32_t>(u(e[stride - 1]) + px[0] + px[1]);
    e += stride;
    px += pitch;
    for (int32_t r = 2; r < levelH; ++r, e += stride, px += pitch) {
      e[0] = static_cast<int32_t>(u(e[-stride - 1]) + u(e[stride - 1]) - u(e[-2]) + px[0] + px[1]);
    }
    e[0] = static_cast<int32_t>(u(e[-stride - 1]) + px[0] + px[1]);
  }
}

inline bool slotNeeded(const uint64_t* mask, int32_t slot) {
  return mask == nullptr || ((mask[slot >> 6] >> (slot & 63)) & 1u) != 0;
}

// Cells of slots [c0, c1] (1 <= c0, c1 + 1 <= W) from the entries; with a
// mask only those whose row slot (slotOffset + c) is set.
void buildCells(int32_t levelH, int32_t stride, int32_t c0, int32_t c1, const int32_t* entries,
                FeatureCell* cells, const uint64_t* mask = nullptr, int32_t slotOffset = 0) {
  if (mask != nullptr) {
    // Runs of needed slots, each built like a full range.
    for (int32_t c = c0; c <= c1;) {
      if (!slotNeeded(mask, slotOffset + c)) {
        ++c;
        continue;
      }
      int32_t end = c;
      while (end + 1 <= c1 && slotNeeded(mask, slotOffset + end + 1)) ++end;
      buildCells(levelH, stride, c, end, entries, cells);
      c = end + 1;
    }
    return;
  }
  for (int32_t r = 1; r <= levelH - 1; ++r) {
    const int32_t* up = entries + static_cast<int64_t>(r - 1) * stride;
    const int32_t* down = entries + static_cast<int64_t>(r + 1) * stride;
    FeatureCell* out = cells + static_cast<int64_t>(r) * stride;
    int32_t c = c0;
    for (; c + 3 <= c1; c += 4) {
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(up + c - 1));
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(up + c + 1));
      const __m128i d0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(down + c - 1));
      const __m128i d1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(down + c + 1));
      const __m128i t0 = _mm_unpacklo_epi32(a, b);
      const __m128i t1 = _mm_unpacklo_epi32(d0, d1);
      const __m128i t2 = _mm_unpackhi_epi32(a, b);
      const __m128i t3 = _mm_unpackhi_epi32(d0, d1);
      _mm_store_si128(reinterpret_cast<__m128i*>(out + c), _mm_unpacklo_epi64(t0, t1));
      _mm_store_si128(reinterpret_cast<__m128i*>(out + c + 1), _mm_unpackhi_epi64(t0, t1));
      _mm_store_si128(reinterpret_cast<__m128i*>(out + c + 2), _mm_unpacklo_epi64(t2, t3));
      _mm_store_si128(reinterpret_cast<__m128i*>(out + c + 3), _mm_unpackhi_epi64(t2, t3));
    }
    for (; c <= c1; ++c) {
      out[c] = FeatureCell{{up[c - 1], up[c + 1], down[c - 1], down[c + 1]}};
    }
  }
}

}  // namespace

void initLevelStrip(int32_t levelH, int32_t windowWidth, const uint8_t* level, int32_t pitch, int32_t* entries,
                    FeatureCell* cells) {
  const int32_t stride = 2 * windowWidth + 2;
  int32_t* tilted = entries + windowWidth + 1;
  for (int32_t r = 0; r <= levelH; ++r) {
    entries[static_cast<int64_t>(r) * stride] = 0;
    tilted[static_cast<int64_t>(r) * stride] = 0;
  }
  plainColumns(levelH, stride, level, pitch, 0, 1, windowWidth, entries);
  tiltedColumns(levelH, stride, level, pitch, 0, 1, windowWidth, tilted);
  buildCells(levelH, stride, 1, windowWidth - 1, entries, cells);
  buildCells(levelH, stride, 1, windowWidth - 1, tilted, cells + windowWidth + 1);
}

void advanceLevelStrip(int32_t levelH, int32_t x, int32_t stepX, int32_t windowWidth, const uint8_t* level,
                       int32_t pitch, int32_t* entries, FeatureCell* cells, const uint64_t* neededSlots) {
  const int32_t stride = 2 * windowWidth + 2;
  // Pieces of at most W - 1 columns keep the two columns before the newest
  // ones inside the strip, where the recurrences find them; both halves
  // advance piece by piece because a piece overwrites what the other half
  // held two pieces earlier.
  const int32_t maxPiece = windowWidth - 1;
  if (stepX > maxPiece) neededSlots = nullptr;
  int32_t from = x - stepX < 0 ? 0 : x - stepX;
  while (from < x) {
    const int32_t k = x - from < maxPiece ? x - from : maxPiece;
    const int32_t to = from + k;
    int32_t* e = entries - (x - to);
    FeatureCell* cl = cells - (x - to);
    plainColumns(levelH, stride, level, pitch, to, windowWidth - k + 1, windowWidth, e);
    tiltedColumns(levelH, stride, level, pitch, to, windowWidth - k + 1, windowWidth, e + windowWidth + 1);
    buildCells(levelH, stride, windowWidth - k, windowWidth - 1, e, cl, neededSlots, 0);
    buildCells(levelH, stride, windowWidth - k, windowWidth - 1, e + windowWidth + 1, cl + windowWidth + 1,
               neededSlots, windowWidth + 1);
    from = to;
  }
}

void cellsNeededForStep(const uint64_t* usedSlots, int32_t windowWidth, int32_t stepX, uint64_t* neededSlots) {
  const int32_t slots = 2 * windowWidth + 2;
  for (int32_t i = 0; i < (slots + 63) / 64; ++i) neededSlots[i] = 0;
  for (int32_t slot = 0; slot < slots; ++slot) {
    const int32_t lowest = slot <= windowWidth ? 1 : windowWidth + 2;
    const bool needed = slotNeeded(usedSlots, slot) ||
                        (slot - stepX >= lowest && slotNeeded(neededSlots, slot - stepX));
    if (needed) neededSlots[slot >> 6] |= uint64_t{1} << (slot & 63);
  }
}

}  // namespace grip
