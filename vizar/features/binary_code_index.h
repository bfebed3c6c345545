// The 256-bit codes of every record of a model feature store, built once
// when a database is read: one word pool, one code array, and per model a
// pointer to its first code.
#pragma once

#include <cstdint>

#include "vizar/features/binary_code.h"

namespace vizar {

class ModelFeatureStore;

class BinaryCodeIndex {
 public:
  BinaryCodeIndex() = default;
  BinaryCodeIndex(const BinaryCodeIndex&) = delete;
  BinaryCodeIndex& operator=(const BinaryCodeIndex&) = delete;
  virtual ~BinaryCodeIndex();

  // False, with nothing allocated, on a null store, a store without models,
  // an index already built, a first model without records, a record whose
  // descriptor is not 128 floats, or an allocation failure.
  bool build(const ModelFeatureStore* store);
  // Frees everything; maxHamming keeps its value. Always true.
  bool release();

  int32_t modelCount = 0;
  int32_t maxHamming = 0x7fffffff;
  BinaryCode** firstCodeOfModel = nullptr;
  BinaryCode* codes = nullptr;
  uint32_t* wordPool = nullptr;
};

}  // namespace vizar
