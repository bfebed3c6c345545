// The detector's session and its exports: the record tables one started
// detector fills frame by frame, the grid alignment of the caller's region,
// and the per-frame loop that runs recognition once per active database.
#pragma once

#include <cstdint>

#include "vizar/targets/detector_context.h"

namespace vizar {

class RecognitionContext;
class RecognitionDatabase;
struct RecognitionResult;

inline constexpr float kDetectionFoundScore = 10.0f;
inline constexpr uint32_t kRecordsPerDatabase = 10;
inline constexpr uint32_t kMaxActiveDatabases = 3;
inline constexpr int32_t kMaxReturnedDetections = 10;
inline constexpr int32_t kRegionGrid = 16;

struct DetectionRecord {
  uint32_t databaseId;
  int32_t modelIndex;
  uint32_t found;  // 1 or 0
  float score;
  float corners[8];  // four x, y pairs
};

// One recognition result as a record of the database with this identifier:
// found, with its score, from a score of 10.0 on; score 0 below.
DetectionRecord recordFromResult(const RecognitionResult& result, uint32_t databaseId);

// Descending score, strict; records of equal score come in any order.
bool compareDetectionsByScore(const DetectionRecord& a, const DetectionRecord& b);

// The caller's region on the 16-pixel grid of a width x height frame; a null
// roi is the whole frame. Sums run in 64 bits, so no caller value wraps.
void alignRoiToGrid(uint32_t width, uint32_t height, int32_t out[4], const int32_t* roi);

class DetectionSession {
 public:
  struct Database {
    RegistryEntry* entry;
    RecognitionDatabase* database;  // null for an entry of another kind
  };

  DetectionSession() = default;
  DetectionSession(const DetectionSession&) = delete;
  DetectionSession& operator=(const DetectionSession&) = delete;
  virtual ~DetectionSession() { release(); }

  // Appends unless the entry is listed already; false when three are.
  bool addDatabase(RegistryEntry* entry);
  // Frame copy, recognition context and both record tables; false, with
  // everything released, when any allocation fails.
  bool setup(uint32_t frameWidth, uint32_t frameHeight, uint32_t perDatabase);
  void release();
  // Recognises every listed database in `frame` within `region` into
  // `working`, sorted, and returns the number of found records. *ran is
  // false when no detection could run (working then is untouched).
  int32_t detect(bool* ran);

  uint32_t width = 0, height = 0;
  uint8_t* frame = nullptr;  // counted block of width x height bytes
  RecognitionContext* context = nullptr;
  Database databases[kMaxActiveDatabases] = {};
  uint32_t databaseCount = 0;
  DetectionRecord* published = nullptr;  // what the result exports read
  DetectionRecord* working = nullptr;    // what a detection fills
  uint32_t recordsPerDatabase = kRecordsPerDatabase;
  uint32_t capacity = 0;  // records in each table
  int32_t region[4] = {};
};

// The detector exports' bodies: NOT_INITIALIZED without a detector, then
// under the detector lock.
int32_t detectorStart();
int32_t detectorStop();
int32_t detectorProcessImage(const uint8_t* image, const int32_t* roi);
int32_t detectorGetResults(::DetectionResult* out, int32_t max);
int32_t detectorGetResult(::DetectionResult* out, uint32_t databaseId, int32_t modelIndex);
int32_t detectorResetResults();
int32_t detectorActivateDatabase(int32_t databaseId);
int32_t detectorDeactivateDatabase(int32_t databaseId);

}  // namespace vizar
