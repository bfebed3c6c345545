// Module-wide allocator hooks and the counted-block array layout.
//
// Every heap block of the vision library goes through one current
// AllocatorHooks record. Arrays carry their element count in a 16-byte header
// in front of the elements; single objects carry no header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

namespace vizar {

struct AllocatorHooks {
  void* userData;
  void* (*alloc)(void* userData, uint64_t size);
  void (*free)(void* userData, void* block);
};

// Copies the record into the module's current hooks. False, and the current
// hooks unchanged, for a null record or a null alloc or free function.
bool setAllocatorHooks(const AllocatorHooks* hooks);

// The record in force (initially {null, defaultAlloc, defaultFree}).
const AllocatorHooks& currentAllocatorHooks();

void* defaultAlloc(void* userData, uint64_t size);
void defaultFree(void* userData, void* block);

// One allocation through the current hooks; null when it fails.
inline void* hookAlloc(uint64_t size) {
  const AllocatorHooks& h = currentAllocatorHooks();
  return h.alloc(h.userData, size);
}

// Releases a block from hookAlloc; null is ignored.
inline void hookFree(void* block) {
  if (!block) return;
  const AllocatorHooks& h = currentAllocatorHooks();
  h.free(h.userData, block);
}

// ---- Counted blocks ---------------------------------------------------------

inline constexpr uint64_t kCountedBlockHeader = 16;

// Byte size of a counted block of count elements of elementSize bytes, or 0
// when that size does not fit in 64 bits.
inline uint64_t countedBlockBytes(uint64_t count, uint64_t elementSize) {
  uint64_t bytes = 0;
  if (__builtin_mul_overflow(count, elementSize, &bytes)) return 0;
  if (__builtin_add_overflow(bytes, kCountedBlockHeader, &bytes)) return 0;
  return bytes;
}

// Allocates a counted block for count elements of elementSize bytes, stores
// the count and returns the element pointer; the elements are not touched.
// Null when the size overflows or the hooks fail.
inline void* allocCountedBlockRaw(uint64_t count, uint64_t elementSize) {
  uint64_t bytes = countedBlockBytes(count, elementSize);
  if (bytes == 0) return nullptr;
  auto* block = static_cast<unsigned char*>(hookAlloc(bytes));
  if (!block) return nullptr;
  std::memcpy(block, &count, sizeof count);
  return block + kCountedBlockHeader;
}

// The element count stored in front of a counted block's elements.
inline uint64_t countedBlockCount(const void* elements) {
  uint64_t count;
  std::memcpy(&count, static_cast<const unsigned char*>(elements) - kCountedBlockHeader,
              sizeof count);
  return count;
}

// Releases a counted block of plain elements given its element pointer.
void freeCountedBlock(void* elementPointer);

// A zero-filled counted array of a trivially constructible type.
template <typename T>
T* allocZeroedArray(uint64_t count) {
  static_assert(std::is_trivially_default_constructible_v<T>);
  void* elements = allocCountedBlockRaw(count, sizeof(T));
  if (elements) std::memset(elements, 0, count * sizeof(T));
  return static_cast<T*>(elements);
}

// A counted array whose elements are default-constructed in index order.
template <typename T>
T* newCountedArray(uint64_t count) {
  void* elements = allocCountedBlockRaw(count, sizeof(T));
  if (!elements) return nullptr;
  T* items = static_cast<T*>(elements);
  for (uint64_t i = 0; i < count; ++i) new (items + i) T();
  return items;
}

// Destroys the elements from the last to the first, then frees the block.
template <typename T>
void deleteCountedArray(T* items) {
  if (!items) return;
  if constexpr (!std::is_trivially_destructible_v<T>) {
    for (uint64_t i = countedBlockCount(items); i > 0; --i) items[i - 1].~T();
  }
  freeCountedBlock(items);
}

// A single object from the hooks, without a header. Null when the hooks fail.
template <typename T, typename... Args>
T* hookNew(Args&&... args) {
  void* block = hookAlloc(sizeof(T));
  if (!block) return nullptr;
  return new (block) T(std::forward<Args>(args)...);
}

template <typename T>
void hookDelete(T* object) {
  if (!object) return;
  object->~T();
  hookFree(object);
}

}  // namespace vizar
