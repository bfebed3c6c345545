#include "taskloom/buffer_descriptor.h"

#include <gtest/gtest.h>

#include "taskloom/gpu_data_format.h"

namespace taskloom {
namespace {

TEST(GpuDataFormat, PacksAndLooksUpFormats) {
  EXPECT_EQ(makeDataFormat(13, 4, 4, 5, 6, 0), 0x1AC40Du);
  EXPECT_EQ(makeDataFormat(0x1FF, 0x1F, 9, 0, 0, 0), 0x1FFFu);  // each field masked to its width
  struct Row {
    uint32_t data, components, bytes;
  };
  const Row rows[] = {{0, 0, 0},  {1, 1, 1},   {3, 2, 2},   {4, 1, 4},  {8, 4, 4},
                      {11, 2, 8}, {13, 3, 12}, {14, 4, 16}, {61, 0, 0}, {255, 0, 0}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.data);
    EXPECT_EQ(componentCount(r.data), r.components);
    EXPECT_EQ(elementBytes(r.data | 0x1AC400), r.bytes);
  }
}

TEST(BufferDescriptor, EncodesTheIndirectCopyDescriptors) {
  BufferDescriptor d;
  makeBufferDescriptor(&d, 0x123456789A0ull, kFormatThreeU32, 1);
  EXPECT_EQ(d.dword[0], 0x456789A0u);
  EXPECT_EQ(d.dword[1], 0x000C0123u);
  EXPECT_EQ(d.dword[2], 1u);
  EXPECT_EQ(d.dword[3], 0x2006C1ACu);
  setDescriptorMemoryType(&d, 0x6F);
  EXPECT_EQ(d.dword[1], 0x000CF123u);
  EXPECT_EQ(d.dword[3], 0x1806C1ACu);
  setDescriptorMemoryType(&d, 0x10);
  EXPECT_EQ(d.dword[1], 0x000C0123u);
  EXPECT_EQ(d.dword[3], 0x2006C1ACu);
}

TEST(BufferDescriptor, DataFormatFieldFollowsTheFormatRules) {
  struct Row {
    uint32_t format;
    uint32_t dataField;
  };
  const Row rows[] = {{0x0706, 6}, {0x0406, 0}, {0x0707, 7},  {0x0107, 0},
                      {0x0804, 0}, {0x000F, 0}, {0x000E, 14}, {0x0000, 0}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.format);
    BufferDescriptor d;
    makeBufferDescriptor(&d, 0, r.format, 3);
    EXPECT_EQ((d.dword[3] >> 15) & 0xF, r.dataField);
    EXPECT_EQ((d.dword[3] >> 12) & 7, (r.format >> 8) & 7);
    EXPECT_EQ(d.dword[2], 3u);
  }
}

}  // namespace
}  // namespace taskloom
