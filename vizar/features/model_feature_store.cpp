/*
 * Keeps sizes, record pointers and record counts in parallel arrays indexed by model. After
 * initPooled the record pointers lead into one shared block, otherwise each is an allocation of
 * its own, and the pooled flag tells release and freeModel which case holds. Accessors go through
 * modelExists or hasRecords and answer a bad index with null or false.
 */
#include "vizar/features/model_feature_store.h"

#include "vizar/core/allocator_hooks.h"
#include "vizar/core/owned_pointers.h"

namespace vizar {

ModelFeatureStore::~ModelFeatureStore() { release(); }

void ModelFeatureStore::release() {
  releaseCountedBlocks(widths, heights);
  // Per-model arrays must go before the table that holds their pointers. In pooled mode the
  // entries point inside recordPool and must not be freed one by one.
  if (!pooled && records) {
    for (int32_t m = 0; m < modelCount; ++m) deleteCountedArray(records[m]);
  }
  releaseCountedBlocks(records, recordCounts, descriptorPool);
  modelCount = 0;
  releaseCountedArray(recordPool);
  recordPoolCount = 0;
  pooled = 0;
}

bool ModelFeatureStore::init(int32_t m) {
  release();
  if (m < 0) return false;
  const uint64_t n = static_cast<uint64_t>(m);
  widths = allocZeroedArray<uint32_t>(n);
  heights = allocZeroedArray<uint32_t>(n);
  records = allocZeroedArray<FeatureRecord*>(n);
  recordCounts = allocZeroedArray<int32_t>(n);
  if (!widths || !heights || !records || !recordCounts) return false;
  // Set last, so after a failed allocation modelCount stays 0 and every model index is rejected.
  modelCount = m;
  return true;
}

bool ModelFeatureStore::initPooled(int32_t m, int32_t dim, const int32_t* counts) {
  if (!init(m)) return false;
  // init has already replaced the old contents, so a failure from here on leaves m models without
  // records.
  if (dim < 0 || (m > 0 && !counts)) return false;
  // Summed in 64 bits, because valid int32_t counts can add up to more than an int32_t holds.
  uint64_t total = 0;
  for (int32_t i = 0; i < m; ++i) {
    if (counts[i] < 0) return false;
    total += static_cast<uint64_t>(counts[i]);
  }
  pooled = 1;
  descriptorPool = allocZeroedArray<float>(total * static_cast<uint64_t>(dim));
  recordPool = newCountedArray<FeatureRecord>(total);
  if (!descriptorPool || !recordPool) return false;
  recordPoolCount = total;
  for (uint64_t r = 0; r < total; ++r) {
    recordPool[r].descriptor = descriptorPool + r * static_cast<uint64_t>(dim);
    recordPool[r].dim = dim;
    recordPool[r].borrowed = 1;
  }
  // Counts 2, 0, 1 give models starting at record 0, null and record 2.
  uint64_t start = 0;
  for (int32_t i = 0; i < m; ++i) {
    records[i] = counts[i] > 0 ? recordPool + start : nullptr;
    recordCounts[i] = counts[i];
    start += static_cast<uint64_t>(counts[i]);
  }
  return true;
}

bool ModelFeatureStore::modelExists(int32_t model) const {
  return records && recordCounts && model >= 0 && model < modelCount;
}

bool ModelFeatureStore::hasRecords(int32_t model) const { return modelExists(model) && records[model]; }

bool ModelFeatureStore::copyRecords(int32_t model, const FeatureRecord* source, int32_t n) {
  // An empty pooled model fails here even for n = 0, since its pointer is null.
  if (!hasRecords(model) || recordCounts[model] != n || (n > 0 && !source)) return false;
  for (int32_t i = 0; i < n; ++i) {
    FeatureRecord& target = records[model][i];
    // Records before a failing one keep their new contents.
    target.assign(source[i]);
    // assign leaves the target as it was (or empty) when it cannot take the
    // source's dimension.
    if (target.dim != source[i].dim || (source[i].dim > 0 && !target.descriptor)) return false;
  }
  return true;
}

bool ModelFeatureStore::setSize(int32_t model, uint32_t width, uint32_t height) {
  // Needs only an existing model, so a size can be stored before the records are.
  if (!modelExists(model) || !widths || !heights) return false;
  widths[model] = width;
  heights[model] = height;
  return true;
}

bool ModelFeatureStore::freeModel(int32_t model) {
  if (pooled || !modelExists(model)) return false;
  releaseCountedArray(records[model]);
  recordCounts[model] = 0;
  return true;
}

FeatureRecord* ModelFeatureStore::modelRecords(int32_t model) const {
  return modelExists(model) ? records[model] : nullptr;
}

bool ModelFeatureStore::modelSize(int32_t model, uint32_t* width, uint32_t* height) const {
  if (!hasRecords(model) || !widths || !heights || !width || !height) return false;
  *width = widths[model];
  *height = heights[model];
  return true;
}

bool ModelFeatureStore::recordCount(int32_t model, int32_t* count) const {
  if (!hasRecords(model) || !count) return false;
  *count = recordCounts[model];
  return true;
}

FeatureRecord* ModelFeatureStore::record(int32_t model, int32_t index) const {
  if (!hasRecords(model) || index < 0 || index >= recordCounts[model]) return nullptr;
  return records[model] + index;
}

float* ModelFeatureStore::descriptor(int32_t model, int32_t index) const {
  const FeatureRecord* r = record(model, index);
  return r ? r->descriptor : nullptr;
}

bool unpackFeatureRecords(const PackedFeatureRecord* source, FeatureRecord* destination, int32_t n) {
  // Nothing to do counts as success, even with null pointers.
  if (n < 1) return true;
  if (!source || !destination) return false;
  for (int32_t i = 0; i < n; ++i) {
    const PackedFeatureRecord& s = source[i];
    FeatureRecord& d = destination[i];
    // The values are matched by position, so they must follow the keypoint's field order.
    d.keypoint = {s.m_srcX, s.m_srcY, s.m_scl, s.m_ori, s.m_center_ori, s.m_center_offset};
    // A failure stops here with this record's keypoint already replaced but its window radius not.
    if (!d.setDescriptor(s.descriptor, 128)) return false;
    d.windowRadius = s.windowRadius;
  }
  return true;
}

}  // namespace vizar
