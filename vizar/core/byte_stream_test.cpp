/*
 * Drives the stream reader and writer over in-memory callbacks and checks three things after each
 * transfer: the returned byte count, the error flag and how often the callback ran. The call
 * counts matter because a set flag, a zero size, a null buffer or an overflowing byte count must
 * stop a transfer before the callback. Only clearing the flag lets later transfers through again.
 */
#include "vizar/core/byte_stream.h"

#include <gtest/gtest.h>

#include "testing/memory_stream.h"

namespace vizar {
namespace {

using testing_support::MemorySink;
using testing_support::MemorySource;

// One read with its expected outcome; expectedCalls tells a read refused up front from one that
// reached the source.
struct ReadCase {
  const char* name;
  bool nullBuffer;
  uint64_t size, count;
  uint64_t expectedBytes;
  uint8_t expectedError;
  int expectedCalls;
};

TEST(StreamReader, ReadRulesTable) {
  // The zero-size and zero-count rows with a null buffer fix the order of the checks: an empty
  // read succeeds before the buffer is looked at. The last row asks for 2^33 x 2^32 = 2^65 bytes,
  // which does not fit in 64 bits.
  const ReadCase cases[] = {
      {"size zero", false, 0, 4, 0, 0, 0},
      {"count zero", false, 4, 0, 0, 0, 0},
      {"size zero with null buffer", true, 0, 4, 0, 0, 0},
      {"count zero with null buffer", true, 4, 0, 0, 0, 0},
      {"null buffer", true, 1, 4, 0, 1, 0},
      {"whole read", false, 2, 2, 4, 0, 1},
      {"overflowing byte count", false, 1ull << 33, 1ull << 32, 0, 1, 0},
  };
  for (const ReadCase& c : cases) {
    // A fresh source and reader for each case keep a sticky error or a call count from leaking
    // into the next one.
    MemorySource source(std::vector<uint8_t>{1, 2, 3, 4, 5, 6});
    StreamReader reader = source.reader();
    uint8_t buffer[8] = {};
    EXPECT_EQ(StreamReader::read(c.nullBuffer ? nullptr : buffer, c.size, c.count, &reader),
              c.expectedBytes)
        << c.name;
    EXPECT_EQ(reader.error, c.expectedError) << c.name;
    EXPECT_EQ(source.calls(), c.expectedCalls) << c.name;
  }
}

TEST(StreamReader, ShortReadIsSticky) {
  MemorySource source(std::vector<uint8_t>{9, 8, 7});
  StreamReader reader = source.reader();
  uint8_t buffer[4] = {};
  // Four bytes are asked for and three exist: the partial count is still returned, but the flag is
  // set.
  EXPECT_EQ(StreamReader::read(buffer, 1, 4, &reader), 3u);
  EXPECT_EQ(reader.error, 1);
  EXPECT_EQ(StreamReader::failed(&reader), -1);
  EXPECT_EQ(StreamReader::read(buffer, 1, 1, &reader), 0u);
  // Still one call, since the second read stopped at the flag.
  EXPECT_EQ(source.calls(), 1);
  StreamReader::clearError(&reader);
  EXPECT_EQ(StreamReader::failed(&reader), 0);
  EXPECT_EQ(StreamReader::read(buffer, 1, 1, &reader), 0u);  // source is exhausted
  EXPECT_EQ(source.calls(), 2);
}

TEST(StreamReader, ShortAtChosenOffset) {
  std::vector<uint8_t> bytes(32);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i);
  MemorySource source(bytes);
  source.setShortAt(10);
  StreamReader reader = source.reader();
  uint32_t words[4];
  EXPECT_EQ(StreamReader::read(words, 4, 2, &reader), 8u);
  // The first read used 8 of the 10 bytes before the short point, so 2 of these 4 arrive.
  EXPECT_EQ(StreamReader::read(words, 4, 1, &reader), 2u);
  EXPECT_EQ(StreamReader::failed(&reader), -1);
}

TEST(StreamReader, CallbackClaimingMoreThanAskedIsAnError) {
  MemorySource source(std::vector<uint8_t>{1, 2, 3, 4});
  source.setOverDeliver(5);
  StreamReader reader = source.reader();
  uint8_t buffer[2];
  // The callback claims 5 bytes for a request of 2; the result is capped at the request so that a
  // caller's running total stays within its buffer.
  EXPECT_EQ(StreamReader::read(buffer, 1, 2, &reader), 2u);
  EXPECT_EQ(reader.error, 1);
}

TEST(StreamWriter, FollowsTheSameRules) {
  MemorySink sink;
  sink.setLimit(5);
  StreamWriter writer = sink.writer();
  const uint8_t data[4] = {1, 2, 3, 4};
  EXPECT_EQ(StreamWriter::write(data, 0, 4, &writer), 0u);
  EXPECT_EQ(StreamWriter::write(nullptr, 0, 0, &writer), 0u);
  EXPECT_EQ(writer.error, 0);
  EXPECT_EQ(StreamWriter::write(data, 2, 2, &writer), 4u);
  // The sink takes 5 bytes in all and already holds 4, so one more is accepted and the write
  // counts as short.
  EXPECT_EQ(StreamWriter::write(data, 1, 4, &writer), 1u);
  EXPECT_EQ(StreamWriter::failed(&writer), -1);
  EXPECT_EQ(StreamWriter::write(data, 1, 1, &writer), 0u);
  // Two calls: the empty writes and the write after the error never reached the sink.
  EXPECT_EQ(sink.calls(), 2);
  EXPECT_EQ(sink.bytes(), (std::vector<uint8_t>{1, 2, 3, 4, 1}));
  StreamWriter::clearError(&writer);
  EXPECT_EQ(StreamWriter::write(nullptr, 1, 1, &writer), 0u);
  EXPECT_EQ(writer.error, 1);
  // The flag must be cleared first. Left set, it would itself give the 0 and the error expected
  // below, and the overflow check would go untested.
  writer.error = 0;
  EXPECT_EQ(StreamWriter::write(data, 1ull << 40, 1ull << 40, &writer), 0u);
  EXPECT_EQ(writer.error, 1);
}

// A stream without a callback fails its first transfer instead of calling
// through null.
TEST(ByteStreams, MissingCallbackSetsTheErrorFlag) {
  uint8_t buffer[4] = {};
  StreamReader reader{0, {nullptr, nullptr}};
  // A zero count is no transfer, so even a missing callback raises no error.
  EXPECT_EQ(StreamReader::read(buffer, 1, 0, &reader), 0u);
  EXPECT_EQ(reader.error, 0);
  EXPECT_EQ(StreamReader::read(buffer, 1, 4, &reader), 0u);
  EXPECT_EQ(StreamReader::failed(&reader), -1);
  StreamWriter writer{0, {nullptr, nullptr}};
  EXPECT_EQ(StreamWriter::write(buffer, 2, 2, &writer), 0u);
  EXPECT_EQ(StreamWriter::failed(&writer), -1);
}

}  // namespace
}  // namespace vizar
