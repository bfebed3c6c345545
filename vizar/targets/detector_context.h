// The detector's context: the detector lock, its registry identifier and
// the detector module that vizarInit creates. Only what creation and
// shutdown need is here; sessions, databases and detection build on it.
#pragma once

#include <cstdint>

#include "vizar/targets/counted_mutex.h"
#include "vizar/targets/target_registry.h"

namespace vizar {

class LibraryContext;

class DetectorModule {
 public:
  DetectorModule() = default;
  DetectorModule(const DetectorModule&) = delete;
  DetectorModule& operator=(const DetectorModule&) = delete;
  virtual ~DetectorModule() { activeDatabases.destroy(); }

  LibraryContext* library = nullptr;  // cleared before its entry is removed
  EntryList activeDatabases;          // at most 3, in activation order
  void* session = nullptr;            // the detection session while started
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
