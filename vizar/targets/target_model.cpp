#include "vizar/targets/target_model.h"

#include <cmath>
#include <cstddef>
#include <cstring>

#include "vizar/core/allocator_hooks.h"

namespace vizar {

static_assert(offsetof(ModelHeader, keypointCount_) == 36);
static_assert(offsetof(ModelHeader, extraSize_) == 68);
static_assert(offsetof(ModelHeader, verificationRegion_) == 88);
static_assert(offsetof(ModelHeader, reserved108_) == 108);
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the file is little-endian");

uint32_t currentMajorVersion() { return kCurrentModelVersion & 0xFF; }
uint32_t currentMinorVersion() { return (kCurrentModelVersion >> 8) & 0xFF; }
uint32_t defaultMaxKeypoints() { return 1024; }

void ModelHeader::init(ModelHeader& header) {
  std::memset(&header, 0, sizeof header);
  initShort(header);
  header.keypointThreshold_ = 50;
  header.verificationThreshold_ = -1.0f;
}

void ModelHeader::initShort(ModelHeader& header) {
  std::memset(&header, 0, kShortModelHeaderBytes);
  header.version_ = kCurrentModelVersion;
  header.modelParameter_ = 3;
  header.keypointCount_ = 1024;
  header.gridLevelCount_ = 3;
}

namespace {

// Largest counts the header may declare; each sizes an allocation.
constexpr uint32_t kMaxKeypoints = 1024;
constexpr uint32_t kMaxFerns = 64;
constexpr uint32_t kMaxTestsPerFern = 12;
constexpr uint32_t kMaxModelSide = 640;
constexpr uint32_t kMaxTrackingPositions = 1024;
constexpr uint32_t kMaxExtraBytes = 1024;
constexpr uint32_t kMaxGridLevels = 3;
// The body arrives in chunks that double, so a stream that declares a large
// body but delivers little never makes the reader allocate much more than it
// delivered.
constexpr uint64_t kFirstBodyChunk = 4096;

bool inRange(int32_t value, uint32_t low, uint32_t high) {
  const uint32_t u = static_cast<uint32_t>(value);
  return u >= low && u <= high;
}

uint64_t recordCount(const ModelHeader& h) {
  return static_cast<uint64_t>(static_cast<uint32_t>(h.fernCount_))
         << static_cast<uint32_t>(h.testsPerFern_);
}

// Bytes a histogram record takes besides its entries.
uint64_t recordOverhead(uint32_t major) { return major == 8 ? 8 : 2; }

// The sections' size without the histogram entries, and with the most
// entries a record can hold (num is a byte and at most K). Counts are
// checked already, so nothing here overflows 64 bits.
void bodyBounds(const ModelHeader& h, uint64_t* least, uint64_t* most) {
  const uint64_t k = static_cast<uint32_t>(h.keypointCount_);
  const uint64_t fs = static_cast<uint64_t>(static_cast<uint32_t>(h.fernCount_)) *
                      static_cast<uint32_t>(h.testsPerFern_);
  const uint64_t records = recordCount(h);
  const uint32_t major = h.majorVersion();
  uint64_t n = 20 * k + 8 * fs + recordOverhead(major) * records +
               static_cast<uint64_t>(h.modelWidth_) * h.modelHeight_ +
               8 * static_cast<uint64_t>(static_cast<uint32_t>(h.trackingPositionCount_)) +
               static_cast<uint32_t>(h.extraSize_);
  if (major >= 9) n += 4 * static_cast<uint64_t>(static_cast<uint32_t>(h.gridLevelCount_));
  *least = n;
  *most = n + 2 * (k < 255 ? k : 255) * records;
}

// Header values that later stages divide by or index with.
bool headerValuesUsable(const ModelHeader& h) {
  if (h.patchRadius_ < 0) return false;
  if (!inRange(h.gridLevelCount_, 1, kMaxGridLevels)) return false;
  if (!std::isfinite(h.physicalWidth_) || h.physicalWidth_ < 0.0f) return false;
  if (h.detModelWidth_ == 0 || h.detModelHeight_ == 0) return false;
  if (h.verificationEnabled_) {
    const int64_t x0 = h.verificationRegion_[0], y0 = h.verificationRegion_[1];
    const int64_t x1 = h.verificationRegion_[2], y1 = h.verificationRegion_[3];
    if (x0 < 0 || y0 < 0 || x1 < x0 || y1 < y0 || x1 > static_cast<int64_t>(h.modelWidth_) ||
        y1 > static_cast<int64_t>(h.modelHeight_))
      return false;
  }
  return true;
}

// Reads forward through the body; every take checks the end first.
struct BodyCursor {
  const uint8_t* data;
  uint64_t size;
  uint64_t pos = 0;

