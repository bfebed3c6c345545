/*
 * Exercises the entry table through its public calls: parallel rows go into build, buildGroups
 * then derives the key lists, and the lookups and columns read the result back. The order matters,
 * since the group lists stay empty until buildGroups succeeds and each build or clear drops them.
 * Further tests feed rows that build or buildGroups must refuse, and check that a refusal or an
 * allocation failure leaves no partial table or lists behind.
 */
#include "vizar/features/database_entry_table.h"

#include <gtest/gtest.h>

#include <vector>

#include "testing/counting_allocator.h"

namespace vizar {
namespace {

// The four vectors are parallel columns and must have equal lengths: buildInto passes only the
// length of states, and build reads that many elements from each.
struct Rows {
  std::vector<uint32_t> states;
  std::vector<uint64_t> ids;
  std::vector<int32_t> keys;
  std::vector<int32_t> groups;

  bool buildInto(DatabaseEntryTable& table) const {
    return table.build(states.data(), ids.data(), keys.data(), groups.data(),
                       static_cast<int32_t>(states.size()));
  }
};

const Rows kFourRows = {{0, 3, 0, 0}, {10, 11, 12, 13}, {0, 1, 2, 3}, {2, 0, 2, 1}};

TEST(DatabaseEntryTableTest, BuildsSelectedRowsAndGroups) {
  DatabaseEntryTable table;
  Rows rows = kFourRows;
  rows.states.push_back(1);  // skipped
  rows.ids.push_back(99);
  // The none markers are harmless here: build checks key and group only on rows of state 0 or 3,
  // and this row has state 1.
  rows.keys.push_back(kNoneMarker);
  rows.groups.push_back(kNoneMarker);
  ASSERT_TRUE(rows.buildInto(table));
  ASSERT_EQ(table.count, 4);
  EXPECT_EQ(table.entries[1].sourceIndex, 1);
  EXPECT_EQ(table.entries[1].id, 11u);
  EXPECT_EQ(table.groupCount(), 3);
  EXPECT_EQ(table.maxGroupSize(), 0);
  ASSERT_TRUE(table.buildGroups());
  EXPECT_EQ(table.maxGroupSize(), 2);

  // Rows 0 and 2 carry group 2, so its list is their keys 0 and 2 in entry order; groups 0 and 1
  // hold one key each.
  const std::vector<std::vector<int32_t>> expected = {{1}, {3}, {0, 2}};
  for (int32_t g = 0; g < 3; ++g) {
    int32_t keys[4] = {-7, -7, -7, -7};
    int32_t written = -1;
    ASSERT_TRUE(table.groupKeys(g, keys, 4, &written));
    EXPECT_EQ(std::vector<int32_t>(keys, keys + written), expected[static_cast<size_t>(g)]) << "group " << g;
  }
  int32_t one[1] = {0};
  int32_t written = 0;
  // A list longer than the room is cut short and still counts as success, so written is 1 although
  // group 2 has two keys.
  EXPECT_TRUE(table.groupKeys(2, one, 1, &written));
  EXPECT_EQ(written, 1);
  EXPECT_EQ(one[0], 0);
  EXPECT_FALSE(table.groupKeys(3, one, 1, &written));
  // written is reset before the group is range-checked, so a failed call does not leave the
  // earlier 1 in it.
  EXPECT_EQ(written, 0);
  EXPECT_FALSE(table.groupKeys(-1, one, 1, &written));

  uint64_t id = 5;
  EXPECT_TRUE(table.entryId(3, &id));
  EXPECT_EQ(id, 13u);
  id = 5;
  EXPECT_FALSE(table.entryId(-1, &id));
  EXPECT_FALSE(table.entryId(table.count, &id));
  EXPECT_EQ(id, 5u);

  HookVector<uint64_t> ids;
  HookVector<int32_t> keys, groups;
  ASSERT_TRUE(table.idColumn(ids));
  ASSERT_TRUE(table.keyColumn(keys));
  ASSERT_TRUE(table.groupColumn(groups));
  EXPECT_EQ(std::vector<uint64_t>(ids.begin(), ids.end()), (std::vector<uint64_t>{10, 11, 12, 13}));
  EXPECT_EQ(std::vector<int32_t>(keys.begin(), keys.end()), (std::vector<int32_t>{0, 1, 2, 3}));
  EXPECT_EQ(std::vector<int32_t>(groups.begin(), groups.end()), (std::vector<int32_t>{2, 0, 2, 1}));

  // Clearing leaves no group lists of the old table behind.
  EXPECT_TRUE(table.clear());
  EXPECT_EQ(table.count, 0);
  EXPECT_EQ(table.maxGroupSize(), 0);
  EXPECT_FALSE(table.groupKeys(0, one, 1, &written));
  EXPECT_EQ(table.groupCount(), 0);
  EXPECT_FALSE(table.buildGroups());
}

TEST(DatabaseEntryTableTest, RejectsBadRowsAndStaysEmpty) {
  struct Case {
    const char* name;
    Rows rows;
  };
  const Case cases[] = {
      {"equal ids of selected rows", {{0, 0}, {7, 7}, {0, 1}, {0, 1}}},
      {"equal keys of selected rows", {{0, 0}, {7, 8}, {1, 1}, {0, 1}}},
      {"unselected later row shares the id", {{0, 1}, {7, 7}, {0, 1}, {0, 1}}},
      {"unselected earlier row shares the id", {{1, 0}, {7, 7}, {0, 1}, {0, 0}}},
      {"unselected earlier row shares the key", {{2, 3}, {7, 8}, {4, 4}, {0, 0}}},
      {"group none", {{0, 0}, {7, 8}, {0, 1}, {0, kNoneMarker}}},
      {"key none", {{0, 3}, {7, 8}, {kNoneMarker, 1}, {0, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DatabaseEntryTable table;
    // The table is filled first so that the rejected build also has to discard old entries and
    // group lists.
    ASSERT_TRUE(kFourRows.buildInto(table));
    ASSERT_TRUE(table.buildGroups());
    EXPECT_FALSE(c.rows.buildInto(table));
    EXPECT_EQ(table.count, 0);
    EXPECT_EQ(table.entries, nullptr);
    EXPECT_EQ(table.maxGroupSize(), 0);
  }
  DatabaseEntryTable table;
  EXPECT_FALSE(table.build(nullptr, nullptr, nullptr, nullptr, 2));
  EXPECT_FALSE(table.build(nullptr, nullptr, nullptr, nullptr, -1));
  // Null arrays are refused only for a positive n; zero rows make a valid empty table.
  EXPECT_TRUE(table.build(nullptr, nullptr, nullptr, nullptr, 0));
  // Two unselected rows may share a key: only selected rows claim theirs.
  const Rows deleted = {{1, 2, 0}, {5, 6, 7}, {kNoneMarker, kNoneMarker, 3}, {0, 0, 0}};
  EXPECT_TRUE(deleted.buildInto(table));
  EXPECT_EQ(table.count, 1);
}

TEST(DatabaseEntryTableTest, GroupsMustBeDense) {
  DatabaseEntryTable table;
  // Two distinct groups allow only the values 0 and 1, so 5 makes buildGroups fail although build
  // accepts it.
  const Rows sparse = {{0, 0}, {1, 2}, {0, 1}, {0, 5}};
  ASSERT_TRUE(sparse.buildInto(table));
  EXPECT_EQ(table.groupCount(), 2);
  EXPECT_FALSE(table.buildGroups());
  EXPECT_EQ(table.maxGroupSize(), 0);
  const Rows negative = {{0, 0}, {1, 2}, {0, 1}, {-1, 0}};
  ASSERT_TRUE(negative.buildInto(table));
  EXPECT_FALSE(table.buildGroups());
}

TEST(DatabaseEntryTableTest, AllocationFailuresAreReported) {
  testing_support::runWithEachAllocationFailing([](testing_support::CountingAllocator&) {
    DatabaseEntryTable table;
    if (!kFourRows.buildInto(table)) {
      EXPECT_EQ(table.count, 0);
      return;
    }
    // When the sorting temporary cannot be allocated, groupCount falls back to counting first
    // occurrences, so the result is 3 either way.
    EXPECT_EQ(table.groupCount(), 3);  // counts without its temporary too
    if (table.buildGroups()) {
      EXPECT_EQ(table.maxGroupSize(), 2);
    } else {
      // buildGroups fills a local list and swaps it in last, so a failure part way leaves
      // keysByGroup empty.
      EXPECT_EQ(table.maxGroupSize(), 0);
    }
    HookVector<uint64_t> ids;
    if (table.idColumn(ids)) {
      EXPECT_EQ(ids.size(), 4u);
    }
  });
}

}  // namespace
}  // namespace vizar
