// Keypoints, detector records, described features and match pairs: the small
// value types that carry keypoints from the detector through description,
// matching and the recognition database.
#pragma once

#include <cstdint>
#include <vector>

namespace vizar {

// Position, scale and orientation of a keypoint, plus the polar position of
// its image's centre as seen from the keypoint.
struct Keypoint {
  float m_srcX = -1.0f;
  float m_srcY = -1.0f;
  float m_scl = -1.0f;
  float m_ori = -1.0f;
  float m_center_ori = -1.0f;
  float m_center_offset = -1.0f;

  // Six lines on the runtime's standard output, one per field.
  void print() const;
};
static_assert(sizeof(Keypoint) == 24);

// One detection of the multi-scale detector.
class KeypointRecord {
 public:
  KeypointRecord() = default;
  KeypointRecord(const KeypointRecord&) = default;
  KeypointRecord& operator=(const KeypointRecord&) = default;
  virtual ~KeypointRecord() = default;

  float score = 0.0f;
  int32_t levelX = -1;          // column in the pyramid level
  int32_t levelY = -1;          // row in the pyramid level
  float x = -1.0f;              // column in the base image
  float y = -1.0f;              // row in the base image
  int32_t level = -1;           // pyramid level index
  int32_t reservedInt = -1;     // cleared by the detector, read by nothing
  float reservedFloat = -1.0f;  // cleared by the detector, read by nothing
  float scale = -1.0f;          // image scale at which the keypoint has unit size
  float levelSigma = -1.0f;     // keypoint size in pixels of its own level
  float orientation = -1.0f;    // radians
  float centerOri = -1.0f;
  float centerOffset = -1.0f;
};

// A keypoint with a float descriptor that is either owned (a counted block
// from the allocator hooks) or a borrowed slice of someone else's storage.
// A borrowed record never frees, replaces or resizes its descriptor.
struct FeatureRecord {
  FeatureRecord() = default;
  // The copy is always owned. When its block cannot be allocated it holds no
  // descriptor (dim 0).
  FeatureRecord(const FeatureRecord& other);
  FeatureRecord& operator=(const FeatureRecord& other);
  ~FeatureRecord();

  // An owned zero-filled block of n floats, kept when the size already
  // matches. False for a borrowed record, a negative n or an allocation
  // failure (the record is then left without a descriptor, dim 0).
  bool setDimension(int32_t n);
  // Copies n floats in. False when a borrowed record has another dimension
  // or the owned block cannot be had; nothing is copied then.
  bool setDescriptor(const float* values, int32_t n);
  bool setDescriptorFromVector(const std::vector<float>& values);
  void assign(const FeatureRecord& other);

  Keypoint keypoint;
  int32_t dim = 0;
  float* descriptor = nullptr;
  float windowRadius = 0.0f;  // level pixels of the descriptor window
  uint8_t borrowed = 0;
};

// A detector record with a descriptor, with the ownership rules of
// FeatureRecord.
class DescribedKeypointRecord : public KeypointRecord {
 public:
  DescribedKeypointRecord() = default;
  DescribedKeypointRecord(const DescribedKeypointRecord& other);
  DescribedKeypointRecord& operator=(const DescribedKeypointRecord& other);
  ~DescribedKeypointRecord() override;

  bool setDimension(int32_t n);
  bool setDescriptor(const float* values, int32_t n);
  void assign(const DescribedKeypointRecord& other);
  // Takes f's descriptor, window radius and keypoint fields.
  bool importFrom(const FeatureRecord& f);
  // Gives f this record's descriptor, window radius and keypoint fields.
  bool exportTo(FeatureRecord& f) const;

  int32_t dim = 0;
  float* descriptor = nullptr;
  float windowRadius = 0.0f;
  uint8_t borrowed = 0;
};

// Pairs of a query record and a matched record.
struct KeypointMatch {
  uint32_t queryIndex = 0;
  float distance = 0.0f;
  Keypoint query;
  Keypoint model;
  int32_t leafNode = 0;
  int32_t modelIndex = 0;
};

struct FeatureMatch {
  FeatureMatch() = default;
  FeatureMatch(const FeatureMatch& other);
  FeatureMatch& operator=(const FeatureMatch& other);

  uint32_t queryIndex = 0;
  float distance = 0.0f;
  FeatureRecord first;
  FeatureRecord second;
  int32_t leafNode = 0;
  int32_t modelIndex = 0;
};

struct DescribedKeypointMatch {
  DescribedKeypointMatch() = default;
  DescribedKeypointMatch(const DescribedKeypointMatch& other);
  DescribedKeypointMatch& operator=(const DescribedKeypointMatch& other);

  uint32_t queryIndex = 0;
  float distance = 0.0f;
  DescribedKeypointRecord first;
  DescribedKeypointRecord second;
  int32_t leafNode = 0;
  int32_t modelIndex = 0;
};

// The {class, detection, score} triples the tracking side ranks.
struct ScoredDetection {
  int32_t classIndex;
  int32_t detection;
  float score;
};
static_assert(sizeof(ScoredDetection) == 12);

void keypointRecordToKeypoint(const KeypointRecord& r, Keypoint& k);
// Sets the six keypoint fields of r; the others stay as they are.
void keypointToKeypointRecord(const Keypoint& k, KeypointRecord& r);

// True when a's score is greater than b's. A NaN score sorts after every
// number, so the relation stays a strict weak ordering for std::sort.
bool compareKeypointsByScore(const KeypointRecord& a, const KeypointRecord& b);
// Descending score; the order among equal scores is not defined.
void sortKeypointsByScore(KeypointRecord* records, int32_t n);
bool compareScoreDescending(const ScoredDetection& a, const ScoredDetection& b);

}  // namespace vizar
