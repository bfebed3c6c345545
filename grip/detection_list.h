// Hit records, their lists and the node pool, all inside the caller's work
// memory, and the grouping of raw hits: suppression of weaker overlapping hits
// of the same label (counting them), merging of each survivor with the raw
// hits around it, and suppression across labels.
#pragma once

#include <cstdint>

namespace grip {

// What grouping moves between nodes; the links stay with the node.
struct HitPayload {
  float x, y, width, height;  // fractions of the image
  float value;
  float reserved0, reserved1;
  float score;
  int32_t label;
  float meanScore;  // score weight per member
  int32_t memberCount;
};

struct DetectionNode {
  DetectionNode* prev;
  DetectionNode* next;
  HitPayload hit;
  uint32_t heapSlot;  // scratch of HitSink, outside the payload
};
static_assert(sizeof(DetectionNode) == 64, "one node per 64 bytes");

// Free list of nodes carved from one block; nodes are taken from the head and
// returned to the tail.
class DetectionPool {
 public:
  // Carves floor(bytes / 64) nodes from `memory` (8-byte aligned).
  void init(void* memory, int64_t bytes);
  DetectionNode* take();
  void give(DetectionNode* node);
  int32_t nodeCount() const { return nodeCount_; }
  DetectionNode* nodes() const { return nodes_; }

 private:
  DetectionNode free_{};
  DetectionNode* nodes_ = nullptr;
  int32_t nodeCount_ = 0;
};

class DetectionList {
 public:
  explicit DetectionList(DetectionPool* pool);
  DetectionList(const DetectionList&) = delete;
  DetectionList& operator=(const DetectionList&) = delete;

  DetectionNode* head() const { return sentinel_.next != &sentinel_ ? sentinel_.next : nullptr; }
  DetectionNode* next(const DetectionNode* n) const { return n->next != &sentinel_ ? n->next : nullptr; }
  bool empty() const { return sentinel_.next == &sentinel_; }
  int32_t size() const;

  // Appends a copy of the payload; false (and nothing stored) when the pool
  // is empty.
  bool append(const HitPayload& hit);
  // Links a node taken by the caller at the tail.
  void linkTail(DetectionNode* node);
  void unlink(DetectionNode* node);
  // Unlinks the node and returns it to the pool.
  void remove(DetectionNode* node);
  void clear();
  DetectionPool* pool() const { return pool_; }

 private:
  DetectionNode sentinel_{};
  DetectionPool* pool_;
};

// A new hit: meanScore = score, memberCount = 1, reserved fields 0.
HitPayload makeHit(float x, float y, float width, float height, float value, float score, int32_t label);

bool boxesOverlap(const HitPayload& a, const HitPayload& b);
float intersectionArea(const HitPayload& a, const HitPayload& b);
// False when the labels differ and ignoreLabel is false; otherwise whether
// the boxes overlap by more than threshold times the area of a or of b.
bool hitsOverlap(const HitPayload& a, const HitPayload& b, bool ignoreLabel, float threshold);
// |a.width / b.width - 1| <= 0.5.
bool widthsSimilar(const HitPayload& a, const HitPayload& b);
// Each vertical edge of a lies strictly left or right of b, and each
// horizontal edge strictly above or below it.
bool edgesOutside(const HitPayload& a, const HitPayload& b);

// Exchange sort into descending score: each position swaps with every later
// hit that scores higher. It is not stable: hits of equal score may change
// their order (swapping a better hit forward moves the one it displaces back).
void sortByScore(DetectionList* list);
void suppressSameLabel(DetectionList* list);
void suppressAll(DetectionList* list);
// Merges r with every raw hit of its label that overlaps r's own box by more
// than 0.4 of either area and has a similar width, weighting by score.
// Raw hits whose weights would not sum to a positive value are skipped.
void mergeCluster(HitPayload* r, const DetectionList& raw);
void mergeClusters(DetectionList* list, const DetectionList& raw);

// The full grouping of the exports: copy the hits (as far as the pool goes),
// suppress same-label overlaps, merge with the copies, suppress across
// labels, free the copies.
void groupHits(DetectionList* hits);

}  // namespace grip
