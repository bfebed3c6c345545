// The fields of one block of a database file, over a byte stream: every
// call adds to the block's byte count, and none is issued once the stream has
// failed, so counts that were never read drive nothing.
#pragma once

#include <cstdint>

#include "vizar/core/byte_stream.h"

namespace vizar {

class BowVector;

template <typename Stream>
class BlockFields {
 public:
  explicit BlockFields(Stream* stream) : stream_(stream) {}
  bool ok() const { return stream_->error == 0; }
  // A format error: the sticky flag reports it to the caller.
  bool fail() {
    stream_->error = 1;
    return false;
  }
  uint64_t bytes() const { return bytes_; }

  bool read(void* buffer, uint64_t size, uint64_t count) {
    if (!ok()) return false;
    bytes_ += Stream::read(buffer, size, count, stream_);
    return ok();
  }
  template <typename T>
  bool scalar(T* value) {
    return read(value, sizeof(T), 1);
  }
  bool write(const void* buffer, uint64_t size, uint64_t count) {
    if (!ok()) return false;
    if (count == 0) return true;
    bytes_ += Stream::write(buffer, size, count, stream_);
    return ok();
  }
  template <typename T>
  bool put(const T& value) {
    return write(&value, sizeof(T), 1);
  }

 private:
  Stream* stream_;
  uint64_t bytes_ = 0;
};

using ReadFields = BlockFields<StreamReader>;
using WriteFields = BlockFields<StreamWriter>;

// Weights read from a file: each finite and not negative, and their sum in
// order finite, so a normalising total cannot overflow into NaN weights.
bool weightsUsable(const float* weights, uint64_t n);

// Reads `count` model vectors (each an i32 length n, n ids, n weights) into
// an array the caller allocated. A vector names distinct nodes of the tree,
// so it is never longer than nodeCount; its ids ascend strictly below
// nodeCount (the merge walks and the node-weight lookups rely on it) and its
// weights are usable (weightsUsable). False, with the flag set on a format error, at the
// first fault.
bool readModelVectorEntries(ReadFields& in, BowVector* vectors, uint32_t count, uint32_t nodeCount);

}  // namespace vizar
