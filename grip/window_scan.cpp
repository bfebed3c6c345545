/*
 * Slides the model's window over an image at a series of scales and collects the best hits.
 * scanRegion turns a box into a pixel rectangle and a size range for scanPyramid, which prepares
 * one level after another in the workspace and passes each to scanLevel. That classifies the
 * windows and hands hits, already mapped through the BoxMap, to a HitSink shared by all levels.
 * Running out of workspace or levels ends a scan quietly, and the hits found so far stay in the
 * sink.
 */
#include "grip/window_scan.h"

#include <cmath>

#include "grip/cascade_classifier.h"
#include "grip/level_image.h"

namespace grip {

HitSink::HitSink(DetectionList* list, int32_t capacity) : list_(list), capacity_(capacity < 0 ? 0 : capacity) {}

// The heap has no array of its own: position k is stored in the heapSlot of pool node k and holds
// the index of the node ranked there, which is usually a different node.
DetectionNode* HitSink::heapNode(int32_t slot) const {
  DetectionNode* nodes = list_->pool()->nodes();
  return nodes + nodes[slot].heapSlot;
}

void HitSink::setHeapNode(int32_t slot, DetectionNode* node) {
  DetectionNode* nodes = list_->pool()->nodes();
  nodes[slot].heapSlot = static_cast<uint32_t>(node - nodes);
}

// Restores a min-heap below slot, with the lowest score at position 0. Scores 5, 2, 3 become 2, 5,
// 3.
void HitSink::siftDown(int32_t slot) {
  for (;;) {
    const int32_t left = 2 * slot + 1;
    if (left >= count_) return;
    int32_t smallest = slot;
    if (heapNode(left)->hit.score < heapNode(smallest)->hit.score) smallest = left;
    if (left + 1 < count_ && heapNode(left + 1)->hit.score < heapNode(smallest)->hit.score) smallest = left + 1;
    if (smallest == slot) return;
    DetectionNode* a = heapNode(slot);
    setHeapNode(slot, heapNode(smallest));
    setHeapNode(smallest, a);
    slot = smallest;
  }
}

void HitSink::buildHeap() {
  int32_t slot = 0;
  for (DetectionNode* n = list_->head(); n && slot < count_; n = list_->next(n)) setHeapNode(slot++, n);
  // Starts at the last position that has a child and works up, so both subtrees are in order
  // before their parent is sifted. With 5 hits that is position 1, then 0.
  for (int32_t s = count_ / 2 - 1; s >= 0; --s) siftDown(s);
  heapBuilt_ = true;
}

void HitSink::add(const HitPayload& hit) {
  if (count_ < capacity_) {
    if (list_->append(hit)) {
      ++count_;
      return;
    }
    capacity_ = count_;  // the pool ran out first
  }
  // With no capacity there is no weakest hit to compare with.
  if (count_ == 0) return;
  // Built on the first hit that does not fit, so a scan that stays below capacity never pays for
  // ordering.
  if (!heapBuilt_) buildHeap();
  DetectionNode* weakest = heapNode(0);
  // Ties keep the older hit, and the negated test also turns away a NaN score. With 0.3 and 0.7
  // held, 0.5 replaces 0.3 but another 0.3 is dropped.
  if (!(hit.score > weakest->hit.score)) return;
  // The node is reused in place, so its pool index and the heap entry naming it stay valid. Moving
  // it to the tail keeps the list in order of arrival. Only the root's score has grown, so one
  // sift is enough.
  list_->unlink(weakest);
  weakest->hit = hit;
  list_->linkTail(weakest);
  siftDown(0);
}

void scanLevel(const uint8_t* level, int32_t levelW, int32_t levelH, int32_t pitch, const CascadeModelView& model,
               int32_t stepX, int32_t stepY, const ScanWorkspace& ws, const BoxMap& map, HitSink* sink) {
  const int32_t w = model.windowWidth();
  const int32_t h = model.windowHeight();
  if (levelW < w || levelH < h) return;
  // Models for windows narrower or lower than 2 pixels cannot hold a valid
  // feature, so they read no cells.
  const bool cellsNeeded = w >= 2 && h >= 2;
  if (cellsNeeded && stripSpan(levelW, levelH, w) > ws.stripCapacity) return;
  const int64_t stride = 2 * static_cast<int64_t>(w) + 2;
  int32_t* entries = ws.entries;
  FeatureCell* cells = ws.cells;
  if (cellsNeeded) initLevelStrip(levelH, w, level, pitch, entries, cells);
  // Only the cells some window of this scan reads are built.
  uint64_t neededSlots[CascadeModelView::kMaxTrackedSlots / 64];
  const uint64_t* mask = nullptr;
  if (cellsNeeded && model.slotsTracked()) {
    cellsNeededForStep(model.usedSlots(), w, stepX, neededSlots);
    mask = neededSlots;
  }
  const float fw = static_cast<float>(levelW);
  const float fh = static_cast<float>(levelH);
  const float boxW = map.scaleX * (static_cast<float>(w) / fw);
  const float boxH = map.scaleY * (static_cast<float>(h) / fh);
  // The 64-bit counter cannot overflow when the step is added near the end of the range. stepX and
  // stepY must be positive or the loops do not end. A 96-pixel level with a 64-pixel window and
  // step 3 is scanned at x = 0, 3, ..., 30.
  for (int64_t x = 0; x <= levelW - w; x += stepX) {
    if (cellsNeeded) {
      if (x > 0) {
        // Both pointers move along with the window, so the anchor below needs no x term. The strip
        // has to be advanced before any window of the column is classified.
        entries += stepX;
        cells += stepX;
      }
      advanceLevelStrip(levelH, static_cast<int32_t>(x), stepX, w, level, pitch, entries, cells, mask);
    }
    const float hitX = map.x0 + map.scaleX * (static_cast<float>(x) / fw);
    for (int64_t y = 0; y <= levelH - h; y += stepY) {
      const FeatureCell* anchor = cellsNeeded ? cells + (y + 1) * stride + 1 : nullptr;
      const WindowClass wc = classifyWindow(anchor, model);
      if (wc.label == -1) continue;
      const float hitY = map.y0 + map.scaleY * (static_cast<float>(y) / fh);
      const float value = loadF32(model.node(wc.leaf) + blob::kNodeValue);
      sink->add(makeHit(hitX, hitY, boxW, boxH, value, wc.score, wc.label));
    }
  }
}

void scanPyramid(const uint8_t* image, int32_t width, int32_t height, int32_t pitch, const CascadeModelView& model,
                 const PyramidParams& params, const ScanWorkspace& ws, const BoxMap& map, HitSink* sink,
                 const LevelObserver* observer) {
  const int32_t w = model.windowWidth();
  const int32_t h = model.windowHeight();
  const float fw = static_cast<float>(w);
  // A size of 0 acts as the division would: minSize 0 starts at scale 1,
  // maxSize 0 ends the walk after the levels at scale 1.
  const float sMax = params.minSize > 0 ? std::fmin(fw / static_cast<float>(params.minSize), 1.0f) : 1.0f;
  const float sMin = params.maxSize > 0 ? fw / static_cast<float>(params.maxSize) : INFINITY;
  float s = sMax;
  float octave = 1.0f;
  const uint8_t* octaveImage = image;
  int32_t ow = width, oh = height, opitch = pitch;
  int64_t used = 0;  // level-area bytes held by octave images
  int32_t lastW = -1, lastH = -1;
  int32_t levels = 0, steps = 0;
  // Returns false only when the level limit is reached. Neighbouring scales can round to the same
  // size, and such a repeat is skipped without counting as a level.
  auto scan = [&](const uint8_t* level, int32_t lw, int32_t lh, int32_t lp) {
    if (lw == lastW && lh == lastH) return true;
    if (levels == kMaxPyramidLevels) return false;
    ++levels;
    lastW = lw;
    lastH = lh;
    if (observer) observer->onLevel(observer->user, lw, lh);
    scanLevel(level, lw, lh, lp, model, params.stepX, params.stepY, ws, map, sink);
    return true;
  };
  for (;;) {
    const float lo = octave - 0.0005f;
    const float hi = octave + 0.0005f;
    const float half = octave * 0.5f;
    // A scale this close to the octave uses its image as it is, without resampling. The step limit
    // also ends the loop for a scaleStep of 1, which would stay here forever.
    while (lo < s && s < hi) {
      if (!scan(octaveImage, ow, oh, opitch) || ++steps > kMaxScaleSteps) return;
      s *= params.scaleStep;
    }
    if (s < sMin) return;
    int32_t lw = static_cast<int32_t>(s * static_cast<float>(width));
    int32_t lh = static_cast<int32_t>(s * static_cast<float>(height));
    if (lw < w || lh < h) return;
    // Resampling needs two source pixels each way.
    if (ow < 2 || oh < 2) return;
    // Halving first keeps each resize to a reduction of about two at most. For s = 0.2 the image
    // is halved twice, to 0.25, and the level is resized from that.
    if (s < half) {
      const int32_t nw = static_cast<int32_t>((static_cast<int64_t>(ow) + 1) / 2);
      const int32_t nh = static_cast<int32_t>((static_cast<int64_t>(oh) + 1) / 2);
      if (used + static_cast<int64_t>(nw) * nh > ws.levelCapacity) return;
      uint8_t* halved = ws.levels + used;
      halveLevel(halved, nw, nh, nw, octaveImage, ow, oh, opitch);
      used += static_cast<int64_t>(nw) * nh;
      octaveImage = halved;
      ow = nw;
      oh = nh;
      opitch = nw;
      octave = half;
      continue;
    }
    if (lw > ow) lw = ow;
    if (lh > oh) lh = oh;
    if (used + static_cast<int64_t>(lw) * lh > ws.levelCapacity) return;
    if (lw != lastW || lh != lastH) {
      // used is not advanced, so the next level overwrites this one. Halved images lie below used
      // and survive, as later levels are made from them.
      uint8_t* level = ws.levels + used;
      resizeLevel(level, lw, lh, lw, octaveImage, ow, oh, opitch);
      if (!scan(level, lw, lh, lw)) return;
    }
    s *= params.scaleStep;
    if (++steps > kMaxScaleSteps) return;
  }
}

namespace {

// Truncation toward zero of a value clamped to [lo, hi] first, so that NaN
// and out-of-range values never reach the conversion.
int32_t truncClamped(double v, int32_t lo, int32_t hi) {
  // The negated comparisons matter: NaN fails the first one and becomes lo.
  if (!(v >= lo)) return lo;
  if (!(v <= hi)) return hi;
  return static_cast<int32_t>(v);
}

}  // namespace

void scanRegion(const uint8_t* image, int32_t width, int32_t height, int32_t pitch, const CascadeModelView& model,
                const HitPayload& box, float expandX, float expandY, float scaleStep, int32_t stepX, int32_t stepY,
                const ScanWorkspace& ws, HitSink* sink, const LevelObserver* observer) {
  auto span = [](float start, float size, float expand, float* origin, float* extent) {
    *origin = std::fmax(0.0f, start - (expand - 1.0f) * size * 0.5f);
    *extent = *origin + size * expand > 1.0f ? 1.0f - *origin : size * expand;
  };
  float x0, ww, y0, hh;
  // A box at 0.25 of size 0.5 expanded by 1.5 becomes origin 0.125 and extent 0.75.
  span(box.x, box.width, expandX, &x0, &ww);
  span(box.y, box.height, expandY, &y0, &hh);
  const float fw = static_cast<float>(width);
  const float fh = static_cast<float>(height);
  // Adding a half before truncation rounds to the nearest pixel. On a 96-pixel width, 0.125 to
  // 0.875 becomes pixels 12 to 84.
  const int32_t px0 = truncClamped(static_cast<double>(x0 * fw) + 0.5, 0, width);
  const int32_t px1 = truncClamped(static_cast<double>((x0 + ww) * fw) + 0.5, 0, width);
  const int32_t py0 = truncClamped(static_cast<double>(y0 * fh) + 0.5, 0, height);
  const int32_t py1 = truncClamped(static_cast<double>((y0 + hh) * fh) + 0.5, 0, height);
  if (px1 <= px0 || py1 <= py0) return;
  // The size range follows the box before expansion and reaches one scale step either way, with
  // 0.999 as slack against rounding. A 48-pixel box with scaleStep 0.8 gives 38 to 60. A box under
  // one pixel gives 0 for both, which limits the walk to scale 1.
  const float sz = static_cast<float>(truncClamped(box.width * fw, 0, INT32_MAX));
  PyramidParams p;
  p.minSize = truncClamped(sz * scaleStep * 0.999f, 0, INT32_MAX);
  p.maxSize = truncClamped(sz / scaleStep / 0.999f, 0, INT32_MAX);
  p.scaleStep = scaleStep;
  p.stepX = stepX;
  p.stepY = stepY;
  const BoxMap map{x0, y0, ww, hh};
  // The region is scanned in place: the pointer moves to its corner and the pitch stays that of
  // the whole image.
  scanPyramid(image + static_cast<int64_t>(py0) * pitch + px0, px1 - px0, py1 - py0, pitch, model, p, ws, map, sink,
              observer);
}

}  // namespace grip
