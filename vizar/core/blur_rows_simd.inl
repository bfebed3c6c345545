// Vector row bodies of the integer smoothing and reduction kernels, written
// once against a lane type L (Lanes128 or Lanes256) and included once per
// width by blur_rows.h. No load or store reaches past the pixels its row
// needs, so every width and every image end is safe; the last few pixels of a
// row go through the scalar formulas of blur_pixels.h.
//
// Included inside a struct that defines `using L = ...` and `using V8 = L::V`.

static constexpr int kB = L::kBytes;

// Horizontal rows from two loads: A holds the pixels from the first one the
// block needs, B those 16 bytes further. Per 128-bit lane, lo8(A) and hi8(A)
// are two consecutive 8-pixel runs (and hi8(A), lo8(B) the next pair), so the
// taps of 8 outputs are byte shifts (alignr) of one run pair. The same holds
// for both widths because each 128-bit lane of A and B is 16 bytes apart.
template <int K>
static V8 run(V8 first, V8 second) {
  if constexpr (K == 0) {
    return first;
  } else {
    return L::alignr<2 * K>(second, first);
  }
}

static V8 gauss5Of(V8 u, V8 v) {
  const V8 sum = L::add16(L::add16(u, run<4>(u, v)), L::slli16<2>(L::add16(run<1>(u, v), run<3>(u, v))));
  const V8 c = run<2>(u, v);
  return L::srli16<4>(L::add16(L::add16(sum, L::add16(L::slli16<2>(c), L::slli16<1>(c))), L::set16(8)));
}

static V8 gauss7Of(V8 u, V8 v) {
  V8 sum = L::slli16<1>(L::add16(u, run<6>(u, v)));
  sum = L::add16(sum, L::mul16(L::add16(run<1>(u, v), run<5>(u, v)), L::set16(7)));
  sum = L::add16(sum, L::mul16(L::add16(run<2>(u, v), run<4>(u, v)), L::set16(14)));
  sum = L::add16(sum, L::mul16(run<3>(u, v), L::set16(18)));
  return L::srli16<6>(L::add16(sum, L::set16(32)));
}

// Columns 2 to w - 3 of one row.
static void gauss5HRow(const uint8_t* s, uint8_t* d, int32_t w) {
  int32_t x = 2;
  // A = s[x - 2 ..], B = s[x + 14 ..]: the last byte read is x + 13 + kB.
  for (; x + 14 + kB <= w; x += kB) {
    const V8 a = L::load(s + x - 2), b = L::load(s + x + 14);
    const V8 a0 = L::lo8(a), a1 = L::hi8(a), b0 = L::lo8(b);
    L::store(d + x, L::packU8(gauss5Of(a0, a1), gauss5Of(a1, b0)));
  }
  const V8 k6 = L::set16(6), k8 = L::set16(8);
  for (; x + kB + 2 <= w; x += kB) {
    const V8 a = L::load(s + x - 2), b = L::load(s + x - 1), c = L::load(s + x),
             e = L::load(s + x + 1), f = L::load(s + x + 2);
    V8 lo = L::add16(L::add16(L::lo8(a), L::lo8(f)), L::slli16<2>(L::add16(L::lo8(b), L::lo8(e))));
    V8 hi = L::add16(L::add16(L::hi8(a), L::hi8(f)), L::slli16<2>(L::add16(L::hi8(b), L::hi8(e))));
    lo = L::srli16<4>(L::add16(L::add16(lo, L::mul16(L::lo8(c), k6)), k8));
    hi = L::srli16<4>(L::add16(L::add16(hi, L::mul16(L::hi8(c), k6)), k8));
    L::store(d + x, L::packU8(lo, hi));
  }
  for (; x < w - 2; ++x) d[x] = gauss5At(s + x, 1);
}

