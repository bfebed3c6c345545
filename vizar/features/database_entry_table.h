// The entries of a recognition database: one per recognisable picture, with
// its identifier, its model in the feature store and its bag-of-words group,
// and after loading the keys of every group.
#pragma once

#include <cstdint>

#include "vizar/core/hook_allocator.h"

namespace vizar {

// Stored integer fields use this value for "none".
inline constexpr int32_t kNoneMarker = static_cast<int32_t>(0x80000001u);
inline constexpr uint64_t kNoneId = 0xFFFFFFFF80000001ull;

struct DatabaseEntry {
  int32_t sourceIndex;  // position in the list the table was built from
  uint64_t id;          // reported with recognition results
  int32_t key;          // model in the feature store
  int32_t group;        // bag-of-words vector in the keypoint tree index
};

class DatabaseEntryTable {
 public:
  DatabaseEntryTable() = default;
  DatabaseEntryTable(const DatabaseEntryTable&) = delete;
  DatabaseEntryTable& operator=(const DatabaseEntryTable&) = delete;
  ~DatabaseEntryTable();

  // Frees the entries and the group lists; true.
  bool clear();
  // Entries from the rows of state 0 or 3 among n parallel rows. False, with
  // an empty table, on a null array, a negative n, an id or key shared by a
  // selected row and any other row, a selected row without key or group, or
  // an allocation failure.
  bool build(const uint32_t* states, const uint64_t* ids, const int32_t* keys, const int32_t* groups,
             int32_t n);
  // Distinct group values among the entries.
  int32_t groupCount() const;
  // Largest group list; 0 before buildGroups.
  int32_t maxGroupSize() const;
  bool entryId(int32_t index, uint64_t* id) const;
  // At most room keys of the group, in entry order, and how many were written.
  bool groupKeys(int32_t group, int32_t* keys, int32_t room, int32_t* written) const;
  // Rebuilds keysByGroup. False for an empty table, groups that are not
  // dense (outside 0 .. groupCount - 1) or an allocation failure.
  bool buildGroups();
  // Columns of the entries; false (column unchanged) when it cannot grow.
  bool idColumn(HookVector<uint64_t>& out) const;
  bool keyColumn(HookVector<int32_t>& out) const;
  bool groupColumn(HookVector<int32_t>& out) const;

  int32_t count = 0;
  DatabaseEntry* entries = nullptr;
  HookVector<HookVector<int32_t>> keysByGroup;

 private:
  template <typename T, typename Field>
  bool column(HookVector<T>& out, Field field) const;
};

}  // namespace vizar
