/*
 * Builds and frees one flat array of 256-bit codes for the records of a model feature store.
 * Building walks the models once to validate and count, allocates three blocks, then walks them
 * again in the same order to fill the codes. The codes borrow their words from one pool, which is
 * therefore freed as a single block.
 */
#include "vizar/features/binary_code_index.h"

#include "vizar/core/allocator_hooks.h"
#include "vizar/core/owned_pointers.h"
#include "vizar/features/model_feature_store.h"

namespace vizar {

namespace {

// Records of a model as the index walks them: none when the model has no
// record array.
int32_t modelRecordCount(const ModelFeatureStore& store, int32_t m) {
  return store.records[m] ? store.recordCounts[m] : 0;
}

}  // namespace

BinaryCodeIndex::~BinaryCodeIndex() { release(); }

bool BinaryCodeIndex::release() {
  releaseCountedBlocks(firstCodeOfModel);
  modelCount = 0;
  if (codes) {
    for (uint64_t k = countedBlockCount(codes); k > 0; --k) releaseBinaryCode(codes[k - 1]);
  }
  releaseCountedBlocks(codes, wordPool);
  return true;
}

bool BinaryCodeIndex::build(const ModelFeatureStore* store) {
  if (!store || firstCodeOfModel || codes || wordPool) return false;
  if (store->modelCount < 1 || !store->records || !store->recordCounts) return false;
  const FeatureRecord* first = store->records[0];
  if (!first || store->recordCounts[0] < 1 || first->dim != defaultBinaryTestSet.dimension) return false;

  const int32_t m = store->modelCount;
  int64_t total = 0;
  for (int32_t i = 0; i < m; ++i) {
    const int32_t n = modelRecordCount(*store, i);
    if (n < 0) return false;
    // The tests address 128 elements: a shorter descriptor would be read
    // past its end.
    for (int32_t r = 0; r < n; ++r) {
      const FeatureRecord& rec = store->records[i][r];
      if (rec.descriptor && rec.dim != defaultBinaryTestSet.dimension) return false;
    }
    total += n;
  }
  // Keeps the pool's word count, total * 8, within the int32 range.
  if (total > INT32_MAX / 8) return false;

  codes = allocZeroedArray<BinaryCode>(static_cast<uint64_t>(total));
  wordPool = allocZeroedArray<uint32_t>(static_cast<uint64_t>(total) * 8);
  firstCodeOfModel = allocZeroedArray<BinaryCode*>(static_cast<uint64_t>(m));
  if (!codes || !wordPool || !firstCodeOfModel) {
    release();
    return false;
  }
  modelCount = m;
  maxHamming = 64;
  int32_t k = 0;
  for (int32_t i = 0; i < m; ++i) {
    // With record counts 3 and 5 the models start at codes 0 and 3. A model without records gets
    // the position where the next one starts, so readers also need the store's record count.
    firstCodeOfModel[i] = codes + k;
    const int32_t n = modelRecordCount(*store, i);
    for (int32_t r = 0; r < n; ++r, ++k) {
      BinaryCode& code = codes[k];
      code = {wordPool + static_cast<size_t>(k) * 8, 8, 1};
      const float* d = store->records[i][r].descriptor;
      // Without a descriptor the words keep the zeros from the allocation.
      if (d) binarizeDescriptor(d, 256, defaultBinaryTestSet.pairs, code.words);
    }
  }
  return true;
}

}  // namespace vizar
