// Conversions between colour and grey 8-bit images. Grey is
// (306 c0 + 601 c1 + 117 c2 + 512) >> 10 with c0..c2 the red, green and blue
// bytes; the weights sum to 1024, so the result never exceeds 255.
#pragma once

#include <cstdint>

namespace vizar {

// Packed 3-channel image to a grey image of the same size. Picks the
// fastest path the processor offers; every path gives the same bytes.
void convertRgbToGray(const uint8_t* src, uint8_t* dst, int32_t width, int32_t height);

// The same from three separate planes of width x height bytes.
void convertPlanarRgbToGray(const uint8_t* plane0, const uint8_t* plane1, const uint8_t* plane2,
                            uint8_t* dst, int32_t width, int32_t height);

// Byte channelIndex (0, 1 or 2) of every 3-byte pixel; nothing is written for
// another index.
void extractChannel(const uint8_t* src, uint8_t* dst, int32_t width, int32_t height,
                    int32_t channelIndex);

// Every grey byte written three times.
void convertGrayToRgb(const uint8_t* src, uint8_t* dst, int32_t width, int32_t height);

// The individual paths of convertRgbToGray over count packed pixels: the
// 128-bit kernel and the 256-bit kernel (AVX2 only; callers check
// platform::cpuHasAvx2()).
void convertRgbToGrayKernel(const uint8_t* src, uint8_t* dst, uint64_t count);
void convertRgbToGrayKernelAvx2(const uint8_t* src, uint8_t* dst, uint64_t count);

}  // namespace vizar