// Columns 3 to w - 4 of one row.
static void gauss7HRow(const uint8_t* s, uint8_t* d, int32_t w) {
  int32_t x = 3;
  // A = s[x - 3 ..], B = s[x + 13 ..]: the last byte read is x + 12 + kB.
  for (; x + 13 + kB <= w; x += kB) {
    const V8 a = L::load(s + x - 3), b = L::load(s + x + 13);
    const V8 a0 = L::lo8(a), a1 = L::hi8(a), b0 = L::lo8(b);
    L::store(d + x, L::packU8(gauss7Of(a0, a1), gauss7Of(a1, b0)));
  }
  const V8 k7 = L::set16(7), k14 = L::set16(14), k18 = L::set16(18), k32 = L::set16(32);
  for (; x + kB + 3 <= w; x += kB) {
    const V8 m3 = L::load(s + x - 3), m2 = L::load(s + x - 2), m1 = L::load(s + x - 1),
             c = L::load(s + x), p1 = L::load(s + x + 1), p2 = L::load(s + x + 2),
             p3 = L::load(s + x + 3);
    V8 lo = L::slli16<1>(L::add16(L::lo8(m3), L::lo8(p3)));
    lo = L::add16(lo, L::mul16(L::add16(L::lo8(m2), L::lo8(p2)), k7));
    lo = L::add16(lo, L::mul16(L::add16(L::lo8(m1), L::lo8(p1)), k14));
    lo = L::srli16<6>(L::add16(L::add16(lo, L::mul16(L::lo8(c), k18)), k32));
    V8 hi = L::slli16<1>(L::add16(L::hi8(m3), L::hi8(p3)));
    hi = L::add16(hi, L::mul16(L::add16(L::hi8(m2), L::hi8(p2)), k7));
    hi = L::add16(hi, L::mul16(L::add16(L::hi8(m1), L::hi8(p1)), k14));
    hi = L::srli16<6>(L::add16(L::add16(hi, L::mul16(L::hi8(c), k18)), k32));
    L::store(d + x, L::packU8(lo, hi));
  }
  for (; x < w - 3; ++x) d[x] = gauss7At(s + x, 1);
}

// Columns x0 to x1 - 1 of the output row centred on source row c (stride w).
static void gauss5VRow(const uint8_t* c, uint8_t* d, int32_t w, int32_t x0, int32_t x1) {
  int32_t x = x0;
  const V8 k6 = L::set16(6), k8 = L::set16(8);
  for (; x + kB <= x1; x += kB) {
    const V8 a = L::load(c + x - 2 * w), b = L::load(c + x - w), m = L::load(c + x),
             e = L::load(c + x + w), f = L::load(c + x + 2 * w);
    V8 lo = L::add16(L::add16(L::lo8(a), L::lo8(f)), L::slli16<2>(L::add16(L::lo8(b), L::lo8(e))));
    V8 hi = L::add16(L::add16(L::hi8(a), L::hi8(f)), L::slli16<2>(L::add16(L::hi8(b), L::hi8(e))));
    lo = L::srli16<4>(L::add16(L::add16(lo, L::mul16(L::lo8(m), k6)), k8));
    hi = L::srli16<4>(L::add16(L::add16(hi, L::mul16(L::hi8(m), k6)), k8));
    L::store(d + x, L::packU8(lo, hi));
  }
  for (; x < x1; ++x) d[x] = gauss5At(c + x, w);
}

static void gauss7VRow(const uint8_t* c, uint8_t* d, int32_t w, int32_t x0, int32_t x1) {
  int32_t x = x0;
  const V8 k7 = L::set16(7), k14 = L::set16(14), k18 = L::set16(18), k32 = L::set16(32);
  for (; x + kB <= x1; x += kB) {
    const V8 m3 = L::load(c + x - 3 * w), m2 = L::load(c + x - 2 * w), m1 = L::load(c + x - w),
             m = L::load(c + x), p1 = L::load(c + x + w), p2 = L::load(c + x + 2 * w),
             p3 = L::load(c + x + 3 * w);
    V8 lo = L::slli16<1>(L::add16(L::lo8(m3), L::lo8(p3)));
    lo = L::add16(lo, L::mul16(L::add16(L::lo8(m2), L::lo8(p2)), k7));
    lo = L::add16(lo, L::mul16(L::add16(L::lo8(m1), L::lo8(p1)), k14));
    lo = L::srli16<6>(L::add16(L::add16(lo, L::mul16(L::lo8(m), k18)), k32));
    V8 hi = L::slli16<1>(L::add16(L::hi8(m3), L::hi8(p3)));
    hi = L::add16(hi, L::mul16(L::add16(L::hi8(m2), L::hi8(p2)), k7));
    hi = L::add16(hi, L::mul16(L::add16(L::hi8(m1), L::hi8(p1)), k14));
    hi = L::srli16<6>(L::add16(L::add16(hi, L::mul16(L::hi8(m), k18)), k32));
    L::store(d + x, L::packU8(lo, hi));
  }
  for (; x < x1; ++x) d[x] = gauss7At(c + x, w);
}

