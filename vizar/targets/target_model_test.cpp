/*
 * Builds small models with the test writer, damages their bytes or fields, and loads and saves
 * them to pin down the file format in versions 8 and 9. The cases load through loadBytes, which
 * returns the load result and the reader's error flag separately, because a refusal does not
 * always raise the flag. Header faults are patched into the written bytes at fixed offsets, while
 * body faults are planted in memory through plantedFile and then saved. In the two refusal tables
 * the CountingAllocator is set up after the input bytes exist, so its live blocks belong to the
 * load alone.
 */
#include "vizar/targets/target_model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <new>
#include <vector>

#include "testing/counting_allocator.h"
#include "testing/memory_stream.h"
#include "vizar/targets/testing/test_target_model.h"

namespace vizar {
namespace {

using testing_support::CountingAllocator;
using testing_support::MemorySource;
using testing_support::TestModelOptions;
using Bytes = std::vector<uint8_t>;

// The outcome of one load: its result and the reader's error flag.
struct Loaded {
  bool ok;
  // Kept apart from ok because a refusal can leave it clear: an unsupported major version, a
  // compressed form, or a failed allocation of the header or body buffer.
  bool flag;
};

// Reads from source when the caller passes one, so that it can look at the position or the number
// of calls afterwards or arrange a short read; otherwise from a private source over bytes. The
// model may already hold a loaded file, whose members the load replaces.
Loaded loadBytes(const Bytes& bytes, TargetModel* model, MemorySource* source = nullptr) {
  MemorySource own(bytes);
  MemorySource& s = source ? *source : own;
  StreamReader reader = s.reader();
  const bool ok = model->load(&reader);
  return {ok, reader.error != 0};
}

// The model is destroyed before this returns, so a block still counted afterwards is a leak.
Loaded loadBytes(const Bytes& bytes) {
  TargetModel model;
  return loadBytes(bytes, &model);
}

// Leaves the counts at the writer's defaults, which give one keypoint, one fern with one test, a 1
// x 1 image, one position and one grid level.
TestModelOptions minimal(uint32_t major) {
  TestModelOptions o;
  o.major = major;
  return o;
}

// A model with every section populated, small enough for exhaustive loops.
TestModelOptions typical(uint32_t major) {
  // Three ferns of four tests make 3 x 2^4 = 48 records and 12 entries in each comparison array.
  // Patch radius 3 gives a patch of 7 x 7 = 49, so comparison offsets run from 0 to 48. Later
  // cases rely on these numbers, on K = 12 and on the 24 x 20 image.
  TestModelOptions o;
  o.major = major;
  o.keypoints = 12;
  o.ferns = 3;
  o.tests = 4;
  o.width = 24;
  o.height = 20;
  o.positions = 9;
  // A version 8 file with two grid levels is refused, so it gets one.
  o.gridLevels = major == 8 ? 1 : 3;
  o.extraBytes = 5;
  o.patchRadius = 3;
  o.detWidth = 400;
  o.detHeight = 300;
  o.physicalWidth = 0.2f;
  o.maxEntries = 3;
  o.seed = 7;
  return o;
}

// Version 8 stores the first 72 bytes of the header, version 9 the whole 592.
size_t headerLength(uint32_t major) { return major == 8 ? 72 : 592; }
// The two marker bytes come first, so the body starts at byte 74 in version 8 and at 594 in
// version 9.
size_t bodyStart(uint32_t major) { return 2 + headerLength(major); }

// A model built by the test writer, changed in memory, then saved: the writer
// stores whatever the fields hold, so any body value can be planted.
Bytes plantedFile(const TestModelOptions& o, const std::function<void(TargetModel&)>& change) {
  TargetModel model;
  EXPECT_TRUE(testing_support::buildTestModel(o, &model));
  change(model);
  uint64_t size = 0;
  EXPECT_TRUE(model.bodySize(size));
  // A change may empty a record or otherwise alter the body's length, and a stale size would get
  // the file refused for the wrong reason, so the size is computed again before saving.
  model.header->bodySize_ = static_cast<uint32_t>(size);
  return testing_support::modelBytes(model);
}

TEST(ModelFileWord, StartsAtZero) {
  // Built over storage that holds ones, so the zero comes from the record.
  alignas(ModelFileWord) unsigned char raw[sizeof(ModelFileWord)] = {0xFF, 0xFF};
  const ModelFileWord* w = new (raw) ModelFileWord;
  EXPECT_EQ(w->value, 0);
}

TEST(ModelHeader, DefaultsAndVersionHelpers) {
  ModelHeader h;
  std::memset(&h, 0xAB, sizeof h);
  ModelHeader::init(h);
  // The low byte is the major version and the next one the minor, so 0x209 reads as 9.2.
  EXPECT_EQ(h.version_, 0x209u);
  EXPECT_EQ(h.majorVersion(), 9u);
  EXPECT_EQ(h.minorVersion(), 2u);
  EXPECT_EQ(h.modelParameter_, 3u);
  EXPECT_EQ(h.keypointCount_, 1024);
  EXPECT_EQ(h.gridLevelCount_, 3);
  EXPECT_EQ(h.keypointThreshold_, 50u);
  EXPECT_EQ(h.verificationThreshold_, -1.0f);
  EXPECT_EQ(h.bodySize_, 0u);
  EXPECT_EQ(h.reserved108_[483], 0);
  EXPECT_EQ(currentMajorVersion(), 9u);
  EXPECT_EQ(currentMinorVersion(), 2u);
  EXPECT_EQ(defaultMaxKeypoints(), 1024u);

  std::memset(&h, 0xAB, sizeof h);
  ModelHeader::initShort(h);
  EXPECT_EQ(h.keypointCount_, 1024);
  EXPECT_EQ(h.extraSize_, 0);
  EXPECT_EQ(h.keypointThreshold_, 0xABABABABu);  // beyond byte 72: untouched
}

TEST(TargetModel, IdentifierPartsAndScore) {
  TargetModel model;
  model.header = hookNew<ModelHeader>();
  // setIdPart1 ORs its bits into id_, so the part comes out right only if those bits start at
  // zero, which init sees to.
  ModelHeader::init(*model.header);
  model.setIdPart0(0x89ABCDEF);
  model.setIdPart1(0x12345);  // 16 bits kept
  model.setIdPart2(0x1FF);    // 8 bits kept
  model.setIdPart3(0x7E);
  EXPECT_EQ(model.header->id_, 0x7EFF2345'89ABCDEFull);
  EXPECT_EQ(model.getIdPart0(), static_cast<int32_t>(0x89ABCDEF));
  EXPECT_EQ(model.getIdPart1(), 0x2345u);
  EXPECT_EQ(model.getIdPart2(), 0xFFu);
  EXPECT_EQ(model.getIdPart3(), 0x7Eu);
  EXPECT_EQ(model.getIdParts12(), 0xFF2345u);
  // 0x2345 | 0x0002 = 0x2347, so this part cannot be replaced by setting it twice.
  model.setIdPart1(0x0002);  // bits already set stay set
  EXPECT_EQ(model.getIdPart1(), 0x2347u);
  EXPECT_FALSE(model.hasScore());
  model.setScore(0.75f);
  EXPECT_TRUE(model.hasScore());
  EXPECT_EQ(model.header->score_, 0.75f);
  EXPECT_TRUE(model.isVersionSupported());
  EXPECT_FALSE(model.isCompressed());
}

TEST(TargetModelFile, MinimalFilesHaveTheirSizes) {
  const Bytes v9 = testing_support::writeTestModel(minimal(9));
  const Bytes v8 = testing_support::writeTestModel(minimal(8));
  ASSERT_EQ(v9.size(), 639u);
  ASSERT_EQ(v8.size(), 127u);
  uint32_t body = 0;
  std::memcpy(&body, v9.data() + 2, 4);
  // 20 for the keypoint, 8 for the two comparison offsets, 2 x 2 for the records, 1 for the image,
  // 8 for the position and 4 for the grid level count.
  EXPECT_EQ(body, 45u);
  std::memcpy(&body, v8.data() + 2, 4);
  // Here each of the two records takes 8 bytes, a 4-byte count word and a 4-byte floor, and no
  // grid level count is stored: 20 + 8 + 16 + 1 + 8 = 53.
  EXPECT_EQ(body, 53u);
  EXPECT_EQ(v9[0], 0xFF);
  EXPECT_EQ(v9[1], 0xFF);
  EXPECT_EQ(v9[6], 9);
  EXPECT_EQ(v8[6], 8);
  for (const Bytes* file : {&v9, &v8}) {
    TargetModel model;
    const Loaded r = loadBytes(*file, &model);
    ASSERT_TRUE(r.ok);
    EXPECT_FALSE(r.flag);
    ASSERT_NE(model.pyramid, nullptr);
    EXPECT_EQ(model.pyramid->levelCount, 4);
    EXPECT_EQ(model.extra, nullptr);  // E = 0: no extra array
    EXPECT_EQ(testing_support::modelBytes(model), *file);
  }
}

TEST(TargetModelFile, WriteReadWriteIsByteIdentical) {
  for (uint32_t major : {8u, 9u}) {
    for (uint32_t seed = 1; seed <= 20; ++seed) {
      TestModelOptions o = typical(major);
      o.seed = seed;
      o.keypoints = 1 + static_cast<int32_t>(seed * 13 % 40);
      o.tests = 1 + static_cast<int32_t>(seed % 6);
      o.maxEntries = static_cast<int32_t>(seed % 12);  // beyond 8 entries too
      o.verificationEnabled = major == 9 ? seed % 2 : 0;
      const Bytes file = testing_support::writeTestModel(o);
      ASSERT_FALSE(file.empty());
      TargetModel model;
      const Loaded r = loadBytes(file, &model);
      ASSERT_TRUE(r.ok) << major << " seed " << seed;
      EXPECT_EQ(testing_support::modelBytes(model), file) << major << " seed " << seed;
      EXPECT_EQ(model.header->bodySize_ + bodyStart(major), file.size());
    }
  }
}

// The bytes a rewrite may change: bytes 72-75, the verification switch of a
// 9.0 or 9.1 file and the spare bytes of the version-8 histogram words.
TEST(TargetModelFile, RewriteChangesOnlyTheDocumentedBytes) {
  TestModelOptions o = typical(9);
  o.minor = 1;
  o.verificationEnabled = 1;
  Bytes file = testing_support::writeTestModel(o);
  file[2 + 72] = 0x5A;
  TargetModel model;
  ASSERT_TRUE(loadBytes(file, &model).ok);
  EXPECT_EQ(model.header->verificationEnabled_, 0u);
  EXPECT_EQ(model.header->reserved72_, 0x5Au);  // read and kept
  Bytes again = testing_support::modelBytes(model);
  ASSERT_EQ(again.size(), file.size());
  for (size_t i = 0; i < file.size(); ++i) {
    const bool documented = (i >= 2 + 72 && i < 2 + 76) || (i >= 2 + 80 && i < 2 + 84);
    if (!documented) {
      EXPECT_EQ(again[i], file[i]) << "byte " << i;
    }
  }
  EXPECT_EQ(again[2 + 72], 0);
  EXPECT_EQ(again[2 + 80], 0);

  // Minor version 2 keeps the switch.
  o.minor = 2;
  TargetModel kept;
  ASSERT_TRUE(loadBytes(testing_support::writeTestModel(o), &kept).ok);
  EXPECT_EQ(kept.header->verificationEnabled_, 1u);

  // Version 8: the upper bytes of a histogram word are ignored.
  Bytes v8 = testing_support::writeTestModel(minimal(8));
  // The first record's count word: one 20-byte keypoint and two 4-byte comparison offsets come
  // before it.
  const size_t word = bodyStart(8) + 20 + 8;
  v8[word + 1] = 0x11;
  v8[word + 2] = 0x22;
  v8[word + 3] = 0x33;
  TargetModel old;
  ASSERT_TRUE(loadBytes(v8, &old).ok);
  Bytes canonical = testing_support::modelBytes(old);
  EXPECT_EQ(canonical[word + 1], old.histograms[0]->offset);
  EXPECT_EQ(canonical[word + 2], 0);
  canonical[word + 1] = 0x11;
  canonical[word + 2] = 0x22;
  canonical[word + 3] = 0x33;
  EXPECT_EQ(canonical, v8);
}

TEST(TargetModelFile, VersionEightFloorAndGridLevel) {
  // A floor of -0.5 is offset 8; a positive floor gives a negative product
  // whose low byte is the offset.
  const struct {
    // The offset is the low byte of the floor times -16, cut towards zero: -0.5 gives 8, 0.5 gives
    // -8 and so 0xF8, -15.9375 gives 255, and -0.03 gives 0.48 and so 0. The product for 1e20 fits
    // no 64-bit integer and must still come out as 0.
    float floorValue;
    uint8_t offset;
  } rows[] = {{-0.5f, 8}, {0.5f, 0xF8}, {-15.9375f, 255}, {0.0f, 0}, {-0.03f, 0}, {1e20f, 0}};
  for (const auto& row : rows) {
    Bytes v8 = testing_support::writeTestModel(minimal(8));
    // The minimal record has no entries, so its floor directly follows the 4-byte count word.
    std::memcpy(v8.data() + bodyStart(8) + 20 + 8 + 4, &row.floorValue, 4);
    TargetModel model;
    ASSERT_TRUE(loadBytes(v8, &model).ok) << row.floorValue;
    EXPECT_EQ(model.histograms[0]->offset, row.offset) << row.floorValue;
  }
  TestModelOptions o = typical(8);
  TargetModel model;
  ASSERT_TRUE(loadBytes(testing_support::writeTestModel(o), &model).ok);
  ASSERT_NE(model.gridLevelCounts, nullptr);
  EXPECT_EQ(countedBlockCount(model.gridLevelCounts), 1u);
  // A version 8 file holds no level counts, so the reader makes one that covers all nine
  // positions.
  EXPECT_EQ(model.gridLevelCounts[0], 9u);
}

TEST(TargetModelFile, ZeroSizedModelImagePasses) {
  TestModelOptions o = minimal(9);
  o.width = 0;
  o.height = 0;
  TargetModel model;
  const Bytes file = testing_support::writeTestModel(o);
  ASSERT_TRUE(loadBytes(file, &model).ok);
  EXPECT_EQ(testing_support::modelBytes(model), file);
}

// Reading a compressed or second-form model consumes the body, then refuses
// with the flag clear.
TEST(TargetModelFile, CompressedFormsAreRefusedWithTheFlagClear) {
  for (uint8_t bit : {1, 2}) {
    Bytes file = testing_support::writeTestModel(typical(9));
    // Header byte 6 is the third byte of the version word, so the values 1 and 2 here are bits 16
    // and 17 of version_.
    file[2 + 6] |= bit;
    MemorySource source(file);
    TargetModel model;
    const Loaded r = loadBytes(file, &model, &source);
    EXPECT_FALSE(r.ok);
    EXPECT_FALSE(r.flag);
    EXPECT_EQ(source.position(), file.size());
  }
}

// One row per check: the header patched, or a body value planted.
TEST(TargetModelFile, RefusesEachMalformedField) {
  struct Row {
    const char* what;
    uint32_t major;
    std::function<void(Bytes&)> patch;
    // The expected error flag: clear for an unsupported major version, set for the other rows.
    bool flag;
  };
  // Offsets count from the start of the header, after the marker. The type of the value sets how
  // many bytes are overwritten, so a uint8_t at offset 4 changes the major version and leaves the
  // minor one alone.
  auto header = [](size_t offset, auto value) {
    return [offset, value](Bytes& b) { std::memcpy(b.data() + 2 + offset, &value, sizeof value); };
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  std::vector<Row> rows = {
      {"marker", 9, [](Bytes& b) { b[0] = 0xFE; }, true},
      {"major 7", 9, header(4, uint8_t{7}), false},
      {"major 10", 9, header(4, uint8_t{10}), false},
      {"K 0", 9, header(36, int32_t{0}), true},
      {"K 1025", 9, header(36, int32_t{1025}), true},
      {"K negative", 9, header(36, int32_t{-1}), true},
      {"F 0", 9, header(40, int32_t{0}), true},
      {"F 65", 9, header(40, int32_t{65}), true},
      {"S 0", 9, header(44, int32_t{0}), true},
      {"S 13", 9, header(44, int32_t{13}), true},
      {"W 641", 9, header(52, uint32_t{641}), true},
      {"H 641", 9, header(56, uint32_t{641}), true},
      {"P 0", 9, header(64, int32_t{0}), true},
      {"P 1025", 9, header(64, int32_t{1025}), true},
      {"E 1025", 9, header(68, int32_t{1025}), true},
      {"body top bit", 9, header(0, uint32_t{0x80000000u | 100}), true},
      {"body one more", 9, [](Bytes& b) { ++b[2]; }, true},
      {"body one less", 9, [](Bytes& b) { --b[2]; }, true},
      {"negative patch radius", 9, header(48, int32_t{-1}), true},
      {"L 0", 9, header(60, int32_t{0}), true},
      {"L 4", 9, header(60, int32_t{4}), true},
      {"v8 L 2", 8, header(60, int32_t{2}), true},
      {"physical width NaN", 9, header(28, nan), true},
      {"physical width inf", 9, header(28, inf), true},
      {"physical width negative", 9, header(28, -0.2f), true},
      {"detection width 0", 9, header(20, uint32_t{0}), true},
      {"detection height 0", 8, header(24, uint32_t{0}), true},
      {"region past the width", 9,
       [](Bytes& b) {
         // The switch at byte 80 is turned on along with the region, whose x0, y0, x1 and y1 lie
         // from byte 88 on. Here x1 = 25 is one past the typical width of 24.
         const uint32_t on = 1;
         const int32_t x1 = 25;
         std::memcpy(b.data() + 2 + 80, &on, 4);
         std::memcpy(b.data() + 2 + 96, &x1, 4);
       },
       true},
      {"region negative", 9,
       [](Bytes& b) {
         const uint32_t on = 1;
         const int32_t y0 = -1;
         std::memcpy(b.data() + 2 + 80, &on, 4);
         std::memcpy(b.data() + 2 + 92, &y0, 4);
       },
       true},
      {"region reversed", 9,
       [](Bytes& b) {
         const uint32_t on = 1;
         const int32_t region[4] = {10, 0, 5, 4};
         std::memcpy(b.data() + 2 + 80, &on, 4);
         std::memcpy(b.data() + 2 + 88, region, 16);
       },
       true},
      {"v8 floor NaN", 8,
       [nan](Bytes& b) {
         // Record 0 of the typical v8 model: after K x 20 and 2 F S x 4 bytes.
         const size_t record = bodyStart(8) + 12 * 20 + 2 * 3 * 4 * 4;
         // Entries take two bytes each and sit between the count word and the floor, so the floor
         // moves with the count: with 3 entries it is at record + 10.
         const size_t floorAt = record + 4 + 2 * b[record];
         std::memcpy(b.data() + floorAt, &nan, 4);
       },
       true},
  };
  for (const Row& row : rows) {
    Bytes file = testing_support::writeTestModel(typical(row.major));
    row.patch(file);
    CountingAllocator counter;
    const Loaded r = loadBytes(file);
    EXPECT_FALSE(r.ok) << row.what;
    EXPECT_EQ(r.flag, row.flag) << row.what;
    EXPECT_EQ(counter.liveBlocks(), 0) << row.what;
  }
  // A region inside the model image loads (and may be empty).
  Bytes file = testing_support::writeTestModel(typical(9));
  const uint32_t on = 1;
  // The far corner may touch the edges: x1 = 24 is accepted where 25 was refused above.
  const int32_t region[4] = {0, 0, 24, 20};
  std::memcpy(file.data() + 2 + 80, &on, 4);
  std::memcpy(file.data() + 2 + 88, region, 16);
  EXPECT_TRUE(loadBytes(file).ok);
}

TEST(TargetModelFile, RefusesEachMalformedBodyValue) {
  struct Row {
    const char* what;
    std::function<void(TargetModel&)> change;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<Row> rows = {
      {"keypoint u NaN", [nan](TargetModel& m) { m.keypoints[3].u = nan; }},
      {"keypoint v inf",
       [](TargetModel& m) { m.keypoints[0].v = std::numeric_limits<float>::infinity(); }},
      {"keypoint scl 1.5", [](TargetModel& m) { m.keypoints[1].scl = 1.5f; }},
      {"keypoint scl 4", [](TargetModel& m) { m.keypoints[1].scl = 4.0f; }},
      {"keypoint scl -1", [](TargetModel& m) { m.keypoints[1].scl = -1.0f; }},
      {"keypoint idx K", [](TargetModel& m) { m.keypoints[2].idx = 12; }},
      {"keypoint idx -2", [](TargetModel& m) { m.keypoints[2].idx = -2; }},
      {"first offset at the patch area", [](TargetModel& m) { m.comparisonFirst[5] = 49; }},
      {"second offset huge", [](TargetModel& m) { m.comparisonSecond[0] = 0xFFFFFFFFu; }},
      {"class index K",
       [](TargetModel& m) {
         // Emptying the first two records puts the bad index in a later one, so a check of the
         // first records alone would miss it. 12 is the first class index past K - 1.
         m.histograms[0]->num = 0;
         m.histograms[1]->num = 0;
         for (uint64_t i = 0; i < 48; ++i)
           if (m.histograms[i]->num) {
             m.histograms[i]->entries()[0].classIndex = 12;
             return;
           }
         ADD_FAILURE() << "no record with entries";
       }},
      {"grid counts above P", [](TargetModel& m) { m.gridLevelCounts[2] += 1; }},
  };
  for (const Row& row : rows) {
    const Bytes file = plantedFile(typical(9), row.change);
    ASSERT_FALSE(file.empty()) << row.what;
    CountingAllocator counter;
    const Loaded r = loadBytes(file);
    EXPECT_FALSE(r.ok) << row.what;
    EXPECT_TRUE(r.flag) << row.what;
    EXPECT_EQ(counter.liveBlocks(), 0) << row.what;
  }
  // A bad class in a record of more than 8 entries, and in the last entry
  // of one of at most 8.
  for (uint32_t least : {9u, 1u}) {
    TestModelOptions many = typical(9);
    many.maxEntries = 12;
    const Bytes file = plantedFile(many, [least](TargetModel& m) {
      for (uint64_t i = 0; i < 48; ++i) {
        SparseHistogram* r = m.histograms[i];
        // With least 9 the first record of nine or more entries is taken, with least 1 the first
        // of one to eight. Its last entry gets the bad class, so a loop that stops short would let
        // it through.
        if (r->num >= least && (least > 1 || r->num <= 8)) {
          r->entries()[r->num - 1].classIndex = 12;
          return;
        }
      }
      ADD_FAILURE() << "no record with " << least << " entries";
    });
    EXPECT_TRUE(loadBytes(file).flag) << least;
  }
  // Boundary values still load: idx -1 and K - 1, scl 3, offset 48 of 49.
  const Bytes fine = plantedFile(typical(9), [](TargetModel& m) {
    m.keypoints[0].idx = -1;
    m.keypoints[1].idx = 11;
    m.keypoints[2].scl = 3.0f;
    m.comparisonFirst[0] = 48;
  });
  EXPECT_TRUE(loadBytes(fine).ok);
  // A record whose num exceeds K.
  Bytes many = testing_support::writeTestModel(minimal(9));
  many[bodyStart(9) + 20 + 8] = 2;  // num 2 with K = 1
  EXPECT_TRUE(loadBytes(many).flag);
  // A patch radius above 12 still loads.
  TestModelOptions wide = typical(9);
  wide.patchRadius = 20;
  EXPECT_TRUE(loadBytes(testing_support::writeTestModel(wide)).ok);
  // The largest radius: the patch area is computed without overflow.
  Bytes widest = testing_support::writeTestModel(typical(9));
  // 2 x radius + 1 is 2^32 - 1, whose square still fits an unsigned 64-bit integer but not a
  // 32-bit one. The stored offsets stay below that area, so the file loads.
  const int32_t radius = 0x7FFFFFFF;
  std::memcpy(widest.data() + 2 + 48, &radius, 4);
  EXPECT_TRUE(loadBytes(widest).ok);
}

// A hook that records the largest request, to bound what a stream can make
// the reader allocate.
struct LargestRequest {
  static void* alloc(void* self, uint64_t size) {
    auto* me = static_cast<LargestRequest*>(self);
    if (size > me->largest) me->largest = size;
    return std::malloc(size);
  }
  static void release(void*, void* block) { std::free(block); }
  uint64_t largest = 0;
};

TEST(TargetModelFile, ShortStreamsNeverAllocateMuchMoreThanTheyDeliver) {
  // The largest model the counts allow, declaring the largest body they
  // allow, followed by 6 bytes.
  ModelHeader h;
  ModelHeader::init(h);
  h.keypointCount_ = 1024;
  h.fernCount_ = 64;
  h.testsPerFern_ = 12;
  h.modelWidth_ = 640;
  h.modelHeight_ = 640;
  h.trackingPositionCount_ = 1024;
  h.extraSize_ = 1024;
  h.gridLevelCount_ = 3;
  h.detModelWidth_ = 1;
  h.detModelHeight_ = 1;
  // Each record takes at least 2 bytes, and at most 255 entries of 2 bytes more, since the count
  // is one byte. With 64 x 4096 = 262144 records, least is 969740 and most is 134663180.
  const uint64_t records = 64ull << 12;
  const uint64_t least = 20 * 1024 + 8 * 64 * 12 + 2 * records + 640 * 640 + 8 * 1024 + 12 + 1024;
  const uint64_t most = least + 2 * 255 * records;
  // The last two sizes are more than the counts allow; in all four cases the 6 bytes delivered,
  // not the declared size, must govern what is allocated.
  for (uint64_t declared : {most, least, uint64_t{0x7FFFFFFF}, most + 1}) {
    h.bodySize_ = static_cast<uint32_t>(declared);
    Bytes file(2 + sizeof h + 6, 0);
    file[0] = file[1] = 0xFF;
    std::memcpy(file.data() + 2, &h, sizeof h);
    LargestRequest tracker;
    const AllocatorHooks hooks{&tracker, &LargestRequest::alloc, &LargestRequest::release};
    const AllocatorHooks previous = currentAllocatorHooks();
    setAllocatorHooks(&hooks);
    MemorySource source(file);
    // The lambda destroys the model while the tracker's hooks are still installed, so its blocks
    // go back through the hooks that made them.
    const Loaded r = [&] {
      TargetModel model;
      return loadBytes(file, &model, &source);
    }();
    setAllocatorHooks(&previous);
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(r.flag);
    EXPECT_LE(tracker.largest, 8192u) << declared;
  }
}

TEST(TargetModelFile, LargeBodiesArriveInSeveralReads) {
  TestModelOptions o = typical(9);
  o.width = 320;
  o.height = 240;
  const Bytes file = testing_support::writeTestModel(o);
  MemorySource source(file);
  TargetModel model;
  ASSERT_TRUE(loadBytes(file, &model, &source).ok);
  EXPECT_GT(source.calls(), 4);  // marker, two header parts, then the chunks
  EXPECT_EQ(testing_support::modelBytes(model), file);
}

TEST(TargetModelFile, EveryTruncationAndShortReadFailsCleanly) {
  for (uint32_t major : {8u, 9u}) {
    const Bytes file = testing_support::writeTestModel(typical(major));
    // The cut runs over each length from 0 to one byte less than the whole file, through marker,
    // header and body.
    for (size_t cut = 0; cut < file.size(); ++cut) {
      CountingAllocator counter;
      {
        const Bytes prefix(file.begin(), file.begin() + static_cast<ptrdiff_t>(cut));
        const Loaded r = loadBytes(prefix);
        EXPECT_FALSE(r.ok) << major << " cut " << cut;
        EXPECT_TRUE(r.flag) << major << " cut " << cut;
        MemorySource shortSource(file);
        shortSource.setShortAt(cut);
        TargetModel model;
        const Loaded s = loadBytes(file, &model, &shortSource);
        EXPECT_FALSE(s.ok) << major << " short at " << cut;
        EXPECT_TRUE(s.flag) << major << " short at " << cut;
      }
      // Checked outside the inner block, once the model is destroyed, so that only leaked blocks
      // remain.
      ASSERT_EQ(counter.liveBlocks(), 0) << major << " cut " << cut;
    }
  }
}

// Allocation 0 is the header and 1 the body buffer (flag clear, out of
// memory); the members and the pyramid after them are format errors.
TEST(TargetModelFile, EachFailedAllocationGivesItsStatus) {
  for (uint32_t major : {8u, 9u}) {
    const Bytes file = testing_support::writeTestModel(typical(major));
    int64_t index = 0;
    const int64_t total = testing_support::runWithEachAllocationFailing([&](CountingAllocator& c) {
      TargetModel model;
      const Loaded r = loadBytes(file, &model);
      if (c.failures() == 0) {
        EXPECT_TRUE(r.ok);
        return;
      }
      EXPECT_FALSE(r.ok) << index;
      EXPECT_EQ(r.flag, index >= 2) << major << " allocation " << index;
      ++index;
    });
    EXPECT_GT(total, 10);
  }
}

TEST(TargetModelFile, LoadingAgainReplacesEveryMember) {
  CountingAllocator counter;
  {
    TargetModel model;
    ASSERT_TRUE(loadBytes(testing_support::writeTestModel(typical(9)), &model).ok);
    // Typical models of both versions have the same sections, so if the second load kept the old
    // members, the live count would rise above this.
    const int64_t live = counter.liveBlocks();
    const Bytes other = testing_support::writeTestModel(typical(8));
    ASSERT_TRUE(loadBytes(other, &model).ok);
    EXPECT_EQ(testing_support::modelBytes(model), other);
    EXPECT_LE(counter.liveBlocks(), live);
  }
  EXPECT_EQ(counter.liveBlocks(), 0);
  TargetModel model;
  EXPECT_FALSE(model.load(nullptr));
}

TEST(TargetModelFile, SaveRefusals) {
  TargetModel model;
  ASSERT_TRUE(testing_support::buildTestModel(typical(9), &model));
  testing_support::MemorySink sink;
  StreamWriter writer = sink.writer();
  EXPECT_FALSE(model.save(writer, true, false));
  EXPECT_FALSE(model.save(writer, false, true));
  EXPECT_TRUE(sink.bytes().empty());
  // Major version 7; the writer checks it before it sends the marker.
  model.header->version_ = 0x207;
  EXPECT_FALSE(model.save(writer, false, false));
  EXPECT_TRUE(sink.bytes().empty());
  model.header->version_ = 0x209;
  // Bits 16 and 17 are the form flags that the reader refuses; the saved file must have them clear
  // in header byte 6.
  model.header->version_ |= 3u << 16;  // written without the form flags
  testing_support::MemorySink limited;
  limited.setLimit(100);
  StreamWriter short_writer = limited.writer();
  EXPECT_FALSE(model.save(short_writer, false, false));
  const Bytes written = testing_support::modelBytes(model);
  ASSERT_FALSE(written.empty());
  EXPECT_EQ(written[2 + 6], 0);
  freeCountedBlock(model.keypoints);
  // Cleared because the block is gone: bodySize and save must see the missing array, and the model
  // must not release it a second time.
  model.keypoints = nullptr;
  uint64_t size = 0;
  EXPECT_FALSE(model.bodySize(size));
  EXPECT_FALSE(model.save(writer, false, false));
}

}  // namespace
}  // namespace vizar
