/*
 * Keeps a fixed table of 64 entries and gives each registered object a numeric id. An entry is
 * free while its id is 0, so registering fills the first free one and unregistering clears only
 * the id. One mutex guards the table and the id counter, while the planned failure is an atomic
 * read before that lock is taken.
 */
#include "platform/object_registry.h"

#include <atomic>
#include <mutex>

namespace platform {
namespace {

constexpr uint32_t kSlots = 64;

struct Entry {
  const void* address;
  uint32_t type;
  uint32_t id;  // 0 = free
};

std::mutex g_mutex;
Entry g_entries[kSlots];
uint32_t g_nextId = 1;
std::atomic<int32_t> g_failNext{0};

}  // namespace

int32_t objdirRegisterObject(const void* address, uint32_t type, const char*, uint32_t* id) {
  if (!id) return kObjdirErrorInvalid;
  // The exchange reads and clears the plan in one step, so a plan fails a single call. A null id
  // returns earlier and leaves the plan waiting.
  if (int32_t failure = g_failNext.exchange(0)) return failure;
  std::lock_guard<std::mutex> lock(g_mutex);
  for (Entry& e : g_entries) {
    if (e.id == 0) {
      e = {address, type, g_nextId};
      // After 0xFFFFFFFF comes 1, because an entry stored with id 0 would count as free.
      g_nextId = g_nextId == 0xFFFFFFFFu ? 1 : g_nextId + 1;
      *id = e.id;
      return 0;
    }
  }
  return kObjdirErrorFull;
}

int32_t objdirUnregisterObject(uint32_t id) {
  if (id == 0) return kObjdirErrorNotFound;
  std::lock_guard<std::mutex> lock(g_mutex);
  for (Entry& e : g_entries) {
    if (e.id == id) {
      e.id = 0;
      return 0;
    }
  }
  return kObjdirErrorNotFound;
}

void objdirStandInFailNextRegister(int32_t status) { g_failNext.store(status); }

uint32_t objdirStandInLiveCount() {
  std::lock_guard<std::mutex> lock(g_mutex);
  uint32_t n = 0;
  for (const Entry& e : g_entries) n += e.id != 0;
  return n;
}

bool objdirStandInLookup(uint32_t id, const void** address, uint32_t* type) {
  if (id == 0) return false;
  std::lock_guard<std::mutex> lock(g_mutex);
  for (const Entry& e : g_entries) {
    if (e.id == id) {
      if (address) *address = e.address;
      if (type) *type = e.type;
      return true;
    }
  }
  return false;
}

}  // namespace platform