// [1 4 6 4 1] of signed 16-bit values in 32-bit lanes, step apart (in
// elements), for columns x0 to x1 - 1 centred at c.
static V8 s16Taps32(V8 a, V8 b, V8 m, V8 e, V8 f) {
  const V8 sum = L::add32(L::add32(a, f), L::slli32<2>(L::add32(b, e)));
  const V8 six = L::add32(L::slli32<2>(m), L::slli32<1>(m));
  return L::srai32<4>(L::add32(L::add32(sum, six), L::set32(8)));
}

static void gauss5S16Run(const int16_t* c, int16_t* d, ptrdiff_t step, int32_t x0, int32_t x1) {
  constexpr int kW = kB / 2;  // elements per vector
  int32_t x = x0;
  for (; x + kW <= x1; x += kW) {
    const V8 a = L::load(c + x - 2 * step), b = L::load(c + x - step), m = L::load(c + x),
             e = L::load(c + x + step), f = L::load(c + x + 2 * step);
    const V8 lo = s16Taps32(L::lo16s(a), L::lo16s(b), L::lo16s(m), L::lo16s(e), L::lo16s(f));
    const V8 hi = s16Taps32(L::hi16s(a), L::hi16s(b), L::hi16s(m), L::hi16s(e), L::hi16s(f));
    L::store(d + x, L::packS16(lo, hi));
  }
  for (; x < x1; ++x) d[x] = gauss5S16At(c + x, step);
}

// Laplacian of the output row centred at c (stride w, distance dd),
// columns x0 to x1 - 1, into 16-bit or 8-bit results.
static void laplacianLanes(const uint8_t* c, int32_t w, int32_t dd, int32_t x, V8* lo, V8* hi) {
  const V8 l = L::load(c + x - dd), r = L::load(c + x + dd), u = L::load(c + x - dd * w),
           n = L::load(c + x + dd * w), m = L::load(c + x);
  *lo = L::sub16(L::add16(L::add16(L::lo8(l), L::lo8(r)), L::add16(L::lo8(u), L::lo8(n))),
                 L::slli16<2>(L::lo8(m)));
  *hi = L::sub16(L::add16(L::add16(L::hi8(l), L::hi8(r)), L::add16(L::hi8(u), L::hi8(n))),
                 L::slli16<2>(L::hi8(m)));
}

static void laplacianS16Row(const uint8_t* c, int16_t* d, int32_t w, int32_t dd, int32_t x0,
                            int32_t x1) {
  int32_t x = x0;
  for (; x + kB <= x1; x += kB) {
    V8 lo, hi;
    laplacianLanes(c, w, dd, x, &lo, &hi);
    L::storeWords(d + x, lo, hi);
  }
  for (; x < x1; ++x) d[x] = laplacianAt(c + x, w, dd);
}

static void laplacianS8Row(const uint8_t* c, int8_t* d, int32_t w, int32_t dd, int32_t x0,
                           int32_t x1) {
  int32_t x = x0;
  const V8 k4 = L::set16(4);
  for (; x + kB <= x1; x += kB) {
    V8 lo, hi;
    laplacianLanes(c, w, dd, x, &lo, &hi);
    // packs saturates +1020 (128 after the shift) to 127.
    L::store(d + x, L::packS8(L::srai16<3>(L::add16(lo, k4)), L::srai16<3>(L::add16(hi, k4))));
  }
  for (; x < x1; ++x) d[x] = laplacianS8Of(laplacianAt(c + x, w, dd));
}

