#include "grip/detector.h"

#include <cmath>
#include <cstdint>

namespace grip {

namespace {

constexpr float kDefaultScaleStep = 0.841f;
constexpr int32_t kMinHandSize = 64;

uint8_t* alignUp(uint8_t* p, uintptr_t a) {
  return reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(p) + a - 1) & ~(a - 1));
}

uint8_t* alignDown(uint8_t* p, uintptr_t a) {
  return reinterpret_cast<uint8_t*>(reinterpret_cast<uintptr_t>(p) & ~(a - 1));
}

// Pool nodes a call can use at most: 4096 regions with 4096 raw hits, or
// 4096 raw hits with their 4096 grouping copies, and the hit capacity only
// depends on the node count up to 3 x 4096 nodes (regions plus twice the
// hits). Bytes past them change nothing a call keeps.
constexpr int64_t kUsefulPoolBytes = int64_t{3} * kMaxGroupedHits * sizeof(DetectionNode);

bool scaleStepValid(float s) { return s >= 0.5f && s < 1.0f; }
bool thresholdValid(float t) { return t >= 0.0f && t <= 1.0f; }

bool stepsValid(int32_t stepX, int32_t stepY, int32_t width, int32_t height) {
  return stepX >= 1 && stepX <= width && stepY >= 1 && stepY <= height;
}

// The model check, then the work memory check, as every detection does them;
// on success the work memory is laid out and its node pool carved.
int32_t prepareCall(const void* model, int32_t width, int32_t height, int32_t pitch, void* work, int32_t workSize,
                    CascadeModelView* view, WorkLayout* layout, DetectionPool* pool) {
  if (const int32_t status = validateModel(model, view)) return status;
  if (workSize <= 0) return GRIP_ERROR_INVALID_ARGUMENT;
  if (work == nullptr || workSize < workSizeFormula(height, pitch, view->windowWidth()) + kMinPoolBytes) {
    return GRIP_ERROR_WORK_MEMORY;
  }
  *layout = layoutWork(work, workSize, width, height, pitch, view->windowWidth());
  // A model too large for the view's own offsets gets a full table at the
  // end of the work memory when there is room past every pool node a call
  // can use; otherwise its lookups sum from the nearest checkpoint.
  if (view->wantsOffsetTable()) {
    const int64_t tableBytes = 4 * static_cast<int64_t>(view->nodeCount());
    if (layout->poolBytes - kUsefulPoolBytes >= tableBytes + 4) {
      uint8_t* table = alignDown(static_cast<uint8_t*>(work) + workSize - tableBytes, 4);
      view->attachOffsetTable(reinterpret_cast<uint32_t*>(table));
      layout->poolBytes = table - static_cast<uint8_t*>(layout->poolStart);
    }
  }
  pool->init(layout->poolStart, layout->poolBytes);
  return 0;
}

void copyOut(const DetectionList& hits, float threshold, DetectedBox* out, int32_t maxOut, int32_t* outCount) {
  int32_t n = 0;
  for (const DetectionNode* d = hits.head(); d && n < maxOut; d = hits.next(d)) {
    const HitPayload& h = d->hit;
    if (!(h.score >= threshold)) continue;
    out[n++] = DetectedBox{h.x, h.y, h.width, h.height, h.value, h.reserved0, h.reserved1, h.label, h.score};
  }
  *outCount = n;
}

int32_t hitCapacity(int32_t freeNodes) {
  // Half the free nodes, so that grouping finds a node for every raw copy.
  const int32_t half = freeNodes / 2;
  return half < kMaxGroupedHits ? half : kMaxGroupedHits;
}

}  // namespace

int64_t workSizeFormula(int32_t height, int32_t pitch, int32_t windowWidth) {
  const int64_t h = height, p = pitch, w = windowWidth;
  return p * h + 20 * ((h + 1) * (2 * w + 2) + p) + 36;
}

WorkLayout layoutWork(void* work, int32_t workSize, int32_t width, int32_t height, int32_t pitch,
                      int32_t windowWidth) {
  uint8_t* base = static_cast<uint8_t*>(work);
  WorkLayout l;
  l.scan.levels = base;
  l.scan.levelCapacity = static_cast<int64_t>(width) * height;
  l.scan.stripCapacity = stripSpan(width, height, windowWidth);
  uint8_t* entries = alignUp(base + l.scan.levelCapacity, 16);
  l.scan.entries = reinterpret_cast<int32_t*>(entries);
  uint8_t* cells = alignUp(entries + 4 * l.scan.stripCapacity, 16);
  l.scan.cells = reinterpret_cast<FeatureCell*>(cells);
  // The strips end at least 20 W + 6 bytes before the formula's end (levels
  // use width x height <= pitch x height bytes, a strip spans less than
  // (height + 1) x S + pitch entries), so the pool may start at the 8-byte
  // boundary at or below it and still hold all of the 32768 bytes and more.
  uint8_t* pool = alignDown(base + workSizeFormula(height, pitch, windowWidth), 8);
  l.poolStart = pool;
  l.poolBytes = base + workSize - pool;
  return l;
}

int32_t getWorkMemorySize(int32_t width, int32_t height, int32_t pitch, const void* model) {
  if (model == nullptr || pitch <= 0 || height <= 0 || width <= 0 || width > pitch) return 0;
  CascadeModelView view;
  if (validateModel(model, &view) != 0) return 0;
  const int64_t size = workSizeFormula(height, pitch, view.windowWidth()) + kMinPoolBytes;
  return size > INT32_MAX ? 0 : static_cast<int32_t>(size);
}

