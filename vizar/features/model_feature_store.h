// Every model's image size and keypoint records with their descriptors, kept
// either in two shared pools (as loaded) or one counted array per model.
#pragma once

#include <cstdint>

#include "vizar/features/keypoint.h"

namespace vizar {

// A stored model record as it lies in a file.
struct PackedFeatureRecord {
  float descriptor[128];
  float windowRadius;
  float unused;
  float m_srcX;
  float m_srcY;
  float m_scl;
  float m_ori;
  float m_center_ori;
  float m_center_offset;
};
static_assert(sizeof(PackedFeatureRecord) == 136 * sizeof(float));

class ModelFeatureStore {
 public:
  ModelFeatureStore() = default;
  ModelFeatureStore(const ModelFeatureStore&) = delete;
  ModelFeatureStore& operator=(const ModelFeatureStore&) = delete;
  virtual ~ModelFeatureStore();

  void release();
  // M models with zeroed sizes and no records. Outside pooled mode a model's
  // records are a counted array of FeatureRecord (newCountedArray).
  bool init(int32_t m);
  // As init, then one descriptor pool and one record pool for the sum of
  // counts records of dim floats, each record borrowing its slice; models
  // take consecutive runs. False on a negative dim or count or an
  // allocation failure.
  bool initPooled(int32_t m, int32_t dim, const int32_t* counts);
  // Deep copies of n records into a model that holds exactly n.
  bool copyRecords(int32_t model, const FeatureRecord* source, int32_t n);
  bool setSize(int32_t model, uint32_t width, uint32_t height);
  // Non-pooled only.
  bool freeModel(int32_t model);
  // The model's first record, or null.
  FeatureRecord* modelRecords(int32_t model) const;
  bool modelSize(int32_t model, uint32_t* width, uint32_t* height) const;
  bool recordCount(int32_t model, int32_t* count) const;
  float* descriptor(int32_t model, int32_t index) const;
  FeatureRecord* record(int32_t model, int32_t index) const;

  uint32_t word0 = 0;  // leading words of the file block, kept as read
  uint32_t word1 = 0;
  int32_t modelCount = 0;
  uint32_t* widths = nullptr;
  uint32_t* heights = nullptr;
  float* descriptorPool = nullptr;
  FeatureRecord* recordPool = nullptr;
  uint64_t recordPoolCount = 0;
  uint8_t pooled = 0;
  FeatureRecord** records = nullptr;
  int32_t* recordCounts = nullptr;

 private:
  bool modelExists(int32_t model) const;
  bool hasRecords(int32_t model) const;
};

// Fills n records from their packed form: the keypoint, 128 descriptor
// floats (into an owned block, or a borrowed slice that holds 128) and the
// window radius. False on a null argument or when a descriptor cannot be set.
bool unpackFeatureRecords(const PackedFeatureRecord* source, FeatureRecord* destination, int32_t n);

}  // namespace vizar
