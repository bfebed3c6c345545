/*
 * Checks how keypoint and feature records print, convert, copy and sort, and who owns their
 * descriptor floats. Records either own a counted block or borrow floats from a pool, and the
 * tests tell the two apart by comparing pointers, the borrowed flag and the allocation counts.
 * CountingAllocator also forces allocations to fail and shows whether blocks are still live once
 * the records are gone. Tests that lend a pool set the descriptor back to null before the record
 * dies, because the pool belongs to a vector.
 */
#include "vizar/features/keypoint.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/crt_output.h"
#include "testing/counting_allocator.h"

namespace vizar {
namespace {

using testing_support::CountingAllocator;

// Gives start, start + 1 and so on, so each position has its own value and a shifted or cut copy
// shows up. ramp(32, -3.0f) ends at 28. The values used here are exact in float, which lets the
// tests compare with EXPECT_EQ.
std::vector<float> ramp(int n, float start) {
  std::vector<float> v(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) v[static_cast<size_t>(i)] = start + static_cast<float>(i);
  return v;
}

// Appends by length, so the sink does not depend on a terminating zero. user is the string that
// was handed over together with the sink.
void appendTo(void* user, const char* text, size_t length) {
  static_cast<std::string*>(user)->append(text, length);
}

TEST(Keypoint, DefaultPrintsSixLinesOfMinusOne) {
  std::string captured;
  platform::CrtOutputSink previous;
  void* previousUser;
  platform::crtSetOutputSink(appendTo, &captured, &previous, &previousUser);
  Keypoint().print();
  // The earlier sink goes back before the check, so that a failure message is not captured and no
  // sink keeps a pointer to the local string.
  platform::crtSetOutputSink(previous, previousUser);
  EXPECT_EQ(captured,
            "m_srcX          : -1.000000\n"
            "m_srcY          : -1.000000\n"
            "m_scl           : -1.000000\n"
            "m_ori           : -1.000000\n"
            "m_center_ori    : -1.000000\n"
            "m_center_offset : -1.000000\n");
}

TEST(KeypointRecord, DefaultsAndConversions) {
  KeypointRecord r;
  EXPECT_EQ(r.score, 0.0f);
  EXPECT_EQ(r.levelX, -1);
  EXPECT_EQ(r.level, -1);
  EXPECT_EQ(r.centerOffset, -1.0f);
  // Score and level have no counterpart in Keypoint. They get values other than their defaults
  // here, so that a conversion that reset them would be noticed.
  r.score = 9.0f;
  r.level = 3;
  Keypoint k{1, 2, 3, 4, 5, 6};
  keypointToKeypointRecord(k, r);
  EXPECT_EQ(r.x, 1);
  EXPECT_EQ(r.y, 2);
  EXPECT_EQ(r.scale, 3);
  EXPECT_EQ(r.orientation, 4);
  EXPECT_EQ(r.centerOri, 5);
  EXPECT_EQ(r.centerOffset, 6);
  EXPECT_EQ(r.score, 9.0f);  // untouched
  EXPECT_EQ(r.level, 3);
  Keypoint back;
  keypointRecordToKeypoint(r, back);
  EXPECT_EQ(back.m_srcX, 1);
  EXPECT_EQ(back.m_center_offset, 6);
}

// Makes an empty record borrow n floats of pool.
void borrow(FeatureRecord& f, float* pool, int n) {
  // Whatever the record held before is overwritten without being freed, which is why it has to be
  // empty.
  f.descriptor = pool;
  f.dim = n;
  f.borrowed = 1;
}

TEST(FeatureRecord, OwnedAndBorrowedSemantics) {
  CountingAllocator counter;
  std::vector<float> pool(128, 7.0f);

  struct Row {
    const char* name;
    int sourceDim;
    bool borrowedTarget;
    bool expectChanged;
    int64_t expectAllocations;
  };
  // A borrowed target cannot change its size, so a source of another dimension leaves it wholly
  // unchanged. An owned target takes any size and allocates only when the dimension differs: 128
  // to 64 costs one block, 128 to 128 none.
  const Row rows[] = {
      {"64 into borrowed 128 is refused", 64, true, false, 0},
      {"128 into borrowed 128 copies in place", 128, true, true, 0},
      {"64 into owned 128 reallocates", 64, false, true, 1},
      {"128 into owned 128 reuses the block", 128, false, true, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The second row writes into the pool, so each row starts again from sevens. The refused row
    // relies on this when it checks pool[0].
    std::fill(pool.begin(), pool.end(), 7.0f);
    FeatureRecord source;
    std::vector<float> values = ramp(row.sourceDim, 1.0f);
    ASSERT_TRUE(source.setDescriptor(values.data(), row.sourceDim));
    source.windowRadius = 11.0f;
    source.keypoint.m_srcX = 42.0f;

    FeatureRecord owned;
    FeatureRecord target;
    if (row.borrowedTarget) {
      borrow(target, pool.data(), 128);
    } else {
      ASSERT_TRUE(owned.setDimension(128));
    }
    FeatureRecord& t = row.borrowedTarget ? target : owned;
    const float* before = t.descriptor;
    // Setting up source and owned allocates too. Resetting here leaves just the assignment in the
    // count.
    counter.reset();
    t = source;
    EXPECT_EQ(counter.allocations(), row.expectAllocations);
    if (row.expectChanged) {
      EXPECT_EQ(t.dim, row.sourceDim);
      EXPECT_EQ(t.windowRadius, 11.0f);
      EXPECT_EQ(t.keypoint.m_srcX, 42.0f);
      for (int i = 0; i < row.sourceDim; ++i) EXPECT_EQ(t.descriptor[i], values[size_t(i)]);
      if (row.borrowedTarget) {
        EXPECT_EQ(t.descriptor, before);
      }
    } else {
      EXPECT_EQ(t.dim, 128);
      EXPECT_EQ(t.windowRadius, 0.0f);
      // Refusal covers the whole record: radius and keypoint keep their defaults instead of being
      // taken over without the descriptor.
      EXPECT_EQ(t.keypoint.m_srcX, -1.0f);
      EXPECT_EQ(pool[0], 7.0f);
    }
    EXPECT_EQ(t.borrowed, row.borrowedTarget ? 1 : 0);
    if (row.borrowedTarget) {
      target.descriptor = nullptr;  // the pool is not the record's to free
    }
  }
  EXPECT_EQ(counter.liveBlocks(), 0);
}

TEST(FeatureRecord, CopyOfBorrowedIsOwned) {
  CountingAllocator counter;
  std::vector<float> pool = ramp(128, 0.5f);
  {
    FeatureRecord b;
    borrow(b, pool.data(), 128);
    FeatureRecord copy(b);
    EXPECT_EQ(copy.borrowed, 0);
    EXPECT_NE(copy.descriptor, pool.data());
    EXPECT_EQ(copy.dim, 128);
    EXPECT_EQ(copy.descriptor[127], pool[127]);
    // The pool vector is alive here as well, so the single live block is the copy's own: vector
    // storage is not counted.
    EXPECT_EQ(counter.liveBlocks(), 1);
    b.descriptor = nullptr;
  }
  EXPECT_EQ(counter.liveBlocks(), 0);
}

TEST(FeatureRecord, SetDimensionAndDescriptor) {
  CountingAllocator counter;
  FeatureRecord f;
  ASSERT_TRUE(f.setDimension(0));
  // Dimension 0 still gives a block, so a non-null descriptor does not mean that there are floats
  // to read.
  EXPECT_NE(f.descriptor, nullptr);
  EXPECT_EQ(f.dim, 0);
  EXPECT_EQ(f.borrowed, 0);

  std::vector<float> v = ramp(32, 3.0f);
  ASSERT_TRUE(f.setDescriptorFromVector(v));
  float* block = f.descriptor;
  counter.reset();
  std::vector<float> w = ramp(32, -3.0f);
  ASSERT_TRUE(f.setDescriptor(w.data(), 32));  // same size: in place
  EXPECT_EQ(counter.allocations(), 0);
  EXPECT_EQ(f.descriptor, block);
  EXPECT_EQ(f.descriptor[31], w[31]);

  std::vector<float> pool(16, 0.0f);
  FeatureRecord b;
  borrow(b, pool.data(), 16);
  // Even a smaller size is refused on borrowed floats, although 8 would fit into 16. Only the
  // exact dimension is accepted, and it is written through to the pool.
  EXPECT_FALSE(b.setDimension(8));
  EXPECT_FALSE(b.setDescriptor(w.data(), 8));
  EXPECT_TRUE(b.setDescriptor(w.data(), 16));
  EXPECT_EQ(pool[15], w[15]);
  EXPECT_EQ(b.descriptor, pool.data());
  b.descriptor = nullptr;
  EXPECT_FALSE(f.setDimension(-1));
}

TEST(FeatureRecord, AllocationFailureIsReportedNotCopied) {
  CountingAllocator counter;
  std::vector<float> v = ramp(128, 1.0f);
  FeatureRecord f;
  // Index 0 means the first allocation since the counter started or was last reset. Later ones
  // succeed, so source can be filled below without a reset, while each further forced failure
  // needs one first.
  counter.failAt(0);
  EXPECT_FALSE(f.setDescriptor(v.data(), 128));
  EXPECT_EQ(f.descriptor, nullptr);
  EXPECT_EQ(f.dim, 0);

  FeatureRecord source;
  ASSERT_TRUE(source.setDescriptor(v.data(), 128));
  counter.reset();
  counter.failAt(0);
  FeatureRecord copy(source);
  // A copy constructor has no result to return, so a failed copy shows only as a null descriptor
  // with dimension 0. Assignment reports in the same way, whereas setDescriptor and importFrom
  // return false.
  EXPECT_EQ(copy.descriptor, nullptr);
  EXPECT_EQ(copy.dim, 0);

  counter.reset();
  counter.failAt(0);
  FeatureRecord assigned;
  assigned = source;
  EXPECT_EQ(assigned.descriptor, nullptr);
  EXPECT_EQ(assigned.dim, 0);

  counter.reset();
  counter.failAt(0);
  DescribedKeypointRecord d;
  EXPECT_FALSE(d.importFrom(source));
  EXPECT_EQ(d.descriptor, nullptr);
  EXPECT_EQ(d.dim, 0);
}

TEST(DescribedKeypointRecord, ImportExportAndCopies) {
  CountingAllocator counter;
  {
    std::vector<float> v = ramp(128, 2.0f);
    FeatureRecord f;
    ASSERT_TRUE(f.setDescriptor(v.data(), 128));
    f.keypoint = Keypoint{10, 20, 0.5f, 1.0f, 2.0f, 3.0f};
    f.windowRadius = 11.0f;

    DescribedKeypointRecord d;
    // Set before the import to show that importFrom leaves the score alone, as a FeatureRecord
    // brings none.
    d.score = 5.0f;
    ASSERT_TRUE(d.importFrom(f));
    EXPECT_EQ(d.x, 10);
    EXPECT_EQ(d.centerOffset, 3.0f);
    EXPECT_EQ(d.score, 5.0f);
    EXPECT_EQ(d.windowRadius, 11.0f);
    EXPECT_EQ(d.descriptor[100], v[100]);

    DescribedKeypointRecord copy(d);
    EXPECT_NE(copy.descriptor, d.descriptor);
    EXPECT_EQ(copy.score, 5.0f);
    EXPECT_EQ(copy.descriptor[127], v[127]);

    std::vector<float> pool(64, 0.0f);
    FeatureRecord narrow;
    borrow(narrow, pool.data(), 64);
    // 128 floats cannot go into a borrowed block of 64, so the export fails. The empty record
    // below owns its storage and can take them.
    EXPECT_FALSE(d.exportTo(narrow));
    narrow.descriptor = nullptr;

    FeatureRecord out;
    ASSERT_TRUE(d.exportTo(out));
    EXPECT_EQ(out.keypoint.m_srcY, 20);
    EXPECT_EQ(out.dim, 128);
    EXPECT_EQ(out.descriptor[5], v[5]);

    DescribedKeypointMatch m;
    m.first = d;
    m.queryIndex = 3;
    DescribedKeypointMatch m2(m);
    EXPECT_EQ(m2.queryIndex, 3u);
    EXPECT_EQ(m2.first.descriptor[9], v[9]);
    // Copying a match copies the descriptors of its records too. With shared pointers both matches
    // would free the same block at the end of the scope.
    EXPECT_NE(m2.first.descriptor, m.first.descriptor);

    FeatureMatch fm;
    fm.second = f;
    fm.distance = 0.25f;
    FeatureMatch fm2(fm);
    EXPECT_EQ(fm2.distance, 0.25f);
    EXPECT_EQ(fm2.second.descriptor[1], v[1]);
  }
  EXPECT_EQ(counter.liveBlocks(), 0);
}

TEST(KeypointOrdering, SortsByDescendingScore) {
  struct Row {
    std::vector<float> in;
    std::vector<float> out;
  };
  // The rows cover mixed, empty, single and fully reversed input. Scores within a row are
  // distinct, so nothing here fixes the order of equal scores.
  const Row rows[] = {
      {{3, 7, 5}, {7, 5, 3}},
      {{}, {}},
      {{4}, {4}},
      {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19},
       {19, 18, 17, 16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1}},
  };
  for (const Row& row : rows) {
    std::vector<KeypointRecord> records(row.in.size());
    for (size_t i = 0; i < row.in.size(); ++i) records[i].score = row.in[i];
    sortKeypointsByScore(records.data(), static_cast<int32_t>(records.size()));
    for (size_t i = 0; i < row.out.size(); ++i) EXPECT_EQ(records[i].score, row.out[i]);
  }
  ScoredDetection a{1, 2, 0.5f}, b{3, 4, 0.25f};
  EXPECT_TRUE(compareScoreDescending(a, b));
  EXPECT_FALSE(compareScoreDescending(b, a));
  // Equal scores must compare false in both directions, since sorting needs a strict ordering.
  EXPECT_FALSE(compareScoreDescending(a, a));
}

}  // namespace
}  // namespace vizar
