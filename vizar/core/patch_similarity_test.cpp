/*
 * Checks the patch kernels against plain scalar loops, hand-worked correlations and special cases.
 * Random patches sit in guard buffers, so reads past the end of a patch are exercised along with
 * the arithmetic. The same input goes to an entry and to its kernels, which covers both the size
 * choice and the fallback of the sized kernels. In the random test correlations are compared bit
 * for bit with patchNccKernel, whose values are tied down separately by the hand-worked rows.
 */
#include "vizar/core/patch_similarity.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdlib>
#include <vector>

#include "platform/crt_random.h"
#include "testing/guard_buffer.h"

namespace vizar {
namespace {

using testing_support::GuardBuffer;

struct Sums {
  uint64_t si = 0, sii = 0, st = 0, stt = 0, sit = 0;
};

// Plain loops without chunks, masks or narrow lanes, so a mistake in those parts of the vector
// code cannot repeat here.
Sums referenceSums(const uint8_t* image, int stride, const uint8_t* templ, int s) {
  Sums out;
  for (int y = 0; y < s; ++y) {
    for (int x = 0; x < s; ++x) {
      const uint64_t i = image[y * stride + x];
      const uint64_t t = templ[y * s + x];
      out.si += i;
      out.sii += i * i;
      out.st += t;
      out.stt += t * t;
      out.sit += i * t;
    }
  }
  return out;
}

int64_t referenceSad(const uint8_t* image, int stride, const uint8_t* templ, int s, bool centred) {
  // c is added inside the absolute value for each pixel below, and 0 turns the same loop into the
  // plain sum.
  const int c = centred ? templ[(s / 2) * s + s / 2] - image[(s / 2) * stride + s / 2] : 0;
  int64_t sum = 0;
  for (int y = 0; y < s; ++y)
    for (int x = 0; x < s; ++x) sum += std::abs(image[y * stride + x] - templ[y * s + x] + c);
  return sum;
}

// An image patch that ends exactly at a guard page (its last row is the last
// thing in the buffer) and a contiguous template that does the same.
struct PatchPair {
  // The image stops after the s bytes of its last row instead of a whole stride: size 3 with
  // stride 5 gives 13 bytes.
  PatchPair(int size, int rowStride)
      : s(size), stride(rowStride), image(static_cast<size_t>((size - 1) * rowStride + size)),
        templ(static_cast<size_t>(size * size)) {
    // The cast keeps the low byte after the shift, which is bits 22 to 29 of the random value.
    for (size_t i = 0; i < image.size(); ++i) image.data()[i] = static_cast<uint8_t>(platform::crtRand() >> 22);
    for (size_t i = 0; i < templ.size(); ++i) templ.data()[i] = static_cast<uint8_t>(platform::crtRand() >> 22);
  }
  int s, stride;
  GuardBuffer image, templ;
};

TEST(PatchSimilarity, EverySizePathGivesTheReferenceSums) {
  platform::crtSrand(21);
  // This range reaches the three bodies and their edges: 8 and 16 fill one chunk, 17 is the first
  // general size and has a one-byte tail, 32 is two full chunks, and 33 adds a one-byte tail to
  // them.
  for (int s = 1; s <= 33; ++s) {
    // extra is the padding between rows; 0 makes the image contiguous like the template.
    for (int extra : {0, 1, 5, 17}) {
      PatchPair p(s, s + extra);
      const Sums ref = referenceSums(p.image.data(), p.stride, p.templ.data(), s);
      // Passing the template as the image too makes si and sii its own sum and sum of squares.
      const Sums tpl = referenceSums(p.templ.data(), s, p.templ.data(), s);

      using StatsFn = void (*)(const uint8_t*, int32_t, uint64_t*, uint64_t*);
      for (StatsFn fn : {patchStats, patchStatsKernel, patchStats8Kernel, patchStats16Kernel}) {
        // Starting from 1 lets a function that leaves its outputs unwritten be noticed.
        uint64_t sum = 1, sumSq = 1;
        fn(p.templ.data(), s, &sum, &sumSq);
        EXPECT_EQ(sum, tpl.si) << s;
        EXPECT_EQ(sumSq, tpl.sii) << s;
      }

      // The general kernel is the definition (checked on hand-worked rows
      // below); every sized body and entry gives its bits.
      const float ncc = patchNccKernel(p.image.data(), p.templ.data(), p.stride, s);
      using NccFn = float (*)(const uint8_t*, const uint8_t*, int32_t, int32_t);
      // Comparing bit patterns is stricter than comparing floats, which would accept 0 and -0 as
      // equal.
      for (NccFn fn : {patchNcc, patchNccKernel, patchNcc8Kernel, patchNcc16Kernel})
        EXPECT_EQ(std::bit_cast<uint32_t>(fn(p.image.data(), p.templ.data(), p.stride, s)),
                  std::bit_cast<uint32_t>(ncc))
            << "s " << s << " stride " << p.stride;
      using NccStatsFn = float (*)(const uint8_t*, const uint8_t*, int32_t, int32_t, uint64_t, uint64_t);
      for (NccStatsFn fn : {patchNccWithStats, patchNccWithStatsKernel, patchNccWithStats8Kernel,
                            patchNccWithStats16Kernel})
        EXPECT_EQ(std::bit_cast<uint32_t>(fn(p.image.data(), p.templ.data(), p.stride, s, ref.st, ref.stt)),
                  std::bit_cast<uint32_t>(ncc))
            << "s " << s << " stride " << p.stride;

      using SadFn = int32_t (*)(const uint8_t*, const uint8_t*, int32_t, int32_t, int32_t, uint8_t);
      const int64_t sad = referenceSad(p.image.data(), p.stride, p.templ.data(), s, false);
      // earlyExit is 0, so the threshold of 0 must have no effect on the sum.
      for (SadFn fn : {patchSad, patchSadKernel, patchSad16Kernel})
        EXPECT_EQ(fn(p.image.data(), p.templ.data(), p.stride, s, 0, 0), sad) << s;
      const int64_t centred = referenceSad(p.image.data(), p.stride, p.templ.data(), s, true);
      for (SadFn fn : {patchSadCentred, patchSadCentredKernel, patchSadCentred8Kernel,
                       patchSadCentred16Kernel})
        EXPECT_EQ(fn(p.image.data(), p.templ.data(), p.stride, s, 0, 0), centred) << s;
    }
  }
}

// Correlations worked out by hand: the result is r |r| for the correlation
// coefficient r of the two patches.
TEST(PatchSimilarity, NccOfHandWorkedPatches) {
  struct Row {
    const char* what;
    int s, stride;
    std::vector<uint8_t> image;  // s rows of stride bytes
    std::vector<uint8_t> templ;  // s x s
    float expected;
  };
  const Row rows[] = {
      // Template twice the image: r = 1.
      {"scaled", 2, 2, {0, 1, 2, 3}, {0, 2, 4, 6}, 1.0f},
      // Deviations (-1.5, -.5, .5, 1.5) against (-1.5, .5, -.5, 1.5): r = 4 / 5.
      {"swapped middle", 2, 2, {1, 2, 3, 4}, {1, 3, 2, 4}, 0.64f},
      // Two different single bright pixels among four: r = -1 / 3.
      {"disjoint spots", 2, 2, {0, 0, 0, 4}, {0, 0, 4, 0}, -1.0f / 9.0f},
      // Right column against the right two columns: r = (1/9) / (2/9) = 1/2.
      // The image rows carry two padding bytes that must not count.
      {"edge against band", 3, 5, {0, 0, 9, 77, 200, 0, 0, 9, 1, 2, 0, 0, 9},
       {0, 9, 9, 0, 9, 9, 0, 9, 9}, 0.25f},
      // The same with the template inverted: r = -1/2.
      {"edge against inverted band", 3, 5, {0, 0, 9, 77, 200, 0, 0, 9, 1, 2, 0, 0, 9},
       {9, 0, 0, 9, 0, 0, 9, 0, 0}, -0.25f},
      {"flat template", 2, 2, {0, 1, 2, 3}, {7, 7, 7, 7}, 0.0f},
      {"flat image", 2, 2, {5, 5, 5, 5}, {0, 2, 4, 6}, 0.0f},
  };
  using NccFn = float (*)(const uint8_t*, const uint8_t*, int32_t, int32_t);
  using NccStatsFn = float (*)(const uint8_t*, const uint8_t*, int32_t, int32_t, uint64_t, uint64_t);
  for (const Row& row : rows) {
    uint64_t sum = 0, sumSq = 0;
    patchStats(row.templ.data(), row.s, &sum, &sumSq);
    // In the padded 3 x 3 rows the 8-byte load of row 0 also picks up 77 and 200, and the mask has
    // to remove them.
    for (NccFn fn : {patchNcc, patchNccKernel, patchNcc8Kernel, patchNcc16Kernel})
      EXPECT_NEAR(fn(row.image.data(), row.templ.data(), row.stride, row.s), row.expected, 1e-6f)
          << row.what;
    for (NccStatsFn fn : {patchNccWithStats, patchNccWithStatsKernel, patchNccWithStats8Kernel,
                          patchNccWithStats16Kernel})
      EXPECT_NEAR(fn(row.image.data(), row.templ.data(), row.stride, row.s, sum, sumSq), row.expected,
                  1e-6f)
          << row.what;
  }
}

TEST(PatchSimilarity, IdenticalNegativeAndFlatPatches) {
  // 8 and 16 fill their chunks exactly, while 5 and 21 both end in a 5-byte tail.
  for (int s : {8, 16, 5, 21}) {
    std::vector<uint8_t> a(s * s), neg(s * s), flat(s * s, 90);
    for (int i = 0; i < s * s; ++i) {
      a[i] = static_cast<uint8_t>((i * 53 + i / s * 7) % 256);
      // 255 - a falls by one for each step that a rises, so the coefficient of the two patches is
      // -1.
      neg[i] = static_cast<uint8_t>(255 - a[i]);
    }
    uint64_t sum, sumSq;
    patchStats(a.data(), s, &sum, &sumSq);
    // With the same patch on both sides cov, vi and vt come from identical operations on equal
    // sums, so the quotient is exactly 1 and needs no tolerance.
    EXPECT_EQ(patchNcc(a.data(), a.data(), s, s), 1.0f) << s;
    EXPECT_EQ(patchNccWithStats(a.data(), a.data(), s, s, sum, sumSq), 1.0f) << s;
    EXPECT_NEAR(patchNcc(neg.data(), a.data(), s, s), -1.0f, 1e-5f) << s;
    EXPECT_NEAR(patchNccWithStats(neg.data(), a.data(), s, s, sum, sumSq), -1.0f, 1e-5f) << s;
    EXPECT_EQ(patchNcc(flat.data(), a.data(), s, s), 0.0f) << s;
    // Replaces the sums of a, because flat takes the template's place in the next call.
    patchStats(flat.data(), s, &sum, &sumSq);
    EXPECT_EQ(patchNccWithStats(a.data(), flat.data(), s, s, sum, sumSq), 0.0f) << s;
  }
}

TEST(PatchSimilarity, StatsOfSmallAndEmptyPatches) {
  const uint8_t twos[9] = {2, 2, 2, 2, 2, 2, 2, 2, 2};
  uint64_t sum = 0, sumSq = 0;
  patchStats(twos, 3, &sum, &sumSq);
  EXPECT_EQ(sum, 18u);
  EXPECT_EQ(sumSq, 36u);
  // sum and sumSq still hold 18 and 36 here, so the zeros expected below show that the empty case
  // writes its outputs.
  patchStats(twos, 0, &sum, &sumSq);
  EXPECT_EQ(sum, 0u);
  EXPECT_EQ(sumSq, 0u);
  EXPECT_EQ(patchNcc(twos, twos, 3, 0), 0.0f);
  // A negative size counts as empty, just as 0 does.
  EXPECT_EQ(patchSad(twos, twos, 3, -1, 0, 0), 0);
}

TEST(PatchSimilarity, SadEarlyExitIsExactBelowThresholdAndPartialAbove) {
  platform::crtSrand(4);
  // One size for each body: 8-wide, 16-wide and general.
  for (int s : {6, 12, 24}) {
    PatchPair p(s, s + 2);
    const int64_t full = referenceSad(p.image.data(), p.stride, p.templ.data(), s, false);
    const int64_t centred = referenceSad(p.image.data(), p.stride, p.templ.data(), s, true);
    // A threshold equal to the full sum is never exceeded, so early exit must not cut the sum
    // short.
    EXPECT_EQ(patchSad(p.image.data(), p.templ.data(), p.stride, s, static_cast<int32_t>(full), 1), full);
    EXPECT_EQ(patchSadCentred(p.image.data(), p.templ.data(), p.stride, s, static_cast<int32_t>(centred), 1),
              centred);
    // The total passes a third of the full sum at some row end, so the result lies above low. It
    // can still equal full if the last row is the one that crosses.
    const int32_t low = static_cast<int32_t>(full / 3);
    const int32_t partial = patchSad(p.image.data(), p.templ.data(), p.stride, s, low, 1);
    EXPECT_GT(partial, low);
    EXPECT_LE(partial, full);
    EXPECT_EQ(patchSad(p.image.data(), p.templ.data(), p.stride, s, low, 0), full);
  }
}

}  // namespace
}  // namespace vizar
