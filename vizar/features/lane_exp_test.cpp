#include "vizar/features/lane_exp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <vector>

#include "platform/cpu_features.h"

namespace vizar {
namespace {

uint32_t bitsOf(float f) {
  uint32_t u;
  std::memcpy(&u, &f, sizeof u);
  return u;
}

float floatOf(uint32_t u) {
  float f;
  std::memcpy(&f, &u, sizeof f);
  return f;
}

void expSse(const float* in, float* out) { _mm_storeu_ps(out, expLanes(_mm_loadu_ps(in))); }

__attribute__((target("avx2"))) void expAvx2(const float* in, float* out) {
  _mm256_storeu_ps(out, expLanes(_mm256_loadu_ps(in)));
}

// Both paths over `in` (padded to whole groups of eight with zeros); each
// result must have std::exp's bits (NaN: any NaN). Returns the mismatches.
int64_t mismatches(const std::vector<float>& in, bool avx2) {
  std::vector<float> x(in);
  x.resize((x.size() + 7) / 8 * 8, 0.0f);
  std::vector<float> got(x.size());
  for (size_t i = 0; i < x.size(); i += 8) {
    if (avx2) {
      expAvx2(x.data() + i, got.data() + i);
    } else {
      expSse(x.data() + i, got.data() + i);
      expSse(x.data() + i + 4, got.data() + i + 4);
    }
  }
  int64_t bad = 0;
  for (size_t i = 0; i < in.size(); ++i) {
    const float want = std::exp(x[i]);
    const bool same = std::isnan(want) ? std::isnan(got[i]) : bitsOf(want) == bitsOf(got[i]);
    if (!same && bad++ < 5) {
      ADD_FAILURE() << (avx2 ? "avx2 " : "sse ") << "exp(" << x[i] << ") = " << got[i] << ", want " << want;
    }
  }
  return bad;
}

std::vector<bool> paths() {
  std::vector<bool> p{false};
  if (platform::cpuHasAvx2()) p.push_back(true);
  return p;
}

// From the exhaustive run below: the arguments where the library's expf
// departs from the correctly rounded value farthest from a midpoint (the
// window must cover them), then those whose double lies closest to one.
const uint32_t kHardCases[] = {
    0xbbe7328fu, 0xbbe3e62au, 0xbbe0cfb9u, 0xbbe4d655u, 0xbbe06681u, 0xbbe983c0u,
    0xbbf0edf1u, 0xbf81eadfu, 0xb3000000u, 0xbae0e25cu, 0xbc2a461au, 0xbbb70ee8u,
};

TEST(LaneExp, EqualsTheScalarExpOnADenseSampleAndTheHardCases) {
  std::vector<float> in;
  // Every 61st float of [-2, 0] (about 17.6 million), then every float
  // near both ends and around the binade edges of the results.
  const uint32_t top = bitsOf(2.0f);
  for (uint32_t u = 0; u <= top; u += 61) in.push_back(-floatOf(u));
  for (uint32_t u = 0; u < 4096; ++u) in.push_back(-floatOf(u));
  for (uint32_t u = top - 4096; u <= top; ++u) in.push_back(-floatOf(u));
  for (const float edge : {-0.6931472f, -1.3862944f}) {  // exp = 0.5, 0.25
    for (int32_t k = -2048; k <= 2048; ++k) in.push_back(floatOf(bitsOf(edge) + static_cast<uint32_t>(k)));
  }
  for (const uint32_t u : kHardCases) in.push_back(floatOf(u));
  in.push_back(0.0f);
  for (const bool avx2 : paths()) EXPECT_EQ(mismatches(in, avx2), 0) << avx2;
}

TEST(LaneExp, ArgumentsOutsideTheRangeTakeTheScalarExp) {
  const float inf = std::numeric_limits<float>::infinity();
  const std::vector<float> in = {
      -2.0000002f, -3.0f, -88.0f, -104.0f, -1e38f, -inf, 1e-30f, 0.5f, 1.0f, 88.7f, 89.0f, 1e38f, inf,
      std::numeric_limits<float>::quiet_NaN(), -std::numeric_limits<float>::denorm_min(), -0.0f};
  for (const bool avx2 : paths()) EXPECT_EQ(mismatches(in, avx2), 0) << avx2;
}

// Every float of [-2, 0] through both paths against std::exp: about 1.07
// billion arguments, a few seconds each path. Run once by hand with
// --gtest_also_run_disabled_tests --gtest_filter=LaneExp.DISABLED_*; it also
// reports how many lanes took the scalar expf and the closest arguments to a
// midpoint (the source of kHardCases).
TEST(LaneExp, DISABLED_EveryFloatOfTheRange) {
  using namespace lane_exp_detail;
  const uint32_t top = bitsOf(2.0f);
  for (const bool avx2 : paths()) {
    const auto start = std::chrono::steady_clock::now();
    int64_t checked = 0, bad = 0, scalar = 0;
    int widest = -1;
    std::vector<std::pair<int, uint32_t>> closest, departures;
    alignas(32) float in[8], out[8];
    for (uint64_t base = 0; base <= top; base += 8) {
      for (uint32_t i = 0; i < 8; ++i) {
        const uint64_t u = base + i;
        in[i] = u <= top ? -floatOf(static_cast<uint32_t>(u)) : 0.0f;
      }
      if (avx2) {
        expAvx2(in, out);
      } else {
        expSse(in, out);
        expSse(in + 4, out + 4);
      }
      for (uint32_t i = 0; i < 8 && base + i <= top; ++i) {
        ++checked;
        if (bitsOf(out[i]) != bitsOf(std::exp(in[i])) && bad++ < 5) {
          ADD_FAILURE() << "exp(" << in[i] << ") = " << out[i] << ", want " << std::exp(in[i]);
        }
        // The lane's distance from a midpoint, as expLanes sees it.
        const __m128d d = expDouble(_mm_set1_pd(static_cast<double>(in[i])));
        uint64_t dbits;
        std::memcpy(&dbits, &d, sizeof dbits);
        const int off = std::abs(static_cast<int>(dbits & ((1u << 29) - 1)) - kMidpoint);
        if (off < kWindow) ++scalar;
        if (off < 64) closest.push_back({off, bitsOf(in[i])});
        // How close to a midpoint the library's expf still departs from the
        // double rounded to float: the window must reach beyond it.
        if (static_cast<float>(_mm_cvtsd_f64(d)) != std::exp(in[i])) {
          widest = std::max(widest, off);
          departures.push_back({off, bitsOf(in[i])});
        }
      }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%s: %lld floats checked, %lld differ, %lld took the scalar expf, %.1f s; expf departs from the "
                "rounded double up to %d units from a midpoint (window %d)\n",
                avx2 ? "avx2" : "sse", static_cast<long long>(checked), static_cast<long long>(bad),
                static_cast<long long>(scalar), seconds, widest, kWindow);
    std::sort(closest.begin(), closest.end());
    std::sort(departures.rbegin(), departures.rend());
    std::printf("%zu departures; the farthest from a midpoint, then the closest arguments:\n", departures.size());
    for (size_t k = 0; k < departures.size() && k < 6; ++k) {
      std::printf("  0x%08xu (%.9g): %d units\n", departures[k].second, floatOf(departures[k].second), departures[k].first);
    }
    for (size_t k = 0; k < closest.size() && k < 6; ++k) {
      std::printf("  0x%08xu (%.9g): %d units\n", closest[k].second, floatOf(closest[k].second), closest[k].first);
    }
    EXPECT_EQ(bad, 0);
    EXPECT_EQ(checked, static_cast<int64_t>(top) + 1);
  }
}

}  // namespace
}  // namespace vizar
