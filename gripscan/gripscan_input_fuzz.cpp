// Arbitrary bytes decoded as tracking parameters, up to 100 hints, a depth
// image record (size, stride, footprint) with its samples, a reference point
// and a few frames of pixel changes, run through init, track, depth,
// reference, region and removal on one block. Every buffer is exactly the
// size the record claims, so any read past it is caught by the sanitizers.
// Usable as a libFuzzer target.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "gripscan/gripscan.h"
#include "gripscan/testing/yuyv_scene.h"

namespace {

class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  // Missing bytes read as 0, so every input decodes fully.
  template <typename T>
  T take() {
    T v{};
    uint8_t bytes[sizeof(T)] = {};
    for (size_t i = 0; i < sizeof(T); ++i) bytes[i] = pos_ < size_ ? data_[pos_++] : 0;
    std::memcpy(&v, bytes, sizeof(T));
    return v;
  }
  size_t left() const { return size_ - pos_; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 16)) return 0;
  Reader in(data, size);
  constexpr int32_t kWidth = 96, kHeight = 64, kHands = 4;
  const int32_t pitch = 2 * kWidth + (in.take<uint8_t>() & 7) * 2;
  const uint32_t workSize = gripscanGetWorkMemorySize(kHands);
  std::vector<uint64_t> work((workSize + 7) / 8);
  if (gripscanInit(kWidth, kHeight, pitch, kHands, work.data(), workSize) != 0) return 0;

  HandTrackParams params = in.take<HandTrackParams>();
  const int32_t hintCount = in.take<uint8_t>() % 101;
  std::vector<float> hints(static_cast<size_t>(hintCount) * 4 + 1);
  for (size_t i = 0; i + 1 < hints.size(); ++i) hints[i] = in.take<float>();

  HandDepthImage depth{};
  depth.width = in.take<int16_t>();
  depth.height = in.take<int16_t>();
  depth.stride = in.take<int16_t>();
  depth.x0 = in.take<float>();
  depth.y0 = in.take<float>();
  depth.x1 = in.take<float>();
  depth.y1 = in.take<float>();
  std::vector<int16_t> samples;
  if (depth.width > 0 && depth.height > 0 && depth.stride > 0 && depth.height <= 800 && depth.stride <= 1280) {
    // Exactly the rows the record claims, the last one only as wide as the image.
    samples.resize(static_cast<size_t>(depth.height - 1) * static_cast<size_t>(depth.stride) +
                   static_cast<size_t>(depth.width < depth.stride ? depth.width : depth.stride));
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<int16_t>(500 + (i * 37) % 900);
  }
  depth.depth = samples.empty() ? nullptr : samples.data();
  const HandReference reference = in.take<HandReference>();
  const int32_t minHalf = in.take<int16_t>();

  std::vector<uint8_t> frame = gripscan_testing::yuyvFrame(kWidth, kHeight, pitch, {{30, 20, 24, 24}});
  HandResult out[8];
  int32_t count = 0;
  const int32_t frames = 1 + (in.take<uint8_t>() & 3);
  for (int32_t f = 0; f < frames; ++f) {
    const float(*h)[4] = f == 0 && hintCount > 0 ? reinterpret_cast<const float(*)[4]>(hints.data()) : nullptr;
    gripscanTrack(frame.data(), &params, h, hintCount, out, 1 + f % 8, &count, work.data());
    for (uint32_t id = 0; id < 3; ++id) {
      gripscanSetDepthImage(id, &depth, work.data());
      gripscanSetHandReference(id, &reference, work.data());
      float x0, y0, x1, y1;
      gripscanGetHandRegion(id, minHalf, minHalf / 2, &x0, &y0, &x1, &y1, work.data());
    }
    // The frame changes by the input's next bytes.
    for (size_t i = 0; i < frame.size() && in.left() > 0; i += 1 + in.take<uint8_t>()) {
      frame[i] = static_cast<uint8_t>(frame[i] + in.take<uint8_t>());
    }
  }
  gripscanRemoveHand(in.take<uint8_t>() & 3, out, 8, &count, work.data());
  gripscanTrack(frame.data(), &params, nullptr, 0, out, 8, &count, work.data());
  return 0;
}
