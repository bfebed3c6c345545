// Byte streams over caller callbacks, with a sticky error flag.
//
// Model data and recognition databases reach the library only through these.
// A parser may issue all its reads and test failed() once at the end: after the
// first short read every call returns 0 without calling back.
#pragma once

#include <cstdint>

namespace vizar {

struct ReadSource {
  void* userData;
  uint64_t (*read)(void* userData, void* buffer, uint64_t bytes);
};

struct WriteSink {
  void* userData;
  uint64_t (*write)(void* userData, const void* buffer, uint64_t bytes);
};

struct StreamReader {
  uint8_t error;
  ReadSource source;

  // Reads size x count bytes into buffer; returns the number of bytes read.
  static uint64_t read(void* buffer, uint64_t size, uint64_t count, StreamReader* stream);
  static void clearError(StreamReader* stream) { stream->error = 0; }
  // -1 when the error flag is set, else 0.
  static int32_t failed(const StreamReader* stream) { return stream->error ? -1 : 0; }
};

struct StreamWriter {
  uint8_t error;
  WriteSink sink;

  static uint64_t write(const void* buffer, uint64_t size, uint64_t count, StreamWriter* stream);
  static void clearError(StreamWriter* stream) { stream->error = 0; }
  static int32_t failed(const StreamWriter* stream) { return stream->error ? -1 : 0; }
};

}  // namespace vizar
