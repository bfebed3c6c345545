/*
 * Handles descriptor storage for two record types, and the copying, conversion and ordering of
 * keypoint records. Both types wrap themselves in a short-lived DescriptorSlot, which refers to
 * their length and pointer and applies one set of rules: an owned block is allocated and freed
 * through the slot, while a borrowed one is never freed or resized, only overwritten by data of
 * equal length. The setters and assignments first prepare the slot and touch the remaining fields
 * only once that has worked. Sorting and both comparison functions share one score order that also
 * places NaN.
 */
#include "vizar/features/keypoint.h"

#include <algorithm>
#include <cstring>

#include "platform/crt_output.h"
#include "vizar/core/allocator_hooks.h"

namespace vizar {

namespace {

// The descriptor half of FeatureRecord and DescribedKeypointRecord, which
// share their ownership rules but not their layout.
struct DescriptorSlot {
  // References into the record, so changes made through the slot land in the record itself; the
  // slot must not outlive it.
  int32_t& dim;
  float*& descriptor;
  uint8_t borrowed;

  // Borrowed memory is only let go, not freed. dim is left as it was, so a caller that keeps the
  // record must reset it, as setDimension does.
  void release() {
    if (!borrowed) freeCountedBlock(descriptor);
    descriptor = nullptr;
  }

  bool setDimension(int32_t n) {
    if (borrowed) return false;
    // A block of the right size is kept with its old contents; only a newly allocated one starts
    // zeroed.
    if (descriptor && dim == n) return true;
    // Checked before release(), so a negative length leaves the current descriptor in place.
    if (n < 0) return false;
    release();
    dim = 0;
    float* block = allocZeroedArray<float>(static_cast<uint64_t>(n));
    // A failed allocation leaves an empty record rather than one claiming n
    // floats it does not have.
    if (!block) return false;
    descriptor = block;
    dim = n;
    return true;
  }

  // Owned records take n floats, borrowed ones must already hold n.
  bool prepare(int32_t n) {
    if (!borrowed) return setDimension(n);
    return dim == n;
  }

  bool set(const float* values, int32_t n) {
    // A null source is accepted for n = 0, which is how an empty descriptor is copied.
    if (n > 0 && !values) return false;
    if (!prepare(n)) return false;
    if (n > 0) std::memcpy(descriptor, values, sizeof(float) * static_cast<size_t>(n));
    return true;
  }

