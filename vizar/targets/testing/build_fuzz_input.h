// The input layout of the image-target build fuzz target, shared by it, its
// seed writer and its CTest driver: a 25-byte header (u16 width and height,
// each taken modulo 321; i32 roiX, roiY, roiWidth, roiHeight; f32 physical
// width; u8 channel count, 3 for colour, anything else grey; little-endian),
// then pixel bytes, repeated to fill the image.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

namespace testing_support {

inline constexpr size_t kBuildFuzzHeaderBytes = 25;
inline constexpr int32_t kBuildFuzzMaxSide = 320;
// The frame a built target is matched against: makeTexturedPicture of this
// size and seed.
inline constexpr int32_t kBuildFuzzFrameW = 320;
inline constexpr int32_t kBuildFuzzFrameH = 240;
inline constexpr uint32_t kBuildFuzzFrameSeed = 36;

struct BuildFuzzInput {
  int32_t width = 0;
  int32_t height = 0;
  int32_t roi[4] = {};
  float physicalWidth = 0.0f;
  int32_t channels = 1;
  std::vector<uint8_t> pixels;  // width x height x channels
};

// False when the bytes cannot hold the header.
inline bool decodeBuildFuzzInput(const uint8_t* data, size_t size, BuildFuzzInput& in) {
  if (size < kBuildFuzzHeaderBytes) return false;
  uint16_t w, h;
  std::memcpy(&w, data, 2);
  std::memcpy(&h, data + 2, 2);
  in.width = w % (kBuildFuzzMaxSide + 1);
  in.height = h % (kBuildFuzzMaxSide + 1);
  std::memcpy(in.roi, data + 4, 16);
  std::memcpy(&in.physicalWidth, data + 20, 4);
  in.channels = data[24] == 3 ? 3 : 1;
  const size_t count = static_cast<size_t>(in.width) * in.height * in.channels;
  in.pixels.assign(count, 0);
  const size_t available = size - kBuildFuzzHeaderBytes;
  for (size_t i = 0; available && i < count; ++i)
    in.pixels[i] = data[kBuildFuzzHeaderBytes + i % available];
  return true;
}

inline std::vector<uint8_t> encodeBuildFuzzInput(const BuildFuzzInput& in) {
  std::vector<uint8_t> bytes(kBuildFuzzHeaderBytes);
  const uint16_t w = static_cast<uint16_t>(in.width), h = static_cast<uint16_t>(in.height);
  std::memcpy(bytes.data(), &w, 2);
  std::memcpy(bytes.data() + 2, &h, 2);
  std::memcpy(bytes.data() + 4, in.roi, 16);
  std::memcpy(bytes.data() + 20, &in.physicalWidth, 4);
  bytes[24] = static_cast<uint8_t>(in.channels);
  bytes.insert(bytes.end(), in.pixels.begin(), in.pixels.end());
  return bytes;
}

}  // namespace testing_support
