/*
 * Finds and measures faces in 8-bit grey images with plain pixel rules: bright connected areas
 * with dark eyes are faces, dark spots give landmarks, and the grey levels of small cells give
 * attributes and feature bits. The working calls count themselves, check their arguments against a
 * tagged model chunk, and then compute into buffers owned by the caller. A caller sizes its work
 * buffer with the size queries first, and a shape must be fitted before it can be evaluated, since
 * the state carries the learned template between the two. One shared set of controls, guarded by a
 * mutex and announced by an atomic flag, can make calls fail, wait or report chosen results.
 */
#include "platform/mienbase.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <mutex>

#include "platform/face_layout.h"

namespace {

namespace layout = platform::face_layout;

// ---- Test controls -----------------------------------------------------------

struct Controls {
  // Guards every other field here. Calls read the fields under it too, after the flag
  // g_controlsActive has told them that it is worth locking.
  std::mutex mutex;
  std::condition_variable latch;
  bool hold = false;
  // Calls now inside waitAtLatch. Each one takes itself off again on leaving, so a reset must not
  // zero it.
  int32_t waiting = 0;
  int32_t remaining[MIENBASE_CALL_COUNT];  // successful calls left before failures; -1 off
  // Count to report instead of the real one; -1 leaves the real one. Zero is a valid override.
  int32_t reportedCount[MIENBASE_CALL_COUNT];
  int32_t boxIndex = -1;
  MienbaseFaceDetection box{};
  // Room for four; mienbaseStandInSetRegionCandidates cuts longer lists to fit.
  MienbaseFaceDetection candidates[4]{};
  int32_t candidateCount = -1;
  int32_t verdict = -1;
  MienbaseAttributePair attributes[8]{};
  int32_t attributeCount = -1;
  bool forceScore = false;
  float score = 0.0f;
  Controls() { clear(); }
  // Leaves hold and waiting alone, because threads may be sitting at the latch.
  // mienbaseStandInReset drops hold itself.
  void clear() {
    for (int32_t i = 0; i < MIENBASE_CALL_COUNT; ++i) remaining[i] = reportedCount[i] = -1;
    boxIndex = candidateCount = verdict = attributeCount = -1;
    forceScore = false;
  }
};

Controls& controls() {
  // Built on first use, which C++ makes thread-safe, so it is ready whichever call comes first.
  static Controls c;
  return c;
}

// One counter for each kind of call, raised on entry, so calls that go on to fail are included.
std::atomic<uint64_t> g_calls[MIENBASE_CALL_COUNT];
// Set while any control is on, so calls without controls take no lock.
std::atomic<bool> g_controlsActive{false};

// Counts the call; false when a failure plan makes it fail.
bool enter(MienbaseCall call) {
  // Relaxed order is enough, as nothing else is published through the counter.
  g_calls[call].fetch_add(1, std::memory_order_relaxed);
  // Pairs with the release store made when a control is set.
  if (!g_controlsActive.load(std::memory_order_acquire)) return true;
  Controls& c = controls();
  std::lock_guard<std::mutex> lock(c.mutex);
  int32_t& left = c.remaining[call];
  // Zero is not reduced further, so once a plan runs out the call keeps failing until the plan is
  // changed. With 2 planned, two calls pass, taking the count to 1 and 0, and the third and later
  // ones fail.
  if (left == 0) return false;
  if (left > 0) --left;
  return true;
}

// The count to report for a call that found `found` records.
int32_t reportedCount(MienbaseCall call, int32_t found) {
  if (!g_controlsActive.load(std::memory_order_acquire)) return found;
  Controls& c = controls();
  std::lock_guard<std::mutex> lock(c.mutex);
  return c.reportedCount[call] >= 0 ? c.reportedCount[call] : found;
}

void replaceBox(MienbaseFaceDetection* out, int32_t written) {
  if (!g_controlsActive.load(std::memory_order_acquire)) return;
  Controls& c = controls();
  std::lock_guard<std::mutex> lock(c.mutex);
  // The replacement goes only over a record that was really written; an index past the written
  // ones has no effect.
  if (c.boxIndex >= 0 && c.boxIndex < written) out[c.boxIndex] = c.box;
}

void waitAtLatch() {
  if (!g_controlsActive.load(std::memory_order_acquire)) return;
  Controls& c = controls();
  std::unique_lock<std::mutex> lock(c.mutex);
  ++c.waiting;
  // The wait gives up the mutex while it sleeps, so other threads can still change controls and
  // read the waiting count. Rechecking hold covers spurious wake-ups.
  c.latch.wait(lock, [&] { return !c.hold; });
  --c.waiting;
}

// ---- Arguments ---------------------------------------------------------------

constexpr int32_t kMaxSide = 1 << 14;

bool imageOk(const uint8_t* image, int32_t width, int32_t height, int32_t pitch) {
  // With both sides at most 16384, an image has at most 2^28 pixels, so a pixel index fits the
  // int32_t entries of the stack in findFaces. A pitch below the width would make rows overlap.
  return image && width >= 1 && height >= 1 && width <= kMaxSide && height <= kMaxSide &&
         pitch >= width;
}

const char* tagOf(uint32_t role) {
  switch (role) {
    case MIENBASE_ROLE_DETECT: return "FACE";
    case MIENBASE_ROLE_ATTRIBUTES: return "ATTR";
    case MIENBASE_ROLE_FEATURE: return "FEAT";
    // These two roles share a tag, so only the role field checked in chunkParams tells their
    // chunks apart.
    case MIENBASE_ROLE_VERIFY:
    case MIENBASE_ROLE_LANDMARKS: return "PART";
    default: return "SHPM";
  }
}

// The parameters of a chunk of that role, or null for any other chunk.
const MienbaseChunkParams* chunkParams(const void* chunk, uint32_t role) {
  if (!chunk) return nullptr;
  // The chunk begins with a 4-byte tag and a 4-byte size, and the parameters follow the header.
  const auto* bytes = static_cast<const uint8_t*>(chunk);
  if (std::memcmp(bytes, tagOf(role), 4) != 0) return nullptr;
  uint32_t size = 0;
  std::memcpy(&size, bytes + 4, 4);
  // The size must cover the header and the parameters before any parameter field is read.
  if (size < MIENBASE_CHUNK_HEADER_SIZE + sizeof(MienbaseChunkParams)) return nullptr;
  const auto* params =
      reinterpret_cast<const MienbaseChunkParams*>(bytes + MIENBASE_CHUNK_HEADER_SIZE);
  if (params->magic != MIENBASE_CHUNK_MAGIC || params->role != role) return nullptr;
  return params;
}

int32_t workSizeFor(const MienbaseChunkParams* params, int32_t width, int32_t height) {
  // Null parameters give -1, so the size queries can pass on the result of chunkParams without
  // testing it.
  if (!params || width < 1 || height < 1 || width > kMaxSide || height > kMaxSide) return -1;
  // Worked in 64 bits, since the product can pass 2^31 before the division by 8. For 100 x 50
  // pixels at 12 eighths with 64 extra bytes it is 5000 * 12 / 8 + 64 = 7564.
  int64_t bytes = static_cast<int64_t>(width) * height * params->workEighthsPerPixel / 8 +
                  params->workExtra;
  return bytes > std::numeric_limits<int32_t>::max() ? -1 : static_cast<int32_t>(bytes);
}

bool workOk(const MienbaseChunkParams* params, int32_t width, int32_t height, const void* work,
            int32_t workSize) {
  int32_t need = workSizeFor(params, width, height);
  // A null work pointer is accepted only when no bytes are needed. A need of -1 means the chunk or
  // the size was bad.
  return need >= 0 && (need == 0 || work) && workSize >= need;
}

bool finite(float v) { return std::isfinite(v); }

// A box within 16 image sizes of the image: its pixel coordinates fit any
// integer this library converts them to.
bool boxOk(const MienbaseFaceDetection* box) {
  // NaN makes these comparisons false, so a box with NaN in its position or size is refused along
  // with the oversized ones.
  return box && std::fabs(box->x) <= 16.0f && std::fabs(box->y) <= 16.0f && box->width > 0.0f &&
         box->height > 0.0f && box->width <= 16.0f && box->height <= 16.0f;
}

// A face box in pixels.
struct PixelBox {
  float x, y, width, height;
};

PixelBox pixelBox(const MienbaseFaceDetection& box, int32_t width, int32_t height) {
  // Detection boxes are fractions of the image. On a 640 x 480 image a box at (0.25, 0.5) starts
  // at pixel (160, 240).
  return {box.x * width, box.y * height, box.width * width, box.height * height};
}

uint8_t pixelAt(const uint8_t* image, int32_t width, int32_t height, int32_t pitch, float u,
                float v, const PixelBox& box, bool* inside = nullptr) {
  // u and v are fractions of the box: with the box at x = 100 and 80 wide, u = 0.5 gives column
  // 140.
  float fx = std::floor(box.x + u * box.width);
  float fy = std::floor(box.y + v * box.height);
  bool in = fx >= 0.0f && fy >= 0.0f && fx < width && fy < height;
  if (inside) *inside = in;
  // The bounds are tested on the floats, before any conversion to an integer index. A point
  // outside reads as 0, and only the inside flag tells it from a black pixel.
  if (!in) return 0;
  return image[static_cast<int64_t>(fy) * pitch + static_cast<int64_t>(fx)];
}

// ---- Detection ---------------------------------------------------------------

struct DetectSettings {
  // These defaults also serve mienbaseDetectFacesInRegion, which takes no parameter block.
  int32_t minSize = 20;
  int32_t maxSize = 4096;
  int32_t bright = layout::kBrightThreshold;
  int32_t dark = layout::kDarkThreshold;
  int32_t minArea = 200;
  float minFill = 0.5f;
};

constexpr uint32_t kParamsMagic = 0x5044424D;  // "MBDP"

DetectSettings settingsFrom(const MienbaseDetectParams& params) {
  DetectSettings s;
  // Offsets are in bytes and the block is an array of 4-byte words, so 0x10 reads word 4. A value
  // out of range leaves the default in place.
  auto word = [&](int32_t offset) { return static_cast<int32_t>(params.word[offset / 4]); };
  if (word(0x08) > 0) s.minSize = word(0x08);
  if (word(0x0C) > 0) s.maxSize = word(0x0C);
  if (word(0x10) > 0 && word(0x10) < 256) s.bright = word(0x10);
  if (word(0x1C) > 0 && word(0x1C) < 256) s.dark = word(0x1C);
  if (word(0x20) > 0) s.minArea = word(0x20);
  float fill = 0.0f;
  // The fill is kept as the bits of a float in an integer word, so it is copied and not converted.
  // NaN fails the range test and the default stays.
  std::memcpy(&fill, &params.word[0x2C / 4], 4);
  if (fill > 0.0f && fill <= 1.0f) s.minFill = fill;
  return s;
}

bool insideEllipse(float u, float v, float scale) {
  // At scale 1 the ellipse touches the sides of the box; 0.95 draws it in. Along the middle row, u
  // = 0.97 gives 0.47 / 0.475, just inside, and u = 0.99 gives 0.49 / 0.475, outside.
  float a = (u - 0.5f) / (0.5f * scale);
  float b = (v - 0.5f) / (0.5f * scale);
  return a * a + b * b <= 1.0f;
}

// Dark pixels of the box in the window [u0, u1) x [v0, v1) inside the
// ellipse; their count and the sum of their pixel centres.
struct DarkSum {
  int32_t count = 0;
  double sumX = 0.0;
  double sumY = 0.0;
};

DarkSum darkPixels(const uint8_t* image, int32_t width, int32_t height, int32_t pitch,
                   const PixelBox& box, const float window[4], int32_t dark) {
  DarkSum sum;
  // The window is given as u0, u1, v0, v1. Floor and ceil make the pixel range slightly too wide
  // and the clamps keep it in the image; the tests on pixel centres below then decide exactly.
  int32_t x0 = std::max(0, static_cast<int32_t>(std::floor(box.x + window[0] * box.width)));
  int32_t x1 = std::min(width, static_cast<int32_t>(std::ceil(box.x + window[1] * box.width)));
  int32_t y0 = std::max(0, static_cast<int32_t>(std::floor(box.y + window[2] * box.height)));
  int32_t y1 = std::min(height, static_cast<int32_t>(std::ceil(box.y + window[3] * box.height)));
  for (int32_t y = y0; y < y1; ++y) {
    float v = (y + 0.5f - box.y) / box.height;
    if (v < window[2] || v >= window[3]) continue;
    const uint8_t* row = image + static_cast<int64_t>(y) * pitch;
    for (int32_t x = x0; x < x1; ++x) {
      float u = (x + 0.5f - box.x) / box.width;
      // The upper bound is excluded, so a pixel centre on the border of two touching windows
      // counts for one of them only.
      if (u < window[0] || u >= window[1] || row[x] >= dark) continue;
      // The corners of the box are background, which can be as dark as an eye, so they are left
      // out.
      if (!insideEllipse(u, v, 0.95f)) continue;
      ++sum.count;
      sum.sumX += x + 0.5;
      sum.sumY += y + 0.5;
    }
  }
  return sum;
}

bool hasEyes(const uint8_t* image, int32_t width, int32_t height, int32_t pitch,
             const PixelBox& box, int32_t dark) {
  const float left[4] = {0.12f, 0.48f, 0.25f, 0.45f};
  const float right[4] = {0.52f, 0.88f, 0.25f, 0.45f};
  // Each eye needs dark pixels worth 0.3% of the box area, and at least 2. A 100 x 100 box needs
  // 30; a 20 x 20 box comes to 1.2 and is raised to 2.
  int32_t need = std::max(2, static_cast<int32_t>(0.003f * box.width * box.height));
  return darkPixels(image, width, height, pitch, box, left, dark).count >= need &&
         darkPixels(image, width, height, pitch, box, right, dark).count >= need;
}

// Bright components of the region [x0, x1) x [y0, y1) that look like faces,
// in scan order of their first pixel; returns how many were found and writes
// the first max of them.
int32_t findFaces(const uint8_t* image, int32_t width, int32_t height, int32_t pitch, int32_t x0,
                  int32_t y0, int32_t x1, int32_t y1, const DetectSettings& s,
                  MienbaseFaceDetection* out, int32_t max, void* work) {
  // The work buffer holds one visited byte for each image pixel, rounded up to a multiple of 4,
  // and then the stack of pixel indices. A 10 x 5 image uses 50 bytes and its stack begins at byte
  // 52.
  auto* visited = static_cast<uint8_t*>(work);
  size_t pixels = static_cast<size_t>(width) * height;
  auto* stack = reinterpret_cast<int32_t*>(visited + ((pixels + 3) & ~size_t{3}));
  // The buffer arrives with unknown contents. Only the searched region is cleared, since the fill
  // never leaves it. The visited map is packed by width, while the image steps by pitch.
  for (int32_t y = y0; y < y1; ++y) std::memset(visited + static_cast<size_t>(y) * width + x0, 0, x1 - x0);
  int32_t found = 0;
  for (int32_t y = y0; y < y1; ++y) {
    for (int32_t x = x0; x < x1; ++x) {
      size_t at = static_cast<size_t>(y) * width + x;
      if (visited[at] || image[static_cast<int64_t>(y) * pitch + x] < s.bright) continue;
      // Pixels are marked when pushed, not when popped. Each one is therefore pushed at most once,
      // and the stack never needs more than one entry for each pixel.
      visited[at] = 1;
      int32_t top = 0;
      stack[top++] = static_cast<int32_t>(at);
      int32_t minX = x, maxX = x, minY = y, maxY = y;
      int64_t area = 0;
      while (top > 0) {
        int32_t p = stack[--top];
        int32_t px = p % width, py = p / width;
        ++area;
        minX = std::min(minX, px);
        maxX = std::max(maxX, px);
        minY = std::min(minY, py);
        maxY = std::max(maxY, py);
        const int32_t nx[4] = {px - 1, px + 1, px, px};
        const int32_t ny[4] = {py, py, py - 1, py + 1};
        for (int32_t k = 0; k < 4; ++k) {
          // The fill stops at the region's edge, so a face crossing it is measured by the part
          // inside.
          if (nx[k] < x0 || nx[k] >= x1 || ny[k] < y0 || ny[k] >= y1) continue;
          size_t n = static_cast<size_t>(ny[k]) * width + nx[k];
          if (visited[n] || image[static_cast<int64_t>(ny[k]) * pitch + nx[k]] < s.bright) continue;
          visited[n] = 1;
          stack[top++] = static_cast<int32_t>(n);
        }
      }
      int32_t bw = maxX - minX + 1, bh = maxY - minY + 1;
      // The cheap limits come first and drop specks before the eye search. The size limits apply
      // to the width; the height is bounded by the aspect test below.
      if (area < s.minArea || bw < s.minSize || bw > s.maxSize) continue;
      // An ellipse fills about 0.785 of its box and a solid rectangle fills all of it, so the
      // upper limit of 0.95 refuses plain bright blocks. A 40 x 50 box with 1570 bright pixels has
      // fill 0.785 and aspect 1.25, and goes on to the eye test.
      float fill = static_cast<float>(area) / (static_cast<float>(bw) * bh);
      float aspect = static_cast<float>(bh) / bw;
      if (fill < s.minFill || fill > 0.95f || aspect < 0.8f || aspect > 2.2f) continue;
      PixelBox box{static_cast<float>(minX), static_cast<float>(minY), static_cast<float>(bw),
                   static_cast<float>(bh)};
      if (!hasEyes(image, width, height, pitch, box, s.dark)) continue;
      if (found < max) {
        MienbaseFaceDetection& d = out[found];
        d.x = box.x / width;
        d.y = box.y / height;
        d.width = box.width / width;
        d.height = box.height / height;
        d.pose[0] = d.pose[1] = d.pose[2] = 0.0f;
        d.score = fill;
      }
      // Counted even when out is full, so the result can exceed max. reportDetections brings it
      // down to what was written.
      ++found;
    }
  }
  return found;
}

// Reports the found records: the count (as the controls may override it) and
// the written ones (at most max).
void reportDetections(MienbaseCall call, int32_t found, MienbaseFaceDetection* out, int32_t max,
                      int32_t* count) {
  // Only the first max records exist in out, so both the replacement and the default count work
  // from this smaller number.
  int32_t written = std::min(found, max);
  replaceBox(out, written);
  *count = reportedCount(call, written);
}

// ---- Shape -------------------------------------------------------------------

constexpr uint32_t kShapeMagic = 0x53485031;  // "SHP1"
constexpr int32_t kTemplateSide = 16;
// Index of the first template sample in the shape state; the 256 samples fill words 160 to 415.
constexpr int32_t kTemplateWord = 160;
// Whole pixels each way, which makes 17 x 17 = 289 shifts to try.
constexpr int32_t kSearchRadius = 8;
constexpr float kMatchLimit = 20.0f;  // mean absolute grey difference of a match

// The template grid of a box whose top left is (x, y): the pixel columns
// and rows of its 16 x 16 samples. A shifted box's grid is this grid plus
// the whole-pixel shift.
struct TemplateGrid {
  int32_t col[kTemplateSide];
  int32_t row[kTemplateSide];
};

TemplateGrid templateGrid(float x, float y, float w, float h) {
  TemplateGrid g;
  for (int32_t i = 0; i < kTemplateSide; ++i) {
    // Samples sit in the middle of their cells. For x = 100 and w = 80 a cell is 5 pixels wide, so
    // the first columns are 102 and 107.
    g.col[i] = static_cast<int32_t>(std::floor(x + (i + 0.5f) * w / kTemplateSide));
    g.row[i] = static_cast<int32_t>(std::floor(y + (i + 0.5f) * h / kTemplateSide));
  }
  return g;
}

}  // namespace

