// What the caller names by number: registry entries with their kinds, the
// list that holds them in registration order, and the generator of their
// 30-bit identifiers.
#pragma once

#include <atomic>
#include <cstdint>

namespace vizar {

enum class EntryKind : uint32_t {
  ModelTarget = 1,
  ImageTarget = 2,
  Database = 3,
  TrackerInstance = 4,
  Detector = 5,
};

inline constexpr uint32_t kNoIdentifier = 0xFFFFFFFFu;

class RegistryEntryBase {
 public:
  RegistryEntryBase() = default;
  RegistryEntryBase(const RegistryEntryBase&) = delete;
  RegistryEntryBase& operator=(const RegistryEntryBase&) = delete;
  virtual ~RegistryEntryBase() = default;
};

// The destructor releases nothing: the remover destroys the object by kind.
class RegistryEntry final : public RegistryEntryBase {
 public:
  RegistryEntry() { inFlight.exchange(0); }

  uint32_t id = kNoIdentifier;
  uint32_t sequence = kNoIdentifier;
  uint32_t refCount = 0;               // attachments and pins; library lock
  std::atomic<uint32_t> inFlight{0};   // tracker jobs using the object
  EntryKind kind = EntryKind::ModelTarget;
  void* object = nullptr;
};

// A doubly linked list of entry pointers with a sentinel and a count; nodes
// come from the allocator hooks.
struct EntryList {
  struct Node {
    Node* prev;
    Node* next;
    RegistryEntry* entry;
  };

  // Allocates the sentinel; false when the hooks fail.
  bool init();
  // Frees every node and the sentinel (not the entries).
  void destroy();
  // Appends; false, list unchanged, when the node cannot be allocated.
  bool append(RegistryEntry* entry);
  // The first node holding an entry with this identifier, or null.
  Node* find(uint32_t id) const;
  Node* findEntry(const RegistryEntry* entry) const;
  // Unlinks and frees the node.
  void remove(Node* node);
  bool empty() const { return count == 0; }

  Node* sentinel = nullptr;
  uint64_t count = 0;
};

// A 32-word XOR ring seeded from the C runtime's rand(); identifiers are its
// words' low 30 bits, never 0 and never one a listed entry holds.
struct IdGenerator {
  void seed();
  // Call with the library lock held.
  void next(const EntryList& registered, uint32_t* id, uint32_t* sequenceOut);

  uint32_t sequence = 0;
  uint32_t index = 0;
  uint32_t ring[32] = {};
};

}  // namespace vizar
