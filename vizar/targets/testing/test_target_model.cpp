/*
 * Makes target models whose section sizes come from the caller's options and whose contents come
 * from a seeded random sequence, then turns them into file bytes and damages such bytes for
 * fuzzing. buildTestModel seeds the generator, fills the header, then the sections, and leaves the
 * body size for last; modelBytes saves the result into memory. The draws share crtRand's one
 * global state, so their order matters: a draw added or moved changes the values that follow it
 * for the same seed.
 */
#include "vizar/targets/testing/test_target_model.h"

#include <cstring>

#include "platform/crt_random.h"
#include "testing/memory_stream.h"
#include "vizar/core/allocator_hooks.h"

namespace testing_support {

using vizar::allocZeroedArray;

namespace {

// Gives a value from 0 to bound - 1. A bound of 0 gives 0 without taking a number from the
// sequence, which avoids a division by zero for empty counts.
uint32_t draw(uint32_t bound) {
  return bound ? static_cast<uint32_t>(platform::crtRand()) % bound : 0;
}

}  // namespace

bool buildTestModel(const TestModelOptions& o, vizar::TargetModel* model) {
  platform::crtSrand(o.seed);
  model->header = vizar::hookNew<vizar::ModelHeader>();
  if (!model->header) return false;
  vizar::ModelHeader& h = *model->header;
  vizar::ModelHeader::init(h);
  // Major sits in the low byte and minor above it: 9 and 2 give 9 + 512 = 521.
  h.version_ = o.major | (o.minor << 8);
  h.keypointCount_ = o.keypoints;
  h.fernCount_ = o.ferns;
  h.testsPerFern_ = o.tests;
  h.patchRadius_ = o.patchRadius;
  h.modelWidth_ = o.width;
  h.modelHeight_ = o.height;
  h.gridLevelCount_ = o.gridLevels;
  h.trackingPositionCount_ = o.positions;
  h.extraSize_ = o.extraBytes;
  h.detModelWidth_ = o.detWidth;
  h.detModelHeight_ = o.detHeight;
  h.physicalWidth_ = o.physicalWidth;
  h.verificationEnabled_ = o.verificationEnabled;
  if (o.verificationEnabled) {
    h.verificationThreshold_ = 0.5f;
    const int32_t region[4] = {0, 0, static_cast<int32_t>(o.width / 2),
                               static_cast<int32_t>(o.height / 2)};
    std::memcpy(h.verificationRegion_, region, sizeof region);
  }
  const uint32_t k = static_cast<uint32_t>(o.keypoints);
  const uint64_t fs = static_cast<uint64_t>(o.ferns) * static_cast<uint32_t>(o.tests);
  // One record for each combination of a fern's test results: 2 ferns of 3 tests need 2 << 3 = 16
  // records, but 6 pairs of comparison offsets.
  const uint64_t records = static_cast<uint64_t>(o.ferns) << o.tests;

  model->keypoints = allocZeroedArray<vizar::ModelKeypoint>(k);
  if (!model->keypoints) return false;
  for (uint32_t i = 0; i < k; ++i) {
    vizar::ModelKeypoint& kp = model->keypoints[i];
    // Quarter-pixel steps with both ends included: a width of 16 draws 0 to 64 and gives 0 to
    // 16.0.
    kp.u = static_cast<float>(draw(o.width * 4 + 1)) * 0.25f;
    kp.v = static_cast<float>(draw(o.height * 4 + 1)) * 0.25f;
    kp.scl = static_cast<float>(draw(4));
    kp.scr = static_cast<float>(draw(1000)) * 0.5f;
    kp.idx = static_cast<int32_t>(draw(k + 1)) - 1;
  }
  // The comparison offsets index a square patch of side 2 * radius + 1, so radius 1 gives values 0
  // to 8.
  const uint32_t area = static_cast<uint32_t>((2 * o.patchRadius + 1) * (2 * o.patchRadius + 1));
  model->comparisonFirst = allocZeroedArray<uint32_t>(fs);
  model->comparisonSecond = allocZeroedArray<uint32_t>(fs);
  if (!model->comparisonFirst || !model->comparisonSecond) return false;
  for (uint64_t i = 0; i < fs; ++i) {
    model->comparisonFirst[i] = draw(area);
    model->comparisonSecond[i] = draw(area);
  }

  // Records differ in length, so their entry counts are drawn ahead of their contents: the sum
  // fixes the size of the single block that holds them back to back.
  std::vector<uint8_t> nums(records);
  uint64_t entries = 0;
  const uint32_t cap = static_cast<uint32_t>(o.maxEntries) < k ? o.maxEntries : k;
  for (uint64_t i = 0; i < records; ++i) {
    nums[i] = static_cast<uint8_t>(draw(cap + 1));
    entries += nums[i];
  }
  model->histograms = allocZeroedArray<vizar::SparseHistogram*>(records);
  uint8_t* block = allocZeroedArray<uint8_t>(2 * records + 2 * entries);
  if (!model->histograms || !block) {
    // Nothing in the model points at the block yet, so it has to be freed here; the pointer table,
    // if there is one, stays with the model.
    if (block) vizar::freeCountedBlock(block);
    return false;
  }
  uint8_t* out = block;
  for (uint64_t i = 0; i < records; ++i) {
    auto* record = reinterpret_cast<vizar::SparseHistogram*>(out);
    model->histograms[i] = record;
    record->num = nums[i];
    record->offset = static_cast<uint8_t>(draw(256));
    for (uint32_t j = 0; j < record->num; ++j)
      record->entries()[j] = {static_cast<uint8_t>(draw(k)), static_cast<uint8_t>(draw(256))};
    // Two bytes for num and offset, then two per entry: a record with 3 entries advances out by 8.
    out += 2 + 2 * static_cast<uint64_t>(record->num);
  }

  const uint64_t pixels = static_cast<uint64_t>(o.width) * o.height;
  model->modelImage = allocZeroedArray<uint8_t>(pixels);
  if (!model->modelImage) return false;
  for (uint64_t i = 0; i < pixels; ++i) model->modelImage[i] = static_cast<uint8_t>(draw(256));

  const uint32_t p = static_cast<uint32_t>(o.positions);
  model->trackingPositions = allocZeroedArray<int32_t>(2 * static_cast<uint64_t>(p));
  if (!model->trackingPositions) return false;
  for (uint32_t i = 0; i < p; ++i) {
    model->trackingPositions[2 * i] = static_cast<int32_t>(draw(o.width));
    model->trackingPositions[2 * i + 1] = static_cast<int32_t>(draw(o.height));
  }
  const uint32_t levels = static_cast<uint32_t>(o.gridLevels);
  model->gridLevelCounts = allocZeroedArray<uint32_t>(levels);
  if (!model->gridLevelCounts) return false;
  uint32_t left = p;
  for (uint32_t g = 0; g < levels; ++g) {
    // Each level takes half of what is left and the last one the rest, so the counts add up to p:
    // 5 positions in 3 levels give 2, 1 and 2.
    model->gridLevelCounts[g] = g + 1 == levels ? left : left / 2;
    left -= model->gridLevelCounts[g];
  }
  if (o.extraBytes > 0) {
    model->extra = allocZeroedArray<uint8_t>(static_cast<uint32_t>(o.extraBytes));
    if (!model->extra) return false;
    for (int32_t i = 0; i < o.extraBytes; ++i) model->extra[i] = static_cast<uint8_t>(draw(256));
  }
  uint64_t size = 0;
  if (!model->bodySize(size)) return false;
  h.bodySize_ = static_cast<uint32_t>(size);
  return true;
}

std::vector<uint8_t> modelBytes(const vizar::TargetModel& model) {
  MemorySink sink;
  vizar::StreamWriter writer = sink.writer();
  if (!model.save(writer, false, false)) return {};
  return sink.bytes();
}

// Continues crtRand's current sequence without seeding it, so the caller's last seeding decides
// the edits.
void mutateModelBytes(std::vector<uint8_t>& bytes) {
  static const int32_t interesting[] = {
      0,   1,   -1,  2,   3,    4,    12,         13,        64,         65,
      255, 256, 640, 641, 1024, 1025, 0x7FFFFFFF, INT32_MIN, 0x7F800000, 0x7FC00000};
  if (bytes.empty()) bytes.push_back(0);
  const uint32_t edits = 1 + draw(4);
  for (uint32_t e = 0; e < edits; ++e) {
    // Read again for each edit, because a cut or an insertion changes the length.
    const uint32_t size = static_cast<uint32_t>(bytes.size());
    switch (draw(5)) {
      case 0:
        bytes[draw(size)] ^= static_cast<uint8_t>(1u << draw(8));
        break;
      case 1:
        bytes[draw(size)] = static_cast<uint8_t>(draw(256));
        break;
      case 2: {
        // Header fields sit on 4-byte boundaries after the 2-byte marker.
        const uint32_t at = 2 + (draw(size < 110 ? size / 4 : 27) * 4);
        const int32_t value = interesting[draw(sizeof interesting / sizeof interesting[0])];
        if (at + 4 <= bytes.size()) std::memcpy(bytes.data() + at, &value, 4);
        break;
      }
      case 3:
        // Keeps 1 to size bytes, so the next edit still has a byte to index.
        bytes.resize(draw(size) + 1);
        break;
      default:
        bytes.insert(bytes.begin() + draw(size), static_cast<uint8_t>(draw(256)));
        break;
    }
  }
}

std::vector<TestModelOptions> seedModelOptions() {
  // Sized up front because full refers to an element, and growing the vector later could leave
  // that reference dangling. Variant 0 keeps the defaults and variant 1 repeats them as version 8.
  std::vector<TestModelOptions> variants(4);
  variants[1].major = 8;
  TestModelOptions& full = variants[2];
  full.keypoints = 6;
  full.ferns = 2;
  full.tests = 3;
  full.width = 16;
  full.height = 12;
  full.positions = 5;
  full.gridLevels = 3;
  full.extraBytes = 4;
  full.maxEntries = 3;
  full.verificationEnabled = 1;
  variants[3] = full;
  variants[3].major = 8;
  variants[3].gridLevels = 1;
  variants[3].verificationEnabled = 0;
  return variants;
}

std::vector<uint8_t> writeTestModel(const TestModelOptions& options) {
  vizar::TargetModel model;
  if (!buildTestModel(options, &model)) return {};
  return modelBytes(model);
}

}  // namespace testing_support