// ---- Calls -------------------------------------------------------------------

extern "C" {

int32_t mienbaseGetDefaultDetectParams(MienbaseDetectParams* out) {
  // The call enters before out is tested, so a call with a null pointer is counted too.
  if (!enter(MIENBASE_CALL_DEFAULT_PARAMS) || !out) return -1;
  std::memset(out, 0, sizeof(*out));
  float quarter = 0.25f, half = 0.5f;
  // mienbaseDetectFaces refuses a block without this mark. Of the values below, settingsFrom reads
  // back words 2, 3, 4, 7, 8 and 11.
  out->word[0] = kParamsMagic;
  out->word[1] = sizeof(MienbaseDetectParams);
  out->word[2] = 20;    // 0x08 smallest face
  out->word[3] = 4096;  // 0x0C largest face
  out->word[4] = layout::kBrightThreshold;
  out->word[5] = 3;
  out->word[6] = 2;
  out->word[7] = layout::kDarkThreshold;
  out->word[8] = 200;  // 0x20 smallest area
  std::memcpy(&out->word[9], &quarter, 4);
  std::memcpy(&out->word[10], &quarter, 4);
  std::memcpy(&out->word[11], &half, 4);  // 0x2C smallest fill
  out->word[12] = 1;
  out->word[13] = 1;
  out->word[14] = 7;
  return 0;
}

int32_t mienbaseGetDetectWorkSize(int32_t width, int32_t height, int32_t pitch, const void* chunk) {
  // The pitch is only checked. The size depends on width and height, because the work data is
  // packed without row padding.
  if (pitch < width) return -1;
  return workSizeFor(chunkParams(chunk, MIENBASE_ROLE_DETECT), width, height);
}

int32_t mienbaseGetLandmarkWorkSize(int32_t width, int32_t height, int32_t pitch,
                                    const void* chunk) {
  if (pitch < width) return -1;
  return workSizeFor(chunkParams(chunk, MIENBASE_ROLE_LANDMARKS), width, height);
}

int32_t mienbaseGetAttributeWorkSize(int32_t width, int32_t height, int32_t pitch,
                                     const void* chunk) {
  if (pitch < width) return -1;
  return workSizeFor(chunkParams(chunk, MIENBASE_ROLE_ATTRIBUTES), width, height);
}

int32_t mienbaseGetFeatureWorkSize(int32_t width, int32_t height, int32_t pitch,
                                   const void* chunk) {
  if (pitch < width) return -1;
  return workSizeFor(chunkParams(chunk, MIENBASE_ROLE_FEATURE), width, height);
}

int32_t mienbaseGetShapeWorkSize(int32_t width, int32_t height, int32_t pitch, const void* chunk,
                                 int32_t shapeWidth, int32_t shapeHeight, int32_t one) {
  if (pitch < width || width < 1 || height < 1 || one != 1) return -1;
  // Sized by the shape's width and height; the image's own size is only checked.
  return workSizeFor(chunkParams(chunk, MIENBASE_ROLE_SHAPE), shapeWidth, shapeHeight);
}

int32_t mienbaseDetectFaces(const uint8_t* image, int32_t width, int32_t height, int32_t pitch,
                            const void* chunk, const MienbaseDetectParams* params,
                            MienbaseFaceDetection* out, int32_t max, int32_t* count, void* work,
                            int32_t workSize) {
  // The latch comes before enter, so a held call is neither counted nor used against a failure
  // plan until it is let go.
  waitAtLatch();
  if (!enter(MIENBASE_CALL_DETECT)) return -1;
  const MienbaseChunkParams* cp = chunkParams(chunk, MIENBASE_ROLE_DETECT);
  if (!imageOk(image, width, height, pitch) || !cp || !params || params->word[0] != kParamsMagic ||
      !out || max < 0 || !count || !workOk(cp, width, height, work, workSize)) {
    return -1;
  }
  int32_t found = findFaces(image, width, height, pitch, 0, 0, width, height,
                            settingsFrom(*params), out, max, work);
  // A max of 0 is allowed: nothing is written and, without an override, the count is 0.
  reportDetections(MIENBASE_CALL_DETECT, found, out, max, count);
  return 0;
}

int32_t mienbaseDetectFacesInRegion(const uint8_t* image, int32_t width, int32_t height,
                                    int32_t pitch, const void* chunk, int32_t p3, float p0,
                                    float p1, float p2, float p5, int32_t p4,
                                    const MienbaseFaceDetection* box, int32_t boxCount,
                                    MienbaseFaceDetection* out, int32_t max, int32_t* count,
                                    void* work, int32_t workSize) {
  (void)p3, (void)p0, (void)p2, (void)p5, (void)p4;
  if (!enter(MIENBASE_CALL_DETECT_IN_REGION)) return -1;
  const MienbaseChunkParams* cp = chunkParams(chunk, MIENBASE_ROLE_DETECT);
  if (!imageOk(image, width, height, pitch) || !cp || !boxOk(box) || boxCount != 1 || !out ||
      max < 0 || !count || !finite(p1) || p1 <= 0.0f || !workOk(cp, width, height, work, workSize)) {
    return -1;
  }
  // Chosen candidates take the place of the search, but only after the arguments have passed the
  // same checks as in a real call.
  if (g_controlsActive.load(std::memory_order_acquire)) {
    Controls& c = controls();
    std::unique_lock<std::mutex> lock(c.mutex);
    if (c.candidateCount >= 0) {
      int32_t written = std::min(c.candidateCount, max);
      std::copy(c.candidates, c.candidates + written, out);
      // reportDetections locks the same mutex, which is not recursive, so keeping it here would
      // deadlock.
      lock.unlock();
      reportDetections(MIENBASE_CALL_DETECT_IN_REGION, written, out, max, count);
      return 0;
    }
  }
  PixelBox b = pixelBox(*box, width, height);
  float cx = b.x + b.width / 2, cy = b.y + b.height / 2;
  // p1 scales the search region about the centre of the box. A box 100 pixels wide with p1 = 1.5
  // is searched 75 pixels to each side.
  float hw = b.width * p1 / 2, hh = b.height * p1 / 2;
  auto clampTo = [](float v, int32_t limit) {
    // Clamped while still a float, because a large p1 can give values that do not fit an int32_t.
    return static_cast<int32_t>(std::clamp(v, 0.0f, static_cast<float>(limit)));
  };
  int32_t x0 = clampTo(std::floor(cx - hw), width), x1 = clampTo(std::ceil(cx + hw), width);
  int32_t y0 = clampTo(std::floor(cy - hh), height), y1 = clampTo(std::ceil(cy + hh), height);
  int32_t found = 0;
  // A region wholly outside the image collapses to an empty range at the border and reports no
  // faces, which is still a success.
  if (x0 < x1 && y0 < y1) {
    found = findFaces(image, width, height, pitch, x0, y0, x1, y1, DetectSettings{}, out, max,
                      work);
  }
  reportDetections(MIENBASE_CALL_DETECT_IN_REGION, found, out, max, count);
  return 0;
}

int32_t mienbaseEstimateLandmarks(const uint8_t* image, int32_t width, int32_t height,
                                  int32_t pitch, const void* chunk, int32_t one, int32_t one2,
                                  const MienbaseFaceDetection* face, MienbasePoint* out,
                                  int32_t max, int32_t* count, void* work, int32_t workSize) {
  if (!enter(MIENBASE_CALL_LANDMARKS)) return -1;
  const MienbaseChunkParams* cp = chunkParams(chunk, MIENBASE_ROLE_LANDMARKS);
  if (!imageOk(image, width, height, pitch) || !cp || one != 1 || one2 != 1 || !boxOk(face) ||
      !out || max < 0 || !count || !workOk(cp, width, height, work, workSize)) {
    return -1;
  }
  PixelBox box = pixelBox(*face, width, height);
  int32_t found = 0;
  for (int32_t k = 0; k < 4 && found < max; ++k) {
    DarkSum sum = darkPixels(image, width, height, pitch, box, layout::kLandmarkWindow[k],
                             layout::kDarkThreshold);
    // A window without dark pixels is left out, not reported as zero. The id keeps the window's
    // number, so with the second window empty the ids are 1, 3 and 4.
    if (sum.count == 0) continue;
    MienbasePoint& p = out[found++];
    p.id = k + 1;
    // The mean pixel centre becomes a fraction of the box. Ten pixels with a sum of 1400 average
    // 140, and in a box at 100 that is 80 wide this gives 0.5.
    p.x = static_cast<float>((sum.sumX / sum.count - box.x) / box.width);
    p.y = static_cast<float>((sum.sumY / sum.count - box.y) / box.height);
    p.weight = 100.0f;
  }
  *count = reportedCount(MIENBASE_CALL_LANDMARKS, found);
  return 0;
}

int32_t mienbaseVerifyLandmarks(const MienbaseFaceDetection* face, const MienbasePoint* points,
                                int32_t count, const void* chunk, uint8_t* verdict) {
  if (!enter(MIENBASE_CALL_VERIFY)) return -1;
  if (!boxOk(face) || !points || count != 4 || !chunkParams(chunk, MIENBASE_ROLE_VERIFY) ||
      !verdict) {
    return -1;
  }
  bool ok = true;
  for (int32_t k = 0; k < 4; ++k) {
    // The points must come in id order from 1 to 4 and lie in the box. NaN fails the comparisons.
    // A bad arrangement gives verdict 0 and not an error return.
    const MienbasePoint& p = points[k];
    ok = ok && p.id == k + 1 && p.x >= 0.0f && p.x <= 1.0f && p.y >= 0.0f && p.y <= 1.0f;
  }
  if (ok) {
    const MienbasePoint &l = points[0], &r = points[1], &n = points[2], &m = points[3];
    // y grows downwards. The first two points must be nearly level, the third between them and
    // below both, and the fourth below the third and between the first two. Heights of 0.30 and
    // 0.35 are level enough, as they differ by less than 0.1.
    ok = std::fabs(l.y - r.y) < 0.1f && l.x < n.x && n.x < r.x && n.y > std::max(l.y, r.y) &&
         m.y > n.y && m.x > l.x && m.x < r.x;
  }
  *verdict = ok ? 1 : 0;
  if (g_controlsActive.load(std::memory_order_acquire)) {
    Controls& c = controls();
    std::lock_guard<std::mutex> lock(c.mutex);
    // A forced verdict replaces the computed one at the end, so bad arguments still fail the call.
    if (c.verdict >= 0) *verdict = static_cast<uint8_t>(c.verdict);
  }
  return 0;
}

int32_t mienbaseEstimateAttributes(const uint8_t* image, int32_t width, int32_t height,
                                   int32_t pitch, const void* chunk,
                                   const MienbaseFaceDetection* face, const MienbasePoint* points,
                                   int32_t count, MienbaseAttributePair* out, int32_t max,
                                   int32_t* outCount, void* work, int32_t workSize) {
  if (!enter(MIENBASE_CALL_ATTRIBUTES)) return -1;
  const MienbaseChunkParams* cp = chunkParams(chunk, MIENBASE_ROLE_ATTRIBUTES);
  if (!imageOk(image, width, height, pitch) || !cp || !boxOk(face) || !points || count != 4 ||
      !out || max < 0 || !outCount || !workOk(cp, width, height, work, workSize)) {
    return -1;
  }
  int32_t written = 0;
  bool forced = false;
  if (g_controlsActive.load(std::memory_order_acquire)) {
    Controls& c = controls();
    std::lock_guard<std::mutex> lock(c.mutex);
    if (c.attributeCount >= 0) {
      // Kept apart from the count, because a forced list of zero attributes must not fall through
      // to the measurement.
      forced = true;
      written = std::min(c.attributeCount, max);
      std::copy(c.attributes, c.attributes + written, out);
    }
  }
  if (!forced) {
    PixelBox box = pixelBox(*face, width, height);
    const float* band = layout::kAttributes;
    // The band is cut into equal cells side by side, and each attribute is read from the single
    // pixel at the middle of its cell.
    float cell = (band[1] - band[0]) / layout::kAttributeCount;
    for (int32_t k = 0; k < layout::kAttributeCount && written < max; ++k) {
      bool inside = false;
      uint8_t level = pixelAt(image, width, height, pitch, band[0] + (k + 0.5f) * cell,
                              (band[2] + band[3]) / 2, box, &inside);
      // A cell outside the image is skipped, since its level of 0 would look like a real reading.
      // The later ids do not move up.
      if (!inside) continue;
      float value = (static_cast<float>(level) - layout::kAttributeBase) / layout::kAttributeRange;
      out[written++] = {k + 1, std::clamp(value, 0.0f, 1.0f)};
    }
  }
  *outCount = reportedCount(MIENBASE_CALL_ATTRIBUTES, written);
  return 0;
}

int32_t mienbaseExtractFeature(const uint8_t* image, int32_t width, int32_t height, int32_t pitch,
                               const void* chunk, const MienbaseFaceDetection* face,
                               const MienbasePoint* points, int32_t count,
                               const MienbaseAttributePair* attributes, int32_t attributeCount,
                               uint8_t* feature, void* work, int32_t workSize) {
  if (!enter(MIENBASE_CALL_FEATURE)) return -1;
  const MienbaseChunkParams* cp = chunkParams(chunk, MIENBASE_ROLE_FEATURE);
  if (!imageOk(image, width, height, pitch) || !cp || !boxOk(face) || !points || count != 4 ||
      (attributeCount > 0 && !attributes) || attributeCount < 0 || !feature ||
      !workOk(cp, width, height, work, workSize)) {
    return -1;
  }
  PixelBox box = pixelBox(*face, width, height);
  const float* code = layout::kCode;
  float cellU = (code[1] - code[0]) / layout::kCodeSide;
  float cellV = (code[3] - code[2]) / layout::kCodeSide;
  // Each cell of the code grid fills 64 bytes, so feature needs room for 64 * kCodeSide *
  // kCodeSide bytes.
  for (int32_t bit = 0; bit < layout::kCodeSide * layout::kCodeSide; ++bit) {
    int32_t r = bit / layout::kCodeSide, c = bit % layout::kCodeSide;
    uint8_t level = pixelAt(image, width, height, pitch, code[0] + (c + 0.5f) * cellU,
                            code[2] + (r + 0.5f) * cellV, box);
    // The whole run is set to ones for a dark cell and to zeros for a bright one, so one cell read
    // differently changes 512 bits. A cell outside the image reads as 0 and is coded like a black
    // one.
    std::memset(feature + 64 * bit, level < layout::kBrightThreshold ? 0xFF : 0x00, 64);
  }
  return 0;
}

}  // extern "C"