// One-channel 2 x 2 means of rows r0 and r1 into outW outputs.
static void downsample2x2Row(const uint8_t* r0, const uint8_t* r1, uint8_t* d, int32_t outW) {
  int32_t x = 0;
  const V8 k2 = L::set16(2);
  for (; x + kB <= outW; x += kB) {
    const V8 a0 = L::load(r0 + 2 * x), a1 = L::load(r0 + 2 * x + kB);
    const V8 b0 = L::load(r1 + 2 * x), b1 = L::load(r1 + 2 * x + kB);
    const V8 s0 = L::add16(L::add16(L::even8(a0), L::odd8(a0)), L::add16(L::even8(b0), L::odd8(b0)));
    const V8 s1 = L::add16(L::add16(L::even8(a1), L::odd8(a1)), L::add16(L::even8(b1), L::odd8(b1)));
    L::store(d + x, L::packU8Ordered(L::srli16<2>(L::add16(s0, k2)), L::srli16<2>(L::add16(s1, k2))));
  }
  for (; x < outW; ++x) {
    d[x] = static_cast<uint8_t>((r0[2 * x] + r0[2 * x + 1] + r1[2 * x] + r1[2 * x + 1] + 2) >> 2);
  }
}

// Every second byte of a row: outW outputs from 2 x outW - 1 source bytes.
static void decimate2Row(const uint8_t* s, uint8_t* d, int32_t outW) {
  int32_t x = 0;
  // 2 x kB source bytes per block; the last needed byte is 2(x + kB - 1).
  for (; 2 * (x + kB) <= 2 * outW - 1; x += kB) {
    L::store(d + x, L::packU8Ordered(L::even8(L::load(s + 2 * x)), L::even8(L::load(s + 2 * x + kB))));
  }
  for (; x < outW; ++x) d[x] = s[2 * x];
}

// Vertical [1 4 6 4 1] over all w columns of the rows around c (stride w).
static void pyramidVRow(const uint8_t* c, uint8_t* d, int32_t w) { gauss5VRow(c, d, w, 0, w); }

// Outputs x = 1 to last of the horizontal pyramid step: 5 taps over
// t[2x - 2 .. 2x + 2].
static void pyramidHRow(const uint8_t* t, uint8_t* d, int32_t last) {
  int32_t x = 1;
  const V8 k6 = L::set16(6), k8 = L::set16(8);
  // Block of kB outputs reads t[2x - 2 .. 2x - 2 + 2 kB + 3].
  for (; 2 * (x + kB) + 2 <= 2 * last + 3; x += kB) {
    const uint8_t* p = t + 2 * x - 2;
    V8 half[2];
    for (int h = 0; h < 2; ++h) {
      const uint8_t* q = p + h * kB;
      const V8 a = L::load(q), b = L::load(q + 2), c = L::load(q + 4);
      V8 s = L::add16(L::add16(L::even8(a), L::even8(c)),
                      L::slli16<2>(L::add16(L::odd8(a), L::odd8(b))));
      s = L::add16(s, L::mul16(L::even8(b), k6));
      half[h] = L::srli16<4>(L::add16(s, k8));
    }
    L::store(d + x, L::packU8Ordered(half[0], half[1]));
  }
  for (; x <= last; ++x) d[x] = gauss5At(t + 2 * x, 1);
}

// Shift-arithmetic taps (a, b, c) along a row (step 1, columns 2 to w - 3)
// or down a column (step w, columns x0 to x1 - 1); taps must fit the shift.
static void smooth5ShiftRun(const uint8_t* c, uint8_t* d, ptrdiff_t step, int32_t x0, int32_t x1,
                            const uint8_t* taps) {
  int32_t x = x0;
  const V8 ta = L::set16(taps[0]), tb = L::set16(taps[1]), tc = L::set16(taps[2]),
           k64 = L::set16(64);
  for (; x + kB <= x1; x += kB) {
    const V8 a = L::load(c + x - 2 * step), b = L::load(c + x - step), m = L::load(c + x),
             e = L::load(c + x + step), f = L::load(c + x + 2 * step);
    V8 lo = L::mul16(L::add16(L::lo8(a), L::lo8(f)), ta);
    lo = L::add16(lo, L::mul16(L::add16(L::lo8(b), L::lo8(e)), tb));
    lo = L::srli16<7>(L::add16(L::add16(lo, L::mul16(L::lo8(m), tc)), k64));
    V8 hi = L::mul16(L::add16(L::hi8(a), L::hi8(f)), ta);
    hi = L::add16(hi, L::mul16(L::add16(L::hi8(b), L::hi8(e)), tb));
    hi = L::srli16<7>(L::add16(L::add16(hi, L::mul16(L::hi8(m), tc)), k64));
    L::store(d + x, L::packU8(lo, hi));
  }
  for (; x < x1; ++x) d[x] = smooth5ShiftAt(c + x, step, taps);
}

