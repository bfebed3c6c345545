// The detector's context: the detector lock, its registry identifier and
// the detector module that vizarInit creates. Only what creation and
// shutdown need is here; sessions, databases and detection build on it.
#pragma once

#include <cstdint>

#include "vizar/targets/counted_mutex.h"
#include "vizar/targets/target_registry.h"
#include "vizar/vizar.h"

namespace vizar {

class LibraryContext;
class DetectionSession;
class ScopedLock;

class DetectorModule {
 public:
  DetectorModule() = default;
  DetectorModule(const DetectorModule&) = delete;
  DetectorModule& operator=(const DetectorModule&) = delete;
  virtual ~DetectorModule() { activeDatabases.destroy(); }

  // The detector exports' bodies, called with the detector lock held
  // (detector.cpp). processImage releases the lock through `lock` while it
  // recognises and takes it again before it publishes.
  int32_t startSession();
  int32_t stopSession();
  int32_t processImage(ScopedLock* lock, const uint8_t* image, const int32_t* roi);
  int32_t getResults(::DetectionResult* out, int32_t max) const;
  int32_t getResult(::DetectionResult* out, int32_t modelIndex, uint32_t databaseId) const;
  int32_t resetResults();
  int32_t activateDatabase(RegistryEntry* entry);
  int32_t deactivateDatabase(RegistryEntry* entry);

  LibraryContext* library = nullptr;  // cleared once its entry is removed
  EntryList activeDatabases;          // at most 3, in activation order
  DetectionSession* session = nullptr;  // present while started
  int32_t region[4] = {};             // grid-aligned region of the last frame
  uint32_t width = 0;                 // frame size; 0 refuses start
  uint32_t height = 0;
  uint8_t busy = 0;
};

struct DetectorContext {
  CountedMutex mutex;  // the detector lock
  uint32_t entryId = kNoIdentifier;
  DetectorModule* module = nullptr;
  LibraryContext* library = nullptr;
};

// The detector, null when none exists.
DetectorContext* detectorContext();

// During vizarInit and vizarTerm.
int32_t createDetector(LibraryContext* library);
int32_t destroyDetector();

}  // namespace vizar
