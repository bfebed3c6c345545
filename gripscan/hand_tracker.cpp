/*
 * Builds a tracker's list, records, arrays and scratch space inside memory supplied by the caller,
 * then runs the frame cycle over them. setup has to succeed before trackFrame, which prunes on the
 * state left by the previous frame, advances the counters, updates the remaining hands on the new
 * image, adds hints as new hands and reports the result. Live records are always packed at the
 * front of the list. A removal shifts later ones down, so an index or record pointer holds only
 * until the next removal, whereas an id stays with its hand.
 */
#include "gripscan/hand_tracker.h"

#include <cstddef>
#include <new>

#include "gripscan/candidate_update.h"
#include "gripscan/sample_grid.h"

namespace gripscan {

// The work-block formula budgets 400 bytes for the tracker and 32 for the
// list header.
static_assert(sizeof(GripscanTrackerBase) == 384, "tracker base layout");
static_assert(sizeof(GripscanTracker) == 400, "tracker object layout");
static_assert(sizeof(HandCandidateList) == 32, "candidate list layout");

bool HandCandidateList::init(int32_t maxRecords, void* recordStorage) {
  if (recordStorage == nullptr || maxRecords < 0) return false;
  capacity = maxRecords;
  storage = recordStorage;
  records = static_cast<HandCandidate*>(recordStorage);
  // The storage is raw memory, so each record is constructed in place. Its array pointers stay
  // null until HandCandidate::init gives it a slice.
  for (int32_t i = 0; i < maxRecords; ++i) new (records + i) HandCandidate();
  count = 0;
  return true;
}

// Measures the shared area against each box separately, not against their union, so a small box
// inside a large one counts as overlapping. A 0.1 x 0.1 box within a 0.4 x 0.4 box shares 100% of
// its own area but only 6.25% of the other's; with a threshold of 0.5 the first share is enough. x
// and y are box centres.
bool handBoxesOverlap(const HandBox& a, const HandBox& b, float threshold) {
  const float leftA = a.x - a.width / 2.0f, leftB = b.x - b.width / 2.0f;
  const float topA = a.y - a.height / 2.0f, topB = b.y - b.height / 2.0f;
  const float dx = leftB - leftA;
  const float dy = topB - topA;
  // The factors are a's right edge minus b's left, and b's right edge minus a's left. For boxes of
  // positive width both are positive exactly when the spans cross. Negating the comparison also
  // turns NaN into no overlap.
  if (!((a.width - dx) * (b.width + dx) > 0.0f)) return false;
  if (!((a.height - dy) * (b.height + dy) > 0.0f)) return false;
  const float left = leftA > leftB ? leftA : leftB;
  const float rightA = leftA + a.width, rightB = leftB + b.width;
  const float right = rightA < rightB ? rightA : rightB;
  const float top = topA > topB ? topA : topB;
  const float bottomA = topA + a.height, bottomB = topB + b.height;
  const float bottom = bottomA < bottomB ? bottomA : bottomB;
  const float iw = right - left;
  const float ih = bottom - top;
  // A positive intersection needs boxes of positive size, so this also keeps zero areas out of the
  // divisions below.
  if (!(iw > 0.0f && ih > 0.0f)) return false;
  const float area = iw * ih;
  return area / (a.width * a.height) > threshold || area / (b.width * b.height) > threshold;
}

// The scratch arrays belong to the work block, so the pointers are dropped and nothing is freed.
GripscanTrackerBase::~GripscanTrackerBase() {
  previousLumaSamples = lumaSamples = uSamples = vSamples = nullptr;
  sampleX = sampleY = nullptr;
  motionX = motionY = confidenceX = confidenceY = motionCue = directionCue = depthCue = nullptr;
}

// Splits memory into four byte arrays, two int arrays and seven float arrays, 40 bytes per point
// in all. With 100 points the ints start at byte 400, the floats at byte 1200, and the end is at
// byte 4000. The four byte arrays together fill a multiple of 4 bytes, which keeps the ints and
// floats aligned if memory is.
bool GripscanTrackerBase::setupScratch(int32_t width, int32_t height, int32_t pitch, void* memory) {
  setImageWidth(width);
  setImageHeight(height);
  const int32_t points = pointsPerHand();
  if (width <= 0 || height <= 0 || pitch < 0 || points <= 0 || memory == nullptr) return false;
  const size_t n = static_cast<size_t>(points);
  uint8_t* bytes = static_cast<uint8_t*>(memory);
  previousLumaSamples = bytes;
  lumaSamples = bytes + n;
  uSamples = bytes + 2 * n;
  vSamples = bytes + 3 * n;
  int32_t* ints = reinterpret_cast<int32_t*>(bytes + 4 * n);
  sampleX = ints;
  sampleY = ints + n;
  float* floats = reinterpret_cast<float*>(ints + 2 * n);
  float** arrays[7] = {&motionX, &motionY, &confidenceX, &confidenceY, &motionCue, &directionCue, &depthCue};
  for (size_t k = 0; k < 7; ++k) *arrays[k] = floats + k * n;
  layout.setFromCode(pixelLayoutCode(), width, height, pitch);
  return true;
}

GripscanTracker::~GripscanTracker() = default;

int64_t GripscanTracker::blockBytes(int32_t hands, int32_t points) {
  if (hands <= 0 || points <= 0) return kObjectBytes;
  // Widened to 64 bits before multiplying, so large counts do not overflow int. Two hands of 100
  // points need 464 bytes of records and 4200 of arrays, plus the shared parts.
  const int64_t n = hands, p = points;
  return 232 * n + HandCandidate::kBytesPerPoint * p * n + scratchBytes(points) + kObjectBytes + kListBytes +
         kSliceGap;
}

// Lays out memory in a fixed order: list header, records, a gap, one array slice per hand, then
// the scratch arrays. blockBytes adds up the same parts, so a change to one needs the same change
// to the other.
bool GripscanTracker::setup(int32_t hands, int32_t width, int32_t height, int32_t pitch, void* memory) {
  const int32_t points = pointsPerHand();
  if (hands <= 0 || width <= 0 || height <= 0 || pitch < 0 || memory == nullptr) return false;
  // A slice is 21 bytes per point, so only a multiple of 4 points keeps the next slice's floats
  // aligned: 100 points give 2100 bytes, but 102 would give 2142.
  if (points <= 0 || points % 4 != 0) return false;
  setMaxHands(hands);
  uint8_t* base = static_cast<uint8_t*>(memory);
  candidates = new (base) HandCandidateList();
  uint8_t* recordStorage = base + kListBytes;
  if (!candidates->init(hands, recordStorage)) return false;
  uint8_t* slices = recordStorage + static_cast<size_t>(hands) * sizeof(HandCandidate) + kSliceGap;
  const size_t slice = static_cast<size_t>(HandCandidate::kBytesPerPoint) * static_cast<size_t>(points);
  for (int32_t i = 0; i < hands; ++i) {
    if (!candidates->records[i].init(points, slices + slice * static_cast<size_t>(i))) return false;
  }
  if (!setupScratch(width, height, pitch, slices + slice * static_cast<size_t>(hands))) return false;
  candidates->count = 0;
  nextHandId = 0;
  return true;
}

bool GripscanTracker::trackFrame(const uint8_t* frame, const HandTrackOptions* options, const float (*hints)[4],
                                 int32_t hintCount, HandResult* out, int32_t maxOut, int32_t* count) {
  // Cleared before the other checks, so a refused call reports no hands.
  if (count != nullptr) *count = 0;
  if (maxOut <= 0 || count == nullptr || out == nullptr || frame == nullptr || options == nullptr) return false;
  // Comes first so that whatever the options set already applies to this frame's pruning.
  applyTrackOptions(*options);
  prepareFrame(frame);
  updateAllCandidates();
  // Hints come after the update, so they are tested against the hands' current boxes, and an
  // accepted hint is reported in the same frame. A refused hint is skipped without failing the
  // call.
  if (hints != nullptr) {
    for (int32_t i = 0; i < hintCount; ++i) addHint(hints[i][0], hints[i][1], hints[i][2], hints[i][3]);
  }
  int32_t written = 0;
  int32_t index = 0;
  while (index < candidates->count) {
    HandCandidate& hand = candidates->records[index];
    if (belowScore(hand)) {
      // The next record slides into this index, so index must not advance.
      removeCandidateAt(index);
      continue;
    }
    // Hands beyond the output limit are not reported but remain tracked.
    if (written >= maxOut || written >= maxHands() || written >= kMaxOutput) break;
    HandResult& r = out[written++];
    r.id = hand.id;
    r.x = hand.outputX;
    r.y = hand.outputY;
    r.width = hand.hintWidth;
    r.height = hand.hintHeight;
    r.score = hand.score();
    r.depth = hand.meanDepth;
    r.depthCoverage = hand.depthCoverage;
    ++index;
  }
  *count = written;
  return true;
}

void GripscanTracker::prepareFrame(const uint8_t* frame) {
  // Only the pointer is kept, so the pixels have to stay valid while the frame is processed.
  // addHint samples from it too.
  image = frame;
  pruneCandidates();
  updateCounters();
}

void GripscanTracker::pruneCandidates() {
  const int32_t lifetime = lifetimeFrames();
  // Runs backwards so that a removal shifts only records that were already checked.
  for (int32_t i = candidates->count - 1; i >= 0; --i) {
    const HandCandidate& hand = candidates->records[i];
    const bool below = belowScore(hand);
    const bool still = hand.isStatic != 0;
    const int32_t stillRun = hand.staticRun();
    bool remove = false;
    // Mode 2 waits for a long enough low-score run, mode 3 removes on a low score at once or after
    // a long still run, and mode 4 wants both runs to be long. Other modes remove nothing here.
    // staticRun is one less than the still frames counted, so with a lifetime of 30 the still
    // condition is met at 31.
    switch (pruneMode()) {
      case 2:
        remove = below && hand.lowScoreRun() >= lifetime;
        break;
      case 3:
        remove = below || (still && stillRun >= lifetime);
        break;
      case 4:
        remove = below && still && hand.lowScoreRun() >= lifetime && stillRun >= lifetime;
        break;
      default:
        break;
    }
    if (remove) removeCandidateAt(i);
  }
  if (candidates->count < 2) return;
  // Reads the record afresh on each call, because removals move other hands into the same index.
  const auto box = [this](int32_t i) {
    const HandCandidate& h = candidates->records[i];
    return HandBox{h.centreX, h.centreY, h.boxWidth, h.boxHeight};
  };
  for (int32_t j = candidates->count - 2; j >= 0; --j) {
    // When k is removed, the record that slides into its place has already been compared with j,
    // so stepping down misses no pair.
    for (int32_t k = candidates->count - 1; k > j; --k) {
      if (j >= candidates->count) break;
      if (!handBoxesOverlap(box(j), box(k), overlapThreshold())) continue;
      const HandCandidate& a = candidates->records[j];
      const HandCandidate& b = candidates->records[k];
      bool nextJ = false;
      switch (overlapResolution()) {
        case 1:
          // The older hand stays; on equal ages the one earlier in the list does.
          if (a.age() >= b.age()) {
            removeCandidateAt(k);
          } else {
            removeCandidateAt(j);
            nextJ = true;
          }
          break;
        case 2:
          // The higher score stays, and again the earlier hand wins a tie.
          if (a.score() >= b.score()) {
            removeCandidateAt(k);
          } else {
            removeCandidateAt(j);
            nextJ = true;
          }
          break;
        case 3:
          // k goes first: removing j would shift k's hand to another index.
          removeCandidateAt(k);
          removeCandidateAt(j);
          nextJ = true;
          break;
        default:
          break;
      }
      if (nextJ) break;
    }
  }
}

// Runs before the candidates are updated, so it counts the scores and still flags left by the
// previous frame. A run restarts as soon as its condition fails: low, low, good gives 1, 2, 0.
// Hands added later in the frame keep age 0 until the next one.
void GripscanTracker::updateCounters() {
  for (int32_t i = 0; i < candidates->count; ++i) {
    HandCandidate& hand = candidates->records[i];
    hand.addAge();
    if (belowScore(hand)) {
      hand.addLowScoreRun();
    } else {
      hand.clearLowScoreRun();
    }
    if (hand.isStatic != 0) {
      hand.addStaticRun();
    } else {
      hand.markNotStill();
    }
  }
}

namespace {

bool inUnitRange(float v) { return v >= 0.0f && v <= 1.0f; }  // NaN fails

// Half away from zero, for the motion window in grid steps.
int32_t roundWindow(float v) {
  // 2.5 becomes 3 and -2.5 becomes -3, since the cast drops the fraction.
  const float r = v >= 0.0f ? v + 0.5f : v - 0.5f;
  // Also catches NaN and infinity, whose conversion to int would be undefined.
  if (!(r < 1.0e9f && r > -1.0e9f)) return 0;
  return static_cast<int32_t>(r);
}

}  // namespace

bool GripscanTracker::addHint(float x, float y, float width, float height) {
  if (!inUnitRange(x) || !inUnitRange(y) || !inUnitRange(width) || !inUnitRange(height)) return false;
  const HandBox hint{x, y, width, height};
  // Hands accepted from earlier hints count too, so of two overlapping hints in one call the first
  // wins.
  for (int32_t i = candidates->count - 1; i >= 0; --i) {
    const HandCandidate& h = candidates->records[i];
    if (handBoxesOverlap(hint, HandBox{h.centreX, h.centreY, h.boxWidth, h.boxHeight}, overlapThreshold())) {
      return false;
    }
  }
  if (candidates->count >= candidates->capacity) return false;
  HandCandidate& hand = candidates->records[candidates->count++];
  // The slot may still hold a removed hand's data.
  hand.reset();
  hand.id = static_cast<uint32_t>(nextHandId);
  // The number is used up even if the grid setup below fails, so ids can have gaps.
  nextHandId = nextHandId < INT32_MAX ? nextHandId + 1 : nextHandId;
  hand.centreX = hand.outputX = x;
  hand.centreY = hand.outputY = y;
  hand.boxWidth = hand.hintWidth = width;
  hand.boxHeight = hand.hintHeight = height;
  // The window is in pixels: a hint width of 0.1 in a 640-pixel frame with a scale of 1.5 gives
  // 96.
  hand.windowWidth = hand.initialWindowWidth = static_cast<float>(imageWidth()) * windowScale() * width;
  hand.windowHeight = hand.initialWindowHeight = static_cast<float>(imageHeight()) * windowScale() * height;
  if (!setupCandidateGrid(*this, hand)) {
    // Gives the slot back; the next accepted hint resets it.
    --candidates->count;
    return false;
  }
  // Has to follow the grid setup, because reset left gridCols and gridRows at 0. Dividing by the
  // window scale relates the range to the hinted box, not the enlarged window: a fraction of 0.2
  // with 30 columns and a scale of 1.5 gives 4 steps.
  hand.motionWindowX = roundWindow(motionWindowFraction() * static_cast<float>(hand.gridCols) / windowScale());
  hand.motionWindowY = roundWindow(motionWindowFraction() * static_cast<float>(hand.gridRows) / windowScale());
  // The steps from here feed one another: positions, then colour samples at them, then the
  // reference, the foreground map and the weights. The sample arrays are scratch space shared by
  // all hands, so they must be used before another hand is processed.
  buildSampleGrid(*this, hand, sampleX, sampleY);
  const int32_t n = hand.pointCount;
  sampleYuv(layout, image, imageWidth(), imageHeight(), lumaSamples, uSamples, vSamples, sampleX, sampleY, n);
  float* fg = hand.foregroundMap();
  fillWithOnes(hand, fg);
  setReferenceFromCentre(hand, lumaSamples, uSamples, vSamples);
  computeForegroundMap(*this, hand, sampleX, sampleY, lumaSamples, uSamples, vSamples, fg);
  accumulateWeights(*this, hand, sampleX, sampleY, fg, 1.0f);
  storePreviousLuma(hand, lumaSamples);
  return true;
}

// Reports the list as it stands, without removing or skipping low scores. Unlike trackFrame, it
// leaves *count untouched when it refuses its arguments.
bool GripscanTracker::listHands(HandResult* out, int32_t maxOut, int32_t* count) const {
  if (maxOut <= 0 || out == nullptr || count == nullptr) return false;
  int32_t written = 0;
  for (int32_t i = 0; i < candidates->count; ++i) {
    if (written >= maxOut || written >= maxHands() || written >= kMaxOutput) break;
    const HandCandidate& hand = candidates->records[i];
    HandResult& r = out[written++];
    r.id = hand.id;
    r.x = hand.outputX;
    r.y = hand.outputY;
    r.width = hand.boxWidth;
    r.height = hand.boxHeight;
    r.score = hand.score();
    r.depth = hand.meanDepth;
    r.depthCoverage = hand.depthCoverage;
  }
  *count = written;
  return true;
}

void GripscanTracker::updateAllCandidates() {
  for (int32_t i = 0; i < candidates->count; ++i) updateCandidate(candidates->records[i]);
}

// Returns 0 on success and 1 when there is no such hand, the reverse of the bool methods.
int32_t GripscanTracker::updateCandidateAt(int32_t index) {
  HandCandidate* hand = candidateAt(index);
  if (hand == nullptr) return 1;
  updateCandidate(*hand);
  return 0;
}

int32_t GripscanTracker::updateCandidateById(uint32_t id) {
  HandCandidate* hand = findCandidateById(id);
  if (hand == nullptr) return 1;
  updateCandidate(*hand);
  return 0;
}

// Keeps the hands in order by copying each later record down one slot. Removing index 1 of 4
// copies 2 to 1 and 3 to 2, then lowers the count to 3. The array contents move as well, while
// each slot keeps its own slice.
bool GripscanTracker::removeCandidateAt(int32_t index) {
  if (candidates == nullptr || index < 0 || index >= candidates->count) return false;
  for (int32_t i = index; i + 1 < candidates->count; ++i) {
    candidates->records[i].copyFrom(candidates->records[i + 1]);
  }
  --candidates->count;
  return true;
}

// An unknown id becomes index -1, which removeCandidateAt refuses.
bool GripscanTracker::removeCandidateById(uint32_t id) { return removeCandidateAt(indexOfCandidate(id)); }

// The pointer names a slot, so after a removal it may refer to a different hand.
HandCandidate* GripscanTracker::candidateAt(int32_t index) const {
  if (candidates == nullptr || index < 0 || index >= candidates->count) return nullptr;
  return candidates->records + index;
}

HandCandidate* GripscanTracker::findCandidateById(uint32_t id) const { return candidateAt(indexOfCandidate(id)); }

// Searches live records only, so the id left in a vacated slot is not found.
int32_t GripscanTracker::indexOfCandidate(uint32_t id) const {
  if (candidates == nullptr) return -1;
  for (int32_t i = 0; i < candidates->count; ++i) {
    if (candidates->records[i].id == id) return i;
  }
  return -1;
}

}  // namespace gripscan
