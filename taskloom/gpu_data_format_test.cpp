#include "taskloom/gpu_data_format.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace taskloom {
namespace {

// The property tables written out row by row: components and bits for the
// plain buffer formats 0..14, nothing for the rest of the numbering.
constexpr uint32_t kComponentsByFormat[15] = {0, 1, 1, 2, 1, 2, 3, 3, 4, 4, 4, 2, 4, 3, 4};
constexpr uint32_t kBitsByFormat[15] = {0, 8, 16, 16, 32, 32, 32, 32, 32, 32, 32, 64, 64, 96, 128};

struct FormatTruth {
  uint32_t components, bits, multiplier, code;
  bool blockCompressed, byte;
};

FormatTruth truthFor(uint32_t data) {
  FormatTruth t{0, 0, 1, 0, false, data == 1};
  if (data < 15) {
    t.components = kComponentsByFormat[data];
    t.bits = kBitsByFormat[data];
  }
  if (data >= 35 && data <= 41) {
    t.multiplier = 16;
    t.blockCompressed = true;
  }
  if (data == 59 || data == 60) t.multiplier = 8;
  if (data == 2) t.code = 1;
  if (data == 4) t.code = 3;
  return t;
}

TEST(GpuDataFormat, EveryDataFormatHasItsProperties) {
  // Every data format byte, in words whose other bits are clear or all set:
  // only bits 0-7 may decide.
  for (uint32_t data = 0; data < 256; ++data) {
    for (uint32_t rest : {0u, 0xFFFFFF00u, 0x1AC400u}) {
      const uint32_t format = data | rest;
      const FormatTruth t = truthFor(data);
      SCOPED_TRACE(::testing::Message() << "format 0x" << std::hex << format);
      EXPECT_EQ(componentCount(format), t.components);
      EXPECT_EQ(bitsPerElement(format), t.bits);
      EXPECT_EQ(elementBytes(format), t.bits / 8);
      EXPECT_EQ(formatMultiplier(format), t.multiplier);
      EXPECT_EQ(dataFormatCode(format), t.code);
      EXPECT_EQ(isBlockCompressed(format), t.blockCompressed);
      EXPECT_EQ(isByteFormat(format), t.byte);
    }
  }
}

TEST(GpuDataFormat, ChannelSelectsReadTheirFields) {
  const uint32_t format = makeDataFormat(13, 4, 4, 5, 6, 0);
  EXPECT_EQ(channelSelect(format, 0), 4u);
  EXPECT_EQ(channelSelect(format, 1), 5u);
  EXPECT_EQ(channelSelect(format, 2), 6u);
  EXPECT_EQ(channelSelect(format, 3), 0u);
  for (uint32_t index : {4u, 5u, 31u, 32u, 0x7FFFFFFFu, 0xFFFFFFFFu}) {
    EXPECT_EQ(channelSelect(format, index), 2u) << index;
    EXPECT_EQ(channelSelect(0, index), 2u) << index;
  }
  // The w field ends at bit 23: bits above it are not read.
  EXPECT_EQ(channelSelect(0xFF000000u | makeDataFormat(0, 0, 1, 2, 3, 4), 3), 4u);
  EXPECT_EQ(channelSelect(0xFFFFFFFFu, 0), 7u);
  EXPECT_EQ(channelSelect(kFormatOneFloat, 3), 1u);
}

}  // namespace
}  // namespace taskloom
