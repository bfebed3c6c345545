// Arbitrary bytes through the database reader, delivered by a callback that
// now and then comes up short. A database that reads must also write and
// read back.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/crt_random.h"
#include "testing/fuzz_stream.h"
#include "vizar/features/recognition_database.h"

namespace {

using testing_support::FuzzSink;
using testing_support::FuzzSource;

bool readDatabase(const uint8_t* data, size_t size, bool shortReads, vizar::RecognitionDatabase* db) {
  FuzzSource source{data, size, 0, shortReads};
  vizar::StreamReader reader = source.reader();
  const bool ok = vizar::readRecognitionDatabase(&reader, db);
  // Success and a clear flag go together, and so do failure and a set one.
  if (ok != (vizar::StreamReader::failed(&reader) == 0)) __builtin_trap();
  return ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The input's length picks the short reads, so every run replays.
  platform::crtSrand(static_cast<uint32_t>(size));
  const bool shortReads = platform::crtRand() % 4 == 0;
  vizar::RecognitionDatabase db;
  if (!readDatabase(data, size, shortReads, &db)) return 0;

  FuzzSink written;
  vizar::StreamWriter writer = written.writer();
  if (!vizar::writeRecognitionDatabase(&writer, &db)) __builtin_trap();
  vizar::RecognitionDatabase again;
  if (!readDatabase(written.bytes.data(), written.bytes.size(), false, &again)) __builtin_trap();
  return 0;
}