// Columns 2 to w - 3 of one row with shift-arithmetic taps, from two loads
// per block as in gauss5HRow.
static void smooth5ShiftHRow(const uint8_t* s, uint8_t* d, int32_t w, const uint8_t* taps) {
  int32_t x = 2;
  const V8 ta = L::set16(taps[0]), tb = L::set16(taps[1]), tc = L::set16(taps[2]),
           k64 = L::set16(64);
  auto taps5 = [&](V8 u, V8 v) {
    V8 sum = L::mul16(L::add16(u, run<4>(u, v)), ta);
    sum = L::add16(sum, L::mul16(L::add16(run<1>(u, v), run<3>(u, v)), tb));
    sum = L::add16(sum, L::mul16(run<2>(u, v), tc));
    return L::srli16<7>(L::add16(sum, k64));
  };
  for (; x + 14 + kB <= w; x += kB) {
    const V8 a = L::load(s + x - 2), b = L::load(s + x + 14);
    const V8 a0 = L::lo8(a), a1 = L::hi8(a), b0 = L::lo8(b);
    L::store(d + x, L::packU8(taps5(a0, a1), taps5(a1, b0)));
  }
  smooth5ShiftRun(s, d, 1, x, w - 2, taps);
}

// Normalised taps (R + 1 of them, the centre last) along step, columns x0 to
// x1 - 1: min(255, (s + S / 2) / S) with exact 32-bit sums. Needs S >= 1;
// 8-bit taps keep S below 2^11 and the sums below 2^24.
template <int R>
static void normRun(const uint8_t* c, uint8_t* d, ptrdiff_t step, int32_t x0, int32_t x1,
                    const uint8_t* taps, uint32_t S) {
  int32_t x = x0;
  const auto divisor = L::setF(static_cast<float>(S));
  const V8 half = L::set32(static_cast<int32_t>(S / 2)), k255 = L::set32(255);
  for (; x + kB <= x1; x += kB) {
    V8 sum16[2][R + 1];  // [lo8/hi8][distance]: pair sums (or the centre) in 16 bits
    const V8 m = L::load(c + x);
    sum16[0][0] = L::lo8(m);
    sum16[1][0] = L::hi8(m);
    for (int dd = 1; dd <= R; ++dd) {
      const V8 a = L::load(c + x - dd * step), b = L::load(c + x + dd * step);
      sum16[0][dd] = L::add16(L::lo8(a), L::lo8(b));
      sum16[1][dd] = L::add16(L::hi8(a), L::hi8(b));
    }
    V8 words[2];
    for (int h = 0; h < 2; ++h) {
      V8 lo = L::mul32(L::lo16u(sum16[h][0]), L::set32(taps[R]));
      V8 hi = L::mul32(L::hi16u(sum16[h][0]), L::set32(taps[R]));
      for (int dd = 1; dd <= R; ++dd) {
        lo = L::add32(lo, L::mul32(L::lo16u(sum16[h][dd]), L::set32(taps[R - dd])));
        hi = L::add32(hi, L::mul32(L::hi16u(sum16[h][dd]), L::set32(taps[R - dd])));
      }
      lo = L::min32(L::divSmall32(L::add32(lo, half), divisor), k255);
      hi = L::min32(L::divSmall32(L::add32(hi, half), divisor), k255);
      words[h] = L::packS16(lo, hi);
    }
    L::store(d + x, L::packU8(words[0], words[1]));
  }
  for (; x < x1; ++x) d[x] = smoothNormAt(c + x, step, taps, R, S);
}
