/*
 * Compares descriptors with exact dword values and checks that the readers return what the writers
 * stored. Single cases pin down the bit positions, tables cover the format rules and preset
 * buffers, and loops run through memory types and formats. Several tests start from filled or
 * previously used descriptors, so bits left over from earlier contents would show up.
 */
#include "taskloom/buffer_descriptor.h"

#include <gtest/gtest.h>

#include <cstring>

#include "taskloom/gpu_data_format.h"

namespace taskloom {
namespace {

TEST(GpuDataFormat, PacksAndLooksUpFormats) {
  // Data format 13 is 0x0D, number format 4 adds 0x400, and the selects 4, 5, 6, 0 take three bits
  // each: 4 + (5 << 3) + (6 << 6) = 0x1AC, placed from bit 12.
  EXPECT_EQ(makeDataFormat(13, 4, 4, 5, 6, 0), 0x1AC40Du);
  // 0x1FF is cut to 0xFF, 0x1F to 0xF, and the select 9 to 1, which lands in bit 12.
  EXPECT_EQ(makeDataFormat(0x1FF, 0x1F, 9, 0, 0, 0), 0x1FFFu);  // each field masked to its width
  struct Row {
    uint32_t data, components, bytes;
  };
  const Row rows[] = {{0, 0, 0},  {1, 1, 1},   {3, 2, 2},   {4, 1, 4},  {8, 4, 4},
                      {11, 2, 8}, {13, 3, 12}, {14, 4, 16}, {61, 0, 0}, {255, 0, 0}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.data);
    EXPECT_EQ(componentCount(r.data), r.components);
    // The added number format and selects must not change the size, which depends on the low byte
    // alone.
    EXPECT_EQ(elementBytes(r.data | 0x1AC400), r.bytes);
  }
}

TEST(BufferDescriptor, EncodesTheIndirectCopyDescriptors) {
  BufferDescriptor d;
  makeBufferDescriptor(&d, 0x123456789A0ull, kFormatThreeU32, 1);
  EXPECT_EQ(d.dword[0], 0x456789A0u);
  // Stride 12 (three 32-bit values) sits above base bits 32-43, which are 0x123.
  EXPECT_EQ(d.dword[1], 0x000C0123u);
  EXPECT_EQ(d.dword[2], 1u);
  // The preset 0x20000000 plus 13 << 15, 4 << 12 and the selects 0x1AC.
  EXPECT_EQ(d.dword[3], 0x2006C1ACu);
  // 0x6F splits into 3, 3 and 3: all of bits 12-15 in dword 1 are set, and bits 27-29 of dword 3
  // change from 4 to 3.
  setDescriptorMemoryType(&d, 0x6F);
  EXPECT_EQ(d.dword[1], 0x000CF123u);
  EXPECT_EQ(d.dword[3], 0x1806C1ACu);
  // Going back to 0x10 must clear the bits set before, not just add new ones.
  setDescriptorMemoryType(&d, 0x10);
  EXPECT_EQ(d.dword[1], 0x000C0123u);
  EXPECT_EQ(d.dword[3], 0x2006C1ACu);
}

TEST(BufferDescriptor, DataFormatFieldFollowsTheFormatRules) {
  struct Row {
    uint32_t format;
    uint32_t dataField;
  };
  // Formats 6 and 7 are kept only with number format 7. 0x0804 is dropped for its bit 11, 0x000F
  // lies just past the last plain format 14, and 0 is below the first.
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

TEST(BufferDescriptor, StridedConstructorMasksEveryField) {
  BufferDescriptor d;
  makeStridedBufferDescriptor(&d, ~0ull, kFormatThreeU32, 0xFFFFFFFFu, 0xFFFFFFFFu);
  EXPECT_EQ(d.dword[0], 0xFFFFFFFFu);
  EXPECT_EQ(d.dword[1], 0x3FFF0FFFu);  // base bits 32-43, stride 14 bits, no memory type
  EXPECT_EQ(d.dword[2], 0xFFFFFFFFu);
  EXPECT_EQ(d.dword[3], 0x2006C1ACu);
  // Reuses the all-ones descriptor, so an old base or stride bit that survived would appear in
  // dword 1.
  makeStridedBufferDescriptor(&d, 0x1000, kFormatThreeU32, 7, 0);
  EXPECT_EQ(d.dword[1], 0x00070000u);
  // Format-only update: bits 19-31 stay, the rest is the new format.
  d.dword[3] = 0xFFFFFFFFu;
  setDescriptorFormat(&d, 0x0406);
  // Number format 4 gives 0x4000 and the selects are 0; data format 6 is left out, so its old bits
  // must be cleared too.
  EXPECT_EQ(d.dword[3], 0xFFF84000u);
  setDescriptorFormat(&d, kFormatThreeU32);
  EXPECT_EQ(d.dword[3], 0xFFFEC1ACu);
}

TEST(BufferDescriptor, PresetBuffersHaveTheirFixedWords) {
  struct Row {
    const char* name;
    // A plain function pointer is enough because the lambdas below capture nothing.
    void (*make)(BufferDescriptor*);
    uint32_t dword1, dword2, dword3;
  };
  // Base 0x123456789ABC throughout: dword 0 0x56789ABC, base bits in dword 1 0x234.
  const Row rows[] = {
      {"float default",
       [](BufferDescriptor* d) {
         makeFloatBufferDescriptor(d, 0x123456789ABCull, 9, kMemoryTypeDefault);
       },
       0x00040234, 9, 0x20027204},
      {"float 6D",
       [](BufferDescriptor* d) {
         // Differs from the default row only in memory type: 0x6D adds 0x7000 to dword 1 and turns
         // 0x20000000 in dword 3 into 0x18000000.
         makeFloatBufferDescriptor(d, 0x123456789ABCull, 9, kMemoryType6D);
       },
       0x00047234, 9, 0x18027204},
      {"float 60",
       [](BufferDescriptor* d) {
         makeFloatBufferDescriptor(d, 0x123456789ABCull, 9, kMemoryType60);
       },
       0x00043234, 9, 0x00027204},
      {"constant 0",
       [](BufferDescriptor* d) { makeConstantBufferDescriptor(d, 0x123456789ABCull, 0); },
       0x00100234, 0, 0x20077FAC},
      {"constant 1",
       [](BufferDescriptor* d) { makeConstantBufferDescriptor(d, 0x123456789ABCull, 1); },
       0x00100234, 1, 0x20077FAC},
      {"constant 16",
       [](BufferDescriptor* d) { makeConstantBufferDescriptor(d, 0x123456789ABCull, 16); },
       0x00100234, 1, 0x20077FAC},
      {"constant 17",
       [](BufferDescriptor* d) { makeConstantBufferDescriptor(d, 0x123456789ABCull, 17); },
       0x00100234, 2, 0x20077FAC},
      {"constant near 4 GiB",
       [](BufferDescriptor* d) { makeConstantBufferDescriptor(d, 0x123456789ABCull, 0xFFFFFFF1u); },
       0x00100234, 0x10000000, 0x20077FAC},
      {"constant max",
       [](BufferDescriptor* d) { makeConstantBufferDescriptor(d, 0x123456789ABCull, 0xFFFFFFFFu); },
       0x00100234, 0x10000000, 0x20077FAC},
      {"raw",
       [](BufferDescriptor* d) { makeRawBufferDescriptor(d, 0x123456789ABCull, 0xFFFFFFFFu); },
       0x00000234, 0xFFFFFFFF, 0x2000C004},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    BufferDescriptor d;
    std::memset(&d, 0xA5, sizeof d);  // every word must be written
    r.make(&d);
    EXPECT_EQ(d.dword[0], 0x56789ABCu);
    EXPECT_EQ(d.dword[1], r.dword1);
    // For the constant buffers this is the size divided by 16, rounded up: 17 bytes need 2
    // records. 0xFFFFFFF1 + 15 is exactly 2^32, which gives 0x10000000 records, where a 32-bit sum
    // would wrap to 0.
    EXPECT_EQ(d.dword[2], r.dword2);
    EXPECT_EQ(d.dword[3], r.dword3);
  }
}

TEST(BufferDescriptor, ReadersGiveBackWhatWasStored) {
  for (uint32_t m = 0; m < 0x80; ++m) {
    BufferDescriptor d;
    // A base of 44 one bits fills dword 1 right up to the memory-type bits, so a reader with too
    // wide a mask would pick up its neighbours.
    makeBufferDescriptor(&d, 0xFFFFFFFFFFFull, kFormatThreeU32, 1);
    setDescriptorMemoryType(&d, m);
    EXPECT_EQ(descriptorMemoryType(d), m);
    setDescriptorMemoryType(&d, m | 0xFFFFFF80u);  // bits above the seven are not stored
    EXPECT_EQ(descriptorMemoryType(d), m);
  }
  // Every format whose data format the descriptor keeps comes back whole.
  for (uint32_t data = 1; data <= 14; ++data) {
    for (uint32_t number = 0; number < 8; ++number) {
      // These packed formats lose their data format in the descriptor and cannot come back whole.
      if ((data == 6 || data == 7) && number != 7) continue;
      for (uint32_t selects : {0u, 0xFACu, 0xFFFu, 0x123u}) {
        const uint32_t format = data | (number << 8) | (selects << 12);
        BufferDescriptor d;
        makeBufferDescriptor(&d, 0, format, 1);
        // Sets all seven memory-type bits, to show that they do not leak into the format read
        // back.
        setDescriptorMemoryType(&d, 0x7F);
        EXPECT_EQ(descriptorFormat(d), format) << std::hex << format;
      }
    }
  }
  BufferDescriptor d;
  makeBufferDescriptor(&d, 0, 0x0406, 1);
  EXPECT_EQ(descriptorFormat(d), 0x0400u);  // data format left out, read as 0
  makeConstantBufferDescriptor(&d, 0, 64);
  // The constant and raw makers write dword 3 as a literal, so this checks those literals against
  // the packed form of the same formats.
  EXPECT_EQ(descriptorFormat(d), makeDataFormat(14, 7, 4, 5, 6, 7));
  makeRawBufferDescriptor(&d, 0, 64);
  EXPECT_EQ(descriptorFormat(d), makeDataFormat(1, 4, 4, 0, 0, 0));
  makeFloatBufferDescriptor(&d, 0, 64, kMemoryType6D);
  EXPECT_EQ(descriptorFormat(d), kFormatOneFloat);
  EXPECT_EQ(descriptorMemoryType(d), kMemoryType6D);
}

}  // namespace
}  // namespace taskloom
