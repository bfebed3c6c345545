/*
 * Computes packed 8-bit pictures into vectors sized by one shared count, so a zero or negative
 * dimension gives an empty picture. The seeded makers restart the platform random generator, whose
 * state is shared, and then draw in a fixed order; adding or moving a draw changes the pictures
 * that existing seeds produce. The textured picture is layered from blobs, a gradient, a checker
 * pattern and noise.
 */
#include "testing/synthetic_image.h"

#include <cstring>

#include "platform/crt_random.h"

namespace testing_support {

namespace {
size_t pixelCount(int width, int height, int channels) {
  if (width <= 0 || height <= 0 || channels <= 0) return 0;
  return static_cast<size_t>(width) * static_cast<size_t>(height) * static_cast<size_t>(channels);
}
}  // namespace

Pixels makeGradient(int width, int height, int channels) {
  Pixels p(pixelCount(width, height, channels));
  // A picture one pixel wide would otherwise divide by zero; with width 5 the span is 4, so x = 4
  // reaches 255.
  const int span = width > 1 ? width - 1 : 1;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      for (int k = 0; k < channels; ++k) {
        p[(static_cast<size_t>(y) * width + x) * channels + k] =
            static_cast<uint8_t>((x * 255 / span + 40 * k + y) & 0xFF);
      }
    }
  }
  return p;
}

Pixels makeCheckerboard(int width, int height, int cell, uint8_t dark, uint8_t light) {
  Pixels p(pixelCount(width, height, 1));
  if (cell < 1) cell = 1;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      p[static_cast<size_t>(y) * width + x] = ((x / cell + y / cell) & 1) ? light : dark;
    }
  }
  return p;
}

Pixels makeNoise(int width, int height, int channels, uint32_t seed) {
  Pixels p(pixelCount(width, height, channels));
  platform::crtSrand(seed);
  for (auto& v : p) v = static_cast<uint8_t>(platform::crtRand() >> 22);
  return p;
}

Pixels makeConstant(int width, int height, int channels, uint8_t value) {
  return Pixels(pixelCount(width, height, channels), value);
}

Pixels makeBlobs(int width, int height, int count, uint32_t seed) {
  Pixels p(pixelCount(width, height, 1), 20);
  // Must come before the draws below, which take a remainder by width and height.
  if (p.empty()) return p;
  platform::crtSrand(seed);
  for (int i = 0; i < count; ++i) {
    const int cx = platform::crtRand() % width;
    const int cy = platform::crtRand() % height;
    const int r = 2 + platform::crtRand() % 7;
    const uint8_t v = static_cast<uint8_t>(160 + platform::crtRand() % 96);
    for (int y = cy - r; y <= cy + r; ++y) {
      for (int x = cx - r; x <= cx + r; ++x) {
        if (x < 0 || y < 0 || x >= width || y >= height) continue;
        if ((x - cx) * (x - cx) + (y - cy) * (y - cy) <= r * r) {
          p[static_cast<size_t>(y) * width + x] = v;
        }
      }
    }
  }
  return p;
}

Pixels makeTexturedPicture(int width, int height, uint32_t seed) {
  // Seeds the generator as well: the noise draws below continue its sequence, and makeGradient
  // draws nothing. At 160 x 120 this asks for 19200 / 400 + 3 = 51 discs.
  Pixels p = makeBlobs(width, height, (width * height) / 400 + 3, seed);
  const Pixels ramp = makeGradient(width, height, 1);
  const int cell = width >= 64 ? 16 : 4;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const size_t i = static_cast<size_t>(y) * width + x;
      const int checker = ((x / cell + y / cell) & 1) ? 30 : -30;
      const int noise = static_cast<int>(platform::crtRand() % 17) - 8;
      // Before clamping, v lies between 10 - 30 - 8 = -28 and 255 + 30 + 8 = 293.
      int v = (p[i] + ramp[i]) / 2 + checker + noise;
      p[i] = static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
    }
  }
  return p;
}

std::unique_ptr<GuardBuffer> guardedCopy(const Pixels& pixels, bool guardBefore) {
  auto buffer = std::make_unique<GuardBuffer>(pixels.size(), guardBefore);
  // data() of an empty vector may be null, which memcpy does not accept even for zero bytes.
  if (!pixels.empty()) std::memcpy(buffer->data(), pixels.data(), pixels.size());
  return buffer;
}

}  // namespace testing_support