  // Copy construction: always an owned block of the source's size.
  void copyFrom(const float* values, int32_t n) {
    // The old pointer is overwritten without being freed, so this suits only a record under
    // construction. Setting the empty state first means that a negative length or a failed
    // allocation still leaves a consistent record.
    dim = 0;
    descriptor = nullptr;
    if (n < 0) return;
    float* block = allocZeroedArray<float>(static_cast<uint64_t>(n));
    if (!block) return;
    if (n > 0) std::memcpy(block, values, sizeof(float) * static_cast<size_t>(n));
    descriptor = block;
    dim = n;
  }
};

DescriptorSlot slotOf(FeatureRecord& f) { return {f.dim, f.descriptor, f.borrowed}; }
DescriptorSlot slotOf(DescribedKeypointRecord& r) { return {r.dim, r.descriptor, r.borrowed}; }

}  // namespace

void Keypoint::print() const {
  platform::crtPrintf("m_srcX          : %f\n", static_cast<double>(m_srcX));
  platform::crtPrintf("m_srcY          : %f\n", static_cast<double>(m_srcY));
  platform::crtPrintf("m_scl           : %f\n", static_cast<double>(m_scl));
  platform::crtPrintf("m_ori           : %f\n", static_cast<double>(m_ori));
  platform::crtPrintf("m_center_ori    : %f\n", static_cast<double>(m_center_ori));
  platform::crtPrintf("m_center_offset : %f\n", static_cast<double>(m_center_offset));
}

// ---- FeatureRecord ----------------------------------------------------------

FeatureRecord::FeatureRecord(const FeatureRecord& other)
    : keypoint(other.keypoint), windowRadius(other.windowRadius) {
  // If the allocation fails, the copy has its keypoint and window radius but no descriptor.
  slotOf(*this).copyFrom(other.descriptor, other.dim);
}

FeatureRecord::~FeatureRecord() { slotOf(*this).release(); }

bool FeatureRecord::setDimension(int32_t n) { return slotOf(*this).setDimension(n); }

bool FeatureRecord::setDescriptor(const float* values, int32_t n) {
  return slotOf(*this).set(values, n);
}

bool FeatureRecord::setDescriptorFromVector(const std::vector<float>& values) {
  // A larger size would not survive the cast to int32_t below.
  if (values.size() > static_cast<size_t>(INT32_MAX)) return false;
  return setDescriptor(values.data(), static_cast<int32_t>(values.size()));
}

void FeatureRecord::assign(const FeatureRecord& other) {
  if (this == &other) return;
  // On failure neither keypoint nor radius is copied, so they never describe a different
  // descriptor. A borrowed target of 64 floats, for example, stays unchanged when the source has
  // 128.
  if (!slotOf(*this).prepare(other.dim)) return;
  keypoint = other.keypoint;
  windowRadius = other.windowRadius;
  if (other.dim > 0) {
    std::memcpy(descriptor, other.descriptor, sizeof(float) * static_cast<size_t>(other.dim));
  }
}

FeatureRecord& FeatureRecord::operator=(const FeatureRecord& other) {
  assign(other);
  return *this;
}

// ---- DescribedKeypointRecord ------------------------------------------------

DescribedKeypointRecord::DescribedKeypointRecord(const DescribedKeypointRecord& other)
    : KeypointRecord(other), windowRadius(other.windowRadius) {
  slotOf(*this).copyFrom(other.descriptor, other.dim);
}

DescribedKeypointRecord::~DescribedKeypointRecord() { slotOf(*this).release(); }

bool DescribedKeypointRecord::setDimension(int32_t n) { return slotOf(*this).setDimension(n); }

bool DescribedKeypointRecord::setDescriptor(const float* values, int32_t n) {
  return slotOf(*this).set(values, n);
}

void DescribedKeypointRecord::assign(const DescribedKeypointRecord& other) {
  if (this == &other) return;
  if (!slotOf(*this).prepare(other.dim)) return;
  // Copies only the base part; the descriptor has to go through the slot so that the two records
  // never share a block.
  KeypointRecord::operator=(other);
  windowRadius = other.windowRadius;
  if (other.dim > 0) {
    std::memcpy(descriptor, other.descriptor, sizeof(float) * static_cast<size_t>(other.dim));
  }
}

DescribedKeypointRecord& DescribedKeypointRecord::operator=(const DescribedKeypointRecord& other) {
  assign(other);
  return *this;
}

// The descriptor goes first because it is the only step that can fail; on false the position and
// radius are still the old ones.
bool DescribedKeypointRecord::importFrom(const FeatureRecord& f) {
  if (!slotOf(*this).set(f.descriptor, f.dim)) return false;
  windowRadius = f.windowRadius;
  keypointToKeypointRecord(f.keypoint, *this);
  return true;
}

bool DescribedKeypointRecord::exportTo(FeatureRecord& f) const {
  // Whether f owns or borrows its block decides here: a borrowed one takes the floats only if its
  // length already equals dim.
  if (!f.setDescriptor(descriptor, dim)) return false;
  f.windowRadius = windowRadius;
  keypointRecordToKeypoint(*this, f.keypoint);
  return true;
}

// ---- Match records ----------------------------------------------------------

FeatureMatch::FeatureMatch(const FeatureMatch& other) { *this = other; }

// The copy constructor runs through here as well. The two records are copied by assign, so each
// side keeps its own descriptor memory.
FeatureMatch& FeatureMatch::operator=(const FeatureMatch& other) {
  if (this == &other) return *this;
  queryIndex = other.queryIndex;
  distance = other.distance;
  first.assign(other.first);
  second.assign(other.second);
  leafNode = other.leafNode;
  modelIndex = other.modelIndex;
  return *this;
}

DescribedKeypointMatch::DescribedKeypointMatch(const DescribedKeypointMatch& other) {
  *this = other;
}

DescribedKeypointMatch& DescribedKeypointMatch::operator=(const DescribedKeypointMatch& other) {
  if (this == &other) return *this;
  queryIndex = other.queryIndex;
  distance = other.distance;
  first.assign(other.first);
  second.assign(other.second);
  leafNode = other.leafNode;
  modelIndex = other.modelIndex;
  return *this;
}

// ---- Conversions and ordering -----------------------------------------------

void keypointRecordToKeypoint(const KeypointRecord& r, Keypoint& k) {
  k.m_srcX = r.x;
  k.m_srcY = r.y;
  k.m_scl = r.scale;
  k.m_ori = r.orientation;
  k.m_center_ori = r.centerOri;
  k.m_center_offset = r.centerOffset;
}

// The record's score is not written, so it keeps the value it had before the conversion.
void keypointToKeypointRecord(const Keypoint& k, KeypointRecord& r) {
  r.x = k.m_srcX;
  r.y = k.m_srcY;
  r.scale = k.m_scl;
  r.orientation = k.m_ori;
  r.centerOri = k.m_center_ori;
  r.centerOffset = k.m_center_offset;
}

namespace {
// Treats all NaN scores as equal to each other and lower than any number, which gives std::sort
// the consistent ordering it requires; a plain a > b would not with NaN present. Scores 2, NaN, 5
// sort to 5, 2, NaN.
bool scoreGreater(float a, float b) {
  if (a != a) return false;  // NaN never precedes anything
  if (b != b) return true;   // every number precedes NaN
  return a > b;
}
}  // namespace

bool compareKeypointsByScore(const KeypointRecord& a, const KeypointRecord& b) {
  return scoreGreater(a.score, b.score);
}

// Sorts in place, highest score first. std::sort is not stable, so records with equal scores may
// end up in either order.
void sortKeypointsByScore(KeypointRecord* records, int32_t n) {
  if (!records || n < 2) return;
  // A lambda rather than the function's address, so that the comparison
  // inlines; the sort is the same and gives the same order.
  std::sort(records, records + n,
            [](const KeypointRecord& a, const KeypointRecord& b) { return scoreGreater(a.score, b.score); });
}

// Gives detections the same order as keypoints, NaN scores last.
bool compareScoreDescending(const ScoredDetection& a, const ScoredDetection& b) {
  return scoreGreater(a.score, b.score);
}

}  // namespace vizar
