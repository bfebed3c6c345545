// Finds the models of a recognition database in one 8-bit grey frame:
// detection, description, retrieval, Hamming-gated matching and constrained
// homography verification, with every per-frame buffer preallocated.
#pragma once

#include <cstdint>

#include "vizar/features/binary_code.h"
#include "vizar/features/keypoint.h"
#include "vizar/geometry/geometry_types.h"

namespace vizar {

struct MatchParams;
class PlanarViewSynthesizer;
struct BinaryTestLearner;
class RecognitionDatabase;
class KeypointDetector;
class DescriptorExtractor;
class ModelRetriever;
class ImageResampler;

struct RecognitionParams {
  float fastThreshold = 6.0f;
  float maxDescriptorDistance = 0.003f;
  int32_t maxCandidates = 10;
  int32_t maxKeypoints = 4096;
  int32_t extractorCapacity = 8192;
  int32_t maxMatchesPerModel = 1024;
  int32_t cellWidth = 100;
  int32_t cellHeight = 100;
};

struct CandidateMatch {
  int32_t key;
  float score;
  float homography[9];  // model image to processed image; all zero when not verified
};

struct RecognitionResult {
  uint64_t entryId = 0xFFFFFFFF80000001ull;
  int32_t key = static_cast<int32_t>(0x80000001u);
  float score = 0.0f;
  float corners[8] = {};  // (0, 0), (0, h), (w, h), (w, 0) in frame coordinates
};

// Descending score; a NaN score sorts after every number.
bool compareCandidateScore(const CandidateMatch* a, const CandidateMatch* b);

inline constexpr int32_t kCropBufferBytes = 1280 * 800;

class RecognitionFrameBuffers {
 public:
  RecognitionFrameBuffers() = default;
  virtual ~RecognitionFrameBuffers();
  RecognitionFrameBuffers(const RecognitionFrameBuffers&) = delete;
  RecognitionFrameBuffers& operator=(const RecognitionFrameBuffers&) = delete;

  // Each is true at once when the capacity suffices; otherwise the arrays are
  // replaced by n zero-filled entries. A failed allocation prints its site
  // and leaves the group empty (capacity 0).
  bool reserveEntries(int32_t n);
  bool reserveKeypoints(int32_t n);
  bool reserveMatchArrays(int32_t n);
  bool reserveCodeSlots(int32_t n, int32_t words);
  // The key-to-entry map of a store of n models (not printed on failure).
  bool reserveKeyMap(int32_t n);
  void releaseMatchArrays();
  // The set of frame points claimed by the pairs of one candidate (room for
  // twice the match capacity): clear empties it, claim is false for a point
  // already in it.
  void clearClaimedPoints();
  bool claimPoint(uint64_t key);

  int32_t entryCount = 0, entryCapacity = 0;
  int32_t keypointLimit = 0, keypointCapacity = 0;
  int32_t matchLimit = 0, matchCapacity = 0;
  int32_t candidateCount = 0, candidateCapacity = 0;
  KeypointRecord* keypoints = nullptr;
  int32_t* candidateKeys = nullptr;
  int32_t* rankedGroups = nullptr;
  float* groupScores = nullptr;
  float* candidateScores = nullptr;
  Point2f* sourcePoints = nullptr;
  Point2f* destinationPoints = nullptr;
  Point2f* projectedPoints = nullptr;
  float* pairScores = nullptr;
  int32_t* pairGroups = nullptr;
  int32_t* inlierMask = nullptr;
  uint64_t* pointKeys = nullptr;
  uint32_t* pointStamps = nullptr;  // a slot is in use when it holds pointStamp
  uint64_t pointSlots = 0;
  uint32_t pointStamp = 0;
  CandidateMatch* candidates = nullptr;
  ImageResampler* imageOps = nullptr;
  uint8_t* cropBuffer = nullptr;
  uint8_t regionSet = 0;
  const uint8_t* image = nullptr;
  int32_t width = 0, height = 0;
  int32_t regionX = 0, regionY = 0;
  uint32_t* codeWords = nullptr;
  BinaryCode* codes = nullptr;
  int32_t codeCount = 0, codeCapacity = 0, wordsPerCode = 0;
  // Entry position of each store model (key), -1 for none; built at attach.
  int32_t* entryOfKey = nullptr;
  int32_t keyMapCapacity = 0;

 private:
  void releaseEntries();
  void releaseKeypoints();
  void releaseCodes();
};

class RecognitionContext {
 public:
  RecognitionContext() = default;
  ~RecognitionContext() { release(); }
  RecognitionContext(const RecognitionContext&) = delete;
  RecognitionContext& operator=(const RecognitionContext&) = delete;

  bool init();
  bool release();
  bool attachDatabase(RecognitionDatabase* db);
  bool detachDatabase();
  bool setRegion(int32_t x, int32_t y, int32_t width, int32_t height);
  bool processFrame(const uint8_t* image, int32_t width, int32_t height);
  bool modelCount(int32_t* out) const;

  MatchParams* matchParams = nullptr;
  PlanarViewSynthesizer* synthesizer = nullptr;
  BinaryTestLearner* testLearner = nullptr;
  RecognitionParams* params = nullptr;
  RecognitionFrameBuffers* frameBuffers = nullptr;
  RecognitionDatabase* database = nullptr;
  KeypointDetector* detector = nullptr;
  DescriptorExtractor* extractor = nullptr;
  int32_t resultCapacity = 0;
  RecognitionResult* results = nullptr;
  ModelRetriever* retriever = nullptr;

 private:
  bool selectRegion(const uint8_t* frame, int32_t width, int32_t height);
  bool rankCandidates();
  bool codeFrameFeatures();
  bool verifyCandidate(int32_t i);
  bool writeResults(bool anyVerified);

  int32_t frameFeatureCount_ = 0;
};

}  // namespace vizar
