// Arbitrary model blobs through validation and one detection on a 96 x 96
// image, whole-image and in a region. totalSize (and the trailer) are set to
// the input length so that inputs reach past the size checks; that totalSize
// bytes are readable is the caller's promise. Usable as a libFuzzer target.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "grip/grip.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 8 || size > (1u << 20)) return 0;
  // An exact-size copy, so that reading past the end is caught.
  std::vector<uint8_t> blob(data, data + size);
  const int32_t total = static_cast<int32_t>(size);
  std::memcpy(blob.data() + 4, &total, 4);
  if (size >= 12) std::memcpy(blob.data() + size - 4, &total, 4);

  constexpr int32_t kSide = 96;
  const int32_t workSize = gripGetWorkMemorySize(kSide, kSide, kSide, blob.data());
  DetectorParams params;
  const int32_t status = gripGetDefaultParams(&params, blob.data());
  if (workSize == 0 || status != 0 || workSize > (64 << 20)) return 0;
  std::vector<uint8_t> image(kSide * kSide);
  for (int32_t i = 0; i < kSide * kSide; ++i) image[i] = static_cast<uint8_t>((i * 37) ^ (i >> 5));
  std::vector<uint8_t> work(static_cast<size_t>(workSize));
  DetectedBox out[8];
  int32_t count = 0;
  params.stepX = params.stepY = 3;
  gripDetect(image.data(), kSide, kSide, kSide, blob.data(), &params, out, 8, &count, work.data(), workSize);
  RegionSearchParams region;
  gripGetDefaultRegionParams(&region);
  const DetectedBox box{0.25f, 0.25f, 0.5f, 0.5f, 0, 0, 0, 0, 0};
  gripDetectInRegions(image.data(), kSide, kSide, kSide, blob.data(), &region, &box, 1, out, 8, &count, work.data(),
                      workSize);
  return 0;
}