namespace {

int32_t matchFeature(MienbaseCall call, const uint8_t* query, const void* sample, int32_t count,
                     const void* chunk, float* score, int32_t* index, int32_t flags,
                     int32_t bytes) {
  if (!enter(call)) return -1;
  // Only one stored sample can be compared at a time, which is why the index written below is 0.
  if (!query || !sample || count != 1 || !chunkParams(chunk, MIENBASE_ROLE_FEATURE) || !score ||
      !index || flags != 0) {
    return -1;
  }
  const auto* stored = static_cast<const uint8_t*>(sample);
  int64_t differing = 0;
  // Eight bytes at a time; the sizes passed in, 256, 1024 and 4096, are all multiples of 8.
  for (int32_t i = 0; i < bytes; i += 8) {
    uint64_t a = 0, b = 0;
    // Copied into locals, because neither buffer has to be aligned for 64-bit reads.
    std::memcpy(&a, query + i, 8);
    std::memcpy(&b, stored + i, 8);
    // Counts the bits that differ. With 1024 bytes, 512 differing bits out of 8192 cost 6.25
    // points and leave a score of 93.75.
    differing += __builtin_popcountll(a ^ b);
  }
  // 100 points over all bits: exact in f32 for these sizes.
  *score = 100.0f - static_cast<float>(differing * 100) / static_cast<float>(bytes * 8);
  *index = 0;
  if (g_controlsActive.load(std::memory_order_acquire)) {
    Controls& c = controls();
    std::lock_guard<std::mutex> lock(c.mutex);
    if (c.forceScore) *score = c.score;
  }
  return 0;
}

}  // namespace

