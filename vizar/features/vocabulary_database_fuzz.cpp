// Arbitrary bytes through the vocabulary database reader, delivered by a
// callback that now and then comes up short. A database that reads must also
// write, read back and write the same bytes again.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/crt_random.h"
#include "vizar/features/vocabulary_database.h"

namespace {

struct FuzzSource {
  const uint8_t* data;
  size_t size;
  size_t position;
  bool shortReads;
};

uint64_t readFuzzBytes(void* user, void* buffer, uint64_t bytes) {
  auto* s = static_cast<FuzzSource*>(user);
  uint64_t n = bytes < s->size - s->position ? bytes : s->size - s->position;
  if (s->shortReads && n > 0 && platform::crtRand() % 64 == 0) {
    n = static_cast<uint64_t>(platform::crtRand()) % n;
  }
  if (n) std::memcpy(buffer, s->data + s->position, n);
  s->position += n;
  return n;
}

uint64_t writeFuzzBytes(void* user, const void* buffer, uint64_t bytes) {
  auto* out = static_cast<std::vector<uint8_t>*>(user);
  const auto* b = static_cast<const uint8_t*>(buffer);
  out->insert(out->end(), b, b + bytes);
  return bytes;
}

bool readDatabase(const uint8_t* data, size_t size, bool shortReads, vizar::VocabularyDatabase* db) {
  FuzzSource source{data, size, 0, shortReads};
  vizar::StreamReader reader{0, {&source, &readFuzzBytes}};
  const bool ok = vizar::readVocabularyDatabase(&reader, db);
  // Success and a clear flag go together, and so do failure and a set one.
  if (ok != (vizar::StreamReader::failed(&reader) == 0)) __builtin_trap();
  return ok;
}

std::vector<uint8_t> writeDatabase(const vizar::VocabularyDatabase& db) {
  std::vector<uint8_t> written;
  vizar::StreamWriter writer{0, {&written, &writeFuzzBytes}};
  if (!vizar::writeVocabularyDatabase(&writer, &db)) __builtin_trap();
  return written;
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
