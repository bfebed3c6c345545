// Arbitrary bytes through the vocabulary database reader, delivered by a
// callback that now and then comes up short. A database that reads must also
// write, read back and write the same bytes again.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/crt_random.h"
#include "testing/fuzz_stream.h"
#include "vizar/features/vocabulary_database.h"

namespace {

using testing_support::FuzzSink;
using testing_support::FuzzSource;

bool readDatabase(const uint8_t* data, size_t size, bool shortReads, vizar::VocabularyDatabase* db) {
  FuzzSource source{data, size, 0, shortReads};
  vizar::StreamReader reader = source.reader();
  const bool ok = vizar::readVocabularyDatabase(&reader, db);
  // Success and a clear flag go together, and so do failure and a set one.
  if (ok != (vizar::StreamReader::failed(&reader) == 0)) __builtin_trap();
  return ok;
}

std::vector<uint8_t> writeDatabase(const vizar::VocabularyDatabase& db) {
  FuzzSink written;
  vizar::StreamWriter writer = written.writer();
  if (!vizar::writeVocabularyDatabase(&writer, &db)) __builtin_trap();
  return written.bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The input's length picks the short reads, so every run replays.
  platform::crtSrand(static_cast<uint32_t>(size));
  const bool shortReads = platform::crtRand() % 4 == 0;
  vizar::VocabularyDatabase db;
  if (!readDatabase(data, size, shortReads, &db)) return 0;
  const std::vector<uint8_t> written = writeDatabase(db);
  vizar::VocabularyDatabase again;
  if (!readDatabase(written.data(), written.size(), false, &again)) __builtin_trap();
  if (writeDatabase(again) != written) __builtin_trap();
  return 0;
}