int32_t getDefaultParams(DetectorParams* out, const void* model) {
  if (out == nullptr) return GRIP_ERROR_INVALID_ARGUMENT;
  CascadeModelView view;
  if (const int32_t status = validateModel(model, &view)) return status;
  // The model's window width, but never below the smallest accepted size.
  out->minSize = view.windowWidth() > kMinHandSize ? view.windowWidth() : kMinHandSize;
  out->maxSize = INT32_MAX;
  out->scaleStep = kDefaultScaleStep;
  out->stepX = 4;
  out->stepY = 4;
  out->threshold = 0.25f;
  out->mergeMode = 0;
  return 0;
}

int32_t getDefaultRegionParams(RegionSearchParams* out) {
  if (out == nullptr) return GRIP_ERROR_INVALID_ARGUMENT;
  *out = RegionSearchParams{2.0f, 2.0f, kDefaultScaleStep, 2, 2, 0.25f};
  return 0;
}

int32_t detect(const uint8_t* image, int32_t width, int32_t height, int32_t pitch, const void* model,
               const DetectorParams* params, DetectedBox* out, int32_t maxOut, int32_t* outCount, void* work,
               int32_t workSize, const LevelObserver* observer) {
  if (pitch <= 0 || height <= 0 || width <= 0 || width > pitch) return GRIP_ERROR_INVALID_ARGUMENT;
  if (image == nullptr || params == nullptr) return GRIP_ERROR_INVALID_ARGUMENT;
  const DetectorParams p = *params;
  if (p.minSize < kMinHandSize || p.maxSize < kMinHandSize || p.maxSize < p.minSize) {
    return GRIP_ERROR_INVALID_ARGUMENT;
  }
  if (!scaleStepValid(p.scaleStep)) return GRIP_ERROR_INVALID_ARGUMENT;
  if (!stepsValid(p.stepX, p.stepY, width, height)) return GRIP_ERROR_INVALID_ARGUMENT;
  if (!thresholdValid(p.threshold)) return GRIP_ERROR_INVALID_ARGUMENT;
  if (outCount == nullptr || maxOut <= 0 || out == nullptr || p.mergeMode > 2) return GRIP_ERROR_INVALID_ARGUMENT;
  CascadeModelView view;
  WorkLayout layout;
  DetectionPool pool;
  if (const int32_t status = prepareCall(model, width, height, pitch, work, workSize, &view, &layout, &pool)) {
    return status;
  }
  DetectionList hits(&pool);
  HitSink sink(&hits, hitCapacity(pool.nodeCount()));
  const PyramidParams pyramid{p.minSize, p.maxSize, p.scaleStep, p.stepX, p.stepY};
  scanPyramid(image, width, height, pitch, view, pyramid, layout.scan, BoxMap{}, &sink, observer);
  if (p.mergeMode <= 1) {
    groupHits(&hits);
  } else {
    suppressAll(&hits);
  }
  copyOut(hits, p.threshold, out, maxOut, outCount);
  return 0;
}

int32_t detectInRegions(const uint8_t* image, int32_t width, int32_t height, int32_t pitch, const void* model,
                        const RegionSearchParams* params, const DetectedBox* regions, int32_t regionCount,
                        DetectedBox* out, int32_t maxOut, int32_t* outCount, void* work, int32_t workSize) {
  if (width > pitch || pitch <= 0 || height <= 0 || width <= 0) return GRIP_ERROR_INVALID_ARGUMENT;
  if (image == nullptr || params == nullptr) return GRIP_ERROR_INVALID_ARGUMENT;
  const RegionSearchParams p = *params;
  if (!(p.expandX >= 1.0f) || !(p.expandY >= 1.0f) || !scaleStepValid(p.scaleStep)) {
    return GRIP_ERROR_INVALID_ARGUMENT;
  }
  if (!stepsValid(p.stepX, p.stepY, width, height)) return GRIP_ERROR_INVALID_ARGUMENT;
  if (outCount == nullptr || maxOut <= 0 || out == nullptr) return GRIP_ERROR_INVALID_ARGUMENT;
  if (regionCount <= 0 || regions == nullptr || !thresholdValid(p.threshold)) return GRIP_ERROR_INVALID_ARGUMENT;
  // Boxes that are not finite, or have negative sizes, describe no area.
  for (int32_t i = 0; i < regionCount; ++i) {
    const DetectedBox& b = regions[i];
    if (!std::isfinite(b.x) || !std::isfinite(b.y) || !std::isfinite(b.width) || !std::isfinite(b.height) ||
        !(b.width >= 0.0f) || !(b.height >= 0.0f)) {
      return GRIP_ERROR_INVALID_ARGUMENT;
    }
  }
  CascadeModelView view;
  WorkLayout layout;
  DetectionPool pool;
  if (const int32_t status = prepareCall(model, width, height, pitch, work, workSize, &view, &layout, &pool)) {
    return status;
  }
  DetectionList regionList(&pool);
  const int32_t maxRegions = hitCapacity(pool.nodeCount());
  for (int32_t i = 0; i < regionCount && i < maxRegions; ++i) {
    const DetectedBox& b = regions[i];
    regionList.append(HitPayload{b.x, b.y, b.width, b.height, 0.0f, 0.0f, 0.0f, 0.0f, 0, 0.0f, 1});
  }
  suppressSameLabel(&regionList);
  DetectionList hits(&pool);
  HitSink sink(&hits, hitCapacity(pool.nodeCount() - regionList.size()));
  for (const DetectionNode* r = regionList.head(); r; r = regionList.next(r)) {
    scanRegion(image, width, height, pitch, view, r->hit, p.expandX, p.expandY, p.scaleStep, p.stepX, p.stepY,
               layout.scan, &sink);
  }
  regionList.clear();
  groupHits(&hits);
  copyOut(hits, p.threshold, out, maxOut, outCount);
  return 0;
}

}  // namespace grip
