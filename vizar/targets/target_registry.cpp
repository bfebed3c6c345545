/*
 * Keeps registry entries in registration order on a circular list and draws identifiers that no
 * listed entry holds. The sentinel closes the ring, so linking and unlinking need no end cases;
 * append fails until init has run. IdGenerator needs seed before next, which searches the list for
 * each nonzero candidate.
 */
#include "vizar/targets/target_registry.h"

#include "platform/crt_random.h"
#include "vizar/core/allocator_hooks.h"

namespace vizar {

bool EntryList::init() {
  sentinel = hookNew<Node>();
  if (!sentinel) return false;
  sentinel->prev = sentinel;
  sentinel->next = sentinel;
  sentinel->entry = nullptr;
  count = 0;
  return true;
}

void EntryList::destroy() {
  if (!sentinel) return;
  Node* node = sentinel->next;
  while (node != sentinel) {
    // Read before the node is freed, since its links are gone afterwards.
    Node* following = node->next;
    hookDelete(node);
    node = following;
  }
  hookDelete(sentinel);
  sentinel = nullptr;
  count = 0;
}

bool EntryList::append(RegistryEntry* entry) {
  if (!sentinel) return false;
  Node* node = hookNew<Node>();
  if (!node) return false;
  node->entry = entry;
  node->next = sentinel;
  node->prev = sentinel->prev;
  sentinel->prev->next = node;
  sentinel->prev = node;
  ++count;
  return true;
}

EntryList::Node* EntryList::find(uint32_t id) const {
  if (!sentinel) return nullptr;
  for (Node* node = sentinel->next; node != sentinel; node = node->next)
    if (node->entry->id == id) return node;
  return nullptr;
}

EntryList::Node* EntryList::findEntry(const RegistryEntry* entry) const {
  if (!sentinel) return nullptr;
  for (Node* node = sentinel->next; node != sentinel; node = node->next)
    if (node->entry == entry) return node;
  return nullptr;
}

void EntryList::remove(Node* node) {
  node->prev->next = node->next;
  node->next->prev = node->prev;
  hookDelete(node);
  --count;
}

void IdGenerator::seed() {
  for (uint32_t& word : ring) {
    // A ring of zeros would XOR to zero forever and next would not return, so zero draws are
    // repeated.
    int32_t value = 0;
    while (value == 0) value = platform::crtRand();
    word = static_cast<uint32_t>(value);
  }
  index = 0;
}

void IdGenerator::next(const EntryList& registered, uint32_t* id, uint32_t* sequenceOut) {
  uint32_t candidate = 0;
  do {
    const uint32_t v = ring[index % 32] ^ ring[(index + 1) % 32] ^ ring[(index + 2) % 32] ^
                       ring[(index + 22) % 32];
    ring[index % 32] = v;
    // Wraps from 0 to 0xFFFFFFFF, which is 31 modulo 32, so the ring is walked backwards without a
    // gap.
    --index;
    candidate = v & 0x3FFFFFFFu;
  } while (candidate == 0 || registered.find(candidate));
  *id = candidate;
  *sequenceOut = sequence++;
}

}  // namespace vizar
