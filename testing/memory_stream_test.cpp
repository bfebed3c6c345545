/*
 * Writes three words into a sink, feeds the collected bytes to a source and reads them back,
 * checking the byte counts and the middle word.
 */
#include "testing/memory_stream.h"

#include <gtest/gtest.h>

namespace testing_support {
namespace {

TEST(MemoryStream, RoundTripThroughWriterAndReader) {
  MemorySink sink;
  vizar::StreamWriter writer = sink.writer();
  const uint32_t words[3] = {1, 0xDEADBEEF, 3};
  // The result counts bytes, not items: 3 items of 4 give 12.
  EXPECT_EQ(vizar::StreamWriter::write(words, 4, 3, &writer), 12u);
  MemorySource source(sink.bytes());
  vizar::StreamReader reader = source.reader();
  uint32_t back[3] = {};
  EXPECT_EQ(vizar::StreamReader::read(back, 4, 3, &reader), 12u);
  EXPECT_EQ(back[1], 0xDEADBEEFu);
  EXPECT_EQ(source.position(), 12u);
}

}  // namespace
}  // namespace testing_support