extern "C" {

int32_t mienbaseMatchFeature1024(const uint8_t* query, const MienbaseSample1024* sample,
                                 int32_t count, const void* chunk, float* score, int32_t* index,
                                 int32_t flags) {
  // The three sizes share MIENBASE_CALL_MATCH, so a call count or a failure plan covers them
  // together.
  return matchFeature(MIENBASE_CALL_MATCH, query, sample, count, chunk, score, index, flags, 1024);
}

int32_t mienbaseMatchFeature256(const uint8_t* query, const void* sample, int32_t count,
                                const void* chunk, float* score, int32_t* index, int32_t flags) {
  return matchFeature(MIENBASE_CALL_MATCH, query, sample, count, chunk, score, index, flags, 256);
}

int32_t mienbaseMatchFeature4096(const uint8_t* query, const void* sample, int32_t count,
                                 const void* chunk, float* score, int32_t* index, int32_t flags) {
  return matchFeature(MIENBASE_CALL_MATCH, query, sample, count, chunk, score, index, flags, 4096);
}

int32_t mienbaseFitShape(const uint8_t* image, int32_t width, int32_t height, int32_t pitch,
                         const void* chunk, MienbaseShapeState* state, float shapeParam,
                         const MienbaseFaceDetection* face, const MienbasePoint* points,
                         int32_t count, void* work, int32_t workSize) {
  if (!enter(MIENBASE_CALL_FIT_SHAPE)) return -1;
  const MienbaseChunkParams* cp = chunkParams(chunk, MIENBASE_ROLE_SHAPE);
  if (!imageOk(image, width, height, pitch) || !cp || !state || !finite(shapeParam) ||
      shapeParam <= 0.0f || !boxOk(face) || !points || count != 4 ||
      !workOk(cp, width, height, work, workSize)) {
    return -1;
  }
  for (int32_t k = 0; k < 4; ++k) {
    if (!finite(points[k].x) || !finite(points[k].y)) return -1;
  }
  PixelBox box = pixelBox(*face, width, height);
  float* w = state->word;
  // The state is wiped before the last checks, so a failure from here on loses any earlier fit.
  // What remains has the mark but a size of zero, which mienbaseEvaluateShape refuses.
  std::memset(state, 0, sizeof(*state));
  std::memcpy(&w[0], &kShapeMagic, 4);
  // The limits keep the conversions to int in templateGrid in range. The test is written as a
  // negated "within limits" so that NaN would fail it as well.
  if (!(std::fabs(box.x) <= kMaxSide && std::fabs(box.y) <= kMaxSide && box.width <= kMaxSide &&
        box.height <= kMaxSide)) {
    return -1;
  }
  const TemplateGrid grid = templateGrid(box.x, box.y, box.width, box.height);
  for (int32_t j = 0; j < kTemplateSide; ++j) {
    for (int32_t i = 0; i < kTemplateSide; ++i) {
      int32_t x = grid.col[i], y = grid.row[j];
      if (x < 0 || y < 0 || x >= width || y >= height) return -1;  // the whole face must be in view to learn it
      w[kTemplateWord + j * kTemplateSide + i] = image[int64_t{y} * pitch + x];
    }
  }
  for (int32_t k = 0; k < 4; ++k) {
    // Landmarks arrive as fractions of the face box and are stored as fractions of the image. With
    // the face at 0.25 and 0.5 wide, a point at 0.5 is stored as 0.5.
    w[140 + k] = face->x + points[k].x * face->width;
    w[144 + k] = face->y + points[k].y * face->height;
  }
  // Words 148 to 151 hold the centre and size of the face, not its corner; mienbaseEvaluateShape
  // converts back.
  w[148] = face->x + face->width / 2;
  w[149] = face->y + face->height / 2;
  w[150] = face->width;
  w[151] = face->height;
  // Evaluation refuses a state with a non-finite value in words 140 to 155, so a bad pose angle is
  // replaced by 0 here.
  for (int32_t k = 0; k < 3; ++k) w[152 + k] = finite(face->pose[k]) ? face->pose[k] : 0.0f;
  // The match quality, 1 for a face just learned. Each successful evaluation overwrites it.
  w[155] = 1.0f;
  return 0;
}

int32_t mienbaseEvaluateShape(const uint8_t* image, const uint8_t* previousFrame, int32_t width,
                              int32_t height, int32_t pitch, const void* chunk, float shapeParam,
                              MienbaseShapeState* state, void* work, int32_t workSize) {
  if (!enter(MIENBASE_CALL_EVALUATE_SHAPE)) return -1;
  const MienbaseChunkParams* cp = chunkParams(chunk, MIENBASE_ROLE_SHAPE);
  if (!imageOk(image, width, height, pitch) || !previousFrame || !cp || !state ||
      !finite(shapeParam) || shapeParam <= 0.0f || !workOk(cp, width, height, work, workSize)) {
    return -1;
  }
  float* w = state->word;
  uint32_t magic = 0;
  std::memcpy(&magic, &w[0], 4);
  // Only a state marked by mienbaseFitShape is accepted.
  if (magic != kShapeMagic) return -1;
  for (int32_t k = 140; k < 156; ++k) {
    if (!finite(w[k])) return -1;
  }
  float bw = w[150] * width, bh = w[151] * height;
  // Turns the stored centre and size back into the top left corner in pixels of the present image.
  float bx = w[148] * width - bw / 2, by = w[149] * height - bh / 2;
  if (!(bw >= 1.0f && bh >= 1.0f && bw <= kMaxSide && bh <= kMaxSide) ||
      std::fabs(bx) > kMaxSide || std::fabs(by) > kMaxSide) {
    return -1;
  }
  const TemplateGrid grid = templateGrid(bx, by, bw, bh);
  int32_t templ[kTemplateSide * kTemplateSide];
  for (int32_t k = 0; k < kTemplateSide * kTemplateSide; ++k) {
    // The samples are whole grey levels kept as floats. Converting them once lets the search below
    // run on integers.
    templ[k] = static_cast<int32_t>(w[kTemplateWord + k]);
  }
  int64_t bestSum = -1;
  int32_t bestDx = 0, bestDy = 0;
  for (int32_t dy = -kSearchRadius; dy <= kSearchRadius; ++dy) {
    for (int32_t dx = -kSearchRadius; dx <= kSearchRadius; ++dx) {
      int64_t sum = 0;
      // A shift already worse than the best cannot win (equal sums still can).
      for (int32_t j = 0; j < kTemplateSide && (bestSum < 0 || sum <= bestSum); ++j) {
        const int32_t y = grid.row[j] + dy;
        const bool rowIn = y >= 0 && y < height;
        const uint8_t* line = rowIn ? image + int64_t{y} * pitch : nullptr;
        for (int32_t i = 0; i < kTemplateSide; ++i) {
          const int32_t x = grid.col[i] + dx;
          const int32_t t = templ[j * kTemplateSide + i];
          // A sample that falls outside the image costs 255, the largest grey difference there is,
          // so shifts that push the face out of view are discouraged but still allowed.
          sum += (rowIn && x >= 0 && x < width) ? std::abs(static_cast<int32_t>(line[x]) - t) : 255;
        }
      }
      // Equal sums go to the smaller move.
      bool better = bestSum < 0 || sum < bestSum ||
                    (sum == bestSum && dx * dx + dy * dy < bestDx * bestDx + bestDy * bestDy);
      // The search starts at (-8, -8), not at rest. On an even grey area all shifts fully in view
      // score the same, and the tie rule is what brings the answer back to no movement.
      if (better) {
        bestSum = sum;
        bestDx = dx;
        bestDy = dy;
      }
    }
  }
  float mean = static_cast<float>(bestSum) / (kTemplateSide * kTemplateSide);
  // The limit of 20 over 256 samples allows a total of 5120. Failing here leaves the state as it
  // was, so the same state can be tried on another frame.
  if (mean > kMatchLimit) return -1;
  // The move becomes a fraction of the image: 4 pixels in a width of 640 are 0.00625.
  float mx = static_cast<float>(bestDx) / width, my = static_cast<float>(bestDy) / height;
  // The landmarks and the centre all move by the same step. The size and the template stay as
  // fitted, so the learned look does not drift from frame to frame.
  for (int32_t k = 0; k < 4; ++k) {
    w[140 + k] += mx;
    w[144 + k] += my;
  }
  w[148] += mx;
  w[149] += my;
  // A mean difference of 5.1 gives 0.98, and a match right at the limit of 20 gives about 0.92.
  w[155] = 1.0f - mean / 255.0f;
  return 0;
}

// ---- Controls ----------------------------------------------------------------

}  // extern "C"

