/*
 * Implements the node pool, the hit lists and the grouping of overlapping hits. Pool and lists are
 * circular doubly linked lists around a sentinel, and a node moves between them by relinking,
 * without allocation. groupHits ties the rest together: it copies the hits, thins them within each
 * label, averages each survivor with the copies near it, and thins again across labels. Sorting
 * and merging change payloads only, so links and node addresses stay put.
 */
#include "grip/detection_list.h"

#include <cmath>
#include <cstdint>

namespace grip {

namespace {

// The two operations of every circular list here: link before the sentinel
// (at the tail), and unlink.
void linkAtTail(DetectionNode* sentinel, DetectionNode* node) {
  // The old tail must be read before sentinel->prev is overwritten. In an empty list the sentinel
  // is its own tail, so the same four lines work without a special case.
  node->prev = sentinel->prev;
  node->next = sentinel;
  sentinel->prev->next = node;
  sentinel->prev = node;
}

void unlinkNode(DetectionNode* node) {
  // The node's own links are left as they were, so callers that walk a list must fetch the next
  // node before the node is linked elsewhere.
  node->prev->next = node->next;
  node->next->prev = node->prev;
}

}  // namespace

void DetectionPool::init(void* memory, int64_t bytes) {
  // The free list points at its own member, so a pool must not be copied or moved after init.
  free_.prev = free_.next = &free_;
  nodes_ = static_cast<DetectionNode*>(memory);
  const int64_t count = bytes / static_cast<int64_t>(sizeof(DetectionNode));
  nodeCount_ = count > INT32_MAX ? INT32_MAX : static_cast<int32_t>(count);
  for (int32_t i = 0; i < nodeCount_; ++i) give(nodes_ + i);
}

DetectionNode* DetectionPool::take() {
  DetectionNode* n = free_.next;
  if (n == &free_) return nullptr;
  unlinkNode(n);
  return n;
}

void DetectionPool::give(DetectionNode* node) { linkAtTail(&free_, node); }

DetectionList::DetectionList(DetectionPool* pool) : pool_(pool) { sentinel_.prev = sentinel_.next = &sentinel_; }

int32_t DetectionList::size() const {
  int32_t n = 0;
  for (const DetectionNode* d = head(); d; d = next(d)) ++n;
  return n;
}

bool DetectionList::append(const HitPayload& hit) {
  DetectionNode* n = pool_->take();
  if (n == nullptr) return false;
  n->hit = hit;
  linkTail(n);
  return true;
}

void DetectionList::linkTail(DetectionNode* node) { linkAtTail(&sentinel_, node); }

void DetectionList::unlink(DetectionNode* node) { unlinkNode(node); }

void DetectionList::remove(DetectionNode* node) {
  unlink(node);
  pool_->give(node);
}

void DetectionList::clear() {
  while (DetectionNode* n = head()) remove(n);
}

HitPayload makeHit(float x, float y, float width, float height, float value, float score, int32_t label) {
  return HitPayload{x, y, width, height, value, 0.0f, 0.0f, score, label, score, 1};
}

bool boxesOverlap(const HitPayload& a, const HitPayload& b) {
  const float dx = b.x - a.x;
  const float dy = b.y - a.y;
  // Each product is positive only if the intervals overlap on that axis; for non-negative sizes
  // both factors cannot be negative. Boxes that merely touch give 0 and do not count: with a.width
  // = 0.25 and dx = 0.25 the first factor vanishes.
  return (a.width - dx) * (dx + b.width) > 0.0f && (a.height - dy) * (dy + b.height) > 0.0f;
}

float intersectionArea(const HitPayload& a, const HitPayload& b) {
  const float w = std::fmin(a.x + a.width, b.x + b.width) - std::fmax(a.x, b.x);
  const float h = std::fmin(a.y + a.height, b.y + b.height) - std::fmax(a.y, b.y);
  // Valid only for overlapping boxes: if they are apart on both axes, two negative extents
  // multiply to a positive area. overlapsBy therefore tests boxesOverlap first.
  return w * h;
}

namespace {

float area(const HitPayload& h) { return h.width * h.height; }

// Overlap above `ratio` of the first box's area, or else of the second's.
bool overlapsBy(const HitPayload& first, const HitPayload& second, float ratio) {
  if (!boxesOverlap(first, second)) return false;
  const float inter = intersectionArea(first, second);
  return inter > ratio * area(first) || inter > ratio * area(second);
}

void suppress(DetectionList* list, bool sameLabelOnly) {
  // With descending scores, every node before d has already survived and scores at least as high,
  // so d is the one to drop.
  sortByScore(list);
  DetectionNode* d = list->head() ? list->next(list->head()) : nullptr;
  while (d) {
    // Saved first, because removing d relinks it into the pool's free list.
    DetectionNode* following = list->next(d);
    for (DetectionNode* c = list->head(); c != d; c = list->next(c)) {
      if (sameLabelOnly && c->hit.label != d->hit.label) continue;
      if (overlapsBy(d->hit, c->hit, 0.37f)) {
        if (sameLabelOnly) c->hit.memberCount += 1;
        list->remove(d);
        // d is gone, so the scan must end here; this also counts it into just one survivor, the
        // first that overlaps it.
        break;
      }
    }
    d = following;
  }
}

}  // namespace

bool hitsOverlap(const HitPayload& a, const HitPayload& b, bool ignoreLabel, float threshold) {
  if (!ignoreLabel && a.label != b.label) return false;
  return overlapsBy(a, b, threshold);
}

// The ratio is not symmetric: widths 0.25 and 0.5 pass as (a, b), with |0.5 - 1| = 0.5, but fail
// when swapped, with |2 - 1| = 1.
bool widthsSimilar(const HitPayload& a, const HitPayload& b) { return std::fabs(a.width / b.width - 1.0f) <= 0.5f; }

bool edgesOutside(const HitPayload& a, const HitPayload& b) {
  auto outsideX = [&](float e) { return e < b.x || e > b.x + b.width; };
  auto outsideY = [&](float e) { return e < b.y || e > b.y + b.height; };
  // This does not mean the boxes are disjoint: a box that fully encloses b also has all its edges
  // outside.
  return outsideX(a.x) && outsideX(a.x + a.width) && outsideY(a.y) && outsideY(a.y + a.height);
}

void sortByScore(DetectionList* list) {
  for (DetectionNode* a = list->head(); a; a = list->next(a)) {
    for (DetectionNode* b = list->next(a); b; b = list->next(b)) {
      if (b->hit.score > a->hit.score) {
        const HitPayload t = a->hit;
        a->hit = b->hit;
        b->hit = t;
      }
    }
  }
}

void suppressSameLabel(DetectionList* list) { suppress(list, true); }

void suppressAll(DetectionList* list) { suppress(list, false); }

void mergeCluster(HitPayload* r, const DetectionList& raw) {
  // Candidates are compared with the box as it came in, not with the running average, so the mean
  // cannot drift towards ever farther hits.
  const HitPayload original = *r;
  HitPayload acc = *r;
  for (const DetectionNode* n = raw.head(); n; n = raw.next(n)) {
    const HitPayload& c = n->hit;
    if (c.label != original.label || !overlapsBy(original, c, 0.4f) || !widthsSimilar(original, c)) continue;
    const float wa = acc.meanScore * static_cast<float>(acc.memberCount);
    const float wc = static_cast<float>(c.memberCount) * c.meanScore;
    const float sum = wa + wc;
    // Weights that do not sum to a positive value (zero or negative scores,
    // NaN) would make the mean box meaningless.
    if (!(sum > 0.0f)) continue;
    auto mix = [&](float a, float b) { return (a * wa + b * wc) / sum; };
    acc.x = mix(acc.x, c.x);
    acc.y = mix(acc.y, c.y);
    acc.width = mix(acc.width, c.width);
    acc.height = mix(acc.height, c.height);
    acc.value = mix(acc.value, c.value);
    acc.reserved0 = mix(acc.reserved0, c.reserved0);
    acc.reserved1 = mix(acc.reserved1, c.reserved1);
    acc.score = std::fmax(acc.score, c.score);
    acc.memberCount += c.memberCount;
    // Uses the member count just increased, so meanScore * memberCount equals sum again and gives
    // the right weight for the next hit. Weights 1 and 3 with one member each give 4 / 2 = 2.
    acc.meanScore = sum / static_cast<float>(acc.memberCount);
  }
  *r = acc;
}

void mergeClusters(DetectionList* list, const DetectionList& raw) {
  for (DetectionNode* n = list->head(); n; n = list->next(n)) mergeCluster(&n->hit, raw);
}

void groupHits(DetectionList* hits) {
  DetectionList raw(hits->pool());
  for (const DetectionNode* n = hits->head(); n; n = hits->next(n)) {
    // A full pool is no error; merging then works with the copies made so far.
    if (!raw.append(n->hit)) break;
  }
  suppressSameLabel(hits);
  mergeClusters(hits, raw);
  suppressAll(hits);
  // DetectionList has no destructor that returns nodes, so without this call the copies would be
  // lost to the pool.
  raw.clear();
}

}  // namespace grip
