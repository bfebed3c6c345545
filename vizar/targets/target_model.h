// A model target as prepared offline: detection keypoints, a randomized-fern
// classifier (pixel-comparison offsets and sparse class histograms), the grey
// model image with its pyramid, and the tracking positions by grid level;
// with the reader and writer of its file.
//
// File: u16 marker 0xFFFF, the header (72 bytes for major version 8, 592 for
// 9), then exactly bodySize_ bytes of sections: keypoints (K x 20), first
// and second comparison offsets (F x S x 4 each), the F x 2^S histogram
// records, the W x H model image, the tracking positions (P x 8), the grid
// level counts (L x 4, version 9 only) and E extra bytes. Little-endian, no
// padding.
#pragma once

#include <cstdint>

#include "vizar/core/byte_stream.h"
#include "vizar/targets/model_pyramid.h"

namespace vizar {

inline constexpr uint32_t kCurrentModelVersion = 0x209;  // major 9, minor 2
inline constexpr uint32_t kModelHeaderBytes = 592;
inline constexpr uint32_t kShortModelHeaderBytes = 72;
inline constexpr uint16_t kModelMarker = 0xFFFF;

// One 16-bit word of a model file, 0 until set. The reader and writer move
// whole sections instead, so nothing in the library builds one.
struct ModelFileWord {
  uint16_t value = 0;
};
static_assert(sizeof(ModelFileWord) == 2);

uint32_t currentMajorVersion();
uint32_t currentMinorVersion();
uint32_t defaultMaxKeypoints();

// The 592-byte header, byte for byte as a version-9 file stores it.
struct ModelHeader {
  static void init(ModelHeader& header);
  // The same defaults in the first 72 bytes only.
  static void initShort(ModelHeader& header);
  static void print(const ModelHeader& header);

  uint32_t majorVersion() const { return version_ & 0xFF; }
  uint32_t minorVersion() const { return (version_ >> 8) & 0xFF; }
  uint32_t flags() const { return (version_ >> 16) & 0xFF; }

  uint32_t bodySize_;
  uint32_t version_;  // major, minor, flags, a spare byte (low to high)
  uint64_t id_;
  uint32_t modelParameter_;
  uint32_t detModelWidth_;
  uint32_t detModelHeight_;
  float physicalWidth_;
  uint32_t reserved32_;
  int32_t keypointCount_;          // K
  int32_t fernCount_;              // F
  int32_t testsPerFern_;           // S
  int32_t patchRadius_;            // r: patches are (2r + 1) x (2r + 1)
  uint32_t modelWidth_;            // W
  uint32_t modelHeight_;           // H
  int32_t gridLevelCount_;         // L
  int32_t trackingPositionCount_;  // P
  int32_t extraSize_;              // E
  uint32_t reserved72_;
  uint32_t keypointThreshold_;
  uint32_t verificationEnabled_;
  float verificationThreshold_;
  int32_t verificationRegion_[4];  // x0, y0, x1, y1
  float score_;
  uint8_t reserved108_[484];
};
static_assert(sizeof(ModelHeader) == kModelHeaderBytes);

// Memory order: the file stores scl before scr.
struct ModelKeypoint {
  float u;
  float v;
  float scr;
  float scl;
  int32_t idx;  // fern class; -1 unused
};

struct SparseHistogramEntry {
  uint8_t classIndex;
  uint8_t weight;
};

// {num; offset; num entries}: records lie back to back in one block.
struct SparseHistogram {
  uint8_t num;
  uint8_t offset;  // 16 x the negated floor log-probability
  SparseHistogramEntry* entries() {
    return reinterpret_cast<SparseHistogramEntry*>(reinterpret_cast<uint8_t*>(this) + 2);
  }
  const SparseHistogramEntry* entries() const {
    return reinterpret_cast<const SparseHistogramEntry*>(reinterpret_cast<const uint8_t*>(this) +
                                                         2);
  }
};
static_assert(sizeof(SparseHistogram) == 2 && sizeof(SparseHistogramEntry) == 2);

class TargetModel {
 public:
  TargetModel() = default;
  TargetModel(const TargetModel&) = delete;
  TargetModel& operator=(const TargetModel&) = delete;
  virtual ~TargetModel();

  // Reads one file. False with the reader's error flag set for a malformed
  // or short stream (the model is then released); false with the flag clear
  // for a missing reader, a major version other than 8 or 9, a compressed
  // or second-form model, or a failed header or body allocation.
  bool load(StreamReader* reader);
  // Writes the plain form of the model in the header's version. False,
  // nothing written, when the size cannot be computed, either option is set
  // or the version is not 8 or 9; false also when the writer takes fewer
  // bytes than offered.
  bool save(StreamWriter& writer, bool compressed, bool secondForm) const;
  // The body size the sections of this model take.
  bool bodySize(uint64_t& size) const;
  void release();

  void setScore(const float& score);
  uint32_t majorVersion() const { return header->majorVersion(); }
  uint32_t minorVersion() const { return header->minorVersion(); }
  bool isVersionSupported() const { return majorVersion() >= 8; }
  bool isCompressed() const { return (header->flags() & 1) != 0; }
  bool isFlag1Set() const { return (header->flags() & 2) != 0; }
  bool hasScore() const { return (header->flags() & 4) != 0; }
  int32_t getIdPart0() const { return static_cast<int32_t>(header->id_ & 0xFFFFFFFFu); }
  uint32_t getIdPart1() const { return static_cast<uint32_t>((header->id_ >> 32) & 0xFFFF); }
  uint32_t getIdPart2() const { return static_cast<uint32_t>((header->id_ >> 48) & 0xFF); }
  uint32_t getIdPart3() const { return static_cast<uint32_t>(header->id_ >> 56); }
  uint32_t getIdParts12() const { return static_cast<uint32_t>((header->id_ >> 32) & 0xFFFFFF); }
  void setIdPart0(uint32_t value);
  void setIdPart1(uint32_t value);
  void setIdPart2(uint32_t value);
  void setIdPart3(uint32_t value);

  // Diagnostics on the C runtime's standard output.
  void printHeader() const;
  void printModel() const;
  bool printSizes(uint64_t& total, bool verbose) const;

  ModelHeader* header = nullptr;
  uint32_t* comparisonFirst = nullptr;     // F x S
  uint32_t* comparisonSecond = nullptr;    // F x S
  SparseHistogram** histograms = nullptr;  // F x 2^S; entry 0 is the record block
  ModelKeypoint* keypoints = nullptr;      // K
  uint8_t* modelImage = nullptr;           // W x H
  ModelPyramid* pyramid = nullptr;         // 4 levels over modelImage
  int32_t* trackingPositions = nullptr;    // 2 P
  uint32_t* gridLevelCounts = nullptr;     // L
  uint8_t* extra = nullptr;                // E, null when 0

 private:
  bool fail(StreamReader* reader);
  bool readBody(StreamReader* reader, uint8_t** body, uint64_t size);
  bool takeSections(const uint8_t* body, uint64_t size);
};

}  // namespace vizar
