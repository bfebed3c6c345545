#include "vizar/core/byte_stream.h"

namespace vizar {
namespace {

// The shared rules of both directions. A byte count that overflows 64 bits is
// a failed transfer, and so is a callback claiming more bytes than it was
// given room for: either would otherwise let a caller's count run past the
// buffer or corrupt a reader's running byte total.
template <typename Buffer, typename Transfer>
uint64_t transfer(Buffer buffer, uint64_t size, uint64_t count, uint8_t* error,
                  Transfer&& callback) {
  if (size == 0 || count == 0) return 0;
  if (!buffer) {
    *error = 1;
    return 0;
  }
  if (*error) return 0;
  uint64_t bytes = 0;
  if (__builtin_mul_overflow(size, count, &bytes)) {
    *error = 1;
    return 0;
  }
  uint64_t done = callback(buffer, bytes);
  if (done == bytes) return bytes;
  *error = 1;
  return done < bytes ? done : bytes;
}

// A stream without a callback cannot move a byte: any transfer fails.
uint64_t failWithoutCallback(uint64_t size, uint64_t count, uint8_t* error) {
  if (size != 0 && count != 0) *error = 1;
  return 0;
}

}  // namespace

uint64_t StreamReader::read(void* buffer, uint64_t size, uint64_t count, StreamReader* stream) {
  if (!stream->source.read) return failWithoutCallback(size, count, &stream->error);
  return transfer(buffer, size, count, &stream->error, [stream](void* b, uint64_t n) {
    return stream->source.read(stream->source.userData, b, n);
  });
}

uint64_t StreamWriter::write(const void* buffer, uint64_t size, uint64_t count,
                             StreamWriter* stream) {
  if (!stream->sink.write) return failWithoutCallback(size, count, &stream->error);
  return transfer(buffer, size, count, &stream->error, [stream](const void* b, uint64_t n) {
    return stream->sink.write(stream->sink.userData, b, n);
  });
}

}  // namespace vizar
