// The byte streams of the fuzz targets: a source over the fuzzer's input
// that now and then comes up short (drawn from crtRand, so a run replays
// after crtSrand), and a sink that collects what a writer produces. Header
// only: fuzz targets link nothing of the test helpers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/crt_random.h"
#include "vizar/core/byte_stream.h"

namespace testing_support {

struct FuzzSource {
  const uint8_t* data;
  size_t size;
  size_t position;
  bool shortReads;

  static uint64_t read(void* user, void* buffer, uint64_t bytes) {
    auto* s = static_cast<FuzzSource*>(user);
    uint64_t n = bytes < s->size - s->position ? bytes : s->size - s->position;
    if (s->shortReads && n > 0 && platform::crtRand() % 64 == 0) {
      n = static_cast<uint64_t>(platform::crtRand()) % n;
    }
    if (n) std::memcpy(buffer, s->data + s->position, n);
    s->position += n;
    return n;
  }
  vizar::StreamReader reader() { return {0, {this, &FuzzSource::read}}; }
};

struct FuzzSink {
  std::vector<uint8_t> bytes;

  static uint64_t write(void* user, const void* buffer, uint64_t n) {
    auto* out = &static_cast<FuzzSink*>(user)->bytes;
    const auto* b = static_cast<const uint8_t*>(buffer);
    out->insert(out->end(), b, b + n);
    return n;
  }
  vizar::StreamWriter writer() { return {0, {this, &FuzzSink::write}}; }
};

}  // namespace testing_support
