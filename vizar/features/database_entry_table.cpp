#include "vizar/features/database_entry_table.h"

#include <algorithm>

#include "vizar/core/allocator_hooks.h"
#include "vizar/core/owned_pointers.h"

namespace vizar {

namespace {

bool isSelected(uint32_t state) { return state == 0 || state == 3; }

// True when some value is shared by a selected row and any other row. Rows
// are sorted by value into a temporary index array; a run of equal values
// longer than one that holds a selected row is a duplicate. ok is false when
// the temporary cannot be allocated.
template <typename T>
bool sharesValueWithSelected(const uint32_t* states, const T* values, int32_t n, bool* ok) {
  *ok = true;
  if (n < 2) return false;
  int32_t* order = allocZeroedArray<int32_t>(static_cast<uint64_t>(n));
  if (!order) {
    *ok = false;
    return false;
  }
  for (int32_t i = 0; i < n; ++i) order[i] = i;
  std::sort(order, order + n, [&](int32_t a, int32_t b) { return values[a] < values[b]; });
  bool shared = false;
  for (int32_t begin = 0; begin < n && !shared;) {
    int32_t end = begin + 1;
    bool selected = isSelected(states[order[begin]]);
    while (end < n && values[order[end]] == values[order[begin]]) selected |= isSelected(states[order[end++]]);
    shared = end - begin > 1 && selected;
    begin = end;
  }
  freeCountedBlock(order);
  return shared;
}

}  // namespace

DatabaseEntryTable::~DatabaseEntryTable() { clear(); }

bool DatabaseEntryTable::clear() {
  releaseCountedBlocks(entries);
  count = 0;
  // Lists of a previous table would name keys that no longer exist.
  HookVector<HookVector<int32_t>>().swap(keysByGroup);
  return true;
}

bool DatabaseEntryTable::build(const uint32_t* states, const uint64_t* ids, const int32_t* keys,
                               const int32_t* groups, int32_t n) {
  clear();
  if (n < 0) return false;
  if (n > 0 && (!states || !ids || !keys || !groups)) return false;
  int32_t selected = 0;
  for (int32_t i = 0; i < n; ++i) selected += isSelected(states[i]) ? 1 : 0;

  // Every other row counts, earlier ones too: a selected row must not share
  // its id or key with any row of the list.
  bool idsOk = false, keysOk = false;
  if (sharesValueWithSelected(states, ids, n, &idsOk) || !idsOk) return false;
  if (sharesValueWithSelected(states, keys, n, &keysOk) || !keysOk) return false;

  if (selected == 0) return true;
  DatabaseEntry* table = static_cast<DatabaseEntry*>(
      allocCountedBlockRaw(static_cast<uint64_t>(selected), sizeof(DatabaseEntry)));
  if (!table) return false;
  for (int32_t e = 0; e < selected; ++e) table[e] = {kNoneMarker, kNoneId, kNoneMarker, kNoneMarker};

  int32_t next = 0;
  for (int32_t i = 0; i < n; ++i) {
    if (!isSelected(states[i])) continue;
    if (keys[i] == kNoneMarker || groups[i] == kNoneMarker) {
      freeCountedBlock(table);
      return false;
    }
    table[next++] = {i, ids[i], keys[i], groups[i]};
  }
  entries = table;
  count = selected;
  return true;
}

int32_t DatabaseEntryTable::groupCount() const {
  if (count < 1 || !entries) return 0;
  int32_t* sorted = allocZeroedArray<int32_t>(static_cast<uint64_t>(count));
  if (!sorted) {
    // No room to sort: count the values whose first occurrence this is.
    int32_t distinct = 0;
    for (int32_t i = 0; i < count; ++i) {
      int32_t j = 0;
      while (j < i && entries[j].group != entries[i].group) ++j;
      distinct += j == i ? 1 : 0;
    }
    return distinct;
  }
  for (int32_t i = 0; i < count; ++i) sorted[i] = entries[i].group;
  std::sort(sorted, sorted + count);
  const int32_t distinct = static_cast<int32_t>(std::unique(sorted, sorted + count) - sorted);
  freeCountedBlock(sorted);
  return distinct;
}

int32_t DatabaseEntryTable::maxGroupSize() const {
  size_t largest = 0;
  for (const auto& list : keysByGroup) largest = std::max(largest, list.size());
  return static_cast<int32_t>(largest);
}

bool DatabaseEntryTable::entryId(int32_t index, uint64_t* id) const {
  if (!id || !entries || index < 0 || index >= count) return false;
  *id = entries[index].id;
  return true;
}

bool DatabaseEntryTable::groupKeys(int32_t group, int32_t* keys, int32_t room, int32_t* written) const {
  if (written) *written = 0;
  if (keysByGroup.empty() || group < 0 || static_cast<size_t>(group) >= keysByGroup.size()) return false;
  const HookVector<int32_t>& list = keysByGroup[static_cast<size_t>(group)];
  int32_t n = 0;
  if (keys) {
    for (int32_t key : list) {
      if (n >= room) break;
      keys[n++] = key;
    }
  }
  if (written) *written = n;
  return true;
}

bool DatabaseEntryTable::buildGroups() {
  if (count < 1 || !entries) return false;
  const int32_t groups = groupCount();
  HookVector<HookVector<int32_t>>().swap(keysByGroup);
  HookVector<HookVector<int32_t>> lists;
  if (!resizeChecked(lists, static_cast<size_t>(groups))) return false;
  for (int32_t e = 0; e < count; ++e) {
    if (entries[e].group < 0 || entries[e].group >= groups) return false;
  }
  // Each list is sized once from its key count, so appending cannot fail.
  HookVector<int32_t> sizes;
  if (!resizeChecked(sizes, static_cast<size_t>(groups))) return false;
  for (int32_t e = 0; e < count; ++e) ++sizes[static_cast<size_t>(entries[e].group)];
  for (int32_t g = 0; g < groups; ++g) {
    if (!reserveChecked(lists[static_cast<size_t>(g)], static_cast<size_t>(sizes[static_cast<size_t>(g)]))) {
      return false;
    }
  }
  for (int32_t e = 0; e < count; ++e) lists[static_cast<size_t>(entries[e].group)].push_back(entries[e].key);
  keysByGroup.swap(lists);
  return true;
}

template <typename T, typename Field>
bool DatabaseEntryTable::column(HookVector<T>& out, Field field) const {
  const size_t n = count > 0 && entries ? static_cast<size_t>(count) : 0;
  if (!resizeChecked(out, n)) return false;
  for (size_t i = 0; i < n; ++i) out[i] = field(entries[i]);
  return true;
}

bool DatabaseEntryTable::idColumn(HookVector<uint64_t>& out) const {
  return column(out, [](const DatabaseEntry& e) { return e.id; });
}

bool DatabaseEntryTable::keyColumn(HookVector<int32_t>& out) const {
  return column(out, [](const DatabaseEntry& e) { return e.key; });
}

bool DatabaseEntryTable::groupColumn(HookVector<int32_t>& out) const {
  return column(out, [](const DatabaseEntry& e) { return e.group; });
}

}  // namespace vizar
