// The window scan: the classifier window slid over every level of an image
// pyramid (whole image, or the neighbourhood of a region box), each accepted
// window becoming a hit.
#pragma once

#include <cstdint>

#include "grip/detection_list.h"
#include "grip/level_strip.h"
#include "grip/model_blob.h"

namespace grip {

// Pyramids hold at most this many scanned levels, and a walk takes at most
// this many scale steps, however close to 1 the scale step is.
inline constexpr int32_t kMaxPyramidLevels = 1024;
inline constexpr int32_t kMaxScaleSteps = 1 << 20;

// Work memory of one scan: the level images, then the two strip arrays.
struct ScanWorkspace {
  uint8_t* levels;
  int64_t levelCapacity;  // bytes
  int32_t* entries;
  FeatureCell* cells;     // 16-byte aligned
  int64_t stripCapacity;  // entries, and cells, available
};

// Collects hits into a list, keeping at most `capacity` of them: once full, a
// new hit replaces the weakest kept one when it scores higher (a min-heap
// over the kept nodes, stored in their scratch fields, finds it), so the best
// hits survive whatever order they arrive in. The kept hits stay in arrival
// order.
class HitSink {
 public:
  HitSink(DetectionList* list, int32_t capacity);
  void add(const HitPayload& hit);
  int32_t count() const { return count_; }

 private:
  DetectionNode* heapNode(int32_t slot) const;
  void setHeapNode(int32_t slot, DetectionNode* node);
  void siftDown(int32_t slot);
  void buildHeap();

  DetectionList* list_;
  int32_t capacity_;
  int32_t count_ = 0;
  bool heapBuilt_ = false;
};

// Where the hits of a walk land: x = x0 + scaleX x local x, and so on.
struct BoxMap {
  float x0 = 0.0f, y0 = 0.0f, scaleX = 1.0f, scaleY = 1.0f;
};

struct PyramidParams {
  int32_t minSize;
  int32_t maxSize;
  float scaleStep;
  int32_t stepX;
  int32_t stepY;
};

// Called with the size of every level scanned (for tools and tests).
struct LevelObserver {
  void (*onLevel)(void* user, int32_t levelW, int32_t levelH);
  void* user;
};

void scanLevel(const uint8_t* level, int32_t levelW, int32_t levelH, int32_t pitch, const CascadeModelView& model,
               int32_t stepX, int32_t stepY, const ScanWorkspace& ws, const BoxMap& map, HitSink* sink);

// Scales run from min(W / minSize, 1) down to W / maxSize by scaleStep;
// levels are resampled from the nearest octave image, halving advances the
// octave. minSize 0 starts at scale 1; maxSize 0 scans only the image
// itself (a region box narrower than a pixel). Levels whose size repeats the last
// scanned level's are not scanned again.
void scanPyramid(const uint8_t* image, int32_t width, int32_t height, int32_t pitch, const CascadeModelView& model,
                 const PyramidParams& params, const ScanWorkspace& ws, const BoxMap& map, HitSink* sink,
                 const LevelObserver* observer = nullptr);

// Scans the neighbourhood of one region box (image fractions) for hands of
// about the box's width. Boxes whose neighbourhood holds no pixel are
// skipped; every float reaching an integer conversion is clamped first.
void scanRegion(const uint8_t* image, int32_t width, int32_t height, int32_t pitch, const CascadeModelView& model,
                const HitPayload& box, float expandX, float expandY, float scaleStep, int32_t stepX, int32_t stepY,
                const ScanWorkspace& ws, HitSink* sink, const LevelObserver* observer = nullptr);

}  // namespace grip