  bool has(uint64_t n) const { return n <= size - pos; }
  bool take(void* dst, uint64_t n) {
    if (!has(n)) return false;
    if (n) std::memcpy(dst, data + pos, n);
    pos += n;
    return true;
  }
  template <typename T>
  bool get(T* value) {
    return take(value, sizeof(T));
  }
};

// A version-8 floor value as the byte the classifier adds: the truncated
// product's low 8 bits. Products beyond 32 bits give the x86 conversion's
// indefinite value, whose low byte is 0.
uint8_t floorToOffset(float value) {
  const float product = -16.0f * value;
  if (!(product > -2147483648.0f && product < 2147483648.0f)) return 0;
  return static_cast<uint8_t>(static_cast<int32_t>(product));
}

template <typename T>
void freeArray(T*& array) {
  if (array) freeCountedBlock(const_cast<void*>(static_cast<const void*>(array)));
  array = nullptr;
}

}  // namespace

TargetModel::~TargetModel() { release(); }

void TargetModel::release() {
  hookDelete(header);
  header = nullptr;
  freeArray(comparisonFirst);
  freeArray(comparisonSecond);
  if (histograms) {
    if (countedBlockCount(histograms) > 0 && histograms[0])
      freeCountedBlock(reinterpret_cast<uint8_t*>(histograms[0]));
    freeArray(histograms);
  }
  freeArray(keypoints);
  freeArray(modelImage);
  hookDelete(pyramid);
  pyramid = nullptr;
  freeArray(trackingPositions);
  freeArray(gridLevelCounts);
  freeArray(extra);
}

bool TargetModel::fail(StreamReader* reader) {
  release();
  reader->error = 1;
  return false;
}

void TargetModel::setScore(const float& score) {
  header->score_ = score;
  header->version_ |= 4u << 16;
}

void TargetModel::setIdPart0(uint32_t value) { header->id_ |= static_cast<uint64_t>(value); }
void TargetModel::setIdPart1(uint32_t value) {
  header->id_ |= static_cast<uint64_t>(value & 0xFFFF) << 32;
}
void TargetModel::setIdPart2(uint32_t value) {
  header->id_ |= static_cast<uint64_t>(value & 0xFF) << 48;
}
void TargetModel::setIdPart3(uint32_t value) { header->id_ |= static_cast<uint64_t>(value) << 56; }

bool TargetModel::bodySize(uint64_t& size) const {
  if (!header || !keypoints || !comparisonFirst || !comparisonSecond || !modelImage ||
      !trackingPositions)
    return false;
  const ModelHeader& h = *header;
  const uint64_t records = recordCount(h);
  if (records > 0 && !histograms) return false;
  uint64_t entries = 0;
  for (uint64_t i = 0; i < records; ++i) entries += histograms[i]->num;
  const uint32_t major = h.majorVersion();
  uint64_t n = 20 * static_cast<uint64_t>(static_cast<uint32_t>(h.keypointCount_)) +
               8 * static_cast<uint64_t>(static_cast<uint32_t>(h.fernCount_)) *
                   static_cast<uint32_t>(h.testsPerFern_) +
               recordOverhead(major) * records + 2 * entries +
               static_cast<uint64_t>(h.modelWidth_) * h.modelHeight_ +
               8 * static_cast<uint64_t>(static_cast<uint32_t>(h.trackingPositionCount_)) +
               static_cast<uint32_t>(h.extraSize_);
  if (major >= 9) n += 4 * static_cast<uint64_t>(static_cast<uint32_t>(h.gridLevelCount_));
  size = n;
  return true;
}

bool TargetModel::readBody(StreamReader* reader, uint8_t** body, uint64_t size) {
  uint64_t capacity = size < kFirstBodyChunk ? size : kFirstBodyChunk;
  // Chunks are not zero-filled: only bytes the stream delivered are used.
  auto* buffer = static_cast<uint8_t*>(allocCountedBlockRaw(capacity, 1));
  if (!buffer) return false;
  uint64_t filled = 0;
  while (filled < size) {
    if (filled == capacity) {
      const uint64_t grown = capacity * 2 < size ? capacity * 2 : size;
      auto* larger = static_cast<uint8_t*>(allocCountedBlockRaw(grown, 1));
      if (!larger) {
        freeCountedBlock(buffer);
        return false;
      }
      std::memcpy(larger, buffer, filled);
      freeCountedBlock(buffer);
      buffer = larger;
      capacity = grown;
    }
    filled += StreamReader::read(buffer + filled, 1, capacity - filled, reader);
    if (reader->error) {
      freeCountedBlock(buffer);
      return false;
    }
  }
  *body = buffer;
  return true;
}

bool TargetModel::takeSections(const uint8_t* body, uint64_t size) {
  const ModelHeader& h = *header;
  const uint32_t k = static_cast<uint32_t>(h.keypointCount_);
  const uint64_t fs = static_cast<uint64_t>(static_cast<uint32_t>(h.fernCount_)) *
                      static_cast<uint32_t>(h.testsPerFern_);
  const uint64_t records = recordCount(h);
  const uint32_t major = h.majorVersion();
  BodyCursor in{body, size};

  freeArray(keypoints);
  if (!in.has(20 * static_cast<uint64_t>(k))) return false;
  keypoints = allocZeroedArray<ModelKeypoint>(k);
  if (!keypoints) return false;
  for (uint32_t i = 0; i < k; ++i) {
    ModelKeypoint& kp = keypoints[i];
    kp = {0.0f, 0.0f, 0.0f, 0.0f, -1};
    in.get(&kp.u);
    in.get(&kp.v);
    in.get(&kp.scl);
    in.get(&kp.scr);
    in.get(&kp.idx);
    // Positions index the model pyramid at level scl, and idx names a class.
    if (!std::isfinite(kp.u) || !std::isfinite(kp.v)) return false;
    if (!(kp.scl == 0.0f || kp.scl == 1.0f || kp.scl == 2.0f || kp.scl == 3.0f)) return false;
    if (kp.idx < -1 || kp.idx >= static_cast<int32_t>(k)) return false;
  }

  // Offsets index a (2r + 1) x (2r + 1) patch.
  // r is at most 2^31 - 1, so the square of 2r + 1 fits in 64 unsigned bits.
  const uint64_t side = 2 * static_cast<uint64_t>(h.patchRadius_) + 1;
  const uint64_t patchArea = side * side;
  for (uint32_t** comparison : {&comparisonFirst, &comparisonSecond}) {
    freeArray(*comparison);
    if (!in.has(4 * fs)) return false;
    *comparison = allocZeroedArray<uint32_t>(fs);
    if (!*comparison) return false;
    in.take(*comparison, 4 * fs);
    for (uint64_t i = 0; i < fs; ++i)
      if ((*comparison)[i] >= patchArea) return false;
  }

  // Histograms: a checking pass bounds every record before anything is sized.
  const uint64_t overhead = recordOverhead(major);
  uint64_t entries = 0;
  {
    uint64_t pos = in.pos;
    for (uint64_t i = 0; i < records; ++i) {
      if (size - pos < overhead) return false;
      const uint32_t num = body[pos];
      const uint64_t length = overhead + 2 * static_cast<uint64_t>(num);
      if (size - pos < length) return false;
      if (num > k) return false;
      entries += num;
      if (entries > static_cast<uint64_t>(k) * records) return false;
      pos += length;
    }
  }
  if (histograms) {
    if (countedBlockCount(histograms) > 0 && histograms[0])
      freeCountedBlock(reinterpret_cast<uint8_t*>(histograms[0]));
    freeArray(histograms);
  }
  histograms = allocZeroedArray<SparseHistogram*>(records);
  if (!histograms) return false;
  uint8_t* block = allocZeroedArray<uint8_t>(2 * records + 2 * entries);
  if (!block) {
    freeArray(histograms);
    return false;
  }
  // Entry 0 owns the block from now on, whatever fails below.
  if (records > 0) histograms[0] = reinterpret_cast<SparseHistogram*>(block);
  // The checking pass bounded every record, so decoding reads straight from
  // the body: {num, entries, offset} (v9) or {word, entries, floor} (v8)
  // becomes {num, offset, entries}.
  const uint8_t* src = body + in.pos;
  const uint8_t* const bodyEnd = body + size;
  uint8_t* out = block;
  const uint8_t* const blockEnd = block + 2 * records + 2 * entries;
  for (uint64_t i = 0; i < records; ++i) {
    const uint32_t num = src[0];
    const uint8_t* stored = src + (major == 8 ? 4 : 1);
    const uint64_t entryBytes = 2 * static_cast<uint64_t>(num);
    uint8_t offset = 0;
    if (major == 8) {
      float floorValue = 0.0f;
      std::memcpy(&floorValue, stored + entryBytes, 4);
      if (!std::isfinite(floorValue)) return false;
      offset = floorToOffset(floorValue);
    } else {
      offset = stored[entryBytes];
    }
    histograms[i] = reinterpret_cast<SparseHistogram*>(out);
    out[0] = static_cast<uint8_t>(num);
    out[1] = offset;
    // Class indices name fern classes: below K (always so when K > 255).
    // Records of up to 8 entries, the common case, move as one 16-byte
    // block with a fixed-length check; the bytes past the record are
    // overwritten by the records that follow.
    if (entryBytes <= 16 && static_cast<uint64_t>(blockEnd - out) >= 18 &&
        static_cast<uint64_t>(bodyEnd - stored) >= 16) {
      std::memcpy(out + 2, stored, 16);
      uint32_t bad = 0;
      for (uint32_t j = 0; j < 8; ++j) bad |= (j < num) & (stored[2 * j] >= k);
      if (bad) return false;
    } else {
      uint32_t bad = 0;
      for (uint32_t j = 0; j < num; ++j) bad |= stored[2 * j] >= k;
      if (bad) return false;
      if (entryBytes) std::memcpy(out + 2, stored, entryBytes);
    }
    out += 2 + entryBytes;
    src += overhead + entryBytes;
  }
  in.pos = static_cast<uint64_t>(src - body);

  const uint64_t pixels = static_cast<uint64_t>(h.modelWidth_) * h.modelHeight_;
  freeArray(modelImage);
  if (!in.has(pixels)) return false;
  modelImage = allocZeroedArray<uint8_t>(pixels);
  if (!modelImage) return false;
  in.take(modelImage, pixels);

  const uint32_t p = static_cast<uint32_t>(h.trackingPositionCount_);
  freeArray(trackingPositions);
  if (!in.has(8 * static_cast<uint64_t>(p))) return false;
  trackingPositions = allocZeroedArray<int32_t>(2 * static_cast<uint64_t>(p));
  if (!trackingPositions) return false;
  in.take(trackingPositions, 8 * static_cast<uint64_t>(p));

  const uint32_t levels = static_cast<uint32_t>(h.gridLevelCount_);
  freeArray(gridLevelCounts);
  if (major >= 9) {
    if (!in.has(4 * static_cast<uint64_t>(levels))) return false;
    gridLevelCounts = allocZeroedArray<uint32_t>(levels);
    if (!gridLevelCounts) return false;
    in.take(gridLevelCounts, 4 * static_cast<uint64_t>(levels));
  } else {
    if (levels != 1) return false;
    gridLevelCounts = allocZeroedArray<uint32_t>(1);
    if (!gridLevelCounts) return false;
    gridLevelCounts[0] = p;
  }
  // Tracking takes each level's positions as consecutive indices.
  uint64_t grouped = 0;
  for (uint32_t g = 0; g < levels; ++g) grouped += gridLevelCounts[g];
  if (grouped > p) return false;

  const uint32_t e = static_cast<uint32_t>(h.extraSize_);
  freeArray(extra);
  if (e > 0) {
    if (!in.has(e)) return false;
    extra = allocZeroedArray<uint8_t>(e);
    if (!extra) return false;
    in.take(extra, e);
  }
  return true;
}

bool TargetModel::load(StreamReader* reader) {
  if (!reader) return false;
  uint16_t marker = 0;
  if (StreamReader::read(&marker, sizeof marker, 1, reader) != sizeof marker ||
      marker != kModelMarker) {
    reader->error = 1;
    return false;
  }
  hookDelete(header);
  header = hookNew<ModelHeader>();
  if (!header) return false;
  ModelHeader::init(*header);

  ModelHeader scratch;
  ModelHeader::init(scratch);
  StreamReader::read(&scratch, kShortModelHeaderBytes, 1, reader);
  const uint32_t major = scratch.majorVersion();
  if (major != 8 && major != 9) return false;
  std::memcpy(header, &scratch, kShortModelHeaderBytes);
  if (major == 9) {
    StreamReader::read(reinterpret_cast<uint8_t*>(header) + kShortModelHeaderBytes,
                       kModelHeaderBytes - kShortModelHeaderBytes, 1, reader);
    if (header->minorVersion() <= 1) header->verificationEnabled_ = 0;
  }
  if (reader->error) return fail(reader);

  const ModelHeader& h = *header;
  if (!inRange(h.keypointCount_, 1, kMaxKeypoints) || !inRange(h.fernCount_, 1, kMaxFerns) ||
      !inRange(h.testsPerFern_, 1, kMaxTestsPerFern) || h.modelWidth_ > kMaxModelSide ||
      h.modelHeight_ > kMaxModelSide ||
      !inRange(h.trackingPositionCount_, 1, kMaxTrackingPositions) ||
      static_cast<uint32_t>(h.extraSize_) > kMaxExtraBytes)
    return fail(reader);
  if (h.bodySize_ & 0x80000000u) return fail(reader);
  if (!headerValuesUsable(h)) return fail(reader);
  // The declared size drives an allocation and a read: it must be one the
  // counts can produce.
  uint64_t least = 0, most = 0;
  bodyBounds(h, &least, &most);
  if (h.bodySize_ < least || h.bodySize_ > most) return fail(reader);

  const uint64_t declared = h.bodySize_;
  uint8_t* body = nullptr;
  if (!readBody(reader, &body, declared)) {
    if (reader->error) return fail(reader);
    release();
    return false;
  }
  if (header->flags() & 3) {
    freeCountedBlock(body);
    return false;
  }
  const bool sections = takeSections(body, declared);
  freeCountedBlock(body);
  if (!sections) return fail(reader);
  uint64_t computed = 0;
  if (!bodySize(computed) || computed != declared) return fail(reader);
  header->bodySize_ = static_cast<uint32_t>(computed);

  hookDelete(pyramid);
  pyramid = hookNew<ModelPyramid>();
  // A model without its levels cannot be tracked: refuse it here rather
  // than let a tracker bind to a pyramid with missing levels.
  if (!pyramid || !pyramid->build(modelImage, static_cast<int32_t>(header->modelWidth_),
                                  static_cast<int32_t>(header->modelHeight_), 4))
    return fail(reader);
  return true;
}

bool TargetModel::save(StreamWriter& writer, bool compressed, bool secondForm) const {
  uint64_t size = 0;
  if (!bodySize(size)) return false;
  if (compressed || secondForm) return false;
  const ModelHeader& h = *header;
  const uint32_t major = h.majorVersion();
  if (major != 8 && major != 9) return false;
  const uint32_t levels = static_cast<uint32_t>(h.gridLevelCount_);
  const uint32_t e = static_cast<uint32_t>(h.extraSize_);
  if ((major >= 9 && levels > 0 && !gridLevelCounts) || (e > 0 && !extra)) return false;

  uint8_t* body = allocZeroedArray<uint8_t>(size);
  if (!body) return false;
  uint8_t* out = body;
  auto put = [&out](const void* src, uint64_t n) {
    if (n) std::memcpy(out, src, n);
    out += n;
  };
  const uint32_t k = static_cast<uint32_t>(h.keypointCount_);
  for (uint32_t i = 0; i < k; ++i) {
    const ModelKeypoint& kp = keypoints[i];
    put(&kp.u, 4);
    put(&kp.v, 4);
    put(&kp.scl, 4);
    put(&kp.scr, 4);
    put(&kp.idx, 4);
  }
  const uint64_t fs = static_cast<uint64_t>(static_cast<uint32_t>(h.fernCount_)) *
                      static_cast<uint32_t>(h.testsPerFern_);
  put(comparisonFirst, 4 * fs);
  put(comparisonSecond, 4 * fs);
  const uint64_t records = recordCount(h);
  for (uint64_t i = 0; i < records; ++i) {
    const SparseHistogram* record = histograms[i];
    const SparseHistogramEntry* entries = record->entries();
    if (major == 8) {
      const uint32_t first = record->num ? entries[0].classIndex : 0;
      const uint32_t firstWeight = record->num ? entries[0].weight : 0;
      const uint32_t word = record->num | (static_cast<uint32_t>(record->offset) << 8) |
                            (first << 16) | (firstWeight << 24);
      put(&word, 4);
      put(entries, 2 * static_cast<uint64_t>(record->num));
      const float floorValue = static_cast<float>(record->offset) * -0.0625f;
      put(&floorValue, 4);
    } else {
      put(&record->num, 1);
      put(entries, 2 * static_cast<uint64_t>(record->num));
      put(&record->offset, 1);
    }
  }
  put(modelImage, static_cast<uint64_t>(h.modelWidth_) * h.modelHeight_);
  put(trackingPositions,
      8 * static_cast<uint64_t>(static_cast<uint32_t>(h.trackingPositionCount_)));
  if (major >= 9) put(gridLevelCounts, 4 * static_cast<uint64_t>(levels));
  if (e > 0) put(extra, e);

  ModelHeader copy;
  std::memcpy(&copy, &h, sizeof copy);
  copy.bodySize_ = static_cast<uint32_t>(size);
  if (major == 9) copy.reserved72_ = 0;
  copy.version_ &= ~(3u << 16);
  const uint16_t marker = kModelMarker;
  const uint64_t headerBytes = major == 8 ? kShortModelHeaderBytes : kModelHeaderBytes;
  uint64_t written = StreamWriter::write(&marker, sizeof marker, 1, &writer);
  written += StreamWriter::write(&copy, headerBytes, 1, &writer);
  written += StreamWriter::write(body, size, 1, &writer);
  freeCountedBlock(body);
  return written == sizeof marker + headerBytes + size;
}

}  // namespace vizar
