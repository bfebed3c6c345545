/*
 * Recognizes the models of an attached database in one camera frame. processFrame selects the
 * image region, detects and describes keypoints, ranks the models by retrieval score, checks the
 * best candidates with descriptor matches and a RANSAC homography, and writes one result per
 * database entry. init must come first, then attachDatabase, then frames; buffers are reserved in
 * those two steps, and a frame that would need larger ones is refused. The first candidateCount
 * elements of candidateKeys, candidateScores and candidates describe the same candidates by index.
 * The database is borrowed and must outlive its attachment.
 */
#include "vizar/features/recognition_context.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/crt_output.h"
#include "vizar/core/allocator_hooks.h"
#include "vizar/features/binary_test_learner.h"
#include "vizar/features/descriptor_extractor.h"
#include "vizar/features/descriptor_matcher.h"
#include "vizar/features/image_resampler.h"
#include "vizar/features/keypoint_detector.h"
#include "vizar/features/model_retriever.h"
#include "vizar/features/recognition_database.h"
#include "vizar/geometry/planar_view_synthesizer.h"

namespace vizar {

namespace {

// These are the sizes init reserves. processFrame does not grow the buffers: it returns false when
// params asks for more keypoints or matches than were reserved.
constexpr int32_t kInitialKeypoints = 4096;
constexpr int32_t kInitialMatchSlots = 1024;
constexpr int32_t kCodeSlots = 8192;
constexpr int32_t kCodeWords = 8;
constexpr int32_t kMinCandidateRecords = 10;
constexpr int32_t kNearestPerRecord = 3;
constexpr int32_t kRansacIterations = 100;
constexpr float kInlierDistSq = 4.0f;
constexpr float kMaxAreaRatio = 64.0f;
// 0.015625 is 1/64, the reciprocal of the upper bound. For a uniform scaling, an area ratio of 64
// is a factor of 8 per side.
constexpr float kMinAreaRatio = 0.015625f;
// A candidate needs four pairs for a homography, and four inliers for corners.
constexpr int32_t kMinPairs = 4;
constexpr float kMinCornerScore = 4.0f;
// Callers count a result at or above this score as a found model; only an
// inlier count may reach it.
constexpr float kFoundScore = 10.0f;

void outOfMemory(int32_t site) { platform::crtPrintf("OUT_OF_MEMORY at %d\n", site); }

// Takes the pointer by reference and nulls it, so the reserve methods can tell from the pointer
// that the array is gone.
template <typename T>
void freeArray(T*& p) {
  freeCountedBlock(p);
  p = nullptr;
}

// The first missing array of a group names the failed site; 0 when all are
// there.
int32_t firstMissing(std::initializer_list<std::pair<const void*, int32_t>> arrays) {
  for (const auto& [p, site] : arrays) {
    if (!p) return site;
  }
  return 0;
}

// A verified candidate always has a non-zero homography; an unverified one
// keeps the all-zero matrix.
bool isVerified(const CandidateMatch& c) {
  for (float v : c.homography) {
    if (v != 0.0f) return true;
  }
  return false;
}

// The position key of a keypoint: the records of one keypoint (one per
// orientation) share its position exactly.
uint64_t positionKey(const Keypoint& k) {
  // The float bits are copied, not converted, so keys are equal only for bit-identical
  // coordinates. x takes the upper 32 bits and y the lower.
  uint32_t x, y;
  std::memcpy(&x, &k.m_srcX, sizeof x);
  std::memcpy(&y, &k.m_srcY, sizeof y);
  return (static_cast<uint64_t>(x) << 32) | y;
}

// The model keypoint of record q: the first of the run of records that
// share its position.
int32_t modelKeypointOf(const FeatureRecord* records, int32_t q) {
  // Relies on the records of one keypoint being neighbours. With positions A, A, A, B, record 2
  // walks back to 0 and record 3 stays at 3.
  const uint64_t key = positionKey(records[q].keypoint);
  while (q > 0 && positionKey(records[q - 1].keypoint) == key) --q;
  return q;
}

}  // namespace

// The NaN tests keep this a strict weak order, which std::sort in writeResults needs: NaN scores
// tie with each other and go last.
bool compareCandidateScore(const CandidateMatch* a, const CandidateMatch* b) {
  if (std::isnan(a->score)) return false;
  return std::isnan(b->score) || a->score > b->score;
}

// ---- Frame buffers ------------------------------------------------------------

RecognitionFrameBuffers::~RecognitionFrameBuffers() {
  releaseKeypoints();
  releaseEntries();
  releaseMatchArrays();
  freeArray(candidates);
  candidateCount = candidateCapacity = 0;
  releaseCodes();
  hookDelete(imageOps);
  imageOps = nullptr;
  freeArray(cropBuffer);
  freeArray(entryOfKey);
  keyMapCapacity = 0;
}

void RecognitionFrameBuffers::releaseEntries() {
  freeArray(candidateKeys);
  freeArray(rankedGroups);
  freeArray(groupScores);
  freeArray(candidateScores);
  // A capacity of 0 goes with the freed arrays; a stale value would claim room that no longer
  // exists.
  entryCount = entryCapacity = 0;
}

void RecognitionFrameBuffers::releaseKeypoints() {
  // Counterpart of newCountedArray in reserveKeypoints, unlike the plain zeroed blocks that
  // freeArray returns.
  deleteCountedArray(keypoints);
  keypoints = nullptr;
  keypointLimit = keypointCapacity = 0;
}

void RecognitionFrameBuffers::releaseMatchArrays() {
  freeArray(sourcePoints);
  freeArray(destinationPoints);
  freeArray(projectedPoints);
  freeArray(pairScores);
  freeArray(pairGroups);
  freeArray(inlierMask);
  freeArray(pointKeys);
  freeArray(pointStamps);
  pointSlots = 0;
  // The stamp restarts together with its table: a new table is zero-filled, and clearClaimedPoints
  // moves the stamp to 1 before the first claim.
  pointStamp = 0;
  matchLimit = matchCapacity = 0;
}

// Codes that own their words are released one by one, and borrowed ones are skipped because their
// words belong to the codeWords block. This has to happen before codes is freed, since the flags
// are stored there.
void RecognitionFrameBuffers::releaseCodes() {
  if (codes) {
    for (uint64_t i = countedBlockCount(codes); i > 0; --i) {
      if (!codes[i - 1].borrowed) releaseBinaryCode(codes[i - 1]);
    }
  }
  freeArray(codes);
  freeArray(codeWords);
  codeCount = codeCapacity = wordsPerCode = 0;
}

// Growing replaces the arrays and loses their contents. The pointer test makes a request for 0
// entries allocate the first time, although the capacity of 0 already satisfies it.
bool RecognitionFrameBuffers::reserveEntries(int32_t n) {
  if (n < 0) return false;
  if (entryCapacity >= n && candidateKeys) return true;
  releaseEntries();
  const uint64_t count = static_cast<uint64_t>(n);
  candidateKeys = allocZeroedArray<int32_t>(count);
  rankedGroups = allocZeroedArray<int32_t>(count);
  groupScores = allocZeroedArray<float>(count);
  candidateScores = allocZeroedArray<float>(count);
  // All four allocations are tried before the check, and one failure releases the whole group, so
  // the arrays exist together or not at all.
  if (const int32_t site = firstMissing({{candidateKeys, 281}, {rankedGroups, 282}, {groupScores, 283},
                                         {candidateScores, 284}})) {
    outOfMemory(site);
    releaseEntries();
    return false;
  }
  entryCapacity = n;
  return true;
}

bool RecognitionFrameBuffers::reserveKeypoints(int32_t n) {
  if (n < 0) return false;
  if (keypointCapacity >= n && keypoints) return true;
  releaseKeypoints();
  keypoints = newCountedArray<KeypointRecord>(static_cast<uint64_t>(n));
  if (!keypoints) {
    outOfMemory(256);
    return false;
  }
  keypointCapacity = n;
  return true;
}

// Reserves the pair arrays and the claimed-point set as one group, since a frame point is claimed
// before its pair is stored. For 1024 pairs the set gets 2048 slots.
bool RecognitionFrameBuffers::reserveMatchArrays(int32_t n) {
  if (n < 0) return false;
  if (matchCapacity >= n && sourcePoints) return true;
  releaseMatchArrays();
  const uint64_t count = static_cast<uint64_t>(n);
  sourcePoints = allocZeroedArray<Point2f>(count);
  destinationPoints = allocZeroedArray<Point2f>(count);
  projectedPoints = allocZeroedArray<Point2f>(count);
  pairScores = allocZeroedArray<float>(count);
  pairGroups = allocZeroedArray<int32_t>(count);
  inlierMask = allocZeroedArray<int32_t>(count);
  // Twice the pairs, a power of two: the claimed-point set stays half empty.
  uint64_t slots = 16;
  while (slots < 2 * count) slots *= 2;
  pointKeys = allocZeroedArray<uint64_t>(slots);
  // Zero-filled stamps mark free slots, because the current stamp is at least 1 whenever points
  // are claimed.
  pointStamps = allocZeroedArray<uint32_t>(slots);
  if (!pointKeys || !pointStamps) {
    outOfMemory(322);  // the pair group's last site
    releaseMatchArrays();
    return false;
  }
  pointSlots = slots;
  if (const int32_t site =
          firstMissing({{sourcePoints, 317}, {destinationPoints, 318}, {projectedPoints, 319}, {pairScores, 320},
                        {pairGroups, 321}, {inlierMask, 322}})) {
    outOfMemory(site);
    releaseMatchArrays();
    return false;
  }
  matchCapacity = n;
  return true;
}

// Empties the set in constant time: raising the stamp makes each earlier claim stale without
// touching the table.
void RecognitionFrameBuffers::clearClaimedPoints() {
  if (++pointStamp != 0) return;
  // The stamp wrapped: old stamps could read as current.
  std::fill(pointStamps, pointStamps + pointSlots, 0u);
  pointStamp = 1;
}

// Open addressing with linear probing; returns false if the key was already claimed since the last
// clear. clearClaimedPoints must have run since the table was reserved, because at stamp 0 the
// untouched slots would read as taken. The search ends because claims never fill the table.
bool RecognitionFrameBuffers::claimPoint(uint64_t key) {
  const uint64_t mask = pointSlots - 1;
  // The shift binds tighter than the mask, so the slot comes from the upper half of the product.
  // Masking replaces a modulo because the slot count is a power of two.
  uint64_t slot = (key * 0x9E3779B97F4A7C15ull) >> 32 & mask;
  while (pointStamps[slot] == pointStamp) {
    if (pointKeys[slot] == key) return false;
    slot = (slot + 1) & mask;
  }
  pointStamps[slot] = pointStamp;
  pointKeys[slot] = key;
  return true;
}

bool RecognitionFrameBuffers::reserveCodeSlots(int32_t n, int32_t words) {
  if (n < 0 || words < 0) return false;
  // The word count must match exactly, not just suffice, because it sets the distance between
  // codes in the shared block.
  if (codeCapacity >= n && wordsPerCode == words && codes) return true;
  releaseCodes();
  codes = allocZeroedArray<BinaryCode>(static_cast<uint64_t>(n));
  codeWords = allocZeroedArray<uint32_t>(static_cast<uint64_t>(n) * static_cast<uint64_t>(words));
  if (const int32_t site = firstMissing({{codes, 436}, {codeWords, 437}})) {
    outOfMemory(site);
    releaseCodes();
    return false;
  }
  // Each code is a view into codeWords: with 8 words per code, code 3 starts at word 24.
  for (int32_t i = 0; i < n; ++i) codes[i] = {codeWords + static_cast<uint64_t>(i) * words, words, 1};
  codeCapacity = n;
  wordsPerCode = words;
  return true;
}

// An array that is already large enough is kept with its old contents; attachDatabase overwrites
// the part it uses.
bool RecognitionFrameBuffers::reserveKeyMap(int32_t n) {
  if (n < 0) return false;
  if (keyMapCapacity >= n && entryOfKey) return true;
  freeArray(entryOfKey);
  keyMapCapacity = 0;
  entryOfKey = allocZeroedArray<int32_t>(static_cast<uint64_t>(n));
  if (!entryOfKey) return false;
  keyMapCapacity = n;
  return true;
}

// ---- Context ------------------------------------------------------------------

bool RecognitionContext::init() {
  // A second init without release would overwrite live pointers, so it is refused.
  if (params || frameBuffers || database) return false;
  matchParams = hookNew<MatchParams>();
  if (matchParams) matchParams->init();
  synthesizer = hookNew<PlanarViewSynthesizer>();
  // The learner is raw memory whose constructor does not run; init() sets it up. release()
  // therefore pairs its own release() with hookFree, not hookDelete.
  testLearner = static_cast<BinaryTestLearner*>(hookAlloc(sizeof(BinaryTestLearner)));
  if (testLearner) testLearner->init();
  params = hookNew<RecognitionParams>();
  frameBuffers = hookNew<RecognitionFrameBuffers>();
  // Failures are collected in ok instead of returned at once, so the single exit below can hand a
  // half-built context to release().
  bool ok = matchParams && synthesizer && synthesizer->dlt && testLearner && params && frameBuffers;
  RecognitionFrameBuffers* fb = frameBuffers;
  ok = ok && fb->reserveKeypoints(kInitialKeypoints) && fb->reserveMatchArrays(kInitialMatchSlots) &&
       fb->reserveCodeSlots(kCodeSlots, binaryCodeWordCount(256));
  if (ok && !fb->imageOps) ok = (fb->imageOps = hookNew<ImageResampler>()) != nullptr;
  if (ok && !fb->cropBuffer) ok = (fb->cropBuffer = allocZeroedArray<uint8_t>(kCropBufferBytes)) != nullptr;
  if (ok) ok = (detector = hookNew<KeypointDetector>()) != nullptr && detector->valid();
  if (ok) {
    // The capacity comes from params, which must exist by now; ok guarantees that.
    ok = (extractor = hookNew<DescriptorExtractor>(params->extractorCapacity)) != nullptr && extractor->valid();
  }
  if (ok) ok = (retriever = hookNew<ModelRetriever>()) != nullptr && retriever->valid();
  if (!ok) {
    release();
    return false;
  }
  return true;
}

// Also cleans up after a failed init, so each member may still be null. Nulling the pointers lets
// init run again afterwards.
bool RecognitionContext::release() {
  if (matchParams) matchParams->release();
  hookDelete(matchParams);
  matchParams = nullptr;
  if (synthesizer) synthesizer->release();
  hookDelete(synthesizer);
  synthesizer = nullptr;
  if (testLearner) {
    testLearner->release();
    hookFree(testLearner);
    testLearner = nullptr;
  }
  hookDelete(params);
  params = nullptr;
  hookDelete(frameBuffers);
  frameBuffers = nullptr;
  deleteCountedArray(results);
  results = nullptr;
  resultCapacity = 0;
  hookDelete(detector);
  detector = nullptr;
  hookDelete(extractor);
  extractor = nullptr;
  hookDelete(retriever);
  retriever = nullptr;
  // The database is only forgotten, not freed, because the context does not own it.
  database = nullptr;
  return true;
}

// Sizes the buffers that depend on the database and builds the key-to-entry map. database is set
// last, so a failure on the way leaves the context detached. A second database is refused until
// detachDatabase has run.
bool RecognitionContext::attachDatabase(RecognitionDatabase* db) {
  if (database) return false;
  if (!db || !frameBuffers || !db->entryTable || !db->treeIndex) return false;
  const DatabaseEntryTable& table = *db->entryTable;
  // The retriever writes one score per model vector into the entry arrays.
  if (table.count < 0 || db->treeIndex->modelCount > static_cast<uint32_t>(table.count)) return false;
  RecognitionFrameBuffers& fb = *frameBuffers;
  if (!fb.reserveEntries(table.count)) return false;
  // There is room for the largest group, and for at least 10 candidates when the groups are small.
  const int32_t c = std::max(table.maxGroupSize(), kMinCandidateRecords);
  if (fb.candidateCapacity < c) {
    freeArray(fb.candidates);
    fb.candidateCount = fb.candidateCapacity = 0;
    fb.candidates = allocZeroedArray<CandidateMatch>(static_cast<uint64_t>(c));
    if (!fb.candidates) {
      outOfMemory(344);
      return false;
    }
    fb.candidateCapacity = c;
  }
  // Results report the entry of each key, whatever order the keys have.
  const ModelFeatureStore* store = db->treeIndex->store;
  const int32_t models = store ? std::max(store->modelCount, 0) : 0;
  if (!fb.reserveKeyMap(models)) return false;
  // -1 marks a key without an entry, and writeResults fails on such a key. This also clears what
  // an earlier database left in a reused array.
  std::fill(fb.entryOfKey, fb.entryOfKey + models, -1);
  for (int32_t i = 0; i < table.count; ++i) {
    const int32_t key = table.entries[i].key;
    // A key outside the store's range is left out of the map. If two entries share a key, the
    // later one wins.
    if (key >= 0 && key < models) fb.entryOfKey[key] = i;
  }
  database = db;
  return true;
}

bool RecognitionContext::detachDatabase() {
  if (!database) return false;
  database = nullptr;
  return true;
}

// The values are stored unchecked, since the frame size is not known here; selectRegion tests them
// against each frame.
bool RecognitionContext::setRegion(int32_t x, int32_t y, int32_t width, int32_t height) {
  if (!frameBuffers) return false;
  frameBuffers->regionX = x;
  frameBuffers->regionY = y;
  frameBuffers->width = width;
  frameBuffers->height = height;
  frameBuffers->regionSet = 1;
  return true;
}

// Reports the models in the feature store, which need not equal the number of entries in the
// table.
bool RecognitionContext::modelCount(int32_t* out) const {
  if (!out || !matchParams || !synthesizer || !params || !frameBuffers || !database || !database->treeIndex ||
      !database->treeIndex->store) {
    return false;
  }
  *out = database->treeIndex->store->modelCount;
  return true;
}

// Points fb.image at the pixels to search: the caller's frame when no region is set or the region
// covers it exactly, otherwise a packed copy in cropBuffer. In the first case the frame is not
// copied, so it has to stay valid while processFrame runs.
bool RecognitionContext::selectRegion(const uint8_t* frame, int32_t width, int32_t height) {
  RecognitionFrameBuffers& fb = *frameBuffers;
  if (!fb.regionSet) {
    if (width < 1 || height < 1) return false;
    fb.image = frame;
    fb.regionX = fb.regionY = 0;
    fb.width = width;
    fb.height = height;
    return true;
  }
  const int32_t rx = fb.regionX, ry = fb.regionY, rw = fb.width, rh = fb.height;
  if (rx == 0 && ry == 0 && rw == width && rh == height && width > 0 && height > 0) {
    fb.image = frame;
    return true;
  }
  // 64-bit area and edges: no product or sum of caller values may wrap.
  const int64_t area = static_cast<int64_t>(rw) * rh;
  // With a frame width of 640, rx 600 and rw 100 end at 700 and are refused. Once this test has
  // passed, rx + rw and ry + rh are bounded by the frame and can be added in 32 bits below.
  if (rw < 1 || rh < 1 || area > kCropBufferBytes || rx < 0 || ry < 0 ||
      static_cast<int64_t>(rx) + rw > width || static_cast<int64_t>(ry) + rh > height) {
    return false;
  }
  std::memset(fb.cropBuffer, 0, static_cast<size_t>(area));
  if (!fb.imageOps->crop(fb.cropBuffer, rx, ry, rx + rw, ry + rh, frame, width, height)) return false;
  fb.image = fb.cropBuffer;
  return true;
}

// Orders the database keys by the score of their group and sets candidateCount to the number that
// go on to verification. Keys that do not fit the budget are still listed behind the candidates,
// so they get a result with their retrieval score.
bool RecognitionContext::rankCandidates() {
  RecognitionFrameBuffers& fb = *frameBuffers;
  const DatabaseEntryTable& table = *database->entryTable;
  const int32_t n = fb.entryCount;
  // Groups are dense once built, so their lists give the count without the
  // sort groupCount needs.
  const int32_t groups =
      table.keysByGroup.empty() ? table.groupCount() : static_cast<int32_t>(table.keysByGroup.size());
  // The retriever writes one score per model vector into arrays of n.
  if (database->treeIndex->modelCount > static_cast<uint32_t>(n)) return false;
  const FeatureRecord* features = extractor->features;
  const int32_t f = frameFeatureCount_;
  // The model numbers that come back serve as group numbers from here on, which is why they go
  // into rankedGroups.
  if (!retriever->rankModels(features, f, static_cast<uint32_t>(fb.width), static_cast<uint32_t>(fb.height),
                             *database->treeIndex, reinterpret_cast<uint32_t*>(fb.rankedGroups), fb.groupScores,
                             kRetrievalByTree)) {
    return false;
  }
  const int32_t ranked = std::min<int32_t>(groups, static_cast<int32_t>(database->treeIndex->modelCount));
  // -1 tells a group number outside the table from an existing group without keys, whose size is
  // 0.
  auto groupSize = [&](int32_t g) -> int32_t {
    if (g < 0 || static_cast<size_t>(g) >= table.keysByGroup.size()) return -1;
    return static_cast<int32_t>(table.keysByGroup[g].size());
  };
  // The groups that fit the budget go first, so the candidates are exactly
  // their keys; the keys of the skipped groups follow in ranked order.
  int32_t placed = 0, budget = 0;
  bool failed = false;
  // Both passes make the same fit decisions because used starts again at 0. With a budget of 10
  // and group sizes 6, 5 and 4 in ranked order, pass 0 writes the groups of 6 and 4, and pass 1
  // writes the group of 5.
  for (int pass = 0; pass < 2; ++pass) {
    int32_t used = 0;
    for (int32_t r = 0; r < ranked; ++r) {
      const int32_t g = fb.rankedGroups[r];
      if (g == kNoneMarker) continue;
      const int32_t c = groupSize(g);
      if (c < 0) {
        failed = true;
        continue;
      }
      const bool fits = used + c <= params->maxCandidates;
      if (fits) used += c;
      if (fits != (pass == 0)) continue;
      int32_t written = 0;
      // The remaining room n - placed is passed along so that the lists cannot run past the entry
      // arrays.
      if (!table.groupKeys(g, fb.candidateKeys + placed, n - placed, &written)) {
        failed = true;
        continue;
      }
      // Each key of a group starts with the score of the whole group; only verification can tell
      // the keys apart.
      std::fill(fb.candidateScores + placed, fb.candidateScores + placed + written, fb.groupScores[r]);
      placed += written;
      if (pass == 0) budget += written;
    }
  }
  if (failed) return false;
  fb.candidateCount = budget;
  return true;
}

// Computes one binary code per frame feature, once for all candidates. Feature i and code i must
// keep the same index, as verifyCandidate passes the two arrays side by side.
bool RecognitionContext::codeFrameFeatures() {
  RecognitionFrameBuffers& fb = *frameBuffers;
  const int32_t f = frameFeatureCount_;
  // verifyCandidate compares these codes with the database's, so the size is fixed: 8 words of 32
  // bits hold 256 tests.
  if (binaryCodeWordCount(defaultBinaryTestSet.bitCount) != kCodeWords || fb.wordsPerCode != kCodeWords ||
      fb.codeCapacity < f) {
    return false;
  }
  fb.codeCount = f;
  for (int32_t i = 0; i < f; ++i) {
    const FeatureRecord& feature = extractor->features[i];
    // A shorter descriptor than the test set expects could be read past its end by the bit tests.
    if (feature.descriptor && feature.dim >= defaultBinaryTestSet.dimension) {
      binarizeDescriptor(feature.descriptor, defaultBinaryTestSet.bitCount, defaultBinaryTestSet.pairs,
                         fb.codes[i].words);
    } else {
      // Never matched (other dimension); the code only has to be defined.
      std::memset(fb.codes[i].words, 0, kCodeWords * sizeof(uint32_t));
    }
  }
  return true;
}

// Matches one candidate's records against the frame and fits a homography. Returns true when a
// homography was found; otherwise the candidate keeps its retrieval score and an all-zero matrix.
bool RecognitionContext::verifyCandidate(int32_t i) {
  RecognitionFrameBuffers& fb = *frameBuffers;
  const int32_t key = fb.candidateKeys[i];
  const ModelFeatureStore* store = database->treeIndex->store;
  const BinaryCodeIndex* codes = database->treeIndex->binaryIndex;
  CandidateMatch& candidate = fb.candidates[i];
  // Written before the first early return, so no values from the previous frame survive in this
  // slot.
  candidate = {key, fb.candidateScores[i], {}};

  uint32_t w = 0, h = 0;
  int32_t records = 0;
  int32_t m = 0;
  // Width and height are limited to INT32_MAX because they are cast to int32_t for the homography
  // call below.
  const bool usable = store && codes && key >= 0 && key < codes->modelCount && codes->firstCodeOfModel &&
                      codes->firstCodeOfModel[key] && store->modelSize(key, &w, &h) &&
                      store->recordCount(key, &records) && w <= INT32_MAX && h <= INT32_MAX;
  if (usable) {
    // matchParams is shared by all candidates, and its limits are set again for each one because
    // maxHamming comes from the attached database.
    matchParams->k = kNearestPerRecord;
    matchParams->maxDistance = params->maxDescriptorDistance;
    matchParams->maxHamming = codes->maxHamming;
    // The model's records are the queries and the frame's features are searched, so in each match
    // first is the model side and second the frame side.
    if (matchDescriptorsGated(*matchParams, store->modelRecords(key), codes->firstCodeOfModel[key], records,
                              extractor->features, fb.codes, frameFeatureCount_)) {
      m = std::min(static_cast<int32_t>(std::min<uint32_t>(matchParams->matchCount, INT32_MAX)),
                   params->maxMatchesPerModel);
    }
  }
  std::fill(fb.inlierMask, fb.inlierMask + params->maxMatchesPerModel, 0);
  // A cheap exit before duplicates are removed; the same test follows again once repeated frame
  // points are gone.
  if (m < kMinPairs) return false;
  // Each frame point keeps only its closest pair: the records of one
  // keypoint (one per orientation) would otherwise fill samples and inlier
  // counts with copies of one point. The group id is the model keypoint, so
  // a sample also takes four distinct model positions.
  const FeatureRecord* modelRecords = store->modelRecords(key);
  const uint32_t matched = matchParams->matchCount;
  fb.clearClaimedPoints();
  int32_t pairs = 0;
  // sortedMatches is read from the closest match on, so the first claim of a frame point is its
  // best pair. The loop may look past the first m matches, since skipped ones do not count: with m
  // 4 and one duplicate among the first four, the fifth match is still tried.
  for (uint32_t j = 0; j < matched && pairs < m; ++j) {
    const FeatureMatch& match = *matchParams->sortedMatches[j];
    // The index is used below to look up a record of this model, so one outside its range is
    // skipped.
    if (match.queryIndex >= static_cast<uint32_t>(records)) continue;
    if (!fb.claimPoint(positionKey(match.second.keypoint))) continue;
    fb.sourcePoints[pairs] = {match.first.keypoint.m_srcX, match.first.keypoint.m_srcY};
    fb.destinationPoints[pairs] = {match.second.keypoint.m_srcX, match.second.keypoint.m_srcY};
    // Negated so that a closer pair has the higher score.
    fb.pairScores[pairs] = -match.distance;
    fb.pairGroups[pairs] = modelKeypointOf(modelRecords, static_cast<int32_t>(match.queryIndex));
    ++pairs;
  }
  m = pairs;
  // Repeated frame points may have brought the count below what a homography needs.
  if (m < kMinPairs) return false;
  Homography H = {};
  int32_t inliers = 0;
  float inlierRatio = 0.0f;
  // Sources are model positions and destinations are positions in the selected region, so H maps
  // the model into the region. writeResults relies on that direction when it projects the corners.
  if (!synthesizer->estimateHomographyRansac(fb.sourcePoints, fb.destinationPoints, fb.pairScores, m, &H,
                                             fb.projectedPoints, &inliers, &inlierRatio, fb.inlierMask,
                                             kRansacIterations, static_cast<int32_t>(w), static_cast<int32_t>(h),
                                             fb.width, fb.height, 0, 1, fb.pairGroups, kInlierDistSq,
                                             kMaxAreaRatio, kMinAreaRatio)) {
    return false;
  }
  // A verified candidate is scored by its inlier count, which replaces the similarity. With no
  // inliers reported, it falls back to the retrieval score.
  candidate.score = inliers != 0 ? static_cast<float>(inliers) : fb.candidateScores[i];
  std::memcpy(candidate.homography, H.h, sizeof H.h);
  return true;
}

// Writes one result for each entry, the candidates first. A key without an entry makes it return
// false, with the results before it already overwritten.
bool RecognitionContext::writeResults(bool anyVerified) {
  RecognitionFrameBuffers& fb = *frameBuffers;
  const int32_t n = fb.entryCount, t = fb.candidateCount;
  if (anyVerified) {
    // Verification changed the scores, so the candidates are ordered again; without a verified one
    // the retrieval order stands. The sorted keys and scores are copied back because the loop
    // below reads those arrays, while entries from t on keep their retrieval order.
    std::sort(fb.candidates, fb.candidates + t,
              [](const CandidateMatch& a, const CandidateMatch& b) { return compareCandidateScore(&a, &b); });
    for (int32_t j = 0; j < t; ++j) {
      fb.candidateKeys[j] = fb.candidates[j].key;
      fb.candidateScores[j] = fb.candidates[j].score;
    }
  }
  if (resultCapacity < n) {
    // The old results are freed before the new ones are allocated, so pointers a caller took from
    // results do not survive a frame that needs more room.
    deleteCountedArray(results);
    results = newCountedArray<RecognitionResult>(static_cast<uint64_t>(n));
    if (!results) {
      resultCapacity = 0;
      return false;
    }
    resultCapacity = n;
  }
  const DatabaseEntryTable& table = *database->entryTable;
  const ModelFeatureStore* store = database->treeIndex->store;
  for (int32_t j = 0; j < n; ++j) {
    const int32_t key = fb.candidateKeys[j];
    uint64_t id = 0;
    if (key < 0 || key >= fb.keyMapCapacity || fb.entryOfKey[key] < 0 || !table.entryId(fb.entryOfKey[key], &id)) {
      return false;
    }
    RecognitionResult& r = results[j];
    r.entryId = id;
    r.key = key;
    r.score = fb.candidateScores[j];
    // Eight zeros mean that no position is known, and they also clear the corners of the previous
    // frame.
    std::fill(r.corners, r.corners + 8, 0.0f);
    uint32_t w = 0, h = 0;
    // j >= t is tested first because candidates holds only t filled elements for this frame. The
    // negated comparison also turns away a NaN score.
    if (j >= t || !(r.score >= kMinCornerScore) || !isVerified(fb.candidates[j]) || !store ||
        !store->modelSize(key, &w, &h)) {
      continue;
    }
    const float fw = static_cast<float>(w), fh = static_cast<float>(h);
    // With y pointing down, the order is top left, bottom left, bottom right, top right.
    const Point2f corners[4] = {{0.0f, 0.0f}, {0.0f, fh}, {fw, fh}, {fw, 0.0f}};
    Point2f mapped[4];
    Homography H;
    std::memcpy(H.h, fb.candidates[j].homography, sizeof H.h);
    if (!PlanarViewSynthesizer::projectPoints(corners, 4, &H, mapped)) continue;
    for (int k = 0; k < 4; ++k) {
      // The homography was fitted in region coordinates, so the offset takes the corner back to
      // the frame: (20, 30) in a region at (100, 50) becomes (120, 80).
      r.corners[2 * k] = mapped[k].x + static_cast<float>(fb.regionX);
      r.corners[2 * k + 1] = mapped[k].y + static_cast<float>(fb.regionY);
    }
  }
  return true;
}

// Runs the whole chain for one frame. False means that results was not completely rewritten; a
// frame in which nothing is recognized still returns true, with low scores and zero corners.
bool RecognitionContext::processFrame(const uint8_t* image, int32_t width, int32_t height) {
  if (!matchParams || !synthesizer || !params || !frameBuffers || !image || !database) return false;
  if (!database->entryTable || !database->treeIndex || !detector || !extractor || !retriever) return false;
  RecognitionFrameBuffers& fb = *frameBuffers;
  if (!selectRegion(image, width, height)) return false;

  // detect may write up to maxKeypoints records into this buffer, so the capacity is checked
  // first.
  if (fb.keypointCapacity < params->maxKeypoints) return false;
  fb.keypointLimit = params->maxKeypoints;
  detector->setGrid(params->cellWidth, params->cellHeight);
  detector->fastThreshold = params->fastThreshold;
  int32_t keypointCount = 0;
  if (!detector->detect(fb.image, fb.width, fb.height, 1, fb.keypoints, &keypointCount, params->maxKeypoints)) {
    // A failed detection is handled as a frame without keypoints instead of ending the call.
    keypointCount = 0;
  }
  // Works on the pyramid that detect has just built, so the two calls must stay in this order.
  const bool described = extractor->extract(fb.keypoints, keypointCount, detector->pyramid, detector->levelCount,
                                            fb.width, fb.height, 0);
  frameFeatureCount_ = described ? std::min(extractor->featureCount, extractor->capacity) : 0;

  const int32_t n = database->entryTable->count;
  if (fb.entryCapacity < n) return false;
  fb.entryCount = n;
  // The whole range is reset because rankCandidates may place fewer than n keys; without this,
  // keys of the previous frame would remain at the end.
  std::fill(fb.candidateKeys, fb.candidateKeys + n, kNoneMarker);
  std::fill(fb.rankedGroups, fb.rankedGroups + n, kNoneMarker);
  std::fill(fb.groupScores, fb.groupScores + n, 0.0f);
  std::fill(fb.candidateScores, fb.candidateScores + n, 0.0f);
  if (!rankCandidates()) return false;
  // A retrieval score is a bag-of-words similarity, at most 1 for sound
  // weights; an entry that is not verified is never reported found, however
  // the file's weights inflated (or turned NaN) its similarity.
  for (int32_t j = 0; j < n; ++j) {
    // Negating the less-than catches NaN as well: 0.8 stays, while 12.5 and NaN become 0. It has
    // to run before verification, which copies these scores into the candidates.
    if (!(fb.candidateScores[j] < kFoundScore)) fb.candidateScores[j] = 0.0f;
  }

  if (fb.matchCapacity < params->maxMatchesPerModel) return false;
  fb.matchLimit = params->maxMatchesPerModel;
  const int32_t t = fb.candidateCount;
  // Each candidate is written to its own slot in candidates, so the budget that rankCandidates
  // filled has to fit there.
  if (fb.candidateCapacity < t) return false;
  // The frame codes must be ready before the loop, as each verifyCandidate call reads them.
  if (!codeFrameFeatures()) return false;

  bool anyVerified = false;
  // The call stands left of the ||, so every candidate is verified. The other way round, the first
  // success would skip the rest and leave old data in their slots.
  for (int32_t i = 0; i < t; ++i) anyVerified = verifyCandidate(i) || anyVerified;
  return writeResults(anyVerified);
}

}  // namespace vizar