namespace {
template <typename Change>
void control(Change change) {
  Controls& c = controls();
  std::lock_guard<std::mutex> lock(c.mutex);
  // The change is made before the flag goes up, both under the lock. The flag then stays up until
  // mienbaseStandInReset, even if the change only turned a control off.
  change(c);
  g_controlsActive.store(true, std::memory_order_release);
}
}  // namespace

extern "C" {

void mienbaseStandInReset(void) {
  Controls& c = controls();
  {
    std::lock_guard<std::mutex> lock(c.mutex);
    c.clear();
    // clear does not touch hold, so it is dropped here; otherwise held calls would stay at the
    // latch.
    c.hold = false;
    for (auto& n : g_calls) n.store(0);
    g_controlsActive.store(false);
  }
  // Wakes the held calls after the lock is released, since each needs the mutex to leave the
  // latch.
  c.latch.notify_all();
}

void mienbaseStandInFailAfter(int32_t call, int32_t calls) {
  if (call < 0 || call >= MIENBASE_CALL_COUNT) return;
  // calls is how many more calls succeed first, so 0 fails the very next one. A negative number
  // removes the plan.
  control([&](Controls& c) { c.remaining[call] = calls < 0 ? -1 : calls; });
}

uint64_t mienbaseStandInCallCount(int32_t call) {
  if (call < 0 || call >= MIENBASE_CALL_COUNT) return 0;
  return g_calls[call].load();
}

void mienbaseStandInSetReportedCount(int32_t call, int32_t count) {
  if (call < 0 || call >= MIENBASE_CALL_COUNT) return;
  control([&](Controls& c) { c.reportedCount[call] = count < 0 ? -1 : count; });
}

void mienbaseStandInSetDetectionBox(int32_t index, MienbaseFaceDetection box) {
  control([&](Controls& c) {
    c.boxIndex = index < 0 ? -1 : index;
    c.box = box;
  });
}

void mienbaseStandInSetRegionCandidates(const MienbaseFaceDetection* boxes, int32_t n) {
  control([&](Controls& c) {
    // A null list or a negative count brings back the real search, while 0 makes the region call
    // report no faces. Longer lists are cut to 4.
    c.candidateCount = (n < 0 || !boxes) ? -1 : std::min(n, 4);
    if (c.candidateCount > 0) std::copy(boxes, boxes + c.candidateCount, c.candidates);
  });
}

void mienbaseStandInForceVerdict(int32_t verdict) {
  // Any positive number is stored as 1, and a negative one lets the computed verdict stand.
  control([&](Controls& c) { c.verdict = verdict < 0 ? -1 : (verdict ? 1 : 0); });
}

void mienbaseStandInSetAttributes(const MienbaseAttributePair* pairs, int32_t n) {
  control([&](Controls& c) {
    // Follows the rules of the region candidates with room for 8; a count of 0 forces an empty
    // list.
    c.attributeCount = (n < 0 || !pairs) ? -1 : std::min(n, 8);
    if (c.attributeCount > 0) std::copy(pairs, pairs + c.attributeCount, c.attributes);
  });
}

void mienbaseStandInForceScore(int32_t enabled, float score) {
  control([&](Controls& c) {
    c.forceScore = enabled != 0;
    c.score = score;
  });
}

void mienbaseStandInHoldDetections(int32_t hold) {
  Controls& c = controls();
  {
    std::lock_guard<std::mutex> lock(c.mutex);
    c.hold = hold != 0;
    // Without the flag waitAtLatch returns at once and nothing would be held.
    g_controlsActive.store(true, std::memory_order_release);
  }
  // Needed when hold is dropped. When it is set, any woken call finds it still on and sleeps
  // again.
  c.latch.notify_all();
}

int32_t mienbaseStandInDetectionsWaiting(void) {
  Controls& c = controls();
  std::lock_guard<std::mutex> lock(c.mutex);
  // Lets a caller poll until a detection has really reached the latch before going on.
  return c.waiting;
}

}  // extern "C"
